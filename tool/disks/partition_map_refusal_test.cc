// Damaged maps: each is refused cleanly (no map, or kMirovaneErrReadFailed), leaves
// nothing to edit or write, and is never read or written past its buffers or the
// end of the disk.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "tool/disks/partition_map.h"
#include "tool/disks/testing/map_fixture.h"

namespace mv_test {
namespace {

constexpr uint64_t kImage = 16 * kMiB;
// Only this first MiB carries the fresh layout: block 0, the map (blocks 1 to 64) and the status
// partition (blocks 65 to 118) end at byte 60928. Damage checks that everything after it is zero,
// so rewriting this prefix rebuilds the whole disk.
constexpr uint64_t kPrefix = 1 * kMiB;
// The fresh layout's entry count. Cases that change a count set it in all four entries alike, so
// the value itself is at fault and not a mismatch between entries.
constexpr uint32_t kEntries = 4;  // map, status, scratch, free after initialising

// Builds one fresh layout per test and keeps its first MiB in fresh_. Each case then gets a new
// image made from a copy of that prefix with the case's edit applied.
class RefusalTest : public MapFixture {
 public:
  // The fresh map's image, edited by `edit`, then written back.
  void Damage(const std::function<void(std::string&)>& edit) {
    // The first call initialises a real map and takes its prefix. Later calls reuse it, so each
    // case starts from the same fresh bytes and never from the previous case's damage.
    if (fresh_.empty()) {
      MakeImage(kImage);
      Initialize();
      // Past the map and the status partition the fresh image is all zero.
      fresh_ = ReadBytes(0, kPrefix);
      // If the tail held anything, writing back only the prefix would not rebuild the fresh disk.
      // An ASSERT in this void method returns from Damage alone.
      ASSERT_EQ(ReadBytes(kPrefix, kImage - kPrefix), std::string(kImage - kPrefix, '\0'));
    }
    // A copy, so fresh_ stays untouched for the next case.
    std::string bytes = fresh_;
    edit(bytes);
    // Edits that cut the image below kPrefix get an image of exactly that length. For example,
    // "image cut inside the map" resizes to 10240 bytes, so the disk ends at block 20, inside the
    // 64-block map partition. Every other case gets the full 16 MiB.
    MakeImage(bytes.size() < kPrefix ? bytes.size() : kImage);
    WriteBytes(0, bytes);
  }

