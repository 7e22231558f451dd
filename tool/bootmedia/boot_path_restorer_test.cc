// The boot path restorer with fakes: the firmware's boot device in an in-memory
// registry, nvram a script that records its argument, volumes in a table, and file
// references over a table of mounted volumes with their identities.
#include "tool/bootmedia/boot_path_restorer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/script.h"
#include "common/testing/tree_registry.h"
#include "platform/testing/fake_file_references.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"

namespace {

using common_testing::ShellQuote;
using platform::Property;
using platform::testing::ReadFile;

// The registry paths of the three media the fixture adds: the boot partition, the volume the
// conversion makes, and a partition on another disk.
constexpr char kBootPartitionPath[] = "/pci@f4000000/ata-6@d/channel@0/@0:3";
constexpr char kConvertedPath[] = "/pci@f4000000/ata-6@d/channel@0/@0:4";
constexpr char kOtherPath[] = "/pci@f4000000/ata-6@d/channel@1/@0:2";

// Volumes by BSD name. A volume asked to mount gets `mountAs` as its mount point
// after `checksBeforeMount` further looks (as the main thread records it later).
class TableBootVolumes : public TBootVolumes {
 public:
  // A look at the pending name counts checksBeforeMount down after comparing it, so the mount
  // point appears once the count was already 0 or less; with 2 the first two looks return no mount
  // point and the third returns mountAs. Other names never touch the count.
  std::optional<VolumeSnapshot> SnapshotVolumeWithBSDName(const char* bsdName) override {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = volumes.find(bsdName);
    if (it == volumes.end()) return std::nullopt;
    if (!pendingMount.empty() && pendingMount == bsdName && checksBeforeMount-- <= 0) {
      it->second.mountPoint = mountAs;
      pendingMount.clear();
    }
    return it->second;
  }
  // count runs before operator[], so an unknown name is not inserted and reads as not bootable.
  bool IsVolumeBootable(const char* bsdName) override {
    std::lock_guard<std::mutex> lock(mutex);
    return bootable.count(bsdName) != 0 && bootable[bsdName];
  }
  // Each switch is logged so tests can check the order of reporting off, mounting and reporting
  // on.
  void EnableMountPointReporting(const char* bsdName, bool on) override {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(std::string("report ") + bsdName + (on ? " on" : " off"));
  }
  // Only marks the volume pending; its mount point shows up through later
  // SnapshotVolumeWithBSDName calls, as the main thread would record it.
  bool MountVolume(const char* bsdName) override {
    std::lock_guard<std::mutex> lock(mutex);
    log.push_back(std::string("mount ") + bsdName);
    pendingMount = bsdName;
    return true;
  }
  // Replaces any entry of that name, which tests use to change a volume's bootable flag or clear
  // its mount point.
  void Add(const std::string& bsd, const std::string& mountPoint, bool isBootable) {
    std::lock_guard<std::mutex> lock(mutex);
    VolumeSnapshot v;
    v.bsdName = bsd;
    v.mountPoint = mountPoint;
    volumes[bsd] = v;
    bootable[bsd] = isBootable;
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mutex);
    return log;
  }

  // Public so tests can set the mount behaviour, clear the log or erase a volume directly.
  std::mutex mutex;
  std::map<std::string, VolumeSnapshot> volumes;
  std::map<std::string, bool> bootable;
  std::vector<std::string> log;
  std::string pendingMount;
  std::string mountAs;
  // With the default 1 the mount point shows on the second look after MountVolume.
  int checksBeforeMount = 1;
};

// A snapshot as the main thread would hand to VolumeMounted; it needs no entry in the table.
VolumeSnapshot Mounted(const std::string& bsd, const std::string& mountPoint) {
  VolumeSnapshot v;
  v.bsdName = bsd;
  v.mountPoint = mountPoint;
  return v;
}

