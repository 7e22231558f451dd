#pragma once
// Test support for volume objects and the volume list: disk objects without devices
// and a disk list of them that records the operations volumes start; the driver
// answered at its wire (so the real wrappers, batching included, run); file system
// commands that record every call and can fail, block or call back per step; and a
// fixture that ties them to a real TVolumeList in a machine root of its own.
//
// Every fake is thread-safe: volume and disk threads call them while the test
// thread looks.

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/tree_registry.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/image_raw_devices.h"
#include "tool/disks/disk_seams.h"
#include "tool/disks/volume_barrier.h"
#include "tool/driver/driver_interface.h"
#include "tool/model/driver_object_list.h"
#include "tool/model/user_event_log.h"
#include "tool/volumes/volume_list.h"

namespace mv_test {

inline constexpr uint64_t kGiB = 1024ull * 1024 * 1024;

// A disk the volumes can hold members on; no device, no thread.
class FakeDiskObject : public TDriverObject, public PartitionMapDisk {
 public:
  FakeDiskObject(const char* bsdName, TDriverObjectList* volumeList);
  const char* ReturnBSDPathname() override { return TDriverObject::ReturnBSDPathname(); }
  uint32_t ReturnSectorSize() override { return 512; }
  uint64_t ReturnTotalBytes() override { return 100 * kGiB; }
  int32_t ReturnDriverType() override { return 1; }
  void SetStatusRecVersion(uint32_t) override {}
  OSErr HandleCommand(ApplicationCommandID, const DriverObjectCmdParamsRec*, uint32_t, void* reply,
                      uint32_t, uint32_t* replyLength) override {
    SetReplyWord(reply, replyLength, paramErr);
    return noErr;
  }
  void HelperThreadDispatch(HelperThreadRec*) override {}
};

// The disks, as a list volumes can look disks up in, that records the multi-disk
// operations volumes start instead of running them.
class FakeDiskList : public TDriverObjectList, public TDiskListPort {
 public:
  explicit FakeDiskList(TDriverObjectList* volumeList) : volume_list_(volumeList) {}
  // Main thread.
  FakeDiskObject* AddDisk(const std::string& name);
  // As the real list: the disk's members leave their volumes, then the disk goes.
  void RemoveDisk(FakeDiskObject* disk, TVolumeListPort* volumes);

  int32_t StartVolumeDiskThreads(ApplicationCommandID command, const DriverObjectRef& volume,
                                 const DriverObjectRef* disks, uint32_t count,
                                 const std::shared_ptr<TVolumeBarrier>& barrier) override;
  std::string ReturnDiskBSDName(const DriverObjectRef& disk) override;
  std::optional<DriverObjectRef> FindDiskRefWithBSDName(const char* bsdName) override;

  struct Started {
    ApplicationCommandID command;
    DriverObjectRef volume;
    std::vector<DriverObjectRef> disks;
    std::shared_ptr<TVolumeBarrier> barrier;
  };
  // The operations started (their barriers are kept alive until taken).
  std::vector<Started> TakeStarted();
  // A reply word to answer the next start with (0: check as the real list does).
  std::atomic<int32_t> refuse_with{0};

 private:
  TDriverObjectList* volume_list_;
  std::mutex mutex_;
  std::vector<Started> started_;
};

// The kernel driver as the tool's connection sees it: every selector volumes use,
// answered from tables the test fills. Selectors or object commands can be refused.
class WireDriver : public TDriverInterface {
 public:
  platform::IOReturn SendCommandToDriver(uint32_t selector, const void* input, size_t inputSize,
                                         void* output, size_t* outputSize) override;
  OSErr InstallDriver(const DriverPrefsRec* preferences, const char* target, Boolean installerSupport,
                      const char* toolFolder) override;

  struct Call {
    uint32_t selector;
    std::vector<uint8_t> input;
  };
  std::vector<Call> calls() const;
  int CallsOf(uint32_t selector) const;
  // The input of the last call of a selector, as its record.
  template <typename T>
  T LastInput(uint32_t selector) const {
    T record{};
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = calls_.rbegin(); it != calls_.rend(); ++it) {
      if (it->selector == selector && it->input.size() >= sizeof record) {
        std::memcpy(&record, it->input.data(), sizeof record);
        break;
      }
    }
    return record;
  }
  // Object commands sent (selector 17), as "command parameter".
  std::vector<std::string> ObjectCommands() const;
  void ClearCalls();

  // Tables (guarded by the mutex; set them before the code under test runs).
  void SetCounters(MVUID id, VolumeIOCountAndStateRec counters);
  void SetMemberStates(MVUID id, std::array<VolumeState, 16> states);
  void SetLoadedDisks(MVUID id, std::vector<std::string> names);
  void SetPublishedName(MVUID id, std::string name);
  // The name of every volume the table does not name ("" by default).
  void SetDefaultPublishedName(std::string name);
  void SetRelated(MVUID id, bool related);
  void SetNewVolumeID(MVUID id, MVUID newID);
  void SetConvertReply(DriverConvertReadOnlySecondaryOutputRec reply);
  // Split volumes (selector 10) are published under this name ("" never).
  void SetSplitName(std::string name);
  void RefuseSelector(uint32_t selector);
  void RefuseObjectCommand(uint32_t command);
  // Whether calls are kept for calls()/CallsOf() (a benchmark turns it off).
  std::atomic<bool> record_calls{true};
  // What InstallDriver writes below the target, and its answer.
  std::string install_version = "3.2";
  std::atomic<OSErr> install_result{noErr};
  std::function<void(const std::string& target)> on_install;

