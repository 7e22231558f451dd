#pragma once
// The kernel driver of the simulated machine: the party that, on a real machine, reads
// the status partitions the tool writes and presents RAID volumes. It
//   - is loaded while its bundle is installed (at machine start, when kextd rescans,
//     or by the control side), and then has a registry service of its class;
//   - after every probe of an attached disk, reads the disk's map and status area with
//     the machine's own reader (sim/apm), groups the volume partitions by volume
//     identifier and decides which volumes are usable;
//   - publishes each usable volume as a medium of its own and carries its data to the
//     member partitions (stripes round-robin at the chunk size, mirrors to every
//     member, reads from the primary);
//   - keeps counters, member states, a reference count that rises with every member
//     change, rebuilds out-of-sync mirror members, and rewrites status records for the
//     operations that are its own (rename, primary, split, secondaries, ...), holding
//     an edit back while a client has the disk open for writing;
//   - answers the user-client selectors 0-21 and object commands 1-7.
// sim/README.md describes it for people.
//
// Owned by the Machine and used from the daemon's one thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/driver_client.h"
#include "platform/property.h"
#include "sim/apm/status_area.h"
#include "sim/driver/driver_machine.h"

namespace sim {

using platform::Property;
using platform::PropertyArray;
using platform::PropertyDictionary;

// State bits as the driver reports and records them.
inline constexpr uint64_t kVolumeReadOnlyBit = 1ull << 4;
inline constexpr uint64_t kMissingStripeDiskBit = 1ull << 16;
inline constexpr uint64_t kMirrorWaitingBit = 1ull << 24;
inline constexpr uint64_t kMirrorPrimaryBit = 1ull << 25;
inline constexpr uint64_t kMirrorSecondaryBit = 1ull << 26;
inline constexpr uint64_t kMirrorRebuildingBit = 1ull << 27;
inline constexpr uint64_t kMirrorOutOfSyncBit = 1ull << 28;
inline constexpr uint64_t kMirrorFailedBit = 1ull << 29;
inline constexpr uint64_t kMirrorMissingSecondaryBit = 1ull << 30;
inline constexpr uint64_t kMirrorMissingSecondariesBit = 1ull << 31;
inline constexpr uint64_t kMirrorNoSecondaryBit = 1ull << 32;
inline constexpr uint64_t kMemberStateBits =
    kMirrorPrimaryBit | kMirrorSecondaryBit | kMirrorOutOfSyncBit | kMirrorFailedBit;

inline constexpr int kMaxMembers = 16;
inline constexpr int64_t kDriverPieceBytes = 1 << 20;  // a rebuild or compare step

struct DriverMember {
  bool present = false;
  int disk = 0;           // disk number
  std::string disk_bsd;   // "disk2"
  std::string bsd;        // "disk2s4"
  int record = 0;         // status record index (map entry - 1)
  int64_t offset = 0;     // of the partition, bytes into the disk
  int64_t size = 0;       // of the partition
  uint64_t state = 0;     // kMemberStateBits only
  uint32_t generation = 0;
  bool in_sync() const {
    return present && (state & (kMirrorOutOfSyncBit | kMirrorFailedBit)) == 0;
  }
};

struct DriverVolume {
  uint64_t id = 0;
  int32_t level = 0;  // -1 non-RAID, 0 stripe, 1 mirror
  uint32_t chunk = 0;
  uint32_t count = 0;
  std::string name;
  uint32_t format = 0;
  uint32_t optimization = 0;
  uint64_t partition_size = 0;  // of one member, as usable
  std::array<DriverMember, kMaxMembers> slots{};
  uint32_t generation = 0;  // of the in-sync mirror members

  std::string bsd;  // the published medium; empty while not published
  bool read_only = false;
  bool waited = false;         // a mirror's wait for its members ran out
  uint64_t wait_timer = 0;
  bool degraded_written = false;  // the generation was raised for this absence
  uint64_t related = 0;           // the related volume's identifier
  uint32_t refcount = 1;
  uint64_t io_requests = 0;
  uint64_t io_errors = 0;

  enum class Operation { kNone, kRebuild, kCompare };
  Operation operation = Operation::kNone;
  int64_t operation_done = 0;
  uint64_t operation_timer = 0;

  uint32_t Present() const;
  bool AllPresent() const { return Present() == count; }
  // Bytes the volume presents.
  int64_t Size() const;
  // The slot of the mirror's primary among the in-sync members; -1 when none.
  int PrimarySlot() const;
};

struct DriverConnection {
  uint64_t client = 0;
};

class Driver {
 public:
  Driver(std::string root, DriverMachine& machine);
  ~Driver();
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Loading: Load() succeeds only while the bundle is installed. Unloading takes every
  // published volume down first and closes every connection.
  bool BundleInstalled() const;
  int Load(std::string* error);
  void Unload();
  bool loaded() const { return loaded_; }

  // The machine looked at `disk` again (or it went): volumes are assembled anew.
  void DisksChanged();
  // A client closed its last writable device of `disk`: held-back edits go out.
  void DiskClosedForWriting(int disk);
  void DiskDetached(int disk);

  // Whether the partition `bsd` is a member of a volume the driver knows.
  bool HoldsMember(const std::string& bsd) const;
  // The volume published as medium `bsd`, or null.
  DriverVolume* VolumeOnMedium(const std::string& bsd);

