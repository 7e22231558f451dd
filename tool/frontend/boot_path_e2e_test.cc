// The firmware's boot device through the application protocol on a simulated
// machine: a RAID volume's medium stands in the device tree for the member the
// firmware starts it from, and converting the disk that holds the boot volume points
// "boot-device" at the converted volume once it mounts again.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "platform/testing/temp_dir.h"
#include "sim/fs/block_store.h"
#include "sim/fs/volume_format.h"
#include "tool/disks/disk_layout.h"
#include "tool/frontend/testing/protocol_machine_test.h"

namespace {

using client::DiskVolumeList;
using client::RefBytes;
using frontend_testing::kMiB;
using frontend_testing::Text;
using platform::testing::WriteFile;

constexpr char kDeviceTreePrefix[] = "IODeviceTree:";
constexpr char kBootFile[] = ",\\\\:tbxi";

// Runs a command line; its output, or nullopt when it did not exit with 0.
std::optional<std::string> Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

bool Have(const std::string& program) { return Shell("command -v " + program).has_value(); }

class BootPathE2ETest : public frontend_testing::ProtocolMachineTest {
 protected:
  // The device-tree path of the medium `bsd` without the plane's prefix; "" if none.
  std::string DevicePath(const std::string& bsd) {
    auto host = machine_->NewHost();
    platform::Registry& registry = host->registry();
    const auto path = registry.GetPath(registry.GetMatchingService(platform::Matching::BSDNameMatching(bsd)),
                                       platform::Plane::kDeviceTree);
    if (!path || !path->starts_with(kDeviceTreePrefix)) return {};
    return path->substr(std::string(kDeviceTreePrefix).size());
  }
  std::string BootDevice() {
    auto host = machine_->NewHost();
    platform::Registry& registry = host->registry();
    auto value = registry.GetProperty(registry.EntryFromPath("IODeviceTree:/options"), "boot-device");
    return value && value->AsString() ? *value->AsString() : std::string("(none)");
  }
  std::optional<Medium> MediumNamed(const std::string& bsd) {
    for (const Medium& m : Media()) {
      if (m.bsd == bsd) return m;
    }
    return std::nullopt;
  }
};

TEST_F(BootPathE2ETest, ARaidVolumesMediumHasTheDevicePathOfTheMemberItStartsFrom) {
  ASSERT_GE(last_.disks.size(), 2u);
  const DriverObjectRef a = last_.disks[0].object, b = last_.disks[1].object;
  InitializeDisks({a, b});
  const std::string diskA = WholeDiskOf(1), diskB = WholeDiskOf(2);
  for (int32_t level : {1, 0}) {
    SCOPED_TRACE(level == 1 ? "mirror" : "stripe");
    const std::string name = level == 1 ? "Mirror" : "Stripe";
    std::optional<VolumeRec> volume = CreateVolume(level, 16 * kMiB, name.c_str(), {a, b});
    ASSERT_TRUE(volume.has_value());
    const std::string bsd = Text(volume->bsdName);
    const std::string path = DevicePath(bsd);
    ASSERT_FALSE(path.empty()) << bsd << " has no device-tree path";
    // The path is one of the volume's own member partitions on the two disks.
    bool member = false;
    for (const Medium& m : Media()) {
      const bool onMemberDisk = m.bsd.starts_with(diskA + "s") || m.bsd.starts_with(diskB + "s");
      if (!m.whole && onMemberDisk && DevicePath(m.bsd) == path) member = true;
    }
    EXPECT_TRUE(member) << path;
    // The machine's bless takes it as a device to start from.
    const auto r = machine_->Run(machine_->Resolve("/usr/sbin/bless"), {"-device", "/dev/" + bsd, "-setboot"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(BootDevice(), path + kBootFile);
  }
}

// The machine's first disk (ata0, where the firmware starts) holds an Apple partition
// map made by GNU parted with one HFS Plus volume holding a system, and the firmware's
// boot device names that volume's partition; the tool starts after that.
class BootDiskE2ETest : public BootPathE2ETest {
 protected:
  void PrepareMachine() override {
    if (!Have("parted")) GTEST_SKIP() << "GNU parted is not installed";
    const std::string disk = WholeDiskOf(1);
    ASSERT_FALSE(disk.empty());
    ASSERT_TRUE(machine_->DetachDisk(disk));
    const std::string image = Image(1);
    ASSERT_TRUE(Shell("parted -s '" + image + "' mklabel mac mkpart Boot hfs+ 1MiB 40MiB").has_value());
    const auto table = Shell("parted -s -m '" + image + "' unit B print");
    ASSERT_TRUE(table.has_value());
    std::istringstream in(*table);
    const std::regex row(R"re(^\d+:(\d+)B:\d+B:(\d+)B:)re");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, row) && std::stoull(m[1]) == kMiB) {
        volume_offset_ = static_cast<int64_t>(std::stoull(m[1]));
        volume_size_ = static_cast<int64_t>(std::stoull(m[2]));
      }
    }
    ASSERT_GT(volume_size_, 0) << *table;
    {
      const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      sim::FileRegion region(fd, static_cast<uint64_t>(volume_offset_), static_cast<uint64_t>(volume_size_));
      sim::HfsPlusFormat format;
      format.name = "Startup";
      const int formatted = sim::FormatHfsPlus(region, format);
      ::close(fd);
      ASSERT_EQ(formatted, 0);
    }
    ASSERT_FALSE(machine_->AttachDisk(image, "ata0", 0).empty());
    // Disk Arbitration mounts it; the system goes on it.
    std::optional<Medium> volume;
    for (int i = 0; i < 500 && !(volume && !volume->mountPoint.empty()); ++i) {
      for (const Medium& m : Media()) {
        if (m.name == "Startup" && m.offset == volume_offset_) volume = m;
      }
      if (!volume || volume->mountPoint.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(volume && !volume->mountPoint.empty()) << machine_->DaemonLog();
    boot_partition_ = volume->bsd;
    const std::string root = machine_->Resolve(volume->mountPoint);
    const std::string services = root + "/System/Library/CoreServices/";
    ASSERT_TRUE(WriteFile(services + "SystemVersion.plist",
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>ProductVersion</key><string>10.4.8</string></dict></plist>\n"));
    ASSERT_TRUE(WriteFile(services + "BootX", "boot loader"));
    ASSERT_TRUE(WriteFile(root + "/mach_kernel", "kernel"));
    const std::string path = DevicePath(boot_partition_);
    ASSERT_FALSE(path.empty());
    const auto r = machine_->Run(machine_->Resolve("/usr/sbin/nvram"), {"boot-device=" + path + kBootFile});
    ASSERT_EQ(r.exit_status, 0) << r.err;
  }

  std::string boot_partition_;
  int64_t volume_offset_ = 0;
  int64_t volume_size_ = 0;
};

TEST_F(BootDiskE2ETest, ConvertingTheBootDiskPointsTheFirmwareAtTheConvertedVolume) {
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    for (const VolumeRec& v : l.volumes) {
      if (Text(v.bsdName) == boot_partition_ && v.bootable != 0) return true;
    }
    return false;
  })) << Describe();
  const DiskRec* boot = nullptr;
  for (const DiskRec& d : last_.disks) {
    if (d.driverType == kDriverTypeApple) boot = &d;
  }
  ASSERT_NE(boot, nullptr) << Describe();
  const DriverObjectRef disk = boot->object;
  const std::string before = BootDevice();

  ASSERT_EQ(Authorized(kCmdConvertDisk, RefBytes(disk)), 0);
  std::string converted;
  const bool done = WaitForList([&](const DiskVolumeList& l) {
    const DiskRec* d = DiskWithRef(l, disk);
    if (d == nullptr || d->driverType != kDriverTypeMirovane || !AllIdle(l)) return false;
    for (const VolumeRec& v : l.volumes) {
      const std::string bsd = Text(v.bsdName);
      // The converted volume: a published medium of its own, mounted again.
      if (!bsd.empty() && bsd.find('s', 4) == std::string::npos && v.mountPoint[0] != '\0') converted = bsd;
    }
    return !converted.empty();
  });
  ASSERT_TRUE(done) << Describe() << machine_->DaemonLog();

  // The volume's partition is where it was; the firmware starts from it as a member.
  const std::string path = DevicePath(converted);
  ASSERT_FALSE(path.empty());
  std::string memberPartition;
  for (const Medium& m : Media()) {
    if (!m.whole && m.offset == volume_offset_ && m.image == Image(1)) memberPartition = m.bsd;
  }
  ASSERT_FALSE(memberPartition.empty());
  EXPECT_EQ(path, DevicePath(memberPartition));

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (BootDevice() != path + kBootFile && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(BootDevice(), path + kBootFile) << "before the conversion: " << before << "\n"
                                            << Describe() << machine_->DaemonLog();
  // The firmware's "boot-device" was set once, by nvram, to that path.
  const auto r = machine_->Run(machine_->Resolve("/usr/sbin/nvram"), {"boot-device"});
  EXPECT_EQ(r.out, "boot-device\t" + path + kBootFile + "\n");
}

}  // namespace
