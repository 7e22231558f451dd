#pragma once
// TVolume: the tool's model of one volume — a RAID volume of this system assembled
// from member partitions, an AppleRAID set, or any other volume the watcher reports.
// It keeps the volume's name, mount point, format, size, RAID level, optimisation,
// state word, progress and up to 16 member slots; flattens itself into the list
// reply's VolumeRec; carries out the volume commands; and runs four long operations
// on its helper thread (erase, split a mirror, convert a read-only secondary, switch
// journaling). Work on every member disk is handed to the disks' own threads.
//
// Ownership: created, ordered and destroyed by its TVolumeList (volume_list.h), only
// on the main thread and only while no helper thread runs and no multi-disk
// operation is in flight. It owns its thread control and, while a thread runs, that
// thread's parameters.
//
// Threads and locks: the volume list's mutex guards every structural field (name,
// mount point, BSD name, slots, member counts, reference cache, cached versions,
// saved undo values) and, with the disk list's mutex taken after it, the
// cross-references between volumes and disks. Methods marked "lists locked" need
// both held by the caller (TVolumeList::LockLists); "volume list locked" only the
// first. What helper threads write and the main thread reads without a lock (state
// word, progress, information changed, RAID level, format, optimisation, flags) is
// atomic. Helper threads copy what they need under the lock and never keep a pointer
// to another object across an unlock.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/volume_state.h"
#include "tool/disks/disk_layout.h"
#include "tool/disks/disk_seams.h"
#include "tool/driver/driver_records.h"
#include "tool/model/driver_object.h"

class TVolumeList;

#pragma pack(push, 1)

// Command 54's data: what the volume is erased to.
struct EraseVolumeRec {
  char volumeName[64];
  uint32_t format;  // VolumeFormat
  uint8_t journaled;
  uint8_t reserved[3];
  uint32_t optimization;  // VolumeOptimization
};
static_assert(sizeof(EraseVolumeRec) == 76);
static_assert(offsetof(EraseVolumeRec, format) == 64);
static_assert(offsetof(EraseVolumeRec, journaled) == 68);
static_assert(offsetof(EraseVolumeRec, optimization) == 72);

// Command 62's data: which members leave the mirror and what they become.
struct SplitMirrorRec {
  uint32_t unused;
  char volumeName[64];  // name of the new volume
  uint32_t keepAsMirror;
  uint32_t unmountFirst;
  uint32_t diskCount;  // 1-16
  DriverObjectRef disks[16];
};
static_assert(sizeof(SplitMirrorRec) == 208);
static_assert(offsetof(SplitMirrorRec, volumeName) == 4);
static_assert(offsetof(SplitMirrorRec, keepAsMirror) == 68);
static_assert(offsetof(SplitMirrorRec, unmountFirst) == 72);
static_assert(offsetof(SplitMirrorRec, diskCount) == 76);
static_assert(offsetof(SplitMirrorRec, disks) == 80);

// Command 67's data.
struct ConvertReadOnlySecondaryRec {
  uint32_t splitOff;
  uint32_t option;  // passed through to the driver
  uint32_t convertToNonRAID;
};
static_assert(sizeof(ConvertReadOnlySecondaryRec) == 12);

#pragma pack(pop)

class TVolume : public TDriverObject {
 public:
  static constexpr uint32_t kMaxMembers = 16;
  static constexpr size_t kNameBytes = 64;
  static constexpr size_t kMountPointBytes = 80;
  // Checks for the mount point after switching journaling (one machine second apart).
  static constexpr int kMountPointChecks = 10;
  // Questions for the BSD name of a split-off volume (one machine second apart).
  static constexpr int kNewVolumeNameWaits = 10;
  // The largest Info.plist of an installed driver that is read for its version.
  static constexpr size_t kMaxInfoPlistBytes = 1u << 20;

  TVolume(const char* bsdName, TVolumeList* list);
  ~TVolume() override;

  // ---- Lists locked (readers need only the volume list's lock) ----

