/*
 * Keeps a kernel extension cache as one owned byte block and changes it only by rebuilding.
 * ValidateMKextCache checks a whole block (header fields, table bounds, each part's extent, no
 * overlaps, the Adler-32) before Adopt copies it in; every later block comes from Rebuild. Find,
 * remove and add read each entry's property list through ExpandPart to learn its identifier. They
 * collect the kept extensions as Sources pointing into the current block, append any new one, and
 * hand the list to Rebuild. Rebuild copies every stored part back to back and swaps the block in
 * only after the copy.
 */
#include "tool/bootmedia/mkext_cache.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <utility>

#include "tool/bootmedia/lzss.h"

namespace {

// Both sizes are 64-bit, so table and part arithmetic on 32-bit counts and offsets read from a
// file cannot wrap.
constexpr uint64_t kHeaderSize = sizeof(mkext_header);
constexpr uint64_t kEntrySize = sizeof(mkext_kext);

const mkext_header* HeaderOf(const uint8_t* data) {
  return reinterpret_cast<const mkext_header*>(data);
}

// A present part's bytes lie in [first, first + size) of the data area.
struct Extent {
  uint64_t first;
  uint64_t size;
};

// An absent part is accepted without being recorded. A present part needs a nonzero real size,
// both sizes within kMaxMKextPartSize, and its stored bytes (compsize, or realsize when compsize
// is 0) wholly between dataStart and len. Its extent is then recorded for the overlap check.
// offset > len is tested before len - offset so the subtraction cannot wrap: with len 1000, offset
// 900 and 200 stored bytes, 200 > 100 refuses it.
bool CheckPart(const mkext_file& f, uint64_t dataStart, uint64_t len, std::vector<Extent>* extents) {
  if (IsAbsentPart(f)) return true;
  const uint64_t offset = f.offset.get();
  const uint64_t comp = f.compsize.get();
  const uint64_t real = f.realsize.get();
  if (real == 0 || real > kMaxMKextPartSize || comp > kMaxMKextPartSize) return false;
  const uint64_t stored = comp != 0 ? comp : real;
  if (offset < dataStart || offset > len || stored > len - offset) return false;
  extents->push_back({offset, stored});
  return true;
}

// The expanded bytes of a present part, or false when they cannot be had: a stored
// part as it lies, a compressed one expanding to exactly its real size.
bool ExpandPart(const uint8_t* block, const mkext_file& f, std::unique_ptr<uint8_t[]>* out,
                const uint8_t** bytes, size_t* size) {
  // Reads at the recorded offset, so the block must have passed ValidateMKextCache, which also
  // keeps realsize within kMaxMKextPartSize.
  if (IsAbsentPart(f)) return false;
  const uint8_t* at = block + f.offset.get();
  const size_t real = f.realsize.get();
  if (f.compsize.get() == 0) {
    *bytes = at;
    *size = real;
    return true;
  }
  // A compressed part expands into a fresh buffer of exactly realsize bytes owned by *out, which
  // the caller keeps alive while *bytes is used. A short result, or a full one with the overflow
  // flag set, refuses the part.
  out->reset(new (std::nothrow) uint8_t[real]);
  if (!*out) return false;
  bool overflow = false;
  if (decompress_lzss(out->get(), real, at, f.compsize.get(), &overflow) != real || overflow) {
    return false;
  }
  *bytes = out->get();
  *size = real;
  return true;
}

}  // namespace

