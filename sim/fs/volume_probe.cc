/*
 * Identifies the file system on a block store and renames its volume. ProbeVolume looks in a fixed
 * order: an HFS-family header at byte 1024, then a UFS superblock at 8192, then a FAT boot sector
 * at 0. It returns at the first match with the kind, name, fingerprint and journaling in a
 * VolumeInfo. An HFS wrapper that embeds an HFS Plus volume is reported as the inner volume, along
 * with its byte offset. RenameVolume probes first and dispatches on the kind found, so it can
 * rename only what ProbeVolume recognises. FileSystemType maps each kind to the short type string
 * that callers publish.
 */
#include "sim/fs/volume_probe.h"

#include <cerrno>
#include <cstring>

#include "sim/fs/hfs_catalog.h"

namespace sim {
namespace {

constexpr uint16_t kHfsSignature = 0x4244;
constexpr uint16_t kHfsPlusSignature = 0x482B;
constexpr uint16_t kHfsxSignature = 0x4858;
constexpr uint32_t kJournaledBit = 1u << 13;
constexpr uint64_t kUfsSuperblock = 8192;
constexpr uint32_t kUfsMagic = 0x00011954;

// Drops trailing spaces and NULs only, so a padded FAT label "CAMERA     " becomes "CAMERA" and an
// all-blank label becomes empty.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// MacRoman text of a Pascal string; bytes beyond ASCII become '?'.
std::string PascalText(const uint8_t* p, size_t capacity) {
  // The first byte is the length. Capping it at `capacity` keeps a corrupt length byte inside the
  // field: a length byte of 200 with capacity 27 yields 27 characters.
  size_t n = p[0];
  if (n > capacity) n = capacity;
  std::string out;
  for (size_t i = 0; i < n; ++i) out.push_back(p[1 + i] < 0x80 ? static_cast<char>(p[1 + i]) : '?');
  return out;
}

// Accepts a sector only if it has the 0x55 0xAA trailer, a jump opcode at byte 0, a power-of-two
// sector size from 512 to 4096, a nonzero power-of-two cluster size, nonzero reserved sectors and
// a FAT count of 1 or 2. Any other sector is not reported as FAT.
bool ValidFatBootSector(const uint8_t* b) {
  if (b[510] != 0x55 || b[511] != 0xAA) return false;
  if (b[0] != 0xEB && b[0] != 0xE9) return false;
  uint16_t bytes_per_sector = static_cast<uint16_t>(b[11] | (b[12] << 8));
  uint8_t per_cluster = b[13];
  uint16_t reserved = static_cast<uint16_t>(b[14] | (b[15] << 8));
  if (bytes_per_sector < 512 || bytes_per_sector > 4096 ||
      (bytes_per_sector & (bytes_per_sector - 1)) != 0) {
    return false;
  }
  if (per_cluster == 0 || (per_cluster & (per_cluster - 1)) != 0) return false;
  return reserved != 0 && (b[16] == 1 || b[16] == 2);
}

// A zero 16-bit field at bytes 22–23 selects the FAT32 layout, where the label and serial sit 28
// bytes later than in the FAT12/16 layout.
bool IsFat32(const uint8_t* b) { return b[22] == 0 && b[23] == 0; }

// `header` must be the 512 bytes read at offset 1024 of `volume`. The name comes from the catalog,
// so an unreadable catalog leaves the name empty while the kind is still set.
void ProbeHfsPlus(BlockStore& volume, const uint8_t* header, VolumeInfo* info) {
  uint16_t signature = LoadBe16(header);
  info->kind = signature == kHfsxSignature ? VolumeKind::kHfsx : VolumeKind::kHfsPlus;
  info->journaled = (LoadBe32(header + 4) & kJournaledBit) != 0;
  info->fingerprint = LoadBe32(header + 16);
  info->name = ReadHfsPlusVolumeName(volume).value_or("");
}

// Reads a "LABL" block with version 1 and a big-endian length at byte 8, followed by the text at
// byte 10. A missing or malformed block returns false and leaves `name` untouched.
bool ProbeUfsLabel(BlockStore& volume, std::string* name) {
  uint8_t label[512];
  if (!volume.Read(kUfsLabelOffset, label, sizeof label)) return false;
  if (std::memcmp(label, "LABL", 4) != 0 || LoadBe32(label + 4) != 1) return false;
  size_t n = LoadBe16(label + 8);
  // Rejecting lengths over 255 keeps the read within the 255-byte `text` buffer.
  if (n > 255) return false;
  uint8_t text[255];
  if (!volume.Read(kUfsLabelOffset + 10, text, n)) return false;
  name->assign(reinterpret_cast<const char*>(text), n);
  return true;
}

}  // namespace

// All three HFS kinds share "hfs". kNone, and any kind not listed, gives an empty string.
const char* FileSystemType(VolumeKind kind) {
  switch (kind) {
    case VolumeKind::kHfs:
    case VolumeKind::kHfsPlus:
    case VolumeKind::kHfsx: return "hfs";
    case VolumeKind::kUfs: return "ufs";
    case VolumeKind::kMsdos: return "msdos";
    case VolumeKind::kNone: break;
  }
  return "";
}

VolumeInfo ProbeVolume(BlockStore& volume) {
  VolumeInfo info;
  uint8_t block[512];
  // If this read fails, for example on a store shorter than 1536 bytes, probing falls through to
  // UFS and FAT.
  if (volume.Read(1024, block, sizeof block)) {
    uint16_t signature = LoadBe16(block);
    if (signature == kHfsPlusSignature || signature == kHfsxSignature) {
      ProbeHfsPlus(volume, block, &info);
      return info;
    }
    // A plain HFS volume returns here even when no embedded volume is found, so UFS and FAT are
    // never tried on it.
    if (signature == kHfsSignature) {
      info.kind = VolumeKind::kHfs;
      info.fingerprint = LoadBe32(block + 2);
      // The volume name is a Pascal string of at most 27 characters at byte 36 of the master
      // directory block.
      info.name = PascalText(block + 36, 27);
      uint16_t embedded = LoadBe16(block + 124);
      if (embedded == kHfsPlusSignature || embedded == kHfsxSignature) {
        // The start is the allocation block size times the embedded start block, plus the first
        // allocation block's 512-byte sector. For example, 4096 × 10 + 16 × 512 = 49152.
        uint64_t offset = uint64_t{LoadBe32(block + 20)} * LoadBe16(block + 126) +
                          uint64_t{LoadBe16(block + 28)} * 512;
        uint64_t length = uint64_t{LoadBe32(block + 20)} * LoadBe16(block + 128);
        uint8_t inner[512];
        // The embedded range must lie within the store. It must also be longer than 1536 bytes, so
        // the inner header read at 1024..1536 fits.
        if (offset < volume.Size() && length <= volume.Size() - offset && length > 1536) {
          SubStore sub(volume, offset, length);
          if (sub.Read(1024, inner, sizeof inner) &&
              (LoadBe16(inner) == kHfsPlusSignature || LoadBe16(inner) == kHfsxSignature)) {
            ProbeHfsPlus(sub, inner, &info);
            // embedded_offset is set only when the inner header is confirmed. Otherwise the result
            // stays a plain kHfs with the wrapper's name.
            info.embedded_offset = offset;
          }
        }
      }
      return info;
    }
  }
  uint8_t super[2048];
  if (volume.Read(kUfsSuperblock, super, sizeof super)) {
    uint32_t magic = LoadBe32(super + 1372);
    // The magic is accepted in either byte order. For example, a magic stored little-endian reads
    // back swapped and still matches.
    uint32_t swapped = __builtin_bswap32(magic);
    if (magic == kUfsMagic || swapped == kUfsMagic) {
      info.kind = VolumeKind::kUfs;
      info.fingerprint = LoadBe64(super + 144);  // fs_id
      (void)ProbeUfsLabel(volume, &info.name);
      return info;
    }
  }
  if (volume.Read(0, block, sizeof block) && ValidFatBootSector(block)) {
    info.kind = VolumeKind::kMsdos;
    const uint8_t* label = IsFat32(block) ? block + 71 : block + 43;
    const uint8_t* serial = IsFat32(block) ? block + 67 : block + 39;
    info.fingerprint = LoadBe32(serial);
    std::string name = Trim(std::string(reinterpret_cast<const char*>(label), 11));
    // "NO NAME" is the placeholder label and is reported as no name at all.
    info.name = name == "NO NAME" ? std::string() : name;
  }
  return info;
}

int RenameVolume(BlockStore& volume, std::string_view name) {
  VolumeInfo info = ProbeVolume(volume);
  switch (info.kind) {
    case VolumeKind::kNone: return ENOTSUP;
    case VolumeKind::kHfsPlus:
    case VolumeKind::kHfsx: {
      // An offset of zero means a bare HFS Plus volume. Anything else means the name lives inside
      // the wrapper's embedded volume.
      if (info.embedded_offset == 0) return RenameHfsPlusVolume(volume, name);
      uint8_t mdb[512];
      if (!volume.Read(1024, mdb, sizeof mdb)) return EIO;
      // Only the offset is stored in VolumeInfo, so the embedded length is recomputed from the
      // wrapper exactly as ProbeVolume derived it.
      uint64_t length = uint64_t{LoadBe32(mdb + 20)} * LoadBe16(mdb + 128);
      SubStore sub(volume, info.embedded_offset, length);
      // The inner volume is renamed first. If that fails, the wrapper is left unchanged.
      if (int e = RenameHfsPlusVolume(sub, name); e != 0) return e;
      // The wrapper shows the name too, as far as it can hold it.
      size_t n = std::min<size_t>(name.size(), 27);
      std::memset(mdb + 36, 0, 28);
      mdb[36] = static_cast<uint8_t>(n);
      std::memcpy(mdb + 37, name.data(), n);
      return volume.Write(1024, mdb, sizeof mdb) ? 0 : EIO;
    }
    case VolumeKind::kHfs: {
      // HFS accepts 1 to 27 ASCII characters with no colon. Any other name returns EINVAL before
      // anything is read or written.
      if (name.empty() || name.size() > 27) return EINVAL;
      for (char c : name) {
        if (static_cast<unsigned char>(c) >= 0x80 || c == ':') return EINVAL;
      }
      uint8_t mdb[512];
      if (!volume.Read(1024, mdb, sizeof mdb)) return EIO;
      std::memset(mdb + 36, 0, 28);
      mdb[36] = static_cast<uint8_t>(name.size());
      std::memcpy(mdb + 37, name.data(), name.size());
      if (!volume.Write(1024, mdb, sizeof mdb)) return EIO;
      // The alternate MDB, second-to-last sector, when it is one.
      uint64_t alternate = volume.Size() / 512 * 512 - 1024;
      uint8_t alt[512];
      // The alternate copy is updated only if it carries the HFS signature. If it is unreadable or
      // absent, the rename still succeeds.
      if (volume.Read(alternate, alt, sizeof alt) && LoadBe16(alt) == kHfsSignature) {
        std::memcpy(alt + 36, mdb + 36, 28);
        if (!volume.Write(alternate, alt, sizeof alt)) return EIO;
      }
      return 0;
    }
    case VolumeKind::kUfs: {
      if (name.empty() || name.size() > 255) return EINVAL;
      uint8_t label[512] = {};
      std::memcpy(label, "LABL", 4);
      StoreBe32(label + 4, 1);
      StoreBe16(label + 8, static_cast<uint16_t>(name.size()));
      std::memcpy(label + 10, name.data(), name.size());
      // Only the 10 header bytes plus the name are written, so bytes of the old label beyond the
      // new length stay on disk.
      return volume.Write(kUfsLabelOffset, label, 10 + name.size()) ? 0 : EIO;
    }
    case VolumeKind::kMsdos: {
      // A FAT label is padded with spaces to 11 bytes and uppercased: "card" is stored as "CARD
      // ". A non-ASCII byte returns before the sector is written back.
      if (name.empty() || name.size() > 11) return EINVAL;
      uint8_t boot[512];
      if (!volume.Read(0, boot, sizeof boot)) return EIO;
      uint8_t* label = IsFat32(boot) ? boot + 71 : boot + 43;
      std::memset(label, ' ', 11);
      for (size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (static_cast<unsigned char>(c) >= 0x80) return EINVAL;
        label[i] = static_cast<uint8_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      }
      return volume.Write(0, boot, sizeof boot) ? 0 : EIO;
    }
  }
  // Reached only for a kind value outside the listed cases.
  return ENOTSUP;
}

}  // namespace sim
