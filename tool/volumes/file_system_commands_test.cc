/*
 * Drives TSystemFileSystemCommands against a fake host, where each system tool's machine path and
 * the action program in a temporary tool folder are replaced by a recording program or by shell
 * scripts. The recorder writes one line per run to the file named by MIROVANE_ARGV_LOG and exits
 * with MIROVANE_ARGV_EXIT when that is set. TakeRuns reads that log and deletes it, so each check
 * sees only the runs since the previous one. The setup's lock and unlock functions record whether
 * the log existed yet, which shows whether the child ran before or after each mutex call.
 * mountPointOf answers empty for a chosen number of asks, and the fake host's manual clock counts
 * the waits between them.
 */
#include "tool/volumes/file_system_commands.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "common/testing/script.h"
#include "platform/plist.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"

namespace {

using common_testing::WriteShellScript;
using platform::Property;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Every program the commands may run, as machine paths; the action program lives in
// the tool's own folder (a host path).
const char* const kMachineTools[] = {"/sbin/newfs_hfs", "/sbin/newfs", "/usr/sbin/diskutil",
                                     "/usr/sbin/vsdbutil", "/bin/rm"};
// Each command-line case passes only if this text is missing from what the tool process itself
// wrote to standard output.
constexpr char kChatter[] = "output of a system tool";

bool Exists(const std::string& path) {
  // lstat does not follow links, so a link counts as existing even when its target is gone.
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class FileSystemCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The variable is overwritten each time, and MIROVANE_ARGV_EXIT is cleared, so nothing left
    // from an earlier test changes where the recorder logs or how it exits.
    log_ = tool_folder_.Sub("argv.log");
    ASSERT_EQ(::setenv("MIROVANE_ARGV_LOG", log_.c_str(), 1), 0);
    ASSERT_EQ(::unsetenv("MIROVANE_ARGV_EXIT"), 0);
    // A host path in the tool folder, outside the fake machine root, as the header expects of the
    // action program.
    action_ = tool_folder_.Sub("MirovaneAction");
  }
  void TearDown() override {
    (void)::unsetenv("MIROVANE_ARGV_LOG");  // only this test's children read them
    (void)::unsetenv("MIROVANE_ARGV_EXIT");
  }

  // Puts the recording stand-in at every tool's place.
  void InstallRecorders() {
    // Resolve maps each machine path to its place under the fake host's root.
    for (const char* tool : kMachineTools) InstallAt(host_.Resolve(tool), MIROVANE_ARGV_RECORDER);
    InstallAt(action_, MIROVANE_ARGV_RECORDER);
  }
  // Puts a shell script with `body` at every tool's place (none when null).
  void InstallScripts(const char* body) {
    for (const char* tool : kMachineTools) Replace(host_.Resolve(tool), body);
    Replace(action_, body);
  }
  // WriteFile is used only to create the parent folders; the empty file is then removed, because
  // symlink fails when its path already exists.
  void InstallAt(const std::string& place, const std::string& target) {
    Replace(place, nullptr);
    ASSERT_TRUE(WriteFile(place, "")) << place;  // makes the folders
    ASSERT_EQ(::unlink(place.c_str()), 0);
    ASSERT_EQ(::symlink(target.c_str(), place.c_str()), 0) << place;
  }
  // With a null body the place is left empty, which is how the "missing" tool case is made.
  void Replace(const std::string& place, const char* body) {
    (void)::unlink(place.c_str());  // nothing there is fine
    if (body != nullptr) {
      ASSERT_TRUE(WriteShellScript(place, body)) << place;
    }
  }

  // The runs written down since the last call: the path started ("<tool>" for the
  // tool's folder, machine paths for the machine's tools), "|", the arguments (the
  // machine root in them shown as "<root>").
  std::vector<std::string> TakeRuns() {
    std::vector<std::string> runs;
    std::istringstream lines(ReadFile(log_));
    for (std::string line; std::getline(lines, line);) {
      // Only the leading path is rewritten here: a machine tool's root prefix is dropped entirely,
      // so "<root>/sbin/newfs" reads "/sbin/newfs", while the tool folder becomes "<tool>".
      if (line.starts_with(tool_folder_.path())) {
        line = "<tool>" + line.substr(tool_folder_.path().size());
      } else if (line.starts_with(host_.root())) {
        line = line.substr(host_.root().size());
      }
      // Every remaining copy of the root inside the arguments is replaced; "<root>" never contains
      // the root, so the loop ends.
      for (size_t at; (at = line.find(host_.root())) != std::string::npos;) {
        line.replace(at, host_.root().size(), "<root>");
      }
      runs.push_back(line);
    }
    (void)::unlink(log_.c_str());  // absent when nothing ran
    return runs;
  }

