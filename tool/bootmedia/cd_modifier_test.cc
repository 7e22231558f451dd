/*
 * Tests TCD_Modifier against a fake host whose machine paths resolve under a temporary root. rm
 * and cp are shell scripts running the host's tools on rewritten paths; vsdbutil, bless and
 * hdiutil only append their arguments to a log. A fixture builds a disc with a version file, a
 * two-entry cache, a postflight and a bless, and a copying driver records each installation. Each
 * test sends a request, waits with WaitForDiscThreads, then checks the single logged event, the
 * log of tool calls and the files on the disc or the running system.
 */
#include "tool/bootmedia/cd_modifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/script.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"
#include "tool/bootmedia/testing/mkext_python.h"
#include "tool/driver/driver_interface.h"
#include "tool/driver/driver_records.h"
#include "tool/model/mirovane_error.h"
#include "tool/model/user_event_log.h"
#include "tool/volumes/file_system_commands.h"

namespace {

using bootmedia_testing::InfoPlist;
using bootmedia_testing::ReadCacheWithPython;
using bootmedia_testing::WriteCacheWithPython;
using common_testing::ShellQuote;
using common_testing::WriteShellScript;
using nlohmann::json;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// The identifier written into the tool folder's bundle; the tests look for it as the third cache
// entry, after the disc's two.
constexpr char kDriverId[] = "com.mirovane.driver.Mirovane";
constexpr char kDisc[] = "/Volumes/Disc";
// The script fragments are fixed texts, so the expected launcher and postflight can be assembled
// exactly from them.
constexpr char kScript2[] = "#!/bin/sh\n# starts the application\nAPP=";
constexpr char kScript3[] = "\nif [ -d \"$APP\" ]; then /usr/bin/open \"$APP\"; fi\n";
constexpr char kScript4[] = "/usr/sbin/mirovane-postflight \"$3\" || exit 1\n";
constexpr char kWrapper[] = "#!/bin/sh\n# the boot tool wrapper\nexec /usr/sbin/bless_orig \"$@\"\n";
constexpr char kOriginalBless[] = "#!/bin/sh\n# the system's bless\n";

// A driver whose installation copies the tool folder's bundle where the real one puts
// it (the disc's extensions folder, or into a /tmp folder) and notes each call.
class CopyingDriver : public TDriverInterface {
 public:
  // Records the target, "installer" when asked and the secondary timeout for each call. A target
  // outside /tmp is a disc root ending in "/" and gets the extensions folder appended. realpath
  // must give back the same path, so any link on the way makes the call fail, as the tests expect
  // of the real driver.
  OSErr InstallDriver(const DriverPrefsRec* preferences, const char* target, Boolean installerSupport,
                      const char* toolFolder) override {
    calls.push_back(std::string(target) + (installerSupport ? " installer" : "") + " timeout=" +
                    std::to_string(preferences->mirrorSecondaryTimeout));
    std::string destination = target;
    if (destination.rfind("/tmp", 0) != 0) destination += "System/Library/Extensions";
    const std::string host = platform::GetHost().paths().Resolve(destination);
    // As the real one, never through a link on the way.
    char* real = ::realpath(host.c_str(), nullptr);
    const bool direct = real != nullptr && host == real;
    std::free(real);
    if (!direct) return paramErr;
    // touch dates the destination folder after the copy; the utility test compares the cache's
    // time with that folder's.
    const std::string command = "cp -R " + ShellQuote(std::string(toolFolder) + "Mirovane.kext") + " " +
                                ShellQuote(host) + " && touch " + ShellQuote(host);
    return std::system(command.c_str()) == 0 ? noErr : paramErr;
  }
  std::vector<std::string> calls;
};

// The timeout the modifier's defaults give, for comparing with the driver's notes.
std::string DefaultTimeout() {
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  return std::to_string(preferences.mirrorSecondaryTimeout);
}

class CDModifierTest : public ::testing::Test {
 protected:
  CDModifierTest() {
    log_ = tool_.Sub("calls.log");
    // System tools: rm and cp are the host's given the machine's paths (every absolute
    // argument placed under the root); vsdbutil, bless and hdiutil log.
    const std::string to_host = "for a do shift; case \"$a\" in /*) set -- \"$@\" " + ShellQuote(host_.root()) +
                                "\"$a\";; *) set -- \"$@\" \"$a\";; esac; done\n";
    Tool("/bin/rm", to_host + "exec /bin/rm \"$@\"");
    Tool("/bin/cp", to_host + "exec /bin/cp \"$@\"");
    Tool("/usr/sbin/vsdbutil", LogLine("vsdbutil"));
    Tool("/usr/sbin/bless", LogLine("bless"));
    // HDIUTIL_STATUS lets a test choose hdiutil's exit status; 0 when unset.
    Tool("/usr/bin/hdiutil", LogLine("hdiutil") + "exit ${HDIUTIL_STATUS:-0}\n");
    // The tool's folder.
    folder_ = tool_.path() + "/";
    EXPECT_TRUE(WriteFile(folder_ + "script1", "#!/bin/sh\n# after the window server\n"));
    EXPECT_TRUE(WriteFile(folder_ + "script2", kScript2));
    EXPECT_TRUE(WriteFile(folder_ + "script3", kScript3));
    EXPECT_TRUE(WriteFile(folder_ + "script4", kScript4));
    EXPECT_TRUE(WriteFile(folder_ + "MirovaneBless", kWrapper));
    EXPECT_TRUE(WriteFile(folder_ + "Mirovane.kext/Contents/Info.plist", InfoPlist(kDriverId, "3.1", "Mirovane")));
    // An executable body of 20004 bytes, enough for the cache to hold real content.
    EXPECT_TRUE(WriteFile(folder_ + "Mirovane.kext/Contents/MacOS/Mirovane", std::string(20000, '\x60') + "code"));

    FileSystemCommandsSetup setup;
    fileSystem_ = std::make_unique<TSystemFileSystemCommands>(std::move(setup));
    CDModifierServices services;
    services.driver = &driver_;
    services.eventLog = &events_;
    services.fileSystem = fileSystem_.get();
    services.toolFolder = [this] { return folder_; };
    // Only kDisc is a mount point. Being a volume root also depends on discMounted_, which a test
    // clears to make the disc vanish before its thread runs.
    services.isMountPoint = [](const std::string& root) { return root == kDisc; };
    services.isVolumeRoot = [this](const std::string& root) { return root == kDisc && discMounted_.load(); };
    services.ownerUser = ::getuid();
    services.ownerGroup = ::getgid();
    modifier_ = std::make_unique<TCD_Modifier>(std::move(services));
  }

