// The volume commands that run at once or hand work to the disks: their checks, the
// reply word of every outcome, and what they leave on the volume.

#include <cstring>

#include "platform/plist.h"
#include "platform/testing/temp_dir.h"
#include "tool/volumes/testing/volume_fakes.h"
#include "tool/volumes/volume_remounter.h"

namespace mv_test {
namespace {

// Drives a volume list fixture holding a two-disk mirror through single volume commands. For each
// command it checks the reply word, the driver and file-system calls recorded, and the state left
// on the volume. Commands go through the fixture's Command helper: its return value is the reply
// word, and its optional OSErr out-parameter carries the call's own status. A refusal is therefore
// expected in the reply word while the status stays noErr. Commands that hand work to the disks
// show up as started records in the fake disk list, and the test ends them with
// FinishVolumeOperation.
constexpr MVUID kMirrorID = 0x10;

// After construction, mirror points at a mirror volume with ID kMirrorID and members on disks[0]
// and disks[1]; it has appeared as device disk9, mounted at /Volumes/Mirror/.
class VolumeCommandTest : public VolumeListFixture {
 protected:
  VolumeCommandTest() {
    // Four disks are made so that tests can build further volumes on disks[2] and disks[3], or
    // offer those disks as new secondaries.
    for (const char* name : {"disk2", "disk3", "disk4", "disk5"}) disks.push_back(Disk(name));
    mirror = RaidVolume(kMirrorID, kRAIDLevelMirror, 2, {disks[0], disks[1]}, "Mirror");
    // The mount and install tests depend on this device name and mount point.
    Appear("disk9", kMirrorID, "Mirror", "/Volumes/Mirror/");
    // Clearing after setup means NothingSent and the recorded call lists count only the calls made
    // by the command under test.
    driver_.ClearCalls();
    file_system_.ClearCalls();
  }
  // Returns the reference by which commands name the i-th fake disk; i must be below disks.size().
  DriverObjectRef Ref(size_t i) const { return disks[i]->ReturnObjectRef(); }
  // Builds a count-then-references payload: four bytes of count, then eight bytes per reference.
  // The count need not equal refs.size(); for example, RefArray(2, {Ref(2)}) is 12 bytes yet
  // claims two disks.
  static std::vector<uint8_t> RefArray(uint32_t count, const std::vector<DriverObjectRef>& refs) {
    std::vector<uint8_t> bytes(4 + 8 * refs.size());
    std::memcpy(bytes.data(), &count, 4);
    // The guard skips copying from an empty vector.
    if (!refs.empty()) std::memcpy(bytes.data() + 4, refs.data(), 8 * refs.size());
    return bytes;
  }
  // True only when neither the driver nor the file system has recorded a call since the
  // constructor cleared them.
  bool NothingSent() const { return driver_.calls().empty() && file_system_.calls().empty(); }
  // Returns the mirror IDs the barrier's remounter saved. If that remounter is not a
  // TListVolumeRemounter, it returns a static empty vector so that the returned reference stays
  // valid.
  const std::vector<MVUID>& SavedMirrors(const FakeDiskList::Started& started) {
    auto* remounter = dynamic_cast<TListVolumeRemounter*>(started.barrier->ReturnRemounter());
    static const std::vector<MVUID> none;
    return remounter != nullptr ? remounter->ReturnSavedIDs() : none;
  }

