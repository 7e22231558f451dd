// The volume's helper thread: erasing, splitting a mirror, converting a read-only
// secondary and switching journaling — their steps, what each failure logs, and
// that a volume at work takes no second command.

#include <cstring>

#include "tool/volumes/testing/volume_fakes.h"

namespace mv_test {
namespace {

// The fixture mirror's ID. The same value is stored as "Mirovane Volume ID" on disk9's medium,
// which the thread compares with it before erasing or splitting.
constexpr MVUID kMirrorID = 0x10;

class VolumeThreadTest : public VolumeListFixture {
 protected:
  VolumeThreadTest() {
    for (const char* name : {"disk2", "disk3", "disk4"}) disks.push_back(Disk(name));
  }
  // A mirror of this system over the first `members` disks, published as disk9.
  TVolume* Mirror(uint32_t members) {
    // members must be at most 3, the number of disks made in the constructor.
    std::vector<FakeDiskObject*> on(disks.begin(), disks.begin() + members);
    TVolume* mirror = RaidVolume(kMirrorID, kRAIDLevelMirror, members, on, "Mirror");
    // Without this registry entry, the device check would fail and every erase or split would stop
    // with not-found.
    Medium("disk9", kGiB, kMirrorID);
    Appear("disk9", kMirrorID, "Mirror", "/Volumes/Mirror/");
    file_system_.ClearCalls();
    driver_.ClearCalls();
    return mirror;
  }
  // An ordinary volume on disk7s2.
  TVolume* Plain(const std::string& mountPoint = "/Volumes/Plain/") {
    // The medium has no RAID ID. A plain volume passes the device check only if its medium has no
    // ID and its size equals the reported size; the erase case with 2 * kGiB fails that check.
    Medium("disk7s2", kGiB);
    Appear("disk7s2", 0, "Plain", mountPoint);
    file_system_.ClearCalls();
    return VolumeNamed("disk7s2");
  }
  static EraseVolumeRec Erase(const std::string& name, uint32_t format = kVolumeFormatHFSX,
                              uint32_t optimization = kOptimizationDigitalVideo) {
    // The request always asks for journaling; format and optimization default to HFSX and digital
    // video.
    EraseVolumeRec request{};
    SetFieldText(request.volumeName, name);
    request.format = format;
    request.journaled = 1;
    request.optimization = optimization;
    return request;
  }
  static SplitMirrorRec Split(const std::string& name, std::vector<DriverObjectRef> disks, bool keep = false,
                              bool unmountFirst = false) {
    SplitMirrorRec request{};
    SetFieldText(request.volumeName, name);
    request.keepAsMirror = keep ? 1 : 0;
    request.unmountFirst = unmountFirst ? 1 : 0;
    // A count above kMaxMembers is turned into 0 by the thread, which then stops with not-found.
    request.diskCount = static_cast<uint32_t>(disks.size());
    std::copy(disks.begin(), disks.end(), request.disks);
    return request;
  }
  // Runs a thread command to its end; the reply word.
  int32_t Run(TVolume* volume, ApplicationCommandID command, const std::vector<uint8_t>& payload) {
    const int32_t word = Command(volume, command, payload);
    EXPECT_TRUE(WaitIdle(volume));
    return word;
  }
  // The one event logged, as "command error value text".
  std::string OnlyEvent() {
    const std::vector<MirovaneEventRec> events = TakeEvents();
    if (events.size() != 1) return "events: " + std::to_string(events.size());
    const MirovaneEventRec& e = events[0];
    return std::to_string(e.command) + " " + std::to_string(e.error) + " " + std::to_string(e.value) + " " +
           std::string(FieldText(e.text));
  }
  // These are the six bits that HelperThreadDispatch clears when a thread ends; the in-transition
  // bit is left out on purpose.
  static bool ActionBitsClear(TVolume* volume) {
    const VolumeState state = volume->ReturnState();
    return !IsVolumeMounting(&state) && !IsVolumeUnmounting(&state) && !IsVolumeCreatingFileSystem(&state) &&
           !IsVolumeSplitMirror(&state) && !IsVolumeEnablingJournaling(&state) &&
           !IsVolumeDisablingJournaling(&state);
  }
  DriverObjectRef Ref(size_t i) const { return disks[i]->ReturnObjectRef(); }

