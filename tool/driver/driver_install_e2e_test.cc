// Installing the driver onto a simulated machine whose driver is not loaded: kextd,
// told by the installation, makes the machine load the driver, which takes the
// preferences written into the installed bundle; the running driver then answers the
// version query and takes new preferences at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/process_lookup.h"
#include "common/testing/scoped_environment.h"
#include "platform/host.h"
#include "platform/registry.h"
#include "platform/sim/machine_protocol.h"
#include "platform/testing/temp_dir.h"
#include "sim/machine/driver_bundle.h"
#include "sim/testing/test_machine.h"
#include "tool/driver/driver_interface.h"

namespace {

using platform::Property;
using platform::testing::ReadFile;

// Polls `done` every 5 ms of real time until it returns true or `seconds` (20 by default) have
// passed. It calls `done` once more after the deadline, so a condition that turns true during the
// last sleep still counts.
bool WaitUntil(const std::function<bool()>& done, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// Each test gets a fresh simulated machine with one 16 MiB disk and `.driver = false`. SetUp gives
// that machine a running kextd and gives the tool folder a source bundle.
class DriverInstallE2ETest : public ::testing::Test {
 protected:
  // `machine_` is built before this body runs, so `NewHost` can ask it for a host. `scoped_` is
  // then made over that host; the tests reach it through `platform::GetHost()`.
  DriverInstallE2ETest()
      : machine_({.disk_count = 1, .disk_size = 16 << 20, .time_scale = 0.01, .driver = false}) {
    host_ = machine_.NewHost();
    scoped_.emplace(*host_);
  }
  // The reset runs in the destructor body, before any member is destroyed. So the ScopedHost ends
  // while `driver_`, `tool_dir_` and `host_` still exist. By declaration order alone, `driver_`
  // would go first and `scoped_` later.
  ~DriverInstallE2ETest() override { scoped_.reset(); }

  // The order of steps matters. The machine must be up before anything is read from it. kextd must
  // have logged "]: started", because an installation onto "/" ends by signalling it. `Initialize`
  // comes last, so it reads the machine's root as writable; the read-only test calls it again
  // after changing that.
  void SetUp() override {
    ASSERT_TRUE(machine_.up());
    std::string error;
    ASSERT_EQ(sim::WriteDriverBundle(tool_dir_.path(), &error), 0) << error;
    ASSERT_TRUE(WaitUntil([&] { return KextdLog().find("]: started") != std::string::npos; }))
        << KextdLog();
    ASSERT_EQ(driver_.Initialize(), noErr);
    ASSERT_FALSE(driver_.IsRootReadOnly());
  }

  // `Resolve` turns the machine path into the host path where the simulated machine keeps the
  // file.
  std::string KextdLog() { return ReadFile(machine_.Resolve("/var/log/kextd.log")); }
  // Counts every occurrence of "SIGHUP" in kextd's log. Each search starts one byte past the
  // previous match, so a log holding "SIGHUP 1: driver loaded" and "SIGHUP 2: driver loaded" gives
  // 2, and an empty log gives 0.
  size_t Hangups() {
    const std::string log = KextdLog();
    size_t n = 0;
    for (size_t at = log.find("SIGHUP"); at != std::string::npos; at = log.find("SIGHUP", at + 1)) ++n;
    return n;
  }
  // Uses lstat, so a symbolic link counts as existing even when it dangles, and it is never
  // followed.
  bool Exists(const std::string& machine_path) {
    struct stat st {};
    return ::lstat(machine_.Resolve(machine_path).c_str(), &st) == 0;
  }
  // A new disk holding an HFS Plus volume, plugged in and mounted by Disk
  // Arbitration at /Volumes/<name>. (A volume made on a disk already plugged in is
  // seen, but not mounted until the disk comes again.)
  bool MountNewVolume(const std::string& name) {
    // `bsd` is reassigned on the second attach because the disk may come back under another name.
    // A newfs failure is only recorded; the result then depends on the mount appearing.
    const std::string image = machine_.CreateImage(name, 16 << 20);
    std::string bsd = machine_.AttachDisk(image, "usb0");
    const sim::testing::RunResult made =
        machine_.Run(machine_.Resolve("/sbin/newfs_hfs"), {"-v", name, "/dev/r" + bsd});
    EXPECT_EQ(made.exit_status, 0) << made.err;
    if (!machine_.DetachDisk(bsd)) return false;
    bsd = machine_.AttachDisk(image, "usb0");
    return WaitUntil([&] { return Exists("/Volumes/" + name); });
  }
  // Python's plistlib on the property list of the bundle at `bundle`: the sixteen
  // preference keys with their types and values, and the two versions.
  std::string InfoSummary(const std::string& bundle) {
    // Prints one line: the number of preference keys, the sorted set of their Python type names,
    // the timeout, the period, the personality's DriverVersion and the bundle's
    // DriverInterfaceVersion. An installation with defaults except a period of 600 gives "16
    // ['bool', 'int'] 15 600 1.0 1.2".
    const std::string script =
        "import plistlib,sys\n"
        "i=plistlib.load(open(sys.argv[1],'rb'))\n"
        "p=i['IOKitPersonalities']['Mirovane_Boot_Status']\n"
        "d=p['DriverPreferences']\n"
        "print(len(d), sorted({type(v).__name__ for v in d.values()}), d['MirrorSecondaryTimeout'],"
        " d['SaveCountersPeriod'], p['DriverVersion'], i['DriverInterfaceVersion'])\n";
    // The property list is given to Python as a host path through `Resolve`, since the script
    // reads the file directly.
    const sim::testing::RunResult r =
        machine_.Run("/usr/bin/python3", {"-c", script, machine_.Resolve(bundle + "/Contents/Info.plist")});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    return r.out;
  }

  // The machine driver's own view of itself ("driver.control" "status").
  std::optional<Property> DriverStatus() {
    // Returns nullopt in two cases: when the control call fails, which is also recorded as a test
    // failure, and when the reply has no "driver" entry.
    platform::PropertyDictionary reply;
    std::string error;
    if (machine_.control().Call(platform::machine::kDriverControl,
                                {{"action", Property::String("status")}}, &reply, &error) != 0) {
      ADD_FAILURE() << error;
      return std::nullopt;
    }
    auto it = reply.find("driver");
    if (it == reply.end()) return std::nullopt;
    return it->second;
  }
  // Gives -1 when there is no status, no "mirror_secondary_timeout" key or no integer under it. -1
  // is never one of the allowed timeouts 15, 60 and 120, so a missing value cannot pass as one.
  int64_t MirrorSecondaryTimeout() {
    std::optional<Property> status = DriverStatus();
    const Property* timeout = status ? status->Find("mirror_secondary_timeout") : nullptr;
    return timeout != nullptr ? timeout->AsInteger().value_or(-1) : -1;
  }

  // Must stay declared before `machine_environment_`, whose initializer reads `machine_.root()`.
  sim::testing::TestMachine machine_;
  // The system tools the installation runs find the machine by it.
  common_testing::ScopedEnvironment machine_environment_{"MIROVANE_MACHINE", machine_.root()};
  std::unique_ptr<platform::MachineHost> host_;
  std::optional<platform::ScopedHost> scoped_;
  platform::testing::TempDir tool_dir_;
  TDriverInterface driver_;
};

TEST_F(DriverInstallE2ETest, InstallingOntoTheRunningSystemLoadsTheDriverWithThePreferences) {
  // Before installation, the driver must be absent in three ways: not running, not registered, not
  // installed.
  platform::Registry& registry = platform::GetHost().registry();
  const auto driver_service = platform::Matching::ServiceMatching(kMirovaneDriverClassName);
  EXPECT_FALSE(driver_.IsDriverRunning());
  EXPECT_FALSE(registry.GetMatchingService(driver_service));
  // Starts at 1, so the check that it is 0 shows `IsDriverInstalled` really wrote the value.
  Boolean installed = 1;
  ASSERT_EQ(driver_.IsDriverInstalled(&installed), noErr);
  EXPECT_EQ(installed, 0);

  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  preferences.mirrorSecondaryTimeout = 60;
  // This is the folder where SetUp wrote the source bundle, given with a trailing "/".
  const std::string tool_folder = tool_dir_.path() + "/";
  // Target "/" with installer flag 0 installs onto the running system. The preferences carry a
  // timeout of 60, not the default 15, so the loaded driver shows where its value came from.
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);

  // kextd writes its line once the machine has looked at the extensions again.
  ASSERT_TRUE(WaitUntil([&] { return KextdLog().find("SIGHUP 1: driver loaded") != std::string::npos; }))
      << KextdLog() << machine_.DaemonLog();
  // After kextd logs the load, the driver is registered, running and installed. Its timeout of 60
  // can only have come from the bundle's "DriverPreferences".
  EXPECT_TRUE(registry.GetMatchingService(driver_service));
  EXPECT_TRUE(driver_.IsDriverRunning());
  ASSERT_EQ(driver_.IsDriverInstalled(&installed), noErr);
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(MirrorSecondaryTimeout(), 60);

  // The installed version 0x03/0x20 is the bundle's CFBundleVersion "3.2". The interface version
  // 0x01/0x20 is kDriverInterfaceVersion, 1.2. The running version is only required to be nonzero.
  DriverVersionRec versions{};
  ASSERT_EQ(driver_.GetDriverVersions(&versions), noErr);
  EXPECT_EQ(versions.installedVersion.majorRev, 0x03);
  EXPECT_EQ(versions.installedVersion.minorAndBugRev, 0x20);
  EXPECT_NE(versions.runningVersion.majorRev | versions.runningVersion.minorAndBugRev, 0);
  EXPECT_EQ(versions.interfaceVersion.majorRev, 0x01);
  EXPECT_EQ(versions.interfaceVersion.minorAndBugRev, 0x20);
  DriverPrefsRec read{};
  ASSERT_EQ(driver_.GetPreferences(&read), noErr);
  EXPECT_EQ(read.mirrorSecondaryTimeout, 60);

  // The running driver takes new preferences at once.
  preferences.mirrorSecondaryTimeout = 120;
  // No reinstallation happens here; the driver's status must show 120 right after the call.
  ASSERT_EQ(driver_.SetPreferences(&preferences), noErr);
  EXPECT_EQ(MirrorSecondaryTimeout(), 120);

  // Installing again moves the installed bundle aside.
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);
  struct stat st {};
  EXPECT_EQ(::stat(machine_.Resolve("/tmp/OldMirovane.kext/Contents/Info.plist").c_str(), &st), 0);
  EXPECT_TRUE(WaitUntil([&] { return KextdLog().find("SIGHUP 2: driver loaded") != std::string::npos; }))
      << KextdLog();
  EXPECT_TRUE(driver_.IsDriverRunning());
}

