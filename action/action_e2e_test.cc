// MirovaneAction on a simulated machine: mounting, unmounting and renaming a named
// volume, refusals, volumes that do not exist, command-line errors, another
// volume's unmount meanwhile, the time limit and an interrupt.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/disk_arbitration.h"
#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"

extern char** environ;

namespace {

using platform::Property;
using platform::PropertyDictionary;
using sim::testing::RunResult;
using sim::testing::RunUntil;
using sim::testing::TestMachine;

const std::string kAction = MIROVANE_ACTION_PROGRAM;

std::string Text(const PropertyDictionary& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.AsString() ? *it->second.AsString() : std::string();
}

// Plugs in a disk holding one plain HFS volume made by hfsutils over the whole
// image; the machine mounts it as it appears. Its BSD name.
std::string AttachVolume(TestMachine& machine, const std::string& image_name,
                         const std::string& volume_name, const std::string& bus) {
  const std::string image = machine.CreateImage(image_name, 4 << 20);
  platform::testing::TempDir home;
  const std::string command = "HOME='" + home.path() + "' hformat -l '" + volume_name + "' '" + image +
                              "' >/dev/null 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0) << "hformat (hfsutils) must be installed";
  return machine.AttachDisk(image, bus);
}

// The machine's entry for the volume on `bsd` (empty when there is none).
PropertyDictionary VolumeOf(TestMachine& machine, const std::string& bsd) {
  for (const Property& v : machine.control().Volumes()) {
    if (Text(*v.AsDictionary(), "bsd") == bsd) return *v.AsDictionary();
  }
  return {};
}

std::string MountPointOf(TestMachine& machine, const std::string& bsd) {
  return Text(VolumeOf(machine, bsd), "mount_point");
}

// The framework's messages are the only output the program may have.
bool OnlyFrameworkMessages(const std::string& out) {
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.empty() && !line.starts_with("### ")) return false;
  }
  return true;
}

RunResult RunAction(TestMachine& machine, const std::vector<std::string>& args,
                    const std::map<std::string, std::string>& env = {}) {
  return machine.Run(kAction, args, "", 60, env);
}

// A Disk Arbitration session of the test that writes down the unmount notifications
// it gets and agrees at once to every unmount but those of `withheld`, which it
// leaves unanswered.
struct UnmountWatcher {
  std::unique_ptr<platform::MachineHost> host;
  std::vector<std::string> log;
  std::string withheld;

