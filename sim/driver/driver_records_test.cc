// The status records the driver writes itself: held back while a program changes
// the disk, kept while they cannot be written, and applied to the record they were
// made for and no other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/driver/driver.h"
#include "sim/driver/testing/memory_machine.h"

namespace sim {
namespace {

using testing::MemberLayout;
using testing::MemoryMachine;

constexpr uint64_t kMirror = 0x4D49000000000001;
constexpr uint64_t kHalf = 0x4D49000000000002;

// A two-way mirror, member i on disk i, published.
void MakeMirror(MemoryMachine& m) {
  for (uint8_t i = 0; i < 2; ++i) m.Lay(m.AddDisk(), {{.volume_id = kMirror, .index = i}});
  m.Changed();
}

bool HoldsMember(MemoryMachine& m, uint64_t id, int disk) {
  auto it = m.driver().volumes().find(id);
  if (it == m.driver().volumes().end()) return false;
  for (const DriverMember& member : it->second.slots) {
    if (member.present && member.disk == disk) return true;
  }
  return false;
}

// An edit held back while the disk was open goes to the partition it was made for:
// a partition the program put in its place, with the same identifier and index, is
// another one.
TEST(DriverRecordsTest, AHeldBackEditAppliesOnlyToThePartitionItWasMadeFor) {
  MemoryMachine m;
  ASSERT_TRUE(m.Load());
  MakeMirror(m);
  m.open_for_writing.insert(0);
  ASSERT_EQ(m.Call(8, testing::RenameInput(kMirror, "Renamed")), platform::kIOReturnSuccess);
  // The program removed the member and made a new one elsewhere with its record.
  m.Lay(0, {{.volume_id = kMirror, .index = 0, .start_block = 20000}});
  m.open_for_writing.erase(0);
  m.driver().DiskClosedForWriting(0);
  m.Run(1);
  EXPECT_EQ(m.Record(0, 3).name, "Volume");
  EXPECT_EQ(m.RecordOf(1, kMirror)->name, "Renamed");
}

// While a program has a disk open for writing, or the disk carries the undo record
// of a map change that did not finish, what is on it may be half written: the driver
// keeps its members as they were and writes none of its records until the disk is
// closed and the change finished.
TEST(DriverRecordsTest, ADiskInTheMiddleOfAMapChangeIsNeitherReassembledNorWritten) {
  struct Case {
    const char* what;
    bool open;     // else: an unfinished change's undo record
  } cases[] = {{"open for writing", true}, {"an unfinished change", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryMachine m;
    ASSERT_TRUE(m.Load());
    MakeMirror(m);
    const std::vector<uint8_t> before = m.bytes(0);
    if (c.open) m.open_for_writing.insert(0);
    ASSERT_EQ(m.Call(8, testing::RenameInput(kMirror, "Renamed")), platform::kIOReturnSuccess);
    // Half way: the map lists the status partition but not yet the member.
    m.Lay(0, {});
    if (!c.open) m.PlantMapJournal(0);
    m.Changed();
    m.Run(1);
    EXPECT_TRUE(HoldsMember(m, kMirror, 0)) << m.LogText();
    if (!c.open) m.ClearMapJournal(0);
    m.Lay(0, {{.volume_id = kMirror, .index = 0}});  // the change is done
    if (!c.open) m.PlantMapJournal(0);
    m.Run(1);
    EXPECT_EQ(m.Record(0, 3).name, "Volume") << "nothing written meanwhile";
    m.open_for_writing.erase(0);
    m.ClearMapJournal(0);
    m.driver().DiskClosedForWriting(0);
    m.Changed();
    m.Run(1);
    EXPECT_EQ(m.Record(0, 3).name, "Renamed");
    EXPECT_TRUE(HoldsMember(m, kMirror, 0));
  }
}

// A split is made in the driver at once and in the records when the disks may be
// written. The edit of a disk that goes away before that, or whose write fails, is
// kept: the member never comes back as a member of the mirror it left.
TEST(DriverRecordsTest, ASplitThatCouldNotBeWrittenYetIsNeverUndone) {
  enum class Obstacle { kUnplugged, kWriteFails, kUnloaded };
  struct Case {
    const char* what;
    Obstacle obstacle;
  } cases[] = {{"the disk was unplugged", Obstacle::kUnplugged},
               {"the write failed", Obstacle::kWriteFails},
               {"the driver was unloaded", Obstacle::kUnloaded}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    MemoryMachine m;
    ASSERT_TRUE(m.Load());
    MakeMirror(m);
    if (c.obstacle == Obstacle::kWriteFails) m.failing_disk_writes.insert(1);
    if (c.obstacle == Obstacle::kUnplugged) m.open_for_writing.insert(1);
    ASSERT_EQ(m.Call(10, testing::SplitInput(kMirror, kHalf, {"disk1"})), platform::kIOReturnSuccess);
    switch (c.obstacle) {
      case Obstacle::kUnplugged:
        m.Unplug(1);
        m.open_for_writing.erase(1);
        m.Plug(1);
        break;
      case Obstacle::kWriteFails:
        m.Run(1);
        EXPECT_TRUE(m.Logged("status area of disk1")) << "the failure is in the log\n" << m.LogText();
        m.Changed();
        break;
      case Obstacle::kUnloaded:
        m.driver().Unload();
        ASSERT_TRUE(m.Load());
        break;
    }
    m.Run(1);
    EXPECT_TRUE(HoldsMember(m, kHalf, 1)) << m.LogText();
    EXPECT_FALSE(HoldsMember(m, kMirror, 1));
    m.failing_disk_writes.clear();
    m.Run(10);
    ASSERT_TRUE(m.RecordOf(1, kHalf).has_value()) << "written in the end\n" << m.LogText();
    EXPECT_FALSE(m.RecordOf(1, kMirror).has_value());
  }
}

}  // namespace
}  // namespace sim
