// The machine's file tools on a fake host's machine root: machine paths reach the
// files under the root, and nothing outside the root is ever touched.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"
#include "sim/tools/file_tools.h"
#include "sim/tools/test_fakes.h"

namespace sim::tools {
namespace {

using platform::testing::FakeHost;
using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;
using testing::RunTool;

// Each test installs its own fake host as the platform host, so FileTool's machine paths and
// MachineRoot resolve into that host's folder; the destructor uninstalls it so no later test sees
// a stale host.
class MachineFileToolsTest : public ::testing::Test {
 protected:
  MachineFileToolsTest() { platform::InstallHost(&host_); }
  ~MachineFileToolsTest() override { platform::InstallHost(nullptr); }

  std::string Host(const std::string& machine_path) { return host_.Resolve(machine_path); }
  // lstat, not stat: a link counts as existing even when what it names is gone, which the link
  // tests rely on.
  bool Exists(const std::string& machine_path) {
    struct stat st {};
    return ::lstat(Host(machine_path).c_str(), &st) == 0;
  }
  // Only the exit status is kept; what the tool writes is not checked here.
  int Run(std::vector<std::string> argv) { return RunTool(FileTool, std::move(argv)).status; }

  FakeHost host_;
  TempDir outside_;  // a host folder that is not the machine's
};

TEST_F(MachineFileToolsTest, EachToolActsOnTheMachinePathsItIsGiven) {
  ASSERT_TRUE(WriteFile(Host("/tmp/b/Contents/Info.plist"), "info"));

  // Both r and f are among cp's taken letters, so -rf passes as one option word.
  EXPECT_EQ(Run({"cp", "-rf", "/tmp/b", "/tmp/c"}), 0);
  EXPECT_EQ(ReadFile(Host("/tmp/c/Contents/Info.plist")), "info");
  // The tool is picked by the last component of argv[0], so a full path works; the mode is chmod's
  // one leading word, not a path.
  EXPECT_EQ(Run({"/bin/chmod", "-R", "go-w,u+w", "/tmp/c"}), 0);
  struct stat st {};
  ASSERT_EQ(::stat(Host("/tmp/c/Contents/Info.plist").c_str(), &st), 0);
  // 0022 is the group and other write bits, which go-w cleared.
  EXPECT_EQ(st.st_mode & 0022, 0u);
  EXPECT_EQ(Run({"mv", "-f", "/tmp/c", "/tmp/d"}), 0);
  EXPECT_TRUE(Exists("/tmp/d/Contents"));
  EXPECT_FALSE(Exists("/tmp/c"));
  EXPECT_EQ(Run({"touch", "/tmp/new"}), 0);
  EXPECT_TRUE(Exists("/tmp/new"));
  // As non-root, chown only appends to the owner record; the R in -Rf adds the -R field.
  EXPECT_EQ(Run({"chown", "-Rf", "0:0", "/tmp/d"}), 0);
  if (::geteuid() != 0) {
    EXPECT_EQ(ReadFile(Host(kOwnerRecord)), "0:0\t/tmp/d\t-R\n");
  }
  EXPECT_EQ(Run({"rm", "-rf", "/tmp/d", "/tmp/new"}), 0);
  EXPECT_FALSE(Exists("/tmp/d"));
  EXPECT_FALSE(Exists("/tmp/new"));
}

TEST_F(MachineFileToolsTest, PathsThatLeaveTheMachineAreRefusedAndNothingIsTouched) {
  ASSERT_TRUE(WriteFile(Host("/tmp/b/file"), "inside"));
  ASSERT_TRUE(WriteFile(outside_.Sub("kept"), "outside"));
  // A link planted on the machine that names a host folder.
  ASSERT_EQ(::symlink(outside_.path().c_str(), Host("/tmp/out").c_str()), 0);
  ASSERT_EQ(::symlink(outside_.Sub("kept").c_str(), Host("/tmp/out-file").c_str()), 0);
  // The cases expect 64 where FileTool stops with kExitUsage (a long or untaken option, too few
  // operands, an unknown tool) and 1 where an operand is refused as leaving the machine.
  struct Case {
    std::vector<std::string> argv;
    int status;
  } cases[] = {
      {{"cp", "-rf", "/tmp/b", "/tmp/out"}, 1},          // copying into the linked folder
      {{"cp", "-rf", "/tmp/out", "/tmp/copy"}, 1},       // copying the host's files in
      {{"mv", "/tmp/b", "/tmp/out"}, 1},                 // moving into the linked folder
      {{"chmod", "-R", "777", "/tmp/out"}, 1},
      {{"chown", "-R", "0:0", "/tmp/out-file"}, 1},
      {{"touch", "/tmp/out/new"}, 1},
      {{"rm", "-rf", "/tmp/out/kept"}, 1},
      {{"rm", "-rf", "/tmp/../../etc"}, 1},
      {{"cp", "-rf", "/tmp/b", "relative"}, 1},
      {{"rm", "-rf", outside_.path()}, 0},  // an absolute path is the machine's: none there
      {{"cp", "--target-directory=/etc", "/tmp/b", "/tmp/c"}, 64},  // a path in an option
      {{"touch", "-r", "/tmp/b", "/tmp/c"}, 64},
      {{"cp", "-rt", "/tmp/b", "/tmp/c"}, 64},
      {{"chown", "--reference=/etc/passwd", "/tmp/b"}, 64},
      {{"cp", "/tmp/b"}, 64},
      {{"chmod", "/tmp/b"}, 64},
      {{"ln", "-s", "/a", "/b"}, 64},
  };
  for (const Case& c : cases) {
    // The joined command line is printed with a failed expectation, naming the case.
    std::string line;
    for (const std::string& word : c.argv) line += word + " ";
    EXPECT_EQ(Run(c.argv), c.status) << line;
  }
  // After every case the outside file still holds its text, and no b or new has appeared in the
  // outside folder.
  EXPECT_EQ(ReadFile(outside_.Sub("kept")), "outside");
  EXPECT_EQ(std::filesystem::directory_iterator(outside_.path()) != std::filesystem::directory_iterator(),
            true);
  EXPECT_FALSE(std::filesystem::exists(outside_.Sub("b")));
  EXPECT_FALSE(std::filesystem::exists(outside_.Sub("new")));
  // mv was refused, so the source stays where it was.
  EXPECT_EQ(ReadFile(Host("/tmp/b/file")), "inside");
}

// cp writes through a link it meets inside the folder it copies into.
TEST_F(MachineFileToolsTest, CopyingIntoAFolderHoldingALinkOutOfTheMachineIsRefused) {
  ASSERT_TRUE(WriteFile(Host("/tmp/src/b/f"), "new"));
  ASSERT_TRUE(WriteFile(outside_.Sub("f"), "outside"));
  ASSERT_TRUE(std::filesystem::create_directories(Host("/tmp/dst/b")));
  ASSERT_EQ(::symlink(outside_.Sub("f").c_str(), Host("/tmp/dst/b/f").c_str()), 0);

  // The destination is a folder holding a link that leads out, so cp stops before the host's cp
  // runs.
  EXPECT_EQ(Run({"cp", "-rf", "/tmp/src/b", "/tmp/dst"}), 1);

  EXPECT_EQ(ReadFile(outside_.Sub("f")), "outside");
}

TEST_F(MachineFileToolsTest, RemovingAPlantedLinkRemovesTheLinkNotWhatItNames) {
  ASSERT_TRUE(WriteFile(outside_.Sub("kept"), "outside"));
  ASSERT_EQ(::symlink(outside_.path().c_str(), Host("/tmp/Mirovane.kext").c_str()), 0);

  // For rm only the operand's parent folder, /tmp, is checked, and it is inside; the host's rm
  // then unlinks the link.
  EXPECT_EQ(Run({"rm", "-rf", "/tmp/Mirovane.kext"}), 0);

  EXPECT_FALSE(Exists("/tmp/Mirovane.kext"));
  // What the link named survives.
  EXPECT_EQ(ReadFile(outside_.Sub("kept")), "outside");
}

}  // namespace
}  // namespace sim::tools