  // The fake root is stripped from the logged text, so logs show machine paths such as
  // "/Volumes/Disc".
  std::string LogLine(const std::string& name) {
    return "printf '%s\\n' " + ShellQuote(name) + "\" $*\" | sed -e " + ShellQuote("s|" + host_.root() + "||g") +
           " >> " + ShellQuote(log_) + "\n";
  }
  void Tool(const std::string& machinePath, const std::string& body) {
    ASSERT_TRUE(WriteShellScript(host_.Resolve(machinePath), body));
  }
  // A trailing space on the prefix keeps "bless" from matching "bless_orig".
  std::vector<std::string> Calls(const std::string& name) {
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(log_));
    for (std::string line; std::getline(lines, line);) {
      if (line.rfind(name + " ", 0) == 0) calls.push_back(line);
    }
    return calls;
  }
  std::string Disc(const std::string& relative) { return host_.Resolve(std::string(kDisc) + "/" + relative); }

  // A disc of `version` with a cache of two extensions, the installer's postflight,
  // the system's bless, a welcome folder, an application and a product folder.
  void MakeDisc(const std::string& version) {
    ASSERT_EQ(::system(("mkdir -p " + ShellQuote(Disc("System/Library/Extensions")) + " " +
                        ShellQuote(Disc("System/Library/CoreServices")) + " " + ShellQuote(Disc("etc")) + " " +
                        ShellQuote(Disc("usr/sbin")) + " " + ShellQuote(Disc("Applications/App.app")) + " " +
                        ShellQuote(Disc("Welcome to Mac OS X")) + " " + ShellQuote(Disc("Mirovane Extras")))
                           .c_str()),
              0);
    ASSERT_TRUE(WriteFile(Disc("System/Library/CoreServices/SystemVersion.plist"),
                          "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>ProductVersion</key><string>" +
                              version + "</string></dict></plist>"));
    std::string out;
    ASSERT_TRUE(WriteCacheWithPython(Disc("System/Library/Extensions.mkext"),
                                     {{"kexts", json::array({{{"id", "com.example.a"}, {"module_seed", 1},
                                                              {"module_size", 5000}},
                                                             {{"id", "com.example.b"}}})}},
                                     &out))
        << out;
    ASSERT_TRUE(WriteFile(Disc(kDiscPostflightBelowRoot), "#!/bin/sh\necho installing\nexit 0\n"));
    ASSERT_TRUE(WriteFile(Disc("usr/sbin/bless"), kOriginalBless));
  }