  std::vector<FakeDiskObject*> disks;
};

// ---- Erase ----

TEST_F(VolumeThreadTest, AnEraseStepsThroughUnmountFormatMountAndOwnership) {
  TVolume* mirror = Mirror(2);
  std::vector<std::string> seen;
  // At each file system call, the hook records the state bits, progress, name and mount point, so
  // the test can check the order of steps against each call.
  file_system_.on_call = [&](const std::string& call) {
    const VolumeSnapshot now = *list_->SnapshotVolume(mirror->ReturnObjectRef());
    const VolumeState state = now.state;
    std::string bits;
    if (IsVolumeUnmounting(&state)) bits += "U";
    if (IsVolumeCreatingFileSystem(&state)) bits += "C";
    if (IsVolumeMounting(&state)) bits += "M";
    seen.push_back(call + " | " + bits + " " + std::to_string(mirror->ReturnProgress()) + " " + now.name +
                   " '" + now.mountPoint + "'");
  };
  EXPECT_EQ(Run(mirror, kCmdEraseVolume, Bytes(Erase("Fresh"))), 0);
  file_system_.on_call = nullptr;
  // The unmount runs with U set at 0. Before newfs, the name is already Fresh and the mount point
  // is blank, with C set at 50. The mount runs at 75 with M set, and chown runs at 85 with M still
  // set.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "unmount disk9 | U 0 Mirror '/Volumes/Mirror/'",
                      "newfs disk9 Fresh 1 j1 | C 50 Fresh ''",
                      "mount disk9 | M 75 Fresh ''",
                      "chown disk9 | M 85 Fresh ''",
                  }));
  EXPECT_EQ(OnlyEvent(), "events: 0");
  EXPECT_EQ(mirror->ReturnProgress(), 100);
  EXPECT_TRUE(ActionBitsClear(mirror));
  // The one object command is the clearing of I/O counters, which is sent only for a RAID volume.
  EXPECT_EQ(driver_.ObjectCommands(), std::vector<std::string>{"1 0"});
  const auto renamed = driver_.LastInput<DriverChangeVolumeNameAndInfoInputRect>(
      kDriverSelectorChangeVolumeNameAndInfo);
  EXPECT_EQ(FieldText(renamed.volumeName), "Fresh");
  EXPECT_EQ(+renamed.whatToChange, 1u);
  EXPECT_EQ(+renamed.format, uint32_t{kVolumeFormatHFSX});
  EXPECT_EQ(+renamed.optimization, uint32_t{kOptimizationDigitalVideo});
  // The optimization the erase stored reaches the reply record.
  EXPECT_EQ(+Reply()[0].optimization, uint32_t{kOptimizationDigitalVideo});
}

struct EraseCase {
  const char* what;
  MVUID mediumID;       // "Mirovane Volume ID" of the medium now named disk7s2
  uint64_t mediumSize;  // 0: no medium at all
  const char* failing;  // the file system step that fails
  int32_t error;
  std::vector<std::string> calls;
  const char* loggedName;
};

class EraseFailureTest : public VolumeThreadTest, public ::testing::WithParamInterface<EraseCase> {};

