/*
 * Builds one valid undo record on a 1 MiB in-memory disk. Checks that HasUnfinishedMapChange
 * accepts it and rejects each of nine single corruptions. The reader fails on any range outside
 * the buffer. The map is parsed with ReadApplePartitionMap, so the map reader is exercised as
 * well.
 */
#include "sim/apm/map_journal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/big_endian.h"

namespace sim {
namespace {

constexpr uint32_t kCapacity = 64;  // map blocks

// A disk with a map of three entries (map, status, a volume) and, in the map
// partition's tail, the undo record of a change from those entries.
struct Disk {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(1 << 20, 0);

  Disk() {
    StoreBe16(&bytes[0], 0x4552);
    StoreBe16(&bytes[2], 512);
    const char* types[3] = {"Apple_partition_map", "Apple_Boot_Mirovane_Status", "Apple_Boot_Mirovane_Volume"};
    // The map partition spans blocks 1 to 64, so status starts right after it at block 65.
    const uint32_t starts[3] = {1, 65, 200}, lengths[3] = {kCapacity, 54, 1000};
    for (uint32_t i = 0; i < 3; ++i) {
      uint8_t* e = Block(1 + i);
      StoreBe16(e, 0x504D);
      // Every entry carries the map's entry count, 3.
      StoreBe32(e + 4, 3);
      StoreBe32(e + 8, starts[i]);
      StoreBe32(e + 12, lengths[i]);
      std::memcpy(e + 48, types[i], std::strlen(types[i]));
    }
    uint64_t hash = kFnv1a64Basis;
    for (uint32_t i = 0; i < 3; ++i) {
      // The copies go to map blocks 60 to 62 (disk blocks 61 to 63), right before the header at
      // map block 63 (disk block 64).
      uint8_t* copy = Block(1 + kCapacity - 1 - 3 + i);
      std::memcpy(copy, Block(1 + i), 512);
      StoreBe16(copy, 0x4D4A);
      hash = Fnv1a64(copy, 512, hash);
    }
    uint8_t* h = Header();
    std::memcpy(h, kMapJournalMagic, sizeof kMapJournalMagic);
    StoreBe32(h + 8, 1);
    StoreBe32(h + 12, 3);
    StoreBe32(h + 16, 512);
    StoreBe32(h + 20, kCapacity);
    // The status offset is the byte start of the status partition.
    StoreBe64(h + 24, 65 * 512);
    StoreBe64(h + 40, hash);
    Seal();
  }
  uint8_t* Block(uint32_t n) { return &bytes[size_t{n} * 512]; }
  uint8_t* Header() { return Block(kCapacity); }
  // Recomputes the header hash, so a case that changes a field and reseals fails on that field,
  // not on the hash.
  void Seal() { StoreBe64(Header() + 48, Fnv1a64(Header(), 48)); }
  bool Unfinished() {
    DiskReader read = [this](uint64_t offset, void* buffer, size_t length) {
      if (offset > bytes.size() || length > bytes.size() - offset) return false;
      std::memcpy(buffer, bytes.data() + offset, length);
      return true;
    };
    return HasUnfinishedMapChange(read, bytes.size(), ReadApplePartitionMap(read, bytes.size()));
  }
};

TEST(MapJournalTest, OnlyAWholeUndoRecordMarksAnUnfinishedChange) {
  EXPECT_TRUE(Disk().Unfinished());
  struct Case {
    const char* what;
    std::function<void(Disk&)> spoil;
  } cases[] = {
      {"no record", [](Disk& d) { std::memset(d.Header(), 0, 512); }},
      {"another magic", [](Disk& d) { d.Header()[0] = 'X'; d.Seal(); }},
      {"a header that does not hash", [](Disk& d) { d.Header()[48] ^= 1; }},
      {"another version", [](Disk& d) { StoreBe32(d.Header() + 8, 2); d.Seal(); }},
      {"another block size", [](Disk& d) { StoreBe32(d.Header() + 16, 1024); d.Seal(); }},
      {"another capacity", [](Disk& d) { StoreBe32(d.Header() + 20, 32); d.Seal(); }},
      {"more entries than fit behind the map", [](Disk& d) { StoreBe32(d.Header() + 12, 32); d.Seal(); }},
      {"a copied entry without its signature", [](Disk& d) { StoreBe16(d.Block(kCapacity - 1), 0x504D); }},
      {"copied entries that do not hash", [](Disk& d) { d.Block(kCapacity - 1)[100] ^= 1; }},
  };
  for (const Case& c : cases) {
    // Each case spoils a fresh disk.
    Disk disk;
    c.spoil(disk);
    EXPECT_FALSE(disk.Unfinished()) << c.what;
  }
}

}  // namespace
}  // namespace sim
