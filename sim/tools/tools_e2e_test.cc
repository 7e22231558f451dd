// The stand-in tools on a running machine, run at their machine paths as the
// system's programs run them.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"
#include "sim/tools/tool_support.h"

namespace sim::tools {
namespace {

using platform::Property;
using platform::testing::ReadFile;
using sim::testing::RunResult;
using sim::testing::TestMachine;
using sim::testing::TestMachineOptions;

// Polls `done` every 20 ms for at most 20 s.
bool WaitFor(const std::function<bool()>& done) {
  // 1000 rounds with a 20 ms sleep between them make the 20 s bound.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // One last check after the final sleep, so a condition that became true during those last 20 ms
  // still counts.
  return done();
}

// Gives an empty string both when the key is absent and when its value is not a string, so a
// comparison with "" cannot tell those two cases apart.
std::string Text(const platform::PropertyDictionary& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.AsString() ? *it->second.AsString() : std::string();
}

// Each test gets a fresh machine (see the field below); SetUp fails the test before anything runs
// if that machine did not come up.
class ToolsE2ETest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(machine_.up()); }

  // Attaches a disk whose Apple partition map has one HFS partition; its BSD name.
  std::string AttachPartitionedDisk() {
    // 64 << 20 is 64 MiB, enough for the partition that parted places between 1 MiB and 40 MiB.
    std::string image = machine_.CreateImage("parted.img", 64 << 20);
    // The "mac" label writes an Apple partition map holding one hfs+ partition named Data;
    // parted's output is thrown away, so only its exit status reports success.
    std::string command = "parted -s " + image + " mklabel mac mkpart Data hfs+ 1MiB 40MiB >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) {
      ADD_FAILURE() << "parted could not label " << image;
      return "";
    }
    // An empty result from AttachDisk ends the search with an empty name, which every caller
    // asserts against.
    if (machine_.AttachDisk(image, "usb0").empty()) return "";
    // The partition is picked by its content type together with the image it lies on, so an
    // Apple_HFS medium on the machine's own disk cannot match; its "bsd" value is the result.
    for (const Property& m : machine_.control().Media()) {
      const auto& medium = *m.AsDictionary();
      if (Text(medium, "content") == "Apple_HFS" && Text(medium, "image") == image) return Text(medium, "bsd");
    }
    ADD_FAILURE() << "the machine shows no Apple_HFS partition";
    return "";
  }

  // Resolve turns a machine path into one the test can use, as it also does for the log files read
  // below; the empty string and 60 go to Run unchanged.
  RunResult Tool(const std::string& machine_path, const std::vector<std::string>& args) {
    return machine_.Run(machine_.Resolve(machine_path), args, "", 60);
  }

  // The machine's volume entry for `bsd`.
  platform::PropertyDictionary Volume(const std::string& bsd) {
    // A linear search by BSD name; with no match the empty dictionary makes Journaled false and
    // every Text lookup empty.
    for (const Property& v : machine_.control().Volumes()) {
      if (Text(*v.AsDictionary(), "bsd") == bsd) return *v.AsDictionary();
    }
    return {};
  }

  bool Journaled(const std::string& bsd) {
    auto v = Volume(bsd);
    auto it = v.find("journaled");
    // A missing "journaled" key and a value that is not a boolean both count as not journaled.
    return it != v.end() && it->second.AsBoolean().value_or(false);
  }

  // Disk Arbitration's table, as a process on the machine sees it.
  std::vector<MountedVolume> DiskArbitrationTable() {
    // The new host is made current only for this scope, so ListDiskArbitrationVolumes sees this
    // machine's Disk Arbitration the way a process on it would.
    auto host = machine_.NewHost();
    platform::ScopedHost scoped(*host);
    auto volumes = ListDiskArbitrationVolumes(10.0);
    // A failed query is reported, but it still yields an empty table, so a surrounding WaitFor
    // just polls again.
    EXPECT_TRUE(volumes.has_value());
    return volumes.value_or(std::vector<MountedVolume>{});
  }

  // One disk for the machine itself; the partitioned image is added on top of it through
  // AttachDisk.
  TestMachine machine_{TestMachineOptions{.disk_count = 1}};
};