  std::vector<FakeDiskObject*> disks;
  TVolume* mirror = nullptr;
};

// Each raw value here must be refused with paramErr in the reply word, and nothing may reach the
// driver or the file system.
TEST_F(VolumeCommandTest, CommandsAVolumeDoesNotTakeAreRefusedInTheReplyWord) {
  for (uint32_t command : {56u, 0u, 30u, 50u, 71u, 0xFFFFFFFFu}) {
    // The status starts at -1 so that the check proves the call overwrote it with noErr.
    OSErr result = -1;
    EXPECT_EQ(Command(mirror, static_cast<ApplicationCommandID>(command), {}, &result), paramErr) << command;
    EXPECT_EQ(result, noErr) << command;
  }
  EXPECT_TRUE(NothingSent());
}

// Each size is shorter than the record its command reads. The command must be refused before
// anything is sent and must not leave the volume busy.
TEST_F(VolumeCommandTest, PayloadsTooShortForTheirRecordAreRefused) {
  const struct {
    ApplicationCommandID command;
    size_t bytes;
  } cases[] = {{kCmdInstallDriverOnVolume, 23}, {kCmdEraseVolume, 75},  {kCmdConvertToMirror, 3},
               {kCmdAddSecondaryDisks, 3},      {kCmdSetPrimaryDisk, 7}, {kCmdSplitMirror, 207},
               {kCmdConvertReadOnlySecondary, 11}, {kCmdSetJournaling, 0}, {kCmdSetOptimization, 3}};
  for (const auto& c : cases) {
    OSErr result = -1;
    // The bytes are all 1, so the refusal can come only from the length.
    EXPECT_EQ(Command(mirror, c.command, std::vector<uint8_t>(c.bytes, 1), &result), paramErr) << c.command;
    EXPECT_EQ(result, noErr) << c.command;
  }
  EXPECT_TRUE(NothingSent());
  EXPECT_FALSE(mirror->IsBusy());
}

// While the volume is being created, every ID from delete through cancel is refused except the
// three skipped below. The 208-byte payload is one byte longer than the split size refused as too
// short in the test above.
TEST_F(VolumeCommandTest, AVolumeBeingWorkedOnTakesOnlyTheRelatedQuestionAndTheCancel) {
  list_->SetCreatingVolume(kMirrorID, true);
  const std::vector<uint8_t> payload(208, 0);
  // Walks every numeric ID in the range, including any value that has no named command.
  for (uint32_t command = kCmdDeleteVolume; command <= kCmdCancelVolumeCommand; ++command) {
    if (command == kCmdGetVolumePartitions || command == kCmdTestForRelatedVolume ||
        command == kCmdCancelVolumeCommand) {
      continue;
    }
    OSErr result = -1;
    EXPECT_EQ(Command(mirror, static_cast<ApplicationCommandID>(command), payload, &result), paramErr)
        << command;
    EXPECT_EQ(result, noErr);
  }
  EXPECT_TRUE(NothingSent());
  // No disk operation was started and the partition count stayed at two.
  EXPECT_TRUE(disks_->TakeStarted().empty());
  EXPECT_EQ(mirror->ReturnPartitionCount(), 2u);
  EXPECT_EQ(Command(mirror, kCmdTestForRelatedVolume), 0);
  EXPECT_EQ(Command(mirror, kCmdCancelVolumeCommand), 0);
  // Of the two accepted commands, only the cancel reached the driver as an object command.
  EXPECT_EQ(driver_.ObjectCommands(), std::vector<std::string>{"5 0"});
}

// Each command is first sent normally and must carry the mirror's ID and produce the expected
// recorded string. It is then sent with the fake driver refusing its object command number, and
// the refusal must show as paramErr in the reply word.
TEST_F(VolumeCommandTest, DriverObjectCommandsCarryTheVolumeAndTheirRefusalIsTheReplyWord) {
  const struct {
    ApplicationCommandID command;
    std::string sent;
    uint32_t refused;
  } cases[] = {{kCmdClearVolumeIOCounters, "1 0", 1},
               {kCmdRebuildVolume, "2 0", 2},
               {kCmdDriverObjectCommand3, "3 1", 3},
               {kCmdCancelVolumeCommand, "5 0", 5}};
  for (const auto& c : cases) {
    // Cleared for each case so that ObjectCommands holds just this command.
    driver_.ClearCalls();
    EXPECT_EQ(Command(mirror, c.command), 0) << c.command;
    EXPECT_EQ(driver_.ObjectCommands(), std::vector<std::string>{c.sent});
    EXPECT_EQ(driver_.LastInput<DriverObjectCommand>(kDriverSelectorObjectCommand).volumeID, kMirrorID);
  }
  for (const auto& c : cases) {
    // Refusals are not cleared, so they build up across the loop.
    driver_.RefuseObjectCommand(c.refused);
    OSErr result = -1;
    EXPECT_EQ(Command(mirror, c.command, {}, &result), paramErr) << c.command;
    EXPECT_EQ(result, noErr);
  }
}

// The two refused selectors and the refused object command make all four commands answer paramErr,
// converting to non-RAID included. The mirror keeps its optimization, its level and its two
// present members.
TEST_F(VolumeCommandTest, OtherDriverRefusalsAreTheReplyWordAndChangeNothing) {
  driver_.RefuseSelector(kDriverSelectorSetVolumeOptimization);
  driver_.RefuseSelector(kDriverSelectorSetMirrorPrimaryDisk);
  driver_.RefuseObjectCommand(kDriverObjectRemoveMissingDisks);
  const uint32_t server = kOptimizationServer;
  const struct {
    ApplicationCommandID command;
    std::vector<uint8_t> payload;
  } cases[] = {{kCmdSetOptimization, Bytes(server)},
               {kCmdSetPrimaryDisk, Bytes(Ref(1))},
               {kCmdRemoveMissingSecondaryDisks, {}},
               {kCmdConvertToNonRAID, {}}};
  for (const auto& c : cases) {
    OSErr result = -1;
    EXPECT_EQ(Command(mirror, c.command, c.payload, &result), paramErr) << c.command;
    EXPECT_EQ(result, noErr);
  }
  // The refused server value must not replace the optimization the fixture built.
  EXPECT_EQ(mirror->ReturnOptimization(), kOptimizationWorkstation);
  EXPECT_EQ(mirror->ReturnRAIDLevel(), kRAIDLevelMirror);
  EXPECT_EQ(mirror->ReturnMembersPresent(), 2u);
}

// Once the driver accepts the digital-video value, both the record sent to the driver and the
// volume record in the reply carry it.
TEST_F(VolumeCommandTest, TheOptimisationIsKeptOnceTheDriverTookIt) {
  const uint32_t video = kOptimizationDigitalVideo;
  EXPECT_EQ(Command(mirror, kCmdSetOptimization, Bytes(video)), 0);
  const auto sent = driver_.LastInput<DriverSetVolumeOptimizationRec>(kDriverSelectorSetVolumeOptimization);
  // Unary plus yields a plain value, so EXPECT_EQ does not bind a reference to the record's field.
  EXPECT_EQ(+sent.volumeID, kMirrorID);
  EXPECT_EQ(+sent.optimization, video);
  EXPECT_EQ(+Reply()[0].optimization, video);
}

// The fake driver reports the mirror as related until SetRelated turns that off. After that, the
// reply word is kMirovaneErrNotRelated and the call status stays noErr.
TEST_F(VolumeCommandTest, AnUnrelatedVolumeAnswersFifteenAndARelatedOneZero) {
  EXPECT_EQ(Command(mirror, kCmdTestForRelatedVolume), 0);
  driver_.SetRelated(kMirrorID, false);
  OSErr result = -1;
  EXPECT_EQ(Command(mirror, kCmdTestForRelatedVolume, {}, &result), kMirovaneErrNotRelated);
  EXPECT_EQ(result, noErr);
}

TEST_F(VolumeCommandTest, ThePrimaryDiskIsNamedToTheDriverOrAStaleReferenceIsNotFound) {
  // This reference keeps disks[1]'s token but has an object number 1000 higher, so it names no
  // listed disk.
  const DriverObjectRef stale{Ref(1).objectToken, Ref(1).objectNumber + 1000};
  EXPECT_EQ(Command(mirror, kCmdSetPrimaryDisk, Bytes(stale)), kMirovaneErrNotFound);
  // The stale reference is answered kMirovaneErrNotFound before the driver is asked.
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorSetMirrorPrimaryDisk), 0);
  EXPECT_EQ(Command(mirror, kCmdSetPrimaryDisk, Bytes(Ref(1))), 0);
  const auto sent = driver_.LastInput<DriverSetMirrorPrimaryDiskRecord>(kDriverSelectorSetMirrorPrimaryDisk);
  EXPECT_EQ(+sent.volumeID, kMirrorID);
  // The valid reference reaches the driver as the mirror's ID plus the disk's BSD name.
  EXPECT_EQ(FieldText(sent.bsdName), "disk3");
}

