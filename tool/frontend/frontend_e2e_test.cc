// The system's main job through the application protocol: the real MirovaneTool -b
// with its watcher on a simulated machine whose driver is loaded. Disks are
// prepared, volumes made, watched and deleted as the application would.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/protocol_client.h"
#include "common/testing/script.h"
#include "platform/sim/machine_protocol.h"
#include "platform/testing/temp_dir.h"
#include "tool/disks/disk_commands.h"
#include "tool/driver/driver_records.h"
#include "tool/disks/disk_state.h"
#include "tool/frontend/testing/protocol_machine_test.h"

namespace {

using client::Bytes;
using client::DiskVolumeList;
using client::RefBytes;
using frontend_testing::kMiB;
using frontend_testing::Text;

class FrontEndE2ETest : public frontend_testing::ProtocolMachineTest {};

// Disks must come sorted by bus type, and by bus number within a type. The first is the machine's
// 64 MiB ATA disk, and it has a device location.
TEST_F(FrontEndE2ETest, TheListShowsTheMachinesDisksInBusOrder) {
  ASSERT_GE(last_.disks.size(), 4u);
  for (size_t i = 1; i < last_.disks.size(); ++i) {
    const DiskIdent& a = last_.disks[i - 1].ident;
    const DiskIdent& b = last_.disks[i].ident;
    EXPECT_LE(static_cast<int32_t>(a.busType), static_cast<int32_t>(b.busType)) << i;
    if (a.busType == b.busType) {
      EXPECT_LE(a.busNumber, b.busNumber) << i;
    }
  }
  EXPECT_EQ(last_.disks[0].ident.busType, kBusTypeATA);
  EXPECT_EQ(+last_.disks[0].totalBytes, 64 * kMiB);
  EXPECT_EQ(Text(last_.disks[0].deviceLocation).empty(), false);
}

// Both disks are prepared first. Creation asks for a 12-byte reply, and the list is then polled
// until the mirror is idle with both a mount point and a BSD name, since those appear only after
// the command has answered.
TEST_F(FrontEndE2ETest, AMirrorIsMadeAcrossTwoPreparedDisksShownWithItsMembersAndDeleted) {
  const DriverObjectRef a = last_.disks[0].object, b = last_.disks[1].object;
  InitializeDisks({a, b});
  if (HasFatalFailure()) return;
  std::string reply;
  ASSERT_EQ(Authorized(kCmdCreateVolume, NewVolume(1, 16 * kMiB, "Mirror", {a, b}), 12, &reply), 0);
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    const VolumeRec* v = VolumeNamed(l, "Mirror");
    return v != nullptr && AllIdle(l) && v->mountPoint[0] != '\0' && v->bsdName[0] != '\0';
  })) << Describe();
  const VolumeRec* mirror = VolumeNamed(last_, "Mirror");
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(+mirror->raidLevel, 1);
  EXPECT_EQ(+mirror->isMirovane, 1);
  EXPECT_EQ(+mirror->totalBytes, 16 * kMiB);
  // rfind at position 0 tests only for the prefix, so any mount point that starts with
  // /Volumes/Mirror passes.
  EXPECT_EQ(Text(mirror->mountPoint).rfind("/Volumes/Mirror", 0), 0u);
  // The streamed message is built only when the expectation fails, that is when events_ has an
  // entry, so index 0 is then valid.
  EXPECT_TRUE(events_.empty()) << events_[0].command << " " << events_[0].error;

  // Delete: both maps go back to one free region, and the volume leaves the list.
  ASSERT_EQ(Authorized(kCmdDeleteVolume, RefBytes(mirror->object)), 0);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    return VolumeNamed(l, "Mirror") == nullptr && AllIdle(l);
  }));
  EXPECT_TRUE(events_.empty());
}

