// The volume list with the real disk list on disk images: volumes are assembled from
// the members the disks' threads write, deleted and extended by those threads, and
// a volume that loses its last member during its own operation outlives it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/testing/temp_dir.h"
#include "tool/disks/disk_list.h"
#include "tool/disks/testing/disk_fakes.h"
#include "tool/disks/testing/map_fixture.h"
#include "tool/volumes/testing/volume_fakes.h"

namespace mv_test {
namespace {

// Runs the volume list against the real disk list, whose disks are image files behind a fake host,
// and checks what creating, deleting and converting volumes leave behind once every disk thread is
// idle. The fixture wires host, driver, file system and event log into one ModelServices, builds
// both lists from it, and then makes three initialized disks. Disk commands go to the disk list
// and volume commands to the volume list, and each returns a reply word. Tests wait for all disks
// to go idle before checking volumes, file-system calls and logged events.
constexpr uint64_t kDiskBytes = 64 * kMiB;
// Each created volume asks for 16 MiB on 64 MiB disks.
constexpr uint64_t kVolumeBytes = 16 * kMiB;

class VolumeDisksTest : public ::testing::Test {
 protected:
  VolumeDisksTest() {
    host_.SetRawDevices(&images_);
    host_.SetClock(&clock_);
    ::mkdir(host_.Resolve("/disks").c_str(), 0755);
    services_.host = &host_;
    services_.driver = &driver_;
    services_.fileSystem = &file_system_;
    services_.eventLog = &events_;
    volumes_ = std::make_unique<TVolumeList>(services_);
    disks_ = std::make_unique<TDiskList>(services_);
    // The list pointers go into services only after both lists exist, and Initialize runs after
    // all four are set.
    services_.volumes = volumes_.get();
    services_.volumeList = volumes_.get();
    services_.disks = disks_.get();
    services_.diskList = disks_.get();
    EXPECT_EQ(disks_->Initialize(), noErr);
    // New volumes are published as disk9, and a raw disk9 device file is written so that the
    // published device has a file behind it.
    driver_.SetDefaultPublishedName("disk9");
    EXPECT_TRUE(platform::testing::WriteFile(host_.Resolve("/dev/rdisk9"), "x"));
    // disks[0], disks[1] and disks[2] are disk2, disk3 and disk4, each initialized before any test
    // runs.
    for (int n : {2, 3, 4}) disks.push_back(AppearAndInitialize(n));
  }
  ~VolumeDisksTest() override {
    // The disks' threads end before the volumes they name go.
    disks_.reset();
    volumes_.reset();
  }