TEST_F(VolumeCommandTest, MountingRunsTheMountOfTheVolumesDevice) {
  EXPECT_EQ(Command(mirror, kCmdMountVolume), 0);
  EXPECT_EQ(file_system_.calls(), std::vector<std::string>{"mount disk9"});
}

// Two more mirrors share disks[2] and disks[3]: Other is mounted as disk10, while Unmounted never
// appears. Deleting the mirror starts one disk operation over its two member disks, with a barrier
// of two participants, and only the mounted other mirror is saved for remounting. A finish passing
// false takes the mirror out of transition and leaves it a mirror.
TEST_F(VolumeCommandTest, DeletingHandsTheMembersToTheirDisksAndRemountsTheOtherMirrors) {
  TVolume* other = RaidVolume(0x20, kRAIDLevelMirror, 2, {disks[2], disks[3]}, "Other");
  Appear("disk10", 0x20, "Other", "/Volumes/Other/");
  RaidVolume(0x30, kRAIDLevelMirror, 2, {disks[2], disks[3]}, "Unmounted");
  EXPECT_EQ(Command(mirror, kCmdDeleteVolume), 0);
  std::vector<FakeDiskList::Started> started = disks_->TakeStarted();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].command, kCmdDeleteVolume);
  EXPECT_EQ(started[0].volume, mirror->ReturnObjectRef());
  EXPECT_EQ(started[0].disks, (std::vector<DriverObjectRef>{Ref(0), Ref(1)}));
  EXPECT_EQ(started[0].barrier->ReturnParticipants(), 2u);
  EXPECT_EQ(SavedMirrors(started[0]), std::vector<MVUID>{0x20});
  EXPECT_TRUE(mirror->IsInTransition());
  EXPECT_FALSE(other->IsInTransition());
  list_->FinishVolumeOperation(mirror->ReturnObjectRef(), false);
  EXPECT_FALSE(mirror->IsInTransition());
  EXPECT_EQ(mirror->ReturnRAIDLevel(), kRAIDLevelMirror);
}