// Each refusal comes back as a word in the reply instead of ending the session: 12 for a missing
// right, 7 for a reference to no object, and -50 for bad payloads. The stale reference keeps the
// disk's token with an object number 1000 higher. Afterwards the list must still come back idle
// with no events, so nothing was started.
TEST_F(FrontEndE2ETest, RoutineRefusalsAnswerInTheReplyAndTheSessionGoesOn) {
  const DriverObjectRef a = last_.disks[0].object;
  const DriverObjectRef stale{a.objectToken, a.objectNumber + 1000};
  const platform::AuthorizationExternalForm none{};
  struct Case {
    const char* name;
    std::function<std::optional<int32_t>()> send;
    int32_t word;
  };
  const std::vector<Case> cases = {
      {"without the right", [&] { return client_.AuthorizedCommand(kCmdInitializeDisk, none, RefBytes(a)); },
       12},
      {"stale disk", [&] { return client_.Command(kCmdGetDiskInfo, RefBytes(stale)); }, 7},
      {"stale volume", [&] { return client_.Command(kCmdMountVolume, RefBytes(stale)); }, 7},
      {"empty payload", [&] { return client_.Command(kCmdGetDiskInfo, ""); }, -50},
      {"short authorised payload", [&] { return client_.Command(kCmdZeroDisk, "abc"); }, -50},
      {"zero without its flag", [&] { return Authorized(kCmdZeroDisk, RefBytes(a)); }, -50},
      {"blink count 2^32-1",
       [&] { return client_.Command(kCmdBlinkDisks, RefBytes({}) + Bytes(uint32_t{0xFFFFFFFF})); }, -50},
      {"create count 17", [&] {
         // Seventeen members, all the same disk, are refused with -50.
         return Authorized(kCmdCreateVolume, NewVolume(1, kMiB, "X", std::vector<DriverObjectRef>(17, a)));
       }, -50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send(), std::optional<int32_t>(c.word)) << c.name << ": " << client_.error();
  }
  // Still answering, nothing started.
  ASSERT_TRUE(WaitForList([](const DiskVolumeList& l) { return AllIdle(l); }));
  EXPECT_TRUE(events_.empty());
}

// Command 45 has no handler, so the tool exits with status 1 and writes a line to its error output
// naming the command and -50.
TEST_F(FrontEndE2ETest, AnUnassignedCommandEndsTheExchangeWithItsLogLine) {
  ASSERT_TRUE(client_.Request(45, "", 0, nullptr));
  EXPECT_EQ(client_.CloseAndWait(), 1);
  quit_ = true;
  EXPECT_NE(client_.TakeErrorOutput().find("The command 45 encountered the error -50."), std::string::npos);
}

// The build stages the driver's bundle beside the tool; command 20 installs that one.
TEST_F(FrontEndE2ETest, InstallingTheDriverCopiesTheBundleBesideTheToolOntoTheStartupDisk) {
  // The installed bundle is removed first, so the later "installed" answer of 1 can come only from
  // this installation.
  const std::string installed = machine_->Resolve("/System/Library/Extensions/Mirovane.kext");
  std::filesystem::remove_all(installed);
  std::string reply;
  ASSERT_TRUE(client_.Request(kCmdIsDriverInstalled, "", 1, &reply));
  ASSERT_EQ(reply, std::string(1, '\0'));
  DriverPrefsRec preferences{};
  ASSERT_TRUE(client_.Request(kCmdGetPreferences, "", sizeof preferences, &reply));
  ASSERT_EQ(reply.size(), sizeof preferences);
  std::memcpy(&preferences, reply.data(), sizeof preferences);
  preferences.postDialogOnRebuildDone = 1;
  // The preferences sent are the tool's own answer with one field changed. The payload is the
  // administrator form followed by the record, and the one-byte reply is 1 on success.
  ASSERT_TRUE(client_.Request(kCmdInstallDriver, Bytes(admin_) + Bytes(preferences), 1, &reply));
  EXPECT_EQ(reply, std::string(1, '\1')) << client_.TakeErrorOutput() << machine_->DaemonLog();
  ASSERT_TRUE(client_.Request(kCmdIsDriverInstalled, "", 1, &reply));
  EXPECT_EQ(reply, std::string(1, '\1'));
  const std::string executable = "/Mirovane.kext/Contents/MacOS/Mirovane";
  const std::string staged = platform::testing::ReadFile(ToolFolder() + executable);
  EXPECT_FALSE(staged.empty());
  // The staged executable must be non-empty, so the byte-for-byte comparison cannot pass on two
  // missing files.
  EXPECT_EQ(platform::testing::ReadFile(machine_->Resolve("/System/Library/Extensions") + executable), staged);
}