class BootPathRestorerTest : public ::testing::Test {
 protected:
  // restorer_ is declared after host_ and volumes_, so the references it keeps are to constructed
  // members; the registry and references are attached here, before any test calls Initialize.
  BootPathRestorerTest() : restorer_(host_, volumes_) {
    host_.SetRegistry(&registry_);
    host_.SetFileReferences(&references_);
    // The options entry carries "boot-device"; kept in options_ so a test can replace it.
    options_ = registry_.Add({}, "IODTNVRAM", "options", {}, "/options");
    // Everything before the last comma is the device part; the rest is carried over onto the new
    // path on restore, as the nvram line in the restore test shows.
    SetBootDevice(std::string(kBootPartitionPath) + ",\\\\:tbxi");
    AddMedium("disk1s3", kBootPartitionPath);
    AddMedium("disk5", kConvertedPath);  // the volume the conversion makes
    AddMedium("disk2s2", kOtherPath);
    // By default nvram exits 0 and appends its first argument to nvram.log, which tests read to
    // see what was written.
    InstallNvram(0);
    // The boot volume, mounted and holding a system; another volume on another disk.
    volumes_.Add("disk1s3", "/Volumes/Boot/", true);
    // The same identity is mounted again at "/Volumes/Boot 1" later, which is how the alias finds
    // the converted volume under another mount point.
    references_.Mount("/Volumes/Boot", "hfs:boot");
    volumes_.Add("disk2s2", "/Volumes/Other/", true);
    references_.Mount("/Volumes/Other", "hfs:other");
  }

  void SetBootDevice(const std::string& value) {
    registry_.SetProperty(options_, "boot-device", Property::String(value));
  }
  void AddMedium(const std::string& bsd, const std::string& path) {
    registry_.Add({}, "IOMedia", bsd, {{"BSD Name", Property::String(bsd)}}, path);
  }
  // status becomes the script's exit code; non-zero makes nvram fail.
  void InstallNvram(int status) {
    ASSERT_TRUE(common_testing::WriteShellScript(
        host_.Resolve("/usr/sbin/nvram"),
        "printf '%s\\n' \"$1\" >> " + ShellQuote(nvramLog()) + "\nexit " + std::to_string(status)));
  }
  std::string nvramLog() { return host_.root() + "/nvram.log"; }

  // The boot disk converted: its volume comes back as disk5 under another mount point.
  void ConvertBootDisk(bool succeeded) {
    // "disk1" is the whole disk holding disk1s3; unmounting the volume between start and end
    // mirrors it vanishing during the conversion, which the alias must survive.
    ASSERT_EQ(restorer_.StartConversion("disk1"), noErr);
    EXPECT_TRUE(restorer_.IsConversionRecorded());
    references_.Unmount("/Volumes/Boot");
    restorer_.EndConversion(succeeded);
    // Nothing stays recorded after EndConversion either way; a success instead leaves a restore
    // pending.
    EXPECT_FALSE(restorer_.IsConversionRecorded());
  }

  platform::testing::FakeHost host_;
  common_testing::TreeRegistry registry_;
  platform::testing::FakeFileReferences references_;
  TableBootVolumes volumes_;
  TBootPathRestorer restorer_;
  platform::RegistryEntry options_;
};

TEST_F(BootPathRestorerTest, InitializeKeepsTheDevicePartAndAnUnusableBootDeviceOnlyLeavesItInactive) {
  struct Case {
    std::optional<std::string> bootDevice;
    std::string kept;  // "" : inactive
  };
  // "/a,b/c,..." keeps "/a,b/c", so the split is at the last comma; no comma, or nothing before
  // it, leaves the restorer inactive.
  const std::vector<Case> cases = {
      {std::string(kBootPartitionPath) + ",\\\\:tbxi", kBootPartitionPath},
      {"/a,b/c,\\\\:tbxi", "/a,b/c"},
      {"/pci@f4000000/ata-6@d/channel@0/@0:3", ""},  // no comma
      {",\\\\:tbxi", ""},                              // nothing before the comma
      {std::nullopt, ""},                              // no boot device at all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootDevice.value_or("(none)"));
    // A fresh options entry per case, so a case without a boot device really has none.
    platform::RegistryEntry options = registry_.Add({}, "IODTNVRAM", "options", {}, "/options");
    registry_.Remove(options_);
    options_ = options;
    if (c.bootDevice) SetBootDevice(*c.bootDevice);
    // A new restorer per case; the fixture's restorer_ is never initialised here.
    TBootPathRestorer restorer(host_, volumes_);
    EXPECT_EQ(restorer.Initialize(), noErr);  // the tool starts either way
    EXPECT_EQ(restorer.IsActive(), !c.kept.empty());
    EXPECT_EQ(restorer.ReturnBootPath(), c.kept);
    if (!restorer.IsActive()) {
      // While inactive every call reports paramErr, and nvram is never run across all cases.
      EXPECT_EQ(restorer.StartConversion("disk1"), paramErr);
      EXPECT_FALSE(restorer.IsConversionRecorded());
      restorer.EndConversion(true);
      EXPECT_EQ(restorer.RestoreOnMount(Mounted("disk5", "/Volumes/Boot 1/")), paramErr);
    }
  }
  EXPECT_EQ(ReadFile(nvramLog()), "");
}

