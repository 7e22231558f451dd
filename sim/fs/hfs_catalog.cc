/*
 * Reads and renames the volume name of an HFS Plus volume through its catalog B-tree, and converts
 * names between UTF-8 and UTF-16. Catalog finds the catalog file from the volume header's fork
 * extents and reads or writes whole nodes. Records, ParseKey and ReplaceRecord take a node's
 * records apart and pack them again. FindRootRecords walks the leaf chain for the root folder's
 * record (keyed by parent 1 and the volume name) and its thread record (keyed by parent 2 with an
 * empty name), whose data repeats the name. Renaming rewrites both records, then any matching
 * first key along the leftmost index path; Open must succeed before any node is touched.
 */
#include "sim/fs/hfs_catalog.h"

#include <cerrno>
#include <cstring>
#include <vector>

namespace sim {
namespace {

// A key with parent 1 is taken as the root folder's record, and a key with parent 2 and an empty
// name as its thread record.
constexpr uint32_t kRootParent = 1;
constexpr uint32_t kRootFolder = 2;
// Node kinds as stored, signed, in byte 8 of a node descriptor; Kind reads them.
constexpr int8_t kLeafNode = -1;
constexpr int8_t kIndexNode = 0;
constexpr uint16_t kFolderThreadRecord = 3;
// Bit of the tree header's attributes. Without it, index keys have a fixed size and renaming
// leaves index nodes alone.
constexpr uint32_t kVariableIndexKeys = 4;

// A run of the catalog file on the volume, counted in bytes rather than allocation blocks, as Open
// converts them.
struct Extent {
  uint64_t start;  // bytes
  uint64_t length;
};

using Node = std::vector<uint8_t>;

// Where a record sits in its node: its offset from the node's start and its length in bytes.
struct Record {
  size_t offset;
  size_t length;
};

// The catalog file of a volume, read and written by node.
class Catalog {
 public:
  // The volume is held by reference and must outlive the catalog.
  explicit Catalog(BlockStore& volume) : volume_(volume) {}

  // Reads the volume header at byte 1024 and takes the catalog fork's size and up to eight extents
  // from offset 272. It then reads the tree's header node (node 0) from the catalog itself.
  // Returns false on a bad signature, on a block or node size out of range or not a power of two,
  // or on an unreadable header.
  bool Open() {
    uint8_t header[512];
    if (!volume_.Read(1024, header, sizeof header)) return false;
    uint16_t signature = LoadBe16(header);
    if (signature != 0x482B && signature != 0x4858) return false;
    uint32_t block_size = LoadBe32(header + 40);
    // Power-of-two test: 4096 & 4095 is 0, but 3072 & 3071 is 2048, so 3072 is refused.
    if (block_size < 512 || (block_size & (block_size - 1)) != 0) return false;
    const uint8_t* fork = header + 272;
    logical_size_ = LoadBe64(fork);
    uint64_t covered = 0;
    for (int i = 0; i < 8; ++i) {
      // Each extent descriptor is 8 bytes, a start block then a block count; a zero count ends the
      // list.
      uint64_t start = LoadBe32(fork + 16 + 8 * i);
      uint64_t count = LoadBe32(fork + 20 + 8 * i);
      if (count == 0) break;
      extents_.push_back({start * block_size, count * block_size});
      covered += count * block_size;
    }
    // Only the extents in the header are followed; a catalog that needs the
    // overflow file is beyond this reader.
    if (logical_size_ > covered) logical_size_ = covered;
    // Only the first 512 bytes of node 0 are needed: the 14-byte node descriptor and the header
    // record that follows it.
    uint8_t first[512];
    if (!ReadBytes(0, first, sizeof first)) return false;
    const uint8_t* h = first + 14;
    // The node size comes from the header record itself, so it is checked before any other node is
    // read.
    node_size_ = LoadBe16(h + 18);
    if (node_size_ < 512 || node_size_ > 32768 || (node_size_ & (node_size_ - 1)) != 0) {
      return false;
    }
    depth_ = LoadBe16(h);
    root_ = LoadBe32(h + 2);
    first_leaf_ = LoadBe32(h + 10);
    total_nodes_ = LoadBe32(h + 22);
    attributes_ = LoadBe32(h + 38);
    // Clamping total_nodes keeps ReadNode and WriteNode inside the file: with 32768 bytes and
    // 4096-byte nodes there are at most 8 nodes, whatever the header claims.
    uint64_t fits = logical_size_ / node_size_;
    if (total_nodes_ > fits) total_nodes_ = static_cast<uint32_t>(fits);
    return true;
  }