  FileSystemCommandsSetup CommandsSetup() {
    FileSystemCommandsSetup setup;
    setup.actionProgramPath = [this] { return action_; };
    // TakeRuns deletes the log, so "lock before" followed by "unlock after" means the mutex was
    // taken before the child logged its run and released after it had run.
    setup.lockDiskArbitration = [this] { locks_.push_back(std::string("lock ") + (Exists(log_) ? "after" : "before")); };
    setup.unlockDiskArbitration = [this] {
      locks_.push_back(std::string("unlock ") + (Exists(log_) ? "after" : "before"));
    };
    setup.mountPointOf = [this](const char* bsd) {
      asked_.push_back(bsd);
      // Counts the asks: the first empty_answers_ asks get "", and later ones get mount_point_.
      // For example, with 3 the fourth ask is the first to get the path.
      return static_cast<int>(asked_.size()) > empty_answers_ ? mount_point_ : std::string();
    };
    return setup;
  }

  platform::testing::FakeHost host_;
  TempDir tool_folder_;
  std::string log_;
  std::string action_;
  std::vector<std::string> locks_;  // "lock"/"unlock", and whether the child had run by then
  std::vector<std::string> asked_;  // BSD names the mount point was asked for
  int empty_answers_ = 0;
  std::string mount_point_;
};

TEST_F(FileSystemCommandsTest, EachCommandRunsItsExactCommandLineWithItsOutputDrained) {
  InstallRecorders();
  TSystemFileSystemCommands commands(CommandsSetup());
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::string run;  // the path started, "|", and the arguments
  };
  // The recorder writes each argument in brackets, with argument zero first. Only journaled format
  // 0 adds the 8MB journal size; format 1 adds -s after any -J; and the optimization and, for UFS,
  // the journal flag change nothing.
  const Case cases[] = {
      {"journaled HFS Plus", [&] { return commands.CreateFileSystem("disk2s3", "My Data", 0, true, 1); },
       "/sbin/newfs_hfs|[newfs_hfs][-J][8MB][-v][My Data][/dev/rdisk2s3]"},
      {"HFS Plus", [&] { return commands.CreateFileSystem("disk2s3", "My Data", 0, false, 0); },
       "/sbin/newfs_hfs|[newfs_hfs][-v][My Data][/dev/rdisk2s3]"},
      {"journaled case-sensitive HFS Plus: -J without a size, then -s",
       [&] { return commands.CreateFileSystem("disk2s3", "Cs", 1, true, 0); },
       "/sbin/newfs_hfs|[newfs_hfs][-J][-s][-v][Cs][/dev/rdisk2s3]"},
      {"case-sensitive HFS Plus", [&] { return commands.CreateFileSystem("disk2s3", "Cs", 1, false, 0); },
       "/sbin/newfs_hfs|[newfs_hfs][-s][-v][Cs][/dev/rdisk2s3]"},
      {"UFS, journaling asked for or not", [&] { return commands.CreateFileSystem("disk10s12", "U", 2, true, 3); },
       "/sbin/newfs|[newfs][-v][U][/dev/rdisk10s12]"},
      {"mount", [&] { return commands.MountVolume("disk4s2"); }, "<tool>/MirovaneAction|[MirovaneAction][-m][disk4s2]"},
      {"unmount", [&] { return commands.UnmountVolume("disk4s2"); },
       "<tool>/MirovaneAction|[MirovaneAction][-u][disk4s2]"},
      {"rename", [&] { return commands.RenameVolume("disk4s2", "New Name"); },
       "<tool>/MirovaneAction|[MirovaneAction][-r][disk4s2][New Name]"},
      {"enable journaling", [&] { return commands.EnableJournaling("/Volumes/My Data/"); },
       "/usr/sbin/diskutil|[diskutil][enableJournal][/Volumes/My Data/]"},
      {"disable journaling", [&] { return commands.DisableJournaling("/Volumes/My Data/"); },
       "/usr/sbin/diskutil|[diskutil][disableJournal][/Volumes/My Data/]"},
      {"ownership and permissions", [&] { return commands.EnableOwnershipAndPermissions("/Volumes/X/"); },
       "/usr/sbin/vsdbutil|[vsdbutil][-a][/Volumes/X/]"},
      // rm, like the other tools, is given the machine path.
      {"remove a folder", [&] { return commands.RemoveDirectory("/Volumes/X/Old Folder/"); },
       "/bin/rm|[rm][-rf][/Volumes/X/Old Folder/]"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStdout();
    const bool done = c.call();
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_TRUE(done) << c.what;
    // Exactly one run per call, with exactly the expected path and arguments.
    EXPECT_EQ(TakeRuns(), std::vector<std::string>{c.run}) << c.what;
    EXPECT_EQ(out.find(kChatter), std::string::npos) << c.what;
  }
}