  std::vector<MirovaneEventRec> Events() {
    DiskVolumeListHeaderRec header{};
    MirovaneEventRec* list = nullptr;
    std::vector<MirovaneEventRec> events;
    // The list is copied out before ReleaseEventList, which runs even when creating the list
    // failed.
    if (events_.CreateEventList(&header, &list) == noErr && list != nullptr) {
      events.assign(list, list + header.eventCount);
    }
    events_.ReleaseEventList();
    return events;
  }
  void ExpectOneEvent(uint32_t command, int32_t error) {
    const std::vector<MirovaneEventRec> events = Events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].command, command);
    EXPECT_EQ(events[0].error, error);
  }

  // sh -n reads the whole script for syntax without running any of it.
  static bool ShellAccepts(const std::string& path) {
    return std::system(("sh -n " + ShellQuote(path)).c_str()) == 0;
  }

  // The record is zeroed and strncpy copies at most size - 1 bytes, so the last byte stays a
  // terminator however long the text.
  static RootOperationsForModifying_CD_Rec Modifying(const std::string& root, const std::string& label) {
    RootOperationsForModifying_CD_Rec rec{};
    std::strncpy(rec.root, root.c_str(), sizeof rec.root - 1);
    std::strncpy(rec.label, label.c_str(), sizeof rec.label - 1);
    return rec;
  }
  static RootOperationsForMirovane_CD_Rec StandAlone(const std::string& path, uint32_t variant) {
    RootOperationsForMirovane_CD_Rec rec{};
    rec.variant = variant;
    std::strncpy(rec.path, path.c_str(), sizeof rec.path - 1);
    std::strncpy(rec.label, "Boot Disc", sizeof rec.label - 1);
    return rec;
  }

  // Atomic because the disc threads read it through isVolumeRoot while the test thread sets it.
  std::atomic<bool> discMounted_{true};  // what the disc threads see
  platform::testing::FakeHost host_;
  TempDir tool_;
  std::string folder_;
  std::string log_;
  CopyingDriver driver_;
  TUserEventLog events_;
  std::unique_ptr<TSystemFileSystemCommands> fileSystem_;
  std::unique_ptr<TCD_Modifier> modifier_;
};

TEST_F(CDModifierTest, AUtilityDiscGetsTheDriverInItsCacheDatedAfterItsExtensionsAndIsBlessed) {
  MakeDisc("10.4.8");
  const RootOperationsForModifying_CD_Rec rec = Modifying(kDisc, "Utility");
  ASSERT_EQ(modifier_->HandlePerformUtility_CD_OperationsCommand(&rec), noErr);
  modifier_->WaitForDiscThreads();
  ExpectOneEvent(kCmdUtilityCDOperations, kMirovaneNoError);
  // The utility disc gets exactly one installation, on the disc, with the default timeout.
  EXPECT_EQ(driver_.calls, std::vector<std::string>{"/Volumes/Disc/ timeout=" +
                                                    DefaultTimeout()})
      << "defaults expected";
  const json cache = ReadCacheWithPython(Disc("System/Library/Extensions.mkext"));
  ASSERT_FALSE(cache.is_null());
  // The disc's two extensions plus the driver make three.
  ASSERT_EQ(cache["count"], 3);
  EXPECT_EQ(cache["kexts"][2]["id"], kDriverId);
  struct stat folder {};
  struct stat file {};
  ASSERT_EQ(::stat(Disc("System/Library/Extensions").c_str(), &folder), 0);
  ASSERT_EQ(::stat(Disc("System/Library/Extensions.mkext").c_str(), &file), 0);
  // The cache must be dated exactly one second after the extensions folder, which the driver
  // touched last; nanoseconds are compared only down to whole microseconds.
  EXPECT_EQ(file.st_mtim.tv_sec, folder.st_mtim.tv_sec + 1);
  EXPECT_EQ(file.st_mtim.tv_nsec, folder.st_mtim.tv_nsec / 1000 * 1000);
  EXPECT_EQ(Calls("bless"),
            std::vector<std::string>{"bless -folder /Volumes/Disc/System/Library/CoreServices/ -label Utility"});
  // vsdbutil, reached through TakeOwnership, is called once with "-a" and the machine path.
  EXPECT_EQ(Calls("vsdbutil"), std::vector<std::string>{"vsdbutil -a /Volumes/Disc"});
}

