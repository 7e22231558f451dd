// Volume operations that span several disks: create, delete, add secondaries. Each
// member disk's thread runs its share; the barrier makes a failure on one disk stop
// all of them, and each undoes exactly what it did.

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <thread>

#include "tool/disks/disk_list.h"
#include "tool/disks/testing/disk_fakes.h"
#include "tool/disks/testing/map_fixture.h"
#include "tool/disks/volume_barrier.h"

namespace mv_test {
namespace {

constexpr uint64_t kDiskBytes = 64 * kMiB;
constexpr uint64_t kVolumeBytes = 16 * kMiB;

// Every test starts from three freshly initialized, idle disks with no events or volume-log lines
// left over from setup. Fixture index i is disk number i + 2, which Ref, Layout and the
// "/dev/rdiskN" paths in the tests rely on.
class DiskVolumeTest : public DiskListFixture {
 protected:
  void SetUp() override {
    // Each disk gets its own bus position (n), and each is initialized and waited on before the
    // next one appears.
    for (int n : {2, 3, 4}) {
      TDisk* disk = AppearDisk(n, kDiskBytes, {kBusTypeATA, 0, static_cast<uint32_t>(n), 0});
      ASSERT_NE(disk, nullptr);
      ASSERT_EQ(Command(kCmdInitializeDisk, RefParams(disk->ReturnObjectRef())), 0);
      ASSERT_TRUE(WaitIdle(disk));
      disks_.push_back(disk);
    }
    // Drops whatever setup produced, so each test's event and log expectations count only its own
    // operation.
    TakeEvents();
    volumes_.ClearLog();
  }

  // i must be 0, 1 or 2; the index into disks_ is not checked.
  DriverObjectRef Ref(int i) const { return disks_[static_cast<size_t>(i)]->ReturnObjectRef(); }

  // The map as a fresh reader sees it.
  LayoutView Layout(int i) {
    LayoutView view;
    // A separate read-only reader on the same device sees only what was written. Because Read
    // rolls back an unfinished change when it finds an undo record, an interrupted write reads as
    // the old layout.
    FakeDisk reader("/dev/rdisk" + std::to_string(i + 2), kDiskBytes);
    TPartitionMap map(&reader, nullptr);
    view.result = map.Open(true);
    if (view.result == 0) view.result = map.Read(false);
    // On a failed open or read, the view carries only the result, with empty entries and records.
    if (view.result != 0) return view;
    view.driverType = map.ReturnDriverType();
    for (uint32_t e = 0; e < map.ReturnEntryCount(); ++e) {
      const Partition* p = map.GetPartitionMapEntryAtIndex(e);
      // The type field may lack a terminator, so it is cut at 32 bytes with strnlen; the last
      // three fields stay empty.
      view.entries.push_back({p->pmPyPartStart.get(), p->pmPartBlkCnt.get(),
                              std::string(p->pmParType, strnlen(p->pmParType, 32)), "", 0, 0});
      // Status record e belongs to entry e. It is null when the map has no status area, and
      // records with volume ID 0 are skipped.
      if (const VolumePartitionStatusRec* r = map.StatusRecordAtIndex(e)) {
        if (r->volumeID.get() != 0) {
          view.records.push_back({r->memberIndex, r->volumeID.get(), r->partitionSize.get(),
                                  std::string(r->volumeName, strnlen(r->volumeName, 64))});
        }
      }
    }
    return view;
  }

  // Creates a volume over the disks with these indices; its identifier.
  MVUID Create(int32_t level, const std::vector<int>& members, const char* name = "Data") {
    std::vector<DriverObjectRef> refs;
    for (int i : members) refs.push_back(Ref(i));
    std::vector<uint8_t> reply;
    EXPECT_EQ(Command(kCmdCreateVolume, NewVolumeParams(level, kVolumeBytes, name, refs), 12, &reply), 0);
    // Waits until every disk thread has finished, so the layouts and logs read afterwards are
    // final.
    EXPECT_TRUE(WaitAllIdle());
    MVUID id = 0;
    if (reply.size() == 12) std::memcpy(&id, reply.data() + 4, 8);
    return id;
  }

