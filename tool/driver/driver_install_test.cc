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
#include <thread>
#include <vector>

#include "common/testing/script.h"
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
  // The bytes before `reserved` are treated as one-byte Booleans: a nonzero default becomes 0 and
  // a zero one becomes 1. The two numbers are then set outright to 86400 and 120. These are
  // allowed values that differ from the defaults 3600 and 15, and they overwrite anything the loop
  // did to those fields' bytes.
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

// Fourteen keys, in the order of the record's leading bytes: ExpectedSummary pairs key i with byte
// i of the record.
const char* const kPreferenceKeys[] = {
    "RequirePassword",          "WriteErrorsToConsole",      "RecordSoftErrors",
    "SaveCountersAtShutdown",   "SaveCountersPeriodically",  "SaveCountersOnlyWhenIdle",
    "UseAllDisksForMirrorReads", "AutostartMirrorRebuilds",  "AnimateVolumeIcons",
    "PostDialogOnOutOfSync",    "PostDialogOnRebuildDone",   "PostDialogOnMissingSecondary",
    "PostDialogOnDiskError",    "PostDialogOnRecoverableDiskError"};

// plistlib's summary of the source bundle after an installation with `p`.
std::string ExpectedSummary(const DriverPrefsRec& p, const std::string& driver_version,
                            bool installer_support) {
  // Every fixed line is a value of the source bundle that installation must keep as it was. Only
  // DriverInterfaceVersion, DriverVersion, the optional InstallerSupport and the preferences
  // depend on the arguments.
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
  // The InstallerSupport line is expected only when the installation was called with installer
  // flag 1.
  if (installer_support) lines.push_back(personality + "InstallerSupport bool True");
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  // For example, Defaults() with "1.0" and no installer support gives fourteen Boolean lines from
  // the default bytes, "SaveCountersPeriod int 3600" and "MirrorSecondaryTimeout int 15". All
  // lines are then sorted and each ends with a newline.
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
  // Defaults to Chosen() preferences and installer flag 0, so most tests can tell written
  // preferences from defaults.
  OSErr Install(const char* target, const DriverPrefsRec& p = Chosen(), Boolean installer = 0) {
    return driver_.InstallDriver(&p, target, installer, tool_folder_.c_str());
  }
  // A bundle already installed at machine path `bundle`, marked by a file "previous".
  void PreviousBundle(const std::string& bundle) {
    // The "previous" marker shows where the earlier bundle ended up: moved aside to
    // /tmp/OldMirovane.kext, or left where it was.
    WriteBundle(bundle, kSourceBundleInfo);
    ASSERT_TRUE(WriteFile(HostPath(bundle + "/previous"), "x"));
  }
};

// What an installation must leave behind in no case: its private staging folder, and
// the swap's names among the extensions.
void ExpectNothingLeftOver(InstallTest& t, const std::string& extensions) {
  // `rfind(prefix, 0)` only matches at position 0, so npos means the name does not begin with the
  // staging prefix.
  for (const auto& entry : std::filesystem::directory_iterator(t.HostPath("/tmp"))) {
    EXPECT_EQ(entry.path().filename().string().rfind("Mirovane.install.", 0), std::string::npos)
        << entry.path();
  }
  EXPECT_FALSE(InstallTest::Exists(t.HostPath(extensions + "/.Mirovane.kext.new")));
  EXPECT_FALSE(InstallTest::Exists(t.HostPath(extensions + "/.Mirovane.kext.old")));
}

