#pragma once
// Reading the location partition: the entry of a disk's Apple Partition Map whose
// type is "Mirovane_VolumeLocation", and the OpenFirmware device path stored in that
// partition as NUL-terminated text.
//
// The map comes from a disk anyone may have written, so nothing in it is trusted
// for a count, an offset or a size: the walk stops at the map's own entry count, at
// the map partition's size, at kMaxMapEntries and at the first block that is not a
// map entry; the partition's content is read only up to kMaxDevicePathBytes and must
// end there with a NUL (or with the partition itself), and what it holds must be a
// device path nvram can take as one word.
//
// Plain functions; any thread. Devices are opened read-only through the platform.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/big_endian.h"

// One 512-byte map entry; only the fields read here are named.
struct LocationMapEntryRec {
  Be16 signature;        // 0x504D, "PM"
  Be16 reserved;
  Be32 mapEntryCount;    // entries in the whole map
  Be32 startBlock;       // first 512-byte block of the partition
  Be32 blockCount;       // its length in blocks
  char name[32];
  char type[32];
  uint8_t rest[432];
};
static_assert(sizeof(LocationMapEntryRec) == 512);
static_assert(offsetof(LocationMapEntryRec, mapEntryCount) == 4);
static_assert(offsetof(LocationMapEntryRec, startBlock) == 8);
static_assert(offsetof(LocationMapEntryRec, blockCount) == 12);
static_assert(offsetof(LocationMapEntryRec, type) == 48);

inline constexpr uint16_t kMapEntrySignature = 0x504D;
inline constexpr size_t kMapBlockBytes = 512;
inline constexpr char kMapPartitionType[] = "Apple_partition_map";       // 20 bytes with NUL
inline constexpr char kLocationPartitionType[] = "Mirovane_VolumeLocation";  // 24 bytes with NUL
static_assert(sizeof(kMapPartitionType) == 20 && sizeof(kLocationPartitionType) == 24);

// Entries looked at, the map's own included; far above any map this system writes.
inline constexpr uint32_t kMaxMapEntries = 256;
// The longest device path taken, its NUL included. "boot-device=" + path + ",\\:tbxi"
// stays well inside the 1056 bytes nvram's argument is built in.
inline constexpr size_t kMaxDevicePathBytes = 1024;

// The whole-disk device of a partition's raw device: "/dev/rdisk4s3" gives
// "/dev/rdisk4". None for anything else, a whole disk ("/dev/rdisk4") included.
std::optional<std::string> WholeDiskOfPartition(std::string_view nodePath);

// Whether `text` can stand as a device path in nvram's argument: not empty, printable
// ASCII without spaces, shorter than kMaxDevicePathBytes.
bool IsUsableDevicePath(std::string_view text);

// The device path stored in the location partition of the disk `wholeDiskPath`
// ("/dev/rdisk4"), or none.
std::optional<std::string> ReadLocationPartition(const std::string& wholeDiskPath);