  // The base's initialisation with the size, then name, mount point, format,
  // journaled, bootable and volume ID. *mounted: a non-empty mount point was set (the
  // caller tells the boot path keeper once the locks are dropped).
  OSErr Initialize(const char* bsdName, MVUID volumeID, const char* name, const char* mountPoint,
                   uint32_t format, Boolean journaled, Boolean bootable, uint64_t totalBytes,
                   bool* mounted);
  // What the watcher reports. Name and mount point are left alone while an operation
  // is in flight. *mounted as for Initialize.
  void UpdateVolumeInfo(const char* bsdName, const char* name, const char* mountPoint,
                        uint32_t format, Boolean journaled, Boolean bootable, uint64_t totalBytes,
                        bool* mounted);
  // The first member record of this system seen for the volume. The record's member
  // count must already be checked (1-16).
  void UpdateMirovaneVolumeInfo(const VolumePartitionStatusRec& record);
  void UpdateAppleRAIDVolumeInfo(MVUID volumeID, uint32_t memberCount);
  // A member on `disk` (alive while the locks are held). Ignored when the index is not
  // below the member count, the slot is taken, or the disk already holds a member.
  void AddVolumePartition(const VolumePartitionStatusRec& record, TDriverObject* disk);
  void AddAppleRAIDVolumePartition(uint32_t memberIndex, TDriverObject* disk);
  // Takes the member on that disk out of its slot; true when no member is left.
  bool DeleteVolumePartition(const DriverObjectRef& disk);
  // Drops every member and every cross-reference (the volume leaves the list).
  void DetachFromDisks();
  void UpdateVolumeState();
  // Reads the members' states from the driver when its reference count moved; true
  // when a member's state changed.
  bool SetMirrorRefCount(uint32_t count);
  // A reading regardless of the driver's count.
  void ForceMemberStateReading();
  void SetVolumeName(const char* name);
  // *mounted as for Initialize.
  void SetVolumeMountPoint(const char* mountPoint, Boolean bootable, bool* mounted);
  void InvalidateMountPoint();
  void EnableMountPointReporting(Boolean on) { mount_point_reporting_ = on != 0; }
  OSErr FillInVolumeRec(VolumeRec* record);
  OSErr UpdateVolumeID();
  // The base's rebuild, then each record gets its member's state.
  void UpdateConnectionRecs() override;
  VolumeSnapshot Snapshot() const;
  // The end of a multi-disk operation: in transition cleared, state recomputed; on
  // failure the RAID level and member count saved at its start come back.
  void FinishOperation(bool succeeded);
  // Whether `disk` holds one of the volume's members.
  bool HoldsMemberOn(const DriverObjectRef& disk) const;
  std::string ReturnBSDNameText() const { return bsd_name_; }
  std::string ReturnNameText() const { return name_; }
  std::string ReturnMountPointText() const { return mount_point_; }
  const char* ReturnBSDName() const { return bsd_name_; }
  const char* ReturnBSDPathname() const { return bsd_pathname_; }
  void ReturnVolumeName(char* buffer, size_t length) const;
  void ReturnMountPoint(char* buffer, size_t length) const;
  uint32_t ReturnPartitionCount() const { return member_count_; }
  uint32_t ReturnMembersPresent() const { return members_present_; }
  DriverObjectRef ReturnSlotDisk(uint32_t slot) const;
  VolumeState ReturnSlotState(uint32_t slot) const;
  bool IsSlotPresent(uint32_t slot) const { return slot < kMaxMembers && slot_present_[slot]; }
  uint32_t ReturnMirrorRefCount() const { return mirror_ref_count_; }
  NumVersion ReturnSystemVersion() const { return system_version_; }
  NumVersion ReturnInstalledDriverVersion() const { return driver_version_; }
  // Out of the list, waiting to be destroyed.
  bool IsRemoved() const { return removed_; }
  void SetRemoved() { removed_ = true; }

  // ---- Any thread ----

  MVUID ReturnVolumeID() const { return volume_id_.load(); }
  int32_t ReturnRAIDLevel() const { return raid_level_.load(); }
  void SetRAIDLevel(int32_t level);
  uint32_t ReturnFormat() const { return format_.load(); }
  uint32_t ReturnOptimization() const { return optimization_.load(); }
  uint64_t ReturnTotalBytes() const { return total_bytes_.load(); }
  Boolean VolumeIsRoot() const { return is_root_.load() ? 1 : 0; }
  Boolean IsRootVolume() const override { return VolumeIsRoot(); }
  Boolean VolumeIsBootable() const { return bootable_.load() ? 1 : 0; }
  Boolean IsJournaled() const { return journaled_.load() ? 1 : 0; }
  VolumeState ReturnState() const { return state_.load(); }
  int32_t ReturnProgress() const { return progress_.load(); }
  void SetInTransition(Boolean value);
  bool IsInTransition() const;
  // A helper thread runs or an operation is in flight.
  bool IsBusy();

  // ---- Main thread ----

  OSErr HandleCommand(ApplicationCommandID command, const DriverObjectCmdParamsRec* params,
                      uint32_t paramsLength, void* reply, uint32_t replyCapacity,
                      uint32_t* replyLength) override;
  // Stops the helper thread and waits for it; progress goes back to 100.
  OSErr Cancel() override;
  void HelperThreadDispatch(HelperThreadRec* record) override;