// Every step must fail under each of the four tool behaviours: a non-zero exit from a script, a
// non-zero exit from the recorder, death by signal, and no program at all.
TEST_F(FileSystemCommandsTest, AToolThatFailsOrCannotRunMakesTheStepFail) {
  TSystemFileSystemCommands commands(CommandsSetup());
  mount_point_ = "/Volumes/X/";
  const std::vector<std::pair<const char*, std::function<bool()>>> steps = {
      {"create", [&] { return commands.CreateFileSystem("disk2s3", "D", 0, true, 0); }},
      {"create UFS", [&] { return commands.CreateFileSystem("disk2s3", "D", 2, false, 0); }},
      {"mount", [&] { return commands.MountVolume("disk2s3"); }},
      {"unmount", [&] { return commands.UnmountVolume("disk2s3"); }},
      {"rename", [&] { return commands.RenameVolume("disk2s3", "E"); }},
      {"enable journaling", [&] { return commands.EnableJournaling("/Volumes/X/"); }},
      {"disable journaling", [&] { return commands.DisableJournaling("/Volumes/X/"); }},
      {"ownership and permissions", [&] { return commands.EnableOwnershipAndPermissions("/Volumes/X/"); }},
      {"remove", [&] { return commands.RemoveDirectory("/Volumes/X/old"); }},
  };
  struct Tool {
    const char* what;
    const char* body;  // nullptr: no tool at all
    const char* exit;  // for the recorder: MIROVANE_ARGV_EXIT
  };
  const Tool tools[] = {
      {"exits 1", "exit 1", nullptr},
      {"exits 2", nullptr, "2"},
      {"killed by a signal", "kill -TERM $$", nullptr},
      {"missing", nullptr, nullptr},
  };
  // Each tool kind replaces whatever the previous one installed at every place.
  for (const Tool& t : tools) {
    if (t.exit != nullptr) {
      // This case uses the recorder rather than a script, so the program runs and logs its call
      // yet exits 2.
      InstallRecorders();
      ASSERT_EQ(::setenv("MIROVANE_ARGV_EXIT", t.exit, 1), 0);
    } else {
      InstallScripts(t.body);
    }
    for (const auto& [what, step] : steps) EXPECT_FALSE(step()) << what << ", tool " << t.what;
    ASSERT_EQ(::unsetenv("MIROVANE_ARGV_EXIT"), 0);
    (void)TakeRuns();
  }
  // The mutex is given back after a failed mount or unmount as well.
  EXPECT_EQ(locks_.size() % 2, 0u);
  for (size_t i = 0; i < locks_.size(); ++i) EXPECT_EQ(locks_[i].starts_with("lock"), i % 2 == 0) << i;
}

