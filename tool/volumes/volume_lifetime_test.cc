// When volumes are destroyed: never while their own thread runs or an operation on
// them is in flight, never by another thread than the main one, and the list waits
// for every thread before it goes.

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "tool/volumes/testing/volume_fakes.h"

namespace mv_test {
namespace {

// Fixture with three disk objects named disk2, disk3 and disk4, reachable as disks[0] to disks[2]
// in that order.
class VolumeLifetimeTest : public VolumeListFixture {
 protected:
  VolumeLifetimeTest() {
    for (const char* name : {"disk2", "disk3", "disk4"}) disks.push_back(Disk(name));
  }
  // Makes a 1 GiB medium disk7s2 appear as a volume with identifier 0 named "Plain". It then
  // clears the recorded file-system calls so a test counts only the calls its own command makes.
  TVolume* Plain(const std::string& mountPoint) {
    Medium("disk7s2", kGiB);
    Appear("disk7s2", 0, "Plain", mountPoint);
    file_system_.ClearCalls();
    return VolumeNamed("disk7s2");
  }
  // Runs `body` on a thread of its own, as a disk thread would.
  static void OnAnotherThread(const std::function<void()>& body) { std::thread(body).join(); }

  std::vector<FakeDiskObject*> disks;
};

// The delete command puts the mirror in transition. Losing both members on a disk thread then
// takes it out of the list, but it must stay in the removed list until FinishVolumeOperation ends
// the operation and a reap follows.
TEST_F(VolumeLifetimeTest, AVolumeWhoseLastMemberGoesDuringItsDeleteIsDestroyedOnlyAfterTheOperation) {
  TVolume* mirror = RaidVolume(0x10, kRAIDLevelMirror, 2, {disks[0], disks[1]}, "Mirror");
  Appear("disk9", 0x10, "Mirror", "/Volumes/Mirror/");
  const DriverObjectRef ref = mirror->ReturnObjectRef();
  ASSERT_EQ(Command(mirror, kCmdDeleteVolume), 0);
  // Holding the started operation keeps it from finishing before the test lets it.
  std::vector<FakeDiskList::Started> started = disks_->TakeStarted();
  ASSERT_EQ(started.size(), 1u);
  OnAnotherThread([&] {
    list_->DeleteVolumePartition(0x10, disks[0]);
    list_->DeleteVolumePartition(0x10, disks[1]);
  });
  // Gone from the list and from every reply, but alive while the operation runs.
  EXPECT_EQ(list_->ReturnVolumeCount(), 0u);
  EXPECT_TRUE(Reply().empty());
  // The operation is still in flight, so this reap leaves the volume waiting.
  list_->ReapRemovedVolumes();
  EXPECT_EQ(list_->ReturnRemovedCount(), 1u);
  // Commands no longer find a withdrawn volume.
  EXPECT_EQ(Command(mirror, kCmdMountVolume), kMirovaneErrNotFound);
  // Withdrawing dropped the volume-disk cross-references.
  EXPECT_TRUE(disks[0]->ReturnCachedRefs().empty());
  OnAnotherThread([&] { list_->FinishVolumeOperation(ref, true); });
  EXPECT_FALSE(mirror->IsInTransition());
  list_->ReapRemovedVolumes();
  EXPECT_EQ(list_->ReturnRemovedCount(), 0u);
  // The last disk thread lets go of the barrier and with it the remounter.
  started.clear();
}

// The volume is idle, but it emptied off the main thread, so it waits in the removed list until
// the main thread reaches a reap point.
TEST_F(VolumeLifetimeTest, AnIdleVolumeEmptiedByADiskThreadIsDestroyedOnTheMainThread) {
  RaidVolume(0x20, kRAIDLevelNone, 1, {disks[2]}, "Single");
  OnAnotherThread([&] { list_->DeleteVolumePartition(0x20, disks[2]); });
  EXPECT_EQ(list_->ReturnVolumeCount(), 0u);
  EXPECT_EQ(list_->ReturnRemovedCount(), 1u);
  EXPECT_TRUE(Reply().empty());  // a reply is a reap point
  EXPECT_EQ(list_->ReturnRemovedCount(), 0u);
}

// The gate holds the journaling thread inside its mount call, so the volume stays busy while its
// medium disappears. Neither the reap nor the reply may destroy it until the thread ends, and the
// thread then reports the journaling failure.
TEST_F(VolumeLifetimeTest, AVolumeWhoseMediumGoesWhileItsThreadRunsIsDestroyedAfterTheThread) {
  TVolume* plain = Plain("");
  Gate gate;
  file_system_.on_call = [&](const std::string& call) {
    if (call == "mount disk7s2") (void)gate.Wait();
  };
  // The command's one payload byte; 1 asks for journaling on.
  const uint8_t on = 1;
  ASSERT_EQ(Command(plain, kCmdSetJournaling, {on}), 0);
  ASSERT_TRUE(gate.WaitForWaiter());
  list_->HandleDiskDisappearedEvent(MakeDiskDisappearedEvent("disk7s2", true, kGiB));
  EXPECT_EQ(list_->ReturnVolumeCount(), 0u);
  list_->ReapRemovedVolumes();
  EXPECT_TRUE(Reply().empty());
  EXPECT_EQ(list_->ReturnRemovedCount(), 1u);
  gate.Open();
  ASSERT_TRUE(WaitIdle(plain));
  file_system_.on_call = nullptr;
  list_->ReapRemovedVolumes();
  EXPECT_EQ(list_->ReturnRemovedCount(), 0u);
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  // Unary plus yields a plain value, so EXPECT_EQ does not bind a reference to the record's field.
  EXPECT_EQ(+events[0].error, kMirovaneErrJournalingOnFailed);
}

// The erase thread is held inside its unmount call while the volume's device node vanishes. The
// validation that the reply runs withdraws the volume, but it may only queue it, not destroy it,
// until the erase finishes.
TEST_F(VolumeLifetimeTest, ValidationWhileTheVolumesThreadRunsWaitsForTheThread) {
  TVolume* plain = Plain("/Volumes/Plain/");
  Gate gate;
  file_system_.on_call = [&](const std::string& call) {
    if (call == "unmount disk7s2") (void)gate.Wait();
  };
  EraseVolumeRec erase{};
  SetFieldText(erase.volumeName, "Fresh");
  ASSERT_EQ(Command(plain, kCmdEraseVolume, Bytes(erase)), 0);
  ASSERT_TRUE(gate.WaitForWaiter());
  // With the raw device node gone, the validation's path check fails for this volume.
  ASSERT_EQ(::unlink(host_.Resolve("/dev/rdisk7s2").c_str()), 0);
  list_->RequestListValidation();
  EXPECT_TRUE(Reply().empty());
  EXPECT_EQ(list_->ReturnRemovedCount(), 1u);
  gate.Open();
  ASSERT_TRUE(WaitIdle(plain));
  file_system_.on_call = nullptr;
  EXPECT_EQ(file_system_.calls().size(), 4u);  // the erase ran to its end
  list_->ReapRemovedVolumes();
  EXPECT_EQ(list_->ReturnRemovedCount(), 0u);
}

// Unmounting disk9 removes its device node, so the validation the conversion asks for withdraws
// the mirror. The volume is idle once WaitIdle returns, so it is destroyed then and there and
// nothing is left waiting.
TEST_F(VolumeLifetimeTest, AReadOnlySecondarySplitOffAsksForItsOwnValidation) {
  TVolume* mirror = RaidVolume(0x10, kRAIDLevelMirror, 2, {disks[0], disks[1]}, "Mirror");
  Medium("disk9", kGiB, 0x10);
  Appear("disk9", 0x10, "Mirror", "/Volumes/Mirror/");
  // The driver takes the volume's device away as it converts it.
  file_system_.on_call = [&](const std::string& call) {
    if (call == "unmount disk9") (void)::unlink(host_.Resolve("/dev/rdisk9").c_str());
  };
  driver_.SetConvertReply({0x99, 0, {}});
  const ConvertReadOnlySecondaryRec request{1, 0, 0};
  ASSERT_EQ(Command(mirror, kCmdConvertReadOnlySecondary, Bytes(request)), 0);
  ASSERT_TRUE(WaitIdle(mirror));
  file_system_.on_call = nullptr;
  EXPECT_TRUE(Reply().empty());
  EXPECT_EQ(list_->ReturnRemovedCount(), 0u);
  EXPECT_TRUE(disks[1]->ReturnCachedRefs().empty());
}

// A clock whose seconds take long in real time: a wait for it ends only when it is
// cancelled.
class SlowClock : public platform::testing::ManualClock {
 public:
  // Each clock second is 1000 real seconds; for example, a 5-second wait lasts 5000 s unless it is
  // cancelled.
  double ToRealSeconds(double seconds) override { return seconds * 1000; }
};

// The list is destroyed on a separate thread, with a 60 s limit, so a destructor that never stops
// the waiting thread fails the run instead of hanging it.
TEST_F(VolumeLifetimeTest, DestroyingTheListStopsAThreadWaitingForAMountPoint) {
  static SlowClock slow;  // outlives any thread that may still read it
  host_.SetClock(&slow);
  TVolume* plain = Plain("");
  Gate mounted;
  file_system_.on_call = [&](const std::string& call) {
    if (call == "mount disk7s2") mounted.Open();
  };
  const uint8_t on = 1;
  ASSERT_EQ(Command(plain, kCmdSetJournaling, {on}), 0);
  // The journaling thread has reached its mount call and goes on to wait for a mount point under
  // the slow clock.
  ASSERT_TRUE(mounted.Wait());
  Gate destroyed;
  std::thread destroyer([&] {
    list_.reset();
    destroyed.Open();
  });
  if (!destroyed.Wait(60)) {
    std::fprintf(stderr, "the volume list did not stop its volume's thread\n");
    // The process ends at once: the stuck destroyer thread can be neither joined nor destroyed
    // while joinable.
    std::_Exit(1);
  }
  destroyer.join();
  const std::vector<MirovaneEventRec> events = TakeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(+events[0].error, kMirovaneErrJournalingOnFailed);
  // Puts back the host's default clock for later tests.
  host_.SetClock(nullptr);
}

// Three mirrors each span all three disks. The thread for volume id repeatedly drops and re-adds
// the member in slot id-1 on disks[id-1] while the main thread builds replies, rebuilds connection
// records and reaps. Each volume keeps at least two members, so none is ever withdrawn, and all
// three end whole.
TEST_F(VolumeLifetimeTest, MembersChangingOnDiskThreadsWhileRepliesAreBuiltStayConsistent) {
  constexpr int kRounds = 200;
  for (MVUID id = 1; id <= 3; ++id) RaidVolume(id, kRAIDLevelMirror, 3, disks, "V" + std::to_string(id));
  std::vector<std::thread> threads;
  for (MVUID id = 1; id <= 3; ++id) {
    threads.emplace_back([this, id] {
      FakeDiskObject* disk = disks[id - 1];
      for (int round = 0; round < kRounds; ++round) {
        list_->DeleteVolumePartition(id, disk);
        // Re-adds the same slot id-1 of three that was just deleted.
        list_->AddMirovaneVolumePartition(Member(id, kRAIDLevelMirror, static_cast<uint32_t>(id - 1), 3,
                                                 "V" + std::to_string(id)),
                                          disk, false);
        (void)list_->VolumesOnDisk(disk->ReturnObjectRef());
      }
    });
  }
  for (int round = 0; round < kRounds; ++round) {
    (void)Reply();
    list_->UpdateAllConnectionRecords();
    list_->ReapRemovedVolumes();
  }
  for (std::thread& thread : threads) thread.join();
  for (MVUID id = 1; id <= 3; ++id) {
    TVolume* volume = VolumeWithID(id);
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->ReturnMembersPresent(), 3u);
  }
}

}  // namespace
}  // namespace mv_test
