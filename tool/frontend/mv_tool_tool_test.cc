/*
 * Tests TMVToolTool's start-up and tool-wide services against a fake host: InitTool taking the
 * working directory and clearing the scratch folder, the boot path restorer, DoWork's one-shot
 * driverinstall branch, authorisation, uninstall, the directory command, MVUIDs, KillSpot and the
 * disk arbitration mutex. Each test builds a tool from an argument list with MakeTool and attaches
 * Streams where a loop reads or writes. InitTool runs before anything that needs the model objects
 * or the mutex.
 */
#include "tool/frontend/mv_tool_tool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "common/testing/tree_registry.h"
#include "framework/testing_argv.h"
#include "platform/testing/fake_host.h"
#include "tool/bootmedia/boot_path_restorer.h"
#include "tool/frontend/tool_test_support.h"

namespace {

using frontend_testing::FakeAuthority;
using frontend_testing::MakeTool;
using frontend_testing::Streams;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Uses lstat, so a link counts as present even when its target is not, and checking the scratch
// folder never follows the escape link.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Runs the test body in another working directory.
class ScopedWorkingDirectory {
 public:
  // Falls back to "/" when getcwd fails, so the destructor always has a directory to return to and
  // later tests do not run from this one.
  explicit ScopedWorkingDirectory(const std::string& dir) {
    char buf[4096];
    previous_ = ::getcwd(buf, sizeof buf) != nullptr ? buf : "/";
    EXPECT_EQ(::chdir(dir.c_str()), 0);
  }
  ~ScopedWorkingDirectory() { (void)::chdir(previous_.c_str()); }

 private:
  std::string previous_;
};

class TMVToolToolTest : public ::testing::Test {
 protected:
  // Authorize reaches the authority through the host, so the fake must be installed before any
  // tool is made.
  void SetUp() override { host_.SetAuthority(&authority_); }
  platform::testing::FakeHost host_;
  FakeAuthority authority_;
};

// The 100-character directory name makes InitTool's first 32-byte getcwd buffer too small, so the
// ERANGE grow loop runs. The link inside the scratch folder points outside it: the outside file
// surviving shows the tree was removed without following the link.
TEST_F(TMVToolToolTest, InitToolTakesTheWorkingDirectoryAndClearsTheKextsScratch) {
  TempDir folder;
  std::string deep = folder.Sub(std::string(100, 'd'));  // longer than the first getcwd buffer
  ASSERT_EQ(::mkdir(deep.c_str(), 0755), 0);
  std::string outside = host_.root() + "/outside/keep";
  ASSERT_TRUE(WriteFile(outside, "k"));
  std::string kexts = host_.Resolve("/tmp/Mirovane_Kexts");
  ASSERT_TRUE(WriteFile(kexts + "/Mirovane.kext/Contents/Info.plist", "x"));
  ASSERT_EQ(::symlink((host_.root() + "/outside").c_str(), (kexts + "/escape").c_str()), 0);

  ScopedWorkingDirectory cwd(deep);
  auto tool = MakeTool({"MirovaneTool", "-p", "/Apps/MirovaneTool"});
  EXPECT_EQ(TMVToolTool::gMVToolPtr, tool.get());
  ASSERT_EQ(tool->InitTool(), noErr);
  EXPECT_EQ(std::string(tool->ReturnPathname()), deep + "/");
  EXPECT_EQ(std::string(tool->ReturnMVActionToolPathname()), deep + "/MirovaneAction");
  EXPECT_STREQ(tool->ReturnMVToolPathname(), "/Apps/MirovaneTool");
  EXPECT_FALSE(Exists(kexts));
  EXPECT_EQ(ReadFile(outside), "k");
  EXPECT_NE(tool->ReturnEventLogPtr(), nullptr);
  tool.reset();
  // The destructor clears gMVToolPtr because it still names this tool.
  EXPECT_EQ(TMVToolTool::gMVToolPtr, nullptr);
}

// Each case sets or omits the firmware boot-device property; InitTool must succeed and make a
// restorer in every case, and an empty kept path means the restorer stays inactive.
TEST_F(TMVToolToolTest, InitToolStartsWithTheBootPathRestorerWhateverTheFirmwareBootDevice) {
  struct Case {
    std::optional<std::string> bootDevice;  // nullopt: the firmware has none
    std::string kept;                       // "" : the restorer stays inactive
  };
  const Case cases[] = {
      {"/pci@f4000000/ata-6@d/channel@0/@0:3,\\\\:tbxi", "/pci@f4000000/ata-6@d/channel@0/@0:3"},
      {"/pci@f4000000/ata-6@d/channel@0/@0:3", ""},  // no comma
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bootDevice.value_or("(none)"));
    common_testing::TreeRegistry registry;
    platform::RegistryEntry options = registry.Add({}, "IODTNVRAM", "options", {}, "/options");
    if (c.bootDevice) registry.SetProperty(options, "boot-device", platform::Property::String(*c.bootDevice));
    host_.SetRegistry(&registry);
    auto tool = MakeTool({"MirovaneTool", "-b"});
    ASSERT_EQ(tool->InitTool(), noErr);
    TBootPathRestorer* restorer = tool->ReturnBootPathRestorerPtr();
    ASSERT_NE(restorer, nullptr);
    EXPECT_EQ(restorer->IsActive(), !c.kept.empty());
    EXPECT_EQ(restorer->ReturnBootPath(), c.kept);
    tool.reset();
    // The registry lives only for this iteration, so the host is pointed away from it once the
    // tool that used it is gone.
    host_.SetRegistry(nullptr);
  }
}