  // Reads node n whole into *node, resized to the node size. Returns false past total_nodes or
  // when the node would straddle two extents.
  bool ReadNode(uint32_t n, Node* node) {
    if (n >= total_nodes_) return false;
    node->assign(node_size_, 0);
    return ReadBytes(uint64_t{n} * node_size_, node->data(), node_size_);
  }

  // Writes back a node of exactly the node size, mapped the same way as a read.
  bool WriteNode(uint32_t n, const Node& node) {
    if (n >= total_nodes_ || node.size() != node_size_) return false;
    uint64_t offset = uint64_t{n} * node_size_;
    uint64_t disk = 0;
    if (!Map(offset, node_size_, &disk)) return false;
    return volume_.Write(disk, node.data(), node.size());
  }

  uint32_t node_size() const { return node_size_; }
  uint32_t total_nodes() const { return total_nodes_; }
  uint32_t first_leaf() const { return first_leaf_; }
  uint32_t root() const { return root_; }
  uint32_t depth() const { return depth_; }
  bool variable_index_keys() const { return (attributes_ & kVariableIndexKeys) != 0; }

 private:
  // The volume offset of [offset, offset + length) of the file, which must lie in
  // one extent.
  bool Map(uint64_t offset, uint64_t length, uint64_t* disk) const {
    // The length test is written as a subtraction so that offset + length cannot overflow.
    if (offset > logical_size_ || length > logical_size_ - offset) return false;
    // Walks the extents in file order, taking off each one's length. With extents of 8192 and 4096
    // bytes, file offset 10240 maps to the second extent's start plus 2048.
    for (const Extent& e : extents_) {
      if (offset < e.length) {
        if (length > e.length - offset) return false;
        *disk = e.start + offset;
        return true;
      }
      offset -= e.length;
    }
    return false;
  }
  bool ReadBytes(uint64_t offset, uint8_t* buffer, size_t length) {
    uint64_t disk = 0;
    return Map(offset, length, &disk) && volume_.Read(disk, buffer, length);
  }