  // Data of a published volume: 0 or an errno value (EIO, EROFS, ENXIO).
  int Read(const std::string& medium, int64_t offset, void* buffer, size_t length);
  int Write(const std::string& medium, int64_t offset, const void* buffer, size_t length);

  // The user client.
  platform::IOReturn Open(uint64_t client, const std::string& class_name, uint64_t* connection);
  platform::IOReturn Close(uint64_t client, uint64_t connection);
  // `output` gets exactly the selector's reply size on success.
  platform::IOReturn Call(uint64_t client, uint64_t connection, uint32_t selector,
                          const std::string& input, size_t capacity, std::string* output);
  void DropClient(uint64_t client);

  // For the control side and tests.
  PropertyDictionary Status() const;
  PropertyArray VolumesDescription() const;
  void SetRebuildRate(double bytes_per_second) { rebuild_rate_ = bytes_per_second; }
  const std::map<uint64_t, DriverVolume>& volumes() const { return volumes_; }
  const std::array<uint8_t, 24>& preferences() const { return preferences_; }

 private:
  struct Candidate {
    DriverMember member;
    StatusRecord record;
  };
  // A change to one member's status record, kept until its disk may be written.
  struct RecordEdit {
    uint64_t volume_id;
    int index;  // member index the record has when the edit applies
    std::function<void(StatusRecord&)> apply;
  };
  struct DiskCounters {
    uint64_t io_requests = 0;
    uint64_t io_errors = 0;
  };

  // Assembly (driver.cc).
  std::map<uint64_t, std::vector<Candidate>> FindCandidates();
  void Assemble(uint64_t id, std::vector<Candidate> candidates);
  void Evaluate(DriverVolume& v);
  void Publish(DriverVolume& v);
  void Retire(DriverVolume& v);
  void Forget(uint64_t id);
  void StartWaiting(DriverVolume& v);
  void PromoteIfPrimaryLost(DriverVolume& v);
  void SplitOffReturningPrimary(DriverVolume& v, std::vector<Candidate>* candidates);
  uint64_t NewVolumeID(uint64_t seed);
  uint64_t VolumeState(const DriverVolume& v) const;
  void Changed(DriverVolume& v) { ++v.refcount; }
  void LoadPreferencesFromBundle();

  // Records (driver_records.cc).
  void EditRecord(const DriverMember& m, uint64_t volume_id, int index,
                  std::function<void(StatusRecord&)> apply);
  // Writes the record of the member in `slot` as the driver now holds the volume; the
  // record is the one with identifier `old_id` and member index `old_index`.
  void RewriteMember(const DriverVolume& v, int slot, uint64_t old_id, int old_index);
  void ScheduleFlush(int disk);
  void FlushEdits(int disk);
  static void ApplyEdits(const std::vector<RecordEdit>& edits, const ApmMap& map, StatusArea* area);

  // Data and long operations (driver_io.cc).
  int ReadMirror(DriverVolume& v, int64_t offset, uint8_t* buffer, size_t length);
  int WriteMirror(DriverVolume& v, int64_t offset, const uint8_t* buffer, size_t length);
  bool MemberRead(DriverVolume& v, int slot, int64_t offset, void* buffer, size_t length);
  bool MemberWrite(DriverVolume& v, int slot, int64_t offset, const void* buffer, size_t length);
  void MarkFailed(DriverVolume& v, int slot);
  void NoteDegradedWrite(DriverVolume& v);
  void StartRebuild(DriverVolume& v);
  void StartCompare(DriverVolume& v);
  void StepOperation(uint64_t id);
  void FinishRebuild(DriverVolume& v);
  void CancelOperation(DriverVolume& v);

  // Selectors (driver_selectors.cc).
  platform::IOReturn ObjectCommand(uint64_t id, uint32_t command, uint32_t parameter);
  platform::IOReturn SetPrimary(uint64_t id, const std::string& disk_bsd);
  platform::IOReturn Split(uint64_t id, uint64_t new_id, bool keep_mirror,
                           const std::vector<std::string>& disks);
  platform::IOReturn AddSecondaries(uint64_t id, uint32_t count);
  platform::IOReturn ConvertReadOnly(uint64_t id, bool split_off, bool to_non_raid,
                                     uint64_t* related_id, uint8_t* index);
  platform::IOReturn ChangeNameAndInfo(uint64_t id, const std::string& name, uint32_t what,
                                       uint32_t format, uint32_t optimization);
  std::string BootPath();
  DriverVolume* Find(uint64_t id);

  const std::string root_;
  DriverMachine& machine_;
  bool loaded_ = false;
  std::map<uint64_t, DriverVolume> volumes_;
  std::map<uint64_t, DriverConnection> connections_;
  uint64_t next_connection_ = 1;
  std::map<int, std::vector<RecordEdit>> pending_;  // by disk
  std::set<int> flush_scheduled_;
  std::map<std::string, DiskCounters> disk_counters_;  // by whole-disk BSD name
  std::array<uint8_t, 24> preferences_{};
  bool application_active_ = false;
  int32_t gmt_delta_ = 0;
  bool gmt_delta_set_ = false;
  uint64_t boot_volume_ = 0;
  double rebuild_rate_ = 64.0 * (1 << 20);  // bytes per machine second
  uint64_t next_new_id_ = 1;
};

// Whether `bytes` holds a DriverPrefsRec the driver accepts as its defaults.
std::array<uint8_t, 24> DefaultDriverPreferences();

}  // namespace sim
