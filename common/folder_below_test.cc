/*
 * Builds a disc folder with links leading out of it and checks, case by case, which relative paths
 * OpenFolderBelow opens and what errno it leaves. It then checks that SplitBelowPath refuses every
 * path with an empty, "." or ".." part.
 */
#include "common/folder_below.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/testing/temp_dir.h"

namespace {

using platform::testing::TempDir;
using platform::testing::WriteFile;

struct BelowCase {
  const char* name;
  const char* relative;
  bool opens;
  int error;  // errno when it does not open
};

TEST(FolderBelowTest, OpensOnlyPlainFoldersAndNeverALinkOnTheWay) {
  TempDir dir;
  const std::string root = dir.Sub("disc");
  const std::string outside = dir.Sub("outside");
  ASSERT_TRUE(WriteFile(root + "/System/Library/CoreServices/file", "x"));
  ASSERT_TRUE(WriteFile(outside + "/Library/keep", "y"));
  // usr leads to a folder beside the disc, so "usr/Library" would reach outside's keep file if
  // links were followed.
  ASSERT_EQ(::symlink("../outside", (root + "/usr").c_str()), 0);
  ASSERT_EQ(::symlink("../../outside/Library", (root + "/System/Lib").c_str()), 0);
  const FolderFd disc = OpenFolderNoFollow(root);
  ASSERT_TRUE(disc);
  const BelowCase cases[] = {
      {"the folder itself", "", true, 0},
      {"one level", "System", true, 0},
      {"three levels", "System/Library/CoreServices", true, 0},
      {"a link first", "usr/Library", false, ELOOP},
      {"a link last", "System/Lib", false, ELOOP},
      {"a file", "System/Library/CoreServices/file", false, ENOTDIR},
      {"missing", "System/None", false, ENOENT},
      {"dot-dot", "System/../usr", false, EINVAL},
      {"empty part", "System//Library", false, EINVAL},
      {"trailing slash", "System/", false, EINVAL},
  };
  for (const BelowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared so a value left by an earlier case or call is not read as this case's answer.
    errno = 0;
    const FolderFd folder = OpenFolderBelow(disc.get(), c.relative);
    EXPECT_EQ(static_cast<bool>(folder), c.opens);
    if (c.opens) continue;
    // A link or file opened as a folder may answer either.
    const int seen = errno == ENOTDIR ? ELOOP : errno;
    // With ENOTDIR folded into ELOOP on both sides, the "a file" case and the link cases pass with
    // either answer; EINVAL and ENOENT are still compared as they are.
    EXPECT_EQ(seen, c.error == ENOTDIR ? ELOOP : c.error);
  }
  // The last component of the starting path is not followed either.
  ASSERT_EQ(::symlink(root.c_str(), dir.Sub("link-to-disc").c_str()), 0);
  EXPECT_FALSE(OpenFolderNoFollow(dir.Sub("link-to-disc")));
}

TEST(FolderBelowTest, SplitsAPathIntoItsFolderAndLastName) {
  std::string folder;
  std::string name;
  ASSERT_TRUE(SplitBelowPath("usr/sbin/bless", &folder, &name));
  EXPECT_EQ(folder, "usr/sbin");
  EXPECT_EQ(name, "bless");
  ASSERT_TRUE(SplitBelowPath("bless", &folder, &name));
  EXPECT_EQ(folder, "");
  EXPECT_EQ(name, "bless");
  // "/bless" and "usr//bless" leave an empty part before the last name, "usr/" and "" an empty
  // last name, and "." a last name that is not plain.
  for (const char* bad : {"", "/bless", "usr/", "usr/../bless", "usr//bless", "."}) {
    EXPECT_FALSE(SplitBelowPath(bad, &folder, &name)) << bad;
  }
}

}  // namespace