// The disk list's refusal becomes the reply word for both commands, and the mirror neither enters
// transition nor gains partitions.
TEST_F(VolumeCommandTest, AnOperationTheDiskListRefusesEndsAtOnce) {
  disks_->refuse_with = kMirovaneErrNotFound;
  EXPECT_EQ(Command(mirror, kCmdDeleteVolume), kMirovaneErrNotFound);
  EXPECT_EQ(Command(mirror, kCmdAddSecondaryDisks, RefArray(1, {Ref(2)})), kMirovaneErrNotFound);
  EXPECT_FALSE(mirror->IsInTransition());
  EXPECT_EQ(mirror->ReturnPartitionCount(), 2u);
  Appear("disk7s2", 0, "Plain", "/Volumes/Plain/");
  disks_->refuse_with = 0;
  // disk7s2 appears with ID 0 and has no member on any disk, so deleting it is refused even though
  // the disk list now accepts.
  EXPECT_EQ(Command(VolumeNamed("disk7s2"), kCmdDeleteVolume), paramErr);  // no member anywhere
}

// Every case is tried with both convert-to-mirror and add-secondaries. Each must answer paramErr,
// leave the volume not busy, and start no disk operation.
TEST_F(VolumeCommandTest, AddingSecondariesChecksTheCountAndEveryDisk) {
  TVolume* stripe = RaidVolume(0x40, kRAIDLevelStripe, 2, {disks[2], disks[3]}, "Stripe");
  // wide already has 15 slots, so its case adds two disks, which would give 17 members.
  TVolume* wide = RaidVolume(0x41, kRAIDLevelMirror, 15, {disks[2]}, "Wide");
  Appear("disk7s2", 0, "Plain", "/Volumes/Plain/");
  TVolume* plain = VolumeNamed("disk7s2");
  const struct {
    const char* what;
    TVolume* volume;
    std::vector<uint8_t> payload;
  } cases[] = {
      {"no disk", mirror, RefArray(0, {})},
      {"seventeen disks", mirror, RefArray(17, std::vector<DriverObjectRef>(17, Ref(2)))},
      {"more disks than the payload holds", mirror, RefArray(2, {Ref(2)})},
      {"a disk twice", mirror, RefArray(2, {Ref(2), Ref(2)})},
      {"a disk that holds a member already", mirror, RefArray(1, {Ref(1)})},
      {"beyond sixteen members", wide, RefArray(2, {Ref(0), Ref(1)})},
      {"a stripe", stripe, RefArray(1, {Ref(0)})},
      {"a volume of another system", plain, RefArray(1, {Ref(0)})},
  };
  for (const auto& c : cases) {
    for (ApplicationCommandID command : {kCmdConvertToMirror, kCmdAddSecondaryDisks}) {
      OSErr result = -1;
      EXPECT_EQ(Command(c.volume, command, c.payload, &result), paramErr) << c.what;
      EXPECT_EQ(result, noErr);
      EXPECT_FALSE(c.volume->IsBusy()) << c.what;
    }
  }
  EXPECT_EQ(mirror->ReturnPartitionCount(), 2u);
  EXPECT_EQ(wide->ReturnPartitionCount(), 15u);
  EXPECT_TRUE(disks_->TakeStarted().empty());
}

