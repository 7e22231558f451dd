#include "sim/fs/image_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/testing/temp_dir.h"

namespace sim {
namespace {

using platform::testing::TempDir;
using platform::testing::WriteFile;

// Only a file of the root's own disks folder is an image: a disks folder that is a
// link to one elsewhere would hand the machine any file of the host.
TEST(ImageFileTest, OnlyImagesInTheRootsOwnDisksFolderAreOpened) {
  TempDir root, elsewhere;
  ASSERT_TRUE(WriteFile(root.Sub("disks/a.img"), std::string(4096, 'a')));
  ASSERT_TRUE(WriteFile(elsewhere.Sub("b.img"), std::string(4096, 'b')));
  std::string error;
  const int fd = OpenMachineImage(root.path(), root.Sub("disks/a.img"), &error);
  EXPECT_GE(fd, 0) << error;
  if (fd >= 0) ::close(fd);

  TempDir linked;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), linked.Sub("disks").c_str()), 0);
  EXPECT_EQ(OpenMachineImage(linked.path(), linked.Sub("disks/b.img"), &error), -1);
  EXPECT_EQ(errno, EPERM);
  EXPECT_NE(error.find("disks"), std::string::npos) << error;
}

}  // namespace
}  // namespace sim