  // Creates a 64 MiB image, registers it as the raw device /dev/r plus the name, and reports the
  // disk as appeared on ATA with n in its bus address. It waits for idle, runs the initialize
  // command, and waits for idle again.
  TDisk* AppearAndInitialize(int n) {
    const std::string name = "disk" + std::to_string(n);
    const std::string image = host_.Resolve("/disks/" + name + ".img");
    const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(kDiskBytes)), 0);
    ::close(fd);
    images_.AddDevice("/dev/r" + name, image);
    disks_->HandleDiskAppearedEvent(
        DiskListFixture::DiskEvent(name, kDiskBytes, {kBusTypeATA, 0, static_cast<uint32_t>(n), 0}, false));
    TDisk* disk = disks_->FindDiskWithBSDName(name.c_str(), nullptr);
    EXPECT_NE(disk, nullptr);
    EXPECT_TRUE(DiskListFixture::WaitIdle(disk));
    EXPECT_EQ(DiskCommand(kCmdInitializeDisk, DiskListFixture::RefParams(disk->ReturnObjectRef())), 0);
    EXPECT_TRUE(DiskListFixture::WaitIdle(disk));
    return disk;
  }
  // Sends a disk command with a 12-byte reply buffer, trims the buffer to the reported length, and
  // returns its first four bytes as the reply word. The call itself must return noErr.
  int32_t DiskCommand(ApplicationCommandID command, const std::vector<uint8_t>& params,
                      std::vector<uint8_t>* reply = nullptr) {
    std::vector<uint8_t> buffer(12, 0);
    uint32_t length = 0;
    EXPECT_EQ(disks_->HandleCommand(command, reinterpret_cast<const DriverObjectCmdParamsRec*>(params.data()),
                                    static_cast<uint32_t>(params.size()), buffer.data(), 12, &length),
              noErr);
    buffer.resize(length);
    if (reply != nullptr) *reply = buffer;
    int32_t word = 0;
    std::memcpy(&word, buffer.data(), 4);
    return word;
  }
  // Prefixes the payload with the volume's reference and returns the four-byte reply word.
  int32_t VolumeCommand(TVolume* volume, ApplicationCommandID command, const std::vector<uint8_t>& payload = {}) {
    std::vector<uint8_t> params = DiskListFixture::RefParams(volume->ReturnObjectRef(), payload);
    uint8_t reply[4] = {};
    uint32_t length = 0;
    EXPECT_EQ(volumes_->HandleCommand(command, reinterpret_cast<const DriverObjectCmdParamsRec*>(params.data()),
                                      static_cast<uint32_t>(params.size()), reply, 4, &length),
              noErr);
    int32_t word = 0;
    std::memcpy(&word, reply, 4);
    return word;
  }
  // Returns false at the first disk that does not go idle.
  bool WaitAllIdle() {
    for (TDisk* disk : disks) {
      if (!DiskListFixture::WaitIdle(disk)) return false;
    }
    return true;
  }
  // Creates a volume named Data of the given level on the indexed disks. A 12-byte reply holds the
  // reply word followed by the 8-byte new volume ID; any other reply length gives 0.
  MVUID Create(int32_t level, const std::vector<int>& members) {
    std::vector<DriverObjectRef> refs;
    for (int i : members) refs.push_back(disks[static_cast<size_t>(i)]->ReturnObjectRef());
    std::vector<uint8_t> reply;
    EXPECT_EQ(DiskCommand(kCmdCreateVolume, DiskListFixture::NewVolumeParams(level, kVolumeBytes, "Data", refs),
                          &reply),
              0);
    EXPECT_TRUE(WaitAllIdle());
    MVUID id = 0;
    if (reply.size() == 12) std::memcpy(&id, reply.data() + 4, 8);
    return id;
  }
  // The lookup runs under the lists' lock, but the pointer is returned and used after unlocking.
  TVolume* VolumeWithID(MVUID id) {
    volumes_->LockLists();
    TVolume* volume = volumes_->FindVolumeWithVolumeID(id);
    volumes_->UnlockLists();
    return volume;
  }
  // Counts the logged events by building the event list and then releasing it.
  size_t EventCount() {
    DiskVolumeListHeaderRec header{};
    MirovaneEventRec* list = nullptr;
    EXPECT_EQ(events_.CreateEventList(&header, &list), noErr);
    events_.ReleaseEventList();
    return header.eventCount;
  }

  platform::testing::FakeHost host_;
  platform::testing::ImageRawDevices images_;
  ThreadSafeSteppingClock clock_{10.0};
  WireDriver driver_;
  VolumeFileSystem file_system_;
  TUserEventLog events_;
  ModelServices services_;
  std::unique_ptr<TVolumeList> volumes_;
  std::unique_ptr<TDiskList> disks_;
  std::vector<TDisk*> disks;
};

// After creation the mirror is out of transition and holds the two disks in slots 0 and 1. The
// file system saw a format, a mount and a chown of disk9, and no event was logged.
TEST_F(VolumeDisksTest, ANewMirrorIsAssembledFromTheMembersItsDisksWrote) {
  const MVUID id = Create(kRAIDLevelMirror, {0, 1});
  ASSERT_NE(id, 0u);
  TVolume* mirror = VolumeWithID(id);
  ASSERT_NE(mirror, nullptr);
  EXPECT_FALSE(mirror->IsInTransition());
  EXPECT_EQ(mirror->ReturnRAIDLevel(), kRAIDLevelMirror);
  EXPECT_EQ(mirror->ReturnTotalBytes(), kVolumeBytes);
  EXPECT_EQ(mirror->ReturnMembersPresent(), 2u);
  EXPECT_EQ(mirror->ReturnSlotDisk(0), disks[0]->ReturnObjectRef());
  EXPECT_EQ(mirror->ReturnSlotDisk(1), disks[1]->ReturnObjectRef());
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"newfs disk9 Data 0 j1", "mount disk9", "chown disk9"}));
  EXPECT_EQ(EventCount(), 0u);
}