struct InstallCase {
  const char* version;
  bool older;  // 10.3: the driver on the disc, the postflight and the wrapper
};

TEST_F(CDModifierTest, AnInstallDiscIsPreparedByItsMajorAndMinorVersion) {
  for (const InstallCase& c : {InstallCase{"10.3.9", true}, InstallCase{"10.4.8", false},
                               InstallCase{"10.4.11", false}}) {
    SCOPED_TRACE(c.version);
    // Disc and log are removed so each version starts fresh; the fixture's services stay the same
    // across cases.
    ASSERT_EQ(std::system(("rm -rf " + ShellQuote(host_.Resolve(kDisc)) + " " + ShellQuote(log_)).c_str()), 0);
    driver_.calls.clear();
    MakeDisc(c.version);
    const RootOperationsForModifying_CD_Rec rec = Modifying(kDisc, "Install");
    ASSERT_EQ(modifier_->HandlePerformMacOSX_Install_CD_OperationsCommand(&rec), noErr);
    modifier_->WaitForDiscThreads();
    ExpectOneEvent(kCmdInstallCDOperations, kMirovaneNoError);
    const std::string timeout = DefaultTimeout();
    if (c.older) {
      // Before 10.4 the driver goes onto the disc, then into the staging folder with installer
      // support; from 10.4 on, only into the staging folder.
      EXPECT_EQ(driver_.calls, (std::vector<std::string>{"/Volumes/Disc/ timeout=" + timeout,
                                                         "/tmp/Mirovane_Kexts installer timeout=" + timeout}));
      const std::string postflight = ReadFile(Disc(kDiscPostflightBelowRoot));
      // script4 sits right after the first line of the original postflight.
      EXPECT_EQ(postflight, std::string("#!/bin/sh\n") + kScript4 + "echo installing\nexit 0\n");
      EXPECT_TRUE(ShellAccepts(Disc(kDiscPostflightBelowRoot)));
      EXPECT_EQ(ReadFile(Disc("usr/sbin/bless_orig")), kOriginalBless);
      EXPECT_EQ(ReadFile(Disc("usr/sbin/bless")), kWrapper);
      // A second time keeps the system's own tool.
      EXPECT_TRUE(modifier_->AddMVBlessTool(kDisc));
      EXPECT_EQ(ReadFile(Disc("usr/sbin/bless_orig")), kOriginalBless);
    } else {
      EXPECT_EQ(driver_.calls, std::vector<std::string>{"/tmp/Mirovane_Kexts timeout=" + timeout});
      EXPECT_EQ(ReadFile(Disc(kDiscPostflightBelowRoot)), "#!/bin/sh\necho installing\nexit 0\n");
      EXPECT_EQ(ReadFile(Disc("usr/sbin/bless")), kOriginalBless);
      EXPECT_NE(::access(Disc("usr/sbin/bless_orig").c_str(), F_OK), 0);
    }
    const json cache = ReadCacheWithPython(Disc("System/Library/Extensions.mkext"));
    ASSERT_FALSE(cache.is_null());
    EXPECT_EQ(cache["kexts"][2]["id"], kDriverId);
    // The staging folder is gone after each operation.
    EXPECT_NE(::access(host_.Resolve(kKextsStagingFolder).c_str(), F_OK), 0);
  }
}

