// The wrapper with the platform's fakes: bless_orig and nvram are scripts that record
// their arguments, Disk Arbitration reports a fixed table, and the disk behind a
// volume is an image file.
#include "bless/bless_wrapper.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "common/run_tool.h"
#include "common/testing/script.h"
#include "platform/big_endian.h"
#include "platform/sim/scaled_clock.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/image_raw_devices.h"
#include "platform/testing/temp_dir.h"
#include "platform/unavailable.h"

namespace {

using common_testing::ShellQuote;
using common_testing::WriteShellScript;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

constexpr char kLocation[] = "/pci@f4000000/ata-6@d/channel@0/@0:5";

// Reports `volumes` to a session from the run loop, then the end of the list unless
// `complete` is false.
class TableDiskArbitration : public platform::UnavailableDiskArbitration {
 public:
  explicit TableDiskArbitration(platform::RunLoop& loop) : loop_(loop) {}
  std::vector<platform::DiskAppearedComplete> volumes;
  bool complete = true;
  int starts = 0;

  int Start() override {
    ++starts;
    loop_.Perform([this] {
      for (const auto& v : volumes) appeared_(v);
      if (complete) done_(platform::kDiskArbNotifyDiskAppeared);
    });
    return 0;
  }
  int UpdateClientFlags() override { return 0; }
  void OnDiskAppearedComplete(std::function<void(const platform::DiskAppearedComplete&)> fn) override {
    appeared_ = std::move(fn);
  }
  void OnNotificationComplete(std::function<void(uint32_t)> fn) override { done_ = std::move(fn); }

  void Report(const std::string& bsd, const std::string& mountPoint) {
    platform::DiskAppearedComplete v;
    v.bsd_name = bsd;
    v.mount_point = mountPoint;
    volumes.push_back(v);
  }

 private:
  platform::RunLoop& loop_;
  std::function<void(const platform::DiskAppearedComplete&)> appeared_;
  std::function<void(uint32_t)> done_;
};

// A disk image whose map holds an HFS partition and, when asked, a location partition.
std::string MapImage(bool withLocation) {
  std::string bytes(64 * 512, '\0');
  auto entry = [&](int index, uint32_t start, uint32_t blocks, const char* type) {
    auto* e = reinterpret_cast<uint8_t*>(bytes.data() + index * 512);
    StoreBe16(e, 0x504D);
    StoreBe32(e + 4, withLocation ? 3 : 2);
    StoreBe32(e + 8, start);
    StoreBe32(e + 12, blocks);
    std::memcpy(e + 48, type, std::strlen(type));
  };
  entry(1, 1, 15, "Apple_partition_map");
  entry(2, 16, 32, "Apple_HFS");
  if (withLocation) {
    entry(3, 48, 1, "Mirovane_VolumeLocation");
    std::memcpy(bytes.data() + 48 * 512, kLocation, std::strlen(kLocation));
  }
  return bytes;
}

class BlessWrapperTest : public ::testing::Test {
 protected:
  BlessWrapperTest() : clock_(0.002), da_(host_.run_loop()) {
    host_.SetClock(&clock_);
    host_.SetDiskArbitration(&da_);
    host_.SetRawDevices(&devices_);
    InstallOriginal(0);
    EXPECT_TRUE(WriteShellScript(host_.Resolve("/usr/sbin/nvram"),
                                 "printf '%s\\n' \"$@\" >> " + ShellQuote(nvramLog())));
  }

  std::string blessLog() { return host_.root() + "/bless_orig.log"; }
  std::string nvramLog() { return host_.root() + "/nvram.log"; }

  // bless_orig: records each argument on a line, then exits with `status`.
  void InstallOriginal(int status) {
    ASSERT_TRUE(WriteShellScript(host_.Resolve("/usr/sbin/bless_orig"),
                                 "# the system's bless\nprintf '[%s]\\n' \"$@\" >> " +
                                     ShellQuote(blessLog()) + "\nexit " + std::to_string(status)));
  }

  // A mounted volume /Volumes/<name> with its own bless, on partition disk4s2 of an
  // image with or without the location partition.
  std::string AddVolume(const std::string& name, bool withLocation, bool withBless = true) {
    const std::string mount = "/Volumes/" + name;
    EXPECT_EQ(::mkdir(host_.Resolve(mount).c_str(), 0755), 0);
    if (withBless) {
      EXPECT_TRUE(WriteShellScript(host_.Resolve(mount + "/usr/sbin/bless"), "# the volume's bless"));
    }
    const std::string image = host_.root() + "/disk4.img";
    EXPECT_TRUE(WriteFile(image, MapImage(withLocation)));
    devices_.AddDevice("/dev/rdisk4", image);
    da_.Report("disk4s2", mount);
    return mount;
  }

