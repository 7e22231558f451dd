// Component tests of the partition map engine on sparse disk images.

#include "tool/disks/partition_map.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <cstring>
#include <functional>
#include <vector>

#include "tool/disks/disk_state.h"
#include "tool/disks/testing/map_fixture.h"

namespace mv_test {
namespace {

// The shared MapFixture with nothing added. Each test starts from the fixture's disk image.
class PartitionMapTest : public MapFixture {};

// The fresh layout in 512-byte blocks: the map at blocks 1 to 64 and the status partition at 65 to
// 118 (54 blocks, 27648 bytes).
constexpr uint32_t kStatusBlocks = 54;
// 20480 blocks of 512 bytes are the 10 MiB scratch partition.
constexpr uint32_t kScratchBlocks = 20480;
constexpr uint32_t kScratchFirst = 65 + kStatusBlocks;
// The free tail starts at block 119 + 20480 = 20599 and runs to the end of the disk.
constexpr uint32_t kFreeFirst = kScratchFirst + kScratchBlocks;

// A blank image reads with result 0: finding no map is not an error, only an empty layout with
// driver type none.
TEST_F(PartitionMapTest, BlankDiskHasNoMap) {
  const LayoutView v = Snapshot();
  EXPECT_EQ(v.result, 0);
  EXPECT_EQ(v.driverType, kDriverTypeNone);
  EXPECT_TRUE(v.entries.empty());
}

// Machine time that passes only with the work: three seconds for every pass over the
// scratch partition begun (a pass's first 128 KiB piece at its start; the 1 MiB
// clearing of the new partition's start is not a pass), however often the clock is read.
// Notes the progress value shown at every reading.
class PassClock : public platform::Clock {
 public:
  // Holds the devices by reference, so they must outlive the clock. The progress value is only
  // read here, never changed.
  PassClock(const platform::testing::ImageRawDevices& devices, int64_t scratch_offset,
            const std::atomic<uint32_t>* progress)
      : devices_(devices), scratch_offset_(scratch_offset), progress_(progress) {}
  // Counts the writes that start at the scratch partition's first byte with the length of one
  // verify buffer. Only the first piece of each pass matches both.
  int Passes() const {
    int passes = 0;
    for (const auto& w : devices_.write_log()) {
      passes += w.offset == scratch_offset_ && w.length == TPartitionMap::kVerifyBufferBytes;
    }
    return passes;
  }
  // Each reading records the progress at that moment. The time moves only as passes begin: after
  // two passes, any number of readings give the base plus 6 s.
  double AbsoluteTime() override {
    seen.push_back(*progress_);
    return 600000000.0 + 3.0 * Passes();
  }
  // Sleep returns at once, so nothing here takes real time.
  void Sleep(double) override {}
  double ToRealSeconds(double) override { return 0; }
  int32_t SecondsFromGMT(double) override { return 0; }
  // The progress values, in the order the clock was read.
  std::vector<uint32_t> seen;