// The driver's own view of a setting ("driver.control" "status").
int64_t DriverSetting(sim::testing::TestMachine& machine, const char* key) {
  platform::PropertyDictionary reply;
  std::string error;
  if (machine.control().Call(platform::machine::kDriverControl,
                             {{"action", platform::Property::String("status")}}, &reply, &error) != 0) {
    return -1;
  }
  const platform::Property* value = reply["driver"].Find(key);
  return value != nullptr ? value->AsInteger().value_or(-1) : -1;
}

// plistlib's reading of one key path of the installed bundle's property list.
std::string InstalledInfo(sim::testing::TestMachine& machine, const std::string& python_path) {
  int status = -1;
  const std::string out = common_testing::RunCommand(
      "python3",
      {"-c", "import plistlib,sys; i=plistlib.load(open(sys.argv[1],'rb')); print(" + python_path + ")",
       machine.Resolve("/System/Library/Extensions/Mirovane.kext/Contents/Info.plist")},
      &status);
  return status == 0 ? out : "error: " + out;
}

// Writes the installed bundle's property list (a Python expression) with plistlib.
bool WriteInstalledInfo(sim::testing::TestMachine& machine, const std::string& python_info) {
  int status = -1;
  (void)common_testing::RunCommand(
      "python3",
      {"-c", "import plistlib,sys; plistlib.dump(" + python_info + ", open(sys.argv[1],'wb'))",
       machine.Resolve("/System/Library/Extensions/Mirovane.kext/Contents/Info.plist")},
      &status);
  return status == 0;
}

TEST_F(FrontEndE2ETest, TheDriverSettersAndQuestionsRoundTripThroughTheProtocol) {
  std::string reply;
  // 27, then 20: the next installation writes the version set.
  const NumVersion version{0x02, 0x10, betaStage, 3};
  // Command 27 only stores the version; the following installation (20) writes it as DriverVersion
  // under the boot status personality.
  ASSERT_TRUE(client_.Request(kCmdSetDriverVersion, Bytes(version), 0, &reply));
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  ASSERT_TRUE(client_.Request(kCmdInstallDriver, Bytes(admin_) + Bytes(preferences), 1, &reply));
  ASSERT_EQ(reply, std::string(1, '\1')) << client_.TakeErrorOutput();
  EXPECT_EQ(InstalledInfo(*machine_, "i['IOKitPersonalities']['Mirovane_Boot_Status']['DriverVersion']"), "2.1b3\n");

  // 26: the installed bundle's version, the running driver's and the interface's.
  ASSERT_TRUE(client_.Request(kCmdGetDriverVersions, "", sizeof(DriverVersionRec), &reply));
  ASSERT_EQ(reply.size(), sizeof(DriverVersionRec));
  DriverVersionRec versions;
  std::memcpy(&versions, reply.data(), sizeof versions);
  // The installed version reads 3.2, not the 2.1b3 just set. The running version must be nonzero,
  // and reserved must be all zero on success.
  EXPECT_EQ(Bytes(versions.installedVersion), Bytes(NumVersion{0x03, 0x20, finalStage, 0}));
  EXPECT_EQ(Bytes(versions.interfaceVersion), Bytes(NumVersion{0x01, 0x20, finalStage, 0}));
  EXPECT_NE(versions.runningVersion.majorRev, 0);
  EXPECT_EQ(Bytes(versions.reserved), std::string(4, '\0'));

  // kextd has made the machine look at the new bundle (the driver took the bundle's
  // preferences then).
  ASSERT_TRUE(sim::testing::WaitUntil([&] {
    return platform::testing::ReadFile(machine_->Resolve("/var/log/kextd.log")).find("SIGHUP 1:") != std::string::npos;
  }));
  // 25: the running driver takes the preferences at once.
  preferences.mirrorSecondaryTimeout = 60;
  ASSERT_TRUE(client_.Request(kCmdSetPreferences, Bytes(preferences), 0, &reply));
  EXPECT_TRUE(sim::testing::WaitUntil([&] { return DriverSetting(*machine_, "mirror_secondary_timeout") == 60; }))
      << DriverSetting(*machine_, "mirror_secondary_timeout") << client_.TakeErrorOutput();

  // 22: four zero bytes, and the extensions folder marked changed.
  const std::string extensions = machine_->Resolve("/System/Library/Extensions");
  // Access and modification times are moved far into the past first, so a later modification time
  // proves the touch happened.
  const struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(extensions.c_str(), long_ago), 0);
  ASSERT_TRUE(client_.Request(kCmdTouchExtensionsFolder, "", 4, &reply));
  EXPECT_EQ(reply, std::string(4, '\0'));
  struct stat st {};
  ASSERT_EQ(::stat(extensions.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000);
}