// Adding disks[2] and disks[3] starts a convert-to-mirror operation on exactly those disks. While
// it is in transition, the snapshot's member count rises from 2 to 4.
TEST_F(VolumeCommandTest, NewSecondariesCountUntilTheirOperationFailsAndAStaleDiskIsNotFound) {
  Appear("disk10", 0x20, "Other", "/Volumes/Other/");
  EXPECT_EQ(Command(mirror, kCmdAddSecondaryDisks, RefArray(2, {Ref(2), Ref(3)})), 0);
  std::vector<FakeDiskList::Started> started = disks_->TakeStarted();
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0].command, kCmdConvertToMirror);
  EXPECT_EQ(started[0].disks, (std::vector<DriverObjectRef>{Ref(2), Ref(3)}));
  // The mirror comes back even when it was not mounted before; so do the others.
  EXPECT_EQ(SavedMirrors(started[0]), (std::vector<MVUID>{kMirrorID, kMirrorID}));
  EXPECT_EQ(list_->SnapshotVolume(mirror->ReturnObjectRef())->memberCount, 4u);
  EXPECT_TRUE(mirror->IsInTransition());
  // A member of the new ones arrived before the operation failed.
  list_->AddMirovaneVolumePartition(Member(kMirrorID, kRAIDLevelMirror, 3, 4, "Mirror"), disks[3], false);
  // Finishing with false rolls the addition back. The count returns to 2, and the member that
  // arrived on disks[3] is dropped both from the mirror and from that disk's cached references.
  list_->FinishVolumeOperation(mirror->ReturnObjectRef(), false);
  EXPECT_EQ(mirror->ReturnPartitionCount(), 2u);
  EXPECT_EQ(mirror->ReturnMembersPresent(), 2u);
  EXPECT_FALSE(mirror->HoldsMemberOn(Ref(3)));
  EXPECT_TRUE(disks[3]->ReturnCachedRefs().empty());
  EXPECT_FALSE(mirror->IsInTransition());

  // A stale reference among the new disks is answered kMirovaneErrNotFound and leaves the mirror
  // untouched.
  const DriverObjectRef stale{Ref(2).objectToken, Ref(2).objectNumber + 1000};
  EXPECT_EQ(Command(mirror, kCmdConvertToMirror, RefArray(1, {stale})), kMirovaneErrNotFound);
  EXPECT_EQ(mirror->ReturnPartitionCount(), 2u);
  EXPECT_FALSE(mirror->IsInTransition());
}

