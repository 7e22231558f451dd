// The mirovane client end to end: the real program, the real tool and watcher, on a
// simulated machine whose driver is loaded and whose administrator is "admin".

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/protocol_client.h"
#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"

namespace {

using sim::testing::RunResult;
using sim::testing::TestMachine;

class MirovaneE2ETest : public ::testing::Test {
 protected:
  // Four simulated disks with the driver loaded; the time scale of 0.05 is the same value the
  // first test hands to the tool it starts directly through MIROVANE_TIME_SCALE.
  MirovaneE2ETest() : machine_({.disk_count = 4, .time_scale = 0.05, .driver = true}) {}

  // Runs mirovane with `args`; the password "mirovane" unless `password` says else.
  RunResult Mirovane(std::vector<std::string> args, const std::string& password = "mirovane") {
    // Each run points the client at the built tool folder and passes the password through
    // MIROVANE_PASSWORD. A wrong `password` is how the failure test reaches "not authorised".
    return machine_.Run(MIROVANE_CLIENT_PATH, std::move(args), "", 120,
                        {{"MIROVANE_TOOL_FOLDER", MIROVANE_TOOL_FOLDER_PATH}, {"MIROVANE_PASSWORD", password}});
  }
  nlohmann::json ListJson() {
    const RunResult r = Mirovane({"list", "--json"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // Parsing with exceptions off gives a discarded value on bad output instead of throwing, so
    // callers test is_discarded or let lookups fail.
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // Returns the first volume with that name as a pointer into `list`, so `list` must outlive it.
  // Returns nullptr when no volume matches.
  static const nlohmann::json* Volume(const nlohmann::json& list, const std::string& name) {
    for (const nlohmann::json& v : list["volumes"]) {
      if (v["name"] == name) return &v;
    }
    return nullptr;
  }
  // Resolve turns a path on the simulated machine into the host path the test can open.
  std::string ReadFile(const std::string& machinePath) { return platform::testing::ReadFile(machine_.Resolve(machinePath)); }

  TestMachine machine_;
};

TEST_F(MirovaneE2ETest, TheJsonListIsTheToolsListReplyWithTheDisksNamedAsTheMachineNamesThem) {
  const nlohmann::json list = ListJson();
  // The client's JSON must match what the tool itself reports, disk for disk and in the same
  // order.
  ASSERT_FALSE(list.is_discarded());
  // The same list straight from a tool of our own.
  client::ProtocolClient tool;
  client::ToolOptions options;
  options.toolPath = std::string(MIROVANE_TOOL_FOLDER_PATH) + "/MirovaneTool";
  options.environment = {{"MIROVANE_MACHINE", machine_.root()}, {"MIROVANE_TIME_SCALE", "0.05"}};
  ASSERT_TRUE(tool.Start(options)) << tool.error();
  ASSERT_TRUE(tool.SetPathname(std::string(MIROVANE_TOOL_FOLDER_PATH) + "/") && tool.StartSpot());
  client::DiskVolumeList reply;
  // Polls up to 200 times, 25 ms apart, because a fresh tool can answer with fewer than the four
  // disks at first.
  for (int i = 0; i < 200 && reply.disks.size() < 4; ++i) {
    ASSERT_TRUE(tool.GetList(&reply));
    if (reply.disks.size() < 4) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_EQ(list["disks"].size(), reply.disks.size());
  // The bus each simulated disk is attached through, keyed by the name the client gives it.
  std::map<std::string, std::string> busOf = {{"disk0", "ATA"}, {"disk1", "ATA"}, {"disk2", "SCSI"}, {"disk3", "FireWire"}};
  for (size_t i = 0; i < reply.disks.size(); ++i) {
    const nlohmann::json& d = list["disks"][i];
    // Unary plus turns the record field into a plain value before it is compared with the JSON
    // number.
    EXPECT_EQ(d["totalBytes"], +reply.disks[i].totalBytes);
    // The identity field is read up to its first NUL but never beyond 64 bytes, so an unterminated
    // field still compares.
    EXPECT_EQ(d["identity"], std::string(reply.disks[i].identity, strnlen(reply.disks[i].identity, 64)));
    EXPECT_EQ(d["bus"], busOf[d["name"].get<std::string>()]) << d.dump();
  }
  EXPECT_EQ(tool.Quit(), 0);
}

TEST_F(MirovaneE2ETest, APersonPreparesDisksMakesAMirrorLosesAMemberRebuildsSplitsAndDeletes) {
  RunResult r = Mirovane({"init", "disk0", "disk1"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("disk0: initialised"), std::string::npos) << r.out;
  // Off a terminal, progress must come out as plain lines; the pseudo-terminal test at the end
  // checks the bar form.
  EXPECT_NE(r.out.find("clearing scratch"), std::string::npos) << "progress lines off a terminal: " << r.out;
  r = Mirovane({"create", "--mirror", "--name", "Mirror", "--size", "32M", "disk0", "disk1"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  nlohmann::json list = ListJson();
  const nlohmann::json* mirror = Volume(list, "Mirror");
  ASSERT_NE(mirror, nullptr) << list.dump(1);
  EXPECT_EQ((*mirror)["level"], "mirror");
  EXPECT_EQ((*mirror)["mountPoint"], "/Volumes/Mirror/");
  EXPECT_EQ((*mirror)["members"].size(), 2u);
  // Written through the host path into the mounted volume, so both halves can be checked for it
  // after the split.
  std::ofstream(machine_.Resolve("/Volumes/Mirror/kept.txt")) << "kept";

  // One member unplugged: degraded; plugged back and rebuilt.
  const std::string image = machine_.Resolve("/disks/disk-2.img");
  // The image path was taken before the detach, so the same disk can be attached again from its
  // file.
  ASSERT_TRUE(machine_.DetachDisk("disk1"));
  r = Mirovane({"list"});
  EXPECT_NE(r.out.find("degraded"), std::string::npos) << r.out;
  // AttachDisk gives an empty string when attaching fails.
  ASSERT_NE(machine_.AttachDisk(image, "ata1"), "");
  r = Mirovane({"rebuild", "Mirror"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  list = ListJson();
  ASSERT_NE(Volume(list, "Mirror"), nullptr);
  // Rebuild waits until it is done, so the list taken straight after it must already say "ready".
  EXPECT_EQ((*Volume(list, "Mirror"))["state"], "ready") << list.dump(1);

  r = Mirovane({"split", "Mirror", "disk1", "--name", "Copy"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // Each half is mounted where the list says (a folder left behind shifts the name).
  list = ListJson();
  for (const char* name : {"Mirror", "Copy"}) {
    ASSERT_NE(Volume(list, name), nullptr) << list.dump(1);
    // Mount points end in '/', as the check above shows, so the file name is appended directly.
    EXPECT_EQ(ReadFile((*Volume(list, name))["mountPoint"].get<std::string>() + "kept.txt"), "kept") << name;
  }
  for (const char* volume : {"Copy", "Mirror"}) {
    r = Mirovane({"delete", volume});
    EXPECT_EQ(r.exit_status, 0) << volume << r.out << r.err;
  }
  // Deleting both halves leaves no volume at all.
  EXPECT_TRUE(ListJson()["volumes"].empty());
}

TEST_F(MirovaneE2ETest, VolumeVerbsChangeTheVolumeAsTheListShows) {
  ASSERT_EQ(Mirovane({"init", "disk0", "disk1", "disk2"}).exit_status, 0);
  RunResult r = Mirovane({"create", "--stripe", "--name", "Fast", "--size", "48M", "disk0", "disk1", "disk2"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  r = Mirovane({"journaling", "Fast", "off"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // The journaling verb waits for the flag to change, so the list taken next already shows it off.
  EXPECT_EQ((*Volume(ListJson(), "Fast"))["journaled"], false);
  r = Mirovane({"optimize", "Fast", "video"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  r = Mirovane({"erase", "Fast", "--name", "Renewed", "--format", "hfsx"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  const nlohmann::json list = ListJson();
  ASSERT_NE(Volume(list, "Renewed"), nullptr) << list.dump(1);
  // Erase changes the name and format but keeps the RAID level of the stripe.
  EXPECT_EQ((*Volume(list, "Renewed"))["format"], "HFSX");
  EXPECT_EQ((*Volume(list, "Renewed"))["level"], "stripe");
  r = Mirovane({"partitions", "disk0"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_NE(r.out.find("TYPE"), std::string::npos) << r.out;
  r = Mirovane({"driver", "running"});
  // The whole output is compared, so any extra text on the line fails the test.
  EXPECT_EQ(r.out, "running: yes\n") << r.err;
  r = Mirovane({"--json", "driver", "versions"});
  EXPECT_FALSE(nlohmann::json::parse(r.out, nullptr, false).is_discarded()) << r.out;
  // With --no-wait the verb returns once the tool accepts the command.
  r = Mirovane({"delete", "Renewed", "--no-wait"});
  EXPECT_EQ(r.exit_status, 0) << r.err;
}

TEST_F(MirovaneE2ETest, DiskVerbsEachAnswerAndLeaveTheDiskIdle) {
  struct Step {
    std::vector<std::string> args;
    std::string said;
  };
  // Each step's expected text must appear in its output. The empty text for "events" matches any
  // output, so that step checks only the exit status.
  const Step steps[] = {
      {{"zero", "disk3", "--quick"}, "disk3: zeroed"},
      {{"blink", "disk2"}, "blinking"},
      {{"stop"}, "stopped blinking"},
      {{"init", "disk0"}, "disk0: initialised"},
      {{"update", "disk0"}, "status records updated"},
      {{"clear-counters", "disk0"}, "disk0: counters cleared"},
      {{"cancel", "disk0"}, "disk0: cancelled"},
      {{"events"}, ""},
  };
  for (const Step& step : steps) {
    const RunResult r = Mirovane(step.args);
    EXPECT_EQ(r.exit_status, 0) << step.args[0] << ": " << r.out << r.err;
    EXPECT_NE(r.out.find(step.said), std::string::npos) << step.args[0] << ": " << r.out;
  }
  const nlohmann::json list = ListJson();  // kept: the loop walks a part of it
  for (const nlohmann::json& d : list["disks"]) EXPECT_EQ(d["state"], "idle") << d.dump();
  // Watching ends when told to; it shows every disk as it is.
  const RunResult watch = Mirovane({"watch", "--for", "0.5"});
  EXPECT_EQ(watch.exit_status, 0) << watch.err;
  // The first pass of watch prints every object, so an idle disk0 appears even though nothing
  // changes. "--for 0.5" ends the watch after about half a second.
  EXPECT_NE(watch.out.find("disk0: idle 100%"), std::string::npos) << watch.out;
}

// The volume is first made with one disk, then converted to a mirror, then given a third member.
TEST_F(MirovaneE2ETest, ASingleVolumeBecomesAMirrorTakesASecondaryAndChangesItsPrimary) {
  ASSERT_EQ(Mirovane({"init", "disk0", "disk1", "disk2"}).exit_status, 0);
  RunResult r = Mirovane({"create", "--single", "--name", "Solo", "--size", "32M", "disk0"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  r = Mirovane({"to-mirror", "Solo", "disk1"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  nlohmann::json list = ListJson();
  ASSERT_NE(Volume(list, "Solo"), nullptr) << list.dump(1);
  EXPECT_EQ((*Volume(list, "Solo"))["level"], "mirror");
  r = Mirovane({"add-secondary", "Solo", "disk2"});
  ASSERT_EQ(r.exit_status, 0) << r.out << r.err;
  // After add-secondary the volume lists three members: the original disk, the mirror's second and
  // the secondary.
  EXPECT_EQ((*Volume(ListJson(), "Solo"))["members"].size(), 3u);
  r = Mirovane({"set-primary", "Solo", "disk1"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  r = Mirovane({"remove-missing", "Solo"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  r = Mirovane({"mount", "Solo"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Solo: mounted at /Volumes/Solo"), std::string::npos) << r.out;
}

TEST_F(MirovaneE2ETest, AMirrorLeftWithOneMemberBecomesANonRAIDVolume) {
  ASSERT_EQ(Mirovane({"init", "disk0", "disk1"}).exit_status, 0);
  ASSERT_EQ(Mirovane({"create", "--mirror", "--name", "Pair", "--size", "32M", "disk0", "disk1"}).exit_status, 0);
  RunResult r = Mirovane({"to-nonraid", "Pair"});
  // With both members present the conversion is refused with status 1.
  EXPECT_EQ(r.exit_status, 1) << "two members: " << r.out;
  // With one member unplugged, the mirror has a single member left and may become non-RAID.
  ASSERT_TRUE(machine_.DetachDisk("disk1"));
  r = Mirovane({"to-nonraid", "Pair"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  const nlohmann::json list = ListJson();
  ASSERT_NE(Volume(list, "Pair"), nullptr) << list.dump(1);
  EXPECT_EQ((*Volume(list, "Pair"))["level"], "non-RAID");
}

TEST_F(MirovaneE2ETest, TheDriverIsAskedAboutAndItsPreferencesSet) {
  RunResult r = Mirovane({"driver", "installed"});
  EXPECT_EQ(r.out, "installed: yes\n") << r.err;
  r = Mirovane({"driver", "preferences", "mirrorSecondaryTimeout=60", "autostartMirrorRebuilds=no"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  r = Mirovane({"driver", "preferences"});
  EXPECT_NE(r.out.find("mirrorSecondaryTimeout=60\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("autostartMirrorRebuilds=no\n"), std::string::npos) << r.out;
  // One key the client does not know, and one value the driver does not keep. Both must fail with
  // status 1 and a message.
  for (const char* refused : {"noSuchSetting=1", "mirrorSecondaryTimeout=45"}) {
    r = Mirovane({"driver", "preferences", refused});
    EXPECT_EQ(r.exit_status, 1) << refused;
    EXPECT_FALSE(r.err.empty()) << refused;
  }
  // The refused settings must leave the earlier value of 60 in place.
  EXPECT_NE(Mirovane({"driver", "preferences"}).out.find("mirrorSecondaryTimeout=60\n"), std::string::npos);
  r = Mirovane({"driver", "install"});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // Installing prints exactly one line on success.
  EXPECT_EQ(r.out, "driver installed\n");
}

TEST_F(MirovaneE2ETest, FailuresAreSaidInWordsWithAFailingStatus) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    std::string password;
    int status;
    std::string words;
  };
  // Each case gives its arguments, the password, the expected status and the words expected on
  // standard error. A verb that does not exist fails with status 2 instead of 1.
  const Case cases[] = {
      {"a wrong password", {"init", "disk0"}, "guess", 1, "not authorised"},
      {"a disk that is not there", {"zero", "disk9"}, "mirovane", 1, "there is no disk disk9"},
      {"a volume that is not there", {"delete", "Nothing"}, "mirovane", 1, "there is no volume Nothing"},
      {"a verb that does not exist", {"explode"}, "mirovane", 2, "subcommand"},
      {"a blank disk has nothing to convert", {"convert", "disk3"}, "mirovane", 1, "not found"},
  };
  for (const Case& c : cases) {
    const RunResult r = Mirovane(c.args, c.password);
    EXPECT_EQ(r.exit_status, c.status) << c.what << ": " << r.out << r.err;
    EXPECT_NE(r.err.find(c.words), std::string::npos) << c.what << ": " << r.err;
  }
  // The disk was left alone by the refused initialisation.
  EXPECT_EQ(ListJson()["disks"][0]["driverType"], 0);
}

TEST_F(MirovaneE2ETest, AVolumeThatCannotBeUnmountedStopsTheInitialisationOfItsDisk) {
  ASSERT_EQ(Mirovane({"init", "disk0", "disk1"}).exit_status, 0);
  ASSERT_EQ(Mirovane({"create", "--mirror", "--name", "Held", "--size", "32M", "disk0", "disk1"}).exit_status, 0);
  const nlohmann::json* held = nullptr;
  const nlohmann::json list = ListJson();
  held = Volume(list, "Held");
  ASSERT_NE(held, nullptr);
  // AddFault returns a nonzero identifier when the fault is set. The fault makes unmounting the
  // volume's device fail.
  ASSERT_NE(machine_.AddFault({{"kind", platform::Property::String("refuse-unmount")},
                               {"device", platform::Property::String((*held)["device"].get<std::string>())}}),
            0);
  const RunResult r = Mirovane({"init", "disk0"});
  EXPECT_EQ(r.exit_status, 1) << r.out;
  // The refusal to unmount is passed on to the user as the reason the initialisation failed.
  EXPECT_NE(r.err.find("could not be unmounted"), std::string::npos) << r.err;
  // The volume survives the failed initialisation of one of its disks.
  EXPECT_NE(Volume(ListJson(), "Held"), nullptr);
}

TEST_F(MirovaneE2ETest, ProgressIsABarRedrawnInPlaceOnATerminal) {
  // util-linux's script gives the client a pseudo-terminal.
  const RunResult r = machine_.Run("/usr/bin/script", {"-qec", std::string(MIROVANE_CLIENT_PATH) + " init disk2", "/dev/null"},
                                   "", 120,
                                   {{"MIROVANE_TOOL_FOLDER", MIROVANE_TOOL_FOLDER_PATH}, {"MIROVANE_PASSWORD", "mirovane"}});
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  // Redrawing in place shows as carriage returns, and the closing bracket of the bar as "] ". The
  // final line must still appear.
  EXPECT_NE(r.out.find("\r"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("] "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("disk2: initialised"), std::string::npos) << r.out;
}

}  // namespace
