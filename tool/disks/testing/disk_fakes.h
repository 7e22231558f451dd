#pragma once
// Test support for disk objects and the disk list: fakes of the driver, the file
// system commands and the volume list that record what they are asked, each fault
// switch counting how often it fired; raw devices that fail on one named device; a
// clock safe to read from several threads; and a fixture with sparse disk images.

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/fake_host.h"
#include "platform/testing/image_raw_devices.h"
#include "tool/disks/disk_list.h"
#include "tool/disks/disk_seams.h"
#include "tool/driver/driver_interface.h"
#include "tool/model/user_event_log.h"

namespace mv_test {

// Moves forward on every reading; sleeps take no real time. Thread-safe.
class ThreadSafeSteppingClock : public platform::Clock {
 public:
  explicit ThreadSafeSteppingClock(double step) : step_(step) {}
  double AbsoluteTime() override;
  void Sleep(double seconds) override;
  double ToRealSeconds(double) override { return 0; }
  int32_t SecondsFromGMT(double) override { return 0; }

 private:
  std::mutex mutex_;
  double step_;
  double now_ = 600000000.0;
};

class FakeDriver : public TDriverInterface {
 public:
  OSErr GetBSDNameForVolumeID(MVUID volumeID, char bsdName[kDriverBSDNameBytes]) override;
  OSErr SendDriverObjectCommand(MVUID volumeID, uint32_t command, uint32_t parameter) override;
  OSErr AddSecondaryDisks(MVUID volumeID, uint32_t memberCount) override;
  OSErr GetDiskIOAndErrorCounts(const DriverBSDName* names, DiskIOAndErrorCountRec* records,
                                uint32_t count) override;
  OSErr ClearDiskIOAndErrorCounts(const DriverBSDName* names, uint32_t count) override;

  // The name the driver publishes every new volume under ("" never publishes).
  std::string published_name = "disk9";
  // Object commands whose number is in here are refused.
  std::set<uint32_t> refuse_object_commands;
  bool refuse_add_secondaries = false;
  std::atomic<int> refusals_fired{0};

  struct ObjectCommand {
    MVUID id;
    uint32_t command, parameter;
  };
  std::vector<ObjectCommand> object_commands() const;
  std::vector<uint32_t> added_member_counts() const;
  std::vector<std::string> counter_names() const;  // every name asked for, in order
  std::vector<std::string> cleared_names() const;

 private:
  mutable std::mutex mutex_;
  std::vector<ObjectCommand> object_commands_;
  std::vector<uint32_t> added_member_counts_;
  std::vector<std::string> counter_names_;
  std::vector<std::string> cleared_names_;
};

class FakeFileSystem : public TFileSystemCommands {
 public:
  bool CreateFileSystem(const char* bsdName, const char* volumeName, uint32_t format,
                        Boolean journaled, uint32_t optimization) override;
  bool MountVolume(const char* bsdName) override;
  bool UnmountVolume(const char* bsdName) override;
  bool RenameVolume(const char* bsdName, const char* newName) override;
  bool EnableJournaling(const char* mountPoint) override;
  bool DisableJournaling(const char* mountPoint) override;
  bool ChangeVolumeOwnership(const char* bsdName) override;
  bool RemoveDirectory(const char* path) override;
  NumVersion ReturnSystemVersionOnVolume(const char* mountPoint) override;

  // Fault switches: the named step fails for this BSD name ("*" for any).
  std::set<std::string> refuse_unmount, refuse_mount, fail_create;
  std::atomic<int> faults_fired{0};
  // Every call, as "unmount disk3s3", "mount disk9", "newfs disk9 Name 0 j1", ...
  std::vector<std::string> calls() const;

 private:
  bool Record(const std::string& call, const std::set<std::string>& faults,
              const std::string& name);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

class FakeVolumeList;
class FakeRemounter : public TVolumeRemounter {
 public:
  explicit FakeRemounter(FakeVolumeList* list) : list_(list) {}
  void SaveVolumeMountStates() override;
  void ExcludeVolume(MVUID id) override;
  void IncludeVolume(MVUID id) override;
  void RestoreVolumeMountStates() override;

 private:
  FakeVolumeList* list_;
};

// A volume list that keeps member records per volume identifier, as the real list
// does in outline, and records every call.
class FakeVolumeList : public TVolumeListPort {
 public:
  void AddMirovaneVolumePartition(const VolumePartitionStatusRec& record, PartitionMapDisk* disk,
                                  Boolean creating) override;
  void DeleteVolumePartition(MVUID volumeID, PartitionMapDisk* disk) override;
  void AddAppleRAIDVolumePartition(const char*, MVUID, int32_t, uint64_t, uint32_t, uint32_t,
                                   PartitionMapDisk*) override {}
  void SetCreatingVolume(MVUID volumeID, Boolean creating) override;
  void InvalidateVolumeMountPoint(const char* bsdName) override;
  std::string ReturnMountPoint(const char*) override { return {}; }
  std::vector<VolumeSnapshot> VolumesOnDisk(const DriverObjectRef& diskRef) override;
  std::vector<MVUID> VolumeIDsOnDisk(const DriverObjectRef& diskRef) override;
  std::optional<VolumeSnapshot> SnapshotVolume(const DriverObjectRef& volumeRef) override;
  void SetVolumeRAIDLevel(const DriverObjectRef& volumeRef, int32_t raidLevel) override;
  void UpdateConnectionRecsOf(TDriverObject*) override {}
  void FinishVolumeOperation(const DriverObjectRef& volumeRef, bool succeeded) override;
  std::unique_ptr<TVolumeRemounter> CreateRemounter() override;

