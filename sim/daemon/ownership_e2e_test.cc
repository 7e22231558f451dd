// Who may do what to a machine: one daemon owns a root, only the control side
// changes the hardware or mints authorisations, and disk images come only from the
// root's own disks folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>

#include "platform/child_process.h"
#include "platform/sim/machine_connection.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "platform/testing/temp_dir.h"
#include "sim/machine/machine_description.h"
#include "sim/testing/test_machine.h"

namespace sim {
namespace {

namespace m = platform::machine;
namespace wire = platform::wire;
using platform::Property;
using platform::PropertyDictionary;
using testing::TestMachine;

// Sends one request and returns only the status of the call, 0 or an errno value such as EPERM,
// EBUSY or ELOOP; the reply dictionary is dropped, so the tests judge each request by its status
// alone.
int64_t Status(platform::MachineConnection& connection, const std::string& op,
               PropertyDictionary args = {}) {
  PropertyDictionary reply;
  return connection.Call(m::MakeRequest(op, std::move(args)), &reply);
}

// Returns -1 when stat fails, so a missing file never compares equal to a real size.
int64_t FileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

// A host file outside every machine root, of 4096 bytes.
std::string OutsideFile(platform::testing::TempDir& dir) {
  // The folder is a fresh temporary one, so the file lies outside every machine root and only a
  // request that escapes its root could reach it.
  std::string path = dir.Sub("outside.img");
  platform::testing::WriteFile(path, std::string(4096, 'x'));
  return path;
}

// The program connection opens on the root the way any process does, not through the control side,
// so each control request below must come back EPERM.
TEST(OwnershipE2ETest, ControlRequestsFromAProgramAreRefusedAndChangeNothing) {
  TestMachine machine({.disk_count = 1});
  ASSERT_TRUE(machine.up());
  platform::testing::TempDir elsewhere;
  const std::string outside = OutsideFile(elsewhere);
  platform::MachineConnection program(machine.root());
  struct Case {
    const char* op;
    PropertyDictionary args;
  } cases[] = {
      {m::kAuthIssue, {{"rights", Property::Array({Property::String(platform::kRightAdmin)})}}},
      {m::kMachineResize, {{"image", Property::String(outside)}, {"size", Property::Integer(1024)}}},
      {m::kMachineResize, {{"bsd", Property::String("disk0")}, {"size", Property::Integer(1024)}}},
      {m::kMachineAttach, {{"image", Property::String(outside)}, {"bus", Property::String("usb0")}}},
      {m::kMachineDetach, {{"bsd", Property::String("disk0")}}},
      {m::kFaultAdd, {{"kind", Property::String("refuse-unmount")}, {"device", Property::String("disk0")}}},
      {m::kFaultClear, {}},
      {m::kRegistrySetProperty,
       {{"bsd", Property::String("disk0")}, {"key", Property::String("Mirovane Volume ID")},
        {"value", Property::Integer(7)}}},
      {m::kMachineShutdown, {}},
  };
  // The operation name is streamed into the failure message so a failing row can be told apart
  // from the others.
  for (Case& c : cases) EXPECT_EQ(Status(program, c.op, c.args), EPERM) << c.op;

  // Had the refused resize run, the file would now be 1024 bytes.
  EXPECT_EQ(FileSize(outside), 4096);
  // An ordinary request still succeeds on the same connection, so the refusals neither broke it
  // nor closed it.
  EXPECT_EQ(Status(program, m::kMachineStatus), 0);
  // The refused fault add and fault clear left the fault list as it was, which is empty on a fresh
  // machine.
  EXPECT_TRUE(machine.control().Faults().empty());
  // The refused detach must leave disk0 among the media; an entry without a string bsd is skipped,
  // not treated as a match.
  bool disk0 = false;
  for (const Property& medium : machine.control().Media()) {
    const Property* bsd = medium.Find("bsd");
    if (bsd != nullptr && bsd->AsString() != nullptr && *bsd->AsString() == "disk0") disk0 = true;
  }
  EXPECT_TRUE(disk0);
}

// Every row is sent on the control connection, which holds the rights, so each refusal here comes
// from where the image lies and not from who asks.
TEST(OwnershipE2ETest, DiskImagesComeOnlyFromTheRootsDisksFolder) {
  TestMachine machine({.disk_count = 0});
  ASSERT_TRUE(machine.up());
  platform::testing::TempDir elsewhere;
  const std::string outside = OutsideFile(elsewhere);
  const std::string link = machine.root() + "/disks/link.img";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  // <root>/disks/../../.. up to "/", then down to the outside file.
  std::string climb = machine.root() + "/disks";
  // One "/.." per slash in "<root>/disks" climbs exactly back to "/": for a root of /tmp/m the
  // path /tmp/m/disks has three slashes, so climb is /tmp/m/disks/../../.. and then the absolute
  // outside path is appended to it.
  for (char c : machine.root() + "/disks") {
    if (c == '/') climb += "/..";
  }
  climb += outside;
  platform::MachineConnection& control = machine.control().connection();
  struct Case {
    const char* what;
    const char* op;
    PropertyDictionary args;
    int64_t status;
  } cases[] = {
      {"attach of a host file", m::kMachineAttach,
       {{"image", Property::String(outside)}, {"bus", Property::String("usb0")}}, EPERM},
      {"attach through a climb out of disks", m::kMachineAttach,
       {{"image", Property::String(climb)},
        {"bus", Property::String("usb0")}},
       EPERM},
      {"attach through a link", m::kMachineAttach,
       {{"image", Property::String(link)}, {"bus", Property::String("usb0")}}, ELOOP},
      {"resize of a host file", m::kMachineResize,
       {{"image", Property::String(outside)}, {"size", Property::Integer(1024)}}, EPERM},
      {"resize through a link", m::kMachineResize,
       {{"image", Property::String(link)}, {"size", Property::Integer(1024)}}, ELOOP},
  };
  // The expected status differs by row: a path that resolves outside the folder gives EPERM, while
  // a symbolic link inside the folder gives ELOOP even though its own name lies in disks.
  for (Case& c : cases) EXPECT_EQ(Status(control, c.op, c.args), c.status) << c.what;
  // None of the rows may have resized or written the outside file.
  EXPECT_EQ(FileSize(outside), 4096);
  EXPECT_EQ(platform::testing::ReadFile(outside), std::string(4096, 'x'));
  // Nothing refused may have become a medium.
  EXPECT_TRUE(machine.control().Media().empty());
}

TEST(OwnershipE2ETest, ResizingNeverCutsOffData) {
  TestMachine machine({.disk_count = 0});
  ASSERT_TRUE(machine.up());
  // The disk is 8 MiB; the 512-byte marker written at 6 MiB means the data ends at 6 MiB + 512.
  const std::string image = machine.CreateImage("data.img", 8 << 20);
  {
    std::string marker(512, 'd');
    int fd = ::open(image.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, marker.data(), marker.size(), 6 << 20), 512);
    ::close(fd);
  }
  // With no disks at creation, the first attached image takes the name disk0.
  ASSERT_EQ(machine.AttachDisk(image, "usb0"), "disk0");
  platform::MachineConnection& control = machine.control().connection();
  // 4 MiB would cut the marker off, so the shrink is refused with EBUSY, whether the image is
  // named by its bsd name or by its path.
  EXPECT_EQ(Status(control, m::kMachineResize, {{"bsd", Property::String("disk0")}, {"size", Property::Integer(4 << 20)}}),
            EBUSY);
  EXPECT_EQ(Status(control, m::kMachineResize, {{"image", Property::String(image)}, {"size", Property::Integer(4 << 20)}}),
            EBUSY);
  EXPECT_EQ(FileSize(image), 8 << 20);
  // Past the data it may shrink, and it may always grow.
  EXPECT_EQ(Status(control, m::kMachineResize, {{"bsd", Property::String("disk0")}, {"size", Property::Integer(7 << 20)}}), 0);
  // The shrink to 7 MiB passes because 7 MiB lies beyond 6 MiB + 512; the grow to 16 MiB passes
  // because growing cuts nothing off.
  EXPECT_EQ(Status(control, m::kMachineResize, {{"bsd", Property::String("disk0")}, {"size", Property::Integer(16 << 20)}}), 0);
  EXPECT_EQ(FileSize(image), 16 << 20);
}

// The root is created but no daemon is started on it, so the two StartDaemon calls below are the
// only ones that race for it.
TEST(OwnershipE2ETest, TwoDaemonsRacingForOneRootLeaveOneServingAndItsFilesIntact) {
  platform::testing::TempDir dir;
  const std::string root = dir.Sub("machine");
  std::string error;
  CreateOptions options;
  options.disk_count = 1;
  options.disk_size = 1 << 20;
  ASSERT_EQ(CreateMachineRoot(root, options, &error), 0) << error;

  StartOptions start;
  start.executable = TestMachine::ControlProgram();
  start.exit_with = ::getpid();
  start.detach = false;
  pid_t pids[2] = {0, 0};
  int results[2] = {-1, -1};
  std::string errors[2];
  std::atomic<int> ready{0};
  // Each thread adds itself to ready and spins until both have arrived, so the two StartDaemon
  // calls begin as close together as possible.
  auto race = [&](int i) {
    ready.fetch_add(1);
    while (ready.load() < 2) std::this_thread::yield();
    results[i] = StartDaemon(root, start, &pids[i], &errors[i]);
  };
  std::thread a(race, 0), b(race, 1);
  a.join();
  b.join();

  // If neither start succeeded, winner is 1 and the check on the next line fails with errors[1].
  const int winner = results[0] == 0 ? 0 : 1;
  EXPECT_EQ(results[winner], 0) << errors[winner];
  // The loser must report EBUSY, and its message must say the root already serves.
  EXPECT_EQ(results[1 - winner], EBUSY) << errors[1 - winner];
  EXPECT_NE(errors[1 - winner].find("already serves"), std::string::npos) << errors[1 - winner];
  // Both pid lookups must name the winner, so the loser left no claim of its own behind.
  EXPECT_EQ(ServingDaemonPid(root), pids[winner]);
  EXPECT_EQ(DaemonPid(root), pids[winner]);
  // lstat checks each entry itself, without following links, so none of the winner's files was
  // removed or replaced by the loser.
  for (const std::string& path : {m::SocketPath(root), m::ControlSocketPath(root), m::GenerationPath(root),
                                  root + "/dev/disk0"}) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  }