TEST_F(ToolsE2ETest, NewfsHfsMakesAnHfsVolumeThatDiskArbitrationNames) {
  std::string bsd = AttachPartitionedDisk();
  ASSERT_FALSE(bsd.empty());
  // The raw device path is "/dev/r" followed by the BSD name, for example /dev/rdisk1s2 for
  // disk1s2.
  RunResult r = Tool("/sbin/newfs_hfs", {"-v", "Fresh Volume", "/dev/r" + bsd});
  ASSERT_EQ(r.exit_status, 0) << r.err;

  const MountedVolume* seen = nullptr;
  std::vector<MountedVolume> table;
  // The table is rebuilt and `seen` reset on every poll, because `seen` points into `table` and
  // would be left dangling when `table` is reassigned.
  ASSERT_TRUE(WaitFor([&] {
    table = DiskArbitrationTable();
    seen = nullptr;
    for (const MountedVolume& v : table) {
      if (v.bsd_name == bsd) seen = &v;
    }
    return seen != nullptr && seen->volume_name == "Fresh Volume";
  }));
  // `seen` still points into the last table built, which stays alive until the end of the test.
  EXPECT_EQ(seen->fs_type, "hfs");
  EXPECT_FALSE(Journaled(bsd));

  // Journaling by mount point, once the volume is mounted (as the action program
  // would ask Disk Arbitration to).
  auto host = machine_.NewHost();
  // The host's Disk Arbitration client is started before the mount request; both calls must return
  // 0.
  ASSERT_EQ(host->disk_arbitration().Start(), 0);
  ASSERT_EQ(host->disk_arbitration().RequestMount(bsd), 0);
  std::string mount_point;
  // The mount point only appears in the volume entry once the mount has happened, so it is polled
  // for.
  ASSERT_TRUE(WaitFor([&] { return !(mount_point = Text(Volume(bsd), "mount_point")).empty(); }));
  // The trailing slash checks that diskutil takes a mount point written with one; the disable call
  // below passes it without.
  r = Tool("/usr/sbin/diskutil", {"enableJournal", mount_point + "/"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(WaitFor([&] { return Journaled(bsd); }));
  r = Tool("/usr/sbin/diskutil", {"disableJournal", mount_point});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(WaitFor([&] { return !Journaled(bsd); }));

  // Ownership is recorded for the mounted volume.
  ASSERT_EQ(Tool("/usr/sbin/vsdbutil", {"-a", mount_point}).exit_status, 0);
  // The database line holds the mount point, a tab and "enabled".
  EXPECT_NE(ReadFile(machine_.Resolve("/var/db/volinfo.database")).find(mount_point + "\tenabled"),
            std::string::npos);

  // Blessing a folder of the volume as the startup disk points the firmware at it.
  auto tree_path = host->registry().GetPath(
      host->registry().GetMatchingService(platform::Matching::BSDNameMatching(bsd)), platform::Plane::kDeviceTree);
  ASSERT_TRUE(tree_path.has_value());
  r = Tool("/usr/sbin/bless", {"-folder", mount_point, "-setboot"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  r = Tool("/usr/sbin/nvram", {"boot-device"});
  // The expected value is the device-tree path with its "IODeviceTree:" prefix removed, followed
  // by ",\\:tbxi" (the literal escapes each backslash); nvram prints the name, a tab, the value
  // and a newline.
  EXPECT_EQ(r.out, "boot-device\t" + tree_path->substr(std::string("IODeviceTree:").size()) + ",\\\\:tbxi\n");
}

TEST_F(ToolsE2ETest, CaseSensitiveJournaledAndUfsVolumesReadAsSuch) {
  std::string bsd = AttachPartitionedDisk();
  ASSERT_FALSE(bsd.empty());
  // -J asks for a journal and -s for a case-sensitive volume; the volume list must then show a
  // journaled hfs volume, and the header must carry the "HX" signature.
  RunResult r = Tool("/sbin/newfs_hfs", {"-J", "-s", "-v", "Sensitive", "/dev/r" + bsd});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  ASSERT_TRUE(WaitFor([&] { return Text(Volume(bsd), "name") == "Sensitive"; }));
  EXPECT_EQ(Text(Volume(bsd), "fs_type"), "hfs");
  EXPECT_TRUE(Journaled(bsd));
  {
    auto host = machine_.NewHost();
    // The header is read straight off the raw device: the first two bytes of the 512-byte sector
    // that starts 1024 bytes in.
    auto device = host->raw_devices().Open("/dev/r" + bsd, platform::kBsdOpenReadOnly);
    ASSERT_NE(device, nullptr);
    char sector[512];
    ASSERT_EQ(device->Seek(1024), 1024);
    ASSERT_EQ(device->Read(sector, sizeof sector), 512);
    EXPECT_EQ(std::string(sector, 2), "HX");
  }

  // Reformatting the same partition with newfs must change the volume entry to fs_type "ufs" and
  // the name "Unix".
  r = Tool("/sbin/newfs", {"-v", "Unix", "/dev/r" + bsd});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_TRUE(WaitFor([&] { return Text(Volume(bsd), "fs_type") == "ufs"; }));
  EXPECT_EQ(Text(Volume(bsd), "name"), "Unix");
}

TEST_F(ToolsE2ETest, NvramAndBlessChangeTheFirmwareTheRegistryShows) {
  auto host = machine_.NewHost();
  platform::Registry& registry = host->registry();
  // Reads boot-device from the IODeviceTree:/options entry; "(none)" stands for a missing or
  // non-string value, so a failed read shows up as a readable mismatch.
  auto boot_device = [&] {
    auto value = registry.GetProperty(registry.EntryFromPath("IODeviceTree:/options"), "boot-device");
    return value && value->AsString() ? *value->AsString() : std::string("(none)");
  };

  // The literal holds two backslashes before ":tbxi", and the nvram output must repeat it
  // unchanged.
  const std::string path = "/pci@f2000000/scsi@4/@1:5,\\\\:tbxi";
  RunResult r = Tool("/usr/sbin/nvram", {"boot-device=" + path});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(boot_device(), path);
  r = Tool("/usr/sbin/nvram", {"boot-device"});
  EXPECT_EQ(r.exit_status, 0);
  EXPECT_EQ(r.out, "boot-device\t" + path + "\n");

  std::string bsd = AttachPartitionedDisk();
  ASSERT_FALSE(bsd.empty());
  auto entry = registry.GetMatchingService(platform::Matching::BSDNameMatching(bsd));
  auto tree_path = registry.GetPath(entry, platform::Plane::kDeviceTree);
  ASSERT_TRUE(tree_path.has_value());
  // Here bless is given the device rather than a folder; the expected boot-device is derived from
  // the device-tree path in the same way.
  r = Tool("/usr/sbin/bless", {"-device", "/dev/" + bsd, "-setboot"});
  ASSERT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(boot_device(), tree_path->substr(std::string("IODeviceTree:").size()) + ",\\\\:tbxi");
  // Each bless call is logged with its arguments separated by tabs and ended by a newline.
  EXPECT_NE(ReadFile(machine_.Resolve("/var/log/bless.log")).find("\t-device\t/dev/" + bsd + "\t-setboot\n"),
            std::string::npos);
}

TEST_F(ToolsE2ETest, KextdRunsUnderItsNameAndLogsHangups) {
  // The machine starts kextd; its log names its pid.
  const std::string log = machine_.Resolve("/var/log/kextd.log");
  pid_t pid = 0;
  ASSERT_TRUE(WaitFor([&] {
    std::string text = ReadFile(log);
    size_t at = text.find("kextd[");
    if (at == std::string::npos || text.find("]: started", at) == std::string::npos) return false;
    // The 6 characters skipped are "kextd["; stol reads the digits that follow and stops at the
    // "]".
    pid = static_cast<pid_t>(std::stol(text.substr(at + 6)));
    return true;
  })) << ReadFile(log);

  // Each line is split into pid, tty, state, time and the first word of the command; `command` is
  // cleared on every line that does not match, so it stays empty if kextd's pid is never listed.
  RunResult ps = Tool("/bin/ps", {"axww"});
  ASSERT_EQ(ps.exit_status, 0);
  std::istringstream lines(ps.out);
  std::string line, command;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    int listed = 0;
    std::string tty, state, time;
    if (words >> listed >> tty >> state >> time >> command && listed == pid) break;
    command.clear();
  }
  EXPECT_EQ(command, "kextd");

  // A single SIGHUP must show up in the log as the first hangup.
  ASSERT_EQ(::kill(pid, SIGHUP), 0);
  std::string tag = "kextd[" + std::to_string(pid) + "]: ";
  // No driver bundle is installed on this machine: the rescan finds none.
  EXPECT_TRUE(WaitFor([&] { return ReadFile(log).find(tag + "SIGHUP 1: no driver\n") != std::string::npos; }));

  // SystemUIServer runs as well, so the monitor's wait for a user ends.
  EXPECT_TRUE(WaitFor([&] {
    // Any pid will do here; only the started line of SystemUIServer matters.
    return ReadFile(machine_.Resolve("/var/log/SystemUIServer.log")).find("]: started") != std::string::npos;
  }));

  // Stopping the machine ends kextd with its own clean stop.
  ASSERT_TRUE(machine_.Stop());
  // The log is read once, with no polling, right after Stop returns.
  EXPECT_NE(ReadFile(log).find(tag + "stopped\n"), std::string::npos);
}

// ps lists the machine's own processes (its kextd, the programs run on it), never
// those of another machine on the same host: a lookup by name there finds the right
// kextd to signal.
TEST_F(ToolsE2ETest, PsListsOnlyTheProcessesOfItsOwnMachine) {
  // A second machine on the same host, with default options, running its own kextd.
  TestMachine other;
  ASSERT_TRUE(other.up());
  // The same pid parsing as in the kextd test; a pid of 0 means the log never showed a started
  // kextd, and the asserts below reject it.
  auto kextd_of = [](TestMachine& m) {
    pid_t pid = 0;
    EXPECT_TRUE(WaitFor([&] {
      const std::string text = ReadFile(m.Resolve("/var/log/kextd.log"));
      const size_t at = text.find("kextd[");
      if (at == std::string::npos || text.find("]: started", at) == std::string::npos) return false;
      pid = static_cast<pid_t>(std::stol(text.substr(at + 6)));
      return true;
    }));
    return pid;
  };
  const pid_t mine = kextd_of(machine_), theirs = kextd_of(other);
  ASSERT_NE(mine, 0);
  ASSERT_NE(theirs, 0);

  RunResult ps = Tool("/bin/ps", {"axww"});
  ASSERT_EQ(ps.exit_status, 0) << ps.err;
  std::istringstream lines(ps.out);
  std::string line;
  // The first line must be the header that contains "PID".
  ASSERT_TRUE(std::getline(lines, line));
  EXPECT_NE(line.find("PID"), std::string::npos) << "a header first";
  std::map<pid_t, std::string> listed;  // pid -> command with its arguments
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    int pid = 0;
    std::string tty, state, time, command;
    // Every line after the header has to parse into at least these five fields.
    ASSERT_TRUE(words >> pid >> tty >> state >> time >> command) << line;
    std::string rest;
    // The rest of the line keeps its leading space, so the whole command line, for example "ps
    // axww", can be matched.
    std::getline(words, rest);
    listed[pid] = command + rest;
  }
  EXPECT_EQ(listed[mine], "kextd");
  EXPECT_EQ(listed.count(theirs), 0u) << "another machine's kextd";
  EXPECT_TRUE(std::any_of(listed.begin(), listed.end(), [](const auto& p) { return p.second.ends_with("ps axww"); }))
      << "a program run on the machine is its process";
  // An option that ps does not accept ends it with status 64.
  EXPECT_EQ(Tool("/bin/ps", {"--pid=1"}).exit_status, 64);
}

}  // namespace
}  // namespace sim::tools
