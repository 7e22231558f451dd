// The volume object: its members and state bits, the driver's member states, its
// name and mount point, and the record it gives the list reply.

#include <cstring>

#include "platform/plist.h"
#include "platform/testing/temp_dir.h"
#include "tool/volumes/testing/volume_fakes.h"

namespace mv_test {
namespace {

// Every test starts with three disks, disk2, disk3 and disk4. First(n) hands out the first n of
// them in that order, so member slots line up with those disks.
class VolumeTest : public VolumeListFixture {
 protected:
  VolumeTest() {
    for (const char* name : {"disk2", "disk3", "disk4"}) disks.push_back(Disk(name));
  }
  // n must be at most 3, the number of disks made in the constructor.
  std::vector<FakeDiskObject*> First(size_t n) { return {disks.begin(), disks.begin() + static_cast<long>(n)}; }
  // The state predicates take a pointer, so this takes a copy by value and lets one expression
  // test a returned state.
  static bool Has(VolumeState state, Boolean (*test)(const VolumeState*)) { return test(&state) != 0; }
  // Writes an Info.plist holding CFBundleVersion under the mount point, resolved through the fake
  // host. A volume mounted there then reports that driver version; for example, "3.2.1" must read
  // back as major 0x03 and minor 0x21.
  void WriteDriverBundle(const std::string& mountPoint, const std::string& version) {
    platform::PropertyDictionary info{{"CFBundleVersion", platform::Property::String(version)}};
    ASSERT_TRUE(platform::testing::WriteFile(
        host_.Resolve(mountPoint + "System/Library/Extensions/Mirovane.kext/Contents/Info.plist"),
        platform::ToXmlPropertyList(platform::Property::Dictionary(info))));
  }