TEST_F(DriverInstallE2ETest, ThePropertyListHoldsTheSixteenPreferencesAndBothVersions) {
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  preferences.saveCountersPeriod = 600;
  const std::string tool_folder = tool_dir_.path() + "/";
  // With the running system as target, the bundle lands in the extensions folder. Its property
  // list holds the chosen period 600 and the default timeout 15.
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);

  EXPECT_EQ(InfoSummary("/System/Library/Extensions/Mirovane.kext"), "16 ['bool', 'int'] 15 600 1.0 1.2\n");
  // Exactly one installation means exactly one hangup sent to kextd.
  ASSERT_TRUE(WaitUntil([&] { return Hangups() == 1; })) << KextdLog();
}

TEST_F(DriverInstallE2ETest, OntoAMountedVolumeEnablesOwnershipAndMovesItsBundleAsideWithoutSignallingKextd) {
  // Installing onto this volume must leave the running system's extensions, and kextd, untouched.
  ASSERT_TRUE(MountNewVolume("Data"));
  const std::string tool_folder = tool_dir_.path() + "/";
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/Volumes/Data/", 0, tool_folder.c_str()), noErr);
  // The "first" marker identifies the bundle from the first installation wherever it ends up.
  ASSERT_TRUE(platform::testing::WriteFile(
      machine_.Resolve("/Volumes/Data/System/Library/Extensions/Mirovane.kext/first"), "x"));

  // The second installation, with installer flag 1, must move the marked bundle to
  // /tmp/OldMirovane.kext. It must also record ownership as enabled for the volume in
  // /var/db/volinfo.database.
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/Volumes/Data/", 1, tool_folder.c_str()), noErr);

  EXPECT_NE(ReadFile(machine_.Resolve("/var/db/volinfo.database")).find("/Volumes/Data\tenabled"),
            std::string::npos);
  EXPECT_TRUE(Exists("/Volumes/Data/System/Library/Extensions/Mirovane.kext/Contents/Info.plist"));
  EXPECT_FALSE(Exists("/Volumes/Data/System/Library/Extensions/Mirovane.kext/first"));
  EXPECT_TRUE(Exists("/tmp/OldMirovane.kext/first"));
  EXPECT_FALSE(Exists("/System/Library/Extensions/Mirovane.kext"));
  EXPECT_EQ(Hangups(), 0u) << KextdLog();
  EXPECT_FALSE(driver_.IsDriverRunning());
}

