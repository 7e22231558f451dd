#include "platform/file_replace.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

TEST(FileReplaceTest, ReplacesTheContentWholeWithTheModeAskedAndLeavesNoTemporaryFile) {
  TempDir dir;
  const std::string path = dir.Sub("state");
  WriteFile(path, "old content that is longer");
  ASSERT_EQ(ReplaceFileAtomically(path, "new", 0600), 0);
  EXPECT_EQ(ReadFile(path), "new");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"state"});
}

// Links planted at the path and at the names a careless writer would use for its
// temporary file are replaced or left alone, never written through.
TEST(FileReplaceTest, PlantedLinksAreNeverFollowed) {
  TempDir dir;
  const std::string victim = dir.Sub("victim");
  WriteFile(victim, "precious");
  const std::string path = dir.Sub("prefs.plist");
  ASSERT_EQ(::symlink(victim.c_str(), path.c_str()), 0);
  ASSERT_EQ(::symlink(victim.c_str(), (path + ".tmp").c_str()), 0);
  ASSERT_EQ(ReplaceFileAtomically(path, "mine", 0644), 0);
  EXPECT_EQ(ReadFile(victim), "precious");
  EXPECT_EQ(ReadFile(path), "mine");
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST(FileReplaceTest, AFailureLeavesThePathAsItWasAndNoTemporaryFile) {
  TempDir dir;
  const std::string folder = dir.Sub("sub");
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  // A folder at the path: the rename over it fails after the new file was written.
  const std::string path = folder + "/state";
  ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
  EXPECT_NE(ReplaceFileAtomically(path, "new", 0600), 0);
  EXPECT_EQ(Names(folder), std::vector<std::string>{"state"});
  EXPECT_EQ(ReplaceFileAtomically(dir.Sub("missing/state"), "x", 0600), ENOENT);
  EXPECT_EQ(ReplaceFileAtomically("", "x", 0600), EINVAL);
}

}  // namespace
}  // namespace platform