 private:
  friend class TVolumeList;

  // Commands (volume_commands.cc); each returns the reply word.
  int32_t StartDiskThreads(ApplicationCommandID command, const DriverObjectRef* disks,
                           uint32_t count);
  int32_t DeleteVolume();
  int32_t AddSecondaryDisks(const uint8_t* payload, uint32_t payloadLength);
  int32_t StartThreadCommand(ApplicationCommandID command, const uint8_t* payload,
                             uint32_t payloadLength);
  int32_t InstallDriverOnVolume(const DriverPrefsRec& preferences);
  int32_t UnistallDriverOnVolume();
  int32_t SetOptimization(uint32_t optimization);
  int32_t SetPrimaryDisk(const DriverObjectRef& disk);
  int32_t TestForRelatedVolume();
  int32_t SendObjectCommand(uint32_t command, uint32_t parameter);
  OSErr Mount();
  OSErr RemoveMissingSecondaryDisks();
  OSErr ConvertToNonRAID();
  bool SynchronizeCache();

  // Thread bodies (volume_threads.cc); each returns the error it logs (0 for none).
  int32_t EraseVolumeThread(const EraseVolumeRec& request, std::string* loggedName);
  int32_t SplitMirrorThread(const SplitMirrorRec& request);
  int32_t ConvertReadOnlySecondaryThread(const ConvertReadOnlySecondaryRec& request);
  int32_t SetJournalingThread(bool on);
  // Whether the device under the volume's BSD name still carries this volume.
  bool DeviceStillCarriesVolume(const std::string& bsdName);
  // The mount point, waiting for the watcher to report it; "" when it never came.
  std::string WaitForMountPoint();
  void LogEvent(ApplicationCommandID command, int32_t error, const std::string& name);

  // The disk object of a reference, with the disk list locked; null when gone.
  TDriverObject* FindDisk(const DriverObjectRef& ref) const;
  // Adds and removes the two halves of a volume-disk cross-reference.
  void LinkDisk(TDriverObject* disk);
  void UnlinkDisk(const DriverObjectRef& diskRef);
  void ClearSlot(uint32_t slot);
  // The version of the driver installed below the mount point; 0 when none.
  NumVersion ReadInstalledDriverVersion(const std::string& mountPoint) const;
  template <typename F>
  void ChangeState(F change) {
    VolumeState old = state_.load();
    VolumeState next;
    do {
      next = old;
      change(&next);
    } while (!state_.compare_exchange_weak(old, next));
  }
  const ModelServices& services() const;

  TVolumeList* list_;
  // The base keeps the BSD name and size it was built with; a volume learns both
  // later from the watcher, so it keeps its own.
  char bsd_name_[kBSDNameBytes + 1] = {};
  char bsd_pathname_[kBSDPathnameBytes] = {};
  std::atomic<uint64_t> total_bytes_{0};
  char name_[kNameBytes] = {};
  char mount_point_[kMountPointBytes] = {};
  // What the watcher reported while the volume was in transition: shown only once
  // the transition ends, but never lost, since the report of a mount made during the
  // work (a new volume's first mount) does not come again. Guarded like mount_point_.
  bool pending_mount_ = false;
  char pending_mount_point_[kMountPointBytes] = {};
  uint32_t pending_format_ = 0;
  bool pending_bootable_ = false;
  std::atomic<uint32_t> format_{0};
  std::atomic<bool> journaled_{false};
  std::atomic<bool> bootable_{false};
  NumVersion system_version_{};
  NumVersion driver_version_{};
  std::atomic<int32_t> raid_level_{-1};
  std::atomic<uint32_t> optimization_{0};
  std::atomic<VolumeState> state_{0};
  std::atomic<int32_t> progress_{100};
  bool slot_present_[kMaxMembers] = {};
  DriverObjectRef slot_disk_[kMaxMembers] = {};
  VolumeState slot_state_[kMaxMembers] = {};
  uint32_t members_present_ = 0;
  uint32_t member_count_ = 0;
  std::atomic<bool> information_changed_{false};
  std::atomic<bool> is_root_{false};
  std::atomic<MVUID> volume_id_{0};
  uint32_t mirror_ref_count_ = 0;
  bool mount_point_reporting_ = true;
  bool removed_ = false;
  // What a multi-disk operation changed on the object, for its undo.
  int32_t saved_raid_level_ = -1;
  uint32_t saved_member_count_ = 0;
};
