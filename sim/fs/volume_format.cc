/*
 * Writes new file systems onto a BlockStore, and switches the journaled bit in an existing HFS
 * Plus header. The HFS Plus format has an allocation bitmap, an empty extents tree, and a one-leaf
 * catalog holding the root folder and its thread record. For UFS, only the superblock fields this
 * code sets are written. The catalog has the shape hfs_catalog.cc reads and renames: header node
 * 0, leaf node 1, and the fork extents at header offset 272.
 */
#include "sim/fs/volume_format.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <vector>

#include "sim/fs/hfs_catalog.h"
#include "sim/fs/volume_probe.h"

namespace sim {
namespace {

constexpr uint32_t kSecondsFrom1904To1970 = 2082844800u;

// Rounds up: DivideUp(1536, 512) is 3.
uint64_t DivideUp(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

// Writes zeros in pieces of up to 64 KiB; returns false at the first failed write.
bool WriteZeros(BlockStore& volume, uint64_t offset, uint64_t length) {
  std::vector<uint8_t> zeros(64 * 1024, 0);
  while (length > 0) {
    size_t piece = static_cast<size_t>(std::min<uint64_t>(length, zeros.size()));
    if (!volume.Write(offset, zeros.data(), piece)) return false;
    offset += piece;
    length -= piece;
  }
  return true;
}

// Fork data as Catalog::Open reads it back: logical size, clump size and total blocks, then a
// single extent (start, count), with the other seven left zero.
void PutFork(uint8_t* fork, uint64_t logical, uint32_t clump, uint32_t start, uint32_t blocks) {
  StoreBe64(fork, logical);
  StoreBe32(fork + 8, clump);
  StoreBe32(fork + 12, blocks);
  StoreBe32(fork + 16, start);
  StoreBe32(fork + 20, blocks);
}

// Fields of a B-tree header record; used_nodes counts the nodes marked in the map, the header node
// included.
struct TreeHeader {
  uint16_t depth = 0;
  uint32_t root = 0;
  uint32_t leaf_records = 0;
  uint32_t first_leaf = 0;
  uint32_t last_leaf = 0;
  uint16_t max_key_length = 0;
  uint32_t total_nodes = 0;
  uint32_t used_nodes = 1;
  uint8_t compare = 0;
  uint32_t attributes = 0;
};

// Header node: a descriptor of kind 1 with 3 records, the header record at 14, a 128-byte record
// at 120, and the map record from 248 up to the offset table. The table's four entries take the
// last 8 bytes.
std::vector<uint8_t> HeaderNode(uint32_t node_size, uint32_t clump, const TreeHeader& t) {
  std::vector<uint8_t> node(node_size, 0);
  node[8] = 1;  // header node
  StoreBe16(node.data() + 10, 3);
  uint8_t* h = node.data() + 14;
  StoreBe16(h, t.depth);
  StoreBe32(h + 2, t.root);
  StoreBe32(h + 6, t.leaf_records);
  StoreBe32(h + 10, t.first_leaf);
  StoreBe32(h + 14, t.last_leaf);
  StoreBe16(h + 18, static_cast<uint16_t>(node_size));
  StoreBe16(h + 20, t.max_key_length);
  StoreBe32(h + 22, t.total_nodes);
  // Free nodes are total minus used: 8 - 2 = 6 for the catalog written below.
  StoreBe32(h + 26, t.total_nodes - t.used_nodes);
  StoreBe32(h + 32, clump);
  h[37] = t.compare;
  StoreBe32(h + 38, t.attributes);
  // Map record: one bit per node in use.
  uint8_t* map = node.data() + 248;
  // Map bits start at the high bit of each byte, node 0 first.
  for (uint32_t i = 0; i < t.used_nodes; ++i) map[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  StoreBe16(node.data() + node_size - 2, 14);
  StoreBe16(node.data() + node_size - 4, 120);
  StoreBe16(node.data() + node_size - 6, 248);
  StoreBe16(node.data() + node_size - 8, static_cast<uint16_t>(node_size - 8));
  return node;
}

void AppendKey(std::vector<uint8_t>* out, uint32_t parent, const std::u16string& name) {
  size_t at = out->size();
  out->resize(at + 8 + 2 * name.size());
  uint8_t* k = out->data() + at;
  StoreBe16(k, static_cast<uint16_t>(6 + 2 * name.size()));
  StoreBe32(k + 2, parent);
  StoreBe16(k + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreBe16(k + 8 + 2 * i, name[i]);
}

// A leaf (kind 0xFF, height 1) with two records in key order. First comes the folder record keyed
// by parent 1 and the name, then the thread record keyed by parent 2 and an empty name, whose data
// names the folder again. With 255 units the records take 606 and 528 bytes, well inside a
// 4096-byte node.
std::vector<uint8_t> CatalogLeaf(uint32_t node_size, const std::u16string& name, uint32_t date) {
  std::vector<uint8_t> folder;
  AppendKey(&folder, 1, name);
  size_t data = folder.size();
  folder.resize(data + 88);
  uint8_t* f = folder.data() + data;
  StoreBe16(f, 1);  // folder record
  // Folder ID 2, the ID the thread record's key refers to.
  StoreBe32(f + 8, 2);
  for (int i = 0; i < 4; ++i) StoreBe32(f + 12 + 4 * i, date);
  StoreBe16(f + 32 + 10, 0x41ED);  // directory, rwxr-xr-x

  std::vector<uint8_t> thread;
  AppendKey(&thread, 2, u"");
  size_t t = thread.size();
  thread.resize(t + 10 + 2 * name.size());
  StoreBe16(thread.data() + t, 3);  // folder thread record
  // The thread points back to parent 1 and carries the name from data offset 8, where
  // FindRootRecords reads it.
  StoreBe32(thread.data() + t + 4, 1);
  StoreBe16(thread.data() + t + 8, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreBe16(thread.data() + t + 10 + 2 * i, name[i]);

  std::vector<uint8_t> node(node_size, 0);
  node[8] = 0xFF;  // leaf
  node[9] = 1;
  StoreBe16(node.data() + 10, 2);
  std::memcpy(node.data() + 14, folder.data(), folder.size());
  std::memcpy(node.data() + 14 + folder.size(), thread.data(), thread.size());
  StoreBe16(node.data() + node_size - 2, 14);
  StoreBe16(node.data() + node_size - 4, static_cast<uint16_t>(14 + folder.size()));
  StoreBe16(node.data() + node_size - 6, static_cast<uint16_t>(14 + folder.size() + thread.size()));
  return node;
}

}  // namespace

// Returns EINVAL for a block size that is not a power of two from 512 to 65536, or for a bad name.
// Returns ENOSPC when the layout does not fit and EIO on a failed write.
int FormatHfsPlus(BlockStore& volume, const HfsPlusFormat& format) {
  uint32_t b = format.block_size;
  if (b < 512 || b > 65536 || (b & (b - 1)) != 0) return EINVAL;
  auto name = Utf8ToUtf16(format.name);
  if (!name || name->empty() || name->size() > 255) return EINVAL;
  uint64_t total = volume.Size() / b;
  // Nodes are at least 4096 bytes and never smaller than a block, so extents_blocks and
  // catalog_blocks come out whole.
  uint32_t node_size = std::max<uint32_t>(4096, b);
  // Layout in blocks: reserved space covering bytes 0 to 1536 (through the volume header), the
  // bitmap at one bit per block, one extents node, eight catalog nodes, and an optional journal
  // block; the last 1024 bytes are kept for the second header. For 4 MiB with 4096-byte blocks:
  // total is 1024, the bitmap is at 1, extents at 2, the catalog at 3 to 10, used_front is 11 and
  // tail is 1.
  uint64_t reserved = DivideUp(1536, b);
  uint64_t alloc_blocks = DivideUp(DivideUp(total, 8), b);
  uint64_t extents_blocks = node_size / b;
  uint32_t catalog_nodes = 8;
  uint64_t catalog_blocks = uint64_t{catalog_nodes} * node_size / b;
  uint64_t journal_blocks = format.journaled ? 1 : 0;
  uint64_t tail = DivideUp(1024, b);
  uint64_t alloc_start = reserved;
  uint64_t extents_start = alloc_start + alloc_blocks;
  uint64_t catalog_start = extents_start + extents_blocks;
  uint64_t journal_start = catalog_start + catalog_blocks;
  uint64_t used_front = journal_start + journal_blocks;
  // Block counts are stored in 32 bits, and at least 8 blocks must stay free beyond the fixed
  // layout.
  if (total > 0xFFFFFFFFull || used_front + tail + 8 > total) return ENOSPC;

  // A zero create_date takes the current time, moved to a count of seconds from 1904.
  uint32_t date = format.create_date != 0
                      ? format.create_date
                      : static_cast<uint32_t>(std::time(nullptr)) + kSecondsFrom1904To1970;
  if (!WriteZeros(volume, 0, used_front * b) ||
      !WriteZeros(volume, (total - tail) * b, volume.Size() - (total - tail) * b)) {
    return EIO;
  }

  // Allocation bitmap.
  std::vector<uint8_t> bitmap(alloc_blocks * b, 0);
  auto mark = [&](uint64_t first, uint64_t count) {
    for (uint64_t i = first; i < first + count; ++i) bitmap[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  };
  // Every block the format uses is marked allocated, at the front and at the tail.
  mark(0, used_front);
  mark(total - tail, tail);
  if (!volume.Write(alloc_start * b, bitmap.data(), bitmap.size())) return EIO;

  TreeHeader extents;
  extents.max_key_length = 10;
  extents.total_nodes = 1;
  extents.attributes = 2;  // big keys
  auto extents_node = HeaderNode(node_size, node_size, extents);
  if (!volume.Write(extents_start * b, extents_node.data(), extents_node.size())) return EIO;

  TreeHeader catalog;
  catalog.depth = 1;
  catalog.root = 1;
  catalog.leaf_records = 2;
  catalog.first_leaf = 1;
  catalog.last_leaf = 1;
  catalog.max_key_length = 516;
  catalog.total_nodes = catalog_nodes;
  catalog.used_nodes = 2;
  // Both the compare byte and the signature below follow case_sensitive.
  catalog.compare = format.case_sensitive ? 0xBC : 0xCF;
  catalog.attributes = 2 | 4;  // big keys, variable index keys
  auto catalog_header = HeaderNode(node_size, node_size, catalog);
  auto leaf = CatalogLeaf(node_size, *name, date);
  if (!volume.Write(catalog_start * b, catalog_header.data(), node_size) ||
      !volume.Write(catalog_start * b + node_size, leaf.data(), node_size)) {
    return EIO;
  }

  uint8_t header[512] = {};
  StoreBe16(header, format.case_sensitive ? 0x4858 : 0x482B);
  StoreBe16(header + 2, format.case_sensitive ? 5 : 4);
  StoreBe32(header + 4, (1u << 8) | (format.journaled ? 1u << 13 : 0));
  StoreBe32(header + 8, format.journaled ? 0x4846534A : 0x31302E30);  // "HFSJ" / "10.0"
  StoreBe32(header + 12, format.journaled ? static_cast<uint32_t>(journal_start) : 0);
  StoreBe32(header + 16, date);
  StoreBe32(header + 20, date);
  StoreBe32(header + 28, date);
  StoreBe32(header + 40, b);
  StoreBe32(header + 44, static_cast<uint32_t>(total));
  // Free blocks: in the 4 MiB example, 1024 - 11 - 1 = 1012.
  StoreBe32(header + 48, static_cast<uint32_t>(total - used_front - tail));
  StoreBe32(header + 52, static_cast<uint32_t>(used_front));
  StoreBe32(header + 56, 65536);
  StoreBe32(header + 60, 65536);
  StoreBe32(header + 64, 16);
  StoreBe32(header + 68, 1);
  StoreBe64(header + 72, 1);
  PutFork(header + 112, alloc_blocks * b, b, static_cast<uint32_t>(alloc_start),
          static_cast<uint32_t>(alloc_blocks));
  PutFork(header + 192, extents_blocks * b, node_size, static_cast<uint32_t>(extents_start),
          static_cast<uint32_t>(extents_blocks));
  PutFork(header + 272, catalog_blocks * b, node_size, static_cast<uint32_t>(catalog_start),
          static_cast<uint32_t>(catalog_blocks));
  // The header goes at 1024, and again 1024 bytes before the end rounded down to 512 bytes; for 4
  // MiB that is offset 4193280.
  if (!volume.Write(1024, header, sizeof header) ||
      !volume.Write(volume.Size() / 512 * 512 - 1024, header, sizeof header)) {
    return EIO;
  }
  return 0;
}

// Zeros the first 16 KiB and writes a 2048-byte superblock at 8192 with fs_id at offset 144 and
// the constant at 1372. It then leaves the name to RenameVolume and returns its result.
int FormatUfs(BlockStore& volume, std::string_view name, uint64_t fs_id) {
  if (name.empty() || name.size() > 255) return EINVAL;
  if (volume.Size() < 64 * 1024) return ENOSPC;
  if (!WriteZeros(volume, 0, 16 * 1024)) return EIO;
  uint8_t super[2048] = {};
  StoreBe64(super + 144, fs_id);
  StoreBe32(super + 1372, 0x00011954);
  if (!volume.Write(8192, super, sizeof super)) return EIO;
  return RenameVolume(volume, name);
}

// Sets or clears bit 13 of the attributes word in the header at 1024. Returns EINVAL when the
// signature is neither accepted value, and EIO on a failed read or write.
int SetHfsPlusJournaled(BlockStore& volume, bool journaled) {
  uint8_t header[512];
  if (!volume.Read(1024, header, sizeof header)) return EIO;
  uint16_t signature = LoadBe16(header);
  if (signature != 0x482B && signature != 0x4858) return EINVAL;
  uint32_t attributes = LoadBe32(header + 4);
  attributes = journaled ? attributes | (1u << 13) : attributes & ~(1u << 13);
  StoreBe32(header + 4, attributes);
  return volume.Write(1024, header, sizeof header) ? 0 : EIO;
}

}  // namespace sim