  UnmountWatcher(TestMachine& machine, std::string withheld_bsd)
      : host(machine.NewHost()), withheld(std::move(withheld_bsd)) {
    platform::DiskArbitration& da = host->disk_arbitration();
    da.OnUnmountPre([this](const std::string& bsd, uint32_t) {
      log.push_back("pre " + bsd);
      if (bsd != withheld) (void)host->disk_arbitration().UnmountPreNotifyAck(bsd, 0);
    });
    da.OnUnmountPost([this](const std::string& bsd, int32_t error, int32_t) {
      log.push_back("post " + bsd + " " + std::to_string(error));
    });
    EXPECT_EQ(da.Start(), 0);
  }
  bool Has(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
  bool Await(const std::string& line) { return RunUntil(*host, [&] { return Has(line); }, 20); }
};

TEST(ActionE2ETest, MountUnmountAndRenameOfANamedVolumeTakeEffect) {
  TestMachine machine({.disk_count = 0, .time_scale = 0.01});
  ASSERT_TRUE(machine.up());
  const std::string bsd = AttachVolume(machine, "a.img", "Alpha", "firewire0");
  ASSERT_FALSE(bsd.empty());
  ASSERT_EQ(MountPointOf(machine, bsd), "/Volumes/Alpha");

  RunResult r = RunAction(machine, {"-u", bsd});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(MountPointOf(machine, bsd), "");

  r = RunAction(machine, {"-r", bsd, "Beta"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "name"), "Beta");

  // An option in upper case works like its lower-case form.
  r = RunAction(machine, {"-M", bsd});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(MountPointOf(machine, bsd), "/Volumes/Beta");

  // Renaming a mounted volume moves its mount point too.
  r = RunAction(machine, {"-r", bsd, "Gamma"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(MountPointOf(machine, bsd), "/Volumes/Gamma");
}

TEST(ActionE2ETest, RefusedUnmountAndRenameExitOneAndChangeNothing) {
  TestMachine machine({.disk_count = 0, .time_scale = 0.01});
  ASSERT_TRUE(machine.up());
  const std::string bsd = AttachVolume(machine, "a.img", "Alpha", "usb0");
  ASSERT_FALSE(bsd.empty());

  const int64_t unmount = machine.AddFault({{"kind", Property::String("refuse-unmount")},
                                            {"device", Property::String(bsd)}});
  RunResult r = RunAction(machine, {"-u", bsd});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(machine.FaultFired(unmount), 1);
  EXPECT_EQ(MountPointOf(machine, bsd), "/Volumes/Alpha");

  const int64_t rename = machine.AddFault({{"kind", Property::String("refuse-rename")},
                                           {"device", Property::String(bsd)}});
  r = RunAction(machine, {"-r", bsd, "Other"});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(machine.FaultFired(rename), 1);
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "name"), "Alpha");
  EXPECT_EQ(MountPointOf(machine, bsd), "/Volumes/Alpha");
}

TEST(ActionE2ETest, OperationsOnAVolumeThatDoesNotExistFailWithinTheTimeLimit) {
  TestMachine machine({.disk_count = 0, .time_scale = 0.01});  // the limit: 0.3 s
  ASSERT_TRUE(machine.up());
  const std::vector<std::vector<std::string>> cases = {
      {"-m", "disk9"}, {"-u", "disk9"}, {"-r", "disk9", "Nothing"}, {"-m", "disk9s3"}};
  for (const auto& args : cases) {
    RunResult r = machine.Run(kAction, args, "", 20);
    EXPECT_FALSE(r.timed_out) << args[0];
    EXPECT_EQ(r.exit_status, 1) << args[0] << " " << r.err;
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST(ActionE2ETest, MountOfAVolumeWithoutAFileSystemFails) {
  TestMachine machine({.disk_count = 0, .time_scale = 0.01});
  ASSERT_TRUE(machine.up());
  const std::string bsd = machine.AttachDisk(machine.CreateImage("blank.img", 4 << 20), "usb0");
  ASSERT_FALSE(bsd.empty());
  RunResult r = RunAction(machine, {"-m", bsd});
  EXPECT_EQ(r.exit_status, 1) << r.err;
  EXPECT_EQ(MountPointOf(machine, bsd), "");
}

TEST(ActionE2ETest, CommandLineErrorsExitOneAndLeaveTheVolumeAlone) {
  TestMachine machine({.disk_count = 0, .time_scale = 0.01});
  ASSERT_TRUE(machine.up());
  const std::string bsd = AttachVolume(machine, "a.img", "Alpha", "usb0");
  ASSERT_FALSE(bsd.empty());
  const std::vector<std::vector<std::string>> cases = {
      {"-m", bsd, "-u", bsd}, {"-r", bsd}, {}, {"-u"}, {"-x", bsd}, {bsd}};
  for (const auto& args : cases) {
    std::string shown;
    for (const std::string& a : args) shown += a + " ";
    RunResult r = RunAction(machine, args);
    EXPECT_EQ(r.exit_status, 1) << shown;
    EXPECT_TRUE(OnlyFrameworkMessages(r.out)) << shown << ": " << r.out;
  }
  EXPECT_EQ(MountPointOf(machine, bsd), "/Volumes/Alpha");
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "name"), "Alpha");
}

// The target's unmount is held up by a session of the test while another volume is
// unmounted and reported; the target's own refusal must decide the outcome.
TEST(ActionE2ETest, UnmountIsNotEndedByAnotherVolumesUnmount) {
  // Machine seconds of 10 s: the machine never gives up on the held-up answer.
  TestMachine machine({.disk_count = 0, .time_scale = 10});
  ASSERT_TRUE(machine.up());
  const std::string target = AttachVolume(machine, "a.img", "Alpha", "usb0");
  const std::string other = AttachVolume(machine, "b.img", "Bravo", "firewire0");
  ASSERT_FALSE(target.empty());
  ASSERT_FALSE(other.empty());
  const int64_t refuse = machine.AddFault({{"kind", Property::String("refuse-unmount")},
                                           {"device", Property::String(target)}});
  UnmountWatcher watcher(machine, target);

  RunResult result;
  std::thread action([&] { result = RunAction(machine, {"-u", target}, {{"MIROVANE_TIME_SCALE", "1"}}); });
  const bool asked = watcher.Await("pre " + target);
  if (asked) {
    EXPECT_EQ(watcher.host->disk_arbitration().RequestUnmount(other, platform::kDiskArbUnmountOneVolume), 0);
    EXPECT_TRUE(watcher.Await("post " + other + " 0"));
  }
  // Now the target may go on, and is refused.
  EXPECT_EQ(watcher.host->disk_arbitration().UnmountPreNotifyAck(target, 0), 0);
  action.join();
  ASSERT_TRUE(asked);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(machine.FaultFired(refuse), 1);
  EXPECT_EQ(MountPointOf(machine, other), "");
  EXPECT_EQ(MountPointOf(machine, target), "/Volumes/Alpha");
}

TEST(ActionE2ETest, UnmountThatIsNeverAnsweredGivesUpAtTheTimeLimit) {
  TestMachine machine({.disk_count = 0, .time_scale = 10});  // the machine waits 100 s
  ASSERT_TRUE(machine.up());
  const std::string bsd = AttachVolume(machine, "a.img", "Alpha", "usb0");
  ASSERT_FALSE(bsd.empty());
  UnmountWatcher watcher(machine, bsd);  // never answers for the volume

  RunResult result;
  std::thread action(
      [&] { result = machine.Run(kAction, {"-u", bsd}, "", 30, {{"MIROVANE_TIME_SCALE", "0.01"}}); });
  EXPECT_TRUE(watcher.Await("pre " + bsd));
  action.join();
  EXPECT_FALSE(result.timed_out);
  EXPECT_EQ(result.exit_status, 1) << result.err;
  EXPECT_EQ(result.out, "");
}

// Starts the action on the machine with its own time scale; its pid.
pid_t StartAction(TestMachine& machine, const std::vector<std::string>& args, const std::string& scale) {
  platform::ChildSpec spec;
  spec.path = kAction;
  spec.argv = {kAction};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string pair = *e;
    const size_t equals = pair.find('=');
    if (equals != std::string::npos) environment[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  environment["MIROVANE_MACHINE"] = machine.root();
  environment["MIROVANE_TIME_SCALE"] = scale;
  spec.environment = std::move(environment);
  return platform::SpawnChild(spec);
}

TEST(ActionE2ETest, InterruptedUnmountExitsOne) {
  TestMachine machine({.disk_count = 0, .time_scale = 10});
  ASSERT_TRUE(machine.up());
  const std::string bsd = AttachVolume(machine, "a.img", "Alpha", "usb0");
  ASSERT_FALSE(bsd.empty());
  UnmountWatcher watcher(machine, bsd);

  // Its time limit lasts 3000 s: only the interrupt ends it within the test.
  const pid_t pid = StartAction(machine, {"-u", bsd}, "100");
  ASSERT_GT(pid, 0);
  const bool asked = watcher.Await("pre " + bsd);  // the request is out: it waits
  EXPECT_TRUE(asked);
  EXPECT_EQ(::kill(pid, SIGINT), 0);
  platform::ChildResult ended;
  const bool over = RunUntil(*watcher.host, [&] { return platform::ChildHasEnded(pid, &ended); }, 20);
  if (!over) {
    (void)::kill(pid, SIGKILL);  // do not leave it behind
    (void)platform::WaitForChild(pid);
  }
  ASSERT_TRUE(over);
  EXPECT_EQ(ended.outcome, platform::ChildOutcome::kExited);
  EXPECT_EQ(ended.exit_code, 1);
}

}  // namespace
