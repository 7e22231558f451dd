#pragma once
// TVolumeList: the tool's ordered list of volumes. Builds volume objects from the
// watcher's volume events and from the member partitions the disks find, keeps them
// sorted by name (letter case ignored, then object number), flattens them into the
// list reply's VolumeRec array with the driver's counters merged in, and answers the
// disks' threads through TVolumeListPort.
//
// Ownership: owns its volumes (the base's array) and the volumes waiting to be
// destroyed, the records of the last list reply and the counter buffers. Volumes
// are destroyed only on the main thread and only while no helper thread of theirs
// runs and no multi-disk operation is in flight: a volume that must go while busy
// leaves the array at once (commands and replies no longer see it) and is destroyed
// at the next reap point (the start of CreateVolumeList, ReapRemovedVolumes). A
// volume that empties on another thread (a disk's) is always left to a reap point.
// Volumes learn their BSD names after they are made: look them up with
// FindVolumeWithBSDName, never the base's FindObjectWithBSDName.
//
// Threads and locks: the base's mutex guards the array, the volumes waiting to be
// destroyed, every volume's structural fields and, with the disk list's mutex taken
// after it (LockLists), the volume-disk cross-references. The mutex is not
// recursive. Lock order of the tool: boot path keeper, volume list, disk list, Disk
// Arbitration, driver connection. No lock is held across a child process; the boot
// path keeper is told of mounts only once the locks are dropped.
//
// Who calls what:
//   main thread, no lock held    event handlers, ReapRemovedVolumes, RemoveVolume,
//                                ReturnVolumeCount/AtIndex, commands (base's HandleCommand);
//   main thread, volume list     CreateVolumeList, ReleaseVolumeList, ValidateVolumeList,
//   locked by the caller         GetVolumeIOCountsAndStatus (the list reply);
//   any thread, no lock held     every TVolumeListPort method, RequestListValidation,
//                                HandleVolumeChangedEvent, the remounter's queries;
//   lists locked by the caller   Find..., FindInsertionPoint, AddVolume.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/spot_event.h"
#include "tool/disks/disk_seams.h"
#include "tool/driver/driver_records.h"
#include "tool/model/driver_object_list.h"
#include "tool/volumes/volume.h"

class TVolumeList : public TDriverObjectList, public TVolumeListPort {
 public:
  // `services` is the tool's, filled in completely before the first event (it names
  // this list as `volumes` and `volumeList`, and the disk list); not owned, it
  // outlives the list.
  explicit TVolumeList(const ModelServices& services);
  // Stops every volume's helper thread and waits for it, then destroys the volumes.
  // The disk list, whose threads call this one, must have gone (or stopped) first.
  ~TVolumeList() override;

  OSErr Initialize();
  // The folder holding the driver bundle that volume installations copy.
  void SetToolFolderSource(std::function<std::string()> source);
  std::string ReturnToolFolder() const;
  const ModelServices& ReturnServices() const { return services_; }

  void LockLists();
  void UnlockLists();

  // ---- Main thread, no lock held ----
  void HandleVolumeAppearedEvent(const SpotEventRec& event);
  void HandleDiskDisappearedEvent(const SpotEventRec& event);
  // Destroys the volumes that left the list and are no longer busy.
  void ReapRemovedVolumes();
  // Cancels every volume's helper thread, listed or waiting to be destroyed, and
  // waits for it (the tool's way out).
  void CancelAllVolumes();
  uint32_t ReturnVolumeCount();
  // The volume at a list position, or null. Valid until the main thread removes it.
  TVolume* ReturnVolumeAtIndex(uint32_t index);
  void RemoveVolume(const char* bsdName);
  // Takes the volume out of the list; destroys it when asked (later when busy).
  void RemoveVolume(TVolume* volume, bool destroy);
  // Rebuilds the connection records of every disk, then of every volume.
  void UpdateAllConnectionRecords();
  // Volumes out of the list that wait to be destroyed.
  size_t ReturnRemovedCount();

  // ---- Any thread, no lock held ----
  // Also fed by the erase thread.
  void HandleVolumeChangedEvent(const SpotEventRec& event);
  void RequestListValidation();
  // Identifiers of the mirrors that have a mount point, in list order.
  std::vector<MVUID> ReturnMountedMirrorIDs();
  // The BSD name of the listed volume with this identifier ("" when none).
  std::string ReturnBSDNameOfVolume(MVUID volumeID);
  std::optional<VolumeSnapshot> SnapshotVolumeWithBSDName(const char* bsdName);
  void EnableMountPointReporting(const char* bsdName, Boolean on);
  // A member of a volume of this system on the listed disk `disk` (split).
  bool AddMirovaneVolumePartitionOnDisk(const VolumePartitionStatusRec& record,
                                        const DriverObjectRef& disk);
  // The member in slot 0 of `from` becomes member `memberIndex` of the volume `toID`
  // (a read-only secondary split off). False when slot 0 holds no listed disk.
  bool MoveFirstMemberToVolume(TVolume* from, MVUID toID, uint32_t memberIndex);