  // Called when a remounter saves or restores (on the calling thread).
  std::function<void()> on_save, on_restore;

  // A volume the tests act on: its reference, what a snapshot says, and the disks
  // (by reference) on which it has a member.
  struct Volume {
    VolumeSnapshot snapshot;
    std::vector<DriverObjectRef> memberDisks;
    bool creating = false;
  };
  DriverObjectRef AddVolume(const VolumeSnapshot& snapshot, std::vector<DriverObjectRef> disks);
  // Members by volume identifier: the disks holding one.
  std::map<MVUID, std::vector<DriverObjectRef>> members() const;
  std::vector<std::string> log() const;  // "creating <id> 1", "finish <ref> ok", ...
  void ClearLog() {
    std::lock_guard<std::mutex> lock(mutex_);
    log_.clear();
  }
  bool creating(MVUID id) const;
  void LogLocked(const std::string& line);

 private:
  void Log(const std::string& line);
  mutable std::mutex mutex_;
  std::map<MVUID, std::vector<DriverObjectRef>> members_;
  std::map<MVUID, bool> creating_;
  std::map<uint32_t, Volume> volumes_;  // by object number of a fake reference
  std::vector<std::string> log_;
  uint32_t next_volume_ = 100000;
};

// Raw devices that watch every device they open, and fail on one named device:
// opens for writing, the Nth write (EIO), or the Nth write landing short. Each fault
// counts in `fired`. Thread-safe.
class DeviceFaults : public platform::RawDevices {
 public:
  explicit DeviceFaults(platform::RawDevices& target) : target_(target) {}
  std::unique_ptr<platform::RawDevice> Open(std::string_view path, int flags) override;

  void FailWritableOpensOf(const std::string& path);
  // Write number n (from 1) through the named device fails with EIO.
  void FailWriteOf(const std::string& path, int n);
  // Write number n through the named device writes half its bytes and says so.
  void ShortWriteOf(const std::string& path, int n);
  // Called on the writing thread before each write lands, and on each open.
  std::function<void()> on_write;
  std::function<void(const std::string& path, int flags)> on_open;
  // Waits (bounded) until `count` reads have been seen in all.
  bool WaitForReads(int count);
  std::vector<size_t> read_lengths() const;
  std::atomic<int> fired{0};

  // For the watched devices.
  enum class WriteFate { kLand, kFail, kShort };
  WriteFate BeforeWrite(const std::string& path);
  void SawRead(size_t length);

 private:
  platform::RawDevices& target_;
  mutable std::mutex mutex_;
  std::condition_variable read_seen_;
  std::string refuse_path_, fail_path_;
  int fail_at_ = 0;
  bool fail_short_ = false;
  int writes_to_failing_ = 0;
  std::vector<size_t> read_lengths_;
};

// Disks behind sparse images ("/dev/rdisk2", "/dev/rdisk3", ...), a disk list over
// the fakes, and helpers to make the watcher's events.
class DiskListFixture : public ::testing::Test {
 public:
  DiskListFixture();
  ~DiskListFixture() override;

  // Adds an image of `bytes` for disk `n` and tells the list the disk appeared.
  TDisk* AppearDisk(int n, uint64_t bytes, DiskIdent ident = {kBusTypeATA, 0, 0, 0});
  static SpotEventRec DiskEvent(const std::string& name, uint64_t bytes, DiskIdent ident,
                                bool partition);
  // Waits (bounded) for the disk's helper thread to end; false on time-out.
  static bool WaitIdle(TDisk* disk);
  // Runs a command through the list's HandleCommand; the reply word.
  int32_t Command(ApplicationCommandID command, const std::vector<uint8_t>& params,
                  uint32_t capacity = 4, std::vector<uint8_t>* reply = nullptr);
  static std::vector<uint8_t> RefParams(const DriverObjectRef& ref,
                                        const std::vector<uint8_t>& rest = {});
  static std::vector<uint8_t> NewVolumeParams(int32_t level, uint64_t bytes, const char* name,
                                              const std::vector<DriverObjectRef>& members,
                                              uint32_t countOverride = 0);
  // Every disk's helper thread has ended.
  bool WaitAllIdle();
  std::string ImageOf(int n) const;
  std::string ReadImage(int n, uint64_t offset, size_t length) const;
  std::vector<MirovaneEventRec> TakeEvents();
  void WriteImage(int n, uint64_t offset, const std::string& bytes);

  platform::testing::FakeHost host_;
  platform::testing::ImageRawDevices images_;
  DeviceFaults faults_{images_};
  ThreadSafeSteppingClock clock_{10.0};
  FakeDriver driver_;
  FakeFileSystem file_system_;
  FakeVolumeList volumes_;
  TUserEventLog events_;
  ModelServices services_;
  std::unique_ptr<TDiskList> list_;
  std::map<int, std::string> images_by_disk_;
};

}  // namespace mv_test