TEST_F(CDModifierTest, AStandAloneDiscLaunchesItsApplicationThroughAScriptTheShellAccepts) {
  MakeDisc("10.4.8");
  // The application's folder name holds a single quote, double quotes and "$(x)" to test the
  // launcher's quoting.
  ASSERT_EQ(::mkdir(Disc("Applications/Bob's \"App\" $(x).app").c_str(), 0755), 0);
  const RootOperationsForMirovane_CD_Rec rec =
      StandAlone("/Volumes/Disc/Applications/Bob's \"App\" $(x).app", 1);
  ASSERT_EQ(modifier_->HandlePerformMirovane_CD_OperationsCommand(&rec), noErr);
  modifier_->WaitForDiscThreads();
  ExpectOneEvent(kCmdMirovaneCDOperations, kMirovaneNoError);
  const std::string launcher = Disc("etc/rc.launchapp");
  EXPECT_EQ(ReadFile(launcher),
            std::string(kScript2) + "'/Applications/Bob'\\''s \"App\" $(x).app'" + kScript3);
  EXPECT_TRUE(ShellAccepts(launcher));
  // The variable holds the path exactly.
  const std::string echoed = tool_.Sub("echoed");
  // The launcher is sourced in a shell of its own and APP is printed to a file, so the comparison
  // sees the value the shell assigned, not the script's text.
  ASSERT_EQ(std::system(("sh -c " + ShellQuote(". " + ShellQuote(launcher) + " >/dev/null 2>&1; printf %s \"$APP\" > " +
                                               ShellQuote(echoed)))
                            .c_str()),
            0);
  EXPECT_EQ(ReadFile(echoed), "/Applications/Bob's \"App\" $(x).app");
  EXPECT_TRUE(ShellAccepts(Disc("etc/rc.cdrom.postWS")));
  // Variant 1 removes the product folder; the welcome folder goes too.
  EXPECT_NE(::access(Disc("Mirovane Extras").c_str(), F_OK), 0);
  EXPECT_NE(::access(Disc("Welcome to Mac OS X").c_str(), F_OK), 0);
  EXPECT_EQ(driver_.calls, std::vector<std::string>{"/Volumes/Disc/ timeout=120"});
  EXPECT_EQ(ReadCacheWithPython(Disc("System/Library/Extensions.mkext"))["count"], 3);
  // Nothing went through /tmp.
  EXPECT_NE(::access(host_.Resolve("/tmp/MirovaneText").c_str(), F_OK), 0);
}

TEST_F(CDModifierTest, AStandAloneDiscWhoseApplicationTheTrimmingRemovedFails) {
  MakeDisc("10.4.8");
  // Variant 0 removes /Applications, and the application with it.
  const RootOperationsForMirovane_CD_Rec rec = StandAlone("/Volumes/Disc/Applications/App.app", 0);
  ASSERT_EQ(modifier_->HandlePerformMirovane_CD_OperationsCommand(&rec), noErr);
  modifier_->WaitForDiscThreads();
  ExpectOneEvent(kCmdMirovaneCDOperations, kMirovaneErrNotFound);
  EXPECT_NE(::access(Disc("etc/rc.launchapp").c_str(), F_OK), 0);
  EXPECT_TRUE(driver_.calls.empty());
}

TEST_F(CDModifierTest, RequestsNamingNoMountedDiscStartNothingAndLogTheirFailure) {
  MakeDisc("10.4.8");
  struct Case {
    const char* name;
    std::string path;
  };
  // Each path is sent as both a utility and an install request; both start, and both log an error
  // event.
  const Case cases[] = {
      {"not a mount point", "/Volumes/Other"},
      {"the running system", "/"},
      {"dot-dot inside", "/Volumes/Disc/../Disc"},
      {"relative", "Volumes/Disc"},
      {"control character", "/Volumes/Disc\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RootOperationsForModifying_CD_Rec rec = Modifying(c.path, "L");
    ASSERT_EQ(modifier_->HandlePerformUtility_CD_OperationsCommand(&rec), noErr);
    ASSERT_EQ(modifier_->HandlePerformMacOSX_Install_CD_OperationsCommand(&rec), noErr);
    modifier_->WaitForDiscThreads();
    const std::vector<MirovaneEventRec> events = Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].error, kMirovaneErrNotFound);
    EXPECT_EQ(events[1].error, kMirovaneErrNotFound);
  }
  // Stand-alone: the application must lie inside the disc; a path needs three "/".
  for (const char* path : {"/Volumes/Disc/Applications/../../../etc/App.app", "/Volumes/Disc",
                           "/Volumes/Other/App.app"}) {
    SCOPED_TRACE(path);
    const RootOperationsForMirovane_CD_Rec rec = StandAlone(path, 1);
    ASSERT_EQ(modifier_->HandlePerformMirovane_CD_OperationsCommand(&rec), noErr);
    modifier_->WaitForDiscThreads();
    ExpectOneEvent(kCmdMirovaneCDOperations, kMirovaneErrNotFound);
  }
  // An unterminated field.
  RootOperationsForModifying_CD_Rec full{};
  // All 1024 bytes are "a", so the root field holds no terminator.
  std::memset(full.root, 'a', sizeof full.root);
  ASSERT_EQ(modifier_->HandlePerformUtility_CD_OperationsCommand(&full), noErr);
  modifier_->WaitForDiscThreads();
  ExpectOneEvent(kCmdUtilityCDOperations, kMirovaneErrNotFound);
  EXPECT_TRUE(driver_.calls.empty());
  // No vsdbutil call: nothing ran as far as TakeOwnership.
  EXPECT_TRUE(Calls("vsdbutil").empty());
}

