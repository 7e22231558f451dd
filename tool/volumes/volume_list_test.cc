// The volume list: its order, the watcher's events, volumes assembled from member
// records, the list reply with the driver's counters, validation and the queries
// the disks' threads make.

#include <algorithm>
#include <cstring>

#include "tool/volumes/testing/volume_fakes.h"

namespace mv_test {
namespace {

// Tests get the fixture's list_, disks_ and driver_ and its helpers, such as Appear, Disk,
// RaidVolume and Reply.
class VolumeListTest : public VolumeListFixture {};

// Each case gives whether a sorts before b. Names compare with letter case ignored first. Only
// names equal apart from case fall back to the object number, lower first: "Same" with 1 precedes
// "sAME" with 2. A prefix sorts first ("a" before "ab"), an empty name precedes any other, and
// identical names with equal numbers sort before neither.
TEST(VolumeOrderTest, NamesCompareWithoutLetterCaseThenByObjectNumber) {
  struct Case {
    const char* a;
    uint32_t numberA;
    const char* b;
    uint32_t numberB;
    bool before;
  } cases[] = {
      {"alpha", 9, "Beta", 1, true},   {"Beta", 1, "alpha", 9, false}, {"Same", 1, "sAME", 2, true},
      {"sAME", 2, "Same", 1, false},   {"ab", 0, "a", 9, false},       {"", 5, "a", 0, true},
      {"Zeta", 0, "zeta", 0, false},   {"a\xC3\xA9", 0, "a\xC3\xA8", 0, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VolumeSortsBefore(c.a, c.numberA, c.b, c.numberB), c.before) << c.a << " / " << c.b;
  }
}

// The three spellings of "alpha" are equal apart from case, so they keep their appearance order.
// Case-blind comparison puts "beta" before "Gamma".
TEST_F(VolumeListTest, VolumesStaySortedByNameIgnoringCaseAndEqualNamesByAge) {
  Appear("disk1s1", 0, "beta", "/Volumes/beta/");
  Appear("disk1s2", 0, "Alpha", "/Volumes/Alpha/");
  Appear("disk1s3", 0, "Gamma", "/Volumes/Gamma/");
  Appear("disk1s4", 0, "alpha", "/Volumes/alpha 1/");
  Appear("disk1s5", 0, "ALPHA", "/Volumes/ALPHA 2/");
  EXPECT_EQ(Names(), (std::vector<std::string>{"Alpha", "alpha", "ALPHA", "beta", "Gamma"}));
}

// A second appearance with a known BSD name updates the same object. The count stays 2, and the
// pointer, new mount point and new size are all checked. A volume without a mount point is still
// listed.
TEST_F(VolumeListTest, AnOrdinaryVolumeIsAddedOnceAndThenUpdatedInPlace) {
  Appear("disk2s1", 0, "Music", "/Volumes/Music/");
  Appear("disk2s2", 0, "Archive", "");
  TVolume* music = VolumeNamed("disk2s1");
  Appear("disk2s1", 0, "Music", "/Volumes/Music 1/", 2 * kGiB);
  EXPECT_EQ(list_->ReturnVolumeCount(), 2u);
  EXPECT_EQ(VolumeNamed("disk2s1"), music);
  EXPECT_EQ(music->ReturnMountPointText(), "/Volumes/Music 1/");
  EXPECT_EQ(music->ReturnTotalBytes(), 2 * kGiB);
  EXPECT_EQ(Names(), (std::vector<std::string>{"Archive", "Music"}));
}

// A volume assembled from member records has no BSD name until the watcher reports a volume with
// its ID. That report completes the volume instead of adding a second one.
// InvalidateVolumeMountPoint then empties what ReturnMountPoint gives.
TEST_F(VolumeListTest, TheWatchersVolumeWithTheIDOfAnAssembledVolumeCompletesIt) {
  FakeDiskObject* a = Disk("disk2");
  FakeDiskObject* b = Disk("disk3");
  TVolume* mirror = RaidVolume(0x1234, kRAIDLevelMirror, 2, {a, b}, "Mirror");
  EXPECT_EQ(mirror->ReturnBSDNameText(), "");
  Appear("disk9", 0x1234, "Mirror", "/Volumes/Mirror/");
  EXPECT_EQ(list_->ReturnVolumeCount(), 1u);
  EXPECT_EQ(mirror->ReturnBSDNameText(), "disk9");
  EXPECT_EQ(mirror->ReturnMountPointText(), "/Volumes/Mirror/");
  EXPECT_EQ(mirror->ReturnMembersPresent(), 2u);
  EXPECT_EQ(list_->ReturnMountPoint("disk9"), "/Volumes/Mirror/");
  list_->InvalidateVolumeMountPoint("disk9");
  EXPECT_EQ(list_->ReturnMountPoint("disk9"), "");
}

// A new volume's first mount can be reported while its creation is still in
// progress; that report does not come again, so it is shown when the work ends.
TEST_F(VolumeListTest, AMountReportedWhileTheVolumeIsBeingCreatedShowsWhenTheCreationEnds) {
  // The first appearance has no mount point. The mount arrives only after the volume is flagged as
  // being created.
  FakeDiskObject* a = Disk("disk2");
  FakeDiskObject* b = Disk("disk3");
  TVolume* mirror = RaidVolume(0x1234, kRAIDLevelMirror, 2, {a, b}, "Mirror");
  Appear("disk9", 0x1234, "Mirror", "");
  list_->SetCreatingVolume(0x1234, true);
  Appear("disk9", 0x1234, "Mirror", "/Volumes/Mirror/");
  EXPECT_EQ(list_->ReturnMountPoint("disk9"), "") << "nothing changes in sight while the work goes on";
  list_->SetCreatingVolume(0x1234, false);
  EXPECT_EQ(mirror->ReturnMountPointText(), "/Volumes/Mirror/");
  EXPECT_EQ(list_->ReturnMountPoint("disk9"), "/Volumes/Mirror/");
}

// "zoo" compares after "Zebra" with case ignored, so the renamed volume moves from first to last.
TEST_F(VolumeListTest, ARenameMovesTheVolumeToItsNewPlace) {
  Appear("disk4s1", 0, "Apple", "/Volumes/Apple/");
  Appear("disk4s2", 0, "Mango", "/Volumes/Mango/");
  Appear("disk4s3", 0, "Zebra", "/Volumes/Zebra/");
  list_->HandleVolumeChangedEvent(MakeVolumeChangedEvent("disk4s1", "zoo", "/Volumes/zoo/",
                                                         kVolumeFormatHFSPlus, false, false, kGiB));
  EXPECT_EQ(Names(), (std::vector<std::string>{"Mango", "Zebra", "zoo"}));
  EXPECT_EQ(VolumeNamed("disk4s1")->ReturnMountPointText(), "/Volumes/zoo/");
}

// A BSD name the list does not hold and an empty BSD name are both dropped.
TEST_F(VolumeListTest, AChangeForAnUnknownVolumeAddsNothing) {
  list_->HandleVolumeChangedEvent(
      MakeVolumeChangedEvent("disk4s9", "Ghost", "/Volumes/Ghost/", kVolumeFormatHFSPlus, false, false, kGiB));
  list_->HandleVolumeChangedEvent(MakeVolumeChangedEvent("", "Nameless", "", kVolumeFormatHFSPlus, false, false, 1));
  EXPECT_EQ(list_->ReturnVolumeCount(), 0u);
}

// Every text field is filled to its full width with no terminator. The expected lengths of 16, 63
// and 79 characters are what survives reading each field within its width.
TEST_F(VolumeListTest, TextFieldsWithoutTerminatorAreReadWithinTheirWidth) {
  SpotEventRec event = MakeVolumeAppearedEvent("disk5s1", 0, "", "", kVolumeFormatHFSPlus, false, false, kGiB);
  std::memset(event.bsdName, 'd', sizeof event.bsdName);
  std::memset(event.payload.volumeAppeared.volumeName, 'N', sizeof event.payload.volumeAppeared.volumeName);
  std::memset(event.payload.volumeAppeared.mountPoint, 'M', sizeof event.payload.volumeAppeared.mountPoint);
  list_->HandleVolumeAppearedEvent(event);
  const std::vector<VolumeRec> records = Reply();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(FieldText(records[0].bsdName), std::string(16, 'd'));
  EXPECT_EQ(FieldText(records[0].volumeName), std::string(63, 'N'));
  TVolume* volume = list_->ReturnVolumeAtIndex(0);
  EXPECT_EQ(volume->ReturnMountPointText(), std::string(79, 'M'));
}

// Each case uses a fresh ID, 501 to 504, so every record creates its own volume. The last case
// shows the stripe total held at UINT64_MAX when 16 × (UINT64_MAX / 2) overflows.
TEST_F(VolumeListTest, AVolumeAssembledFromMembersIsAsLargeAsItsLevelMakesIt) {
  FakeDiskObject* disk = Disk("disk2");
  struct Case {
    const char* what;
    int32_t level;
    uint32_t count;
    uint64_t memberBytes, volumeBytes;
  } cases[] = {
      {"stripe of three", kRAIDLevelStripe, 3, kGiB, 3 * kGiB},
      {"mirror of three", kRAIDLevelMirror, 3, kGiB, kGiB},
      {"single", kRAIDLevelNone, 1, kGiB, kGiB},
      {"stripe too large to count", kRAIDLevelStripe, 16, UINT64_MAX / 2, UINT64_MAX},
  };
  MVUID id = 500;
  for (const Case& c : cases) {
    list_->AddMirovaneVolumePartition(Member(++id, c.level, 0, c.count, c.what, c.memberBytes), disk, false);
    TVolume* volume = VolumeWithID(id);
    ASSERT_NE(volume, nullptr) << c.what;
    EXPECT_EQ(volume->ReturnTotalBytes(), c.volumeBytes) << c.what;
    EXPECT_EQ(volume->ReturnRAIDLevel(), c.level) << c.what;
    EXPECT_EQ(volume->ReturnPartitionCount(), c.count) << c.what;
    EXPECT_TRUE(volume->IsMirovane()) << c.what;
    EXPECT_EQ(volume->ReturnNameText(), c.what);
  }
}

// Each case fails one bound in AddMirovaneMember: a zero ID, a zero count, a count above
// kMaxMembers (17 and 255), or an index not below the count. The disk keeps no cached references,
// which shows nothing was linked.
TEST_F(VolumeListTest, MemberRecordsNoVolumeCanHoldMakeNoVolume) {
  FakeDiskObject* disk = Disk("disk2");
  struct Case {
    const char* what;
    MVUID id;
    uint32_t index, count;
  } cases[] = {
      {"no identifier", 0, 0, 2}, {"no members", 600, 0, 0}, {"seventeen members", 601, 0, 17},
      {"index beyond the count", 602, 2, 2}, {"count from a damaged byte", 603, 0, 255},
  };
  for (const Case& c : cases) {
    list_->AddMirovaneVolumePartition(Member(c.id, kRAIDLevelMirror, c.index, c.count, "Bad"), disk, false);
    EXPECT_EQ(list_->ReturnVolumeCount(), 0u) << c.what;
  }
  EXPECT_TRUE(disk->ReturnCachedRefs().empty());
}

TEST_F(VolumeListTest, AMemberOnADiskThatIsNoLongerListedIsNotLinked) {
  // The disk is built on the stack and never added to disks_, so the check against the disk list
  // rejects it.
  FakeDiskObject unlisted("disk30", list_.get());
  list_->AddMirovaneVolumePartition(Member(700, kRAIDLevelMirror, 0, 2, "Data"), &unlisted, false);
  EXPECT_EQ(list_->ReturnVolumeCount(), 0u);
  EXPECT_TRUE(unlisted.ReturnCachedRefs().empty());
}

// Both disappearances are handled, but only the ordinary volume on disk7s2 goes. The volume with
// an ID keeps its place. After reaping, no withdrawn volume is left waiting.
TEST_F(VolumeListTest, ADisappearingMediumTakesOnlyAnOrdinaryVolumeWithIt) {
  FakeDiskObject* disk = Disk("disk2");
  RaidVolume(0x99, kRAIDLevelNone, 1, {disk}, "Raid");
  Appear("disk9", 0x99, "Raid", "/Volumes/Raid/");
  Appear("disk7s2", 0, "Plain", "/Volumes/Plain/");
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk7s2", true, kGiB));
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk9", false, kGiB));
  list_->ReapRemovedVolumes();
  EXPECT_EQ(Names(), std::vector<std::string>{"Raid"});
  EXPECT_EQ(list_->ReturnRemovedCount(), 0u);
}

// Twenty RAID volumes and one plain volume give 21 records. The counters for all twenty come from
// just two driver calls.
TEST_F(VolumeListTest, EveryVolumeOfThisSystemGetsItsOwnCountersFromBatchedQuestions) {
  FakeDiskObject* disk = Disk("disk2");
  for (MVUID id = 1; id <= 20; ++id) {
    // The zero padding makes Vol01 to Vol20 sort in numeric order.
    RaidVolume(id, kRAIDLevelNone, 1, {disk}, "Vol" + std::string(id < 10 ? "0" : "") + std::to_string(id));
    VolumeIOCountAndStateRec counters{};
    counters.ioRequests = id * 1000;
    counters.ioErrors = id;
    SetVolumeOpen(&counters.state, 1);
    counters.progress = 40;
    driver_.SetCounters(id, counters);
  }
  Appear("disk8s1", 0, "Plain", "/Volumes/Plain/");
  list_->SetCreatingVolume(7, true);
  // Calls are cleared so that only those made by Reply are counted.
  driver_.ClearCalls();
  const std::vector<VolumeRec> records = Reply();
  ASSERT_EQ(records.size(), 21u);
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorGetVolumeIOCountAndState), 2);
  for (const VolumeRec& record : records) {
    const MVUID id = record.volumeIdentity;
    if (!record.isMirovane) {
      EXPECT_EQ(+record.ioRequests, 0u);
      continue;
    }
    // Volume 7 was flagged as being created just before Reply.
    if (id == 7) {
      // Being worked on: the tool's own state and progress, no counters.
      EXPECT_EQ(+record.ioRequests, 0u);
      const VolumeState state = record.state;
      EXPECT_FALSE(IsVolumeOpen(&state));
      EXPECT_TRUE(IsVolumeInTransition(&state));
      EXPECT_EQ(+record.progress, 100u);
      continue;
    }
    EXPECT_EQ(+record.ioRequests, id * 1000) << id;
    EXPECT_EQ(+record.ioErrors, id) << id;
    const VolumeState state = record.state;
    EXPECT_TRUE(IsVolumeOpen(&state)) << id;
    EXPECT_EQ(+record.progress, 40u) << id;
  }
}