TEST_P(EraseFailureTest, StopsAtTheFailingStepAndLogsIt) {
  const EraseCase& c = GetParam();
  // A size of 0 leaves disk7s2 with no registry entry, so the device check fails.
  if (c.mediumSize != 0) Medium("disk7s2", c.mediumSize, c.mediumID);
  Appear("disk7s2", 0, "Plain", "/Volumes/Plain/");
  TVolume* plain = VolumeNamed("disk7s2");
  file_system_.ClearCalls();
  // An empty text means no step fails. Cases that expect no calls fail at the device check.
  if (c.failing[0] != '\0') file_system_.Fail(c.failing);
  EXPECT_EQ(Run(plain, kCmdEraseVolume, Bytes(Erase("Fresh"))), 0);
  EXPECT_EQ(file_system_.calls(), c.calls);
  // 54 is how the erase command is logged, and the value is 0 because a plain volume has ID 0. The
  // logged name changes to Fresh once the format has succeeded.
  EXPECT_EQ(OnlyEvent(), "54 " + std::to_string(c.error) + " 0 " + c.loggedName);
  EXPECT_TRUE(ActionBitsClear(plain));
  EXPECT_EQ(plain->ReturnProgress(), 100);
}

INSTANTIATE_TEST_SUITE_P(
    Erase, EraseFailureTest,
    ::testing::Values(
        EraseCase{"the name now belongs to a RAID volume", 0x77, kGiB, "", kMirovaneErrNotFound, {}, "Plain"},
        EraseCase{"the name now belongs to a medium of another size", 0, 2 * kGiB, "", kMirovaneErrNotFound, {},
                  "Plain"},
        EraseCase{"the device went", 0, 0, "", kMirovaneErrNotFound, {}, "Plain"},
        EraseCase{"the volume does not unmount", 0, kGiB, "unmount", kMirovaneErrVolumeUnmountFailed,
                  {"unmount disk7s2"}, "Plain"},
        EraseCase{"the format fails", 0, kGiB, "newfs", kMirovaneErrFileSystemFailed,
                  {"unmount disk7s2", "newfs disk7s2 Fresh 1 j1"}, "Plain"},
        EraseCase{"the new volume does not mount", 0, kGiB, "mount", kMirovaneErrFileSystemFailed,
                  {"unmount disk7s2", "newfs disk7s2 Fresh 1 j1", "mount disk7s2"}, "Fresh"},
        EraseCase{"the owner cannot be set", 0, kGiB, "chown", kMirovaneErrFileSystemFailed,
                  {"unmount disk7s2", "newfs disk7s2 Fresh 1 j1", "mount disk7s2", "chown disk7s2"}, "Fresh"}));

TEST_F(VolumeThreadTest, AnEraseOfARAIDVolumeWhoseNameWasHandedOnFormatsNothing) {
  TVolume* mirror = Mirror(2);
  // disk9 went and the name now belongs to another RAID volume.
  registry_.SetProperty(registry_.GetMatchingService(platform::Matching::BSDNameMatching("disk9")),
                        "Mirovane Volume ID", platform::Property::Integer(0x99));
  EXPECT_EQ(Run(mirror, kCmdEraseVolume, Bytes(Erase("Fresh"))), 0);
  EXPECT_TRUE(file_system_.calls().empty());
  // It logs error 7, the not-found code, with value 16 and the old name, because no name change
  // was applied.
  EXPECT_EQ(OnlyEvent(), "54 7 16 Mirror");
  EXPECT_EQ(mirror->ReturnNameText(), "Mirror");
}

TEST_F(VolumeThreadTest, AVolumeAtWorkRefusesASecondCommandAndKeepsItsParameters) {
  TVolume* plain = Plain();
  // The gate holds the first erase inside its unmount, so the second command arrives while the
  // thread is still working.
  Gate gate;
  file_system_.on_call = [&](const std::string& call) {
    if (call == "unmount disk7s2") (void)gate.Wait();
  };
  EXPECT_EQ(Command(plain, kCmdEraseVolume, Bytes(Erase("First"))), 0);
  ASSERT_TRUE(gate.WaitForWaiter());
  OSErr result = -1;
  // The second erase is refused with paramErr, while the result passed out stays noErr. The calls
  // below show that the first request's name, First, is used all the way through.
  EXPECT_EQ(Command(plain, kCmdEraseVolume, Bytes(Erase("Second")), &result), paramErr);
  EXPECT_EQ(result, noErr);
  const uint8_t on = 1;
  EXPECT_EQ(Command(plain, kCmdSetJournaling, {on}), paramErr);
  gate.Open();
  ASSERT_TRUE(WaitIdle(plain));
  file_system_.on_call = nullptr;
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"unmount disk7s2", "newfs disk7s2 First 1 j1",
                                                            "mount disk7s2", "chown disk7s2"}));
}

