/*
 * Checks the status area code against disks built byte by byte in memory, never through the code
 * under test. Disk lays out a block-0 header, three map entries and the headers of both status
 * copies, then hands out a reader and a writer over its own byte vector. Read parses the map and
 * the status area afresh each time, so every call sees what earlier writes left. The writer keeps
 * each landed write in order and can be set to refuse writes after a given count, which lets a
 * test stop a write sequence partway.
 */
#include "sim/apm/status_area.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "platform/big_endian.h"

namespace sim {
namespace {

// Block 65 of 512-byte blocks, so copy A starts 33280 bytes into the disk.
constexpr uint64_t kStatusAt = 65 * 512;

// A disk in memory with a map (map, status at block 65, one volume partition) and a
// status partition whose copies carry the given sequence numbers.
struct Disk {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(4 << 20, 0);
  std::vector<std::pair<uint64_t, size_t>> writes;
  // With n at or above 0, the first n writes land and every later one fails before any byte is
  // copied.
  int fail_after = -1;  // writes that land before the rest fail

  // The default of 54 blocks is 27648 bytes, enough for both copies: kStatusPartitionMinBytes is
  // 13824 + 36 + 64 * 208 = 27172.
  Disk(uint32_t sequence_a, uint32_t sequence_b, uint32_t status_blocks = 54) {
    StoreBe16(&bytes[0], 0x4552);
    StoreBe16(&bytes[2], 512);
    // Each tuple is type name, start block and block count; entry i goes into block 1 + i.
    const std::vector<std::tuple<const char*, uint32_t, uint32_t>> entries = {
        {"Apple_partition_map", 1, 64}, {"Apple_Boot_Mirovane_Status", 65, status_blocks},
        {"Apple_Boot_Mirovane_Volume", 200, 2000}};
    for (size_t i = 0; i < entries.size(); ++i) {
      uint8_t* e = &bytes[512 * (1 + i)];
      StoreBe16(e, 0x504D);
      StoreBe32(e + 4, static_cast<uint32_t>(entries.size()));
      StoreBe32(e + 8, std::get<1>(entries[i]));
      StoreBe32(e + 12, std::get<2>(entries[i]));
      // The type name is copied without its terminator; the zero-filled disk supplies it.
      std::memcpy(e + 48, std::get<0>(entries[i]), std::strlen(std::get<0>(entries[i])));
    }
    // Both headers get version 2, the shared disk id and entry count 3 at byte 32, after the 16
    // zero bytes; only the sequence numbers differ.
    for (auto [at, sequence] : {std::pair{kStatusAt, sequence_a}, {kStatusAt + kStatusCopyB, sequence_b}}) {
      StoreBe32(&bytes[at], 2);
      StoreBe32(&bytes[at + 4], sequence);
      StoreBe64(&bytes[at + 8], 0xD15C);
      StoreBe32(&bytes[at + 32], 3);
    }
  }
  // Record `index` of the copy at `copy` (0 or kStatusCopyB).
  uint8_t* RecordBytes(uint64_t copy, size_t index) {
    // For example, record 2 of copy B lies at 33280 + 13824 + 36 + 2 * 208 = 47556.
    return &bytes[kStatusAt + copy + kStatusHeaderBytes + index * kStatusRecordBytes];
  }
  DiskReader Reader() {
    return [this](uint64_t offset, void* buffer, size_t length) {
      // Written as two comparisons so that offset + length cannot overflow.
      if (offset > bytes.size() || length > bytes.size() - offset) return false;
      std::memcpy(buffer, bytes.data() + offset, length);
      return true;
    };
  }
  DiskWriter Writer() {
    return [this](uint64_t offset, const void* buffer, size_t length) {
      // This check comes first, so a refused write neither changes the bytes nor appears in
      // writes.
      if (fail_after >= 0 && static_cast<int>(writes.size()) >= fail_after) return false;
      if (offset > bytes.size() || length > bytes.size() - offset) return false;
      std::memcpy(bytes.data() + offset, buffer, length);
      writes.emplace_back(offset, length);
      return true;
    };
  }
  std::optional<StatusArea> Read() {
    return ReadStatusArea(Reader(), bytes.size(), ReadApplePartitionMap(Reader(), bytes.size()));
  }
};

TEST(StatusAreaTest, TheNewerCopyFollowsTheSequenceNumbersWithTheirWrapAround) {
  struct Case {
    uint32_t a, b;
    bool a_newer;
  } cases[] = {{5, 5, false},          {6, 5, true},  {0xFFFFFFFF, 0, false},
               {0, 0xFFFFFFFF, true}, {0, 1, false}, {1, 0, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(StatusCopyAIsNewer(c.a, c.b), c.a_newer) << c.a << " " << c.b;
    Disk disk(c.a, c.b);
    auto area = disk.Read();
    ASSERT_TRUE(area.has_value());
    EXPECT_EQ(area->current_is_b, !c.a_newer) << c.a << " " << c.b;
    EXPECT_EQ(area->sequence, c.a_newer ? c.a : c.b);
  }
}

TEST(StatusAreaTest, RecordFieldsAreDecodedFromTheirOffsetsAndWrittenBackInPlace) {
  // A (7) is newer, so the fields are planted in copy A, the one that is read.
  Disk disk(7, 6);
  uint8_t* r = disk.RecordBytes(0, 2);
  StoreBe64(r, 0x0123456789ABCDEFull);
  StoreBe32(r + 16, static_cast<uint32_t>(-1));
  StoreBe32(r + 20, 1);
  StoreBe64(r + 24, 1ull << 25);
  StoreBe64(r + 36, 1000000000);
  std::memcpy(r + 44, "Mirror", 6);
  r[108] = 1;
  r[110] = 2;
  StoreBe32(r + 128, 65536);
  StoreBe32(r + 132, 9);
  StoreBe64(r + 136, 0x0000123456789ABCull);
  r[150] = 0x5A;  // a reserved byte nobody names
  StoreBe32(r + 204, 3);
  auto area = disk.Read();
  ASSERT_TRUE(area.has_value());
  EXPECT_EQ(area->disk_id, 0xD15Cu);
  EXPECT_EQ(area->entry_count, 3u);
  StatusRecord rec = area->Record(2);
  EXPECT_EQ(rec.volume_id, 0x0123456789ABCDEFull);
  EXPECT_EQ(rec.level, -1);
  EXPECT_EQ(rec.format, 1u);
  EXPECT_EQ(rec.state, 1ull << 25);
  EXPECT_EQ(rec.partition_size, 1000000000u);
  EXPECT_EQ(rec.name, "Mirror");
  EXPECT_EQ(rec.index, 1);
  EXPECT_EQ(rec.count, 2);
  EXPECT_EQ(rec.chunk, 65536u);
  EXPECT_EQ(rec.generation, 9u);
  EXPECT_EQ(rec.history, 0x0000123456789ABCull);
  EXPECT_EQ(rec.optimization, 3u);

  rec.name = "Renamed";
  rec.generation = 10;
  rec.history = 0x00000000000000FFull;
  area->SetRecord(2, rec);
  // The edited area goes into B, the older copy, so the checks below look there.
  ASSERT_TRUE(WriteStatusArea(disk.Writer(), &*area));
  const uint8_t* written = disk.RecordBytes(kStatusCopyB, 2);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(written + 44)), "Renamed");
  EXPECT_EQ(LoadBe32(written + 132), 10u);
  EXPECT_EQ(LoadBe64(written + 136), 0xFFu);
  EXPECT_EQ(written[150], 0x5A) << "bytes the edit did not name are kept";
  EXPECT_EQ(LoadBe64(written), 0x0123456789ABCDEFull);
}

// The edit goes into the older copy (B here) with the next number, its header
// sector last: a write that stops before that sector leaves the old copy current.
TEST(StatusAreaTest, AWriteGoesToTheOlderCopyHeaderSectorLast) {
  Disk disk(7, 6);
  auto area = disk.Read();
  ASSERT_TRUE(area.has_value());
  ASSERT_FALSE(area->current_is_b);
  ASSERT_TRUE(WriteStatusArea(disk.Writer(), &*area));
  // One write for everything past the first sector of copy B, then the header sector on its own.
  ASSERT_EQ(disk.writes.size(), 2u);
  EXPECT_EQ(disk.writes[0].first, kStatusAt + kStatusCopyB + 512);
  EXPECT_EQ(disk.writes[1].first, kStatusAt + kStatusCopyB);
  EXPECT_EQ(disk.writes[1].second, 512u);
  EXPECT_EQ(LoadBe32(&disk.bytes[kStatusAt + 4]), 7u) << "copy A untouched";
  auto again = disk.Read();
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->current_is_b);
  // The new sequence is the old current one plus one: 7 + 1.
  EXPECT_EQ(again->sequence, 8u);