// The driver reports a changed ID for 0x50, and the volume is found afterwards only under 0x51.
// The mirror's reference count leads to a question for its member states, and member 1 comes back
// as rebuilding.
TEST_F(VolumeListTest, TheDriversNewIdentifierAndMemberStatesReachTheVolume) {
  FakeDiskObject* a = Disk("disk2");
  FakeDiskObject* b = Disk("disk3");
  RaidVolume(0x50, kRAIDLevelNone, 1, {a}, "Renumbered");
  TVolume* mirror = RaidVolume(0x60, kRAIDLevelMirror, 2, {a, b}, "Mirror");
  VolumeIOCountAndStateRec changed{};
  SetVolumeChangedID(&changed.state, 1);
  driver_.SetCounters(0x50, changed);
  driver_.SetNewVolumeID(0x50, 0x51);
  VolumeIOCountAndStateRec mirrorCounters{};
  mirrorCounters.mirrorRefCount = 4;
  driver_.SetCounters(0x60, mirrorCounters);
  std::array<VolumeState, 16> states{};
  SetMirrorRebuilding(&states[1], 1);
  driver_.SetMemberStates(0x60, states);
  std::vector<VolumeRec> records = Reply();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_NE(VolumeWithID(0x51), nullptr);
  EXPECT_EQ(VolumeWithID(0x50), nullptr);
  // The order of the records is not asserted, so the mirror's record is picked by its identity.
  const VolumeRec& mirrorRecord = records[0].volumeIdentity == 0x60 ? records[0] : records[1];
  EXPECT_EQ(+mirrorRecord.connectionsIncluded, 1);
  const VolumeState memberState = mirror->ReturnConnectionRecs()[1].memberState;
  EXPECT_TRUE(IsMirrorRebuilding(&memberState));
  // The same count again asks nothing.
  const int asked = driver_.CallsOf(kDriverSelectorGetDiskVolumeStates);
  Reply();
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorGetDiskVolumeStates), asked);
}