TEST_F(CDModifierTest, AFailureLeavesTheDiscsFilesIntactAndPlantedLinksAreNotFollowed) {
  MakeDisc("10.3.9");
  // No cache on the disc: the operation fails after installing, the rest untouched.
  ASSERT_EQ(::unlink(Disc("System/Library/Extensions.mkext").c_str()), 0);
  // A link planted at the staging folder's path, pointing at a folder of someone's.
  TempDir elsewhere;
  ASSERT_TRUE(WriteFile(elsewhere.Sub("keep"), "mine"));
  ASSERT_EQ(::mkdir(host_.Resolve("/tmp").c_str(), 0777) == 0 || errno == EEXIST, true);
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), host_.Resolve(kKextsStagingFolder).c_str()), 0);
  const RootOperationsForModifying_CD_Rec rec = Modifying(kDisc, "Install");
  ASSERT_EQ(modifier_->HandlePerformMacOSX_Install_CD_OperationsCommand(&rec), noErr);
  modifier_->WaitForDiscThreads();
  // With no cache, CreateNewMKextCache fails after both installations, so the postflight, the
  // wrapper and bless are never reached.
  ExpectOneEvent(kCmdInstallCDOperations, kMirovaneErrNotFound);
  EXPECT_EQ(ReadFile(elsewhere.Sub("keep")), "mine");
  // The driver never wrote through the link: the staging folder was made fresh once the link was
  // removed.
  EXPECT_FALSE(std::ifstream(elsewhere.Sub("Mirovane.kext/Contents/Info.plist")).good());
  EXPECT_EQ(ReadFile(Disc(kDiscPostflightBelowRoot)), "#!/bin/sh\necho installing\nexit 0\n");
  EXPECT_EQ(ReadFile(Disc("usr/sbin/bless")), kOriginalBless);
  EXPECT_TRUE(Calls("bless").empty());
  // The final cleanup removed the staging folder even though the operation failed.
  EXPECT_NE(::access(host_.Resolve(kKextsStagingFolder).c_str(), F_OK), 0);
}

// One disc folder replaced by a link into the running system, and the files there that must not
// change.
struct PlantedLinkCase {
  const char* name;
  const char* version;
  const char* link;        // made on the disc as `link -> ../../link`
  bool standAlone;         // a stand-alone disc; else an install disc
  const char* running[3];  // the running system's files that must stay as they are
};