TEST_F(VolumeThreadTest, TheEndOfAThreadClearsWhatItSetButNotAnOperationInFlight) {
  TVolume* mirror = Mirror(2);
  Gate gate;
  file_system_.on_call = [&](const std::string& call) {
    // The gate holds the thread inside "journal on" while the test sets the in-transition bit.
    if (call.rfind("journal on", 0) == 0) (void)gate.Wait();
  };
  const uint8_t on = 1;
  ASSERT_EQ(Command(mirror, kCmdSetJournaling, {on}), 0);
  ASSERT_TRUE(gate.WaitForWaiter());
  list_->SetCreatingVolume(kMirrorID, true);  // the disks' work on the volume began
  gate.Open();
  ASSERT_TRUE(WaitIdle(mirror));
  file_system_.on_call = nullptr;
  // The end of the thread clears its own action bits, but leaves the in-transition bit that the
  // disks' operation set.
  EXPECT_TRUE(mirror->IsInTransition());
  EXPECT_TRUE(ActionBitsClear(mirror));
  EXPECT_EQ(mirror->ReturnProgress(), 100);
}

// ---- Split ----

TEST_F(VolumeThreadTest, ASplitOffMemberBecomesAVolumeOfItsOwnUnderItsNewName) {
  TVolume* mirror = Mirror(3);
  // The BSD name the fake driver gives the new volume when asked for it.
  driver_.SetSplitName("disk12");
  // Sets the disks the fake driver reports as loaded for the old mirror, leaving out disk4.
  driver_.SetLoadedDisks(kMirrorID, {"disk2", "disk3"});
  EXPECT_EQ(Run(mirror, kCmdSplitMirror, Bytes(Split("Copy", {Ref(2)}))), 0);
  EXPECT_EQ(OnlyEvent(), "events: 0");
  const auto split = driver_.LastInput<DriverSplitMirrorRec>(kDriverSelectorSplitMirrorVolume);
  EXPECT_EQ(+split.volumeID, kMirrorID);
  EXPECT_EQ(+split.diskCount, 1u);
  EXPECT_EQ(+split.keepAsMirror, 0u);
  EXPECT_EQ(FieldText(split.bsdNames[0]), "disk4");
  TVolume* copy = VolumeWithID(split.newVolumeID);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ReturnNameText(), "Copy");
  // The request had one member and did not ask to keep a mirror, so the new volume is not RAID.
  EXPECT_EQ(copy->ReturnRAIDLevel(), kRAIDLevelNone);
  EXPECT_EQ(copy->ReturnPartitionCount(), 1u);
  EXPECT_EQ(copy->ReturnSlotDisk(0), Ref(2));
  EXPECT_EQ(copy->ReturnTotalBytes(), kGiB);
  EXPECT_FALSE(mirror->HoldsMemberOn(Ref(2)));
  EXPECT_EQ(mirror->ReturnPartitionCount(), 2u);  // the missing member was let go
  // No member was missing before the split and keepAsMirror is off, so the thread asks the driver
  // to let the missing disks go; that is this one object command.
  EXPECT_EQ(driver_.ObjectCommands(), std::vector<std::string>{"4 1"});
  // "Copy" differs from "Mirror", so the new volume is mounted and renamed. unmountFirst is off,
  // so disk9 is not touched.
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"mount disk12", "rename disk12 Copy"}));
  EXPECT_TRUE(ActionBitsClear(mirror));
  EXPECT_EQ(mirror->ReturnProgress(), 100);
}