// Precondition len >= 16. The first 16 bytes, the checksum field among them, are left out, so the
// sum can be stored in the header after it is computed. zlib's adler32 takes a uInt length, so the
// range is fed in chunks of at most 2^30 bytes, with the running sum carried across chunks.
uint32_t CalculateMKextChecksum(const uint8_t* data, size_t len) {
  uLong sum = adler32(0L, Z_NULL, 0);
  const uint8_t* p = data + 16;
  size_t left = len - 16;
  while (left > 0) {  // zlib takes 32-bit lengths
    const uInt chunk = static_cast<uInt>(std::min<size_t>(left, 1u << 30));
    sum = adler32(sum, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(sum);
}

bool ValidateMKextCache(const uint8_t* data, size_t len, uint32_t count) {
  // Checks run from cheapest to costliest: size bounds, header fields, table, parts and overlaps,
  // and the Adler-32 over the whole block only when all else holds.
  if (data == nullptr || len < kHeaderSize || len > kMaxMKextCacheSize) return false;
  const mkext_header& h = *HeaderOf(data);
  const uint32_t cpu = h.cputype.get();
  if (h.magic.get() != kMKextMagic || h.signature.get() != kMKextSignature ||
      h.length.get() != len || h.version.get() != kMKextVersion ||
      (cpu != kMKextCPUAny && cpu != kMKextCPUPowerPC)) {
    return false;
  }
  const uint64_t n = h.numkexts.get();
  // count 0 accepts any number of entries; AddMKextToCacheWithBuffer passes 1 to demand a
  // single-extension cache.
  if (count != 0 && n != count) return false;
  // Computed in 64 bits: a count of 0x08000000 with 32-byte entries gives 2^32, which would wrap
  // to 0 in 32 bits but here simply exceeds len.
  const uint64_t dataStart = kHeaderSize + n * kEntrySize;
  if (dataStart > len) return false;
  std::vector<Extent> extents;
  // At most two extents per entry, one for each present part.
  extents.reserve(static_cast<size_t>(n) * 2);
  const auto* entries = reinterpret_cast<const mkext_kext*>(data + kHeaderSize);
  for (uint64_t i = 0; i < n; ++i) {
    if (!CheckPart(entries[i].plist, dataStart, len, &extents) ||
        !CheckPart(entries[i].module, dataStart, len, &extents)) {
      return false;
    }
  }
  // Once sorted by start, overlap means one extent ending after the next one starts: [100,150)
  // followed by a part at 149 is refused, one at 150 passes.
  std::sort(extents.begin(), extents.end(),
            [](const Extent& a, const Extent& b) { return a.first < b.first; });
  for (size_t i = 1; i < extents.size(); ++i) {
    if (extents[i - 1].first + extents[i - 1].size > extents[i].first) return false;
  }
  return h.adler32.get() == CalculateMKextChecksum(data, len);
}

const mkext_header* TMKextCacheBuffer::Header() const { return HeaderOf(buffer_.get()); }

// No bound check: index must be below numkexts of a loaded block.
const mkext_kext* TMKextCacheBuffer::Entry(size_t index) const {
  return reinterpret_cast<const mkext_kext*>(buffer_.get() + kHeaderSize) + index;
}

uint32_t TMKextCacheBuffer::ReturnExtensionCount() const {
  return buffer_ ? Header()->numkexts.get() : 0;
}

const uint8_t* TMKextCacheBuffer::GetBufferAndSize(size_t* len) const {
  *len = length_;
  return buffer_.get();
}

bool TMKextCacheBuffer::Adopt(const uint8_t* data, size_t len) {
  // Validates the caller's bytes before any copy; on failure buffer_ and length_ stay as they
  // were, which InitWithBuffer has already cleared.
  if (!ValidateMKextCache(data, len, 0)) return false;
  std::unique_ptr<uint8_t[]> copy(new (std::nothrow) uint8_t[len]);
  if (!copy) return false;
  std::memcpy(copy.get(), data, len);
  buffer_ = std::move(copy);
  length_ = len;
  return true;
}

bool TMKextCacheBuffer::InitWithBuffer(const uint8_t* data, size_t len) {
  // Cleared first so a refused buffer leaves nothing loaded rather than the previous cache.
  buffer_.reset();
  length_ = 0;
  return Adopt(data, len);
}

bool TMKextCacheBuffer::ReadEntryIdentity(size_t index, std::string* identifier,
                                          std::string* version) const {
  // expanded owns a compressed property list's expansion and must outlive the parse that reads
  // bytes.
  std::unique_ptr<uint8_t[]> expanded;
  const uint8_t* bytes = nullptr;
  size_t size = 0;
  return ExpandPart(buffer_.get(), Entry(index)->plist, &expanded, &bytes, &size) &&
         ExtractBundleIdentifierAndVersionFromPList(bytes, size, identifier, version);
}

bool TMKextCacheBuffer::FindMKextWithBundleIdentifier(std::string_view bundleIdentifier,
                                                      std::string* version, size_t* index) const {
  if (!buffer_) return false;
  const uint32_t n = Header()->numkexts.get();
  // Walks in table order, so the first match wins; the version is parsed only when the caller asks
  // for it.
  for (uint32_t i = 0; i < n; ++i) {
    std::string identifier;
    std::string entryVersion;
    // An entry that cannot be read is passed over: stopping there would hide the
    // entries behind it, and an addition would then put a second copy in.
    if (!ReadEntryIdentity(i, &identifier, version != nullptr ? &entryVersion : nullptr)) continue;
    if (identifier != bundleIdentifier) continue;
    if (version != nullptr) *version = std::move(entryVersion);
    if (index != nullptr) *index = i;
    return true;
  }
  return false;
}

std::vector<TMKextCacheBuffer::Source> TMKextCacheBuffer::SourcesWithout(
    std::string_view dropIdentifier) const {
  std::vector<Source> sources;
  // Requires a loaded block. The reserve leaves room for the one entry an addition appends.
  const uint32_t n = Header()->numkexts.get();
  sources.reserve(n + 1);
  for (uint32_t i = 0; i < n; ++i) {
    // With an empty identifier nothing is dropped and no property list is parsed; an entry whose
    // list cannot be read is always kept.
    if (!dropIdentifier.empty()) {
      std::string identifier;
      if (ReadEntryIdentity(i, &identifier, nullptr) && identifier == dropIdentifier) continue;
    }
    const mkext_kext& e = *Entry(i);
    // These pointers are valid until buffer_ is replaced. For an absent part the pointer is never
    // read, because Rebuild's place returns before copying.
    sources.push_back({e, buffer_.get() + e.plist.offset.get(), buffer_.get() + e.module.offset.get()});
  }
  return sources;
}

bool TMKextCacheBuffer::Rebuild(const std::vector<Source>& sources) {
  // Total size in 64 bits: header, one table entry per source, and each present part's stored
  // size. It is checked against kMaxMKextCacheSize before allocating, which keeps the uint32 casts
  // of len and offsets below exact.
  uint64_t len = kHeaderSize + kEntrySize * sources.size();
  for (const Source& s : sources) {
    if (!IsAbsentPart(s.entry.plist)) len += StoredSize(s.entry.plist);
    if (!IsAbsentPart(s.entry.module)) len += StoredSize(s.entry.module);
  }
  if (len > kMaxMKextCacheSize) return false;
  std::unique_ptr<uint8_t[]> block(new (std::nothrow) uint8_t[len]);
  if (!block) return false;
  // Zeroing header and table leaves no uninitialised bytes there; the data area is filled
  // completely by the parts laid back to back.
  std::memset(block.get(), 0, kHeaderSize + kEntrySize * sources.size());
  // The loaded header supplies magic, signature, version and CPU type; length, count and checksum
  // are overwritten next, so a loaded block is required.
  std::memcpy(block.get(), buffer_.get(), kHeaderSize);
  auto* header = reinterpret_cast<mkext_header*>(block.get());
  header->length.set(static_cast<uint32_t>(len));
  header->numkexts.set(static_cast<uint32_t>(sources.size()));
  auto* entries = reinterpret_cast<mkext_kext*>(block.get() + kHeaderSize);
  uint64_t at = kHeaderSize + kEntrySize * sources.size();
  // Copies a part description and, for a present part, its stored bytes at the running offset,
  // rewriting offset. With two entries the data starts at 32 + 2*32 = 96: a 200-byte plist lands
  // at 96, a 300-byte module at 296, and the next part at 596.
  auto place = [&](mkext_file* to, const mkext_file& from, const uint8_t* bytes) {
    *to = from;
    if (IsAbsentPart(from)) return;
    const uint64_t size = StoredSize(from);
    std::memcpy(block.get() + at, bytes, size);
    to->offset.set(static_cast<uint32_t>(at));
    at += size;
  };
  for (size_t i = 0; i < sources.size(); ++i) {
    place(&entries[i].plist, sources[i].entry.plist, sources[i].plist);
    place(&entries[i].module, sources[i].entry.module, sources[i].module);
  }
  // The checksum is set last, once every byte it covers is in place.
  header->adler32.set(CalculateMKextChecksum(block.get(), len));
  // The old block is freed only here; sources may point into it, so replacing it earlier would
  // leave them dangling.
  buffer_ = std::move(block);
  length_ = len;
  return true;
}

bool TMKextCacheBuffer::RemoveMKextFromCache(std::string_view bundleIdentifier) {
  // An empty identifier is refused, since SourcesWithout takes empty to mean that nothing is
  // dropped.
  if (!buffer_ || bundleIdentifier.empty()) return false;
  // When the identifier is not present this returns true without rebuilding, so the block stays
  // byte for byte the same.
  if (!FindMKextWithBundleIdentifier(bundleIdentifier, nullptr, nullptr)) return true;
  return Rebuild(SourcesWithout(bundleIdentifier));
}

namespace {

// The part of `size` bytes as it is kept: compressed when that saves room, else as it
// is. Absent when `size` is 0.
bool PackPart(const uint8_t* bytes, size_t size, uint32_t time, mkext_file* part,
              std::unique_ptr<uint8_t[]>* packed, const uint8_t** stored) {
  *part = mkext_file{};
  // Size 0 leaves the zeroed description (an absent part) and does not touch *stored.
  if (size == 0) return true;
  if (size > kMaxMKextPartSize) return false;
  packed->reset(new (std::nothrow) uint8_t[size]);
  if (!*packed) return false;
  // The output is one byte shorter than the input, so compression counts only when it saves at
  // least a byte. A null return means it did not fit: with 4000 random bytes the part keeps
  // compsize 0 and is stored as it is.
  const uint8_t* end = compress_lzss(packed->get(), size - 1, bytes, size);
  part->realsize.set(static_cast<uint32_t>(size));
  part->modifiedsecs.set(time);
  if (end == nullptr) {  // no smaller: stored as it is
    *stored = bytes;
  } else {
    part->compsize.set(static_cast<uint32_t>(end - packed->get()));
    *stored = packed->get();
  }
  return true;
}

}  // namespace

bool TMKextCacheBuffer::AddKextToCacheWithBuffers(const uint8_t* plist, size_t plistLen,
                                                  uint32_t plistTime, const uint8_t* module,
                                                  size_t moduleLen, uint32_t moduleTime) {
  // A null module is allowed only with length 0, which gives an extension without executable.
  if (!buffer_ || plist == nullptr || plistLen == 0 || (module == nullptr && moduleLen != 0)) {
    return false;
  }
  std::string identifier;
  // The identifier decides which existing entries are replaced, so an unreadable or empty one
  // refuses the addition.
  if (!ExtractBundleIdentifierAndVersionFromPList(plist, plistLen, &identifier, nullptr) ||
      identifier.empty()) {
    return false;
  }
  // packedPlist and packedModule must outlive Rebuild, because added's part pointers may point
  // into them.
  Source added{};
  std::unique_ptr<uint8_t[]> packedPlist;
  std::unique_ptr<uint8_t[]> packedModule;
  if (!PackPart(plist, plistLen, plistTime, &added.entry.plist, &packedPlist, &added.plist) ||
      !PackPart(module, moduleLen, moduleTime, &added.entry.module, &packedModule, &added.module)) {
    return false;
  }
  // Entries with the same identifier are dropped and the new one is appended, so it always ends up
  // last in table order.
  std::vector<Source> sources = SourcesWithout(identifier);
  sources.push_back(added);
  return Rebuild(sources);
}

bool TMKextCacheBuffer::AddMKextToCacheWithBuffer(const uint8_t* mkext, size_t len) {
  if (!buffer_ || !ValidateMKextCache(mkext, len, 1)) return false;
  // single owns the copy its entry's part pointers refer to and lives until Rebuild has copied
  // them.
  TMKextCacheBuffer single;
  std::string identifier;
  if (!single.Adopt(mkext, len) || !single.ReadEntryIdentity(0, &identifier, nullptr) ||
      identifier.empty()) {
    return false;
  }
  const mkext_kext& e = *single.Entry(0);
  std::vector<Source> sources = SourcesWithout(identifier);
  sources.push_back({e, single.buffer_.get() + e.plist.offset.get(),
                     single.buffer_.get() + e.module.offset.get()});
  return Rebuild(sources);
}
