// Volumes through the application protocol on a simulated machine: a mirror that
// loses a member and rebuilds it, set primary, split, erase, journaling, a stripe of
// three disks and a volume of one disk. Files are written into the mounted volumes
// through the machine's folders, and the file system is checked with sleuthkit.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "common/volume_state.h"
#include "platform/testing/temp_dir.h"
#include "tool/disks/disk_state.h"
#include "tool/frontend/testing/protocol_machine_test.h"

namespace {

using client::Bytes;
using client::DiskVolumeList;
using client::RefBytes;
using frontend_testing::kMiB;
using frontend_testing::Text;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

class VolumesE2ETest : public frontend_testing::ProtocolMachineTest {
 protected:
  // List order: ATA 0 (disk-1), ATA 1 (disk-2), FireWire (disk-4), SCSI (disk-3).
  DriverObjectRef Disk(size_t i) const { return last_.disks[i].object; }

  std::string HostMountPoint(const VolumeRec& v) const { return machine_->Resolve(Text(v.mountPoint)); }

  bool HasState(const std::string& name, bool (*test)(const VolumeState*)) {
    const VolumeRec* v = VolumeNamed(last_, name);
    if (v == nullptr) return false;
    const VolumeState state = v->state;
    return test(&state);
  }
};

bool MissingSecondary(const VolumeState* s) { return IsMirrorMissingSecondaryDisk(s) != 0; }

TEST_F(VolumesE2ETest, AMirrorOnTwoBusesLosesAMemberAndRebuildsItWhenItComesBack) {
  InitializeDisks({Disk(0), Disk(2)});
  ASSERT_FALSE(HasFatalFailure());
  const std::optional<VolumeRec> mirror = CreateVolume(1, 16 * kMiB, "Mirror", {Disk(0), Disk(2)});
  ASSERT_TRUE(mirror.has_value());
  ASSERT_TRUE(WriteFile(HostMountPoint(*mirror) + "kept.txt", "still here"));
  // The volume's connection records name both member disks.
  std::set<uint32_t> members;
  for (const ConnectionRec& c : volume_connections_) {
    if (c.owner == mirror->object) members.insert(c.connected.objectNumber);
  }
  EXPECT_EQ(members, (std::set<uint32_t>{Disk(0).objectNumber, Disk(2).objectNumber}));

  // The FireWire member goes: the mirror stays, missing its secondary, and the disk
  // leaves the list.
  const DriverObjectRef gone = Disk(2);
  ASSERT_TRUE(machine_->DetachDisk(WholeDiskOf(4)));
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    return HasState("Mirror", MissingSecondary) && DiskWithRef(l, gone) == nullptr;
  })) << Describe();
  // Back again (a new disk object): rebuilt, asked for when the driver does not start
  // it itself, to 100 %.
  ASSERT_NE(machine_->AttachDisk(Image(4), "firewire0"), "");
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    return l.disks.size() == 4 && l.disks[2].ident.busType == kBusTypeFireWire && AllIdle(l);
  })) << Describe();
  const VolumeRec* back = VolumeNamed(last_, "Mirror");
  ASSERT_NE(back, nullptr);
  ASSERT_EQ(Authorized(kCmdRebuildVolume, RefBytes(back->object)).has_value(), true);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList&) {
    const VolumeRec* v = VolumeNamed(last_, "Mirror");
    if (v == nullptr) return false;
    const VolumeState state = v->state;
    return v->progress == 100 && !IsMirrorMissingSecondaryDisk(&state) && !IsMirrorRebuilding(&state) &&
           !IsMirrorOutOfSync(&state);
  })) << Describe();
  EXPECT_EQ(ReadFile(HostMountPoint(*VolumeNamed(last_, "Mirror")) + "kept.txt"), "still here");

  // Set primary: the FireWire disk's member becomes the primary.
  DriverObjectRef firewire{};
  std::optional<int32_t> word;
  // A reference can go stale between two requests (the answer is then 7): ask again
  // with a fresh list.
  for (int attempt = 0; attempt < 3 && word != 0; ++attempt) {
    ASSERT_TRUE(WaitForList([](const DiskVolumeList& l) { return AllIdle(l); }));
    ASSERT_EQ(+last_.disks[2].ident.busType, kBusTypeFireWire) << Describe();
    firewire = last_.disks[2].object;
    word = Authorized(kCmdSetPrimaryDisk, RefBytes(VolumeNamed(last_, "Mirror")->object) + RefBytes(firewire));
  }
  ASSERT_EQ(word, 0) << Describe();
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    for (const ConnectionRec& c : l.volumeConnections) {
      const VolumeState state = c.memberState;
      if (c.connected == firewire && IsMirrorPrimaryDisk(&state)) return true;
    }
    // Connection records come only when they changed: ask for a fresh reading.
    return false;
  }, 20)) << Describe();
}

