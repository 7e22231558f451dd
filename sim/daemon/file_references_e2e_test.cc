// File references on the simulated machine: a folder is named by its volume's
// identity and its place below the mount point; an alias finds it again after the
// volume moved to another device and mount point, and not on another volume.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/file_references.h"
#include "platform/property.h"
#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"

namespace {

using platform::FileAlias;
using platform::FileReference;
using sim::testing::TestMachine;

// An HFS volume over a whole image, made by hfsutils, with its creation date (which
// the machine's identity of it depends on) set to `created`.
std::string MakeVolumeImage(TestMachine& machine, const std::string& file, const std::string& name,
                            uint32_t created) {
  const std::string image = machine.CreateImage(file, 4 << 20);
  platform::testing::TempDir home;
  EXPECT_EQ(std::system(("HOME='" + home.path() + "' hformat -l '" + name + "' '" + image + "' >/dev/null 2>&1").c_str()),
            0);
  const std::string patch = "python3 -c \"import struct,sys; f=open(sys.argv[1],'r+b'); f.seek(1026); "
                            "f.write(struct.pack('>I', int(sys.argv[2])))\" '" + image + "' " + std::to_string(created);
  EXPECT_EQ(std::system(patch.c_str()), 0);
  return image;
}

TEST(FileReferencesE2ETest, AFolderIsNamedByItsVolumesIdentityAndFoundAgainAfterTheVolumeMoved) {
  TestMachine machine({.disk_count = 0, .time_scale = 0.01});
  ASSERT_TRUE(machine.up());
  const std::string alpha = MakeVolumeImage(machine, "alpha.img", "Alpha", 3000000000u);
  const std::string alphaDisk = machine.AttachDisk(alpha, "firewire0");
  ASSERT_FALSE(alphaDisk.empty());
  ASSERT_FALSE(machine.AttachDisk(MakeVolumeImage(machine, "beta.img", "Beta", 3000000001u), "usb0").empty());
  ASSERT_EQ(::mkdir(machine.Resolve("/Volumes/Alpha/Sub").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(machine.Resolve("/Volumes/Beta").c_str(), machine.Resolve("/Volumes/Alpha/Link").c_str()), 0);

  auto host = machine.NewHost();
  platform::FileReferences& refs = host->file_references();
  FileReference root, sub, beta;
  ASSERT_EQ(refs.MakeReference("/Volumes/Alpha", &root), 0);
  EXPECT_FALSE(root.volume.empty());
  EXPECT_EQ(root.path, "");
  ASSERT_EQ(refs.MakeReference("/Volumes/Alpha//Sub/", &sub), 0);
  EXPECT_EQ(sub, (FileReference{root.volume, "Sub"}));
  ASSERT_EQ(refs.MakeReference("/Volumes/Beta", &beta), 0);
  EXPECT_NE(beta.volume, root.volume);

  FileReference none;
  EXPECT_EQ(refs.MakeReference("/Volumes/Alpha/Missing", &none), ENOENT);
  EXPECT_EQ(refs.MakeReference("/Volumes/Alpha/Link", &none), ENOENT);  // a link is not followed
  EXPECT_EQ(refs.MakeReference("/Volumes/Gone", &none), ENOENT);
  EXPECT_EQ(refs.MakeReference("Volumes/Alpha", &none), EINVAL);
  EXPECT_EQ(refs.MakeReference("/Volumes/Beta/../Alpha", &none), EINVAL);

  // The volume moves to another bus: another device, and the alias still finds it.
  const FileAlias alias = platform::NewAlias(root);
  ASSERT_TRUE(machine.DetachDisk(alphaDisk));
  FileReference resolved;
  EXPECT_EQ(refs.ResolveAlias(alias, &resolved), ENOENT);
  const std::string again = machine.AttachDisk(alpha, "scsi0");
  ASSERT_FALSE(again.empty());
  ASSERT_EQ(refs.ResolveAlias(alias, &resolved), 0);
  EXPECT_EQ(resolved, root);
  FileReference remade;
  ASSERT_EQ(refs.MakeReference("/Volumes/Alpha", &remade), 0);
  EXPECT_EQ(remade, root);
  EXPECT_EQ(refs.ResolveAlias(platform::NewAlias(sub), &resolved), 0);
}

}  // namespace
