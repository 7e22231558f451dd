#pragma once
// The disk status partition as the machine's driver reads and writes it, written from
// the layout itself and independent of the tool's map engine: where the two disagree,
// a test notices.
//
// Layout (big-endian): the partition of type "Apple_Boot_Mirovane_Status" (or the
// version-1 "Mirovane_Status") holds two copies of the status area, copy A at byte 0
// and copy B at byte 13824. A copy is a 36-byte header (version, sequence number,
// disk identifier, 16 zero bytes, entry count) and 64 records of 208 bytes; record i
// belongs to map entry i. The copy with the newer sequence number is current: A when
// a > b except a = 0xFFFFFFFF with b = 0, and when a = 0 with b = 0xFFFFFFFF; else B.
//
// Everything read is untrusted: the partition must lie inside the disk and hold both
// copies, and record fields are only decoded, never used as sizes here.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "sim/apm/apm_reader.h"

namespace sim {

inline constexpr size_t kStatusHeaderBytes = 36;
inline constexpr size_t kStatusRecordBytes = 208;
inline constexpr size_t kStatusRecordCount = 64;
inline constexpr size_t kStatusAreaBytes = kStatusHeaderBytes + kStatusRecordCount * kStatusRecordBytes;
inline constexpr uint64_t kStatusCopyB = 13824;
inline constexpr uint64_t kStatusPartitionMinBytes = kStatusCopyB + kStatusAreaBytes;

// One volume partition's status record, decoded. `raw` keeps every byte as found, so
// that an edit changes only the fields it means to.
struct StatusRecord {
  uint64_t volume_id = 0;
  int32_t level = 0;
  uint32_t format = 0;
  uint64_t state = 0;
  uint64_t partition_size = 0;
  std::string name;
  uint8_t index = 0;
  uint8_t count = 0;
  uint32_t chunk = 0;
  uint32_t optimization = 0;
  // Bytes 132-135 and 136-143 of the reserved area: the driver's generation of a
  // mirror member's data and the stamp of the write history that raised it to that
  // generation (when and by which random draw), so that two halves written apart
  // never claim the same history. The tool writes 0 there.
  uint32_t generation = 0;
  uint64_t history = 0;
  std::array<uint8_t, kStatusRecordBytes> raw{};
};

StatusRecord DecodeStatusRecord(const uint8_t* bytes);
// Writes the decoded fields over `record.raw` and returns the 208 bytes.
std::array<uint8_t, kStatusRecordBytes> EncodeStatusRecord(const StatusRecord& record);

struct StatusArea {
  uint64_t offset = 0;  // of the status partition, bytes into the disk
  uint64_t size = 0;    // of the status partition
  bool current_is_b = false;
  uint32_t version = 0;
  uint32_t sequence = 0;
  uint64_t disk_id = 0;
  uint32_t entry_count = 0;
  std::vector<uint8_t> copy;  // the current copy: kStatusAreaBytes

  StatusRecord Record(size_t index) const;
  void SetRecord(size_t index, const StatusRecord& record);
};

// Whether copy A is the newer one by their sequence numbers.
bool StatusCopyAIsNewer(uint32_t a, uint32_t b);

// Whether `type` names one of the partition types of this system.
bool IsSystemPartitionType(const std::string& type);
bool IsVolumePartitionType(const std::string& type);
// Whether `type` names a member of an AppleRAID set ("Apple_RAID", "Apple_Boot_RAID"):
// the set's own driver holds such partitions, so nothing probes them for a file
// system of their own.
bool IsAppleRAIDMemberType(const std::string& type);

// The status area of a disk whose map is `map`; nullopt when the map has no status
// partition, it does not fit, or it cannot be read.
std::optional<StatusArea> ReadStatusArea(const DiskReader& read, uint64_t disk_size, const ApmMap& map);

using DiskWriter = std::function<bool(uint64_t offset, const void* buffer, size_t length)>;

// Writes `area` (its current copy as edited) into the other copy with the next
// sequence number, header sector last, so that until that sector lands the copy read
// before stays current. On success `area` describes what is now on the disk.
bool WriteStatusArea(const DiskWriter& write, StatusArea* area);

}  // namespace sim