TEST_F(VolumesE2ETest, SplittingAMirrorMakesTwoVolumesEachWithTheFiles) {
  InitializeDisks({Disk(0), Disk(1)});
  ASSERT_FALSE(HasFatalFailure());
  const std::optional<VolumeRec> mirror = CreateVolume(1, 16 * kMiB, "Whole", {Disk(0), Disk(1)});
  ASSERT_TRUE(mirror.has_value());
  ASSERT_TRUE(WriteFile(HostMountPoint(*mirror) + "shared.txt", "both halves"));
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList&) {
    const VolumeRec* v = VolumeNamed(last_, "Whole");
    const VolumeState state = v != nullptr ? v->state : 0;
    return v != nullptr && !IsMirrorRebuilding(&state) && !IsMirrorOutOfSync(&state) && v->progress == 100;
  })) << Describe();

  char split[208] = {};
  std::strncpy(split + 4, "Half", 63);
  const uint32_t keepAsMirror = 0, unmountFirst = 1, count = 1;
  std::memcpy(split + 68, &keepAsMirror, 4);
  std::memcpy(split + 72, &unmountFirst, 4);
  std::memcpy(split + 76, &count, 4);
  const DriverObjectRef second = Disk(1);
  std::memcpy(split + 80, &second, sizeof(second));
  ASSERT_EQ(Authorized(kCmdSplitMirror, RefBytes(mirror->object) + std::string(split, sizeof(split))), 0);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList&) {
    const VolumeRec* a = VolumeNamed(last_, "Whole");
    const VolumeRec* b = VolumeNamed(last_, "Half");
    return a != nullptr && b != nullptr && a->mountPoint[0] != '\0' && b->mountPoint[0] != '\0' &&
           AllIdle(last_) && a->progress == 100;
  })) << Describe();
  for (const char* name : {"Whole", "Half"}) {
    const VolumeRec* v = VolumeNamed(last_, name);
    EXPECT_EQ(ReadFile(HostMountPoint(*v) + "shared.txt"), "both halves") << name;
  }
  EXPECT_TRUE(events_.empty()) << Describe();
}

TEST_F(VolumesE2ETest, EraseMakesANewFileSystemUnderANewNameAndJournalingFollowsTheRequest) {
  InitializeDisks({Disk(0)});
  ASSERT_FALSE(HasFatalFailure());
  const std::optional<VolumeRec> single = CreateVolume(-1, 16 * kMiB, "Single", {Disk(0)});
  ASSERT_TRUE(single.has_value());
  EXPECT_EQ(+single->journaled, 1);

  char erase[76] = {};
  std::strncpy(erase, "Fresh", 63);
  const uint32_t format = 1;  // case-sensitive HFS Plus
  std::memcpy(erase + 64, &format, 4);
  erase[68] = 0;  // not journaled
  ASSERT_EQ(Authorized(kCmdEraseVolume, RefBytes(single->object) + std::string(erase, sizeof(erase))), 0);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList&) {
    const VolumeRec* v = VolumeNamed(last_, "Fresh");
    return v != nullptr && v->mountPoint[0] != '\0' && v->progress == 100;
  })) << Describe();
  const VolumeRec fresh = *VolumeNamed(last_, "Fresh");
  EXPECT_EQ(+fresh.format, 1u);
  EXPECT_EQ(+fresh.journaled, 0);
  EXPECT_EQ(VolumeNamed(last_, "Single"), nullptr);

  // What sleuthkit sees at the member partition's place on the disk.
  int64_t offset = -1;
  std::string media;
  for (const Medium& m : Media()) {
    media += m.bsd + " " + m.image + " " + m.content + " @" + std::to_string(m.offset) + "; ";
    if (!m.whole && m.content == "Apple_Boot_Mirovane_Volume" &&
        m.image.find("disk-1.img") != std::string::npos) {
      offset = m.offset;
    }
  }
  ASSERT_GE(offset, 0) << media;
  const std::string fsstat = Capture("fsstat -o " + std::to_string(offset / 512) + " '" + Image(1) + "'");
  EXPECT_NE(fsstat.find("HFS"), std::string::npos) << fsstat;
  EXPECT_NE(fsstat.find("Fresh"), std::string::npos) << fsstat;

  // Journaling on, then off again, shows in the record.
  for (char on : {'\1', '\0'}) {
    ASSERT_EQ(Authorized(kCmdSetJournaling, RefBytes(fresh.object) + std::string(1, on)), 0);
    ASSERT_TRUE(WaitForList([&](const DiskVolumeList&) {
      const VolumeRec* v = VolumeNamed(last_, "Fresh");
      return v != nullptr && v->journaled == (on ? 1 : 0) && v->progress == 100;
    })) << "journaling " << (on ? "on: " : "off: ") << Describe() << machine_->DaemonLog();
  }
  EXPECT_TRUE(events_.empty()) << Describe();
}

TEST_F(VolumesE2ETest, AStripeOfThreeDisksTakesItsSizeFromEveryMemberAndIsDeletedFromAll) {
  InitializeDisks({Disk(0), Disk(1), Disk(3)});
  ASSERT_FALSE(HasFatalFailure());
  const std::optional<VolumeRec> stripe = CreateVolume(0, 24 * kMiB, "Stripe", {Disk(0), Disk(1), Disk(3)});
  ASSERT_TRUE(stripe.has_value());
  EXPECT_EQ(+stripe->raidLevel, 0);
  EXPECT_EQ(+stripe->totalBytes, 24 * kMiB);
  ASSERT_TRUE(WriteFile(HostMountPoint(*stripe) + "striped.txt", "across three"));
  ASSERT_EQ(Authorized(kCmdDeleteVolume, RefBytes(stripe->object)), 0);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    return VolumeNamed(l, "Stripe") == nullptr && AllIdle(l);
  })) << Describe();
  EXPECT_TRUE(events_.empty()) << Describe();
}

}  // namespace