// When the driver refuses the question, the counters it holds are not used. The record keeps the
// volume's own values: zero requests and progress 100.
TEST_F(VolumeListTest, ARefusedCountersQuestionLeavesTheRecordsAsTheVolumesFilledThem) {
  FakeDiskObject* disk = Disk("disk2");
  RaidVolume(0x70, kRAIDLevelNone, 1, {disk});
  VolumeIOCountAndStateRec counters{};
  counters.ioRequests = 5;
  driver_.SetCounters(0x70, counters);
  driver_.RefuseSelector(kDriverSelectorGetVolumeIOCountAndState);
  const std::vector<VolumeRec> records = Reply();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(+records[0].ioRequests, 0u);
  EXPECT_EQ(+records[0].progress, 100u);
}

TEST_F(VolumeListTest, ValidationDropsVolumesWhoseDeviceWentAndOnlyWhenAsked) {
  // Only disk6s1 has a medium, so disk6s2's volume is the one without a device.
  Medium("disk6s1", kGiB);
  Appear("disk6s1", 0, "Kept", "/Volumes/Kept/");
  Appear("disk6s2", 0, "Gone", "/Volumes/Gone/");
  FakeDiskObject* disk = Disk("disk2");
  RaidVolume(0x80, kRAIDLevelMirror, 2, {disk}, "Unpublished");  // no BSD name yet: kept
  // All three volumes are still listed, which shows that nothing is dropped before validation is
  // requested.
  EXPECT_EQ(Names().size(), 3u);
  list_->RequestListValidation();
  EXPECT_EQ(Names(), (std::vector<std::string>{"Kept", "Unpublished"}));
  EXPECT_EQ(list_->ReturnRemovedCount(), 0u);
}

