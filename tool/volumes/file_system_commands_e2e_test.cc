// The file system commands on a running simulated machine, with its stand-in tools
// and the real action program: the command lines are the ones those tools take.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <optional>
#include <string>

#include "common/testing/scoped_environment.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"
#include "tool/volumes/file_system_commands.h"

namespace {

using platform::Property;
using platform::PropertyDictionary;
using sim::testing::TestMachine;

using common_testing::ScopedEnvironment;

// Gives the string stored under `key`, or an empty string when the key is absent or its value is
// not a string, so callers can compare the result directly.
std::string Text(const PropertyDictionary& d, const char* key) {
  auto it = d.find(key);
  return it != d.end() && it->second.AsString() ? *it->second.AsString() : std::string();
}

// Scans the machine's volume list for the entry whose "bsd" matches; with no match it returns an
// empty dictionary, and Text on that then yields "".
PropertyDictionary VolumeOf(TestMachine& machine, const std::string& bsd) {
  for (const Property& v : machine.control().Volumes()) {
    if (Text(*v.AsDictionary(), "bsd") == bsd) return *v.AsDictionary();
  }
  return {};
}

// False when the volume is not listed, has no "journaled" key, or the value is not a boolean.
bool Journaled(TestMachine& machine, const std::string& bsd) {
  PropertyDictionary v = VolumeOf(machine, bsd);
  auto it = v.find("journaled");
  return it != v.end() && it->second.AsBoolean().value_or(false);
}

// Plugs in a disk whose map has one Apple_HFS partition with nothing on it; the
// partition's BSD name.
std::string AttachBlankPartition(TestMachine& machine) {
  // 48 << 20 is 48 MiB, room enough for the 1 MiB to 40 MiB partition parted makes below.
  const std::string image = machine.CreateImage("p.img", 48 << 20);
  const std::string command = "parted -s " + image + " mklabel mac mkpart Data hfs+ 1MiB 40MiB >/dev/null 2>&1";
  // EXPECT rather than ASSERT, because an ASSERT cannot be used in a function that returns a
  // string; an empty BSD name still fails the test at its caller.
  EXPECT_EQ(std::system(command.c_str()), 0) << "parted must be installed";
  if (machine.AttachDisk(image, "usb0").empty()) return "";
  for (const Property& m : machine.control().Media()) {
    const PropertyDictionary& medium = *m.AsDictionary();
    // Both the content and the image must match, so a partition from another attached disk is
    // never picked.
    if (Text(medium, "content") == "Apple_HFS" && Text(medium, "image") == image) return Text(medium, "bsd");
  }
  return "";
}

TEST(FileSystemCommandsE2ETest, AVolumeIsMadeMountedJournaledOwnedRenamedAndUnmounted) {
  TestMachine machine({.disk_count = 0, .time_scale = 0.01});
  ASSERT_TRUE(machine.up());
  auto host = machine.NewHost();
  platform::ScopedHost installed(*host);
  // The commands' children read the machine root and time scale from the environment, so they act
  // on this machine at this speed.
  ScopedEnvironment root_for_children("MIROVANE_MACHINE", machine.root());
  ScopedEnvironment scale_for_children("MIROVANE_TIME_SCALE", "0.01");
  const std::string bsd = AttachBlankPartition(machine);
  ASSERT_FALSE(bsd.empty());

  std::mutex disk_arbitration;
  FileSystemCommandsSetup setup;
  setup.actionProgramPath = [] { return std::string(MIROVANE_ACTION_PROGRAM); };
  setup.lockDiskArbitration = [&] { disk_arbitration.lock(); };
  setup.unlockDiskArbitration = [&] { disk_arbitration.unlock(); };
  // The volume list's answer: the mount point with its trailing '/'.
  setup.mountPointOf = [&](const char* name) {
    const std::string mount_point = Text(VolumeOf(machine, name), "mount_point");
    // Appending '/' turns "/Volumes/Fresh Data" into the machine-path form the commands are
    // handed; an unmounted volume stays "".
    return mount_point.empty() ? mount_point : mount_point + "/";
  };
  // As root, a uid other than our own (4321) shows that the owner really changed; without root,
  // only our own uid can be given.
  const uid_t user = ::geteuid() == 0 ? 4321 : ::getuid();
  setup.ownerUser = user;
  TSystemFileSystemCommands commands(setup);

  ASSERT_TRUE(commands.CreateFileSystem(bsd.c_str(), "Fresh Data", 0, true, 0));
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "name"), "Fresh Data");
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "fs_type"), "hfs");
  EXPECT_TRUE(Journaled(machine, bsd));

  ASSERT_TRUE(commands.MountVolume(bsd.c_str()));
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "mount_point"), "/Volumes/Fresh Data");
  EXPECT_TRUE(commands.DisableJournaling("/Volumes/Fresh Data/"));
  EXPECT_FALSE(Journaled(machine, bsd));
  EXPECT_TRUE(commands.EnableJournaling("/Volumes/Fresh Data/"));
  EXPECT_TRUE(Journaled(machine, bsd));

  EXPECT_TRUE(commands.ChangeVolumeOwnership(bsd.c_str()));
  struct stat st {};
  ASSERT_EQ(::stat(machine.Resolve("/Volumes/Fresh Data").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, user);
  EXPECT_TRUE(commands.EnableOwnershipAndPermissions("/Volumes/Fresh Data/"));
  // The entry vsdbutil leaves is the mount point without its slash, a tab, and "enabled".
  EXPECT_NE(platform::testing::ReadFile(machine.Resolve("/var/db/volinfo.database")).find("/Volumes/Fresh Data\tenabled"),
            std::string::npos);

  const std::string core_services = machine.Resolve("/Volumes/Fresh Data/System/Library/CoreServices");
  ASSERT_TRUE(platform::testing::WriteFile(
      core_services + "/SystemVersion.plist",
      platform::ToXmlPropertyList(Property::Dictionary({{"ProductVersion", Property::String("10.4.3")}}))));
  NumVersion version = commands.ReturnSystemVersionOnVolume("/Volumes/Fresh Data/");
  // "10.4.3" packs each part into hex digits: 10 becomes majorRev 0x10, and 4 and 3 become
  // minorAndBugRev 0x43.
  EXPECT_EQ(version.majorRev, 0x10);
  EXPECT_EQ(version.minorAndBugRev, 0x43);
  EXPECT_TRUE(commands.RemoveDirectory("/Volumes/Fresh Data/System"));
  EXPECT_NE(::access(core_services.c_str(), F_OK), 0);
  // With System removed there is no version file, so the result is all zero.
  EXPECT_EQ(commands.ReturnSystemVersionOnVolume("/Volumes/Fresh Data/").majorRev, 0);

  EXPECT_TRUE(commands.RenameVolume(bsd.c_str(), "Renamed"));
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "name"), "Renamed");
  // Renaming a mounted volume also moves its mount point to the new name.
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "mount_point"), "/Volumes/Renamed");
  ASSERT_TRUE(commands.UnmountVolume(bsd.c_str()));
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "mount_point"), "");
  // A volume that is not mounted has nobody to give it to.
  EXPECT_FALSE(commands.ChangeVolumeOwnership(bsd.c_str()));

  // The other formats, through their own tools.
  ASSERT_TRUE(commands.CreateFileSystem(bsd.c_str(), "Cases", 1, true, 0));
  // The partition is unmounted at this point, so it can be formatted again, here as case-sensitive
  // HFS Plus with a journal.
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "name"), "Cases");
  EXPECT_TRUE(Journaled(machine, bsd));
  ASSERT_TRUE(commands.CreateFileSystem(bsd.c_str(), "Unix", 2, false, 0));
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "name"), "Unix");
  EXPECT_EQ(Text(VolumeOf(machine, bsd), "fs_type"), "ufs");
}

}  // namespace