// Bad arguments must be refused before any child is started, any mutex is taken, or any mount
// point is asked for.
TEST_F(FileSystemCommandsTest, RefusedArgumentsRunNothing) {
  InstallRecorders();
  FileSystemCommandsSetup setup = CommandsSetup();
  TSystemFileSystemCommands commands(setup);
  // Cases include device names that are empty, too long or contain a path, mount points that are
  // relative or climb out with "..", and removals of the whole machine as "/" or "//".
  const std::vector<std::pair<const char*, std::function<bool()>>> cases = {
      {"format 3", [&] { return commands.CreateFileSystem("disk2s3", "D", 3, false, 0); }},
      {"format 4 journaled", [&] { return commands.CreateFileSystem("disk2s3", "D", 4, true, 0); }},
      {"create on no device", [&] { return commands.CreateFileSystem("", "D", 0, false, 0); }},
      {"create without a name", [&] { return commands.CreateFileSystem("disk2s3", nullptr, 0, false, 0); }},
      // The device path is never cut short into another device's.
      {"create on a name too long", [&] { return commands.CreateFileSystem("disk1234567890s1", "D", 0, false, 0); }},
      {"create on a path", [&] { return commands.CreateFileSystem("../disk2", "D", 0, false, 0); }},
      {"mount nothing", [&] { return commands.MountVolume(""); }},
      {"mount null", [&] { return commands.MountVolume(nullptr); }},
      {"unmount nothing", [&] { return commands.UnmountVolume(""); }},
      {"rename nothing", [&] { return commands.RenameVolume("", "N"); }},
      {"rename without a name", [&] { return commands.RenameVolume("disk2s3", nullptr); }},
      {"journal on no mount point", [&] { return commands.EnableJournaling(""); }},
      {"journal on null", [&] { return commands.DisableJournaling(nullptr); }},
      {"journal on a relative path", [&] { return commands.EnableJournaling("Volumes/X"); }},
      {"journal leaving the machine", [&] { return commands.EnableJournaling("/Volumes/../../x"); }},
      {"permissions on nothing", [&] { return commands.EnableOwnershipAndPermissions(""); }},
      {"remove nothing", [&] { return commands.RemoveDirectory(""); }},
      {"remove null", [&] { return commands.RemoveDirectory(nullptr); }},
      {"remove a relative path", [&] { return commands.RemoveDirectory("tmp/x"); }},
      {"remove the whole machine", [&] { return commands.RemoveDirectory("/"); }},
      {"remove the whole machine, twice slashed", [&] { return commands.RemoveDirectory("//"); }},
      {"remove outside the machine", [&] { return commands.RemoveDirectory("/tmp/../.."); }},
      {"ownership of nothing", [&] { return commands.ChangeVolumeOwnership(""); }},
  };
  for (const auto& [what, call] : cases) {
    EXPECT_FALSE(call()) << what;
    EXPECT_TRUE(TakeRuns().empty()) << what;
  }
  EXPECT_TRUE(locks_.empty());
  // ChangeVolumeOwnership("") is refused without asking for a mount point even once.
  EXPECT_TRUE(asked_.empty());

  // Without the action program's path nothing is started, and no mutex is taken.
  action_.clear();
  EXPECT_FALSE(commands.MountVolume("disk2s3"));
  EXPECT_FALSE(commands.RenameVolume("disk2s3", "N"));
  EXPECT_TRUE(TakeRuns().empty());
  EXPECT_TRUE(locks_.empty());
}

// Mount and unmount must take the mutex before their child runs and release it only after it has
// finished; the other commands must not touch it.
TEST_F(FileSystemCommandsTest, MountAndUnmountHoldTheDiskArbitrationMutexAroundTheChildRenameDoesNot) {
  InstallRecorders();
  TSystemFileSystemCommands commands(CommandsSetup());
  struct Case {
    const char* what;
    std::function<bool()> call;
    std::vector<std::string> locks;
  };
  const Case cases[] = {
      {"mount", [&] { return commands.MountVolume("disk4s2"); }, {"lock before", "unlock after"}},
      {"unmount", [&] { return commands.UnmountVolume("disk4s2"); }, {"lock before", "unlock after"}},
      {"rename", [&] { return commands.RenameVolume("disk4s2", "N"); }, {}},
      {"create", [&] { return commands.CreateFileSystem("disk4s2", "N", 0, false, 0); }, {}},
      {"journaling", [&] { return commands.EnableJournaling("/Volumes/N/"); }, {}},
  };
  for (const Case& c : cases) {
    locks_.clear();
    EXPECT_TRUE(c.call()) << c.what;
    EXPECT_EQ(locks_, c.locks) << c.what;
    // Each command also starts exactly one child.
    EXPECT_EQ(TakeRuns().size(), 1u) << c.what;
  }
}

