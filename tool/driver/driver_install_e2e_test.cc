// Installing the driver onto a simulated machine whose driver is not loaded: kextd,
// told by the installation, makes the machine load the driver, which takes the
// preferences written into the installed bundle; the running driver then answers the
// version query and takes new preferences at once.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/testing/script.h"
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

bool WaitUntil(const std::function<bool()>& done, double seconds = 20) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

class DriverInstallE2ETest : public ::testing::Test {
 protected:
  DriverInstallE2ETest()
      : machine_({.disk_count = 1, .disk_size = 16 << 20, .time_scale = 0.01, .driver = false}) {
    host_ = machine_.NewHost();
    scoped_.emplace(*host_);
  }
  ~DriverInstallE2ETest() override { scoped_.reset(); }

  void SetUp() override {
    // The installation hands its staging copy to root (chown 0:0).
    if (::geteuid() != 0) GTEST_SKIP() << "installing the driver needs root";
    ASSERT_TRUE(machine_.up());
    std::string error;
    ASSERT_EQ(sim::WriteDriverBundle(tool_dir_.path(), &error), 0) << error;
    // The machine's ps is the host's, which lists the kextd of every machine running
    // on this host; this machine's own processes are the children of its daemon.
    const std::string ps = machine_.Resolve("/bin/ps");
    ASSERT_EQ(::unlink(ps.c_str()), 0);  // a link to the host's ps: never written through
    ASSERT_TRUE(common_testing::WriteShellScript(
        ps, "exec /bin/ps --ppid " + std::to_string(machine_.daemon_pid()) +
                " -o pid=,tty=,stat=,time=,args="));
    ASSERT_TRUE(WaitUntil([&] { return KextdLog().find("]: started") != std::string::npos; }))
        << KextdLog();
    ASSERT_EQ(driver_.Initialize(), noErr);
    ASSERT_FALSE(driver_.IsRootReadOnly());
  }

  std::string KextdLog() { return ReadFile(machine_.Resolve("/var/log/kextd.log")); }

  // The machine driver's own view of itself ("driver.control" "status").
  std::optional<Property> DriverStatus() {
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
  int64_t MirrorSecondaryTimeout() {
    std::optional<Property> status = DriverStatus();
    const Property* timeout = status ? status->Find("mirror_secondary_timeout") : nullptr;
    return timeout != nullptr ? timeout->AsInteger().value_or(-1) : -1;
  }

  sim::testing::TestMachine machine_;
  std::unique_ptr<platform::MachineHost> host_;
  std::optional<platform::ScopedHost> scoped_;
  platform::testing::TempDir tool_dir_;
  TDriverInterface driver_;
};

TEST_F(DriverInstallE2ETest, InstallingOntoTheRunningSystemLoadsTheDriverWithThePreferences) {
  platform::Registry& registry = platform::GetHost().registry();
  const auto driver_service = platform::Matching::ServiceMatching(kMirovaneDriverClassName);
  EXPECT_FALSE(driver_.IsDriverRunning());
  EXPECT_FALSE(registry.GetMatchingService(driver_service));
  Boolean installed = 1;
  ASSERT_EQ(driver_.IsDriverInstalled(&installed), noErr);
  EXPECT_EQ(installed, 0);

  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  preferences.mirrorSecondaryTimeout = 60;
  const std::string tool_folder = tool_dir_.path() + "/";
  ASSERT_EQ(driver_.InstallDriver(&preferences, "/", 0, tool_folder.c_str()), noErr);

  // kextd writes its line once the machine has looked at the extensions again.
  ASSERT_TRUE(WaitUntil([&] { return KextdLog().find("SIGHUP 1: driver loaded") != std::string::npos; }))
      << KextdLog() << machine_.DaemonLog();
  EXPECT_TRUE(registry.GetMatchingService(driver_service));
  EXPECT_TRUE(driver_.IsDriverRunning());
  ASSERT_EQ(driver_.IsDriverInstalled(&installed), noErr);
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(MirrorSecondaryTimeout(), 60);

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

}  // namespace