  // A volume of this system that the fake list knows, with members on these disks.
  DriverObjectRef KnownVolume(MVUID id, int32_t level, uint32_t memberCount, uint32_t present,
                              const std::vector<int>& disks) {
    VolumeSnapshot snapshot;
    snapshot.volumeID = id;
    snapshot.name = "Data";
    snapshot.bsdName = "disk9";
    snapshot.raidLevel = level;
    snapshot.totalBytes = kVolumeBytes;
    snapshot.memberCount = memberCount;
    snapshot.membersPresent = present;
    snapshot.isMirovane = true;
    std::vector<DriverObjectRef> refs;
    for (int i : disks) refs.push_back(Ref(i));
    return volumes_.AddVolume(snapshot, refs);
  }

  std::vector<TDisk*> disks_;
};

TEST_F(DiskVolumeTest, AMirrorGetsAMemberOnEachDiskAndIsFormattedMountedAndOwnedOnce) {
  const MVUID id = Create(kRAIDLevelMirror, {0, 1, 2});
  ASSERT_NE(id, 0u);
  // Member i of the mirror sits on disk i, at index i, and holds the full 16 MiB.
  for (int i = 0; i < 3; ++i) {
    const LayoutView view = Layout(i);
    ASSERT_EQ(view.records.size(), 1u) << i;
    EXPECT_EQ(view.records[0].volumeID, id);
    EXPECT_EQ(view.records[0].index, static_cast<uint32_t>(i));
    EXPECT_EQ(view.records[0].size, kVolumeBytes);  // every mirror member holds it all
  }
  // Only the last thread to arrive at the barrier formats, mounts and changes ownership, so each
  // call happens exactly once.
  EXPECT_EQ(file_system_.calls(),
            (std::vector<std::string>{"newfs disk9 Data 0 j1", "mount disk9", "chown disk9"}));
  EXPECT_FALSE(volumes_.creating(id));
  const std::vector<std::string> log = volumes_.log();
  // The remounter's restore also runs only in the last arrival at the final meeting.
  EXPECT_EQ(std::count(log.begin(), log.end(), "restore"), 1);
  EXPECT_NE(std::find(log.begin(), log.end(), "exclude " + std::to_string(id)), log.end());
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskVolumeTest, AStripeSplitsTheSizeOverItsMembers) {
  const MVUID id = Create(kRAIDLevelStripe, {0, 1});
  for (int i = 0; i < 2; ++i) {
    const LayoutView view = Layout(i);
    ASSERT_EQ(view.records.size(), 1u);
    EXPECT_EQ(view.records[0].volumeID, id);
    // 16 MiB split over two members gives 8 MiB on each.
    EXPECT_EQ(view.records[0].size, kVolumeBytes / 2);
  }
  EXPECT_TRUE(Layout(2).records.empty());
}

TEST_F(DiskVolumeTest, OneDiskThatCannotUnmountStopsEveryMemberBeforeAnyMapChanges) {
  // A mounted volume on disk3 that refuses to unmount.
  const DriverObjectRef other = KnownVolume(77, kRAIDLevelNone, 1, 1, {1});
  (void)other;
  std::ofstream(host_.Resolve("/dev/rdisk9")).put('x');
  file_system_.refuse_unmount = {"disk9"};
  // These are the first 2 MiB of each disk image, which hold block 0 and the map.
  const std::string before[3] = {ReadImage(0 + 2, 0, 2 * kMiB), ReadImage(3, 0, 2 * kMiB),
                                 ReadImage(4, 0, 2 * kMiB)};
  const int writes = images_.writes();
  Create(kRAIDLevelMirror, {0, 1, 2});
  EXPECT_EQ(file_system_.faults_fired, 1);
  // The failure surfaces at the first barrier meeting, before any thread opens its map for
  // writing, so no image is written at all.
  EXPECT_EQ(images_.writes(), writes);
  for (int n = 2; n <= 4; ++n) EXPECT_EQ(ReadImage(n, 0, 2 * kMiB), before[n - 2]) << n;
  const std::vector<MirovaneEventRec> events = TakeEvents();
  // Only the disk whose unmount failed has its own error, so it alone logs an event.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command, kCmdCreateVolume);
  EXPECT_EQ(events[0].first, Ref(1));
  EXPECT_EQ(events[0].error, kMirovaneErrUnmountFailed);
  EXPECT_TRUE(volumes_.members().empty());
}

TEST_F(DiskVolumeTest, AFailedMapWriteOnOneMemberTakesTheNewPartitionOffEveryOther) {
  const LayoutView before[3] = {Layout(0), Layout(1), Layout(2)};
  // The first write to disk4 fails after disks 2 and 3 have written their new partition. The
  // failed second meeting then makes each of them delete the partition and write again.
  faults_.FailWriteOf("/dev/rdisk4", 1);
  const MVUID id = Create(kRAIDLevelMirror, {0, 1, 2});
  EXPECT_EQ(faults_.fired, 1);
  for (int i = 0; i < 3; ++i) {
    LayoutView after = Layout(i);
    EXPECT_EQ(after.entries, before[i].entries) << i;
    EXPECT_EQ(after.records, before[i].records) << i;
  }
  // "Creating" is set only when the second meeting succeeds; here it does not.
  EXPECT_FALSE(volumes_.creating(id));
  EXPECT_TRUE(volumes_.members().empty());
  EXPECT_TRUE(file_system_.calls().empty());
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  // Only disk4 logs an event, and it carries the new volume's ID as its value.
  EXPECT_EQ(events[0].first, Ref(2));
  EXPECT_NE(events[0].error, 0);
  EXPECT_EQ(events[0].value, id);
}

TEST_F(DiskVolumeTest, AFailedMountAfterCreatingIsReportedAndLeavesNothingBeingCreated) {
  // The finisher's mount fails, the later meetings then fail for everyone, and the last arrival
  // still clears "creating".
  file_system_.refuse_mount = {"disk9"};
  const MVUID id = Create(kRAIDLevelMirror, {0, 1});
  EXPECT_FALSE(volumes_.creating(id));
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, kMirovaneErrFileSystemFailed);
  EXPECT_EQ(events[0].value, id);
  EXPECT_EQ(std::string(events[0].text), "Data");
}

TEST_F(DiskVolumeTest, AVolumeTheDriverNeverPublishesFailsWithoutFormattingAnything) {
  // With an empty published name, the finisher's wait for a BSD name ends empty and the create
  // fails before newfs.
  driver_.published_name = "";
  Create(kRAIDLevelMirror, {0, 1});
  EXPECT_TRUE(file_system_.calls().empty());
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, kMirovaneErrFileSystemFailed);
}