TEST_F(FileSystemCommandsTest, ActionProgramPathIsAskedForAtEachUse) {
  InstallRecorders();
  const std::string moved = tool_folder_.Sub("moved/MirovaneAction");
  InstallAt(moved, MIROVANE_ARGV_RECORDER);
  TSystemFileSystemCommands commands(CommandsSetup());
  EXPECT_TRUE(commands.MountVolume("disk4s2"));
  // The setup's lambda returns action_ as it is now, so the second mount must start the program at
  // its new place.
  action_ = moved;  // the tool's folder changed
  EXPECT_TRUE(commands.MountVolume("disk4s2"));
  EXPECT_EQ(TakeRuns(), (std::vector<std::string>{"<tool>/MirovaneAction|[MirovaneAction][-m][disk4s2]",
                                                  "<tool>/moved/MirovaneAction|[MirovaneAction][-m][disk4s2]"}));
}

TEST_F(FileSystemCommandsTest, OwnershipWaitsForTheMountPointAndGivesTheFolderToTheOwner) {
  // As root, other ids (4321, 8765) show that the owner really changed; otherwise only our own ids
  // can be given, and chown to them cannot show a change.
  const uid_t user = ::geteuid() == 0 ? 4321 : ::getuid();
  const gid_t group = ::geteuid() == 0 ? 8765 : ::getgid();
  struct Case {
    const char* what;
    int empty_answers;
    std::string mount_point;
    size_t asks;
    int sleeps;
    bool done;
  };
  // Fifteen tries at most with one sleep between tries and none after the last: 14 empty answers
  // succeed on the 15th ask, even without a trailing slash, while 15 empty answers fail after 14
  // sleeps.
  const Case cases[] = {
      {"mounted already", 0, "/Volumes/Owned/", 1, 0, true},
      {"mounted after three answers", 3, "/Volumes/Owned/", 4, 3, true},
      {"mounted at the last try", 14, "/Volumes/Owned", 15, 14, true},
      {"never mounted", 15, "/Volumes/Owned/", 15, 14, false},
      {"a mount point outside the machine", 0, "/Volumes/../../etc/", 1, 0, false},
      {"a mount point that is not there", 0, "/Volumes/Gone/", 1, 0, false},
      {"a mount point that is a link", 0, "/Volumes/Link/", 1, 0, false},
  };
  const std::string owned = host_.Resolve("/Volumes/Owned");
  ASSERT_TRUE(std::filesystem::create_directories(owned));
  TempDir elsewhere;
  // The mount point "/Volumes/Link/" is a link to a folder outside the machine; the last check
  // makes sure its target keeps its owner.
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), host_.Resolve("/Volumes/Link").c_str()), 0);
  for (const Case& c : cases) {
    // Each case starts from our own ownership, so a change made by an earlier case cannot make a
    // later one pass.
    ASSERT_EQ(::chown(owned.c_str(), ::getuid(), ::getgid()), 0);
    asked_.clear();
    empty_answers_ = c.empty_answers;
    mount_point_ = c.mount_point;
    FileSystemCommandsSetup setup = CommandsSetup();
    setup.ownerUser = user;
    setup.ownerGroup = group;
    TSystemFileSystemCommands commands(setup);
    // The manual clock records sleeps without real waiting; each wait is expected to advance its
    // time by exactly 1.0 second.
    const int sleeps = host_.manual_clock().sleeps();
    const double before = host_.manual_clock().AbsoluteTime();
    EXPECT_EQ(commands.ChangeVolumeOwnership("disk3s2"), c.done) << c.what;
    EXPECT_EQ(asked_.size(), c.asks) << c.what;
    EXPECT_EQ(asked_, std::vector<std::string>(c.asks, "disk3s2")) << c.what;
    EXPECT_EQ(host_.manual_clock().sleeps() - sleeps, c.sleeps) << c.what;
    EXPECT_EQ(host_.manual_clock().AbsoluteTime() - before, c.sleeps * 1.0) << c.what;
    struct stat st {};
    ASSERT_EQ(::stat(owned.c_str(), &st), 0);
    // Without the privilege to give it away the folder can only stay with us.
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid == user && st.st_gid == group, c.done) << c.what;
    }
    ASSERT_EQ(::stat(elsewhere.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::getuid()) << c.what << ": the link's target was changed";
  }
}