 private:
  const platform::testing::ImageRawDevices& devices_;
  const int64_t scratch_offset_;
  const std::atomic<uint32_t>* progress_;
};

TEST_F(PartitionMapTest, ScratchClearingRepeatsWholePassesForTenSecondsAndReportsProgress) {
  // Write gets progress 40 and a span of 50, so it ends at 90.
  std::atomic<uint32_t> state = 0, progress = 40;
  PassClock clock(devices_, int64_t{kScratchFirst} * 512, &progress);
  // The engine reads this clock during Write; the fixture's clock_ is put back right after.
  host_.SetClock(&clock);
  TPartitionMap map(disk_.get(), &volumes_);
  ASSERT_EQ(map.Open(false), 0);
  ASSERT_EQ(map.Create(), 0);
  // Baseline after Create, so the counts below hold only the writes made by Write.
  const int writesBefore = devices_.writes();
  clock.seen.clear();
  ASSERT_EQ(map.Write(&state, &progress, 50), 0);
  host_.SetClock(&clock_);

  // 3, 6 and 9 seconds are short of ten: a fourth whole pass ends at 12.
  EXPECT_EQ(clock.Passes(), 4);
  // 40 plus the whole span of 50.
  EXPECT_EQ(progress, 90u);
  // After each pass the progress shows its share of the span: 3 s of 10 -> 15 %.
  EXPECT_TRUE(std::is_sorted(clock.seen.begin(), clock.seen.end()));
  // After the first three passes the values are 40 plus 15, 30 and 45.
  for (uint32_t shown : {55u, 70u, 85u}) {
    EXPECT_NE(std::find(clock.seen.begin(), clock.seen.end(), shown), clock.seen.end()) << shown;
  }
  // Four passes of 10 MiB in 128 KiB pieces, besides block 0, map and status.
  const int scratchWrites = 4 * static_cast<int>(kScratchBlocks * 512 / (128 * 1024));
  EXPECT_GE(devices_.writes() - writesBefore, scratchWrites);
  // The slack of 16 writes covers the few other writes Write makes.
  EXPECT_LT(devices_.writes() - writesBefore, scratchWrites + 16);
}

TEST_F(PartitionMapTest, InitializeWritesTheFreshLayout) {
  // Junk in the middle of the future scratch partition must be zeroed.
  WriteBytes(uint64_t{kScratchFirst} * 512 + 5 * kMiB, std::string(4096, '\xEE'));
  TPartitionMap map(disk_.get(), &volumes_);
  ASSERT_EQ(map.Open(false), 0);
  ASSERT_EQ(map.Create(), 0);
  std::atomic<uint32_t> state = 0, progress = 40;
  ASSERT_EQ(map.Write(&state, &progress, 50), 0);
  // The last state Write reports is the scratch clearing.
  EXPECT_EQ(state, kDiskClearingScratch);
  EXPECT_EQ(progress, 90u);
  // Write also records the status version in the disk object.
  EXPECT_EQ(disk_->status_version, 2u);

  // The whole image's block count; the free tail's length and the block-0 count are checked
  // against it.
  const uint32_t total = static_cast<uint32_t>(image_bytes() / 512);
  const LayoutView v = Snapshot();
  ASSERT_EQ(v.result, 0);
  EXPECT_EQ(v.driverType, kDriverTypeMirovane);
  EXPECT_EQ(v.blockSize, 512u);
  // Each row gives first block, length, type, name, data length and a last field. Only the map
  // entry has a name and a nonzero last field, and the free tail has data length 0.
  const std::vector<EntryView> expected = {
      {1, 64, kTypePartitionMap, "Apple", 64, 3},
      {65, kStatusBlocks, kTypeStatus, "", kStatusBlocks, 0},
      {kScratchFirst, kScratchBlocks, kTypeScratch, "", kScratchBlocks, 0},
      {kFreeFirst, total - kFreeFirst, kTypeFree, "", 0, 0}};
  EXPECT_EQ(v.entries, expected);
  EXPECT_EQ(v.statusVersion, 2u);
  // The disk gets a nonzero identifier.
  EXPECT_NE(v.diskID, 0u);
  EXPECT_TRUE(v.records.empty());
  EXPECT_EQ(ReadBytes(uint64_t{kScratchFirst} * 512 + 5 * kMiB, 4096), std::string(4096, '\0'));

  // Block 0 and both status copies as the driver expects them.
  const std::string block0 = ReadBytes(0, 8);
  EXPECT_EQ(block0.substr(0, 4), std::string("ER\x02\x00", 4));
  // Bytes 4 to 7 of block 0, read big-endian, must equal the disk's block count.
  const uint32_t count = (uint8_t(block0[4]) << 24) | (uint8_t(block0[5]) << 16) |
                         (uint8_t(block0[6]) << 8) | uint8_t(block0[7]);
  EXPECT_EQ(count, total);
  const std::string status = ReadBytes(65 * 512, kStatusPartitionBytes);
  // The two copies' first 8 bytes differ, and their next 8 bytes agree.
  EXPECT_EQ(status.substr(0, 8), std::string("\0\0\0\2\0\0\0\0", 8));
  EXPECT_EQ(status.substr(kStatusCopyBOffset, 8), std::string("\0\0\0\2\0\0\0\1", 8));
  EXPECT_EQ(status.substr(kStatusCopyAOffset + 8, 8), status.substr(kStatusCopyBOffset + 8, 8));
}

TEST_F(PartitionMapTest, InitializeRefusesDiskTooSmallForTheLayout) {
  // 8 MiB is less than the 10 MiB scratch partition alone.
  MakeImage(8 * kMiB);  // no room for the 10 MiB scratch partition
  TPartitionMap map(disk_.get(), &volumes_);
  ASSERT_EQ(map.Open(false), 0);
  // Create fails, leaving nothing for Write and no map on the disk.
  EXPECT_EQ(map.Create(), kMirovaneErrWriteFailed);
  EXPECT_EQ(map.Write(nullptr, nullptr, 0), kMirovaneErrNotFound);
  EXPECT_EQ(Snapshot().driverType, kDriverTypeNone);
}

TEST_F(PartitionMapTest, InitializeUsesLargerBlocksForLargeSectors) {
  MakeImage(64 * kMiB);
  // Replaces the fixture's disk with one of 2048-byte sectors.
  disk_ = std::make_unique<FakeDisk>(kDevice, 64 * kMiB, 2048);
  Initialize();
  const LayoutView v = Snapshot();
  ASSERT_EQ(v.result, 0);
  EXPECT_EQ(v.blockSize, 2048u);
  ASSERT_EQ(v.entries.size(), 4u);
  // 27648 / 2048 = 13.5, rounded up to 14 blocks.
  EXPECT_EQ(v.entries[1].length, 14u);   // 27648 rounded up to 2048-byte blocks
  // 5120 blocks of 2048 bytes are the same 10 MiB as 20480 blocks of 512.
  EXPECT_EQ(v.entries[2].length, 5120u);
}

TEST_F(PartitionMapTest, CarvingPicksBestFitAndSplitsAtTheLowEnd) {
  Initialize();
  // Free space: 10, 20 MiB holes between volumes, and no tail.
  ASSERT_EQ(CarveVolume(1, 10 * kMiB), 0);
  ASSERT_EQ(CarveVolume(2, 1 * kMiB), 0);
  ASSERT_EQ(CarveVolume(3, 20 * kMiB), 0);
  ASSERT_EQ(CarveVolume(4, 1 * kMiB), 0);
  {
    auto map = OpenAndRead();
    // Volume 5 takes the whole remaining tail, so the two holes become the only free space.
    ASSERT_EQ(CarveVolume(5, map->ReturnSizeOfLargestFreePartition()), 0);  // exact fit
  }
  ASSERT_EQ(DeleteVolume(1), 0);
  ASSERT_EQ(DeleteVolume(3), 0);
  const LayoutView before = Snapshot();
  // In the sorted layout, entry 3 is volume 1's old place and entry 5 is volume 3's.
  const uint32_t hole10 = before.entries[3].first;
  const uint32_t hole20 = before.entries[5].first;
  ASSERT_EQ(before.entries[3].type, kTypeFree);
  ASSERT_EQ(before.entries[5].type, kTypeFree);

  struct Case {
    uint64_t size;
    MapResult result;
    uint32_t first;
  };
  // 8 MiB fits both holes and goes to the smaller 10 MiB one. 15 MiB fits only the 20 MiB hole,
  // and 25 MiB fits neither.
  for (const Case& c : std::vector<Case>{{8 * kMiB, 0, hole10},
                                         {15 * kMiB, 0, hole20},
                                         {25 * kMiB, kMirovaneErrNoSpace, 0}}) {
    auto map = OpenAndRead();
    const VolumePartitionStatusRec r = Record(100, c.size);
    ASSERT_EQ(map->AddVolumePartition(&r, true), c.result) << c.size;
    if (c.result != 0) continue;
    // After sorting, the split remainder sits at the index right after the new volume.
    map->Sort();
    bool found = false;
    for (uint32_t i = 0; i < map->ReturnEntryCount(); ++i) {
      const Partition& e = *map->GetPartitionMapEntryAtIndex(i);
      if (!PartitionTypeIs(e, kTypeVolume) || e.pmPyPartStart.get() != c.first) continue;
      found = true;
      EXPECT_EQ(uint64_t{e.pmPartBlkCnt.get()} * 512, c.size);
      EXPECT_EQ(e.pmPartStatus.get(), kPartitionStatusVolume);
      EXPECT_EQ(map->StatusRecordAtIndex(i)->volumeID.get(), 100u);
      const Partition& rest = *map->GetPartitionMapEntryAtIndex(i + 1);
      EXPECT_TRUE(PartitionTypeIs(rest, kTypeFree));
      // The remainder starts right after the volume, so the split kept the low end.
      EXPECT_EQ(rest.pmPyPartStart.get(), c.first + e.pmPartBlkCnt.get());
    }
    EXPECT_TRUE(found) << c.size;
    // A split adds exactly one entry.
    EXPECT_EQ(map->ReturnEntryCount(), before.entries.size() + 1);
  }
}

TEST_F(PartitionMapTest, ExactFitReplacesOnlyTheTypeAndKeepsTheCount) {
  Initialize();
  auto map = OpenAndRead();
  // Entry 3 is the fresh layout's free tail, the only free space.
  const uint32_t count = map->ReturnEntryCount();
  const Partition freeEntry = *map->GetPartitionMapEntryAtIndex(3);
  const VolumePartitionStatusRec r = Record(7, map->ReturnSizeOfLargestFreePartition());
  ASSERT_EQ(map->AddVolumePartition(&r, false), 0);
  // No split, so no entry is added.
  EXPECT_EQ(map->ReturnEntryCount(), count);
  Partition expected = freeEntry;
  SetPartitionType(&expected, kTypeVolume);
  // Compared bytewise against the old free entry with only its type changed: start, lengths and
  // every other field stay as they were.
  EXPECT_EQ(std::memcmp(map->GetPartitionMapEntryAtIndex(3), &expected, sizeof(expected)), 0);
  // The only free space is used up.
  EXPECT_EQ(map->ReturnFreeBytes(), 0u);
  ASSERT_EQ(volumes_.added.size(), 1u);
  EXPECT_EQ(volumes_.added[0], 7u);
}

TEST_F(PartitionMapTest, RecordKeepsAskedSizeWhileEntryIsRoundedDown) {
  Initialize();
  // 5 MiB + 100 bytes is 10240 whole blocks plus 100 bytes; the entry gets only the 10240 blocks.
  ASSERT_EQ(CarveVolume(9, 5 * kMiB + 100), 0);
  const LayoutView v = Snapshot();
  ASSERT_EQ(v.records.size(), 1u);
  EXPECT_EQ(v.records[0].size, 5 * kMiB + 100);
  EXPECT_EQ(uint64_t{v.entries[v.records[0].index].length} * 512, 5 * kMiB);
}

TEST_F(PartitionMapTest, StatusAndScratchGoToLowestPlacedFreeSpace) {
  Initialize();
  ASSERT_EQ(CarveVolume(1, 20 * kMiB), 0);
  ASSERT_EQ(CarveVolume(2, 1 * kMiB), 0);
  ASSERT_EQ(CarveVolume(3, 10 * kMiB), 0);
  ASSERT_EQ(CarveVolume(4, 1 * kMiB), 0);
  ASSERT_EQ(DeleteVolume(1), 0);  // 20 MiB hole, lowest placed
  ASSERT_EQ(DeleteVolume(3), 0);  // 10 MiB hole above it
  auto map = OpenAndRead();
  uint64_t size = 0, offset = 0;
  // The 8 MiB scratch goes into the 20 MiB hole at block 20599, the lowest one, leaving 12 MiB
  // there.
  ASSERT_TRUE(map->CreateNewPartition(8 * kMiB, &size, kTypeScratch, nullptr, &offset));
  EXPECT_EQ(offset, uint64_t{kFreeFirst} * 512);  // not the better-fitting 10 MiB hole
  EXPECT_EQ(size, 8 * kMiB);
  // Too big for the lowest hole: falls back to the best fit.
  ASSERT_TRUE(map->CreateNewPartition(15 * kMiB, &size, kTypeScratch, nullptr, &offset));
  // 15 MiB fits neither the 12 MiB left in the lowest hole nor the 10 MiB hole, so it lands past
  // the first hole.
  EXPECT_GT(offset, uint64_t{kFreeFirst} * 512 + 20 * kMiB);
}

TEST_F(PartitionMapTest, FullMapStillAllowsExactFitButNoSplit) {
  // 96 MiB leaves room for 60 volumes of 1 MiB beside the 10 MiB scratch partition.
  MakeImage(96 * kMiB);
  Initialize();
  // 4 entries after initialising; every carve adds one until the 64 records are used.
  for (MVUID id = 1; id <= 60; ++id) ASSERT_EQ(CarveVolume(id, 1 * kMiB), 0) << id;
  auto map = OpenAndRead();
  // 4 + 60 = 64 entries, one for each block of the 64-block map partition.
  ASSERT_EQ(map->ReturnEntryCount(), 64u);
  const VolumePartitionStatusRec small = Record(99, 1 * kMiB);
  // A split would need a 65th entry.
  EXPECT_EQ(map->AddVolumePartition(&small, false), kMirovaneErrNoSpace);
  const VolumePartitionStatusRec exact = Record(98, map->ReturnSizeOfLargestFreePartition());
  // The largest free size makes an exact fit, which converts the free entry in place.
  EXPECT_EQ(map->AddVolumePartition(&exact, false), 0);
  EXPECT_EQ(map->ReturnEntryCount(), 64u);
  ASSERT_EQ(map->Write(nullptr, nullptr, 0), 0);
  // The 60 carved volumes plus the exact fit.
  EXPECT_EQ(Snapshot().records.size(), 61u);
}

TEST_F(PartitionMapTest, DeleteMergesWithFreeNeighboursOnBothSides) {
  Initialize();
  ASSERT_EQ(CarveVolume(1, 2 * kMiB), 0);
  ASSERT_EQ(CarveVolume(2, 3 * kMiB), 0);
  ASSERT_EQ(CarveVolume(3, 4 * kMiB), 0);
  ASSERT_EQ(DeleteVolume(1), 0);
  ASSERT_EQ(DeleteVolume(3), 0);  // merges with the free tail
  const LayoutView before = Snapshot();
  ASSERT_EQ(before.entries.size(), 6u);  // map, status, scratch, free, vol 2, free

  auto map = OpenAndRead();
  // Freeing volume 2 joins the free entries on both sides into one, so 6 entries become 4.
  ASSERT_EQ(map->DeleteVolumePartition(2), 0);
  EXPECT_EQ(map->ReturnEntryCount(), 4u);
  // Every entry's map count, and the status header's entry count below, are rewritten to the new
  // count.
  for (uint32_t i = 0; i < 4; ++i) {
    EXPECT_EQ(map->GetPartitionMapEntryAtIndex(i)->pmMapBlkCnt.get(), 4u);
  }
  EXPECT_EQ(map->ReturnWorkingStatus()->header.entryCount.get(), 4u);
  const Partition& merged = *map->GetPartitionMapEntryAtIndex(3);
  EXPECT_TRUE(PartitionTypeIs(merged, kTypeFree));
  EXPECT_EQ(merged.pmPyPartStart.get(), kFreeFirst);
  // The merged entry runs from block 20599 to the end of the disk.
  EXPECT_EQ(uint64_t{merged.pmPartBlkCnt.get()} * 512, image_bytes() - uint64_t{kFreeFirst} * 512);
  // With a single free entry, all free space is the largest free space.
  EXPECT_EQ(map->ReturnFreeBytes(), map->ReturnSizeOfLargestFreePartition());
  ASSERT_EQ(volumes_.deleted.back(), 2u);
  ASSERT_EQ(map->Write(nullptr, nullptr, 0), 0);
  EXPECT_EQ(Snapshot().entries.size(), 4u);
}

TEST_F(PartitionMapTest, DeleteOfUnknownVolumeChangesNothing) {
  Initialize();
  ASSERT_EQ(CarveVolume(5, 2 * kMiB), 0);
  auto map = OpenAndRead();
  const uint32_t count = map->ReturnEntryCount();
  // 0 is the identifier of every empty record: it must not free the map itself.
  for (MVUID id : {MVUID{6}, MVUID{0}}) {
    EXPECT_EQ(map->DeleteVolumePartition(id), kMirovaneErrNotFound) << id;
    EXPECT_EQ(map->ReturnEntryCount(), count);
  }
  // The map's own entry keeps its type after the attempt to delete identifier 0.
  EXPECT_TRUE(PartitionTypeIs(*map->GetPartitionMapEntryAtIndex(0), kTypePartitionMap));
}

TEST_F(PartitionMapTest, SortKeepsStatusRecordsWithTheirEntries) {
  Initialize();
  ASSERT_EQ(CarveVolume(1, 2 * kMiB), 0);
  ASSERT_EQ(CarveVolume(2, 3 * kMiB), 0);
  ASSERT_EQ(CarveVolume(3, 4 * kMiB), 0);
  const LayoutView sorted = Snapshot();
  auto map = OpenAndRead();
  // These swaps shuffle the in-memory order without sorting. Write must store the sorted order,
  // with each status record still beside its entry.
  map->SwapPartitionMapEntries(1, 5);
  map->SwapPartitionMapEntries(3, 6);
  map->SwapPartitionMapEntries(0, 4);
  ASSERT_EQ(map->Write(nullptr, nullptr, 0), 0);
  const LayoutView v = Snapshot();
  EXPECT_EQ(v.entries, sorted.entries);
  EXPECT_EQ(v.records, sorted.records);
  for (const RecordView& r : v.records) {
    // Each record's size matches its entry's length, so no record has moved to another entry.
    EXPECT_EQ(uint64_t{v.entries[r.index].length} * 512, r.size) << r.volumeID;
  }
}

TEST_F(PartitionMapTest, ReadPicksNewerCopyWithWrapAroundAndRenumbersTheOther) {
  Initialize();
  const uint64_t status = 65 * 512;
  struct Case {
    uint32_t a, b;
    bool useA;
  };
  // 9 beats 7, 0 beats 0xFFFFFFFF by wrap-around, and on the tie (5, 5) copy B wins.
  for (const Case& c : std::vector<Case>{{7, 9, false},
                                         {9, 7, true},
                                         {0xFFFFFFFF, 0, false},
                                         {0, 0xFFFFFFFF, true},
                                         {5, 5, false}}) {
    // Copy A names itself "A" in volume 1's record name, copy B "B".
    std::string area = ReadBytes(status, sizeof(StatusArea));
    // One area is read, changed and written as both copies, which then differ only in sequence and
    // marker name.
    auto* s = reinterpret_cast<StatusArea*>(area.data());
    s->records[3].volumeID.set(1);
    s->header.sequence.set(c.a);
    CopyTextField(s->records[3].volumeName, 64, "A");
    WriteBytes(status + kStatusCopyAOffset, area);
    s->header.sequence.set(c.b);
    CopyTextField(s->records[3].volumeName, 64, "B");
    WriteBytes(status + kStatusCopyBOffset, area);

    auto map = OpenAndRead(true);
    const StatusArea* w = map->ReturnWorkingStatus();
    ASSERT_NE(w, nullptr);
    EXPECT_STREQ(w->records[3].volumeName, c.useA ? "A" : "B") << c.a << "," << c.b;
    const uint32_t newer = c.useA ? c.a : c.b;
    // The working copy is numbered one past the newer copy: for (0xFFFFFFFF, 0) it is 1.
    EXPECT_EQ(w->header.sequence.get(), newer + 1);
    // The working copy is the older slot.
    const auto* base = reinterpret_cast<const uint8_t*>(w);
    // Reaches the other copy by address, as the copies lie kStatusCopyBOffset apart. When A wins,
    // the working copy is B's slot.
    const auto* other = reinterpret_cast<const StatusArea*>(c.useA ? base - kStatusCopyBOffset
                                                                   : base + kStatusCopyBOffset);
    EXPECT_STREQ(other->records[3].volumeName, c.useA ? "A" : "B");
    // The newer copy stays as read, with its own number.
    EXPECT_EQ(other->header.sequence.get(), newer);
  }
}

TEST_F(PartitionMapTest, UpdateBringsVersionOneDiskToTheCurrentForm) {
  Initialize();
  ASSERT_EQ(CarveVolume(4, 2 * kMiB), 0);
  // Turn the disk into the older form: version-1 type names and status version 1.
  auto map = OpenAndRead();
  for (uint32_t i = 0; i < map->ReturnEntryCount(); ++i) {
    Partition* e = map->GetPartitionMapEntryAtIndex(i);
    if (PartitionTypeIs(*e, kTypeStatus)) SetPartitionType(e, kTypeStatusV1);
    if (PartitionTypeIs(*e, kTypeVolume)) SetPartitionType(e, kTypeVolumeV1);
    if (PartitionTypeIs(*e, kTypeScratch)) SetPartitionType(e, kTypeScratchV1);
    // Data count 0 here; Update must set it to each used entry's length.
    e->pmDataCnt.set(0);
  }
  // The working copy is changed through const_cast so that Write stores version 1.
  const_cast<StatusArea*>(map->ReturnWorkingStatus())->header.version.set(1);
  ASSERT_EQ(map->Write(nullptr, nullptr, 0), 0);
  map.reset();
  const LayoutView v1 = Snapshot();
  ASSERT_EQ(v1.driverType, kDriverTypeMirovane);
  ASSERT_EQ(v1.statusVersion, 1u);

  // With another driver type the disk is not this system's, and Update refuses it.
  disk_->driver_type = kDriverTypeApple;
  map = OpenAndRead();
  EXPECT_EQ(map->Update(), kMirovaneErrNotFound);  // not a disk of this system
  disk_->driver_type = kDriverTypeMirovane;
  ASSERT_EQ(map->Update(), 0);
  EXPECT_EQ(disk_->status_version, 2u);
  ASSERT_EQ(map->Write(nullptr, nullptr, 0), 0);
  map.reset();
  const LayoutView v2 = Snapshot();
  EXPECT_EQ(v2.statusVersion, 2u);
  // The records come through the update unchanged.
  EXPECT_EQ(v2.records, v1.records);
  for (const EntryView& e : v2.entries) {
    // No entry's type still begins with the prefix checked here.
    EXPECT_EQ(e.type.rfind("Mirovane_", 0), std::string::npos) << e.type;
    if (e.type != kTypeFree) {
      EXPECT_EQ(e.dataLength, e.length) << e.type;
    }
  }
  // A current disk only keeps its version.
  map = OpenAndRead();
  ASSERT_EQ(map->Update(), 0);
  EXPECT_EQ(map->ReturnStatusRecVersion(), 2u);
}

TEST_F(PartitionMapTest, VolumeScanHandsEveryVolumeToTheList) {
  Initialize();
  ASSERT_EQ(CarveVolume(11, 2 * kMiB), 0);
  ASSERT_EQ(CarveVolume(12, 2 * kMiB), 0);
  // Only this scan's volumes count.
  volumes_.added.clear();
  auto map = OpenAndRead();
  // Volumes are handed over in map order.
  EXPECT_EQ(volumes_.added, (std::vector<MVUID>{11, 12}));
  EXPECT_EQ(map->ReturnNumberPartitions(), 2u);
  PartitionInfoRec info[3];
  // The 0xFF fill shows which slots FillInPartitionInfoArray writes.
  std::memset(info, 0xFF, sizeof(info));
  map->FillInPartitionInfoArray(info, 3);
  EXPECT_STREQ(info[0].type, kTypeVolume);
  // 2 MiB is 4096 blocks of 512 bytes.
  EXPECT_EQ(info[0].blockCount, 4096u);
  // The second volume follows the first directly.
  EXPECT_EQ(info[1].firstBlock, info[0].firstBlock + 4096);
  EXPECT_EQ(info[2].firstBlock, 0u);  // zeroed past the volumes
}

TEST_F(PartitionMapTest, OpenRetriesFiveTimesOneSecondApart) {
  struct Case {
    int failures;
    MapResult result;
    int sleeps;
  };
  // With 0 failures there is no sleep. With 4, four sleeps come before the fifth attempt opens.
  // With 5, all five attempts fail, with four sleeps and none after the last.
  for (const Case& c : std::vector<Case>{{0, 0, 0}, {4, 0, 4}, {5, kMirovaneErrReadFailed, 4}}) {
    devices_.FailOpens(c.failures);
    clock_.sleeps = 0;
    const int fired = devices_.open_failures_fired();
    TPartitionMap map(disk_.get(), nullptr);
    EXPECT_EQ(map.Open(false), c.result) << c.failures;
    EXPECT_EQ(clock_.sleeps, c.sleeps) << c.failures;
    // Every injected failure is used up by the attempts.
    EXPECT_EQ(devices_.open_failures_fired() - fired, c.failures);
    // Clears any leftover failures before the next case.
    devices_.FailOpens(0);
  }
  TPartitionMap map(disk_.get(), nullptr);
  ASSERT_EQ(map.Open(false), 0);
  // BSD 0x0A is read-write plus O_APPEND; O_APPEND must not reach a Linux file.
  EXPECT_EQ(devices_.last_linux_flags() & O_ACCMODE, O_RDWR);
  EXPECT_EQ(devices_.last_linux_flags() & O_APPEND, 0);
  // A single failure is enough to fail a read-only open.
  devices_.FailOpens(1);
  TPartitionMap readOnly(disk_.get(), nullptr);
  EXPECT_EQ(readOnly.Open(true), kMirovaneErrReadFailed);  // read-only is not retried
}

// Walks each fault through the carve one step at a time. For n = 1, 2, and so on, the n-th write
// or read after the map is read fails or is corrupted, until n lies past the carve's last
// operation and the carve succeeds.
TEST_F(PartitionMapTest, FailedWriteOrBadReadBackLeavesThePreviousMap) {
  Initialize();
  ASSERT_EQ(CarveVolume(1, 2 * kMiB), 0);
  const LayoutView old = Snapshot();
  // Faults are placed relative to the counters once the map has been read, so
  // they hit the carve's clearing writes, the writes of Write and its read-backs.
  struct Fault {
    const char* name;
    std::function<void(int)> inject;
    std::function<int()> fired;
  };
  const std::vector<Fault> faults = {
      {"write fails", [&](int n) { devices_.FailWriteAt(devices_.writes() + n); },
       [&] { return devices_.write_failures_fired(); }},
      {"read-back differs", [&](int n) { devices_.CorruptReadBackAt(devices_.reads() + n); },
       [&] { return devices_.corruptions_fired(); }},
      {"read-back fails", [&](int n) { devices_.FailReadAt(devices_.reads() + n); },
       [&] { return devices_.read_failures_fired(); }},
  };
  for (const Fault& f : faults) {
    int n = 1;
    for (;; ++n) {
      // The fired count before this attempt shows whether fault n was reached.
      const int before = f.fired();
      auto map = OpenAndRead();
      f.inject(n);
      const VolumePartitionStatusRec record = Record(2, 3 * kMiB);
      MapResult r = map->AddVolumePartition(&record, true);
      if (r == 0) r = map->Write(nullptr, nullptr, 0);
      // The map is released before the faults are cleared and the disk is read again.
      map.reset();
      devices_.ClearFaults();
      // An unreached fault means n lies past every operation of the carve.
      if (f.fired() == before) {
        ASSERT_EQ(r, 0);  // past the last write or read of the carve: it went through
        ASSERT_EQ(DeleteVolume(2), 0);
        break;
      }
      EXPECT_TRUE(r == kMirovaneErrWriteFailed || r == kMirovaneErrNoSpace) << f.name << " " << n;
      // A failed carve leaves the layout exactly as Snapshot saw it before.
      EXPECT_EQ(Snapshot(), old) << f.name << " " << n;
      // The disk stays usable: a retry succeeds.
      ASSERT_EQ(CarveVolume(2, 3 * kMiB), 0) << f.name << " " << n;
      ASSERT_EQ(DeleteVolume(2), 0);
      // Back to the starting layout before the next n.
      ASSERT_EQ(Snapshot().entries, old.entries) << f.name << " " << n;
    }
    EXPECT_GT(n, 5) << f.name;  // the fault really walked through several steps
  }
}

}  // namespace
}  // namespace mv_test
