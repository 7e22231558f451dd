// The remounter: which volumes come back after an operation, and that mounting
// happens with the volume list unlocked.

#include "tool/volumes/testing/volume_fakes.h"
#include "tool/volumes/volume_remounter.h"

namespace mv_test {
namespace {

// The fixture sets up four volumes: 0x10 is a mirror that has a mount point, 0x20 is a mirror with
// an empty mount point, 0x30 is a mounted single-member RAID volume, and disk7s2 is a plain
// mounted volume. The tests below show that saving brings back only 0x10 by itself.
class VolumeRemounterTest : public VolumeListFixture {
 protected:
  VolumeRemounterTest() {
    FakeDiskObject* a = Disk("disk2");
    FakeDiskObject* b = Disk("disk3");
    RaidVolume(0x10, kRAIDLevelMirror, 2, {a, b}, "Mounted mirror");
    Appear("disk9", 0x10, "Mounted mirror", "/Volumes/Mounted mirror/");
    RaidVolume(0x20, kRAIDLevelMirror, 2, {a, b}, "Unmounted mirror");
    Appear("disk10", 0x20, "Unmounted mirror", "");
    RaidVolume(0x30, kRAIDLevelNone, 1, {a}, "Single");
    Appear("disk11", 0x30, "Single", "/Volumes/Single/");
    Appear("disk7s2", 0, "Plain", "/Volumes/Plain/");
    // Setting up the volumes makes file system calls, so they are cleared here; each test then
    // sees only the mounts the remounter asks for.
    file_system_.ClearCalls();
  }
};

TEST_F(VolumeRemounterTest, OnlyMountedMirrorsAndIncludedVolumesComeBackInListOrder) {
  std::unique_ptr<TVolumeRemounter> remounter = list_->CreateRemounter();
  // Saving keeps only 0x10, and IncludeVolume adds 0x30. The expected order, disk9 before disk11,
  // is the list's order, not the order of the Save and Include calls.
  remounter->SaveVolumeMountStates();
  remounter->IncludeVolume(0x30);
  remounter->RestoreVolumeMountStates();
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"mount disk9", "mount disk11"}));
}

TEST_F(VolumeRemounterTest, IncludingOrExcludingBeforeSavingChangesNothing) {
  std::unique_ptr<TVolumeRemounter> remounter = list_->CreateRemounter();
  // Nothing has been saved yet, so both calls are ignored and the restore that follows mounts
  // nothing.
  remounter->IncludeVolume(0x30);
  remounter->ExcludeVolume(0x10);
  remounter->RestoreVolumeMountStates();
  EXPECT_TRUE(file_system_.calls().empty());
  remounter->SaveVolumeMountStates();
  // 0x99 is not among the saved IDs, so excluding it leaves 0x10 in place.
  remounter->ExcludeVolume(0x99);  // never saved
  remounter->RestoreVolumeMountStates();
  EXPECT_EQ(file_system_.calls(), std::vector<std::string>{"mount disk9"});
}

TEST_F(VolumeRemounterTest, AnExcludedMirrorOrOneThatWentStaysUnmounted) {
  std::unique_ptr<TVolumeRemounter> remounter = list_->CreateRemounter();
  remounter->SaveVolumeMountStates();
  remounter->IncludeVolume(0x30);
  remounter->ExcludeVolume(0x30);
  remounter->ExcludeVolume(0x10);
  remounter->IncludeVolume(0x20);
  // disk10 is removed before the restore, so the lookup of 0x20 finds no volume and nothing is
  // mounted, even though 0x20 was included.
  list_->RemoveVolume("disk10");
  remounter->RestoreVolumeMountStates();
  EXPECT_TRUE(file_system_.calls().empty());
}

TEST_F(VolumeRemounterTest, MountsRunWithTheListUnlocked) {
  int lockedMounts = 0;
  LockProbe probe;
  // The hook runs inside each mount call. When Probe returns false, the list was locked at that
  // moment, and the mount is counted as locked.
  file_system_.on_call = [&](const std::string& call) {
    if (call.rfind("mount ", 0) == 0 && !probe.Probe(list_.get())) ++lockedMounts;
  };
  std::unique_ptr<TVolumeRemounter> remounter = list_->CreateRemounter();
  remounter->SaveVolumeMountStates();
  remounter->IncludeVolume(0x30);
  remounter->RestoreVolumeMountStates();
  file_system_.on_call = nullptr;
  EXPECT_EQ(file_system_.calls().size(), 2u);
  EXPECT_EQ(lockedMounts, 0);
}

}  // namespace
}  // namespace mv_test