TEST_F(BootPathRestorerTest, AfterConvertingTheBootDiskOnlyTheConvertedVolumeGetsTheBootDevice) {
  ASSERT_EQ(restorer_.Initialize(), noErr);
  ConvertBootDisk(true);
  EXPECT_TRUE(restorer_.IsRestorePending());

  // Another volume mounting first is left alone.
  EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk2s2", "/Volumes/Other/")), paramErr);
  EXPECT_EQ(ReadFile(nvramLog()), "");
  EXPECT_TRUE(restorer_.IsRestorePending());

  // The converted volume, on its new device and mount point.
  references_.Mount("/Volumes/Boot 1", "hfs:boot");
  // The hook drops the status, so the nvram log is the only evidence of the restore.
  restorer_.VolumeMounted(Mounted("disk5", "/Volumes/Boot 1/"));
  // The converted volume's path plus the suffix kept from the old boot device, one line per nvram
  // call.
  EXPECT_EQ(ReadFile(nvramLog()), std::string("boot-device=") + kConvertedPath + ",\\\\:tbxi\n");
  EXPECT_FALSE(restorer_.IsRestorePending());
  // Done: later mounts change nothing.
  EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk5", "/Volumes/Boot 1/")), paramErr);
  EXPECT_EQ(ReadFile(nvramLog()), std::string("boot-device=") + kConvertedPath + ",\\\\:tbxi\n");
}

TEST_F(BootPathRestorerTest, ConversionsThatAreNotOfTheBootVolumeRecordNothing) {
  ASSERT_EQ(restorer_.Initialize(), noErr);
  // Another disk.
  EXPECT_EQ(restorer_.StartConversion("disk2"), paramErr);
  EXPECT_FALSE(restorer_.IsConversionRecorded());
  restorer_.EndConversion(true);
  EXPECT_FALSE(restorer_.IsRestorePending());
  // A boot partition without a system.
  volumes_.Add("disk1s3", "/Volumes/Boot/", false);
  EXPECT_EQ(restorer_.StartConversion("disk1"), paramErr);
  restorer_.EndConversion(true);
  EXPECT_FALSE(restorer_.IsRestorePending());
  // A boot partition that is not listed as a volume.
  volumes_.volumes.erase("disk1s3");
  EXPECT_EQ(restorer_.StartConversion("disk1"), paramErr);
  restorer_.EndConversion(true);
  EXPECT_FALSE(restorer_.IsRestorePending());
  // A volume whose reference cannot be made.
  volumes_.Add("disk1s3", "/Volumes/Boot/", true);
  // A failing reference gives fnfErr rather than paramErr.
  references_.FailWith(ENOTSUP);
  EXPECT_EQ(restorer_.StartConversion("disk1"), fnfErr);
  restorer_.EndConversion(true);
  EXPECT_FALSE(restorer_.IsRestorePending());
  // No case needed a mount, so no reporting switch or mount happened.
  EXPECT_EQ(volumes_.Log(), std::vector<std::string>{});
}

TEST_F(BootPathRestorerTest, AnUnmountedBootVolumeIsMountedHiddenAndShownAgainAfterTheConversion) {
  ASSERT_EQ(restorer_.Initialize(), noErr);
  for (bool succeeded : {true, false}) {
    SCOPED_TRACE(succeeded ? "succeeded" : "failed");
    volumes_.log.clear();
    // An empty mount point marks the boot volume unmounted, so the restorer must mount it itself.
    volumes_.Add("disk1s3", "", true);
    volumes_.mountAs = "/Volumes/Boot/";
    // The mount point appears on the third look after MountVolume, well within kMountPointChecks.
    volumes_.checksBeforeMount = 2;
    references_.Mount("/Volumes/Boot", "hfs:boot");
    ASSERT_EQ(restorer_.StartConversion("disk1"), noErr);
    // Reporting is switched off before mounting, so the application is not told of the hidden
    // mount.
    EXPECT_EQ(volumes_.Log(), (std::vector<std::string>{"report disk1s3 off", "mount disk1s3"}));
    restorer_.EndConversion(succeeded);
    // Reporting comes back on at EndConversion whether the conversion succeeded or not.
    EXPECT_EQ(volumes_.Log(),
              (std::vector<std::string>{"report disk1s3 off", "mount disk1s3", "report disk1s3 on"}));
    EXPECT_EQ(restorer_.IsRestorePending(), succeeded);
    if (succeeded) {
      // The volume is still mounted with the same identity, so the restore matches it.
      EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk1s3", "/Volumes/Boot/")), noErr);
    }
  }
}