TEST_F(DriverInstallTest, OntoTheRunningSystemSendsThePreferencesFirstAndSignalsKextdLast) {
  PreviousBundle(kInstalled);
  StartKextd();
  // What the tools had done when the running driver got the preferences.
  CallList calls_when_sent = {"not sent"};
  // `calls_when_sent` starts as {"not sent"}, so if the preferences never arrive the check below
  // fails. An empty list means they reached the running driver before any tool ran.
  clients_.SetResponder(kDriverSelectorSetPreferences, [&](const std::string&, std::string*) {
    calls_when_sent = Calls();
    return platform::kIOReturnSuccess;
  });

  ASSERT_EQ(Install("/"), noErr);

  EXPECT_EQ(calls_when_sent, CallList{});
  const auto sent = clients_.CallsOf(kDriverSelectorSetPreferences);
  ASSERT_EQ(sent.size(), 1u);
  const DriverPrefsRec chosen = Chosen();
  // The driver receives the raw bytes of the record, and the interface keeps the same record as
  // its current preferences.
  EXPECT_EQ(sent[0].input, std::string(reinterpret_cast<const char*>(&chosen), sizeof chosen));
  const DriverPrefsRec current = driver_.ReturnPreferences();
  EXPECT_EQ(std::memcmp(&chosen, &current, sizeof chosen), 0);
  // The moves are renames (one file system): no tool runs for them.
  EXPECT_EQ(Calls(), (CallList{
                         "chown -Rf 0:0 STAGE/Mirovane.kext",
                         "chmod -R go-w,u+w STAGE/Mirovane.kext",
                         "touch /System/Library/Extensions",
                         "ps axww",
                     }));
  // `StopKextd` yields SIGHUP here, the installation's signal. In the tests where kextd is left
  // alone it yields SIGTERM.
  EXPECT_EQ(StopKextd(), SIGHUP);
  EXPECT_EQ(Summary(HostPath(std::string(kInstalled) + "/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
  EXPECT_EQ(ReadFile(HostPath(std::string(kInstalled) + "/Contents/MacOS/Mirovane")), "driver");
  // The earlier bundle moved to /tmp/OldMirovane.kext, and no staged copy stays in /tmp.
  EXPECT_FALSE(Exists(HostPath(std::string(kInstalled) + "/previous")));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
  EXPECT_FALSE(Exists(HostPath("/tmp/Mirovane.kext")));
  ExpectNothingLeftOver(*this, "/System/Library/Extensions");
}

TEST_F(DriverInstallTest, OntoAnotherVolumeEnablesOwnershipMovesItsBundleAsideAndLeavesKextdAlone) {
  const std::string volume_bundle = "/Volumes/Data/System/Library/Extensions/Mirovane.kext";
  PreviousBundle(volume_bundle);
  PreviousBundle(kInstalled);
  StartKextd();

  // Another volume gets no preferences sent to the running driver. It gets vsdbutil first, and its
  // own extensions folder is touched. kextd is still looked for with ps, but never signalled.
  ASSERT_EQ(Install("/Volumes/Data/", Defaults()), noErr);

  EXPECT_TRUE(clients_.CallsOf(kDriverSelectorSetPreferences).empty());
  EXPECT_EQ(Calls(), (CallList{
                         "vsdbutil -a /Volumes/Data/",
                         "chown -Rf 0:0 STAGE/Mirovane.kext",
                         "chmod -R go-w,u+w STAGE/Mirovane.kext",
                         "touch /Volumes/Data/System/Library/Extensions",
                         "ps axww",
                     }));
  EXPECT_EQ(StopKextd(), SIGTERM) << "kextd was signalled";
  EXPECT_EQ(Summary(HostPath(volume_bundle + "/Contents/Info.plist")),
            ExpectedSummary(Defaults(), "1.0", false));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
  // The running system's bundle keeps its marker, since only the volume's bundle was replaced.
  EXPECT_TRUE(Exists(HostPath(std::string(kInstalled) + "/previous"))) << "the running system's bundle";
  ExpectNothingLeftOver(*this, "/Volumes/Data/System/Library/Extensions");
}

// A new volume has no extensions folder yet: it is made (a move onto a missing folder
// would have renamed the bundle "Extensions").
TEST_F(DriverInstallTest, OntoAVolumeWithoutExtensionsFolderMakesTheFolder) {
  // Only /Volumes/Bare/System exists, so the installation must create Library/Extensions itself.
  // With no earlier bundle, nothing is moved aside.
  ASSERT_TRUE(std::filesystem::create_directories(HostPath("/Volumes/Bare/System")));
  StartKextd();

  ASSERT_EQ(Install("/Volumes/Bare/"), noErr);

  EXPECT_EQ(Summary(HostPath("/Volumes/Bare/System/Library/Extensions/Mirovane.kext/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
  EXPECT_FALSE(Exists(HostPath("/tmp/OldMirovane.kext")));
}

TEST_F(DriverInstallTest, OntoTmpLeavesTheBundleInTmpAndNeverMovesAPreviousOneAside) {
  PreviousBundle(kInstalled);
  StartKextd();
  // NumVersion {0x02, 0x10, betaStage, 3} is written as DriverVersion "2.1b3".
  driver_.SetDriverVersion(NumVersion{0x02, 0x10, betaStage, 3});

  // With "/tmp" as target and installer flag 1, the bundle stays in /tmp with InstallerSupport
  // true. The installed bundle is not moved aside and kextd is not signalled, but /tmp is still
  // touched and ps still runs.
  ASSERT_EQ(Install("/tmp", Chosen(), 1), noErr);

  EXPECT_EQ(Calls(), (CallList{
                         "chown -Rf 0:0 STAGE/Mirovane.kext",
                         "chmod -R go-w,u+w STAGE/Mirovane.kext",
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

  // For a folder below /tmp, the bundle is moved into it, leaving nothing at /tmp/Mirovane.kext.
  ASSERT_EQ(Install("/tmp/Kexts"), noErr);

  EXPECT_EQ(Summary(HostPath("/tmp/Kexts/Mirovane.kext/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
  EXPECT_FALSE(Exists(HostPath("/tmp/Mirovane.kext")));
  ExpectNothingLeftOver(*this, "/tmp/Kexts");
}

TEST_F(DriverInstallTest, OntoAMissingFolderBelowTmpIsRefusedWithoutRenamingTheBundle) {
  // A move onto a missing path would have made the bundle itself "/tmp/Missing". Instead the call
  // gives fnfErr, no mv runs, and the folder is not created.
  EXPECT_EQ(Install("/tmp/Missing"), fnfErr);

  EXPECT_FALSE(Exists(HostPath("/tmp/Missing")));
  EXPECT_EQ(CallsOf("mv"), CallList{});
  ExpectNothingLeftOver(*this, "/tmp");
}

TEST_F(DriverInstallTest, WithAReadOnlyRootTheBundleStaysStagedAndKextdIsNotLookedFor) {
  PreviousBundle(kInstalled);
  // This sets the read-only state directly, so no Initialize is needed.
  driver_.StoreRootReadOnly(1);

  ASSERT_EQ(Install("/"), noErr);

  // The running driver still gets the preferences once. Only chown and chmod run: there is no
  // touch and no ps, and the staged bundle stays at /tmp/Mirovane.kext.
  EXPECT_EQ(clients_.CallsOf(kDriverSelectorSetPreferences).size(), 1u);
  EXPECT_EQ(Calls(), (CallList{
                         "chown -Rf 0:0 STAGE/Mirovane.kext",
                         "chmod -R go-w,u+w STAGE/Mirovane.kext",
                     }));
  EXPECT_EQ(Summary(HostPath("/tmp/Mirovane.kext/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
  EXPECT_TRUE(Exists(HostPath(std::string(kInstalled) + "/previous")));
  ExpectNothingLeftOver(*this, "/System/Library/Extensions");
}

// A staging copy left behind by an earlier tool must never be installed, nor take the
// new copy inside it.
TEST_F(DriverInstallTest, AStagingCopyLeftBehindIsRemovedNotInstalled) {
  // This is a leftover at the staging path with version 0.9 and a "stale" file.
  WriteBundle("/tmp/Mirovane.kext", "{'CFBundleVersion': '0.9'}");
  ASSERT_TRUE(WriteFile(HostPath("/tmp/Mirovane.kext/stale"), "x"));
  StartKextd();

  ASSERT_EQ(Install("/"), noErr);

  // The leftover is removed by exactly one "rm -rf". Neither its "stale" file nor a nested
  // Mirovane.kext may show up in the installed bundle.
  EXPECT_EQ(CallsOf("rm"), CallList{"rm -rf /tmp/Mirovane.kext"});
  EXPECT_FALSE(Exists(HostPath("/tmp/Mirovane.kext")));
  EXPECT_FALSE(Exists(HostPath(std::string(kInstalled) + "/stale")));
  EXPECT_FALSE(Exists(HostPath(std::string(kInstalled) + "/Mirovane.kext")));
  EXPECT_EQ(Summary(HostPath(std::string(kInstalled) + "/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
}

// /tmp is everybody's: links planted at the fixed paths name a folder of someone
// else's choosing. They are removed as links; nothing is written through them.
TEST_F(DriverInstallTest, LinksPlantedAtTheFixedPathsAreRemovedNeverFollowed) {
  // Both links point to a folder outside the machine, holding a planted Info.plist.
  platform::testing::TempDir elsewhere;
  ASSERT_TRUE(WriteFile(elsewhere.Sub("Contents/Info.plist"), "planted"));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), HostPath("/tmp/Mirovane.kext").c_str()), 0);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), HostPath("/tmp/OldMirovane.kext").c_str()), 0);
  PreviousBundle(kInstalled);
  StartKextd();

  ASSERT_EQ(Install("/"), noErr);

  // The planted file is unchanged and the folder still holds only Contents. The old bundle's path
  // now holds the real earlier bundle, not the link.
  EXPECT_EQ(ReadFile(elsewhere.Sub("Contents/Info.plist")), "planted");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(elsewhere.path()),
                          std::filesystem::directory_iterator()),
            1);
  EXPECT_FALSE(Exists(HostPath("/tmp/Mirovane.kext")));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
  EXPECT_EQ(Summary(HostPath(std::string(kInstalled) + "/Contents/Info.plist")),
            ExpectedSummary(Chosen(), "1.0", false));
}

// A link put at the fixed path of the old bundle while the installation runs (here by
// touch, after the swap) is replaced, not followed.
TEST_F(DriverInstallTest, ALinkPlantedAtTheOldBundlesPathDuringTheInstallationIsNotFollowed) {
  platform::testing::TempDir elsewhere;
  PreviousBundle(kInstalled);
  StartKextd();
  // The replacement touch first plants the link at /tmp/OldMirovane.kext and then runs the real
  // touch. So the link appears after the earlier bundle was already moved there.
  ReplaceTool("/usr/bin/touch", "touch",
              "ln -s " + common_testing::ShellQuote(elsewhere.path()) + " " +
                  common_testing::ShellQuote(HostPath("/tmp/OldMirovane.kext")) + "\n" + to_host_ +
                  "exec /usr/bin/touch \"$@\"");

  ASSERT_EQ(Install("/"), noErr);

  // Nothing was moved or written into the linked folder; the earlier bundle is still at the fixed
  // path.
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere.path()));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
  ExpectNothingLeftOver(*this, "/System/Library/Extensions");
}

TEST_F(DriverInstallTest, AnEarlierOldBundleIsReplacedByTheOneMovedAside) {
  // This is an older bundle already sitting at the old bundle's path, marked "oldest".
  WriteBundle("/tmp/OldMirovane.kext", kSourceBundleInfo);
  ASSERT_TRUE(WriteFile(HostPath("/tmp/OldMirovane.kext/oldest"), "x"));
  PreviousBundle(kInstalled);
  StartKextd();

  ASSERT_EQ(Install("/"), noErr);

  // The older bundle is removed by one "rm -rf". The bundle just moved aside, marked "previous",
  // takes its place.
  EXPECT_EQ(CallsOf("rm"), CallList{"rm -rf /tmp/OldMirovane.kext"});
  EXPECT_FALSE(Exists(HostPath("/tmp/OldMirovane.kext/oldest")));
  EXPECT_TRUE(Exists(HostPath("/tmp/OldMirovane.kext/previous")));
}

// The driver and the bundle only ever get values they know.
TEST_F(DriverInstallTest, PreferencesAreNormalisedBeforeTheyAreSentOrWritten) {
  StartKextd();
  DriverPrefsRec odd = Defaults();
  // Each odd value is normalized: 0x7F becomes 1, and a period of 120 is not one of 60, 600, 3600
  // or 86400, so it becomes 3600. A timeout of -15 is not 15, 60 or 120, so it becomes 15. The
  // result equals `normal`, which is the defaults with requirePassword set to 1.
  odd.requirePassword = 0x7F;
  odd.saveCountersPeriod = 120;
  odd.mirrorSecondaryTimeout = -15;
  DriverPrefsRec normal = Defaults();
  normal.requirePassword = 1;

  ASSERT_EQ(Install("/", odd), noErr);

  const auto sent = clients_.CallsOf(kDriverSelectorSetPreferences);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].input, std::string(reinterpret_cast<const char*>(&normal), sizeof normal));
  EXPECT_EQ(Summary(HostPath(std::string(kInstalled) + "/Contents/Info.plist")),
            ExpectedSummary(normal, "1.0", false));
}

TEST_F(DriverInstallTest, BadArgumentsAreRefusedBeforeAnythingIsDone) {
  const DriverPrefsRec good = Defaults();
  // 9 + 1000 + 1 = 1010 bytes. Appending "System/Library/Extensions" (25 bytes) gives 1035, past
  // the 1024-byte buffers.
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
      {"relative target", &good, "Volumes/Data/", tool_folder_.c_str()},
      {"target leaving the machine", &good, "/Volumes/../../", tool_folder_.c_str()},
      {"tmp target leaving the machine", &good, "/tmp/../../etc", tool_folder_.c_str()},
      {"path beyond 1023 bytes", &good, long_target.c_str(), tool_folder_.c_str()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(driver_.InstallDriver(c.prefs, c.target, 0, c.tool_folder), paramErr) << c.name;
  }
  // No tool ran and the driver got no call, so every argument was checked before the first step.
  EXPECT_EQ(Calls(), CallList{});
  EXPECT_TRUE(clients_.calls().empty());
}

// One failing step each: the status, the call the installation stopped at, and
// whether the bundle installed before is still the one installed.
struct FailureCase {
  const char* id;
  std::function<void(InstallTest&)> prepare;
  const char* target;
  OSErr status;
  // The expected status comes in several kinds: a tool's exit status (3, 4, 127), a status of the
  // installation's own (1, fnfErr, memFullErr), or paramErr for a tool killed by a signal or for a
  // kextd that cannot be told.
  std::string last_call;  // "" when no tool ran
  bool previous_kept = true;
};

// Lets the case table's lambdas replace a tool through the fixture they receive.
void Tool(InstallTest& t, const char* path, const char* name, const std::string& body) {
  t.ReplaceTool(path, name, body);
}

const FailureCase kFailures[] = {
    {"SourceBundleMissing",
     [](InstallTest& t) { std::filesystem::remove_all(t.tool_folder_ + "Mirovane.kext"); }, "/", 1, ""},
    {"SourceBundleIsALink",
     [](InstallTest& t) {
       std::filesystem::rename(t.tool_folder_ + "Mirovane.kext", t.tool_folder_ + "Real.kext");
       std::filesystem::create_directory_symlink(t.tool_folder_ + "Real.kext", t.tool_folder_ + "Mirovane.kext");
     },
     "/", 1, ""},
    {"NoPropertyList",
     [](InstallTest& t) {
       ASSERT_EQ(::unlink((t.tool_folder_ + "Mirovane.kext/Contents/Info.plist").c_str()), 0);
     },
     "/", fnfErr, ""},
    {"PropertyListUnreadable",
     [](InstallTest& t) {
       ASSERT_TRUE(WriteFile(t.tool_folder_ + "Mirovane.kext/Contents/Info.plist", "<plist><dict><key>"));
     },
     "/", memFullErr, ""},
    {"NoPersonalities", [](InstallTest& t) { t.WriteBundle("", "{'CFBundleVersion': '3.2'}"); }, "/",
     memFullErr, ""},
    {"OnlyTheStatusPersonality",
     [](InstallTest& t) { t.WriteBundle("", "{'IOKitPersonalities': {'Mirovane_Status': {}}}"); }, "/",
     memFullErr, ""},
    {"ChownFails", [](InstallTest& t) { Tool(t, "/usr/sbin/chown", "chown", "exit 3"); }, "/", 3,
     "chown -Rf 0:0 STAGE/Mirovane.kext"},
    {"ChmodKilled", [](InstallTest& t) { Tool(t, "/bin/chmod", "chmod", "kill -TERM $$"); }, "/",
     paramErr, "chmod -R go-w,u+w STAGE/Mirovane.kext"},
    {"ChmodCannotStart",
     [](InstallTest& t) {
       // The script is valid but loses its execute bit, so chmod cannot start. The last recorded
       // call is therefore chown, and the status is 127.
       Tool(t, "/bin/chmod", "chmod", "exit 0");
       ASSERT_EQ(::chmod(t.HostPath("/bin/chmod").c_str(), 0644), 0);
     },
     "/", 127, "chown -Rf 0:0 STAGE/Mirovane.kext"},
    // A folder on the way to the extensions that is a link (here to the running
    // system's) is not followed.
    {"VolumeFolderIsALink",
     [](InstallTest& t) {
       std::filesystem::create_directories(t.HostPath("/Volumes/Linked"));
       // From /Volumes/Linked, "../../System" names the running system's System folder. Following
       // it would put the volume's bundle among the running system's extensions.
       std::filesystem::create_directory_symlink("../../System", t.HostPath("/Volumes/Linked/System"));
     },
     "/Volumes/Linked/", fnfErr, "chmod -R go-w,u+w STAGE/Mirovane.kext"},
    {"TargetVolumeMissing", [](InstallTest&) {}, "/Volumes/Gone/", fnfErr,
     "chmod -R go-w,u+w STAGE/Mirovane.kext"},
    {"TouchFails", [](InstallTest& t) { Tool(t, "/usr/bin/touch", "touch", "exit 4"); }, "/", 4,
     "touch /System/Library/Extensions"},
    {"KextdNotRunning",
     [](InstallTest& t) { t.ListProcesses("    1 ??  Ss     0:00.10 /sbin/launchd\n"); }, "/", paramErr,
     "touch /System/Library/Extensions"},
    {"KextdNotRunningForAnotherVolume",
     [](InstallTest& t) {
       t.ListProcesses("");
       std::filesystem::create_directories(t.HostPath("/Volumes/Data/System/Library/Extensions"));
     },
     "/Volumes/Data/", paramErr, "touch /Volumes/Data/System/Library/Extensions"},
    {"KextdCannotBeSignalled",
     [](InstallTest& t) { t.ListProcesses("  2000000000 ??  Ss     0:00.02 /usr/sbin/kextd\n"); }, "/",
     paramErr, "touch /System/Library/Extensions"},
};

// Makes gtest print a case by its id rather than by its bytes.
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.id; }

class DriverInstallFailureTest : public InstallTest,
                                 public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DriverInstallFailureTest, StopsAtTheFailingStepWithItsStatusAndKeepsTheInstalledDriver) {
  const FailureCase& c = GetParam();
  // The volume is the target without its trailing "/": "/" gives "" and "/Volumes/Data/" gives
  // "/Volumes/Data". The installed path is the volume followed by kInstalled.
  const std::string volume = std::string(c.target) == "/" ? "" : std::string(c.target, strlen(c.target) - 1);
  const std::string installed = volume + kInstalled;
  // This is decided before `prepare` runs. For "/Volumes/Gone/" it is false, so the bundle checks
  // below are skipped.
  const bool volume_there = volume.empty() || Exists(HostPath(volume));
  StartKextd();
  c.prepare(*this);
  // An earlier bundle is put in place only where an extensions folder exists, or on the running
  // system.
  if (Exists(HostPath(volume + "/System/Library/Extensions")) || volume.empty()) {
    WriteBundle(installed, kSourceBundleInfo);
    ASSERT_TRUE(WriteFile(HostPath(installed + "/previous"), "x"));
  }
  const DriverPrefsRec p = Chosen();
  EXPECT_EQ(driver_.InstallDriver(&p, c.target, 0, tool_folder_.c_str()), c.status);
  const CallList calls = Calls();
  // The last tool call recorded, or "" when none ran, must be the step the case names.
  EXPECT_EQ(calls.empty() ? "" : calls.back(), c.last_call);
  if (volume.empty()) {
    // The running driver got the preferences first; that is not taken back.
    EXPECT_EQ(clients_.CallsOf(kDriverSelectorSetPreferences).size(), 1u);
  }
  if (volume_there) {
    EXPECT_EQ(Exists(HostPath(installed + "/previous")), c.previous_kept);
    EXPECT_TRUE(Exists(HostPath(installed + "/Contents/Info.plist")));
    ExpectNothingLeftOver(*this, volume + "/System/Library/Extensions");
  }
  // Every case fails, so kextd must have received no signal until StopKextd.
  if (c.status != noErr) {
    EXPECT_EQ(StopKextd(), SIGTERM) << "kextd was signalled after a failure";
  }
}

// Each instance is named by its case id, for example
// EveryStep/DriverInstallFailureTest.TouchFails/0.
INSTANTIATE_TEST_SUITE_P(EveryStep, DriverInstallFailureTest, ::testing::ValuesIn(kFailures),
                         [](const ::testing::TestParamInfo<FailureCase>& param) { return param.param.id; });

// Two installations at once (a disc's thread and the application's command) would
// share nothing but the fixed paths; they run one after the other.
TEST_F(DriverInstallTest, ConcurrentInstallationsBothCompleteWithOneBundleInstalled) {
  StartKextd();
  // The other thread installs the defaults while this one installs Chosen(). Both must succeed,
  // leaving one bundle with nothing nested in it and no staging folder or swap name behind.
  std::thread other([&] { EXPECT_EQ(Install("/", Defaults()), noErr); });
  EXPECT_EQ(Install("/"), noErr);
  other.join();
  EXPECT_TRUE(Exists(HostPath(std::string(kInstalled) + "/Contents/Info.plist")));
  EXPECT_FALSE(Exists(HostPath(std::string(kInstalled) + "/Mirovane.kext")));
  ExpectNothingLeftOver(*this, "/System/Library/Extensions");
}

TEST_F(DriverInstallTest, TouchExtensionsFolderReportsTheCommandsOutcome) {
  const std::string folder = HostPath("/System/Library/Extensions");
  // This sets both times of the folder to 1000000000 seconds, so a successful touch must move the
  // modification time past it.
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
