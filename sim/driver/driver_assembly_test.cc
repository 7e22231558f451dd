// What the driver takes from a disk's layout as a member, and the volume it
// publishes from the members: placements it refuses, a published size that holds,
// and a medium whose data can be read the moment it appears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/driver/driver.h"
#include "sim/driver/testing/memory_machine.h"

namespace sim {
namespace {

using testing::MemberLayout;
using testing::MemoryMachine;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kSingle = 0x4E52000000000003;
constexpr uint64_t kMirror = 0x4D49000000000001;

// A partition placed over the disk's own structures, or over another member, is no
// member: the driver never carries a volume's data onto the map or the records.
TEST(DriverAssemblyTest, VolumePartitionsOverTheMapTheRecordsOrEachOtherAreRefused) {
  struct Case {
    const char* what;
    std::vector<MemberLayout> members;
  } cases[] = {
      {"at block 0", {{.volume_id = kSingle, .level = -1, .count = 1, .start_block = 0, .blocks = 4096}}},
      {"over the map", {{.volume_id = kSingle, .level = -1, .count = 1, .start_block = 10, .blocks = 4096}}},
      {"over the status partition",
       {{.volume_id = kSingle, .level = -1, .count = 1, .start_block = 100, .blocks = 4096}}},
      {"over another member",
       {{.volume_id = kSingle, .level = -1, .count = 1, .start_block = 300, .blocks = 4096},
        {.volume_id = kSingle + 1, .level = -1, .count = 1, .start_block = 2000, .blocks = 4096}}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryMachine m;
    ASSERT_TRUE(m.Load());
    const int disk = m.AddDisk();
    m.Lay(disk, c.members);
    m.Changed();
    for (const MemberLayout& member : c.members) {
      EXPECT_EQ(m.MediumOf(member.volume_id), "") << member.volume_id << "\n" << m.LogText();
    }
    EXPECT_TRUE(m.driver().volumes().empty());
  }
  // The control: the same volume placed after the status partition is published.
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  m.Lay(m.AddDisk(), {{.volume_id = kSingle, .level = -1, .count = 1, .start_block = 200, .blocks = 4096}});
  m.Changed();
  EXPECT_NE(m.MediumOf(kSingle), "");
}

// A published medium keeps its size: a member too small for it is not taken, and
// the data beyond its end stays readable.
TEST(DriverAssemblyTest, AMemberSmallerThanThePublishedVolumeIsNotTaken) {
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  const int a = m.AddDisk(), b = m.AddDisk();
  m.Lay(a, {{.volume_id = kMirror, .index = 0, .size = 4 * kMiB}});
  m.Lay(b, {{.volume_id = kMirror, .index = 1, .size = 2 * kMiB}});
  m.Unplug(b);
  m.Changed();
  m.Run(20);  // published degraded after the secondary time-out
  const std::string medium = m.MediumOf(kMirror);
  ASSERT_NE(medium, "");
  ASSERT_EQ(m.published().at(medium).size, static_cast<int64_t>(4 * kMiB));
  ASSERT_EQ(m.WriteVolume(kMirror, 3 * kMiB, std::string(4096, 'z')), 0);
  m.Plug(b);
  m.Run(30);
  EXPECT_EQ(m.driver().volumes().at(kMirror).Size(), static_cast<int64_t>(4 * kMiB));
  EXPECT_FALSE(m.driver().volumes().at(kMirror).slots[1].present) << m.LogText();
  EXPECT_TRUE(m.ReadVolume(kMirror, 3 * kMiB, 4096) == std::string(4096, 'z'));
}

// Disk Arbitration probes a medium as it appears: the probe must already reach the
// volume's data, or a volume with a file system would be offered as a blank disk.
TEST(DriverAssemblyTest, ThePublishedMediumCanBeReadWhileItIsBeingPublished) {
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  const int a = m.AddDisk(), b = m.AddDisk();
  m.Lay(a, {{.volume_id = kMirror, .index = 0}});
  m.Lay(b, {{.volume_id = kMirror, .index = 1}});
  m.Lay(m.AddDisk(), {{.volume_id = kSingle, .level = -1, .count = 1}});
  m.Changed();
  for (uint64_t id : {kMirror, kSingle}) {
    const std::string medium = m.MediumOf(id);
    ASSERT_NE(medium, "");
    EXPECT_TRUE(m.ProbeRead(medium)) << medium;
  }
}

}  // namespace
}  // namespace sim