// DoWork returns from the driverinstall branch before the console runs: without a second word
// nothing is installed, and with one the installation's result is dropped. Either way the input
// stays unread and nothing is written.
TEST_F(TMVToolToolTest, DriverInstallWithoutSecondWordDoesNothing) {
  for (std::vector<const char*> words : {std::vector<const char*>{"MirovaneTool", "driverinstall"},
                                         {"MirovaneTool", "driverinstall", "now"}}) {
    auto tool = MakeTool(words);
    Streams streams("q\n");  // would be read by the console
    streams.AttachTo(*tool);
    ASSERT_EQ(tool->InitTool(), noErr);
    EXPECT_EQ(tool->DoWork(), noErr);
    EXPECT_EQ(streams.UnreadInput(), "q\n");
    EXPECT_EQ(streams.Output(), "");
  }
  // Compared as typed: another spelling runs the console.
  auto tool = MakeTool({"MirovaneTool", "DriverInstall"});
  Streams streams("q\n");
  streams.AttachTo(*tool);
  ASSERT_EQ(tool->InitTool(), noErr);
  EXPECT_EQ(tool->DoWork(), noErr);
  EXPECT_EQ(streams.Output(), "Quit\n");
}

TEST_F(TMVToolToolTest, AuthorizeAsksForTheAdminRightOnTheToolPath) {
  auto tool = MakeTool({"MirovaneTool", "-b", "-p", "/Apps/MirovaneTool"});
  ASSERT_EQ(tool->InitTool(), noErr);
  platform::AuthorizationExternalForm form{};
  EXPECT_FALSE(tool->Authorize(form));
  authority_.grant = true;
  EXPECT_TRUE(tool->Authorize(form));
  // Both calls, refused and granted, reach the authority; the value asked is the -p path kept in
  // fToolPathname.
  ASSERT_EQ(authority_.rights_asked.size(), 2u);
  EXPECT_EQ(authority_.rights_asked[0], "system.privilege.admin");
  EXPECT_EQ(authority_.values_asked[1], "/Apps/MirovaneTool");
}