TEST_F(DiskVolumeTest, DeletingAVolumeFreesItsPartitionOnEveryMember) {
  const LayoutView fresh = Layout(0);
  const MVUID id = Create(kRAIDLevelStripe, {0, 1});
  const DriverObjectRef volume = KnownVolume(id, kRAIDLevelStripe, 2, 2, {0, 1});
  // Two participants, one per member disk.
  auto barrier = TVolumeBarrier::Create(2, volumes_.CreateRemounter());
  const DriverObjectRef members[] = {Ref(0), Ref(1)};
  ASSERT_EQ(list_->StartVolumeDiskThreads(kCmdDeleteVolume, volume, members, 2, barrier), 0);
  // After this reset only the disk threads keep the barrier alive.
  barrier.reset();
  ASSERT_TRUE(WaitAllIdle());
  // Each map must return to exactly the entries it had before the create.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Layout(i).entries, fresh.entries) << i;
  EXPECT_TRUE(volumes_.members().empty());
  const std::vector<std::string> log = volumes_.log();
  // FinishVolumeOperation runs once, from the last arrival, with success.
  EXPECT_EQ(std::count(log.begin(), log.end(), "finish " + std::to_string(volume.objectNumber) + " ok"), 1);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskVolumeTest, NewSecondariesTakeTheIndicesAfterTheMembersInLeavingOrderThenRebuild) {
  const MVUID id = Create(kRAIDLevelMirror, {0});
  // Two members present out of four after the volume counted the two new ones.
  const DriverObjectRef volume = KnownVolume(id, kRAIDLevelMirror, 3, 1, {0});
  auto barrier = TVolumeBarrier::Create(2, volumes_.CreateRemounter());
  const DriverObjectRef added[] = {Ref(1), Ref(2)};
  ASSERT_EQ(list_->StartVolumeDiskThreads(kCmdConvertToMirror, volume, added, 2, barrier), 0);
  barrier.reset();
  ASSERT_TRUE(WaitAllIdle());
  std::vector<uint32_t> indices;
  for (int i : {1, 2}) {
    const LayoutView view = Layout(i);
    ASSERT_EQ(view.records.size(), 1u);
    EXPECT_EQ(view.records[0].volumeID, id);
    EXPECT_EQ(view.records[0].size, kVolumeBytes);
    // The index is (m - k) + arrival order, so (3 - 2) + 0 or 1 gives 1 or 2. Arrival order
    // varies, hence the sort.
    indices.push_back(view.records[0].index);
  }
  std::sort(indices.begin(), indices.end());
  EXPECT_EQ(indices, (std::vector<uint32_t>{1, 2}));
  // AddSecondaryDisks receives m, the full member count of 3.
  EXPECT_EQ(driver_.added_member_counts(), std::vector<uint32_t>{3});
  const auto commands = driver_.object_commands();
  ASSERT_EQ(commands.size(), 1u);  // already a mirror: no conversion, then a rebuild
  EXPECT_EQ(commands[0].command, kDriverObjectRebuildMirror);
  EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(DiskVolumeTest, AFailedSecondaryUndoesOnlyWhatWasAddedAndStartsNoRebuild) {
  const MVUID id = Create(kRAIDLevelNone, {0});
  const LayoutView before[3] = {Layout(0), Layout(1), Layout(2)};
  // This is a non-RAID volume, so the operation converts it to a mirror first.
  const DriverObjectRef volume = KnownVolume(id, kRAIDLevelNone, 3, 1, {0});
  // Disk4's write fails after the driver was already converted and told of the new members.
  faults_.FailWriteOf("/dev/rdisk4", 1);
  auto barrier = TVolumeBarrier::Create(2, volumes_.CreateRemounter());
  const DriverObjectRef added[] = {Ref(1), Ref(2)};
  ASSERT_EQ(list_->StartVolumeDiskThreads(kCmdConvertToMirror, volume, added, 2, barrier), 0);
  barrier.reset();
  ASSERT_TRUE(WaitAllIdle());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Layout(i).records, before[i].records) << i;
  // The driver's side goes back: missing members dropped, the mirror undone.
  std::vector<uint32_t> sent;
  for (const auto& c : driver_.object_commands()) sent.push_back(c.command);
  // present 1 + k 2 equals m 3, so missing disks are removed, and then the conversion is undone
  // because it was made.
  EXPECT_EQ(sent, (std::vector<uint32_t>{kDriverObjectConvertToMirror, kDriverObjectRemoveMissingDisks,
                                         kDriverObjectConvertToNonRAID}));
  const std::vector<std::string> log = volumes_.log();
  EXPECT_NE(std::find(log.begin(), log.end(), "finish " + std::to_string(volume.objectNumber) + " failed"),
            log.end());
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].command, kCmdConvertToMirror);
  EXPECT_EQ(events[0].first, volume);
  // The report names the volume and the failing disk, and uses the convert command because the
  // volume was not a mirror.
  EXPECT_EQ(events[0].second, Ref(2));
}