TEST_F(VolumeListTest, DisksThreadsSeeTheVolumesOnADiskAsCopies) {
  // disk2 carries a member of Mirror, slot 1 of Set and the partition disk2s5. disk3s5 belongs to
  // another disk and is left out.
  FakeDiskObject* disk2 = Disk("disk2");
  FakeDiskObject* disk3 = Disk("disk3");
  RaidVolume(0x90, kRAIDLevelMirror, 2, {disk2, disk3}, "Mirror");
  list_->AddAppleRAIDVolumePartition("Set", 0x91, kRAIDLevelStripe, 4 * kGiB, 1, 2, disk2);
  Appear("disk2s5", 0, "Plain", "/Volumes/Plain/");
  Appear("disk3s5", 0, "Other", "/Volumes/Other/");
  std::vector<std::string> names;
  for (const VolumeSnapshot& volume : list_->VolumesOnDisk(disk2->ReturnObjectRef())) names.push_back(volume.name);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Mirror", "Plain", "Set"}));
  std::vector<MVUID> ids = list_->VolumeIDsOnDisk(disk2->ReturnObjectRef());
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<MVUID>{0x90, 0x91}));
  TVolume* set = VolumeWithID(0x91);
  EXPECT_TRUE(set->IsAppleRAID());
  // The level passed in was stripe, yet the set reports none, because AddAppleRAIDVolumePartition
  // ignores that parameter.
  EXPECT_EQ(set->ReturnRAIDLevel(), kRAIDLevelNone);
  EXPECT_EQ(set->ReturnTotalBytes(), 4 * kGiB);
  EXPECT_EQ(set->ReturnSlotDisk(1), disk2->ReturnObjectRef());

  // The disk leaves: every volume lets go of it, none keeps a stale member.
  const DriverObjectRef gone = disk2->ReturnObjectRef();
  // Removing the disk makes every volume let go of its member. Reaping then destroys Set, which is
  // left with no member, while Mirror keeps one of its two members and reports its secondary as
  // missing.
  disks_->RemoveDisk(disk2, list_.get());
  list_->ReapRemovedVolumes();
  EXPECT_EQ(VolumeWithID(0x91), nullptr);  // its only member went
  TVolume* mirror = VolumeWithID(0x90);
  ASSERT_NE(mirror, nullptr);
  EXPECT_FALSE(mirror->HoldsMemberOn(gone));
  EXPECT_EQ(mirror->ReturnMembersPresent(), 1u);
  const VolumeState state = mirror->ReturnState();
  EXPECT_TRUE(IsMirrorMissingSecondaryDisk(&state));
  const std::optional<VolumeSnapshot> snapshot = list_->SnapshotVolume(mirror->ReturnObjectRef());
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_EQ(snapshot->membersPresent, 1u);
  EXPECT_EQ(snapshot->memberCount, 2u);
}

