/*
 * Builds AppleRAID member headers, their property list and Apple Partition Map blocks byte by byte
 * for tests, and reads and writes raw image files. Header fields are stored big-endian through
 * Put32 and Put64 into zero-filled 4096-byte strings, so any field left unset reads as zero.
 * AppleRAIDPList's text is meant to be handed to AppleRAIDTailHeader, and WriteApplePartitionMap
 * writes through WriteImageBytes, so the image file must already exist at its full size.
 */
#include "tool/disks/testing/apple_raid_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/big_endian.h"
#include "tool/disks/disk_layout.h"

namespace mv_test {
namespace {

// Writes at byte offset `at` of the string's own buffer; every caller here keeps at + 8 well
// inside 4096.
void Put32(std::string* s, size_t at, uint32_t v) {
  StoreBe32(reinterpret_cast<uint8_t*>(s->data()) + at, v);
}
void Put64(std::string* s, size_t at, uint64_t v) {
  StoreBe64(reinterpret_cast<uint8_t*>(s->data()) + at, v);
}
// Lowercase digits with a 0x prefix and no padding: 32768 gives "0x8000".
std::string Hex(uint64_t v) {
  char buffer[32];
  std::snprintf(buffer, sizeof(buffer), "0x%llx", static_cast<unsigned long long>(v));
  return buffer;
}
// Member i's UUID: the set's with its last digit changed.
std::string MemberUUID(const AppleRAIDMemberSpec& spec, uint32_t i) {
  std::string u = spec.setUUID;
  // Member 2 of a set whose UUID ends in 9 gets the same text ending in 2; an empty UUID stays
  // empty.
  if (!u.empty()) u.back() = "0123456789ABCDEF"[i % 16];
  return u;
}

}  // namespace

std::string AppleRAIDHeadHeader(const AppleRAIDMemberSpec& spec) {
  std::string h(4096, '\0');
  // Sixteen bytes: the fifteen characters and their terminating zero.
  std::memcpy(h.data(), "AppleRAIDHeader", 16);
  Put32(&h, 20, 0x00010000);
  Put32(&h, 24, spec.sequence);
  Put32(&h, 28, static_cast<uint32_t>(spec.level));
  // The raw UUID: the hexadecimal digits of the text.
  std::string digits;
  for (char c : spec.setUUID) if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  // Dashes are dropped and the digits taken in pairs until 16 bytes are filled or fewer than two
  // digits remain; any bytes not reached stay zero.
  for (size_t i = 0; i < 16 && 2 * i + 1 < digits.size(); ++i) {
    h[32 + i] = static_cast<char>(std::stoi(digits.substr(2 * i, 2), nullptr, 16));
  }
  // A name of 32 bytes or more fills the field with no terminating zero.
  std::memcpy(h.data() + 48, spec.setName.data(), std::min<size_t>(spec.setName.size(), 32));
  Put32(&h, 80, spec.memberCount);
  Put32(&h, 84, spec.memberIndex);
  Put32(&h, 88, static_cast<uint32_t>(spec.chunkSize));
  Put32(&h, 92, static_cast<uint32_t>(spec.chunkCount));
  return h;
}

std::string AppleRAIDPList(const AppleRAIDMemberSpec& spec) {
  // IDs count up in the order values are written, with keys in alphabetical order. With the
  // defaults: dict 0, ChunkCount 1 through MemberUUID 6, Members array 7, member 0 as IDREF 6,
  // member 1 as ID 8, SequenceNumber 9, SetName 10, SetUUID 11, VolumeName as IDREF 10.
  int id = 0;
  auto next = [&] { return std::to_string(id++); };
  const std::string level =
      !spec.levelName.empty() ? spec.levelName : spec.level == 0 ? "Stripe" : "Mirror";
  std::string out = "<dict ID=\"" + next() + "\">";
  auto integer = [&](const char* key, int bits, uint64_t v) {
    out += std::string("<key>") + key + "</key><integer size=\"" + std::to_string(bits) +
           "\" ID=\"" + next() + "\">" + Hex(v) + "</integer>";
  };
  auto string = [&](const char* key, const std::string& v) {
    const std::string n = next();
    out += std::string("<key>") + key + "</key><string ID=\"" + n + "\">" + v + "</string>";
    return n;
  };
  integer("AppleRAID-ChunkCount", 64, spec.chunkCount);
  integer("AppleRAID-ChunkSize", 64, spec.chunkSize);
  integer("AppleRAID-HeaderVersion", 32, 0x20000);
  string("AppleRAID-LevelName", level);
  integer("AppleRAID-MemberIndex", 32, spec.memberIndex);
  const std::string ownID = string("AppleRAID-MemberUUID", MemberUUID(spec, spec.memberIndex));
  out += "<key>AppleRAID-Members</key><array ID=\"" + next() + "\">";
  for (uint32_t i = 0; i < spec.memberCount; ++i) {
    if (i == spec.memberIndex && spec.useIDREF) {
      out += "<string IDREF=\"" + ownID + "\"/>";
    } else {
      out += "<string ID=\"" + next() + "\">" + MemberUUID(spec, i) + "</string>";
    }
  }
  out += "</array>";
  integer("AppleRAID-SequenceNumber", 32, spec.sequence);
  const std::string nameID = string("AppleRAID-SetName", spec.setName);
  string("AppleRAID-SetUUID", spec.setUUID);
  if (spec.useIDREF) {
    // A repeated value: the set's name again, by reference.
    out += "<key>AppleRAID-VolumeName</key><string IDREF=\"" + nameID + "\"/>";
  }
  out += "</dict>";
  return out;
}

std::string AppleRAIDTailHeader(const AppleRAIDMemberSpec& spec, const std::string& plist) {
  std::string h(4096, '\0');
  std::memcpy(h.data(), "AppleRAIDHeader", 16);
  std::memcpy(h.data() + 16, spec.setUUID.data(), std::min<size_t>(spec.setUUID.size(), 64));
  // Only a stripe multiplies by its members: defaults give 32768 × 64 × 1 = 2097152 bytes, while a
  // two-member stripe gives 4194304.
  const uint64_t members = spec.level == 0 ? spec.memberCount : 1;
  Put64(&h, 144, spec.setSize != 0 ? spec.setSize : spec.chunkSize * spec.chunkCount * members);
  // 152 + 3944 = 4096, so the list runs to the header's end; a list that long has no terminating
  // zero.
  std::memcpy(h.data() + 152, plist.data(), std::min<size_t>(plist.size(), 3944));
  return h;
}

void WriteApplePartitionMap(const std::string& image, uint64_t imageBytes,
                            const std::vector<MapEntrySpec>& entries) {
  // Block 0 and 63 map blocks; the whole 32 KiB is written, so map blocks past the last entry
  // become zero.
  std::string head(512 * 64, '\0');
  InitializeBlock0Rec(head.data(), imageBytes, 512);
  for (uint32_t i = 0; i < entries.size(); ++i) {
    auto* e = reinterpret_cast<Partition*>(head.data() + 512 * (1 + i));
    // Entry i goes to block 1 + i, each told the total entry count and its size in bytes.
    InitializePartitionMapEntry(e, static_cast<uint32_t>(entries.size()), entries[i].first,
                                uint64_t{entries[i].blocks} * 512, 512, entries[i].name.c_str(),
                                entries[i].type.c_str());
  }
  WriteImageBytes(image, 0, head);
}

void WriteImageBytes(const std::string& image, uint64_t offset, const std::string& bytes) {
  // Opened without O_CREAT; the descriptor is closed before either error is thrown.
  const int fd = ::open(image.c_str(), O_WRONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  const ssize_t n = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset));
  ::close(fd);
  if (n != static_cast<ssize_t>(bytes.size())) throw std::runtime_error("short write");
}

std::string ReadImageBytes(const std::string& image, uint64_t offset, size_t length) {
  std::string out(length, '\0');
  const int fd = ::open(image.c_str(), O_RDONLY);
  if (fd < 0) throw std::runtime_error("cannot open " + image);
  const ssize_t n = ::pread(fd, out.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  // Reading past the end of the image returns fewer bytes and throws.
  if (n != static_cast<ssize_t>(length)) throw std::runtime_error("short read");
  return out;
}

std::string PatternBytes(uint32_t seed, size_t length) {
  std::string out(length, '\0');
  // The seed is mixed once before the loop; each byte is bits 16 to 23 of the state after one
  // multiply-add step, so the same seed always gives the same bytes.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < length; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>(x >> 16);
  }
  return out;
}

}  // namespace mv_test
