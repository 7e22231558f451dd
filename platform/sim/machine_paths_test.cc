#include "platform/sim/machine_paths.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/sim/machine_protocol.h"
#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

TEST(MachinePathsTest, PlacesAbsolutePathsUnderTheRootAndLeavesRelativeOnes) {
  struct Case {
    const char* root;
    const char* path;
    const char* expected;
  } cases[] = {
      {"/m", "/tmp/Mirovane.tmp", "/m/tmp/Mirovane.tmp"},
      {"/m/", "/dev/rdisk2s3", "/m/dev/rdisk2s3"},
      {"/m", "/Volumes/a..b/x", "/m/Volumes/a..b/x"},
      {"/m", "MirovaneAction", "MirovaneAction"},
      {"/m", "", ""},
  };
  for (const Case& c : cases) {
    MachinePaths paths(c.root);
    EXPECT_EQ(paths.Resolve(c.path), c.expected) << c.root << " " << c.path;
  }
}

// Without a machine every absolute path would be the host's own: none is given out.
TEST(MachinePathsTest, RefusesEveryAbsolutePathWithoutARoot) {
  for (const char* root : {"", "/", "//", "/.", "/./", "//./.", "relative/root", "/m/../etc"}) {
    MachinePaths paths(root);
    EXPECT_EQ(paths.MachineRoot(), "") << root;
    for (const char* path : {"/usr/sbin/nvram", "/tmp/Mirovane_Kexts", "/var/log/system.log"}) {
      EXPECT_EQ(paths.Resolve(path), "") << root << " " << path;
    }
  }
}

TEST(MachinePathsTest, RefusesPathsThatClimbOutOfTheRoot) {
  MachinePaths paths("/m");
  for (const char* path : {"/..", "/../etc/passwd", "/tmp/../../etc", "/Volumes/x/..", "/a/../b"}) {
    EXPECT_EQ(paths.Resolve(path), "") << path;
  }
}

// The switch of a machine started from a disc makes its startup volume read-only;
// the volumes mounted below /Volumes stay as they are.
TEST(MachinePathsTest, TheRootReadOnlySwitchCoversTheStartupVolumeOnly) {
  testing::TempDir root;
  ASSERT_EQ(::mkdir(root.Sub("run").c_str(), 0755), 0);
  MachinePaths paths(root.path());
  EXPECT_FALSE(paths.IsReadOnly("/"));

  ASSERT_TRUE(testing::WriteFile(machine::RootReadOnlyPath(root.path()), ""));
  EXPECT_TRUE(paths.IsReadOnly("/"));
  EXPECT_TRUE(paths.IsReadOnly("/tmp"));
  EXPECT_FALSE(paths.IsReadOnly("/Volumes/Data"));
  EXPECT_FALSE(paths.IsReadOnly("/../etc"));
}

}  // namespace
}  // namespace platform