  // ---- Main thread, volume list locked by the caller ----
  OSErr CreateVolumeList(DiskVolumeListHeaderRec* header, VolumeRec** out);
  void ReleaseVolumeList();
  void ValidateVolumeList();
  void GetVolumeIOCountsAndStatus(VolumeRec* records, uint32_t count);

  // ---- Lists locked by the caller ----
  TVolume* FindVolumeWithVolumeID(MVUID volumeID) const;
  TVolume* FindVolumeWithBSDName(const char* bsdName, unsigned long* index) const;
  // The list position that keeps the order for a volume with this name and number.
  size_t FindInsertionPoint(const char* name, uint32_t objectNumber) const;
  // Creates, initialises and inserts a volume at `index` (kSortedPosition: where its
  // name and object number sort); *added (may be null) is the volume, *mounted
  // whether it got a mount point.
  static constexpr size_t kSortedPosition = SIZE_MAX;
  OSErr AddVolume(const char* bsdName, MVUID volumeID, const char* name, const char* mountPoint,
                  uint32_t format, Boolean journaled, Boolean bootable, uint64_t totalBytes,
                  size_t index, Boolean creating, TVolume** added, bool* mounted);

  // ---- TVolumeListPort (any thread, no lock held) ----
  void AddMirovaneVolumePartition(const VolumePartitionStatusRec& record, PartitionMapDisk* disk,
                                  Boolean creating) override;
  void DeleteVolumePartition(MVUID volumeID, PartitionMapDisk* disk) override;
  void AddAppleRAIDVolumePartition(const char* setName, MVUID volumeID, int32_t raidLevel,
                                   uint64_t setSize, uint32_t memberIndex, uint32_t memberCount,
                                   PartitionMapDisk* disk) override;
  void SetCreatingVolume(MVUID volumeID, Boolean creating) override;
  void InvalidateVolumeMountPoint(const char* bsdName) override;
  std::string ReturnMountPoint(const char* bsdName) override;
  std::vector<VolumeSnapshot> VolumesOnDisk(const DriverObjectRef& diskRef) override;
  std::vector<MVUID> VolumeIDsOnDisk(const DriverObjectRef& diskRef) override;
  std::optional<VolumeSnapshot> SnapshotVolume(const DriverObjectRef& volumeRef) override;
  void SetVolumeRAIDLevel(const DriverObjectRef& volumeRef, int32_t raidLevel) override;
  void UpdateConnectionRecsOf(TDriverObject* object) override;
  void FinishVolumeOperation(const DriverObjectRef& volumeRef, bool succeeded) override;
  std::unique_ptr<TVolumeRemounter> CreateRemounter() override;

 private:
  // Lists locked. A member of this system on `disk`; the record is checked first.
  void AddMirovaneMember(const VolumePartitionStatusRec& record, TDriverObject* disk,
                         Boolean creating);
  // Lists locked. Moves the volume to its sorted place after its name changed.
  void Reposition(TVolume* volume);
  // Lists locked. Takes the volume out of the array and its cross-references; it
  // is destroyed now when `destroyNow` and it is idle, else at the next reap.
  void Withdraw(TVolume* volume, bool destroyNow);
  // Volume list locked. The volumes out of the list that can be destroyed now.
  std::vector<TVolume*> TakeReapable();
  // Volume list locked. A listed or withdrawn volume by reference or identifier.
  TVolume* FindAnyVolume(const DriverObjectRef& ref) const;
  TVolume* FindAnyVolumeWithVolumeID(MVUID volumeID) const;
  // The boot path keeper hears of a mount (no lock held).
  void NotifyMounted(const std::optional<VolumeSnapshot>& volume);
  // The disk object of a map engine's disk.
  static TDriverObject* DiskObjectOf(PartitionMapDisk* disk);
  void HandleVolumeEvent(const char* bsdName, MVUID volumeID, bool lookUpByID, const char* name,
                         const char* mountPoint, uint32_t format, Boolean journaled,
                         Boolean bootable, uint64_t totalBytes, bool mayAdd);

  const ModelServices& services_;
  std::function<std::string()> tool_folder_;
  std::vector<TVolume*> removed_;  // out of the array, destroyed when idle
  std::vector<VolumeRec> volume_records_;
  std::atomic<bool> validation_requested_{false};
  uint32_t counters_capacity_ = 0;
  std::unique_ptr<MVUID[]> counter_ids_;
  std::unique_ptr<VolumeIOCountAndStateRec[]> counter_records_;
};

// Whether volume `a` (name, object number) sorts before `b`: names compared with
// ASCII letters folded to one case, equal names by ascending object number.
bool VolumeSortsBefore(const char* nameA, uint32_t numberA, const char* nameB, uint32_t numberB);