  BlockStore& volume_;
  std::vector<Extent> extents_;
  uint64_t logical_size_ = 0;
  uint32_t node_size_ = 0;
  uint32_t depth_ = 0;
  uint32_t root_ = 0;
  uint32_t first_leaf_ = 0;
  uint32_t total_nodes_ = 0;
  uint32_t attributes_ = 0;
};

// Byte 8 of the descriptor is the node kind; bytes 0 to 3 hold the next node in the leaf chain, 0
// at its end.
int8_t Kind(const Node& node) { return static_cast<int8_t>(node[8]); }
uint32_t ForwardLink(const Node& node) { return LoadBe32(node.data()); }

// The node's records, or nullopt when its offsets are inconsistent.
std::optional<std::vector<Record>> Records(const Node& node) {
  // The record count is at byte 10. The node ends with count + 1 big-endian offsets stored
  // backwards, and the last of them gives where free space begins.
  size_t size = node.size();
  uint16_t count = LoadBe16(node.data() + 10);
  // The offset table must fit after the 14-byte descriptor.
  if (size < 14 || 2 * (size_t{count} + 1) > size - 14) return std::nullopt;
  std::vector<size_t> offsets;
  for (size_t i = 0; i <= count; ++i) offsets.push_back(LoadBe16(node.data() + size - 2 * (i + 1)));
  std::vector<Record> out;
  for (size_t i = 0; i < count; ++i) {
    // Each record must start after the descriptor, must not end before it starts, and must not
    // reach into the offset table. With 4096-byte nodes and 2 records, every end must stay at or
    // below 4090.
    if (offsets[i] < 14 || offsets[i + 1] < offsets[i] ||
        offsets[i + 1] > size - 2 * (size_t{count} + 1)) {
      return std::nullopt;
    }
    out.push_back({offsets[i], offsets[i + 1] - offsets[i]});
  }
  return out;
}

// A catalog key as parsed: the parent folder ID and a name of UTF-16 units.
struct Key {
  uint32_t parent = 0;
  std::u16string name;
  size_t total = 0;  // bytes of the key including its length field
};

// Key layout: a 16-bit key length (not counting itself), a 32-bit parent ID, a 16-bit name length
// in units, then the units. Returns nullopt when the key runs past the record or its name runs
// past the key.
std::optional<Key> ParseKey(const uint8_t* p, size_t length) {
  if (length < 8) return std::nullopt;
  size_t key_length = LoadBe16(p);
  if (key_length < 6 || key_length + 2 > length) return std::nullopt;
  Key k;
  k.parent = LoadBe32(p + 2);
  size_t chars = LoadBe16(p + 6);
  if (6 + 2 * chars > key_length) return std::nullopt;
  for (size_t i = 0; i < chars; ++i) k.name.push_back(static_cast<char16_t>(LoadBe16(p + 8 + 2 * i)));
  k.total = key_length + 2;
  return k;
}

// Builds the layout ParseKey reads; the name "ab" gives a key length of 10 and 12 bytes in all.
std::vector<uint8_t> EncodeKey(uint32_t parent, const std::u16string& name) {
  std::vector<uint8_t> k(8 + 2 * name.size());
  StoreBe16(k.data(), static_cast<uint16_t>(6 + 2 * name.size()));
  StoreBe32(k.data() + 2, parent);
  StoreBe16(k.data() + 6, static_cast<uint16_t>(name.size()));
  for (size_t i = 0; i < name.size(); ++i) StoreBe16(k.data() + 8 + 2 * i, name[i]);
  return k;
}

// Lays the node's records out again with record `index` replaced by `bytes`.
int ReplaceRecord(Node* node, size_t index, const std::vector<uint8_t>& bytes) {
  // Copies every record out, with `bytes` put in at `index`, then packs them from byte 14 with no
  // gaps and rewrites the offset table. The record count and indices stay the same, so other
  // indices into this node stay valid. Returns EIO for a bad node or index, and ENOSPC when the
  // records no longer fit, in which case the node is left untouched.
  auto records = Records(*node);
  if (!records || index >= records->size()) return EIO;
  std::vector<std::vector<uint8_t>> all;
  size_t total = 14;
  for (size_t i = 0; i < records->size(); ++i) {
    const Record& r = (*records)[i];
    if (i == index) {
      all.push_back(bytes);
    } else {
      all.emplace_back(node->begin() + static_cast<long>(r.offset),
                       node->begin() + static_cast<long>(r.offset + r.length));
    }
    total += all.back().size();
  }
  size_t size = node->size();
  // The space needed is the descriptor, all records and count + 1 offsets; it is checked before
  // anything in the node is overwritten.
  if (total + 2 * (all.size() + 1) > size) return ENOSPC;
  // Zeroing from byte 14 keeps the descriptor and clears whatever a longer old record left behind.
  std::fill(node->begin() + 14, node->end(), 0);
  size_t at = 14;
  for (size_t i = 0; i < all.size(); ++i) {
    StoreBe16(node->data() + size - 2 * (i + 1), static_cast<uint16_t>(at));
    std::memcpy(node->data() + at, all[i].data(), all[i].size());
    at += all[i].size();
  }
  // The final slot marks the start of free space.
  StoreBe16(node->data() + size - 2 * (all.size() + 1), static_cast<uint16_t>(at));
  return 0;
}

// Where a record was found (node number and record index), and the name it carries.
struct Found {
  uint32_t node = 0;
  size_t index = 0;
  std::u16string name;
};

// Walks the leaf chain for the root folder's thread record and its folder record.
bool FindRootRecords(Catalog& catalog, std::optional<Found>* thread, std::optional<Found>* folder) {
  // Leaves *thread or *folder empty when it is not found, and still returns true. Returns false
  // only when a node cannot be read, is not a leaf, or has inconsistent offsets. The step bound
  // stops a cycle in the forward links.
  Node node;
  uint32_t n = catalog.first_leaf();
  for (uint32_t steps = 0; n != 0 && steps < catalog.total_nodes(); ++steps) {
    if (!catalog.ReadNode(n, &node) || Kind(node) != kLeafNode) return false;
    auto records = Records(node);
    if (!records) return false;
    for (size_t i = 0; i < records->size(); ++i) {
      const uint8_t* p = node.data() + (*records)[i].offset;
      size_t length = (*records)[i].length;
      auto key = ParseKey(p, length);
      if (!key) continue;
      // The first record with parent 1 is taken as the root folder's record, and its key name as
      // the volume name.
      if (key->parent == kRootParent && !*folder) *folder = Found{n, i, key->name};
      // A thread record's data begins with record type 3. At data offset 8 come a name length and
      // then the units, so the fixed part is 10 bytes.
      if (key->parent == kRootFolder && key->name.empty() && length >= key->total + 10 &&
          LoadBe16(p + key->total) == kFolderThreadRecord) {
        const uint8_t* data = p + key->total;
        size_t chars = LoadBe16(data + 8);
        if (key->total + 10 + 2 * chars <= length) {
          std::u16string name;
          for (size_t c = 0; c < chars; ++c) name.push_back(static_cast<char16_t>(LoadBe16(data + 10 + 2 * c)));
          *thread = Found{n, i, name};
        }
      }
      if (*thread && *folder) return true;
      // Keys are sorted by parent: past parent 2 there is nothing more to find.
      if (key->parent > kRootFolder) return true;
    }
    n = ForwardLink(node);
  }
  return true;
}

}  // namespace

// Decodes UTF-8 by hand. Returns nullopt for a bad lead or continuation byte, a sequence cut
// short, a surrogate, or a value past U+10FFFF. Code points past U+FFFF become surrogate pairs:
// U+1F600 gives 0xD83D then 0xDE00.
std::optional<std::u16string> Utf8ToUtf16(std::string_view text) {
  std::u16string out;
  for (size_t i = 0; i < text.size();) {
    auto b = static_cast<uint8_t>(text[i]);
    uint32_t cp = 0;
    size_t extra = 0;
    if (b < 0x80) {
      cp = b;
    } else if ((b & 0xE0) == 0xC0) {
      cp = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      cp = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      cp = b & 0x07;
      extra = 3;
    } else {
      return std::nullopt;
    }
    // A lead byte that needs `extra` more bytes must have all of them before the end of the text.
    if (i + extra >= text.size() && extra > 0) return std::nullopt;
    for (size_t k = 1; k <= extra; ++k) {
      auto c = static_cast<uint8_t>(text[i + k]);
      if ((c & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp < 0xE000)) return std::nullopt;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += extra + 1;
  }
  return out;
}

// Encodes UTF-16 as UTF-8 and never fails. A high and a low surrogate are joined into one code
// point (0xD83D 0xDE00 gives U+1F600 again), and any unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
        text[i + 1] < 0xE000) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp < 0xE000) {
      cp = 0xFFFD;
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

// Prefers the thread record's name and falls back to the folder key's name. Returns nullopt when
// the catalog cannot be opened or walked, or neither record is found.
std::optional<std::string> ReadHfsPlusVolumeName(BlockStore& volume) {
  Catalog catalog(volume);
  if (!catalog.Open()) return std::nullopt;
  std::optional<Found> thread, folder;
  if (!FindRootRecords(catalog, &thread, &folder)) return std::nullopt;
  if (thread) return Utf16ToUtf8(thread->name);
  if (folder) return Utf16ToUtf8(folder->name);
  return std::nullopt;
}

// Returns 0 on success. Returns EINVAL for a name that is empty, not UTF-8 or over 255 units.
// Returns EIO when the catalog cannot be read or either root record is missing, and ENOSPC from
// ReplaceRecord when a node cannot take the longer name.
int RenameHfsPlusVolume(BlockStore& volume, std::string_view name) {
  auto wide = Utf8ToUtf16(name);
  if (!wide || wide->empty() || wide->size() > 255) return EINVAL;
  Catalog catalog(volume);
  if (!catalog.Open()) return EIO;
  std::optional<Found> thread, folder;
  if (!FindRootRecords(catalog, &thread, &folder) || !thread || !folder) return EIO;
  // The old name is kept so the same key can be recognised in index nodes later.
  const std::u16string old_name = folder->name;

  // The folder record: the new key, then the record's data as it was.
  Node node;
  if (!catalog.ReadNode(folder->node, &node)) return EIO;
  {
    auto records = Records(node);
    if (!records) return EIO;
    const Record& r = (*records)[folder->index];
    auto key = ParseKey(node.data() + r.offset, r.length);
    if (!key) return EIO;
    // The new key, followed by the record's data as it was.
    std::vector<uint8_t> bytes = EncodeKey(kRootParent, *wide);
    bytes.insert(bytes.end(), node.begin() + static_cast<long>(r.offset + key->total),
                 node.begin() + static_cast<long>(r.offset + r.length));
    if (int e = ReplaceRecord(&node, folder->index, bytes); e != 0) return e;
  }
  // When both records share a node, both edits go into the same buffer and the single write after
  // them stores both. ReplaceRecord keeps indices, so thread->index still points at the thread
  // record.
  if (thread->node != folder->node) {
    if (!catalog.WriteNode(folder->node, node)) return EIO;
    if (!catalog.ReadNode(thread->node, &node)) return EIO;
  }
  {
    // The thread record: its key stays, its data names the folder anew.
    auto records = Records(node);
    if (!records) return EIO;
    const Record& r = (*records)[thread->index];
    auto key = ParseKey(node.data() + r.offset, r.length);
    if (!key) return EIO;
    // Keeps the key and the first 8 bytes of data (record type through parent ID), then appends
    // the new length and units.
    std::vector<uint8_t> bytes(node.begin() + static_cast<long>(r.offset),
                               node.begin() + static_cast<long>(r.offset + key->total + 8));
    std::vector<uint8_t> unistr(2 + 2 * wide->size());
    StoreBe16(unistr.data(), static_cast<uint16_t>(wide->size()));
    for (size_t i = 0; i < wide->size(); ++i) StoreBe16(unistr.data() + 2 + 2 * i, (*wide)[i]);
    bytes.insert(bytes.end(), unistr.begin(), unistr.end());
    if (int e = ReplaceRecord(&node, thread->index, bytes); e != 0) return e;
  }
  if (!catalog.WriteNode(thread->node, node)) return EIO;

  // The root folder's key is the smallest of the tree, so index nodes hold it only
  // as the first key along the leftmost path from the root.
  if (catalog.depth() > 1 && catalog.variable_index_keys()) {
    uint32_t n = catalog.root();
    // The walk is bounded by the depth and by 16 levels, and stops at the first node that is not
    // an index node, which is the leaf level.
    for (uint32_t level = 0; level < catalog.depth() && level < 16; ++level) {
      if (!catalog.ReadNode(n, &node) || Kind(node) != kIndexNode) break;
      auto records = Records(node);
      if (!records || records->empty()) return EIO;
      const Record& r = (*records)[0];
      auto key = ParseKey(node.data() + r.offset, r.length);
      if (!key || r.length < key->total + 4) return EIO;
      // An index record is a key followed by a 32-bit child node number; the child is read before
      // the record is replaced.
      uint32_t child = LoadBe32(node.data() + r.offset + key->total);
      if (key->parent == kRootParent && key->name == old_name) {
        std::vector<uint8_t> bytes = EncodeKey(kRootParent, *wide);
        bytes.resize(bytes.size() + 4);
        StoreBe32(bytes.data() + bytes.size() - 4, child);
        if (int e = ReplaceRecord(&node, 0, bytes); e != 0) return e;
        if (!catalog.WriteNode(n, node)) return EIO;
      }
      n = child;
    }
  }
  return 0;
}

}  // namespace sim