TEST_F(VolumeDisksTest, DeletingAVolumeOutlivesItsLastMemberUntilTheDisksAreDone) {
  const MVUID id = Create(kRAIDLevelMirror, {0, 1});
  // The volume first appears as mounted disk9, so deleting it has something to unmount.
  volumes_->HandleVolumeAppearedEvent(
      MakeVolumeAppearedEvent("disk9", id, "Data", "/Volumes/Data/", kVolumeFormatHFSPlus, true, false, kVolumeBytes));
  TVolume* mirror = VolumeWithID(id);
  ASSERT_NE(mirror, nullptr);
  file_system_.ClearCalls();
  ASSERT_EQ(VolumeCommand(mirror, kCmdDeleteVolume), 0);
  ASSERT_TRUE(WaitAllIdle());
  // Once both disk threads are idle, the volume is gone from the list, and after reaping it is
  // gone from the removed list as well.
  EXPECT_EQ(volumes_->ReturnVolumeCount(), 0u);
  volumes_->ReapRemovedVolumes();
  EXPECT_EQ(volumes_->ReturnRemovedCount(), 0u);
  EXPECT_EQ(EventCount(), 0u);
  // Each disk unmounted the volume; the deleted volume is not mounted again.
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"unmount disk9", "unmount disk9"}));
  for (TDisk* disk : disks) EXPECT_TRUE(volumes_->VolumeIDsOnDisk(disk->ReturnObjectRef()).empty());
}

TEST_F(VolumeDisksTest, ASingleVolumeBecomesAMirrorWithTheNewSecondaryInItsSlot) {
  // A one-disk volume is converted with a payload of count 1 followed by disks[1]'s reference, and
  // the secondary lands in slot 1.
  const MVUID id = Create(kRAIDLevelNone, {0});
  TVolume* single = VolumeWithID(id);
  ASSERT_NE(single, nullptr);
  std::vector<uint8_t> payload(12);
  const uint32_t one = 1;
  const DriverObjectRef secondary = disks[1]->ReturnObjectRef();
  std::memcpy(payload.data(), &one, 4);
  std::memcpy(payload.data() + 4, &secondary, 8);
  ASSERT_EQ(VolumeCommand(single, kCmdConvertToMirror, payload), 0);
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(EventCount(), 0u);
  EXPECT_FALSE(single->IsInTransition());
  EXPECT_EQ(single->ReturnRAIDLevel(), kRAIDLevelMirror);
  EXPECT_EQ(single->ReturnPartitionCount(), 2u);
  EXPECT_EQ(single->ReturnMembersPresent(), 2u);
  EXPECT_EQ(single->ReturnSlotDisk(1), secondary);
  // The same disk again: it holds a member already.
  EXPECT_EQ(VolumeCommand(single, kCmdAddSecondaryDisks, payload), paramErr);
}

TEST_F(VolumeDisksTest, AFailedAddGivesBackTheMemberCountAndLevel) {
  const MVUID id = Create(kRAIDLevelNone, {0});
  TVolume* single = VolumeWithID(id);
  ASSERT_NE(single, nullptr);
  // The command is still accepted at once. The driver's refusal surfaces only after the disks run,
  // as one logged event, and the level and counts return to those of a single volume.
  driver_.RefuseSelector(kDriverSelectorAddSecondaryDisks);
  std::vector<uint8_t> payload(12);
  const uint32_t one = 1;
  const DriverObjectRef secondary = disks[2]->ReturnObjectRef();
  std::memcpy(payload.data(), &one, 4);
  std::memcpy(payload.data() + 4, &secondary, 8);
  ASSERT_EQ(VolumeCommand(single, kCmdConvertToMirror, payload), 0);
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(EventCount(), 1u);
  EXPECT_FALSE(single->IsInTransition());
  EXPECT_EQ(single->ReturnRAIDLevel(), kRAIDLevelNone);
  EXPECT_EQ(single->ReturnPartitionCount(), 1u);
  EXPECT_EQ(single->ReturnMembersPresent(), 1u);
}

}  // namespace
}  // namespace mv_test
