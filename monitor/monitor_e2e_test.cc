// MirovaneMonitor and MirovaneMonitorStop, the real programs, on a simulated machine
// whose driver is loaded: the wait for a logged-in user, the time offset, one monitor
// at a time, the claim on unrecognised partitions and the boot path kept in step with
// the driver.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/process_lookup.h"
#include "common/testing/scoped_environment.h"
#include "common/testing/script.h"
#include "platform/child_process.h"
#include "platform/host.h"
#include "platform/sim/machine_protocol.h"
#include "platform/testing/temp_dir.h"
#include "tool/disks/disk_layout.h"
#include "tool/driver/testing/driver_machine_fixture.h"

namespace {

using common_testing::ScopedEnvironment;
using platform::Property;
using platform::testing::ReadFile;

constexpr char kSystemUIServer[] = "/System/Library/CoreServices/SystemUIServer.app/Contents/MacOS/SystemUIServer";

class MonitorE2ETest : public driver_testing::DriverMachineTest {
 protected:
  ~MonitorE2ETest() override {
    for (pid_t pid : started_) {
      if (!HasEnded(pid)) {
        ::kill(pid, SIGKILL);
        (void)platform::WaitForChild(pid);
      }
    }
  }

  // Whether a started program has ended. A child is reaped once, so how it ended is
  // remembered (and its pid never signalled again: it may be another's by now).
  bool HasEnded(pid_t pid, platform::ChildResult* result = nullptr) {
    auto it = ended_.find(pid);
    if (it == ended_.end()) {
      platform::ChildResult r;
      if (!platform::ChildHasEnded(pid, &r)) return false;
      it = ended_.emplace(pid, r).first;
    }
    if (result != nullptr) *result = it->second;
    return true;
  }

  pid_t Start(const std::string& program, std::vector<std::string> args = {}) {
    platform::ChildSpec spec;
    spec.path = program;
    spec.argv = {program};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    const pid_t pid = platform::SpawnChild(spec);
    EXPECT_GT(pid, 0);
    if (pid > 0) started_.push_back(pid);
    return pid;
  }
  pid_t StartMonitor() { return Start(MIROVANE_MONITOR_PROGRAM); }
  // How a started program ended, waited for; -1 when it is still running after the wait.
  int ExitStatus(pid_t pid, double seconds = 20) {
    platform::ChildResult result;
    if (!WaitUntil([&] { return HasEnded(pid, &result); }, seconds)) return -1;
    return result.outcome == platform::ChildOutcome::kExited ? result.exit_code : 128 + result.signal;
  }
  int RunStop() {
    const pid_t pid = Start(MIROVANE_MONITOR_STOP_PROGRAM);
    return ExitStatus(pid);
  }

  int64_t DriverStatus(const char* key) {
    platform::PropertyDictionary reply;
    std::string error;
    if (machine_.control().Call(platform::machine::kDriverControl, {{"action", Property::String("status")}},
                                &reply, &error) != 0) {
      ADD_FAILURE() << error;
      return -1;
    }
    const Property* value = reply["driver"].Find(key);
    if (value == nullptr) return -1;
    if (value->is_boolean()) return *value->AsBoolean() ? 1 : 0;
    return value->AsInteger().value_or(-1);
  }

  // Replaces the machine's tool at `machine_path` by a script that logs each call to
  // <root>/var/log/<name>-calls and then runs the tool that was there.
  void LogCallsOf(const std::string& machine_path, const std::string& name) {
    const std::string place = machine_.Resolve(machine_path);
    const std::string target = std::filesystem::read_symlink(place).string();
    ASSERT_FALSE(target.empty());
    ASSERT_EQ(::unlink(place.c_str()), 0);
    ASSERT_TRUE(common_testing::WriteShellScript(
        place, "echo \"$*\" >> " + common_testing::ShellQuote(CallLog(name)) + "\nexec " +
                   common_testing::ShellQuote(target) + " \"$@\""));
  }
  std::string CallLog(const std::string& name) { return machine_.Resolve("/var/log/" + name + "-calls"); }
  size_t CallCount(const std::string& name, const std::string& containing = "") {
    const std::string log = ReadFile(CallLog(name));
    size_t n = 0;
    for (size_t start = 0, end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
      if (log.substr(start, end - start).find(containing) != std::string::npos) ++n;
    }
    return n;
  }

  void StopLogin() {
    const pid_t login = Get_ProcessID("SystemUIServer");
    ASSERT_GT(login, 0);
    ASSERT_EQ(::kill(login, SIGTERM), 0);
    ASSERT_TRUE(WaitUntil([] { return Get_ProcessID("SystemUIServer") == 0; }));
  }