TEST_F(VolumeThreadTest, MembersSplitOffTogetherStayAMirrorAndKeepTheNameWhenAskedTo) {
  TVolume* mirror = Mirror(3);
  driver_.SetSplitName("disk12");
  EXPECT_EQ(Run(mirror, kCmdSplitMirror, Bytes(Split("Mirror", {Ref(1), Ref(2)}, /*keep=*/true))), 0);
  EXPECT_EQ(OnlyEvent(), "events: 0");
  const auto split = driver_.LastInput<DriverSplitMirrorRec>(kDriverSelectorSplitMirrorVolume);
  TVolume* copy = VolumeWithID(split.newVolumeID);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(copy->ReturnRAIDLevel(), kRAIDLevelMirror);
  // Slots follow the order of the request's disks: the first becomes primary, and the rest become
  // secondaries.
  EXPECT_EQ(copy->ReturnSlotDisk(0), Ref(1));
  EXPECT_EQ(copy->ReturnSlotDisk(1), Ref(2));
  const VolumeState primary = copy->ReturnSlotState(0), secondary = copy->ReturnSlotState(1);
  EXPECT_TRUE(IsMirrorPrimaryDisk(&primary));
  EXPECT_TRUE(IsMirrorSecondaryDisk(&secondary));
  // Kept as a mirror: the old one keeps its member count; the same name renames nothing.
  EXPECT_TRUE(driver_.ObjectCommands().empty());
  EXPECT_TRUE(file_system_.calls().empty());
}

struct SplitCase {
  const char* what;
  std::function<void(VolumeThreadTest*)> fault;
  std::vector<std::string> calls;
  bool driverSplit;  // the driver was asked to split
  bool memberLeft;   // the member left the old volume
};

class SplitFailureTest : public VolumeThreadTest, public ::testing::WithParamInterface<SplitCase> {};

TEST_P(SplitFailureTest, LogsNotFoundAndEndsWithoutTheSplitBit) {
  const SplitCase& c = GetParam();
  // Every case sets unmountFirst, so a mirror that was unmounted is mounted again whatever fails
  // after that.
  TVolume* mirror = Mirror(3);
  driver_.SetSplitName("disk12");
  c.fault(this);
  EXPECT_EQ(Run(mirror, kCmdSplitMirror, Bytes(Split("Copy", {Ref(2)}, false, /*unmountFirst=*/true))), 0);
  // 62 is how the split is logged, 7 is not-found, and 16 is the mirror's ID.
  EXPECT_EQ(OnlyEvent(), "62 7 16 Mirror") << c.what;
  EXPECT_EQ(file_system_.calls(), c.calls) << c.what;
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorSplitMirrorVolume), c.driverSplit ? 1 : 0) << c.what;
  EXPECT_EQ(!mirror->HoldsMemberOn(Ref(2)), c.memberLeft) << c.what;
  EXPECT_TRUE(ActionBitsClear(mirror)) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Split, SplitFailureTest,
    ::testing::Values(
        SplitCase{"the cache cannot be flushed", [](VolumeThreadTest* fixture) { fixture->images_.FailOpens(1); }, {}, false,
                  false},
        SplitCase{"the driver refuses",
                  [](VolumeThreadTest* fixture) { fixture->driver_.RefuseSelector(kDriverSelectorSplitMirrorVolume); },
                  {"unmount disk9", "mount disk9"}, true, false},
        SplitCase{"the missing members cannot be let go",
                  [](VolumeThreadTest* fixture) { fixture->driver_.RefuseObjectCommand(kDriverObjectRemoveMissingDisks); },
                  {"unmount disk9", "mount disk9"}, true, true},
        SplitCase{"the new volume never appears", [](VolumeThreadTest* fixture) { fixture->driver_.SetSplitName(""); },
                  {"unmount disk9", "mount disk9"}, true, true},
        SplitCase{"the new volume cannot be renamed", [](VolumeThreadTest* fixture) { fixture->file_system_.Fail("rename"); },
                  {"unmount disk9", "mount disk9", "mount disk12", "rename disk12 Copy"}, true, true}));

