#pragma once
// Reading the headers AppleRAID keeps on its members, as far as taking a member over
// needs them. Two forms exist: a 4096-byte header at the start of an
// "Apple_Boot_RAID" partition with every value in fixed fields, and a 4096-byte
// header at the end of an "Apple_RAID" partition whose values (but the UUID and the
// set size) sit in an XML property list written by the kernel's serialiser, which
// writes repeated values once with ID="n" and refers to them with IDREF="n".
//
// Everything here works on bytes already read; nothing touches a device. All input
// is untrusted: every search is bounded by its field, every number is checked
// before a caller can use it for a size or an offset, and a header that fails any
// check describes no member (the caller then leaves the partition alone).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "framework/mac_types.h"
#include "platform/big_endian.h"

inline constexpr size_t kAppleRAIDHeaderBytes = 4096;
inline constexpr char kAppleRAIDSignature[] = "AppleRAIDHeader";
inline constexpr uint32_t kAppleRAIDHeaderVersion = 0x00010000;
inline constexpr uint32_t kAppleRAIDMaxMembers = 16;
// Chunk sizes taken over: a power of two from one 512-byte block to 1 GiB.
inline constexpr uint64_t kAppleRAIDMinChunk = 512;
inline constexpr uint64_t kAppleRAIDMaxChunk = uint64_t{1} << 30;

// The header at the start of an "Apple_Boot_RAID" member (big-endian).
struct AppleRAIDHeader {
  char signature[16];
  uint8_t reserved0[4];
  Be32 headerVersion;
  Be32 sequenceNumber;
  Be32 raidLevel;  // 0 stripe, 1 mirror
  uint8_t setUUID[16];
  char setName[32];
  Be32 memberCount;
  Be32 memberIndex;
  Be32 chunkSize;
  Be32 chunkCount;  // of the whole set
  uint8_t rest[4000];
};
static_assert(sizeof(AppleRAIDHeader) == kAppleRAIDHeaderBytes);
static_assert(offsetof(AppleRAIDHeader, headerVersion) == 20);
static_assert(offsetof(AppleRAIDHeader, sequenceNumber) == 24);
static_assert(offsetof(AppleRAIDHeader, raidLevel) == 28);
static_assert(offsetof(AppleRAIDHeader, setUUID) == 32);
static_assert(offsetof(AppleRAIDHeader, setName) == 48);
static_assert(offsetof(AppleRAIDHeader, memberCount) == 80);
static_assert(offsetof(AppleRAIDHeader, memberIndex) == 84);
static_assert(offsetof(AppleRAIDHeader, chunkSize) == 88);
static_assert(offsetof(AppleRAIDHeader, chunkCount) == 92);

inline constexpr size_t kAppleRAIDUUIDTextBytes = 64;
inline constexpr size_t kAppleRAIDPListBytes = 3944;

// The header at the end of an "Apple_RAID" member (big-endian).
struct AppleRAIDHeaderV2 {
  char signature[16];
  char setUUIDText[kAppleRAIDUUIDTextBytes];
  uint8_t reserved0[64];
  Be64 setSize;
  char plist[kAppleRAIDPListBytes];
};
static_assert(sizeof(AppleRAIDHeaderV2) == kAppleRAIDHeaderBytes);
static_assert(offsetof(AppleRAIDHeaderV2, setUUIDText) == 16);
static_assert(offsetof(AppleRAIDHeaderV2, setSize) == 144);
static_assert(offsetof(AppleRAIDHeaderV2, plist) == 152);

// What one member says of itself and its set (host byte order, packed at the
// offsets of the record the conversion code has always used).
#pragma pack(push, 1)
struct AppleRAID_InfoRec {
  uint64_t volumeID;  // from the set UUID
  char setName[64];   // NUL-terminated, at most 63 characters
  uint32_t raidLevel; // 0 stripe, 1 mirror
  uint64_t setSize;   // bytes
  uint32_t memberIndex;
  uint32_t memberCount;
  uint32_t sequenceNumber;
  uint64_t chunkSize;   // bytes
  uint64_t chunkCount;  // of the whole set (a stripe's per-member count times the members)
};
#pragma pack(pop)
static_assert(sizeof(AppleRAID_InfoRec) == 112);
static_assert(offsetof(AppleRAID_InfoRec, raidLevel) == 72);
static_assert(offsetof(AppleRAID_InfoRec, setSize) == 76);
static_assert(offsetof(AppleRAID_InfoRec, memberIndex) == 84);
static_assert(offsetof(AppleRAID_InfoRec, memberCount) == 88);
static_assert(offsetof(AppleRAID_InfoRec, sequenceNumber) == 92);
static_assert(offsetof(AppleRAID_InfoRec, chunkSize) == 96);
static_assert(offsetof(AppleRAID_InfoRec, chunkCount) == 104);

// Byte offset, inside the partition, of the header at the end of a member of
// `partitionBytes`: the last whole 4096 bytes. Null when the partition is smaller.
std::optional<uint64_t> AppleRAIDTailHeaderOffset(uint64_t partitionBytes);

// Each fills `info` (zeroed first) from 4096 header bytes and answers whether they
// describe a usable member. The set's numbers are checked as ValidAppleRAIDInfo says.
bool ReadAppleRAID_V1_Header(const uint8_t* header, size_t length, AppleRAID_InfoRec* info);
bool ReadAppleRAID_V2_Header(const uint8_t* header, size_t length, AppleRAID_InfoRec* info);

// The values of the property list: level, members, index, sequence number (optional),
// chunk size and count, set name. `text` need not be terminated; the list ends at
// the first NUL or at `length`.
bool ExtractValuesFromAppleRAID_V2_PList(const char* text, size_t length, AppleRAID_InfoRec* info);

// Limits of the ID/IDREF expansion: no more substitutions and no longer text than
// these (the list itself is at most 3944 bytes).
inline constexpr int kMaxIDREFSubstitutions = 256;
inline constexpr size_t kMaxExpandedPListBytes = 65536;

// The text with every IDREF="n" element replaced by a copy of the element that
// carries ID="n". Nullopt when a reference names no definition, a definition
// itself refers to something (it could refer to itself), an element is not closed,
// or a limit above is passed. A text without references comes back unchanged.
std::optional<std::string> RemoveIDREF_FromXML_Buffer(std::string_view text);

// One substitution: the text before `refStart`, then [defStart, defEnd], then the
// text after `refEnd` (both ends inclusive). Nullopt for positions out of order or
// outside the text, or a result above kMaxExpandedPListBytes.
std::optional<std::string> PerformIDREF_Substitution(std::string_view text, size_t refStart,
                                                     size_t refEnd, size_t defStart,
                                                     size_t defEnd);

// The numbers of a member that conversion relies on: level 0 or 1; 1 to 16 members;
// index below the count; chunk size a power of two from 512 bytes to 1 GiB; a chunk
// count of at least one chunk per member and, for a stripe, a whole number of
// chunks per member.
bool ValidAppleRAIDInfo(const AppleRAID_InfoRec& info);

// The data blocks of one member: a stripe's chunks per member (a mirror's chunk
// count) times the chunk size, in blocks of `blockSize`. Nullopt when that is not a
// whole number of blocks, below one block, or beyond 32-bit block numbers.
std::optional<uint32_t> AppleRAIDMemberDataBlocks(const AppleRAID_InfoRec& info, uint32_t blockSize);
