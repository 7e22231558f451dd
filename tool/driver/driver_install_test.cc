// InstallDriver and TouchExtensionsFolder on a temporary machine root: the steps and
// their order, where the bundle ends up, what its property list holds (read back by
// Python's plistlib), and every step that can fail.

#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "tool/driver/driver_install.h"
#include "tool/driver/testing/install_fixture.h"

namespace driver_testing {
namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;
using CallList = std::vector<std::string>;

// Every preference away from its default.
DriverPrefsRec Chosen() {
  DriverPrefsRec p;
  SetPreferencesToDefaults(&p);
  for (size_t i = 0; i < offsetof(DriverPrefsRec, reserved); ++i) {
    auto* bytes = reinterpret_cast<uint8_t*>(&p);
    bytes[i] = bytes[i] ? 0 : 1;
  }
  p.saveCountersPeriod = 86400;
  p.mirrorSecondaryTimeout = 120;
  return p;
}

DriverPrefsRec Defaults() {
  DriverPrefsRec p;
  SetPreferencesToDefaults(&p);
  return p;
}

const char* const kPreferenceKeys[] = {
    "RequirePassword",          "WriteErrorsToConsole",      "RecordSoftErrors",
    "SaveCountersAtShutdown",   "SaveCountersPeriodically",  "SaveCountersOnlyWhenIdle",
    "UseAllDisksForMirrorReads", "AutostartMirrorRebuilds",  "AnimateVolumeIcons",
    "PostDialogOnOutOfSync",    "PostDialogOnRebuildDone",   "PostDialogOnMissingSecondary",
    "PostDialogOnDiskError",    "PostDialogOnRecoverableDiskError"};

// plistlib's summary of the source bundle after an installation with `p`.
std::string ExpectedSummary(const DriverPrefsRec& p, const std::string& driver_version,
                            bool installer_support) {
  const std::string personality = "IOKitPersonalities/Mirovane_Boot_Status/";
  std::vector<std::string> lines = {
      "CFBundleExecutable str Mirovane",
      "CFBundleIdentifier str com.mirovane.driver.Mirovane",
      "CFBundleVersion str 3.2",
      "Checksums array [1, 'two', True]",
      "DriverInterfaceVersion str 1.2",
      personality + "DriverVersion str " + driver_version,
      personality + "IOClass str com_mirovane_driver_Mirovane",
      personality + "IOProbeScore int 1000",
      "IOKitPersonalities/Mirovane_Status/IOClass str com_mirovane_driver_Mirovane",
      "IOKitPersonalities/Mirovane_Status/IOProbeScore int 500",
      "OSBundleLibraries/com.apple.iokit.IOStorageFamily str 1.1",
      "Signature data 0001fe",
  };
  if (installer_support) lines.push_back(personality + "InstallerSupport bool True");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  for (size_t i = 0; i < std::size(kPreferenceKeys); ++i) {
    lines.push_back(personality + "DriverPreferences/" + kPreferenceKeys[i] + " bool " +
                    (bytes[i] ? "True" : "False"));
  }
  lines.push_back(personality + "DriverPreferences/SaveCountersPeriod int " +
                  std::to_string(p.saveCountersPeriod));
  lines.push_back(personality + "DriverPreferences/MirrorSecondaryTimeout int " +
                  std::to_string(p.mirrorSecondaryTimeout));
  std::sort(lines.begin(), lines.end());
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

const char kInstalled[] = "/System/Library/Extensions/Mirovane.kext";

class DriverInstallTest : public InstallTest {
 protected:
  OSErr Install(const char* target, const DriverPrefsRec& p = Chosen(), Boolean installer = 0) {
    return driver_.InstallDriver(&p, target, installer, tool_folder_.c_str());
  }
  // A bundle already installed at machine path `bundle`, marked by a file "previous".
  void PreviousBundle(const std::string& bundle) {
    WriteBundle(bundle, kSourceBundleInfo);
    ASSERT_TRUE(WriteFile(HostPath(bundle + "/previous"), "x"));
  }
};

TEST_F(DriverInstallTest, OntoTheRunningSystemSendsThePreferencesFirstAndSignalsKextdLast) {
  PreviousBundle(kInstalled);
  StartKextd();
  // What the tools had done when the running driver got the preferences.
  CallList calls_when_sent = {"not sent"};
  clients_.SetResponder(kDriverSelectorSetPreferences, [&](const std::string&, std::string*) {
    calls_when_sent = Calls();
    return platform::kIOReturnSuccess;
  });

  ASSERT_EQ(Install("/"), noErr);

  EXPECT_EQ(calls_when_sent, CallList{});
  const auto sent = clients_.CallsOf(kDriverSelectorSetPreferences);
  ASSERT_EQ(sent.size(), 1u);
  const DriverPrefsRec chosen = Chosen();
  EXPECT_EQ(sent[0].input, std::string(reinterpret_cast<const char*>(&chosen), sizeof chosen));
  const DriverPrefsRec current = driver_.ReturnPreferences();
  EXPECT_EQ(std::memcmp(&chosen, &current, sizeof chosen), 0);
  EXPECT_EQ(Calls(), (CallList{
                         "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext",
                         "mv -f /System/Library/Extensions/Mirovane.kext /tmp/OldMirovane.kext",
                         "chown -Rf 0:0 /tmp/Mirovane.kext",
                         "chmod -R go-w,u+w /tmp/Mirovane.kext",
                         "mv /tmp/Mirovane.kext /System/Library/Extensions",
                         "touch /System/Library/Extensions",
                         "ps axww",
                     }));
  EXPECT_EQ(StopKextd(), SIGHUP);
  EXPECT_EQ(Summary(HostPath(std::string(kInstalled) + "/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
  EXPECT_EQ(ReadFile(HostPath(std::string(kInstalled) + "/Contents/MacOS/Mirovane")), "driver");
  EXPECT_FALSE(Exists(HostPath(std::string(kInstalled) + "/previous")));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
  EXPECT_FALSE(Exists(HostPath("/tmp/Mirovane.kext")));
}

TEST_F(DriverInstallTest, OntoAnotherVolumeEnablesOwnershipMovesItsBundleAsideAndLeavesKextdAlone) {
  const std::string volume_bundle = "/Volumes/Data/System/Library/Extensions/Mirovane.kext";
  PreviousBundle(volume_bundle);
  PreviousBundle(kInstalled);
  StartKextd();

  ASSERT_EQ(Install("/Volumes/Data/", Defaults()), noErr);

  EXPECT_TRUE(clients_.CallsOf(kDriverSelectorSetPreferences).empty());
  EXPECT_EQ(Calls(), (CallList{
                         "vsdbutil -a /Volumes/Data/",
                         "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext",
                         "mv -f " + volume_bundle + " /tmp/OldMirovane.kext",
                         "chown -Rf 0:0 /tmp/Mirovane.kext",
                         "chmod -R go-w,u+w /tmp/Mirovane.kext",
                         "mv /tmp/Mirovane.kext /Volumes/Data/System/Library/Extensions",
                         "touch /Volumes/Data/System/Library/Extensions",
                         "ps axww",
                     }));
  EXPECT_EQ(StopKextd(), SIGTERM) << "kextd was signalled";
  EXPECT_EQ(Summary(HostPath(volume_bundle + "/Contents/Info.plist")),
            ExpectedSummary(Defaults(), "1.0", false));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
  EXPECT_TRUE(Exists(HostPath(std::string(kInstalled) + "/previous"))) << "the running system's bundle";
}

TEST_F(DriverInstallTest, OntoTmpLeavesTheBundleInTmpAndNeverMovesAPreviousOneAside) {
  PreviousBundle(kInstalled);
  StartKextd();
  driver_.SetDriverVersion(NumVersion{0x02, 0x10, betaStage, 3});

  ASSERT_EQ(Install("/tmp", Chosen(), 1), noErr);

  EXPECT_EQ(Calls(), (CallList{
                         "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext",
                         "chown -Rf 0:0 /tmp/Mirovane.kext",
                         "chmod -R go-w,u+w /tmp/Mirovane.kext",
                         "touch /tmp",
                         "ps axww",
                     }));
  EXPECT_EQ(Summary(HostPath("/tmp/Mirovane.kext/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "2.1b3", true));
  EXPECT_TRUE(Exists(HostPath(std::string(kInstalled) + "/previous")));
  EXPECT_FALSE(Exists(HostPath("/tmp/OldMirovane.kext")));
  EXPECT_EQ(StopKextd(), SIGTERM);
}

TEST_F(DriverInstallTest, OntoAFolderBelowTmpMovesTheBundleIntoIt) {
  ASSERT_EQ(::mkdir(HostPath("/tmp/Kexts").c_str(), 0755), 0);
  PreviousBundle(kInstalled);
  StartKextd();

  ASSERT_EQ(Install("/tmp/Kexts"), noErr);

  EXPECT_EQ(CallsOf("mv"), CallList{"mv /tmp/Mirovane.kext /tmp/Kexts"});
  EXPECT_EQ(Summary(HostPath("/tmp/Kexts/Mirovane.kext/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
  EXPECT_FALSE(Exists(HostPath("/tmp/Mirovane.kext")));
}

TEST_F(DriverInstallTest, WithAReadOnlyRootTheBundleStaysStagedAndKextdIsNotLookedFor) {
  PreviousBundle(kInstalled);
  driver_.StoreRootReadOnly(1);

  ASSERT_EQ(Install("/"), noErr);

  EXPECT_EQ(clients_.CallsOf(kDriverSelectorSetPreferences).size(), 1u);
  EXPECT_EQ(Calls(), (CallList{
                         "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext",
                         "mv -f /System/Library/Extensions/Mirovane.kext /tmp/OldMirovane.kext",
                         "chown -Rf 0:0 /tmp/Mirovane.kext",
                         "chmod -R go-w,u+w /tmp/Mirovane.kext",
                     }));
  EXPECT_EQ(Summary(HostPath("/tmp/Mirovane.kext/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
}

// A staging copy left behind by an installation that stopped part way must not take
// the new copy inside it (cp -r into an existing folder), or the stale bundle would
// be the one installed.
TEST_F(DriverInstallTest, AStagingCopyLeftBehindIsReplacedNotCopiedInto) {
  WriteBundle("/tmp/Mirovane.kext", "{'CFBundleVersion': '0.9'}");
  ASSERT_TRUE(WriteFile(HostPath("/tmp/Mirovane.kext/stale"), "x"));
  StartKextd();

  ASSERT_EQ(Install("/"), noErr);

  const CallList calls = Calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls.front(), "rm -rf /tmp/Mirovane.kext");
  EXPECT_FALSE(Exists(HostPath(std::string(kInstalled) + "/stale")));
  EXPECT_FALSE(Exists(HostPath(std::string(kInstalled) + "/Mirovane.kext")));
  EXPECT_EQ(Summary(HostPath(std::string(kInstalled) + "/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
}

TEST_F(DriverInstallTest, AnEarlierOldBundleIsRemovedBeforeTheInstalledOneMovesAside) {
  WriteBundle("/tmp/OldMirovane.kext", kSourceBundleInfo);
  ASSERT_TRUE(WriteFile(HostPath("/tmp/OldMirovane.kext/oldest"), "x"));
  PreviousBundle(kInstalled);
  StartKextd();

  ASSERT_EQ(Install("/"), noErr);

  const CallList calls = Calls();
  ASSERT_GE(calls.size(), 2u);
  EXPECT_EQ(calls[1], "rm -rf /tmp/OldMirovane.kext");
  EXPECT_FALSE(Exists(HostPath("/tmp/OldMirovane.kext/oldest")));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
}

TEST_F(DriverInstallTest, BadArgumentsAreRefusedBeforeAnythingIsDone) {
  DriverPrefsRec bad_period = Defaults();
  bad_period.saveCountersPeriod = 120;
  DriverPrefsRec bad_timeout = Defaults();
  bad_timeout.mirrorSecondaryTimeout = 0;
  DriverPrefsRec negative = Defaults();
  negative.mirrorSecondaryTimeout = -15;
  const DriverPrefsRec good = Defaults();
  const std::string long_target = "/Volumes/" + std::string(1000, 'v') + "/";
  struct Case {
    const char* name;
    const DriverPrefsRec* prefs;
    const char* target;
    const char* tool_folder;
  } cases[] = {
      {"no tool folder", &good, "/", nullptr},
      {"empty tool folder", &good, "/", ""},
      {"no preferences", nullptr, "/", tool_folder_.c_str()},
      {"no target", &good, nullptr, tool_folder_.c_str()},
      {"empty target", &good, "", tool_folder_.c_str()},
      {"period not allowed", &bad_period, "/", tool_folder_.c_str()},
      {"time-out not allowed", &bad_timeout, "/", tool_folder_.c_str()},
      {"negative time-out", &negative, "/", tool_folder_.c_str()},
      {"target leaving the machine", &good, "/Volumes/../../", tool_folder_.c_str()},
      {"path beyond 1023 bytes", &good, long_target.c_str(), tool_folder_.c_str()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driver_.InstallDriver(c.prefs, c.target, 0, c.tool_folder), paramErr) << c.name;
  }
  EXPECT_EQ(Calls(), CallList{});
  EXPECT_TRUE(clients_.calls().empty());
}

// One failing step each: the status, and the call the installation stopped at.
struct FailureCase {
  const char* id;
  std::function<void(InstallTest&)> prepare;
  const char* target;
  OSErr status;
  std::string last_call;  // "" when no tool ran
};

void Tool(InstallTest& t, const char* path, const char* name, const char* body) {
  t.ReplaceTool(path, name, body);
}

const FailureCase kFailures[] = {
    {"SourceBundleMissing",
     [](InstallTest& t) { std::filesystem::remove_all(t.tool_folder_ + "Mirovane.kext"); }, "/", 1,
     "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext"},
    {"CopyKilled", [](InstallTest& t) { Tool(t, "/bin/cp", "cp", "kill -TERM $$"); }, "/", paramErr,
     "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext"},
    {"CopyCannotStart",
     [](InstallTest& t) {
       Tool(t, "/bin/cp", "cp", "exit 0");
       ASSERT_EQ(::chmod(t.HostPath("/bin/cp").c_str(), 0644), 0);
     },
     "/", 127, ""},
    {"CopyFails", [](InstallTest& t) { Tool(t, "/bin/cp", "cp", "exit 9"); }, "/", 9,
     "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext"},
    {"NoPropertyList",
     [](InstallTest& t) {
       ASSERT_EQ(::unlink((t.tool_folder_ + "Mirovane.kext/Contents/Info.plist").c_str()), 0);
     },
     "/",
     fnfErr, "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext"},
    {"PropertyListUnreadable",
     [](InstallTest& t) {
       ASSERT_TRUE(WriteFile(t.tool_folder_ + "Mirovane.kext/Contents/Info.plist", "<plist><dict><key>"));
     },
     "/", memFullErr, "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext"},
    {"NoPersonalities", [](InstallTest& t) { t.WriteBundle("", "{'CFBundleVersion': '3.2'}"); }, "/",
     memFullErr, "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext"},
    {"OnlyTheStatusPersonality",
     [](InstallTest& t) { t.WriteBundle("", "{'IOKitPersonalities': {'Mirovane_Status': {}}}"); }, "/",
     memFullErr, "cp -rf TOOL/Mirovane.kext /tmp/Mirovane.kext"},
    {"ChownFails", [](InstallTest& t) { Tool(t, "/usr/sbin/chown", "chown", "exit 3"); }, "/", 3,
     "chown -Rf 0:0 /tmp/Mirovane.kext"},
    {"ChmodKilled", [](InstallTest& t) { Tool(t, "/bin/chmod", "chmod", "kill -TERM $$"); }, "/",
     paramErr, "chmod -R go-w,u+w /tmp/Mirovane.kext"},
    {"MoveIntoPlaceFails", [](InstallTest& t) { Tool(t, "/bin/mv", "mv", "exit 2"); }, "/", 2,
     "mv /tmp/Mirovane.kext /System/Library/Extensions"},
    // A bundle that could not be moved aside is not a failure of its own; the move
    // into its place then fails.
    {"PreviousBundleStaysInTheWay",
     [](InstallTest& t) {
       t.WriteBundle(kInstalled, kSourceBundleInfo);
       Tool(t, "/bin/mv", "mv", "[ \"$1\" = -f ] && exit 1\nexec /bin/mv \"$@\"");
     },
     "/", 1, "mv /tmp/Mirovane.kext /System/Library/Extensions"},
    {"TargetWithoutExtensionsFolder",
     [](InstallTest& t) { std::filesystem::create_directories(t.HostPath("/Volumes/Bare")); },
     "/Volumes/Bare/", fnfErr, "chmod -R go-w,u+w /tmp/Mirovane.kext"},
    {"TouchFails", [](InstallTest& t) { Tool(t, "/usr/bin/touch", "touch", "exit 4"); }, "/", 4,
     "touch /System/Library/Extensions"},
    {"KextdNotRunning",
     [](InstallTest& t) { t.ListProcesses("    1 ??  Ss     0:00.10 /sbin/launchd\n"); }, "/", paramErr,
     "ps axww"},
    {"KextdCannotBeSignalled",
     [](InstallTest& t) { t.ListProcesses("  2000000000 ??  Ss     0:00.02 /usr/sbin/kextd\n"); }, "/",
     paramErr, "ps axww"},
    {"KextdNotRunningForAnotherVolume",
     [](InstallTest& t) {
       t.ListProcesses("");
       std::filesystem::create_directories(t.HostPath("/Volumes/Data/System/Library/Extensions"));
     },
     "/Volumes/Data/", paramErr, "ps axww"},
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.id; }

class DriverInstallFailureTest : public InstallTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DriverInstallFailureTest, StopsAtTheFailingStepWithItsStatus) {
  StartKextd();
  GetParam().prepare(*this);
  const DriverPrefsRec p = Chosen();
  EXPECT_EQ(driver_.InstallDriver(&p, GetParam().target, 0, tool_folder_.c_str()), GetParam().status);
  const CallList calls = Calls();
  EXPECT_EQ(calls.empty() ? "" : calls.back(), GetParam().last_call);
  if (std::string(GetParam().target) == "/") {
    // Earlier steps are not undone: the running driver kept the preferences.
    EXPECT_EQ(clients_.CallsOf(kDriverSelectorSetPreferences).size(), 1u);
  }
  if (GetParam().status != noErr && GetParam().last_call.rfind("ps", 0) != 0) {
    EXPECT_EQ(StopKextd(), SIGTERM) << "kextd was signalled after a failure";
  }
}

INSTANTIATE_TEST_SUITE_P(EveryStep, DriverInstallFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.id; });

TEST_F(DriverInstallTest, AFailedMoveIntoAMissingFolderLeavesTheStagedBundleInTmp) {
  ASSERT_EQ(::mkdir(HostPath("/Volumes/Bare").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(HostPath("/Volumes/Bare/System").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(HostPath("/Volumes/Bare/System/Library").c_str(), 0755), 0);

  EXPECT_EQ(Install("/Volumes/Bare/"), fnfErr);

  // Not renamed into the place of the missing folder.
  EXPECT_FALSE(Exists(HostPath("/Volumes/Bare/System/Library/Extensions")));
  EXPECT_TRUE(Exists(HostPath("/tmp/Mirovane.kext/Contents/Info.plist")));
}

TEST_F(DriverInstallTest, TouchExtensionsFolderReportsTheCommandsOutcome) {
  const std::string folder = HostPath("/System/Library/Extensions");
  const struct timeval long_ago[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(::utimes(folder.c_str(), long_ago), 0);
  EXPECT_EQ(driver_.TouchExtensionsFolder(), noErr);
  EXPECT_EQ(Calls(), CallList{"touch /System/Library/Extensions"});
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_GT(st.st_mtime, 1000000000);

  struct Case {
    const char* body;
    OSErr status;
  } cases[] = {{"exit 5", 5}, {"kill -TERM $$", paramErr}};
  for (const Case& c : cases) {
    ReplaceTool("/usr/bin/touch", "touch", c.body);
    EXPECT_EQ(driver_.TouchExtensionsFolder(), c.status) << c.body;
  }
}

}  // namespace
}  // namespace driver_testing