TEST_F(DriverInstallE2ETest, WithAReadOnlyStartupVolumeTheBundleStaysInTmp) {
  // The machine's control program marks the startup volume read-only. The second `Initialize` is
  // what makes `driver_` see that.
  const sim::testing::RunResult set =
      machine_.Run(sim::testing::TestMachine::ControlProgram(), {"startup-volume", machine_.root(), "read-only"});
  ASSERT_EQ(set.exit_status, 0) << set.err;
  ASSERT_EQ(driver_.Initialize(), noErr);
  ASSERT_TRUE(driver_.IsRootReadOnly());
  const std::string tool_folder = tool_dir_.path() + "/";
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);

  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);

  // With a read-only root, the staged bundle stays at /tmp/Mirovane.kext with the default period
  // 3600. Nothing is installed and kextd gets no hangup.
  EXPECT_EQ(InfoSummary("/tmp/Mirovane.kext"), "16 ['bool', 'int'] 15 3600 1.0 1.2\n");
  EXPECT_FALSE(Exists("/System/Library/Extensions/Mirovane.kext"));
  EXPECT_EQ(Hangups(), 0u) << KextdLog();
}

// Someone planted a link and a bundle of their own at the fixed paths in /tmp, after a
// first installation (so that there is a bundle to move aside).
TEST_F(DriverInstallE2ETest, WhatIsPlantedAtTheFixedPathsIsNeitherFollowedNorInstalled) {
  const std::string tool_folder = tool_dir_.path() + "/";
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);
  ASSERT_TRUE(platform::testing::WriteFile(machine_.Resolve("/System/Library/Extensions/Mirovane.kext/first"), "x"));
  ASSERT_TRUE(platform::testing::WriteFile(machine_.Resolve("/home/planted/Contents/Info.plist"), "planted"));
  // The link is relative to /tmp, so inside the machine it names /home/planted.
  ASSERT_EQ(::symlink("../home/planted", machine_.Resolve("/tmp/OldMirovane.kext").c_str()), 0);
  std::string error;
  // This writes a complete bundle of the test's own at the staging path, with an extra "planted"
  // file in it.
  ASSERT_EQ(sim::WriteDriverBundle(machine_.Resolve("/tmp"), &error), 0) << error;
  ASSERT_TRUE(platform::testing::WriteFile(machine_.Resolve("/tmp/Mirovane.kext/planted"), "x"));

  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);

  // Nothing was written through the link: the planted Info.plist is unchanged, and /home/planted
  // still holds only its Contents folder.
  EXPECT_EQ(ReadFile(machine_.Resolve("/home/planted/Contents/Info.plist")), "planted");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(machine_.Resolve("/home/planted")),
                          std::filesystem::directory_iterator()),
            1);
  // The planted staging bundle was neither installed nor left behind. The link at the old bundle's
  // path was replaced by the bundle that was moved aside.
  EXPECT_FALSE(Exists("/System/Library/Extensions/Mirovane.kext/planted"));
  EXPECT_FALSE(Exists("/tmp/Mirovane.kext"));
  EXPECT_TRUE(Exists("/tmp/OldMirovane.kext/first"));
  ASSERT_TRUE(WaitUntil([&] { return KextdLog().find("SIGHUP 2: driver loaded") != std::string::npos; }))
      << KextdLog();
}