TEST_F(BootPathRestorerTest, AMountPointThatNeverComesEndsAfterTenChecks) {
  ASSERT_EQ(restorer_.Initialize(), noErr);
  volumes_.Add("disk1s3", "", true);
  volumes_.mountAs = "/Volumes/Boot/";
  // The mount point never appears within the ten checks.
  volumes_.checksBeforeMount = 1000;
  const int sleepsBefore = host_.manual_clock().sleeps();
  EXPECT_EQ(restorer_.StartConversion("disk1"), fnfErr);
  // The waits go to the manual clock, so exactly kMountPointChecks sleeps are counted with no real
  // waiting.
  EXPECT_EQ(host_.manual_clock().sleeps() - sleepsBefore, TBootPathRestorer::kMountPointChecks);
  restorer_.EndConversion(true);
  EXPECT_FALSE(restorer_.IsRestorePending());
  // Reporting is switched back on even though nothing was noted.
  EXPECT_EQ(volumes_.Log().back(), "report disk1s3 on");
}

TEST_F(BootPathRestorerTest, AFailedConversionForgetsTheBootVolume) {
  ASSERT_EQ(restorer_.Initialize(), noErr);
  ConvertBootDisk(false);
  EXPECT_FALSE(restorer_.IsRestorePending());
  references_.Mount("/Volumes/Boot 1", "hfs:boot");
  // The failed conversion dropped the alias, so even the right volume is refused.
  EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk5", "/Volumes/Boot 1/")), paramErr);
  EXPECT_EQ(ReadFile(nvramLog()), "");
}

TEST_F(BootPathRestorerTest, AFailedNvramKeepsTheRestorePendingForTheNextMount) {
  ASSERT_EQ(restorer_.Initialize(), noErr);
  ConvertBootDisk(true);
  references_.Mount("/Volumes/Boot 1", "hfs:boot");
  // nvram now exits 1, so the restore reports ioErr and stays pending.
  InstallNvram(1);
  EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk5", "/Volumes/Boot 1/")), ioErr);
  EXPECT_TRUE(restorer_.IsRestorePending());
  // While a restore is pending a further conversion records nothing.
  EXPECT_EQ(restorer_.StartConversion("disk1"), paramErr);
  // Ending a conversion that noted nothing does not clear the earlier pending restore.
  restorer_.EndConversion(false);
  EXPECT_TRUE(restorer_.IsRestorePending());
  InstallNvram(0);
  EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk5", "/Volumes/Boot 1/")), noErr);
  EXPECT_FALSE(restorer_.IsRestorePending());
  // A volume without a device path, or with an overlong mount point, is never used.
  EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk9", std::string(100, 'v'))), paramErr);
}

TEST_F(BootPathRestorerTest, ConversionsOfTwoDisksRunOneAfterTheOther) {
  ASSERT_EQ(restorer_.Initialize(), noErr);
  std::mutex logMutex;
  std::vector<std::string> order;
  auto note = [&](const std::string& what) {
    std::lock_guard<std::mutex> lock(logMutex);
    order.push_back(what);
  };
  // The first conversion keeps the conversion mutex until its EndConversion.
  ASSERT_EQ(restorer_.StartConversion("disk1"), noErr);
  std::atomic<bool> secondStarting{false};
  // The second thread blocks inside StartConversion on the conversion mutex.
  std::thread second([&] {
    secondStarting = true;
    (void)restorer_.StartConversion("disk2");
    note("second started");
    restorer_.EndConversion(true);
  });
  while (!secondStarting) std::this_thread::yield();
  // The second thread cannot get past the mutex until the first conversion ends; the
  // main thread's mount notifications meanwhile never wait for it.
  EXPECT_EQ(restorer_.RestoreOnMount(Mounted("disk2s2", "/Volumes/Other/")), paramErr);
  note("first ending");
  restorer_.EndConversion(true);
  second.join();
  // The second conversion got past the mutex only after the first ended.
  EXPECT_EQ(order, (std::vector<std::string>{"first ending", "second started"}));
  // The second conversion, of another disk, leaves the first one's pending restore in place.
  EXPECT_TRUE(restorer_.IsRestorePending());
}

}  // namespace