  platform::testing::FakeHost host_;
  platform::ScaledClock clock_;
  TableDiskArbitration da_;
  platform::testing::ImageRawDevices devices_;
};

TEST(CaseInsensitiveStrCmpTest, FoldsOnlyAsciiLettersAndOrdersAsSignedCharacters) {
  struct Case {
    const char* a;
    const char* b;
    int result;
  };
  const Case cases[] = {
      {"-SetBoot", "-setboot", 0}, {"-FOLDER", "-folder", 0}, {"", "", 0},
      {"-setboot", "-setboo", 1},  {"-setboo", "-setboot", -1}, {"a", "B", -1},
      {"[", "{", -1},  // '[' is not folded to '{'
      {"\xC9", "\xE9", -1}, {"\xE9", "a", -1},  // signed: 0xE9 is below 'a'
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CaseInsensitiveStrCmp(c.a, c.b), c.result) << c.a << " / " << c.b;
  }
}

TEST(GetMountPointForBootDeviceTest, TakesTheTextBeforeTheThirdSlashOfAPlainAbsoluteFolder) {
  using Args = std::vector<std::string>;
  const std::vector<std::pair<Args, std::optional<std::string>>> cases = {
      {{"bless", "-folder", "/Volumes/Target/System/Library/CoreServices", "-setboot"}, "/Volumes/Target"},
      {{"bless", "-setboot", "-FOLDER", "/Volumes/Target/System"}, "/Volumes/Target"},
      {{"bless", "-folder", "/System/Library/CoreServices"}, "/System/Library"},
      {{"bless", "-folder", "/Volumes/Target", "-setboot"}, std::nullopt},
      {{"bless", "-folder", "/Volumes/Target/"}, "/Volumes/Target"},
      {{"bless", "-setboot", "-folder"}, std::nullopt},
      {{"bless", "-setboot", "-mount", "/Volumes/Target/System"}, std::nullopt},
      {{"bless", "-folder", "Volumes/Target/System/Library"}, std::nullopt},
      {{"bless", "-folder", "/Volumes/../../System/x"}, std::nullopt},
      {{"bless", "-folder", "/Volumes/./Target/System"}, std::nullopt},
      {{"bless", "-folder", "//Volumes/Target/System"}, std::nullopt},
      // The first "-folder" counts.
      {{"bless", "-folder", "/Volumes/A/System", "-folder", "/Volumes/B/System"}, "/Volumes/A"},
  };
  for (const auto& [args, mount] : cases) {
    EXPECT_EQ(GetMountPointForBootDevice(args), mount) << args[2];
  }
  EXPECT_TRUE(IsCallSettingBootDevice({"bless", "-folder", "/x", "-SETBOOT"}));
  EXPECT_FALSE(IsCallSettingBootDevice({"bless", "-folder", "/x", "-setbootx"}));
}

TEST_F(BlessWrapperTest, EveryCallReachesTheOriginalUnchangedAndItsStatusIsReturned) {
  const std::vector<std::string> args = {"bless", "-folder", "/Volumes/A B/System", "", "-label", "x'y\"z"};
  for (int status : {0, 3, 64}) {
    InstallOriginal(status);
    (void)::unlink(blessLog().c_str());
    EXPECT_EQ(MirovaneBlessMain(args), status);
    EXPECT_EQ(ReadFile(blessLog()), "[-folder]\n[/Volumes/A B/System]\n[]\n[-label]\n[x'y\"z]\n");
  }
  EXPECT_EQ(ReadFile(nvramLog()), "");
  EXPECT_EQ(da_.starts, 0);
}

TEST_F(BlessWrapperTest, AMissingOrKilledOriginalIsAFailureNotSuccess) {
  ASSERT_EQ(::unlink(host_.Resolve("/usr/sbin/bless_orig").c_str()), 0);
  EXPECT_EQ(CallOriginalBlessTool({"bless", "-info"}), kToolCannotStartExitCode);
  ASSERT_TRUE(WriteShellScript(host_.Resolve("/usr/sbin/bless_orig"), "kill -9 $$"));
  EXPECT_EQ(CallOriginalBlessTool({"bless", "-info"}), 1);
}

