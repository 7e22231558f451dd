#pragma once
// TDiskList: the tool's one list of disks. Turns the watcher's disk and partition
// events into disk objects ordered by bus identity, flattens them into the list
// reply's disk records, and carries out the disk commands that span several disks:
// blinking, creating a volume, updating status records, and the volumes' delete and
// add-secondary work (TDiskListPort).
//
// Ownership: owns its disks, the event cache, the disk records of the last reply and
// the blink buffer. Threads: the main thread makes every change; the list's mutex
// (the base's) guards the disk array against helper threads' lookups. Lock order:
// volume list, then this list (see disk_seams.h).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/spot_event.h"
#include "tool/disks/disk.h"
#include "tool/disks/disk_seams.h"
#include "tool/driver/driver_records.h"
#include "tool/model/driver_object_list.h"

class TDiskList : public TDriverObjectList, public TDiskListPort {
 public:
  // Partition events kept for disks that have not appeared yet; more are dropped
  // (oldest first) so a flood cannot grow the cache without bound.
  static constexpr size_t kMaxCachedEvents = 1024;

  // `services` is the tool's, filled in completely before the first disk appears (it
  // names this list too); not owned, it outlives the list. Each disk takes a copy.
  explicit TDiskList(const ModelServices& services);
  ~TDiskList() override;

  OSErr Initialize();
  // Caller holds the volume list's lock and a driver connection.
  OSErr CreateDiskList(DiskVolumeListHeaderRec* header, DiskRec** out);
  void ReleaseDiskList();
  uint32_t ReturnDiskCount();
  TDisk* ReturnDiskAtIndex(uint32_t index);

  void HandleDiskAppearedEvent(const SpotEventRec& event);
  void HandleDiskDisappearedEvent(const SpotEventRec& event);
  Boolean CheckForMultiLUN(const DiskIdent& ident);
  TDisk* FindDiskWithBSDName(const char* name, uint32_t* index);

  OSErr HandleCommand(ApplicationCommandID command, const DriverObjectCmdParamsRec* params,
                      uint32_t paramsLength, void* reply, uint32_t replyCapacity,
                      uint32_t* replyLength) override;

  // Cancels every disk's helper thread and waits for it (the tool's way out).
  void CancelAllDisks();
  size_t ReturnCachedEventCount() const { return event_cache_.size(); }
  size_t ReturnBlinkingCount() const { return blinking_.size(); }

  // TDiskListPort.
  int32_t StartVolumeDiskThreads(ApplicationCommandID command, const DriverObjectRef& volume,
                                 const DriverObjectRef* disks, uint32_t count,
                                 const std::shared_ptr<TVolumeBarrier>& barrier) override;
  std::string ReturnDiskBSDName(const DriverObjectRef& disk) override;
  std::optional<DriverObjectRef> FindDiskRefWithBSDName(const char* bsdName) override;
  std::vector<PeerDiskInfo> ReturnOtherDisks(const DriverObjectRef& except) override;

 private:
  OSErr AddDisk(const char* name, const DiskAppearedRec& record);
  void RemoveDisk(TDisk* disk);
  void AddEventRecToCache(const SpotEventRec& event);
  void DropCachedEventsOfDisk(const char* diskName);
  // Reply word for a set of member references: 0 when every one names a listed,
  // idle disk and none repeats; the disks in order into `out`.
  int32_t CheckMembers(const DriverObjectRef* refs, uint32_t count, bool mustBeIdle,
                       std::vector<TDisk*>* out);
  int32_t StartDisksBlinking(const DriverObjectRef* refs, uint32_t count);
  void StopDisksBlinking();
  // `bytes` hold a NewVolumeRec's fixed part and `length` bytes in all.
  int32_t CreateNewVolume(const uint8_t* bytes, uint32_t length, MVUID* newID);
  int32_t UpdateStatusRecs(const DriverObjectRef* refs, uint32_t count);
  void GetDiskIOAndErrorCounts(DiskRec* records, uint32_t count);

  const ModelServices& services_;
  std::vector<SpotEventRec> event_cache_;
  std::vector<DiskRec> disk_records_;
  std::vector<DriverObjectRef> blinking_;
  std::shared_ptr<uint8_t[]> blink_buffer_;
  size_t counter_capacity_ = 0;
  std::unique_ptr<DriverBSDName[]> counter_names_;
  std::unique_ptr<DiskIOAndErrorCountRec[]> counter_records_;
};