  std::vector<FakeDiskObject*> disks;
};

// A stripe short of any member sets the stripe bit. A mirror short of one member sets only the
// one-missing bit, and a mirror short of two sets that bit and the several-missing bit. A volume
// that has all its members sets none.
TEST_F(VolumeTest, MissingMemberBitsFollowTheLevelTheMemberCountAndThePresentMembers) {
  struct Case {
    const char* what;
    int32_t level;
    uint32_t count, present;
    bool stripeMissing, oneMissing, severalMissing;
  } cases[] = {
      {"stripe 3 of 3", kRAIDLevelStripe, 3, 3, false, false, false},
      {"stripe 2 of 3", kRAIDLevelStripe, 3, 2, true, false, false},
      {"mirror 3 of 3", kRAIDLevelMirror, 3, 3, false, false, false},
      {"mirror 2 of 3", kRAIDLevelMirror, 3, 2, false, true, false},
      {"mirror 1 of 3", kRAIDLevelMirror, 3, 1, false, true, true},
      {"single 1 of 1", kRAIDLevelNone, 1, 1, false, false, false},
  };
  // The counter gives each case its own ID, 101 through 106, so no case adds members to an earlier
  // volume.
  MVUID id = 100;
  for (const Case& c : cases) {
    ++id;
    TVolume* volume = RaidVolume(id, c.level, c.count, First(c.present));
    ASSERT_NE(volume, nullptr) << c.what;
    const VolumeState state = volume->ReturnState();
    EXPECT_EQ(Has(state, IsMissingStripeDisk), c.stripeMissing) << c.what;
    EXPECT_EQ(Has(state, IsMirrorMissingSecondaryDisk), c.oneMissing) << c.what;
    EXPECT_EQ(Has(state, IsMirrorMissingSecondaryDisks), c.severalMissing) << c.what;
  }
}

TEST_F(VolumeTest, TheLastStripeMemberClearsTheMissingBit) {
  TVolume* stripe = RaidVolume(7, kRAIDLevelStripe, 3, First(2));
  ASSERT_TRUE(Has(stripe->ReturnState(), IsMissingStripeDisk));
  // Member index 2 on disks[2] is the third member, so 3 of 3 are now present and the missing bit
  // is cleared.
  list_->AddMirovaneVolumePartition(Member(7, kRAIDLevelStripe, 2, 3, "Data"), disks[2], false);
  EXPECT_FALSE(Has(stripe->ReturnState(), IsMissingStripeDisk));
  EXPECT_EQ(stripe->ReturnMembersPresent(), 3u);
}

TEST_F(VolumeTest, AVolumeInTransitionKeepsItsStateUntilTheOperationEnds) {
  TVolume* mirror = RaidVolume(8, kRAIDLevelMirror, 3, First(3));
  // While the creating flag is set, losing a member leaves the state untouched. Clearing the flag
  // recomputes it: 2 of 3 members present gives the one-missing bit, and the in-transition bit is
  // gone.
  list_->SetCreatingVolume(8, true);
  const VolumeState before = mirror->ReturnState();
  list_->DeleteVolumePartition(8, disks[2]);
  EXPECT_EQ(mirror->ReturnState(), before);
  list_->SetCreatingVolume(8, false);
  EXPECT_TRUE(Has(mirror->ReturnState(), IsMirrorMissingSecondaryDisk));
  EXPECT_FALSE(Has(mirror->ReturnState(), IsVolumeInTransition));
}

TEST_F(VolumeTest, MemberRecordsTheVolumeCannotHoldChangeNothing) {
  // The mirror holds only member 0, on disks[0]. Each case offers a record the volume must drop:
  // index 3 (valid indexes are 0 to 2), index 200, slot 0 again, or index 1 on the disk that
  // already holds member 0.
  TVolume* mirror = RaidVolume(9, kRAIDLevelMirror, 3, First(1));
  struct Case {
    const char* what;
    uint32_t index;
    FakeDiskObject* disk;
  } cases[] = {
      {"index equal to the count", 3, disks[1]},
      {"index far beyond the slots", 200, disks[1]},
      {"slot already present", 0, disks[1]},
      {"second member on the same disk", 1, disks[0]},
  };
  for (const Case& c : cases) {
    list_->AddMirovaneVolumePartition(Member(9, kRAIDLevelMirror, c.index, 3, "Data"), c.disk, false);
    EXPECT_EQ(mirror->ReturnMembersPresent(), 1u) << c.what;
    EXPECT_EQ(mirror->ReturnSlotDisk(0), disks[0]->ReturnObjectRef()) << c.what;
    EXPECT_EQ(mirror->ReturnCachedRefs().size(), 1u) << c.what;
  }
}

TEST_F(VolumeTest, ConnectionRecordsCarryEachMembersStateAsTheDriverReportsIt) {
  TVolume* mirror = RaidVolume(10, kRAIDLevelMirror, 2, First(2));
  std::array<VolumeState, 16> states{};
  // Slot 0 is reported as primary, and slot 1 as a secondary that is out of sync.
  SetMirrorPrimaryDisk(&states[0], 1);
  SetMirrorSecondaryDisk(&states[1], 1);
  SetMirrorOutOfSync(&states[1], 1);
  driver_.SetMemberStates(10, states);
  // SetMirrorRefCount is called with the lists locked. It returns true here because a new count
  // made the states be read and they changed.
  list_->LockLists();
  EXPECT_TRUE(mirror->SetMirrorRefCount(5));
  list_->UnlockLists();
  const auto request = driver_.LastInput<DriverGetDiskVolumeStateInputRec>(kDriverSelectorGetDiskVolumeStates);
  EXPECT_EQ(+request.volumeID, 10u);
  // The request names the members in slot order, and the slots left unused stay empty.
  EXPECT_EQ(FieldText(request.bsdNames[0]), "disk2");
  EXPECT_EQ(FieldText(request.bsdNames[1]), "disk3");
  EXPECT_EQ(FieldText(request.bsdNames[2]), "");
  const std::vector<ConnectionRec>& records = mirror->ReturnConnectionRecs();
  ASSERT_EQ(records.size(), 2u);
  for (const ConnectionRec& record : records) {
    EXPECT_EQ(record.owner, mirror->ReturnObjectRef());
    // Records may come in any order, so each is matched to its expected state by the disk it
    // connects.
    EXPECT_EQ(+record.memberState, record.connected == disks[0]->ReturnObjectRef() ? states[0] : states[1]);
  }
}

TEST_F(VolumeTest, MemberStatesAreAskedForOnlyWhenTheDriversCountMovedOnAMirrorOfThisSystem) {
  TVolume* mirror = RaidVolume(11, kRAIDLevelMirror, 2, First(2));
  TVolume* stripe = RaidVolume(12, kRAIDLevelStripe, 2, First(2));
  std::array<VolumeState, 16> states{};
  SetMirrorRebuilding(&states[1], 1);
  driver_.SetMemberStates(11, states);
  list_->LockLists();
  EXPECT_TRUE(mirror->SetMirrorRefCount(3));
  const int asked = driver_.CallsOf(kDriverSelectorGetDiskVolumeStates);
  // Count 3 is the same as last time, and 9 is given to a stripe, so neither call reaches the
  // driver.
  EXPECT_FALSE(mirror->SetMirrorRefCount(3));  // same count: no question
  EXPECT_FALSE(stripe->SetMirrorRefCount(9));  // not a mirror: no question
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorGetDiskVolumeStates), asked);
  // Count 4 is new, so the driver is asked, but the states it returns are the same, so the call
  // returns false.
  EXPECT_FALSE(mirror->SetMirrorRefCount(4));  // asked, nothing changed
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorGetDiskVolumeStates), asked + 1);
  // Once the driver refuses, the stored states stay as they were: slot 1 still shows rebuilding,
  // even though the driver now reports otherwise.
  driver_.RefuseSelector(kDriverSelectorGetDiskVolumeStates);
  SetMirrorRebuilding(&states[1], 0);
  driver_.SetMemberStates(11, states);
  EXPECT_FALSE(mirror->SetMirrorRefCount(5));  // refused: the states stay
  EXPECT_TRUE(Has(mirror->ReturnSlotState(1), IsMirrorRebuilding));
  list_->UnlockLists();
}