TEST_F(BlessWrapperTest, SetbootOnAVolumeWithALocationPartitionSetsTheBootDevice) {
  const std::string mount = AddVolume("Target", true);
  EXPECT_EQ(MirovaneBlessMain({"bless", "-folder", mount + "/System/Library/CoreServices", "-SetBoot"}), 0);
  EXPECT_EQ(ReadFile(nvramLog()), std::string("boot-device=") + kLocation + ",\\\\:tbxi\n");
  // The volume's bless is now the system's one, executable.
  EXPECT_EQ(ReadFile(host_.Resolve(mount + "/usr/sbin/bless")),
            ReadFile(host_.Resolve("/usr/sbin/bless_orig")));
  struct stat st {};
  ASSERT_EQ(::stat(host_.Resolve(mount + "/usr/sbin/bless").c_str(), &st), 0);
  EXPECT_NE(st.st_mode & S_IXUSR, 0u);
}

TEST_F(BlessWrapperTest, WithoutALocationPartitionOnlyTheToolIsCopied) {
  const std::string mount = AddVolume("Target", false);
  EXPECT_EQ(MirovaneBlessMain({"bless", "-folder", mount + "/System", "-setboot"}), 0);
  EXPECT_EQ(da_.starts, 1);
  EXPECT_EQ(ReadFile(nvramLog()), "");
  EXPECT_EQ(ReadFile(host_.Resolve(mount + "/usr/sbin/bless")),
            ReadFile(host_.Resolve("/usr/sbin/bless_orig")));
}

TEST_F(BlessWrapperTest, ExtraWorkStopsAtTheFirstStepThatFails) {
  struct Case {
    const char* name;
    int status;
    std::vector<std::string> args;
    bool bless;          // the volume has its own bless
    bool reported;       // Disk Arbitration reports the volume
    bool complete;       // ... and the end of its list
    bool daStarted;
  };
  const std::vector<Case> cases = {
      {"no -setboot", 0, {"bless", "-folder", "/Volumes/Target/System"}, true, true, true, false},
      {"bless_orig failed", 2, {"bless", "-folder", "/Volumes/Target/System", "-setboot"}, true, true, true, false},
      {"no -folder", 0, {"bless", "-mount", "/Volumes/Target", "-setboot"}, true, true, true, false},
      {"startup volume's folder", 0, {"bless", "-folder", "/System/Library/CoreServices", "-setboot"}, true, true,
       true, false},
      {"volume without bless", 0, {"bless", "-folder", "/Volumes/Target/System", "-setboot"}, false, true, true,
       false},
      {"not reported", 0, {"bless", "-folder", "/Volumes/Target/System", "-setboot"}, true, false, true, true},
      {"Disk Arbitration silent", 0, {"bless", "-folder", "/Volumes/Target/System", "-setboot"}, true, false, false,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::FakeHost host;
    platform::ScaledClock clock(0.002);  // the 5-second wait lasts 10 ms
    TableDiskArbitration da(host.run_loop());
    platform::testing::ImageRawDevices devices;
    host.SetClock(&clock);
    host.SetDiskArbitration(&da);
    host.SetRawDevices(&devices);
    const std::string nvram = host.root() + "/nvram.log";
    ASSERT_TRUE(WriteShellScript(host.Resolve("/usr/sbin/bless_orig"), "exit " + std::to_string(c.status)));
    ASSERT_TRUE(WriteShellScript(host.Resolve("/usr/sbin/nvram"), "echo \"$@\" >> " + ShellQuote(nvram)));
    ASSERT_EQ(::mkdir(host.Resolve("/Volumes/Target").c_str(), 0755), 0);
    if (c.bless) {
      ASSERT_TRUE(WriteFile(host.Resolve("/Volumes/Target/usr/sbin/bless"), "own"));
    }
    ASSERT_TRUE(WriteFile(host.root() + "/disk4.img", MapImage(true)));
    devices.AddDevice("/dev/rdisk4", host.root() + "/disk4.img");
    da.Report("disk4s2", c.reported ? "/Volumes/Target" : "/Volumes/Other");
    da.complete = c.complete;

    EXPECT_EQ(MirovaneBlessMain(c.args), c.status);
    EXPECT_EQ(da.starts, c.daStarted ? 1 : 0);
    EXPECT_EQ(ReadFile(nvram), "");
    if (c.bless && !c.daStarted) {
      EXPECT_EQ(ReadFile(host.Resolve("/Volumes/Target/usr/sbin/bless")), "own");
    }
  }
}

TEST_F(BlessWrapperTest, TheCopyComesFromTheOriginalItRunsNotTheWorkingDirectory) {
  const std::string mount = AddVolume("Target", false);
  // What a copy from "usr/sbin/bless_orig" relative to the working folder would take.
  platform::testing::TempDir elsewhere;
  ASSERT_TRUE(WriteFile(elsewhere.path() + "/usr/sbin/bless_orig", "planted"));
  char saved[4096];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(elsewhere.path().c_str()), 0);
  const bool copied = CopyOriginalBlessToolToVolume(mount);
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_TRUE(copied);
  EXPECT_EQ(ReadFile(host_.Resolve(mount + "/usr/sbin/bless")),
            ReadFile(host_.Resolve("/usr/sbin/bless_orig")));
}

