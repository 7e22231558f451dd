// A mirror's members coming and going, as the driver judges them: which data is
// newer (generations and write histories), what a rebuild may mark in sync, and
// members the driver took out of a volume coming back.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/driver/driver.h"
#include "sim/driver/testing/memory_machine.h"

namespace sim {
namespace {

using testing::MemberLayout;
using testing::MemoryMachine;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kMirror = 0x4D49000000000001;

// Lays a mirror of `count` members, member i on a new disk i, and lets the driver
// look at the disks.
void MakeMirror(MemoryMachine& m, int count) {
  for (int i = 0; i < count; ++i) {
    const int disk = m.AddDisk();
    m.Lay(disk, {{.volume_id = kMirror, .index = static_cast<uint8_t>(i), .count = static_cast<uint8_t>(count)}});
  }
  m.Changed();
}

// The member of `id` on `disk`, or null.
const DriverMember* MemberOn(MemoryMachine& m, uint64_t id, int disk) {
  auto it = m.driver().volumes().find(id);
  if (it == m.driver().volumes().end()) return nullptr;
  for (const DriverMember& member : it->second.slots) {
    if (member.present && member.disk == disk) return &member;
  }
  return nullptr;
}

bool InSync(MemoryMachine& m, int disk) {
  const DriverMember* member = MemberOn(m, kMirror, disk);
  return member != nullptr && member->in_sync();
}

// The first bytes of the member partition on `disk` (its first volume partition).
std::string MemberData(MemoryMachine& m, int disk, size_t length) {
  const auto at = static_cast<size_t>(m.PartitionOffset(disk, 3));
  return std::string(m.bytes(disk).begin() + static_cast<std::ptrdiff_t>(at),
                     m.bytes(disk).begin() + static_cast<std::ptrdiff_t>(at + length));
}

TEST(DriverMirrorTest, EveryChangeInTheMembersPresentLetsTheNextWriteRaiseTheGeneration) {
  enum Op { kUnplug, kPlug, kWrite, kSettle };  // kSettle: timers run, records land, rebuilds end
  struct Step {
    Op op;
    int disk = 0;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;  // on a three-way mirror, member i on disk i
    int stale;                // the disk whose member must come back out of sync
  } cases[] = {
      {"a second member leaves", {{kUnplug, 1}, {kWrite}, {kSettle}, {kUnplug, 2}, {kWrite}, {kSettle}, {kPlug, 2}}, 2},
      {"the same member leaves again once rebuilt",
       {{kUnplug, 1}, {kWrite}, {kPlug, 1}, {kSettle}, {kUnplug, 1}, {kWrite}, {kSettle}, {kPlug, 1}},
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryMachine m;
    ASSERT_TRUE(m.Load());
    MakeMirror(m, 3);
    ASSERT_NE(m.MediumOf(kMirror), "");
    char fill = 'a';
    for (const Step& s : c.steps) {
      switch (s.op) {
        case kUnplug: m.Unplug(s.disk); break;
        case kPlug: m.Plug(s.disk); break;
        case kWrite: ASSERT_EQ(m.WriteVolume(kMirror, 0, std::string(4096, fill++)), 0); break;
        case kSettle: m.Run(30); break;
      }
    }
    EXPECT_FALSE(InSync(m, c.stale)) << "it missed the last write";
    ASSERT_NE(MemberOn(m, kMirror, c.stale), nullptr);
    m.Run(30);
    EXPECT_TRUE(InSync(m, c.stale)) << "rebuilt in the end";
    EXPECT_TRUE(MemberData(m, c.stale, 4096) == std::string(4096, static_cast<char>(fill - 1)));
  }
}

// However members join or leave while a rebuild runs, a member is marked in sync
// only when every byte of it was copied or written after it joined.
TEST(DriverMirrorTest, AMemberJoiningDuringARebuildIsMarkedInSyncOnlyOnceWhollyCopied) {
  struct Case {
    const char* what;
    int joins;           // the disk that (re)joins while the rebuild of disk 1 runs
    bool leaves_first;   // it is the rebuild's own target, leaving and coming back
  } cases[] = {{"another stale member joins", 2, false}, {"the target leaves and comes back", 1, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryMachine m;
    ASSERT_TRUE(m.Load());
    MakeMirror(m, 3);
    m.driver().SetRebuildRate(kMiB);  // 4 steps of a second for the 4 MiB members
    m.Unplug(1);
    m.Unplug(2);
    ASSERT_EQ(m.WriteVolume(kMirror, 0, std::string(4096, 'A')), 0);
    m.Run(1);
    m.Plug(1);
    m.Run(1.5);  // the first MiB of disk 1 is copied
    ASSERT_TRUE(MemberData(m, 1, 4096) == std::string(4096, 'A'));
    if (c.leaves_first) {
      m.Unplug(1);
      ASSERT_EQ(m.WriteVolume(kMirror, 0, std::string(4096, 'B')), 0);
    }
    m.Plug(c.joins);
    const std::string latest = c.leaves_first ? std::string(4096, 'B') : std::string(4096, 'A');
    for (int tick = 0; tick < 80; ++tick) {
      for (int disk : {0, 1, 2}) {
        if (InSync(m, disk)) {
          EXPECT_TRUE(MemberData(m, disk, 4096) == latest) << "disk " << disk << " at tick " << tick;
        }
      }
      m.Run(0.25);
    }
    EXPECT_TRUE(InSync(m, 1) && InSync(m, c.joins)) << m.LogText();
  }
}

// Two members that each went on alone from the same generation: the one whose write
// history is newer is the mirror's data, the other comes back out of sync.
TEST(DriverMirrorTest, TwoMembersClaimingOneGenerationWithDifferentHistoriesAreNotBothInSync) {
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  const int a = m.AddDisk(), b = m.AddDisk();
  m.Lay(a, {{.volume_id = kMirror, .index = 0, .state = kMirrorPrimaryBit, .generation = 1, .history = 100}});
  m.Lay(b, {{.volume_id = kMirror, .index = 1, .state = kMirrorPrimaryBit, .generation = 1, .history = 200}});
  m.Changed();
  ASSERT_NE(m.MediumOf(kMirror), "");
  EXPECT_TRUE(InSync(m, b));
  EXPECT_FALSE(InSync(m, a));
  EXPECT_EQ(MemberOn(m, kMirror, b)->state & kMirrorPrimaryBit, kMirrorPrimaryBit);
  EXPECT_TRUE(m.Logged("different write histories")) << m.LogText();
}

TEST(DriverMirrorTest, HalvesWrittenAloneOneAfterTheOtherComeBackWithTheLaterData) {
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  MakeMirror(m, 2);
  m.Unplug(1);
  ASSERT_EQ(m.WriteVolume(kMirror, 0, std::string(4096, 'a')), 0);
  m.Run(1);
  m.driver().Unload();
  m.Unplug(0);
  m.Plug(1);
  ASSERT_TRUE(m.Load());
  m.Run(20);  // the secondary time-out: published read-only from the secondary
  ASSERT_NE(m.MediumOf(kMirror), "");
  ASSERT_EQ(m.Call(15, testing::ConvertReadOnlyInput(kMirror, false, false)), platform::kIOReturnSuccess);
  m.Advance(60);
  ASSERT_EQ(m.WriteVolume(kMirror, 0, std::string(4096, 'b')), 0);
  m.Run(1);
  m.driver().Unload();
  m.Plug(0);
  ASSERT_TRUE(m.Load());
  m.Run(1);
  ASSERT_NE(m.MediumOf(kMirror), "") << m.LogText();
  EXPECT_TRUE(m.ReadVolume(kMirror, 0, 4096) == std::string(4096, 'b'));
  EXPECT_FALSE(InSync(m, 0) && InSync(m, 1));
}

// Members the driver took out of a volume (forgotten, left behind by a read-only
// half made writable, or by a mirror turned non-RAID) never take a place in it again
// when they come back: the volume goes on as it is.
TEST(DriverMirrorTest, MembersTakenOutOfAVolumeDoNotDisplaceItsMembersWhenTheyReturn) {
  struct Case {
    const char* what;
    int members;
    int removed;  // the disk that leaves and is taken out
    std::string input;
    uint32_t selector;
    int32_t level;    // of the volume afterwards
    uint32_t count;   // of the volume afterwards
  } cases[] = {
      {"forgotten (object command 4)", 3, 1, testing::ObjectCommandInput(kMirror, 4, 1), 17, 1, 2},
      {"made non-RAID (object command 7)", 2, 1, testing::ObjectCommandInput(kMirror, 7, 1), 17, -1, 1},
      {"a read-only half made writable (selector 15)", 2, 0, testing::ConvertReadOnlyInput(kMirror, false, false), 15,
       1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryMachine m;
    ASSERT_TRUE(m.Load());
    MakeMirror(m, c.members);
    if (c.selector == 15) {
      // Up again without its primary: read-only from the secondary.
      m.driver().Unload();
      m.Unplug(c.removed);
      ASSERT_TRUE(m.Load());
      m.Run(20);
    } else {
      m.Unplug(c.removed);
    }
    const std::string medium = m.MediumOf(kMirror);
    ASSERT_NE(medium, "");
    ASSERT_EQ(m.Call(c.selector, c.input), platform::kIOReturnSuccess);
    ASSERT_EQ(m.WriteVolume(kMirror, 0, std::string(4096, 'n')), 0);
    m.Run(1);
    m.Plug(c.removed);
    m.Run(30);
    EXPECT_EQ(m.MediumOf(kMirror), medium) << "still published as it was\n" << m.LogText();
    const DriverVolume& v = m.driver().volumes().at(kMirror);
    EXPECT_EQ(v.level, c.level);
    EXPECT_EQ(v.count, c.count);
    EXPECT_EQ(MemberOn(m, kMirror, c.removed), nullptr);
    EXPECT_TRUE(m.ReadVolume(kMirror, 0, 4096) == std::string(4096, 'n'));
  }
}

// A read-only volume may be the older half: nothing is copied onto another member.
TEST(DriverMirrorTest, ARebuildOfAReadOnlyVolumeIsRefused) {
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  const int a = m.AddDisk(), b = m.AddDisk(), c = m.AddDisk();
  m.Lay(a, {{.volume_id = kMirror, .index = 0, .count = 3}});
  m.Lay(b, {{.volume_id = kMirror, .index = 1, .count = 3}});
  m.Lay(c, {{.volume_id = kMirror, .index = 2, .count = 3, .state = kMirrorSecondaryBit | kMirrorOutOfSyncBit}});
  m.Unplug(a);
  m.Changed();
  m.Run(20);
  ASSERT_NE(m.MediumOf(kMirror), "");
  ASSERT_TRUE(m.driver().volumes().at(kMirror).read_only);
  EXPECT_EQ(m.Call(17, testing::ObjectCommandInput(kMirror, 2, 0)), platform::kIOReturnBadArgument);
  EXPECT_EQ(m.driver().volumes().at(kMirror).operation, DriverVolume::Operation::kNone);
}

// Until a rebuild copies over it, an out-of-sync member keeps what it holds (it may
// be the only copy of a half written apart): writes go to the members in sync.
TEST(DriverMirrorTest, AnOutOfSyncMemberNotBeingRebuiltKeepsItsData) {
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  ASSERT_EQ(m.Call(3, testing::PreferencesInput(false, 15)), platform::kIOReturnSuccess);
  const int a = m.AddDisk(), b = m.AddDisk();
  m.Lay(a, {{.volume_id = kMirror, .index = 0}});
  m.Lay(b, {{.volume_id = kMirror, .index = 1, .state = kMirrorSecondaryBit | kMirrorOutOfSyncBit}});
  m.Changed();
  ASSERT_EQ(m.WriteVolume(kMirror, 0, std::string(4096, 'w')), 0);
  EXPECT_TRUE(MemberData(m, a, 4096) == std::string(4096, 'w'));
  EXPECT_TRUE(MemberData(m, b, 4096) == std::string(4096, '\0'));
  ASSERT_EQ(m.Call(17, testing::ObjectCommandInput(kMirror, 2, 0)), platform::kIOReturnSuccess);
  m.Run(30);
  EXPECT_TRUE(InSync(m, b));
  EXPECT_TRUE(MemberData(m, b, 4096) == std::string(4096, 'w'));
}

}  // namespace
}  // namespace sim
