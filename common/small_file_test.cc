/*
 * Checks ReadSmallFileAt on a plain file, a link to it, a FIFO, a folder and a missing name inside
 * a temporary folder, then ReadSmallFile on the plain file.
 */
#include "common/small_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/testing/temp_dir.h"

namespace {

TEST(SmallFileTest, OnlyARegularFileWithinTheLimitIsRead) {
  platform::testing::TempDir dir;
  ASSERT_TRUE(platform::testing::WriteFile(dir.Sub("plain"), "twelve bytes"));
  ASSERT_EQ(::symlink(dir.Sub("plain").c_str(), dir.Sub("link").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.Sub("folder").c_str(), 0700), 0);
  struct Case {
    const char* name;
    size_t limit;
    SmallFile outcome;
    std::string text;
  } cases[] = {
      {"plain", 12, SmallFile::kRead, "twelve bytes"},
      {"plain", 11, SmallFile::kRefused, ""},
      {"missing", 100, SmallFile::kMissing, ""},
      {"link", 100, SmallFile::kRefused, ""},
      {"fifo", 100, SmallFile::kRefused, ""},
      {"folder", 100, SmallFile::kRefused, ""},
  };
  for (const Case& c : cases) {
    // The "left over" content must be replaced in every case, and emptied on refusal or a missing
    // file.
    std::string text = "left over";
    EXPECT_EQ(ReadSmallFileAt(AT_FDCWD, dir.Sub(c.name).c_str(), c.limit, &text), c.outcome) << c.name;
    EXPECT_EQ(text, c.text) << c.name;
  }
  std::string text;
  EXPECT_TRUE(ReadSmallFile(dir.Sub("plain"), 100, &text));
  EXPECT_EQ(text, "twelve bytes");
}

}  // namespace