TEST_F(CDModifierTest, ADiscLinkingIntoTheRunningSystemLeavesItsFilesAloneAndFails) {
  const PlantedLinkCase cases[] = {
      {"System on a 10.4.8 install disc", "10.4.8", "System", false,
       {"System/Library/Extensions.mkext", "System/Library/CoreServices/SystemVersion.plist", nullptr}},
      {"usr on a 10.3.9 install disc", "10.3.9", "usr", false, {"usr/sbin/bless", nullptr, nullptr}},
      {"etc on a stand-alone disc", "10.4.8", "etc", true, {"etc/hosts", nullptr, nullptr}},
  };
  for (const PlantedLinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the disc, the log and the fake running system's /System and /etc, so each case
    // builds its own.
    ASSERT_EQ(std::system(("rm -rf " + ShellQuote(host_.Resolve(kDisc)) + " " + ShellQuote(log_) + " " +
                           ShellQuote(host_.Resolve("/System")) + " " + ShellQuote(host_.Resolve("/etc")))
                              .c_str()),
              0);
    driver_.calls.clear();
    // The running system: a cache, a version file, a hosts file (its bless is the stand-in).
    MakeDisc(c.version);
    // The running system gets a copy of the disc's System folder, giving it a cache and a version
    // file of its own.
    ASSERT_EQ(std::system(("cp -R " + ShellQuote(Disc("System")) + " " + ShellQuote(host_.Resolve("/System")))
                              .c_str()),
              0);
    ASSERT_TRUE(WriteFile(host_.Resolve("/etc/hosts"), "127.0.0.1 localhost\n"));
    // The disc's own folder gives way to a link into the running system.
    ASSERT_EQ(std::system(("rm -rf " + ShellQuote(Disc(c.link))).c_str()), 0);
    // From /Volumes/Disc, "../../System" resolves to /System under the fake root, which is the
    // running system's folder.
    ASSERT_EQ(::symlink((std::string("../../") + c.link).c_str(), Disc(c.link).c_str()), 0);
    std::vector<std::string> before;
    for (const char* file : c.running) {
      if (file != nullptr) before.push_back(ReadFile(host_.Resolve(std::string("/") + file)));
    }
    struct stat cacheBefore {};
    ASSERT_EQ(::stat(host_.Resolve("/System/Library/Extensions.mkext").c_str(), &cacheBefore), 0);

    if (c.standAlone) {
      const RootOperationsForMirovane_CD_Rec rec = StandAlone("/Volumes/Disc/Applications/App.app", 1);
      ASSERT_EQ(modifier_->HandlePerformMirovane_CD_OperationsCommand(&rec), noErr);
    } else {
      const RootOperationsForModifying_CD_Rec rec = Modifying(kDisc, "Install");
      ASSERT_EQ(modifier_->HandlePerformMacOSX_Install_CD_OperationsCommand(&rec), noErr);
    }
    modifier_->WaitForDiscThreads();
    // Each case expects its operation's event to carry the not-found error.
    ExpectOneEvent(c.standAlone ? kCmdMirovaneCDOperations : kCmdInstallCDOperations, kMirovaneErrNotFound);
    size_t at = 0;
    for (const char* file : c.running) {
      if (file == nullptr) continue;
      EXPECT_TRUE(ReadFile(host_.Resolve(std::string("/") + file)) == before[at++]) << file << " changed";
    }
    struct stat cacheAfter {};
    ASSERT_EQ(::stat(host_.Resolve("/System/Library/Extensions.mkext").c_str(), &cacheAfter), 0);
    // An unchanged inode shows the running system's cache was neither replaced nor written through
    // the link.
    EXPECT_EQ(cacheAfter.st_ino, cacheBefore.st_ino);
    // None of the files the operations create may have appeared in the running system.
    for (const char* made : {"/usr/sbin/bless_orig", "/etc/rc.launchapp", "/etc/rc.cdrom.postWS",
                             "/System/Library/Extensions/Mirovane.kext"}) {
      EXPECT_NE(::access(host_.Resolve(made).c_str(), F_OK), 0) << made;
    }
    EXPECT_TRUE(Calls("bless").empty());
  }
}

TEST_F(CDModifierTest, ADiscNoLongerMountedWhenItsThreadRunsIsLeftAloneAndFails) {
  MakeDisc("10.3.9");
  // isMountPoint still answers yes, so the request starts a thread; isVolumeRoot answers no once
  // the thread runs.
  discMounted_ = false;  // accepted on arrival, gone by the time its turn comes
  const RootOperationsForModifying_CD_Rec rec = Modifying(kDisc, "Utility");
  ASSERT_EQ(modifier_->HandlePerformUtility_CD_OperationsCommand(&rec), noErr);
  modifier_->WaitForDiscThreads();
  ExpectOneEvent(kCmdUtilityCDOperations, kMirovaneErrNotFound);
  // The thread stops at StillAVolumeRoot: no installation, no ownership change and no bless.
  EXPECT_TRUE(driver_.calls.empty());
  EXPECT_TRUE(Calls("vsdbutil").empty());
  EXPECT_TRUE(Calls("bless").empty());
}

TEST(CDModifierTextTest, PathsAndVersionsAreReadAsTheirTextsSay) {
  std::string root;
  std::string app;
  // The root ends before the third "/"; the application's path keeps its leading "/".
  ASSERT_TRUE(SplitDiscPath("/Volumes/Disc/Applications/App.app", &root, &app));
  EXPECT_EQ(root, "/Volumes/Disc");
  EXPECT_EQ(app, "/Applications/App.app");
  EXPECT_FALSE(SplitDiscPath("/Volumes/Disc", &root, &app));
  unsigned major = 0;
  unsigned minor = 0;
  for (const auto& [text, ma, mi] : {std::tuple{"10.4.11", 10u, 4u}, std::tuple{"10.3.9", 10u, 3u},
                                     std::tuple{"10.4", 10u, 4u}, std::tuple{"10.10.1", 10u, 10u}}) {
    ASSERT_TRUE(ParseMajorMinor(text, &major, &minor)) << text;
    EXPECT_EQ(major, ma);
    EXPECT_EQ(minor, mi);
  }
  EXPECT_FALSE(ParseMajorMinor("ten", &major, &minor));
  // A version without a minor part is rejected.
  EXPECT_FALSE(ParseMajorMinor("10", &major, &minor));
  std::string quoted;
  // A tab and DEL are control characters, so both are refused.
  EXPECT_FALSE(ShellQuoteForScript("a\tb", &quoted));
  EXPECT_FALSE(ShellQuoteForScript("a\x7f", &quoted));
}