TEST_F(DiskVolumeTest, ADiskThatAlreadyHoldsAMemberCannotTakeASecondOne) {
  const MVUID id = Create(kRAIDLevelMirror, {0, 1});
  const LayoutView before = Layout(1);
  const DriverObjectRef volume = KnownVolume(id, kRAIDLevelMirror, 3, 2, {0, 1});
  auto barrier = TVolumeBarrier::Create(1, volumes_.CreateRemounter());
  const DriverObjectRef added[] = {Ref(1)};
  // FindPartitionWithUID makes the one thread fail at the second meeting, before any driver change
  // or map write.
  ASSERT_EQ(list_->StartVolumeDiskThreads(kCmdConvertToMirror, volume, added, 1, barrier), 0);
  barrier.reset();
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(Layout(1).records, before.records);  // the existing member is untouched
  ASSERT_EQ(TakeEvents().size(), 1u);
}

TEST_F(DiskVolumeTest, StartingVolumeThreadsChecksEveryDiskFirst) {
  const DriverObjectRef volume = KnownVolume(5, kRAIDLevelMirror, 2, 2, {0, 1});
  // Object number 50 higher than disk 2's, with no object known under it.
  const DriverObjectRef stale{Ref(0).objectToken, Ref(0).objectNumber + 50};
  struct Case {
    const char* name;
    std::vector<DriverObjectRef> disks;
    int32_t word;
  };
  const std::vector<Case> cases = {
      {"none", {}, paramErr},
      {"seventeen", std::vector<DriverObjectRef>(17, Ref(0)), paramErr},
      {"duplicate", {Ref(1), Ref(1)}, paramErr},
      {"stale", {Ref(1), stale}, kMirovaneErrNotFound},
  };
  for (const Case& c : cases) {
    auto barrier = TVolumeBarrier::Create(static_cast<uint32_t>(c.disks.size()), nullptr);
    EXPECT_EQ(list_->StartVolumeDiskThreads(kCmdDeleteVolume, volume, c.disks.data(),
                                            static_cast<uint32_t>(c.disks.size()), barrier),
              c.word)
        << c.name;
    // Every case is refused before any disk thread starts, so no disk is left busy.
    for (TDisk* d : disks_) EXPECT_FALSE(d->IsBusy()) << c.name;
  }
}