  // A daemon started by hand on a served root ends at once and touches nothing.
  testing::TestMachine runner({.start = false});
  // A runner created with start off only runs the program; it brings up no machine of its own that
  // could touch the served root.
  testing::RunResult serve = runner.Run(TestMachine::ControlProgram(), {"serve", root}, "", 20);
  EXPECT_NE(serve.exit_status, 0);
  EXPECT_NE(serve.err.find("already serves"), std::string::npos) << serve.err;
  EXPECT_EQ(ServingDaemonPid(root), pids[winner]);
  struct stat st {};
  EXPECT_EQ(::lstat(m::GenerationPath(root).c_str(), &st), 0);
  EXPECT_EQ(::lstat((root + "/dev/disk0").c_str(), &st), 0);

  // After the stop, ServingDaemonPid returns 0, so no daemon serves the root any longer.
  EXPECT_EQ(StopDaemon(root, 15, &error), 0) << error;
  EXPECT_EQ(ServingDaemonPid(root), 0);
}

// A pid file names whatever process had that pid; only the root's lock says which
// daemon owns it. With no daemon up, stopping signals nobody.
TEST(OwnershipE2ETest, StoppingARootWithAStalePidFileSignalsNobody) {
  // The machine is never started, so nothing holds the root's lock while the pid file names the
  // stranger.
  testing::TestMachine machine({.start = false});
  platform::ChildSpec spec;
  spec.path = "/bin/sleep";
  spec.argv = {"sleep", "30"};
  const pid_t stranger = platform::SpawnChild(spec);
  ASSERT_GT(stranger, 0);
  ::mkdir(m::RunFolder(machine.root()).c_str(), 0755);
  // The pid file is written by hand to name a live process that is not a daemon.
  ASSERT_TRUE(platform::testing::WriteFile(m::PidPath(machine.root()), std::to_string(stranger) + "\n"));
  std::string error;
  // Stopping a root with no daemon up still returns 0.
  EXPECT_EQ(StopDaemon(machine.root(), 1, &error), 0) << error;
  // The stranger must still be running; it is then killed and reaped so it does not outlive the
  // test.
  EXPECT_FALSE(platform::ChildHasEnded(stranger)) << "the process of the stale pid was signalled";
  ::kill(stranger, SIGKILL);
  (void)platform::WaitForChild(stranger);
}

}  // namespace
}  // namespace sim