struct ImageCase {
  const char* name;
  uint64_t size;
  uint32_t add;
  uint32_t large;
  int32_t status;
  const char* sizeText;  // what hdiutil is given, "" for no call
};

// The image starts 1000 bytes past whole mebibytes and the request adds 1000 bytes less, so the
// total is the case's size plus its addition. 600 MiB + 150 MiB is 750 and needs the flag; 600 +
// 100 is exactly 700 and allowed; one byte more rounds up to 701 and is refused.
TEST_F(CDModifierTest, TheTemporaryImageGrowsWithinItsLimitAndIsPaddedToWholeSectors) {
  constexpr uint64_t kMiB = 1048576;
  const ImageCase cases[] = {
      {"750 MiB refused without the flag", 600 * kMiB, 150 * kMiB, 0, paramErr, ""},
      {"750 MiB with the flag", 600 * kMiB, 150 * kMiB, 1, 0, "750m"},
      {"exactly 700 MiB", 600 * kMiB, 100 * kMiB, 0, 0, "700m"},
      {"one byte more rounds up to 701", 600 * kMiB, 100 * kMiB + 1, 0, paramErr, ""},
  };
  const std::string image = host_.Resolve(kTempDiskImage);
  ASSERT_EQ(::mkdir(host_.Resolve("/tmp").c_str(), 0777) == 0 || errno == EEXIST, true);
  for (const ImageCase& c : cases) {
    SCOPED_TRACE(c.name);
    (void)::unlink(log_.c_str());
    ASSERT_EQ(::truncate(image.c_str(), 0) == 0 || errno == ENOENT, true);
    ASSERT_TRUE(WriteFile(image, ""));
    // The odd size makes the padding visible: 600 MiB + 1000 bytes is 629146600 bytes, which pads
    // to 629147648, the next multiple of 2048.
    ASSERT_EQ(::truncate(image.c_str(), static_cast<off_t>(c.size + 1000)), 0);  // not sector-aligned
    const ExpandTempDiskImageRec rec{c.large, c.add - 1000};
    EXPECT_EQ(modifier_->HandleExpandTempDiskImageFile(&rec), c.status);
    if (c.sizeText[0] == '\0') {
      EXPECT_TRUE(Calls("hdiutil").empty());
      continue;
    }
    EXPECT_EQ(Calls("hdiutil"), std::vector<std::string>{std::string("hdiutil resize -size ") + c.sizeText +
                                                         " /tmp/Mirovane_TempImage.dmg"});
    struct stat st {};
    ASSERT_EQ(::stat(image.c_str(), &st), 0);
    // After a resize, the image's size is rounded up to a whole number of 2048-byte sectors.
    EXPECT_EQ(static_cast<uint64_t>(st.st_size), (c.size + 1000 + 2047) / 2048 * 2048);
  }
  // A link at the image's path is neither followed nor resized.
  TempDir other;
  ASSERT_TRUE(WriteFile(other.Sub("victim"), "abc"));
  ASSERT_EQ(::unlink(image.c_str()), 0);
  // The image's path now holds a link to another file; the request must fail with no hdiutil call
  // and leave that file as it was.
  ASSERT_EQ(::symlink(other.Sub("victim").c_str(), image.c_str()), 0);
  (void)::unlink(log_.c_str());
  const ExpandTempDiskImageRec rec{1, 10};
  EXPECT_EQ(modifier_->HandleExpandTempDiskImageFile(&rec), paramErr);
  EXPECT_TRUE(Calls("hdiutil").empty());
  EXPECT_EQ(ReadFile(other.Sub("victim")), "abc");
  // A failing resize's exit status is the answer.
  ASSERT_EQ(::unlink(image.c_str()), 0);
  ASSERT_TRUE(WriteFile(image, "x"));
  ASSERT_EQ(::setenv("HDIUTIL_STATUS", "3", 1), 0);
  // hdiutil's exit status of 3 is returned as the request's result.
  EXPECT_EQ(modifier_->HandleExpandTempDiskImageFile(&rec), 3);
  ASSERT_EQ(::unsetenv("HDIUTIL_STATUS"), 0);
}

}  // namespace