TEST_F(VolumeCommandTest, TheDriverIsInstalledOnAndRemovedFromTheVolumesMountPointOnly) {
  const std::string bundle = "/Volumes/Mirror/System/Library/Extensions/Mirovane.kext";
  // The fake install writes an Info.plist with CFBundleVersion 3.2 under the target, so the reply
  // later reports driver major revision 3.
  driver_.on_install = [&](const std::string& target) {
    platform::PropertyDictionary info{{"CFBundleVersion", platform::Property::String("3.2")}};
    ASSERT_TRUE(platform::testing::WriteFile(host_.Resolve(target + "System/Library/Extensions/Mirovane.kext/Contents/Info.plist"),
                                             platform::ToXmlPropertyList(platform::Property::Dictionary(info))));
  };
  DriverPrefsRec preferences{};
  SetPreferencesToDefaults(&preferences);
  EXPECT_EQ(Command(mirror, kCmdInstallDriverOnVolume, Bytes(preferences)), 0);
  const std::vector<WireDriver::Call> calls = driver_.calls();
  ASSERT_EQ(calls.size(), 1u);
  // The only driver call carries the mount point and the tool folder, joined by '|'.
  EXPECT_EQ(std::string(calls[0].input.begin(), calls[0].input.end()), "/Volumes/Mirror/|/tool/folder/");
  EXPECT_EQ(Reply()[0].driverVersion.majorRev, 3);

  // Uninstalling removes the bundle under the mount point through the file system, and the
  // reported major revision drops to 0.
  EXPECT_EQ(Command(mirror, kCmdUninstallDriverOnVolume), 0);
  EXPECT_EQ(file_system_.calls(), std::vector<std::string>{"rm " + bundle});
  EXPECT_EQ(Reply()[0].driverVersion.majorRev, 0);

  // A driver install failure is passed through as the reply word, with the call status still
  // noErr.
  driver_.install_result = fnfErr;
  OSErr result = -1;
  EXPECT_EQ(Command(mirror, kCmdInstallDriverOnVolume, Bytes(preferences), &result), fnfErr);
  EXPECT_EQ(result, noErr);
}

TEST_F(VolumeCommandTest, WithoutAMountPointNothingIsInstalledOrRemoved) {
  // With disk9's mount point invalidated, both install and uninstall answer kMirovaneErrNotFound
  // and send nothing.
  list_->InvalidateVolumeMountPoint("disk9");
  DriverPrefsRec preferences{};
  SetPreferencesToDefaults(&preferences);
  EXPECT_EQ(Command(mirror, kCmdInstallDriverOnVolume, Bytes(preferences)), kMirovaneErrNotFound);
  EXPECT_EQ(Command(mirror, kCmdUninstallDriverOnVolume), kMirovaneErrNotFound);
  EXPECT_TRUE(NothingSent());
}