// Writes a version file whose ProductVersion is `version`.
std::string VersionPlist(const std::string& version) {
  // Returns the XML text only; callers write it where they need it.
  return platform::ToXmlPropertyList(
      Property::Dictionary({{"ProductName", Property::String("Mac OS X")},
                            {"ProductVersion", Property::String(version)}}));
}

class SystemVersionTest : public FileSystemCommandsTest {
 protected:
  // The host path of CoreServices on the volume mounted at "/Volumes/Sys".
  std::string CoreServices() { return host_.Resolve("/Volumes/Sys/System/Library/CoreServices"); }
  // Builds fresh commands for each read, so no state carries over from one case to the next.
  NumVersion Read(const char* mount_point = "/Volumes/Sys/") {
    TSystemFileSystemCommands commands(CommandsSetup());
    return commands.ReturnSystemVersionOnVolume(mount_point);
  }
  // majorRev takes the top byte, then minorAndBugRev, stage and nonRelRev: "10.4.3" read as 0x10,
  // 0x43, 0x80, 0 packs to 0x10438000.
  static uint32_t Packed(NumVersion v) {
    return static_cast<uint32_t>(v.majorRev) << 24 | static_cast<uint32_t>(v.minorAndBugRev) << 16 |
           static_cast<uint32_t>(v.stage) << 8 | v.nonRelRev;
  }
};

TEST_F(SystemVersionTest, VersionComesFromSystemVersionElseServerVersion) {
  struct Case {
    const char* what;
    const char* system;  // SystemVersion.plist's text, nullptr: none
    const char* server;  // ServerVersion.plist's text
    const char* mount_point;
    uint32_t version;
  };
  const std::string v1043 = VersionPlist("10.4.3");
  const std::string v1039 = VersionPlist("10.3.9");
  const std::string beta = VersionPlist("10.4 b7");
  const std::string long_text = VersionPlist("10.4.3 and more text");
  const std::string number = platform::ToXmlPropertyList(
      Property::Dictionary({{"ProductVersion", Property::Integer(10)}}));
  const std::string no_key = platform::ToXmlPropertyList(Property::Dictionary({}));
  // "10.4 b7" packs to 0x10406007: minorAndBugRev 0x40, stage 0x60, nonRelRev 7. An empty
  // SystemVersion gives 0 even with a good ServerVersion beside it: only a missing SystemVersion
  // leads to ServerVersion.
  const Case cases[] = {
      {"SystemVersion", v1043.c_str(), nullptr, "/Volumes/Sys/", 0x10438000},
      {"a mount point without its slash", v1043.c_str(), nullptr, "/Volumes/Sys", 0x10438000},
      {"ServerVersion alone", nullptr, v1039.c_str(), "/Volumes/Sys/", 0x10398000},
      {"both: SystemVersion", v1043.c_str(), v1039.c_str(), "/Volumes/Sys/", 0x10438000},
      {"a beta", beta.c_str(), nullptr, "/Volumes/Sys/", 0x10406007},
      {"a long text is no version", long_text.c_str(), nullptr, "/Volumes/Sys/", 0},
      {"neither", nullptr, nullptr, "/Volumes/Sys/", 0},
      {"not a property list", "10.4.3", nullptr, "/Volumes/Sys/", 0},
      {"an empty file", "", v1039.c_str(), "/Volumes/Sys/", 0},
      {"a version that is no text", number.c_str(), nullptr, "/Volumes/Sys/", 0},
      {"no version", no_key.c_str(), nullptr, "/Volumes/Sys/", 0},
      {"no mount point", v1043.c_str(), nullptr, "", 0},
      {"a relative mount point", v1043.c_str(), nullptr, "Volumes/Sys/", 0},
  };
  for (const Case& c : cases) {
    for (const char* name : {"/SystemVersion.plist", "/ServerVersion.plist"}) {
      (void)::unlink((CoreServices() + name).c_str());  // left from the previous case, or not there
    }
    // Writing "keep" creates the CoreServices folder chain even in cases that write no version
    // file.
    ASSERT_TRUE(WriteFile(CoreServices() + "/keep", ""));
    if (c.system != nullptr) {
      ASSERT_TRUE(WriteFile(CoreServices() + "/SystemVersion.plist", c.system));
    }
    if (c.server != nullptr) {
      ASSERT_TRUE(WriteFile(CoreServices() + "/ServerVersion.plist", c.server));
    }
    EXPECT_EQ(Packed(Read(c.mount_point)), c.version) << c.what;
  }
}