 private:
  std::string fresh_;
};

// Entry i sits in the 512-byte block 1 + i, as the fresh layout uses 512-byte blocks, so entry 3
// spans bytes 2048 to 2559. The reference points into the string itself, so edits through it
// change the image, and the string must reach that far.
Partition& EntryOf(std::string& image, uint32_t i) {
  return *reinterpret_cast<Partition*>(image.data() + 512 * (1 + i));
}
// Stores v big-endian, high byte first. The cases use it on bytes 2 and 3 of block 0, the field
// they call the block size.
void SetBe16(std::string& image, size_t at, uint16_t v) {
  image[at] = static_cast<char>(v >> 8);
  image[at + 1] = static_cast<char>(v);
}

// One damaged map: the edit applied to the fresh prefix, what Read must return, and the driver
// type the map must report afterwards.
struct Case {
  const char* name;
  std::function<void(std::string&)> edit;
  MapResult result;
  int32_t driverType;
};

TEST_F(RefusalTest, DamagedMapsAreRefusedCleanly) {
  // An expected result of 0 means Read finds no map at all; kMirovaneErrReadFailed means the map
  // is refused. The two status-partition cases still report kDriverTypeMirovane while Read fails.
  const std::vector<Case> cases = {
      {"block size 0", [](std::string& m) { SetBe16(m, 2, 0); }, 0, kDriverTypeNone},
      {"block size 1", [](std::string& m) { SetBe16(m, 2, 1); }, 0, kDriverTypeNone},
      {"block size 700", [](std::string& m) { SetBe16(m, 2, 700); }, 0, kDriverTypeNone},
      {"block size beyond the disk",
       [](std::string& m) {
         // Block size 4096 on an image of 6000 bytes: block 0 fits, but the map's first entry at
         // block 1 would span bytes 4096 to 8191, past the end of the disk.
         SetBe16(m, 2, 4096);
         m.resize(6000);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"block size with no entry behind it", [](std::string& m) { SetBe16(m, 2, 0xFE00); }, 0,
       kDriverTypeNone},
      {"entry count 0",
       [](std::string& m) {
         // A count of 0 leaves not even the map partition's own entry.
         for (uint32_t i = 0; i < kEntries; ++i) EntryOf(m, i).pmMapBlkCnt.set(0);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"entry count beyond the map partition",
       [](std::string& m) {
         // The map partition is 64 blocks long, so 65 entries cannot fit in it.
         for (uint32_t i = 0; i < kEntries; ++i) EntryOf(m, i).pmMapBlkCnt.set(65);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"entry count 0xFFFFFFFF",
       [](std::string& m) {
         // The largest 32-bit count; multiplied by the 512-byte block size it overflows 32 bits.
         for (uint32_t i = 0; i < kEntries; ++i) EntryOf(m, i).pmMapBlkCnt.set(0xFFFFFFFF);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"entry count differing", [](std::string& m) { EntryOf(m, 2).pmMapBlkCnt.set(3); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"entry count larger than the present entries",
       [](std::string& m) {
         // One more than the four entries Initialize wrote, so the count claims a fifth entry in
         // block 5.
         for (uint32_t i = 0; i < kEntries; ++i) EntryOf(m, i).pmMapBlkCnt.set(5);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"signature missing part-way", [](std::string& m) { EntryOf(m, 2).pmSig.set(0); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"map partition not at block 1", [](std::string& m) { EntryOf(m, 0).pmPyPartStart.set(2); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      // Accepted once, such a map was sorted with the block-0 entry first and written
      // back as a map that no later read accepted.
      {"an entry at block 0",
       [](std::string& m) {
         // Moves the free tail onto block 0, which lies before the map.
         EntryOf(m, 3).pmPyPartStart.set(0);
         EntryOf(m, 3).pmPartBlkCnt.set(1);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"an empty entry at block 0", [](std::string& m) {
         // Even with length 0 an entry at block 0 is refused, so an empty entry cannot be sorted
         // ahead of the map either.
         EntryOf(m, 3).pmPyPartStart.set(0);
         EntryOf(m, 3).pmPartBlkCnt.set(0);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"first entry is not the map partition",
       [](std::string& m) {
         // Swaps entries 0 and 1 through a 512-byte copy, since copying one over the other first
         // would lose entry 0. The status entry then comes first.
         std::string first(reinterpret_cast<const char*>(&EntryOf(m, 0)), 512);
         std::memcpy(&EntryOf(m, 0), &EntryOf(m, 1), 512);
         std::memcpy(&EntryOf(m, 1), first.data(), 512);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"map partition of length 0", [](std::string& m) { EntryOf(m, 0).pmPartBlkCnt.set(0); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"start plus length overflows",
       [](std::string& m) {
         // 0xFFFFFFF0 + 0x20 is 0x100000010. A 32-bit sum wraps this to 0x10, an end that would
         // look inside the disk.
         EntryOf(m, 3).pmPyPartStart.set(0xFFFFFFF0);
         EntryOf(m, 3).pmPartBlkCnt.set(0x20);
       },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"partition past the end of the disk",
       [](std::string& m) { EntryOf(m, 3).pmPartBlkCnt.set(EntryOf(m, 3).pmPartBlkCnt.get() + 1); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"status partition past the end of the disk",
       [](std::string& m) { EntryOf(m, 1).pmPyPartStart.set(kImage / 512 - 10); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"overlapping partitions",
       [](std::string& m) { EntryOf(m, 1).pmPartBlkCnt.set(EntryOf(m, 1).pmPartBlkCnt.get() + 1); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"partition inside the map", [](std::string& m) { EntryOf(m, 1).pmPyPartStart.set(60); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"name without terminator",
       [](std::string& m) { std::memset(EntryOf(m, 2).pmPartName, 'N', kPartitionNameBytes); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"type without terminator",
       [](std::string& m) { std::memset(EntryOf(m, 3).pmParType, 'T', kPartitionTypeBytes); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"status partition too small for both copies",
       [](std::string& m) {
         // 30 blocks are 15360 bytes, short of the 54 blocks (27648 bytes) the fresh layout gives
         // the status partition.
         EntryOf(m, 1).pmPartBlkCnt.set(30);
       },
       kMirovaneErrReadFailed, kDriverTypeMirovane},
      {"status partition at byte 0 is missing",
       [](std::string& m) { SetPartitionType(&EntryOf(m, 1), kTypeFree); },
       kMirovaneErrReadFailed, kDriverTypeMirovane},
      {"image shorter than one block", [](std::string& m) { m.resize(100); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"image shorter than two blocks", [](std::string& m) { m.resize(700); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"image cut inside the map", [](std::string& m) { m.resize(512 * 20); },
       kMirovaneErrReadFailed, kDriverTypeNone},
      {"image cut inside the status partition", [](std::string& m) { m.resize(512 * 80); },
       kMirovaneErrReadFailed, kDriverTypeNone},
  };
  // Each case gets its own image and its own map object.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Damage(c.edit);
    // The prefix and the write counter are captured after Damage and before Open, so anything the
    // map writes from here on is caught.
    const std::string before = ReadBytes(0, kPrefix);
    const int writes = devices_.writes();

    TPartitionMap map(disk_.get(), &volumes_);
    // The map is opened read-write, unlike the read-only Open(true) calls elsewhere, so a refused
    // map could write and must not.
    ASSERT_EQ(map.Open(false), 0);
    // Counts only the volumes this Read hands over, not those left from an earlier case.
    volumes_.added.clear();
    EXPECT_EQ(map.Read(true), c.result);
    EXPECT_EQ(map.ReturnDriverType(), c.driverType);
    // A refused map keeps no entries in memory, not even those it read before reaching the damage.
    EXPECT_EQ(map.ReturnEntryCount(), 0u);
    EXPECT_TRUE(volumes_.added.empty());
    // Nothing can be edited or written on a refused map.
    const VolumePartitionStatusRec record = Record(1, kMiB);
    // Adding, deleting and writing each answer kMirovaneErrNotFound, just as on a disk with no
    // map.
    EXPECT_EQ(map.AddVolumePartition(&record, false), kMirovaneErrNotFound);
    EXPECT_EQ(map.DeleteVolumePartition(1), kMirovaneErrNotFound);
    EXPECT_EQ(map.Write(nullptr, nullptr, 0), kMirovaneErrNotFound);
    EXPECT_EQ(map.ReturnNumberPartitions(), 0u);
    EXPECT_EQ(ReadBytes(0, kPrefix), before);
    // The counter also catches a write of unchanged bytes, which the byte comparison above would
    // miss.
    EXPECT_EQ(devices_.writes(), writes);
  }
}

// On a disk of more than 2^32 blocks an entry may lie inside the disk and still end
// past the last block number the map's 32-bit fields can hold.
TEST_F(RefusalTest, AnEntryEndingPastThe32BitBlockNumbersIsRefused) {
  // 2^32 blocks of 512 bytes plus 4 MiB gives 0x100002000 blocks, more than a 32-bit block number
  // holds.
  MakeImage((uint64_t{1} << 32) * 512 + 4 * kMiB);  // sparse
  Initialize();
  std::string bytes = ReadBytes(0, kPrefix);
  // Entry 0's count locates the last entry, the free tail.
  const uint32_t count = EntryOf(bytes, 0).pmMapBlkCnt.get();
  Partition& last = EntryOf(bytes, count - 1);
  ASSERT_TRUE(PartitionTypeIs(last, kTypeFree));
  // Start 0xFFFFFFF0 plus 0x20 blocks ends at 0x100000010: inside the 0x100002000-block disk, but
  // past 0xFFFFFFFF.
  last.pmPyPartStart.set(0xFFFFFFF0);
  last.pmPartBlkCnt.set(0x20);
  WriteBytes(0, bytes);
  TPartitionMap map(disk_.get(), &volumes_);
  ASSERT_EQ(map.Open(true), 0);
  EXPECT_EQ(map.Read(true), kMirovaneErrReadFailed);
  EXPECT_EQ(map.ReturnEntryCount(), 0u);
}

// Older-layout member types keep binary data in their type field; that is not
// damage.
TEST_F(RefusalTest, OlderLayoutTypeFieldsNeedNoTerminator) {
  // Entry 3 is the free tail of the fresh layout.
  Damage([](std::string& m) {
    Partition& e = EntryOf(m, 3);
    // 0x7F leaves no zero byte in the field, and the old member type takes only the first
    // kOldMemberTypePrefix bytes. The field then has no terminator, which the "type without
    // terminator" case refuses for a plain type.
    std::memset(e.pmParType, 0x7F, kPartitionTypeBytes);
    std::memcpy(e.pmParType, kTypeOldStripeMember, kOldMemberTypePrefix);
  });
  TPartitionMap map(disk_.get(), nullptr);
  ASSERT_EQ(map.Open(true), 0);
  // The map is accepted despite the unterminated type field.
  EXPECT_EQ(map.Read(false), 0);
  // The status partition comes first in the map, so the disk is of this system.
  EXPECT_EQ(map.ReturnDriverType(), kDriverTypeMirovane);
}

}  // namespace
}  // namespace mv_test
