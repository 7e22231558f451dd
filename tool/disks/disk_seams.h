#pragma once
// What the disk objects' threads need of the rest of the tool, as interfaces, so that
// disks, volumes and the front end can each be tested alone with fakes and all of
// them together on the simulated machine.
//
//   TFileSystemCommands  formatting, mounting, unmounting, renaming, journaling,
//                        ownership (implemented over the system tools and the action
//                        program in tool/volumes/file_system_commands);
//   TVolumeListPort      the volume list as disk threads use it; every call takes the
//                        list's lock itself and hands out copies, never pointers, so a
//                        volume that goes away meanwhile is never touched;
//   TVolumeRemounter     which mirrors were mounted before an operation, to mount
//                        them again after it.
//
// Lock order of the tool, written once here: disk list's conversion lock -> boot path
// restorer -> volume list -> disk list -> Disk Arbitration mutex -> driver connection
// mutex. Nothing waits for a helper thread or at a barrier while holding any of them.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/volume_state.h"
#include "framework/mac_types.h"
#include "tool/disks/disk_layout.h"
#include "tool/disks/partition_map.h"
#include "tool/model/app_records.h"

namespace platform {
class Host;
}
class TDriverInterface;
class TDriverObject;
class TDriverObjectList;
class TUserEventLog;
class TVolumeBarrier;

class TFileSystemCommands {
 public:
  virtual ~TFileSystemCommands() = default;
  // Each is true only when its step succeeded.
  virtual bool CreateFileSystem(const char* bsdName, const char* volumeName, uint32_t format,
                                Boolean journaled, uint32_t optimization) = 0;
  virtual bool MountVolume(const char* bsdName) = 0;
  virtual bool UnmountVolume(const char* bsdName) = 0;
  virtual bool RenameVolume(const char* bsdName, const char* newName) = 0;
  virtual bool EnableJournaling(const char* mountPoint) = 0;
  virtual bool DisableJournaling(const char* mountPoint) = 0;
  // Waits (up to 15 seconds of machine time) for the volume's mount point and gives
  // it to the tool's real user.
  virtual bool ChangeVolumeOwnership(const char* bsdName) = 0;
  virtual bool RemoveDirectory(const char* path) = 0;
  // The version of the system on a mounted volume; 0 when none can be read.
  virtual NumVersion ReturnSystemVersionOnVolume(const char* mountPoint) = 0;
};

// What a disk thread may know of a volume: a copy taken under the list's lock.
struct VolumeSnapshot {
  DriverObjectRef ref{};
  MVUID volumeID = 0;
  std::string bsdName;
  std::string name;
  std::string mountPoint;
  int32_t raidLevel = -1;
  uint32_t format = 0;
  uint32_t optimization = 0;
  uint64_t totalBytes = 0;
  uint32_t memberCount = 0;
  uint32_t membersPresent = 0;
  VolumeState state = 0;
  bool isMirovane = false;
  bool isRoot = false;
};

class TVolumeRemounter {
 public:
  virtual ~TVolumeRemounter() = default;
  // Notes the identifiers of the mirrors that are mounted now.
  virtual void SaveVolumeMountStates() = 0;
  virtual void ExcludeVolume(MVUID volumeID) = 0;
  virtual void IncludeVolume(MVUID volumeID) = 0;
  // Mounts each noted volume that still exists.
  virtual void RestoreVolumeMountStates() = 0;
};

