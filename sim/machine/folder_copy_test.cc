// Copying a volume's folder on real files: contents and modes come along, links stay
// links wherever they point, and no link leads the copy out of the machine root.
#include "sim/machine/folder_copy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/testing/temp_dir.h"

namespace sim {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

std::string LinkTarget(const std::string& path) {
  char buffer[4096];
  ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
  return n < 0 ? std::string("(not a link)") : std::string(buffer, static_cast<size_t>(n));
}

TEST(FolderCopyTest, FilesFoldersAndModesAreCopiedAndLinksStayLinks) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.Sub("secret/key"), "outside"));
  TempDir dir;
  const std::string root = dir.Sub("root");
  ASSERT_TRUE(WriteFile(root + "/Volumes/Data/a.txt", "alpha"));
  ASSERT_TRUE(WriteFile(root + "/Volumes/Data/deep/er/b.bin", std::string(200000, 'b')));
  ASSERT_EQ(::chmod((root + "/Volumes/Data/a.txt").c_str(), 0640), 0);
  ASSERT_EQ(::chmod((root + "/Volumes/Data/deep").c_str(), 0750), 0);
  ASSERT_EQ(::symlink(outside.Sub("secret").c_str(), (root + "/Volumes/Data/out").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", (root + "/Volumes/Data/near").c_str()), 0);
  ASSERT_EQ(::mkfifo((root + "/Volumes/Data/pipe").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir((root + "/shelf").c_str(), 0755), 0);

  ASSERT_EQ(CopyFolder(root, "/Volumes/Data", "/shelf/copy"), 0);
  const std::string copy = root + "/shelf/copy";
  EXPECT_EQ(ReadFile(copy + "/a.txt"), "alpha");
  EXPECT_EQ(ReadFile(copy + "/deep/er/b.bin"), std::string(200000, 'b'));
  struct stat st{};
  ASSERT_EQ(::stat((copy + "/a.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  ASSERT_EQ(::stat((copy + "/deep").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // Links are links still, their targets as they were; nothing of the outside came in.
  EXPECT_EQ(LinkTarget(copy + "/out"), outside.Sub("secret"));
  EXPECT_EQ(LinkTarget(copy + "/near"), "a.txt");
  ASSERT_EQ(::lstat((copy + "/pipe").c_str(), &st), -1) << "a fifo is left out";
  EXPECT_EQ(ReadFile(outside.Sub("secret/key")), "outside");
  EXPECT_EQ(CopyFolder(root, "/Volumes/Data", "/shelf/copy"), EEXIST);
}

TEST(FolderCopyTest, PathsThroughLinksOrOutOfTheRootAreRefused) {
  TempDir outside;
  ASSERT_TRUE(WriteFile(outside.Sub("Data/key"), "outside"));
  TempDir dir;
  const std::string root = dir.Sub("root");
  ASSERT_TRUE(WriteFile(root + "/shelf/keep", ""));
  ASSERT_EQ(::symlink(outside.path().c_str(), (root + "/Volumes").c_str()), 0);
  ASSERT_EQ(::symlink(outside.Sub("Data").c_str(), (root + "/shelf/linked").c_str()), 0);
  struct Case {
    const char* from;
    const char* to;
    int error;
  } cases[] = {
      {"/Volumes/Data", "/shelf/a", ENOTDIR},  // a link on the way
      {"/shelf/linked", "/shelf/b", ENOTDIR},  // the folder itself is a link
      {"/shelf/keep", "/shelf/c", ENOTDIR},    // not a folder
      {"/shelf/../../outside", "/shelf/d", EINVAL},
      {"/shelf", "/Volumes/Data/e", ENOTDIR},  // nor is anything written through a link
      {"/shelf", "/shelf/../f", EINVAL},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
    EXPECT_EQ(CopyFolder(root, c.from, c.to), c.error);
  }
  EXPECT_NE(::access(outside.Sub("Data/e").c_str(), F_OK), 0);
  EXPECT_NE(::access((root + "/shelf/a").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace sim