TEST_F(VolumeTest, RenamingTellsTheDriverOnlyForANewNameOfAVolumeOfThisSystem) {
  TVolume* raid = RaidVolume(13, kRAIDLevelMirror, 2, First(2), "Data");
  Appear("disk7s2", 0, "Plain", "/Volumes/Plain/");
  TVolume* plain = VolumeNamed("disk7s2");
  driver_.ClearCalls();
  list_->LockLists();
  // "Data" is the current name, so nothing is sent.
  raid->SetVolumeName("Data");
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorChangeVolumeNameAndInfo), 0);
  raid->SetVolumeName("Archive");
  plain->SetVolumeName("Other");
  // While the volume is in transition, a rename is ignored altogether. The name stays "Archive",
  // as the check at the end shows.
  raid->SetInTransition(true);
  raid->SetVolumeName("Ignored");
  raid->SetInTransition(false);
  list_->UnlockLists();
  ASSERT_EQ(driver_.CallsOf(kDriverSelectorChangeVolumeNameAndInfo), 1);
  const auto rename = driver_.LastInput<DriverChangeVolumeNameAndInfoInputRect>(
      kDriverSelectorChangeVolumeNameAndInfo);
  EXPECT_EQ(+rename.volumeID, 13u);
  EXPECT_EQ(FieldText(rename.volumeName), "Archive");
  // 0 means this request changes the name only; an erase sends 1, which also carries format and
  // optimization.
  EXPECT_EQ(+rename.whatToChange, 0u);
  EXPECT_EQ(raid->ReturnNameText(), "Archive");
  EXPECT_EQ(plain->ReturnNameText(), "Other");
}

TEST_F(VolumeTest, TheListRecordCarriesTheVolumeAndReportsAChangeOnce) {
  // The system version the fake file system reports; the record must carry these same four bytes.
  file_system_.system_version = NumVersion{0x10, 0x39, finalStage, 0};
  WriteDriverBundle("/Volumes/Boot/", "3.2.1");
  Appear("disk5s3", 0, "Boot", "/Volumes/Boot/", 5 * kGiB, /*bootable=*/true);
  std::vector<VolumeRec> records = Reply();
  ASSERT_EQ(records.size(), 1u);
  const VolumeRec& record = records[0];
  EXPECT_EQ(record.object, VolumeNamed("disk5s3")->ReturnObjectRef());
  EXPECT_EQ(FieldText(record.volumeName), "Boot");
  EXPECT_EQ(FieldText(record.mountPoint), "/Volumes/Boot/");
  EXPECT_EQ(FieldText(record.bsdName), "disk5s3");
  EXPECT_EQ(+record.bootable, 1);
  EXPECT_EQ(+record.totalBytes, 5 * kGiB);
  EXPECT_EQ(+record.raidLevel, kRAIDLevelNone);
  // The progress is 100 because no operation is running on the volume, and isMirovane is 0 because
  // it is a plain volume.
  EXPECT_EQ(+record.progress, 100u);
  EXPECT_EQ(+record.isMirovane, 0);
  EXPECT_EQ(std::memcmp(&record.systemVersion, &file_system_.system_version, 4), 0);
  const NumVersion installed{0x03, 0x21, finalStage, 0};
  EXPECT_EQ(std::memcmp(&record.driverVersion, &installed, 4), 0);
  // The first reply marks the record as changed; the reply right after it shows 0, so each change
  // is reported once.
  EXPECT_EQ(+record.changed, 1);
  EXPECT_EQ(+Reply()[0].changed, 0);
  // With reporting turned off, the reply shows an empty mount point and counts that as a new
  // change.
  list_->EnableMountPointReporting("disk5s3", 0);
  records = Reply();
  EXPECT_EQ(FieldText(records[0].mountPoint), "");
  EXPECT_EQ(+records[0].changed, 1);
}