// The volume list as disk threads and the map engine use it. Every call takes the
// list's lock itself; what comes back is a copy.
class TVolumeListPort : public PartitionMapVolumes {
 public:
  virtual void SetCreatingVolume(MVUID volumeID, Boolean creating) = 0;
  virtual void InvalidateVolumeMountPoint(const char* bsdName) = 0;
  // The mount point of the volume with this BSD name ("" when none).
  virtual std::string ReturnMountPoint(const char* bsdName) = 0;
  // Copies of the volumes whose members lie on the disk named by `diskRef`, and of
  // the plain volumes on its partitions.
  virtual std::vector<VolumeSnapshot> VolumesOnDisk(const DriverObjectRef& diskRef) = 0;
  // Identifiers of the volumes of this system with a member on the disk.
  virtual std::vector<MVUID> VolumeIDsOnDisk(const DriverObjectRef& diskRef) = 0;
  virtual std::optional<VolumeSnapshot> SnapshotVolume(const DriverObjectRef& volumeRef) = 0;
  virtual void SetVolumeRAIDLevel(const DriverObjectRef& volumeRef, int32_t raidLevel) = 0;
  // Rebuilds one object's connection records under the lists' locks (a disk after its
  // thread changed what it holds).
  virtual void UpdateConnectionRecsOf(TDriverObject* object) = 0;
  // The end of a multi-disk operation on a volume: clears its in-transition bit and
  // lets it recompute its state. `succeeded` false puts back what the operation
  // changed on the volume object (its RAID level and member count). A volume that has
  // gone meanwhile is left alone.
  virtual void FinishVolumeOperation(const DriverObjectRef& volumeRef, bool succeeded) = 0;
  // A new remounter over this list.
  virtual std::unique_ptr<TVolumeRemounter> CreateRemounter() = 0;
};

// The disk list as volume objects use it.
class TDiskListPort {
 public:
  virtual ~TDiskListPort() = default;
  // Starts the volume's share of a delete (51) or of adding mirror secondaries (58) on
  // each disk. Every disk is checked before any thread starts: 1 to 16 of them, each
  // listed, distinct and idle. The result is the reply word: 0 when every disk
  // started, kMirovaneErrNotFound for a disk that is not listed, paramErr for a count
  // out of range, a duplicate or a busy disk; nothing has started then.
  virtual int32_t StartVolumeDiskThreads(ApplicationCommandID command, const DriverObjectRef& volume,
                                         const DriverObjectRef* disks, uint32_t count,
                                         const std::shared_ptr<TVolumeBarrier>& barrier) = 0;
  // The BSD name of a listed disk; "" when it is not listed.
  virtual std::string ReturnDiskBSDName(const DriverObjectRef& disk) = 0;
  // The reference of the listed disk with this name (partition suffixes are cut).
  virtual std::optional<DriverObjectRef> FindDiskRefWithBSDName(const char* bsdName) = 0;
  // Copies of what the map engine needs of every listed disk but `except`, in list
  // order, taken under the list's lock (a conversion compares AppleRAID members with
  // their partners on the other disks).
  virtual std::vector<PeerDiskInfo> ReturnOtherDisks(const DriverObjectRef& except) {
    (void)except;  // a list without disks of its own has none to give
    return {};
  }
  // Held by a conversion from reading its disk's map to writing the new one: one
  // conversion at a time across the list, so that each compares its mirror members
  // with partners as they are on their disks, never with a partner being converted
  // at the same moment. Taken before any other lock of the tool.
  std::unique_lock<std::mutex> HoldConversionLock() { return std::unique_lock(conversion_mutex_); }

 private:
  std::mutex conversion_mutex_;
};

// What the boot path keeper needs to hear from disks and volumes; absent until it
// exists.
class TBootPathHooks {
 public:
  virtual ~TBootPathHooks() = default;
  // Held from the start of a disk's conversion to its end, whatever the outcome.
  virtual void StartConversionOnDisk(const char* bsdName) = 0;
  virtual void EndConversion(bool succeeded) = 0;
  virtual void VolumeMounted(const VolumeSnapshot& volume) = 0;
};

// The services disk and volume objects are built with. Not owned; each outlives
// the objects. Only `bootPath` may be null.
struct ModelServices {
  platform::Host* host = nullptr;
  TDriverInterface* driver = nullptr;
  TFileSystemCommands* fileSystem = nullptr;
  TUserEventLog* eventLog = nullptr;
  TVolumeListPort* volumes = nullptr;
  TDiskListPort* disks = nullptr;
  TBootPathHooks* bootPath = nullptr;
  // The peer lists whose objects connection records name.
  TDriverObjectList* volumeList = nullptr;
  TDriverObjectList* diskList = nullptr;
};