// ---- Journaling ----

// A mounted volume is not mounted again: the watcher's report of that mount, read
// before the switch, would arrive after the thread and undo the journaled flag.
TEST_F(VolumeThreadTest, JournalingFollowsTheSwitchAndShowsInTheRecord) {
  TVolume* plain = Plain("/Volumes/J/");
  const uint8_t on = 1, off = 0;
  // The volume is already mounted, so the only calls are the journal switches.
  EXPECT_EQ(Run(plain, kCmdSetJournaling, {on}), 0);
  EXPECT_EQ(+Reply()[0].journaled, 1);
  EXPECT_EQ(Run(plain, kCmdSetJournaling, {off}), 0);
  EXPECT_EQ(+Reply()[0].journaled, 0);
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"journal on /Volumes/J/", "journal off /Volumes/J/"}));
  EXPECT_EQ(OnlyEvent(), "events: 0");
  EXPECT_TRUE(ActionBitsClear(plain));
}

TEST_F(VolumeThreadTest, JournalingWaitsForAMountPointThatArrivesAfterTheMount) {
  // Plain("") leaves the volume with no mount point. The hook delivers the mount point during the
  // mount call, so WaitForMountPoint finds it.
  TVolume* plain = Plain("");
  file_system_.on_call = [&](const std::string& call) {
    if (call == "mount disk7s2") {
      list_->HandleVolumeChangedEvent(
          MakeVolumeChangedEvent("disk7s2", "Plain", "/Volumes/Late/", kVolumeFormatHFSPlus, false, false, kGiB));
    }
  };
  const uint8_t on = 1;
  EXPECT_EQ(Run(plain, kCmdSetJournaling, {on}), 0);
  file_system_.on_call = nullptr;
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"mount disk7s2", "journal on /Volumes/Late/"}));
  EXPECT_EQ(OnlyEvent(), "events: 0");
}

TEST_F(VolumeThreadTest, JournalingFailuresAreLoggedWithTheirOwnCodes) {
  TVolume* unmounted = Plain("");
  const uint8_t on = 1, off = 0;
  EXPECT_EQ(Run(unmounted, kCmdSetJournaling, {on}), 0);
  // No mount point ever arrives, so the thread gives up after its checks, before any journal call.
  EXPECT_EQ(OnlyEvent(), "68 21 0 Plain");  // the mount point never appeared
  EXPECT_EQ(file_system_.calls(), std::vector<std::string>{"mount disk7s2"});
  // This Appear gives the volume a mount point, so the second run skips the mount and fails at the
  // switch itself.
  Appear("disk7s2", 0, "Plain", "/Volumes/Plain/");
  file_system_.Fail("journal");
  EXPECT_EQ(Run(unmounted, kCmdSetJournaling, {off}), 0);
  // Turning journaling off fails with its own code, which differs from the failure code for
  // turning it on.
  EXPECT_EQ(OnlyEvent(), "68 22 0 Plain");
  EXPECT_TRUE(ActionBitsClear(unmounted));
}

// ---- Read-only secondary ----

