#pragma once
// Test support: AppleRAID member headers of both forms, written from their layout
// (big-endian fields, the tail form's property list as the kernel's serialiser
// writes it: hexadecimal integers with a size attribute, every value with an ID, and
// repeated values given once and referred to with IDREF), and whole member disks.

#include <cstdint>
#include <string>
#include <vector>

namespace mv_test {

struct AppleRAIDMemberSpec {
  std::string setUUID = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
  std::string setName = "Set";
  int level = 1;             // 0 stripe, 1 mirror (the tail form writes its name)
  std::string levelName;     // tail form: overrides the name written for `level`
  uint32_t memberCount = 2;
  uint32_t memberIndex = 0;
  uint32_t sequence = 5;
  uint64_t chunkSize = 32768;
  // The head form stores the whole set's chunks; the tail form a member's own.
  uint64_t chunkCount = 64;
  uint64_t setSize = 0;      // tail form: 0 gives chunk size times chunks
  bool useIDREF = true;      // tail form: members' UUIDs and repeats through IDREF
};

// 4096 bytes: the header at the start of an "Apple_Boot_RAID" member.
std::string AppleRAIDHeadHeader(const AppleRAIDMemberSpec& spec);
// The tail form's property list text.
std::string AppleRAIDPList(const AppleRAIDMemberSpec& spec);
// 4096 bytes: the header at the end of an "Apple_RAID" member, with `plist` in its
// list field (cut to the field) and the set UUID as text.
std::string AppleRAIDTailHeader(const AppleRAIDMemberSpec& spec, const std::string& plist);

// Writes block 0 and an Apple Partition Map with 512-byte blocks straight to `image`
// (entry 0 is the map, 63 blocks at block 1).
struct MapEntrySpec {
  uint32_t first, blocks;
  std::string type;
  std::string name;
};
void WriteApplePartitionMap(const std::string& image, uint64_t imageBytes,
                            const std::vector<MapEntrySpec>& entries);

// Raw image access.
void WriteImageBytes(const std::string& image, uint64_t offset, const std::string& bytes);
std::string ReadImageBytes(const std::string& image, uint64_t offset, size_t length);
// A recognisable pattern for `length` bytes, different for each `seed`.
std::string PatternBytes(uint32_t seed, size_t length);

}  // namespace mv_test