TEST_F(VolumeTest, AMountPointLongerThanTheRecordFieldIsCutToItsSixtyFourBytes) {
  // The mount point is 9 + 66 + 1 = 76 characters, 12 more than the record's 64-byte field.
  const std::string longPoint = "/Volumes/" + std::string(66, 'm') + "/";  // 76 characters
  Appear("disk5s4", 0, "Long", longPoint);
  // The volume keeps the whole text; only the record cuts it.
  EXPECT_EQ(VolumeNamed("disk5s4")->ReturnMountPointText(), longPoint);
  const VolumeRec record = Reply()[0];
  // All 64 bytes are compared, so the cut field carries no terminator.
  EXPECT_EQ(std::string(record.mountPoint, sizeof record.mountPoint), longPoint.substr(0, 64));
}

TEST_F(VolumeTest, VersionsAreReadOnlyBelowARealMountPoint) {
  WriteDriverBundle("/Volumes/NoSystem/", "3.0");
  struct Case {
    const char* what;
    std::string mountPoint;
    bool bootable;
    NumVersion system;
    std::vector<std::string> calls;
    // Unmounted: nothing is read. Bootable with an empty system version: only the system version
    // is read, and the driver is not looked for. Not bootable: the system version is not read, and
    // the driver bundle gives major version 3.
    bool driverRead;
  } cases[] = {
      {"unmounted bootable volume: no file is read", "", true, {0x10, 0x40, finalStage, 0}, {}, false},
      {"bootable without a system: the driver is not looked for", "/Volumes/NoSystem/", true, {},
       {"version /Volumes/NoSystem/"}, false},
      {"not bootable: the driver is looked for", "/Volumes/NoSystem/", false, {}, {}, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    file_system_.ClearCalls();
    file_system_.system_version = c.system;
    // Each case gets a new BSD name, disk6s1 to disk6s3, so each Appear creates a fresh volume.
    const std::string bsd = "disk6s" + std::to_string(++n);
    Appear(bsd, 0, "V", c.mountPoint, kGiB, c.bootable);
    EXPECT_EQ(file_system_.calls(), c.calls) << c.what;
    const NumVersion version = VolumeNamed(bsd)->ReturnInstalledDriverVersion();
    EXPECT_EQ(version.majorRev, c.driverRead ? 3 : 0) << c.what;
  }
}

// disk8s3 is reported when it appears, because it already has a mount point. disk8s2 is reported
// only after the changed event gives it one. heard_with_lock_held counts the reports that arrived
// while the list was locked.
TEST_F(VolumeTest, TheBootPathKeeperHearsOfEachMountWithoutTheListLocked) {
  RecordingBootPath bootPath(list_.get());
  services_.bootPath = &bootPath;
  Appear("disk8s2", 0, "Unmounted", "");
  Appear("disk8s3", 0, "Mounted", "/Volumes/Mounted/");
  list_->HandleVolumeChangedEvent(
      MakeVolumeChangedEvent("disk8s2", "Unmounted", "/Volumes/Unmounted/", kVolumeFormatHFSPlus, false, false, kGiB));
  EXPECT_EQ(bootPath.mounted(),
            (std::vector<std::string>{"disk8s3 /Volumes/Mounted/", "disk8s2 /Volumes/Unmounted/"}));
  EXPECT_EQ(bootPath.heard_with_lock_held, 0);
  services_.bootPath = nullptr;
}

}  // namespace
}  // namespace mv_test