// A bundle that never went through an installation has no preferences: the defaults
// are the answer. One that is not the driver's answers its status in the reply, and
// the session goes on.
TEST_F(FrontEndE2ETest, PreferenceAndVersionQuestionsAboutAnOddBundleKeepTheSessionGoing) {
  DriverPrefsRec defaults;
  SetPreferencesToDefaults(&defaults);
  // First a personality without preferences: GetPreferences answers the defaults. Then no
  // personality at all: the record comes back zero with paramErr in its reserved bytes, and the
  // versions record likewise with the status widened to 4 bytes. A later question still gets its
  // answer.
  ASSERT_TRUE(WriteInstalledInfo(*machine_, "{'CFBundleVersion': '3.2', 'IOKitPersonalities': "
                                            "{'Mirovane_Boot_Status': {'IOClass': 'x'}}}"));
  std::string reply;
  ASSERT_TRUE(client_.Request(kCmdGetPreferences, "", sizeof(DriverPrefsRec), &reply));
  EXPECT_EQ(reply, Bytes(defaults));

  ASSERT_TRUE(WriteInstalledInfo(*machine_, "{'CFBundleVersion': '3.2'}"));
  DriverPrefsRec refused{};
  const OSErr status = paramErr;
  std::memcpy(refused.reserved, &status, sizeof status);
  ASSERT_TRUE(client_.Request(kCmdGetPreferences, "", sizeof(DriverPrefsRec), &reply));
  EXPECT_EQ(reply, Bytes(refused));
  ASSERT_TRUE(client_.Request(kCmdGetDriverVersions, "", sizeof(DriverVersionRec), &reply));
  DriverVersionRec versions{};
  const int32_t wide = paramErr;
  std::memcpy(versions.reserved, &wide, sizeof wide);
  EXPECT_EQ(reply, Bytes(versions));
  // Still answering.
  ASSERT_TRUE(client_.Request(kCmdIsDriverInstalled, "", 1, &reply));
  EXPECT_EQ(reply, std::string(1, '\1'));
}

// A person at the console: the driver words (glued to their group word, as the
// console reads them; "install" takes one more line) with their texts.
TEST_F(FrontEndE2ETest, TheConsolesDriverWordsSetTheVersionInstallAndAnswerInTheirTexts) {
  // The console tool's folder is its working directory.
  const sim::testing::RunResult r = machine_->Run(
      MIROVANE_TOOL_PATH, {"-NM"}, "drsv 2.1b3\ndrin\n\ndrisi\ndrisr\ndrgv\nq\n", 60, {}, ToolFolder());
  ASSERT_EQ(r.exit_status, 0) << "err: " << r.err << " out: " << r.out << " signal " << r.signal;
  EXPECT_NE(r.out.find("The Mirovane driver is currently installed\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The Mirovane driver is currently running\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The running Mirovane driver version is: "), std::string::npos) << r.out;
  // The installed version stays 3.2, while the property list's DriverVersion becomes the 2.1b3 set
  // by "drsv".
  EXPECT_NE(r.out.find("The installed Mirovane driver version is: 3.2\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("The application driver interface version is: 1.2\n"), std::string::npos) << r.out;
  EXPECT_EQ(InstalledInfo(*machine_, "i['IOKitPersonalities']['Mirovane_Boot_Status']['DriverVersion']"), "2.1b3\n");
}

}  // namespace