  // The device-tree path of `disk`'s volume partition, as the firmware names it.
  std::string MemberPath(const std::string& disk) {
    std::string bsd;
    for (const Property& m : machine_.control().Media()) {
      if (*m.Find("content")->AsString() == kTypeVolume && m.Find("bsd")->AsString()->starts_with(disk + "s")) {
        bsd = *m.Find("bsd")->AsString();
      }
    }
    platform::Registry& registry = platform::GetHost().registry();
    auto entry = registry.GetMatchingService(platform::Matching::BSDNameMatching(bsd));
    const std::string tree = registry.GetPath(entry, platform::Plane::kDeviceTree).value_or("");
    return tree.substr(tree.find(':') + 1);
  }
  std::string BootDevice() {
    return platform::GetHost().firmware().GetVariable("boot-device").value_or("");
  }

  // The programs find their machine, and its time, through these.
  ScopedEnvironment machine_environment_{"MIROVANE_MACHINE", machine_.root()};
  ScopedEnvironment time_environment_{"MIROVANE_TIME_SCALE", "0.01"};
  std::vector<pid_t> started_;
  std::map<pid_t, platform::ChildResult> ended_;
};

TEST_F(MonitorE2ETest, WaitsForALoggedInUserBeforeItSendsTheTimeOffset) {
  StopLogin();
  LogCallsOf("/bin/ps", "ps");
  ScopedEnvironment zone("TZ", "<+0530>-5:30");
  const pid_t monitor = StartMonitor();

  // Two looks for a user that is not there.
  ASSERT_TRUE(WaitUntil([&] { return CallCount("ps") >= 2; })) << ReadFile(CallLog("ps"));
  EXPECT_EQ(DriverStatus("gmt_delta_set"), 0);
  Start(machine_.Resolve(kSystemUIServer));

  ASSERT_TRUE(WaitUntil([&] { return DriverStatus("gmt_delta_set") == 1; }));
  EXPECT_EQ(DriverStatus("gmt_delta"), 19800);
  EXPECT_EQ(ExitStatus(monitor, 0.05), -1) << "the monitor keeps running";
}

TEST_F(MonitorE2ETest, ASecondMonitorStopsTheFirstAndTheStopCommandEndsIt) {
  const pid_t first = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return DriverStatus("gmt_delta_set") == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return Get_ProcessID("MirovaneMonitor") == first; }));

  const pid_t second = StartMonitor();
  EXPECT_EQ(ExitStatus(first), 0) << "SIGINT ends the monitor with status 0";
  EXPECT_EQ(Get_ProcessID("MirovaneMonitor"), second);

  EXPECT_EQ(RunStop(), 0);
  EXPECT_EQ(ExitStatus(second), 0);
  EXPECT_EQ(RunStop(), 0) << "no monitor running is no failure";
}

// Started together, each would find the other; the lock makes exactly one stop the
// other, and the older monitor that ran before goes too. The one that remains still
// claims what it should.
TEST_F(MonitorE2ETest, OfTwoMonitorsStartedTogetherWhileAnOlderRunsExactlyOneRemains) {
  const pid_t older = StartMonitor();
  // Its start-up is over once its boot path maintainer asks the driver (after it
  // looked for monitors to stop).
  ASSERT_TRUE(WaitUntil([&] { return DriverStatus("boot_path_queries") >= 1; }));
  const std::vector<pid_t> monitors = {older, StartMonitor(), StartMonitor()};
  // A child is reaped once: what has ended is remembered.
  std::vector<pid_t> running = monitors;
  ASSERT_TRUE(WaitUntil([&] {
    std::erase_if(running, [&](pid_t pid) { return HasEnded(pid); });
    return running.size() == 1;
  })) << running.size() << " still run";
  const pid_t remaining = running[0];
  EXPECT_NE(remaining, older);

  // Sentinel: the one that remains answers Disk Arbitration.
  const std::string image = machine_.CreateImage("odd", 16 << 20);
  ASSERT_EQ(std::system(("parted -s '" + image + "' mklabel mac mkpart odd 1MiB 8MiB >/dev/null").c_str()), 0);
  const std::string disk = machine_.AttachDisk(image, "usb0");
  ASSERT_TRUE(WaitUntil([&] {
    for (const Property& v : machine_.control().Volumes()) {
      const Property* by = v.Find("handled_by");
      if (by != nullptr && *by->AsInteger() == remaining) return true;
    }
    return false;
  }));
  EXPECT_EQ(ExitStatus(remaining, 0.05), -1);
  EXPECT_EQ(RunStop(), 0);
  EXPECT_EQ(ExitStatus(remaining), 0);
}

