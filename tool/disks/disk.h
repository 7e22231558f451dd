#pragma once
// TDisk: the tool's model of one physical disk the watcher reported. It holds what
// is known of the disk (identity, sizes, kind of layout, free space), reports it as
// the application's disk record, and runs every long disk command on its helper
// thread: reading information, initialising, converting, zeroing, blinking, listing
// partitions, updating status records, and its share of creating and deleting a
// volume and of adding mirror secondaries (disk_threads.cc, disk_volume_threads.cc).
//
// Ownership: owned by the disk list, which deletes it only on the main thread and
// only after its helper thread has ended (Cancel). The disk owns its partition
// records, its partition information and, while a thread runs, a share of that
// thread's barrier and blink buffer.
//
// Threads: the main thread calls everything but the thread bodies. What a helper
// thread writes and the main thread reads (state, progress, sizes, driver type,
// flags) is atomic; the thread's parameters are set only while no thread runs,
// before it starts. The partition information is guarded by `info_mutex_`. The
// disk's connection records and reference cache belong to the lists' locks (volume
// list, then disk list).

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/spot_event.h"
#include "tool/disks/disk_commands.h"
#include "tool/disks/disk_seams.h"
#include "tool/disks/disk_state.h"
#include "tool/disks/partition_map.h"
#include "tool/model/driver_object.h"

class TVolumeBarrier;

class TDisk : public TDriverObject, public PartitionMapDisk {
 public:
  static constexpr uint32_t kIOBufferBytes = 131072;
  static constexpr uint64_t kQuickZeroBytes = 51200;
  static constexpr int kVolumeNameWaits = 10;

  // A partition the watcher reported on this disk.
  struct PartitionRec {
    char bsdName[17];
    char devicePath[22];  // "/dev/" and the name
    uint64_t size;
  };

  TDisk(const char* bsdName, const ModelServices& services);
  ~TDisk() override;

  // Takes what the watcher reported and starts reading the disk's information.
  OSErr Initialize(const DiskAppearedRec& record, Boolean multiLUN);

  // PartitionMapDisk.
  const char* ReturnBSDPathname() override { return TDriverObject::ReturnBSDPathname(); }
  uint32_t ReturnSectorSize() override { return sector_size_; }
  uint64_t ReturnTotalBytes() override { return TDriverObject::ReturnTotalBytes(); }
  int32_t ReturnDriverType() override { return driver_type_.load(); }
  void SetStatusRecVersion(uint32_t version) override { status_version_ = version; }
  std::vector<PeerDiskInfo> ReturnOtherDisks() override {
    return services_.disks ? services_.disks->ReturnOtherDisks(ReturnObjectRef()) : std::vector<PeerDiskInfo>{};
  }

  void ReturnDiskIdent(DiskIdent* ident) const { *ident = ident_; }
  const DiskIdent& Ident() const { return ident_; }
  void SetMultiLUN() { multi_lun_ = true; }
  Boolean IsMultiLUN() const { return multi_lun_.load(); }
  uint32_t ReturnState() const { return state_.load(); }
  uint32_t ReturnProgress() const { return progress_.load(); }
  uint64_t ReturnFreeBytes() const { return free_bytes_.load(); }
  uint64_t ReturnLargestFree() const { return largest_free_.load(); }
  uint32_t ReturnMapBlockSize() const { return map_block_size_.load(); }
  uint32_t ReturnStatusRecVersion() const { return status_version_.load(); }
  bool IsBusy() { return ReturnThreadControl() != nullptr && ReturnThreadControl()->IsRunning(); }

  void AddPartition(const char* bsdName, uint64_t size);
  void RemovePartitionWithBSDName(const char* bsdName);
  const PartitionRec* FindPartitionRec(const char* bsdName) const;
  size_t ReturnPartitionCount() const { return partitions_.size(); }

  // Everything of the disk record but the I/O counters (the list adds them).
  void FillInDiskRec(DiskRec* record);

  OSErr HandleCommand(ApplicationCommandID command, const DriverObjectCmdParamsRec* params,
                      uint32_t paramsLength, void* reply, uint32_t replyCapacity,
                      uint32_t* replyLength) override;
  // Stops the helper thread and waits for it; an operation it takes part in fails.
  OSErr Cancel() override;
  void HelperThreadDispatch(HelperThreadRec* record) override;
  // The base's update, then the root flag from the connected volumes.
  void UpdateConnectionRecs() override;