 private:
  mutable std::mutex mutex_;
  std::vector<Call> calls_;
  std::map<MVUID, VolumeIOCountAndStateRec> counters_;
  std::map<MVUID, std::array<VolumeState, 16>> member_states_;
  std::map<MVUID, std::vector<std::string>> loaded_disks_;
  std::map<MVUID, std::string> published_;
  std::string default_published_;
  std::map<MVUID, bool> related_;
  std::map<MVUID, MVUID> new_ids_;
  DriverConvertReadOnlySecondaryOutputRec convert_reply_{};
  std::string split_name_;
  std::set<uint32_t> refused_selectors_;
  std::set<uint32_t> refused_object_commands_;
};

// The file system commands, recording every call as "unmount disk9",
// "newfs disk9 Name 0 j1", "mount disk9", "rename disk9 Name", "journal on /V/",
// "chown disk9", "rm /V/...", "version /V/".
class VolumeFileSystem : public TFileSystemCommands {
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

  std::vector<std::string> calls() const;
  void ClearCalls();
  // Steps that fail: the call's text without its first word's argument, e.g.
  // "unmount", "newfs", "mount", "rename", "journal", "chown", "rm".
  void Fail(const std::string& step);
  // Runs on the calling thread at each call, before the step's outcome (no lock of
  // the fake held): the step's call text.
  std::function<void(const std::string& call)> on_call;
  // The system version every bootable mount point reports.
  NumVersion system_version{};

 private:
  bool Record(const std::string& step, const std::string& call);
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::set<std::string> failing_;
};

// A gate a fake step can wait at until the test opens it (bounded).
class Gate {
 public:
  // Waits until Open (true) or until `seconds` passed (false).
  bool Wait(double seconds = 60);
  void Open();
  // Whether someone waits now; WaitForWaiter waits (bounded) until someone does.
  bool WaitForWaiter(double seconds = 60);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int waiting_ = 0;
};

// Whether another thread can take the volume list's lock now: the probe's thread
// asks the list for its count and is given 10 seconds. The probe joins its thread
// when it goes, once whatever held the lock let go of it.
class LockProbe {
 public:
  ~LockProbe();
  bool Probe(TVolumeList* list);

 private:
  std::vector<std::thread> threads_;
};

// The boot path keeper: records the volumes it hears were mounted, and whether the
// volume list's lock was free when it heard.
class RecordingBootPath : public TBootPathHooks {
 public:
  explicit RecordingBootPath(TVolumeList* list) : list_(list) {}
  void StartConversionOnDisk(const char*) override {}
  void EndConversion(bool) override {}
  void VolumeMounted(const VolumeSnapshot& volume) override;
  std::vector<std::string> mounted() const;  // "disk3 /Volumes/A/"
  std::atomic<int> heard_with_lock_held{0};

 private:
  TVolumeList* list_;
  LockProbe probe_;
  mutable std::mutex mutex_;
  std::vector<std::string> mounted_;
};

// A volume list over fake disks, a wire driver, recorded file system commands, an
// event log and a registry, in a machine root of its own.
class VolumeListFixture : public ::testing::Test {
 public:
  VolumeListFixture();
  ~VolumeListFixture() override;

  FakeDiskObject* Disk(const std::string& name) { return disks_->AddDisk(name); }
  static VolumePartitionStatusRec Member(MVUID id, int32_t level, uint32_t index, uint32_t count,
                                         const std::string& name, uint64_t size = kGiB);
  // A RAID volume with a member on each of `members` (in member order).
  TVolume* RaidVolume(MVUID id, int32_t level, uint32_t count, const std::vector<FakeDiskObject*>& members,
                      const std::string& name = "Data");
  // The watcher reports a volume.
  void Appear(const std::string& bsdName, MVUID id, const std::string& name,
              const std::string& mountPoint, uint64_t size = kGiB, bool bootable = false);
  // A device node, a raw device behind a small image and a registry medium for a
  // BSD name (id 0: a plain medium).
  void Medium(const std::string& bsdName, uint64_t size, MVUID raidID = 0);
  TVolume* VolumeWithID(MVUID id);
  TVolume* VolumeNamed(const std::string& bsdName);
  // Sends a volume command through the list; the reply word (result in *result).
  int32_t Command(TVolume* volume, ApplicationCommandID command, const std::vector<uint8_t>& payload = {},
                  OSErr* result = nullptr);
  // The volume records of a list reply, built as the list command does.
  std::vector<VolumeRec> Reply();
  std::vector<std::string> Names();
  static bool WaitIdle(TVolume* volume);
  std::vector<MirovaneEventRec> TakeEvents();
  template <typename T>
  static std::vector<uint8_t> Bytes(const T& record) {
    std::vector<uint8_t> bytes(sizeof record);
    std::memcpy(bytes.data(), &record, sizeof record);
    return bytes;
  }

  platform::testing::FakeHost host_;
  platform::testing::ImageRawDevices images_;
  common_testing::TreeRegistry registry_;
  platform::RegistryEntry registry_root_;
  WireDriver driver_;
  VolumeFileSystem file_system_;
  TUserEventLog events_;
  ModelServices services_;
  std::unique_ptr<TVolumeList> list_;
  std::unique_ptr<FakeDiskList> disks_;
};

}  // namespace mv_test