TEST_F(MonitorE2ETest, ClaimsUnrecognisedPartitionsAndLeavesWholeDisksToOthers) {
  const pid_t monitor = StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return DriverStatus("gmt_delta_set") == 1; }));
  // A blank disk first (uninitialised: declined), then a partition of this system on
  // a disk whose volume is not assembled (its only member).
  const std::string blank = machine_.AttachDisk(machine_.CreateImage("blank", 16 << 20), "usb0");
  Initialise("disk0");
  AddMember("disk0", Record(0x4242, 1, 0, 2, 4 * driver_testing::kMiB, "Half"));
  std::string member;
  ASSERT_TRUE(WaitUntil([&] {
    for (const Property& v : machine_.control().Volumes()) {
      const Property* by = v.Find("handled_by");
      if (by != nullptr && *by->AsInteger() == monitor) member = *v.Find("bsd")->AsString();
    }
    return !member.empty();
  }));
  EXPECT_TRUE(member.starts_with("disk0s")) << member;
  for (const Property& v : machine_.control().Volumes()) {
    if (*v.Find("bsd")->AsString() == blank) {
      EXPECT_EQ(v.Find("handled_by"), nullptr);
    }
  }
}

// The mirror's primary went away and its secondary took over: the driver names the
// secondary, and the monitor points the firmware at it, once.
TEST_F(MonitorE2ETest, TheFirmwareFollowsTheBootPathTheDriverNames) {
  constexpr MVUID kMirror = 0x5151;
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * driver_testing::kMiB, "Boot");
  ASSERT_NE(WaitForVolume(kMirror), "");
  const std::string primary = MemberPath("disk0");
  const std::string secondary = MemberPath("disk1");
  ASSERT_FALSE(primary.empty());
  ASSERT_EQ(platform::GetHost().firmware().SetVariable("boot-device", primary + ",\\\\:tbxi"), 0);
  LogCallsOf("/usr/sbin/nvram", "nvram");
  StartMonitor();
  ASSERT_TRUE(WaitUntil([&] { return DriverStatus("boot_path_queries") >= 1; }));
  EXPECT_EQ(CallCount("nvram", "boot-device="), 0u) << "the firmware agrees with the driver";

  const int64_t at_detach = DriverStatus("boot_path_queries");
  ASSERT_TRUE(machine_.DetachDisk("disk0"));
  ASSERT_TRUE(WaitUntil([&] { return BootDevice().starts_with(secondary); })) << BootDevice();
  // Within two polls of the driver's naming it (one more for this test's own look).
  EXPECT_LE(DriverStatus("boot_path_queries") - at_detach, 3);
  const int64_t queries = DriverStatus("boot_path_queries");
  ASSERT_TRUE(WaitUntil([&] { return DriverStatus("boot_path_queries") >= queries + 3; }));
  EXPECT_EQ(CallCount("nvram", "boot-device="), 1u) << ReadFile(CallLog("nvram"));
}

TEST_F(MonitorE2ETest, AnyArgumentEndsTheMonitorWithStatusOneAndNoMessage) {
  EXPECT_EQ(ExitStatus(Start(MIROVANE_MONITOR_PROGRAM, {"-x"})), 1);
  EXPECT_EQ(ExitStatus(Start(MIROVANE_MONITOR_PROGRAM, {"word"})), 1);
  EXPECT_EQ(DriverStatus("gmt_delta_set"), 0);
}

TEST_F(MonitorE2ETest, AnInstalledMonitorStartsWithTheMachine) {
  const std::string place = machine_.Resolve("/Library/StartupItems/Mirovane/MirovaneMonitor");
  std::filesystem::create_directories(std::filesystem::path(place).parent_path());
  std::filesystem::create_symlink(MIROVANE_MONITOR_PROGRAM, place);
  scoped_.reset();
  ASSERT_TRUE(machine_.Stop());
  ASSERT_TRUE(machine_.Start());
  host_ = machine_.NewHost();
  scoped_.emplace(*host_);

  ASSERT_TRUE(WaitUntil([&] { return Get_ProcessID("MirovaneMonitor") > 0; }));
  EXPECT_EQ(RunStop(), 0);
  EXPECT_TRUE(WaitUntil([&] { return Get_ProcessID("MirovaneMonitor") == 0; }));
}

}  // namespace
