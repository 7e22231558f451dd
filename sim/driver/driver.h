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
//     member in sync or being rebuilt, reads from the primary);
//   - keeps counters, member states, a reference count that rises with every member
//     change, rebuilds out-of-sync mirror members, and rewrites status records for the
//     operations that are its own (rename, primary, split, secondaries, ...), holding
//     an edit back while a client has the disk open for writing or the disk is in the
//     middle of a map change, and keeping it while it cannot be written;
//   - answers the user-client selectors 0-21 and object commands 1-7.
// sim/README.md describes it for people.
//
// Owned by the Machine and used from the daemon's one thread.

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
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
  // Of its data: raised on the members that take writes while others do not, and
  // stamped with the write history that raised it (see Driver::NewHistory).
  uint32_t generation = 0;
  uint64_t history = 0;
  bool rebuild_target = false;  // the rebuild running now copies onto it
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
  uint32_t generation = 0;  // of the in-sync mirror members, and their history
  uint64_t history = 0;

  std::string bsd;  // the published medium; empty while not published
  bool read_only = false;
  bool waited = false;         // a mirror's wait for its members ran out
  uint64_t wait_timer = 0;
  // The reference count when the generation was last raised: a write raises it again
  // once the members changed since (a member that left, failed, joined, ...).
  uint32_t raised_at = 0;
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
  // Whether every member is present and in sync (then a write reaches all of them).
  bool AllInSync() const;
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
  // published volume down first, closes every connection and writes the held-back
  // record edits that can be written; the others stay held back.
  bool BundleInstalled() const;
  int Load(std::string* error);
  void Unload();
  // Writes the held-back record edits that can be written now (loaded or not).
  void WriteHeldBackEdits();
  bool loaded() const { return loaded_; }

  // The machine looked at `disk` again (or it went): volumes are assembled anew. A
  // disk that a client holds open for writing, or that carries the undo record of an
  // unfinished map change, is taken as it was before (or not at all when it was never
  // seen otherwise): what is on it may be half written.
  void DisksChanged();
  // A client closed its last writable device of `disk`: held-back edits go out.
  void DiskClosedForWriting(int disk);
  // The disk went: edits held back for it wait, by the disk identifier in its status
  // area, until it comes back.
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
    int index;       // member index the record has when the edit applies
    int64_t offset;  // of the member's partition on its disk
    std::function<void(StatusRecord&)> apply;
  };
  // A disk's map and status area as last read while nothing was changing them.
  struct DiskLook {
    ApmMap map;
    std::optional<StatusArea> area;
  };
  struct DiskCounters {
    uint64_t io_requests = 0;
    uint64_t io_errors = 0;
  };

  // Assembly (driver_assembly.cc).
  std::map<uint64_t, std::vector<Candidate>> FindCandidates();
  // The disk as the driver may take it now; null when it has never been seen while
  // nothing was changing it.
  const DiskLook* LookAt(const DriverDiskView& disk);
  void FindMembers(const DriverDiskView& disk, const DiskLook& look,
                   std::map<uint64_t, std::vector<Candidate>>* groups);
  // Leaves out the candidates that disagree with the volume on level or chunk size;
  // false when the volume cannot be assembled at all.
  bool DropDisagreeing(uint64_t id, std::vector<Candidate>* candidates);
  void Assemble(uint64_t id, std::vector<Candidate> candidates);
  void JudgeGenerations(DriverVolume& v, std::array<DriverMember, kMaxMembers>* slots);
  void Evaluate(DriverVolume& v);
  void Publish(DriverVolume& v);
  void Retire(DriverVolume& v);
  void Forget(uint64_t id);
  void StartWaiting(DriverVolume& v);
  void AutostartRebuild(DriverVolume& v);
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
  void ScheduleFlush(int disk, double delay = 0);
  void FlushEdits(int disk);
  static void ApplyEdits(const std::vector<RecordEdit>& edits, const ApmMap& map, StatusArea* area);

  // Data and long operations (driver_io.cc).
  int ReadMirror(DriverVolume& v, int64_t offset, uint8_t* buffer, size_t length);
  int WriteMirror(DriverVolume& v, int64_t offset, const uint8_t* buffer, size_t length);
  // A transfer to one member's partition, counted against the member's disk; false
  // when the member is missing or the range is outside its partition.
  template <typename Transfer>
  bool MemberTransfer(DriverVolume& v, int slot, int64_t offset, size_t length, Transfer transfer);
  bool MemberRead(DriverVolume& v, int slot, int64_t offset, void* buffer, size_t length);
  bool MemberWrite(DriverVolume& v, int slot, int64_t offset, const void* buffer, size_t length);
  void MarkFailed(DriverVolume& v, int slot);
  // A new generation for the members in sync, with a history of its own; the records
  // are written by the caller (MoveGenerationOn) or here (RaiseGeneration).
  void MoveGenerationOn(DriverVolume& v);
  void RaiseGeneration(DriverVolume& v);
  // A history stamp: machine milliseconds above 16 random bits, so that histories
  // written apart never share one and a later one orders after an earlier one.
  uint64_t NewHistory();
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
  std::map<uint64_t, std::vector<RecordEdit>> parked_;  // of disks that went, by disk identifier
  std::map<int, DiskLook> looks_;                       // by disk
  std::set<int> flush_scheduled_;
  std::map<int, int> flush_failures_;  // by disk: failed writes since the last one that landed
  std::map<std::string, DiskCounters> disk_counters_;  // by whole-disk BSD name
  std::array<uint8_t, 24> preferences_{};
  bool application_active_ = false;
  int32_t gmt_delta_ = 0;
  bool gmt_delta_set_ = false;
  int64_t boot_path_queries_ = 0;  // selector 21 calls, shown in the status
  uint64_t boot_volume_ = 0;
  double rebuild_rate_ = 64.0 * (1 << 20);  // bytes per machine second
  uint64_t next_new_id_ = 1;
  std::mt19937_64 random_{std::random_device{}()};
};

// The DriverPrefsRec the driver starts with (and falls back to for every field the
// bundle's DriverPreferences do not give).
std::array<uint8_t, 24> DefaultDriverPreferences();

}  // namespace sim
