/*
 * Parses an Apple partition map through a caller-supplied reader. It checks the block-0 signature
 * and block size, then reads one 512-byte entry per map block starting at block 1. Parsing stops
 * at the first failed read, bad signature or end of disk, keeping the entries read so far. Only
 * the first 512 bytes of each block are read.
 */
#include "sim/apm/apm_reader.h"

#include <cstring>

#include "platform/big_endian.h"

namespace sim {
namespace {

std::string FixedText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

ApmMap ReadApplePartitionMap(const DiskReader& read, uint64_t disk_size) {
  ApmMap map;
  uint8_t block[512];
  // 1024 bytes cover block 0 and a first entry at offset 512.
  if (disk_size < 1024 || !read(0, block, sizeof block)) return map;
  if (LoadBe16(block) != 0x4552) return map;
  uint32_t block_size = LoadBe16(block + 2);
  // A block size that is not a positive multiple of 512 cannot place the entries.
  if (block_size == 0 || block_size % 512 != 0) return map;
  if (!read(block_size, block, sizeof block) || LoadBe16(block) != 0x504D) return map;
  map.present = true;
  map.block_size = block_size;
  uint64_t disk_blocks = disk_size / block_size;
  // The entry count comes from the first entry and is capped at kMaxApmEntries.
  uint32_t count = LoadBe32(block + 4);
  if (count > kMaxApmEntries) count = kMaxApmEntries;
  for (uint32_t i = 1; i <= count; ++i) {
    uint64_t offset = uint64_t{i} * block_size;
    if (offset + sizeof block > disk_size) break;
    // Entry 1 is already in block from the check above.
    if (i > 1 && !read(offset, block, sizeof block)) break;
    if (LoadBe16(block) != 0x504D) break;
    ApmEntry e;
    e.index = static_cast<int>(i);
    e.start_block = LoadBe32(block + 8);
    e.block_count = LoadBe32(block + 12);
    e.name = FixedText(block + 16, 32);
    e.type = FixedText(block + 48, 32);
    // Subtracting rather than adding avoids overflow. With 2048 disk blocks, an entry starting at
    // 2000 fits with a count of 48 but not with 49.
    e.fits = e.start_block < disk_blocks && e.block_count <= disk_blocks - e.start_block;
    map.entries.push_back(std::move(e));
  }
  return map;
}

}  // namespace sim