// kextd has gone: the installation cannot tell it, and the bundle it had replaced is
// put back, so the machine starts with the driver it had.
TEST_F(DriverInstallE2ETest, AFailureAtTheLastStepLeavesTheOldDriverInPlace) {
  const std::string tool_folder = tool_dir_.path() + "/";
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);
  ASSERT_TRUE(platform::testing::WriteFile(
      machine_.Resolve("/System/Library/Extensions/Mirovane.kext/first"), "x"));
  // `Get_ProcessID` gives 0 when no process of that name is listed, as the wait below relies on.
  const pid_t kextd = Get_ProcessID("kextd");
  ASSERT_GT(kextd, 0);
  ASSERT_EQ(::kill(kextd, SIGTERM), 0);
  ASSERT_TRUE(WaitUntil([&] { return KextdLog().find("stopped") != std::string::npos; })) << KextdLog();
  ASSERT_TRUE(WaitUntil([&] { return Get_ProcessID("kextd") == 0; }));

  // Without kextd, the last step fails with paramErr. The installed bundle marked "first" must be
  // back in place, and neither swap name may remain.
  EXPECT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), paramErr);

  EXPECT_TRUE(Exists("/System/Library/Extensions/Mirovane.kext/first"));
  EXPECT_FALSE(Exists("/System/Library/Extensions/.Mirovane.kext.new"));
  EXPECT_FALSE(Exists("/System/Library/Extensions/.Mirovane.kext.old"));
}

}  // namespace