TEST_F(SystemVersionTest, OnlyRegularFilesInsideTheVolumeAreRead) {
  const std::string good = VersionPlist("10.4.3");
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.Sub("System/Library/CoreServices/SystemVersion.plist"), good));
  ASSERT_TRUE(WriteFile(outside.Sub("SystemVersion.plist"), good));
  std::string at_limit = good;
  // Spaces are inserted before the closing tag to make the file exactly kMaxVersionFileSize bytes;
  // one byte more is over the limit and gives 0.
  at_limit.insert(at_limit.rfind("</plist>"), kMaxVersionFileSize - good.size(), ' ');
  ASSERT_EQ(at_limit.size(), kMaxVersionFileSize);

  struct Case {
    const char* what;
    std::function<void(const std::string& volume)> make;
    uint32_t version;
  };
  const std::string cs = "/System/Library/CoreServices";
  const Case cases[] = {
      {"a regular file at the size limit",
       [&](const std::string& v) { ASSERT_TRUE(WriteFile(v + cs + "/SystemVersion.plist", at_limit)); },
       0x10438000},
      {"a file over the size limit",
       [&](const std::string& v) { ASSERT_TRUE(WriteFile(v + cs + "/SystemVersion.plist", at_limit + " ")); }, 0},
      {"a FIFO, even with ServerVersion beside it",
       [&](const std::string& v) {
         ASSERT_TRUE(WriteFile(v + cs + "/ServerVersion.plist", good));
         // A FIFO in SystemVersion's place gives 0 even though ServerVersion holds a good version.
         ASSERT_EQ(::mkfifo((v + cs + "/SystemVersion.plist").c_str(), 0644), 0);
       },
       0},
      {"a link to a file outside",
       [&](const std::string& v) {
         // "keep" creates the folders, so the link can be made inside CoreServices.
         ASSERT_TRUE(WriteFile(v + cs + "/keep", ""));
         ASSERT_EQ(::symlink(outside.Sub("SystemVersion.plist").c_str(), (v + cs + "/SystemVersion.plist").c_str()), 0);
       },
       0},
      {"a folder",
       [&](const std::string& v) { ASSERT_TRUE(std::filesystem::create_directories(v + cs + "/SystemVersion.plist")); },
       0},
      {"System is a link out of the volume",
       [&](const std::string& v) { ASSERT_EQ(::symlink(outside.Sub("System").c_str(), (v + "/System").c_str()), 0); }, 0},
      {"the mount point is a link out of the machine",
       [&](const std::string& v) {
         // The empty volume folder is removed, so the link can take its name.
         ASSERT_EQ(::rmdir(v.c_str()), 0);
         ASSERT_EQ(::symlink(outside.path().c_str(), v.c_str()), 0);
       },
       0},
      {"CoreServices is a link out of the volume",
       [&](const std::string& v) {
         // This creates System/Library, so CoreServices itself can be the link.
         ASSERT_TRUE(WriteFile(v + "/System/Library/keep", ""));
         ASSERT_EQ(::symlink(outside.Sub("System/Library/CoreServices").c_str(), (v + cs).c_str()), 0);
       },
       0},
  };
  // Each case gets its own volume folder (V0, V1, …), so the links one case makes cannot affect
  // another.
  int n = 0;
  for (const Case& c : cases) {
    const std::string name = "/Volumes/V" + std::to_string(n++);
    const std::string volume = host_.Resolve(name);
    ASSERT_TRUE(std::filesystem::create_directories(volume));
    c.make(volume);
    EXPECT_EQ(Packed(Read((name + "/").c_str())), c.version) << c.what;
  }
}

}  // namespace