TEST_F(VolumeListTest, ConnectionListsReportEachSideOnceAfterAChange) {
  FakeDiskObject* disk2 = Disk("disk2");
  FakeDiskObject* disk3 = Disk("disk3");
  TVolume* mirror = RaidVolume(0xA0, kRAIDLevelMirror, 2, {disk2, disk3});
  // The list lock is held around CreateConnectionList, as below. The second call returns nothing
  // because each change is reported once.
  list_->UpdateAllConnectionRecords();
  unsigned long count = 0;
  ConnectionRec* records = nullptr;
  list_->LockList();
  ASSERT_EQ(list_->CreateConnectionList(&count, &records), noErr);
  ASSERT_EQ(count, 2u);
  EXPECT_EQ(records[0].owner, mirror->ReturnObjectRef());
  EXPECT_EQ(records[0].connected, disk2->ReturnObjectRef());
  EXPECT_EQ(records[1].connected, disk3->ReturnObjectRef());
  EXPECT_EQ(list_->CreateConnectionList(&count, &records), noErr);
  EXPECT_EQ(count, 0u);
  list_->UnlockList();
  // The disk list hands out its own records, one per mirror member.
  disks_->LockList();
  EXPECT_EQ(disks_->CreateConnectionList(&count, &records), noErr);
  disks_->UnlockList();
  EXPECT_EQ(count, 2u);  // each disk's one record, naming the mirror
}

}  // namespace
}  // namespace mv_test