TEST_F(TMVToolToolTest, UninstallMovesDriverAndToolToTmp) {
  std::string kext = host_.Resolve("/System/Library/Extensions/Mirovane.kext");
  ASSERT_TRUE(WriteFile(kext + "/Contents/Info.plist", "plist"));
  std::string toolFile = host_.root() + "/Applications/MirovaneTool";
  ASSERT_TRUE(WriteFile(toolFile, "binary"));
  // The system learns the driver went from the extensions folder's touch.
  const std::string touch = host_.Resolve("/usr/bin/touch");
  // The fake touch appends its arguments to touch.log, so the test sees which folder was touched.
  ASSERT_TRUE(WriteFile(touch, "#!/bin/sh\necho \"$@\" >> \"$0.log\"\n"));
  ASSERT_EQ(::chmod(touch.c_str(), 0755), 0);
  auto tool = MakeTool({"MirovaneTool", "-b", "-p", toolFile.c_str()});
  ASSERT_EQ(tool->InitTool(), noErr);
  EXPECT_EQ(tool->HandleUninstallMirovane(), noErr);
  EXPECT_EQ(ReadFile(touch + ".log"), "/System/Library/Extensions\n");
  EXPECT_FALSE(Exists(kext));
  EXPECT_EQ(ReadFile(host_.Resolve("/tmp/Mirovane.kext/Contents/Info.plist")), "plist");
  EXPECT_EQ(ReadFile(host_.Resolve("/tmp/MirovaneTool")), "binary");
  // Nothing left to move: still no error.
  EXPECT_EQ(tool->HandleUninstallMirovane(), noErr);
}

TEST_F(TMVToolToolTest, SetPathnameCompletesTheSlashAndRefusesEmptyOrOverlongPaths) {
  auto tool = MakeTool({"MirovaneTool", "-b"});
  ASSERT_EQ(tool->InitTool(), noErr);
  // The cases run in order on one tool, so each refused case also checks that "/a/c/" from the
  // case before is kept.
  struct Case { std::string path; OSErr result; const char* pathname; };
  const Case cases[] = {
      {"/a/b/", noErr, "/a/b/"},
      {"/a/c", noErr, "/a/c/"},
      {"", paramErr, "/a/c/"},
      {"/" + std::string(1020, 'x') + "/", paramErr, "/a/c/"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tool->HandleSetPathnameCommand(tc.path.c_str()), tc.result) << tc.path.size();
    EXPECT_STREQ(tool->ReturnPathname(), tc.pathname);
  }
  // A null path is refused before anything is read or changed.
  EXPECT_EQ(tool->HandleSetPathnameCommand(nullptr), paramErr);
}

TEST_F(TMVToolToolTest, GetNewMVUIDFollowsTheMachineClockAndNeverRepeats) {
  auto tool = MakeTool({"MirovaneTool", "-b"});
  // With the clock held still, consecutive ids still differ by exactly one.
  host_.manual_clock().Set(3000.0);
  MVUID a = tool->GetNewMVUID();
  MVUID b = tool->GetNewMVUID();
  EXPECT_GE(a, 3000000000000ULL);
  EXPECT_EQ(b, a + 1);
}

TEST_F(TMVToolToolTest, KillSpotSignalsOnlyAWatcherThatWasStarted) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child waits in pause(); SIGTERM's default action kills it, so exit 3 would only follow a
  // signal that is caught.
  if (child == 0) {
    ::pause();
    _exit(3);
  }
  auto tool = MakeTool({"MirovaneTool", "-b"});
  tool->KillSpot();  // nothing started: nothing sent
  // WNOHANG returning 0 shows the child is still alive after the first KillSpot.
  EXPECT_EQ(::waitpid(child, nullptr, WNOHANG), 0);

  tool->SetSpotProcessForTesting(child);
  tool->KillSpot();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST_F(TMVToolToolTest, DiskArbMutexSerialisesHolders) {
  auto tool = MakeTool({"MirovaneTool", "-b"});
  // Before InitTool fDiskArbMutexReady is false, so TryLock returns false without touching the
  // uninitialised mutex.
  EXPECT_FALSE(tool->TryLockDiskArbMutex()) << "no mutex before InitTool";
  ASSERT_EQ(tool->InitTool(), noErr);
  tool->LockDiskArbMutex();
  bool taken_while_held = true;
  // The tries run on other threads, as the helper threads that share the mutex would.
  std::thread([&] { taken_while_held = tool->TryLockDiskArbMutex(); }).join();
  EXPECT_FALSE(taken_while_held);
  tool->UnlockDiskArbMutex();
  bool taken_when_free = false;
  std::thread([&] {
    taken_when_free = tool->TryLockDiskArbMutex();
    // Unlocks only what it took, leaving the mutex free when the destructor destroys it.
    if (taken_when_free) tool->UnlockDiskArbMutex();
  }).join();
  EXPECT_TRUE(taken_when_free);
}

}  // namespace