TEST_F(VolumeThreadTest, ASplitOffReadOnlySecondaryJoinsTheVolumeTheDriverNames) {
  TVolume* mirror = Mirror(2);
  // Other holds only disks[2], in slot 0. The driver's reply names 0x20 and member index 1, so the
  // mirror's first member, on disks[0], moves to slot 1 of Other.
  TVolume* other = RaidVolume(0x20, kRAIDLevelMirror, 2, {disks[2]}, "Other");
  driver_.SetConvertReply({0x20, 1, {}});
  // The fields are splitOff 1, option 7 and convertToNonRAID 0, as the checks of the sent record
  // below confirm.
  const ConvertReadOnlySecondaryRec request{1, 7, 0};
  EXPECT_EQ(Run(mirror, kCmdConvertReadOnlySecondary, Bytes(request)), 0);
  EXPECT_EQ(OnlyEvent(), "events: 0");
  const auto sent = driver_.LastInput<DriverConvertReadOnlySecondaryInputRec>(kDriverSelectorConvertReadOnlySecondary);
  EXPECT_EQ(+sent.volumeID, kMirrorID);
  EXPECT_EQ(+sent.splitOff, 1u);
  EXPECT_EQ(+sent.option, 7u);
  EXPECT_EQ(other->ReturnSlotDisk(1), Ref(0));
  EXPECT_EQ(other->ReturnMembersPresent(), 2u);
  EXPECT_FALSE(mirror->HoldsMemberOn(Ref(0)));
  const DriverObjectRef self = mirror->ReturnObjectRef();
  unsigned long index = 0;
  // The disk no longer lists the mirror in its cache once its member has moved.
  EXPECT_FALSE(disks[0]->FindObjectRefInCache(&self, &index));
  // After a split-off, the volume is not mounted again.
  EXPECT_EQ(file_system_.calls(), std::vector<std::string>{"unmount disk9"});
}

TEST_F(VolumeThreadTest, AReadOnlySecondaryThatStaysIsMountedAgainAndMayLeaveTheMirror) {
  TVolume* mirror = Mirror(2);
  // splitOff is 0 and convertToNonRAID is 1: the volume is mounted again, becomes non-RAID, and
  // has its member states read once.
  const ConvertReadOnlySecondaryRec request{0, 0, 1};
  EXPECT_EQ(Run(mirror, kCmdConvertReadOnlySecondary, Bytes(request)), 0);
  EXPECT_EQ(OnlyEvent(), "events: 0");
  EXPECT_EQ(file_system_.calls(), (std::vector<std::string>{"unmount disk9", "mount disk9"}));
  EXPECT_EQ(mirror->ReturnRAIDLevel(), kRAIDLevelNone);
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorGetDiskVolumeStates), 1);
}

TEST_F(VolumeThreadTest, AReadOnlySecondaryConversionStopsAtItsFirstFailure) {
  // Splitting off needs a first member to move.
  list_->AddMirovaneVolumePartition(Member(0x30, kRAIDLevelMirror, 1, 2, "Lopsided"), disks[1], false);
  // Lopsided has only member index 1, so there is no first member to move.
  TVolume* lopsided = VolumeWithID(0x30);
  ASSERT_NE(lopsided, nullptr);
  Medium("disk11", kGiB, 0x30);
  Appear("disk11", 0x30, "Lopsided", "/Volumes/Lopsided/");
  file_system_.ClearCalls();
  const ConvertReadOnlySecondaryRec splitOff{1, 0, 0};
  EXPECT_EQ(Run(lopsided, kCmdConvertReadOnlySecondary, Bytes(splitOff)), 0);
  // The thread stops before the unmount and before the driver; the value 48 is 0x30.
  EXPECT_EQ(OnlyEvent(), "67 7 48 Lopsided");
  EXPECT_TRUE(file_system_.calls().empty());
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorConvertReadOnlySecondary), 0);

  driver_.RefuseSelector(kDriverSelectorConvertReadOnlySecondary);
  const ConvertReadOnlySecondaryRec stay{0, 0, 0};
  EXPECT_EQ(Run(lopsided, kCmdConvertReadOnlySecondary, Bytes(stay)), 0);
  // The driver refuses after the unmount has succeeded, and the failure is logged as not-found.
  EXPECT_EQ(OnlyEvent(), "67 7 48 Lopsided");
  file_system_.Fail("unmount");
  EXPECT_EQ(Run(lopsided, kCmdConvertReadOnlySecondary, Bytes(stay)), 0);
  // With the unmount failing, the thread stops at that step and logs the unmount error, 9.
  EXPECT_EQ(OnlyEvent(), "67 9 48 Lopsided");
}

}  // namespace
}  // namespace mv_test
