#pragma once
// The records of a kernel extension cache file (version 1), all integers big-endian:
// the 32-byte header, then one 32-byte entry per extension (its property list's file
// description, then its executable's), then the data the descriptions point at.

#include <cstddef>
#include <cstdint>

#include "platform/big_endian.h"

inline constexpr uint32_t kMKextMagic = 0x4D4B5854;      // 'MKXT'
inline constexpr uint32_t kMKextSignature = 0x4D4F5358;  // 'MOSX'
inline constexpr uint32_t kMKextVersion = 0x01008000;
inline constexpr uint32_t kMKextCPUAny = 0xFFFFFFFF;     // -1
inline constexpr uint32_t kMKextCPUPowerPC = 18;

// One part of an extension. All four fields 0: the part is absent. A compressed size
// of 0 with a real size: the part is stored as it is, real size bytes at the offset.
struct mkext_file {
  Be32 offset;          // from the start of the file
  Be32 compsize;
  Be32 realsize;
  Be32 modifiedsecs;
};
static_assert(sizeof(mkext_file) == 16);
static_assert(offsetof(mkext_file, offset) == 0);
static_assert(offsetof(mkext_file, compsize) == 4);
static_assert(offsetof(mkext_file, realsize) == 8);
static_assert(offsetof(mkext_file, modifiedsecs) == 12);

struct mkext_kext {
  mkext_file plist;
  mkext_file module;
};
static_assert(sizeof(mkext_kext) == 32);
static_assert(offsetof(mkext_kext, module) == 16);

struct mkext_header {
  Be32 magic;
  Be32 signature;
  Be32 length;
  Be32 adler32;    // of the bytes from offset 16 to the end
  Be32 version;
  Be32 numkexts;
  Be32 cputype;
  Be32 cpusubtype;
};
static_assert(sizeof(mkext_header) == 32);
static_assert(offsetof(mkext_header, length) == 8);
static_assert(offsetof(mkext_header, adler32) == 12);
static_assert(offsetof(mkext_header, version) == 16);
static_assert(offsetof(mkext_header, numkexts) == 20);
static_assert(offsetof(mkext_header, cputype) == 24);
static_assert(offsetof(mkext_header, cpusubtype) == 28);

inline bool IsAbsentPart(const mkext_file& f) {
  return f.offset.get() == 0 && f.compsize.get() == 0 && f.realsize.get() == 0 &&
         f.modifiedsecs.get() == 0;
}
// Bytes a present part takes in the file.
inline uint64_t StoredSize(const mkext_file& f) {
  return f.compsize.get() != 0 ? f.compsize.get() : f.realsize.get();
}