TEST_F(DiskVolumeTest, ADiskUnpluggedDuringACreateLeavesNoPhantomMemberAndATidyList) {
  // The disk goes while its thread and the others are under way.
  std::vector<DriverObjectRef> refs = {Ref(0), Ref(1), Ref(2)};
  ASSERT_EQ(Command(kCmdCreateVolume, NewVolumeParams(kRAIDLevelMirror, kVolumeBytes, "Gone", refs)), 0);
  // Disk3 disappears while the create threads are running.
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk3", false, kDiskBytes));
  ASSERT_TRUE(WaitAllIdle());
  EXPECT_EQ(list_->ReturnDiskCount(), 2u);
  // No volume in the list may still name the unplugged disk as a member.
  for (const auto& [id, holders] : volumes_.members()) {
    for (const DriverObjectRef& holder : holders) EXPECT_FALSE(holder == refs[1]) << id;
  }
}

TEST(VolumeBarrierTest, AWithdrawalCompletesThePassItHeldUpAndFailsTheOperation) {
  // Three participants, but only two ever arrive.
  auto barrier = TVolumeBarrier::Create(3, nullptr);
  std::atomic<int> last{0}, failed{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      const TVolumeBarrier::Pass pass = barrier->ArriveAndWait(true);
      last += pass.last ? 1 : 0;
      failed += pass.allSucceeded ? 0 : 1;
    });
  }
  // Withdrawing the third participant completes the pass held up by the two waiting threads.
  // Exactly one of them is last, and both see the pass as failed.
  barrier->Withdraw();
  for (auto& t : threads) t.join();
  EXPECT_EQ(last, 1);
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(barrier->ReturnParticipants(), 2u);
}

TEST(VolumeBarrierTest, EachPassReleasesEveryoneOnceWithOrdersFromTheLastArrival) {
  constexpr int kThreads = 4, kPasses = 50;
  auto barrier = TVolumeBarrier::Create(kThreads, nullptr);
  std::mutex mutex;
  std::vector<std::vector<uint32_t>> orders(kPasses);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int p = 0; p < kPasses; ++p) {
        // Thread 2 reports failure on pass 10. The expectation below requires every later pass to
        // fail too, so a failure persists.
        const TVolumeBarrier::Pass pass = barrier->ArriveAndWait(!(t == 2 && p == 10));
        std::lock_guard<std::mutex> lock(mutex);
        orders[static_cast<size_t>(p)].push_back(pass.order);
        // The last arrival always receives order 0.
        EXPECT_EQ(pass.last, pass.order == 0);
        EXPECT_EQ(pass.allSucceeded, p < 10);
      }
    });
  }
  for (auto& t : threads) t.join();
  for (auto& pass : orders) {
    std::sort(pass.begin(), pass.end());
    // Each pass hands out orders 0 to 3, once each.
    EXPECT_EQ(pass, (std::vector<uint32_t>{0, 1, 2, 3}));
  }
}

}  // namespace
}  // namespace mv_test
