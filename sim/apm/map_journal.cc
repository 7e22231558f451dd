/*
 * Recognises the undo record by reading only. The first map entry must describe the map itself at
 * block 1. The header is then checked: magic, its own hash, then its fields. Finally the copied
 * entries before the header are hashed in disk order and compared with the header's entries hash.
 * Any failed read or mismatch means there is no record.
 */
#include "sim/apm/map_journal.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/big_endian.h"

namespace sim {

// FNV-1a 64; passing a previous result as hash continues the same hash over more data.
uint64_t Fnv1a64(const void* data, size_t length, uint64_t hash) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < length; ++i) {
    hash ^= p[i];
    hash *= 0x100000001b3ull;
  }
  return hash;
}

bool HasUnfinishedMapChange(const DiskReader& read, uint64_t disk_size, const ApmMap& map) {
  if (!map.present || map.block_size < 512 || map.entries.empty()) return false;
  const ApmEntry& self = map.entries.front();
  if (self.type != "Apple_partition_map" || self.start_block != 1) return false;
  const uint64_t capacity = std::min<uint64_t>(self.block_count, 512);
  // Capacity 3 is the least that holds one copied entry: 2 * 1 + 1.
  if (capacity < 3) return false;
  const uint64_t block = map.block_size;
  // Map block k lies at (1 + k) * block, so this offset is map block capacity - 1.
  const uint64_t header_at = capacity * block;  // map block capacity - 1
  if (header_at > disk_size || disk_size - header_at < 512) return false;
  uint8_t header[512];
  if (!read(header_at, header, sizeof header)) return false;
  if (std::memcmp(header, kMapJournalMagic, sizeof kMapJournalMagic) != 0) return false;
  if (LoadBe64(header + 48) != Fnv1a64(header, 48)) return false;
  const uint32_t n = LoadBe32(header + 12);
  if (LoadBe32(header + 8) != 1 || LoadBe32(header + 16) != block || LoadBe32(header + 20) != capacity ||
      n == 0 || n > 64 || uint64_t{n} * 2 + 1 > capacity) {
    return false;
  }
  uint64_t hash = kFnv1a64Basis;
  std::vector<uint8_t> entry(512);
  // Example: with capacity 64 and n 3, this reads map blocks 60 to 62, at 61, 62 and 63 times
  // block.
  for (uint64_t i = capacity - 1 - n; i < capacity - 1; ++i) {
    if (!read((1 + i) * block, entry.data(), entry.size()) || LoadBe16(entry.data()) != 0x4D4A) return false;
    hash = Fnv1a64(entry.data(), entry.size(), hash);
  }
  return hash == LoadBe64(header + 40);
}

}  // namespace sim