TEST_F(VolumeCommandTest, RemovingMissingSecondariesRebuildsTheSlotsFromTheDriversDisks) {
  // triple has three slots but members on only two disks, so it starts out missing a secondary.
  TVolume* triple = RaidVolume(0x50, kRAIDLevelMirror, 3, {disks[2], disks[3]}, "Triple");
  const VolumeState before = triple->ReturnState();
  ASSERT_TRUE(IsMirrorMissingSecondaryDisk(&before));
  // The driver reports disk5 and then disk4s3 as loaded. The slots are rebuilt in that order: slot
  // 0 is disks[3] (disk5) and slot 1 is disks[2] (disk4).
  driver_.SetLoadedDisks(0x50, {"disk5", "disk4s3"});
  EXPECT_EQ(Command(triple, kCmdRemoveMissingSecondaryDisks), 0);
  EXPECT_EQ(driver_.ObjectCommands(), std::vector<std::string>{"4 1"});
  EXPECT_EQ(triple->ReturnPartitionCount(), 2u);
  EXPECT_EQ(triple->ReturnMembersPresent(), 2u);
  EXPECT_EQ(triple->ReturnSlotDisk(0), Ref(3));
  EXPECT_EQ(triple->ReturnSlotDisk(1), Ref(2));
  const VolumeState state = triple->ReturnState();
  EXPECT_FALSE(IsMirrorMissingSecondaryDisk(&state));
  EXPECT_EQ(driver_.CallsOf(kDriverSelectorGetDiskVolumeStates), 1);  // a fresh reading
}

TEST_F(VolumeCommandTest, ConvertingToNonRAIDLeavesNoMirrorBits) {
  // Sets the primary-disk state on the first member, keeps only disk2 loaded and deletes
  // disks[1]'s member, so the mirror is missing a secondary before the conversion.
  std::array<VolumeState, 16> states{};
  SetMirrorPrimaryDisk(&states[0], 1);
  driver_.SetMemberStates(kMirrorID, states);
  driver_.SetLoadedDisks(kMirrorID, {"disk2"});
  list_->DeleteVolumePartition(kMirrorID, disks[1]);
  const VolumeState before = mirror->ReturnState();
  ASSERT_TRUE(IsMirrorMissingSecondaryDisk(&before));
  EXPECT_EQ(Command(mirror, kCmdConvertToNonRAID), 0);
  // Converting sends two object commands; the reply record shows no RAID level, no mirror state
  // bits and one partition.
  EXPECT_EQ(driver_.ObjectCommands(), (std::vector<std::string>{"4 1", "7 1"}));
  const VolumeRec record = Reply()[0];
  EXPECT_EQ(+record.raidLevel, kRAIDLevelNone);
  EXPECT_EQ(+record.state & kVolumeMirrorBitsMask, 0u);
  EXPECT_EQ(mirror->ReturnPartitionCount(), 1u);
}

TEST_F(VolumeCommandTest, ASplitNamingWrongDisksStartsNothing) {
  TVolume* stripe = RaidVolume(0x60, kRAIDLevelStripe, 2, {disks[2], disks[3]}, "Stripe");
  // Packs diskCount and the given references into a SplitMirrorRec. A count of 17 with no
  // references is refused on the count alone.
  auto split = [](uint32_t count, std::vector<DriverObjectRef> refs) {
    SplitMirrorRec request{};
    request.diskCount = count;
    std::copy(refs.begin(), refs.end(), request.disks);
    return Bytes(request);
  };
  const DriverObjectRef stale{Ref(1).objectToken, Ref(1).objectNumber + 1000};
  const struct {
    const char* what;
    TVolume* volume;
    std::vector<uint8_t> payload;
    int32_t word;
  } cases[] = {
      {"no disk", mirror, split(0, {}), paramErr},
      {"seventeen disks", mirror, split(17, {}), paramErr},
      {"a disk twice", mirror, split(2, {Ref(1), Ref(1)}), paramErr},
      {"a disk that is not listed", mirror, split(1, {stale}), kMirovaneErrNotFound},
      {"a disk that is no member", mirror, split(1, {Ref(2)}), paramErr},
      {"a stripe", stripe, split(1, {Ref(2)}), paramErr},
  };
  // Only the stale reference is answered kMirovaneErrNotFound; every other case is paramErr. No
  // case sends anything or leaves the volume busy.
  for (const auto& c : cases) {
    EXPECT_EQ(Command(c.volume, kCmdSplitMirror, c.payload), c.word) << c.what;
    EXPECT_FALSE(c.volume->IsBusy()) << c.what;
  }
  EXPECT_TRUE(NothingSent());
}

}  // namespace
}  // namespace mv_test