  Disk interrupted(7, 6);
  // The body write lands and the header write fails, so B keeps sequence 6 and copy A, whose
  // record 2 is still zero, stays current.
  interrupted.fail_after = 1;
  auto before = interrupted.Read();
  StatusRecord rec;
  rec.volume_id = 42;
  before->SetRecord(2, rec);
  EXPECT_FALSE(WriteStatusArea(interrupted.Writer(), &*before));
  auto after = interrupted.Read();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->current_is_b);
  EXPECT_EQ(after->Record(2).volume_id, 0u);
}

TEST(StatusAreaTest, StatusPartitionsThatCannotHoldBothCopiesOrAreMissingAreRefused) {
  // 53 blocks are 27136 bytes, short of the 27172 both copies need.
  EXPECT_FALSE(Disk(1, 0, 53).Read().has_value()) << "smaller than both copies";
  // 20000 blocks from block 65 end near 10 MB, past the 4 MiB disk.
  Disk outside(1, 0, 20000);
  EXPECT_FALSE(outside.Read().has_value()) << "past the end of the disk";
  Disk no_map(1, 0);
  // Clearing the first byte of the block-0 signature leaves the disk with no status area to find.
  no_map.bytes[0] = 0;
  EXPECT_FALSE(no_map.Read().has_value());
}

}  // namespace
}  // namespace sim