  // Multi-disk operations, started by the disk list once every member was checked
  // (idle, listed, distinct). Each thread holds a share of `barrier` until it ends.
  OSErr StartCreateMember(const NewVolumeRec& request, const DriverObjectRef* members,
                          uint32_t memberCount, const std::shared_ptr<TVolumeBarrier>& barrier);
  OSErr StartVolumeAction(ApplicationCommandID command, const DriverObjectRef& volume,
                          const std::shared_ptr<TVolumeBarrier>& barrier);
  OSErr StartUpdateStatusRecords(const std::shared_ptr<TVolumeBarrier>& barrier);
  // Blinking reads into a buffer all blinking disks share.
  OSErr StartBlinking(const std::shared_ptr<uint8_t[]>& buffer);

  // The partition list of the last partitions command (copy), and whether one ran.
  bool CopyPartitionInfo(std::vector<PartitionInfoRec>* out);

  // Fills this disk's share of a new volume from the request; false when the disk
  // is not among the members.
  bool InitializeNewVolumePartitionRec(const NewVolumeRec& request, const DriverObjectRef* members,
                                       uint32_t memberCount, NewVolumePartitionRec* out) const;

 private:
  // Thread bodies (disk_threads.cc, disk_volume_threads.cc).
  void ReadDiskInfoThread();
  void InitializeDiskThread();
  void ConvertDiskThread();
  void UpdateStatusRecordsThread();
  void ZeroDiskThread(bool quick);
  void BlinkDiskThread();
  void GetPartitionInfoThread();
  void CreateVolumeMemberThread(const NewVolumePartitionRec& rec);
  void DeleteVolumeMemberThread(const DriverObjectRef& volume);
  void AddMirrorSecondaryThread(ApplicationCommandID command, const DriverObjectRef& volume);

  bool UnmountAllVolumesOnDisk();
  void DeleteAllVolumePartitionsOnDisk();
  void SpinUp();
  void ClearIOCounters();
  bool ZeroDiskBlock(uint64_t offset, uint64_t length);
  // After a successful map read or write.
  void TakeSpaceFrom(const TPartitionMap& map);
  void LogEvent(ApplicationCommandID command, const DriverObjectRef* first, int32_t error,
                uint64_t value, const char* text);
  void SetStep(DiskState state, uint32_t progress) {
    state_ = state;
    progress_ = progress;
  }
  OSErr StartThread(ApplicationCommandID command);
  // The running thread's barrier (null when it has none).
  std::shared_ptr<TVolumeBarrier> CurrentBarrier();
  bool Cancelled() { return ReturnThreadControl()->TestForCancel(); }

  ModelServices services_;
  std::atomic<uint64_t> free_bytes_{0};
  uint32_t sector_size_ = 512;
  std::atomic<uint32_t> map_block_size_{0};
  std::atomic<uint64_t> largest_free_{0};
  std::atomic<int32_t> driver_type_{kDriverTypeNone};
  DiskIdent ident_{};
  std::atomic<uint32_t> state_{kDiskIdle};
  std::atomic<uint32_t> progress_{100};
  char device_location_[64] = {};
  char vendor_text_[64] = {};
  char identity_text_[64] = {};
  uint8_t wwn_flag_ = 0;
  std::atomic<bool> multi_lun_{false};
  std::atomic<bool> root_flag_{false};
  std::vector<PartitionRec> partitions_;
  std::atomic<uint32_t> status_version_{0};

  std::mutex info_mutex_;  // guards the two below
  std::vector<PartitionInfoRec> partition_info_;
  bool partition_info_ready_ = false;

  // The running thread's handles; set before it starts, cleared by the main thread
  // only while no thread runs.
  std::shared_ptr<TVolumeBarrier> thread_barrier_;
  std::shared_ptr<uint8_t[]> blink_buffer_;
  DriverObjectRef thread_volume_{};
  std::mutex barrier_mutex_;  // orders Cancel's look at the barrier with the thread's end
};