TEST_F(BlessWrapperTest, AFailedCopyLeavesTheVolumesOwnBlessInPlace) {
  const std::string mount = AddVolume("Target", true);
  const std::string own = ReadFile(host_.Resolve(mount + "/usr/sbin/bless"));
  // bless_orig cannot be copied: a link is never read through.
  const std::string original = host_.Resolve("/usr/sbin/bless_orig");
  ASSERT_EQ(::rename(original.c_str(), (original + ".real").c_str()), 0);
  ASSERT_EQ(::symlink((original + ".real").c_str(), original.c_str()), 0);
  EXPECT_FALSE(CopyOriginalBlessToolToVolume(mount));
  EXPECT_EQ(ReadFile(host_.Resolve(mount + "/usr/sbin/bless")), own);
  // Nothing was left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(host_.Resolve(mount + "/usr/sbin"))) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(BlessWrapperTest, LinksOnTheVolumeAreNeverFollowed) {
  // usr on the volume leads to the machine's own /usr: its bless must stay.
  ASSERT_EQ(::mkdir(host_.Resolve("/Volumes/Linked").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(host_.Resolve("/usr/sbin/bless"), "machine's own"));
  ASSERT_EQ(::symlink(host_.Resolve("/usr").c_str(), host_.Resolve("/Volumes/Linked/usr").c_str()), 0);
  EXPECT_FALSE(CopyOriginalBlessToolToVolume("/Volumes/Linked"));
  EXPECT_EQ(ReadFile(host_.Resolve("/usr/sbin/bless")), "machine's own");

  // A bless that is a link is replaced itself; what it pointed at stays.
  ASSERT_EQ(::mkdir(host_.Resolve("/Volumes/Other").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFile(host_.Resolve("/Volumes/Other/usr/sbin/keep"), "x"));
  ASSERT_EQ(::symlink(host_.Resolve("/usr/sbin/bless").c_str(),
                      host_.Resolve("/Volumes/Other/usr/sbin/bless").c_str()), 0);
  EXPECT_TRUE(CopyOriginalBlessToolToVolume("/Volumes/Other"));
  EXPECT_EQ(ReadFile(host_.Resolve("/usr/sbin/bless")), "machine's own");
  EXPECT_EQ(ReadFile(host_.Resolve("/Volumes/Other/usr/sbin/bless")),
            ReadFile(host_.Resolve("/usr/sbin/bless_orig")));
  struct stat st {};
  ASSERT_EQ(::lstat(host_.Resolve("/Volumes/Other/usr/sbin/bless").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(BlessWrapperTest, ARaidVolumeIsABareMediumWithoutALocation) {
  AddVolume("Target", true);
  EXPECT_EQ(GetBootPathWithBSDNode("/dev/rdisk4s2"), kLocation);
  // disk4 itself (a RAID volume is published whole) is not a partition: no map is read.
  const int reads = devices_.reads();
  EXPECT_EQ(GetBootPathWithBSDNode("/dev/rdisk4"), std::nullopt);
  EXPECT_EQ(devices_.reads(), reads);
}

TEST_F(BlessWrapperTest, SetBootDeviceRunsNvramWithTheBootFileAndRefusesUnusablePaths) {
  EXPECT_TRUE(SetBootDevice(kLocation));
  EXPECT_FALSE(SetBootDevice(std::string(1100, 'a')));
  EXPECT_FALSE(SetBootDevice("a b"));
  EXPECT_EQ(ReadFile(nvramLog()), std::string("boot-device=") + kLocation + ",\\\\:tbxi\n");
}

}  // namespace
