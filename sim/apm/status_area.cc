/*
 * Encodes, decodes, reads and writes a status area kept as two copies: A at the status partition's
 * start and B at kStatusCopyB past it. ReadStatusArea picks the copy with the newer sequence and
 * decodes its header. Record and SetRecord then work on that in-memory copy. WriteStatusArea
 * writes it with the next sequence into the other copy and flips which copy is current.
 */
#include "sim/apm/status_area.h"

#include <algorithm>
#include <cstring>

#include "platform/big_endian.h"

namespace sim {
namespace {

std::string FixedText(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len] != 0) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

}  // namespace

StatusRecord DecodeStatusRecord(const uint8_t* b) {
  StatusRecord r;
  // The raw bytes are kept so encoding preserves every byte the named fields do not cover.
  std::memcpy(r.raw.data(), b, kStatusRecordBytes);
  r.volume_id = LoadBe64(b);
  r.level = static_cast<int32_t>(LoadBe32(b + 16));
  r.format = LoadBe32(b + 20);
  r.state = LoadBe64(b + 24);
  r.partition_size = LoadBe64(b + 36);
  r.name = FixedText(b + 44, 64);
  r.index = b[108];
  r.count = b[110];
  r.chunk = LoadBe32(b + 128);
  r.generation = LoadBe32(b + 132);
  r.history = LoadBe64(b + 136);
  r.optimization = LoadBe32(b + 204);
  return r;
}

std::array<uint8_t, kStatusRecordBytes> EncodeStatusRecord(const StatusRecord& r) {
  std::array<uint8_t, kStatusRecordBytes> out = r.raw;
  uint8_t* b = out.data();
  StoreBe64(b, r.volume_id);
  StoreBe32(b + 16, static_cast<uint32_t>(r.level));
  StoreBe32(b + 20, r.format);
  StoreBe64(b + 24, r.state);
  StoreBe64(b + 36, r.partition_size);
  // The name field is zeroed and at most 63 bytes are copied into it, so it always ends in a zero
  // byte.
  std::memset(b + 44, 0, 64);
  std::memcpy(b + 44, r.name.data(), std::min<size_t>(r.name.size(), 63));
  b[108] = r.index;
  b[110] = r.count;
  StoreBe32(b + 128, r.chunk);
  StoreBe32(b + 132, r.generation);
  StoreBe64(b + 136, r.history);
  StoreBe32(b + 204, r.optimization);
  return out;
}

StatusRecord StatusArea::Record(size_t index) const {
  // An out-of-range index or a short copy reads as a default record; SetRecord ignores the same
  // cases.
  if (index >= kStatusRecordCount || copy.size() < kStatusAreaBytes) return StatusRecord{};
  return DecodeStatusRecord(copy.data() + kStatusHeaderBytes + index * kStatusRecordBytes);
}

void StatusArea::SetRecord(size_t index, const StatusRecord& record) {
  if (index >= kStatusRecordCount || copy.size() < kStatusAreaBytes) return;
  const auto bytes = EncodeStatusRecord(record);
  std::memcpy(copy.data() + kStatusHeaderBytes + index * kStatusRecordBytes, bytes.data(),
              bytes.size());
}

bool StatusCopyAIsNewer(uint32_t a, uint32_t b) {
  // Only the extreme values wrap: 0 is newer than 0xFFFFFFFF, but 0xFFFFFFFF is not newer than 0.
  // Otherwise the larger sequence wins, and equal sequences make B current.
  if (a == 0 && b == 0xFFFFFFFFu) return true;
  return a > b && !(a == 0xFFFFFFFFu && b == 0);
}

bool IsVolumePartitionType(const std::string& type) {
  return type == "Apple_Boot_Mirovane_Volume" || type == "Mirovane_Volume";
}

bool IsAppleRAIDMemberType(const std::string& type) {
  return type == "Apple_RAID" || type == "Apple_Boot_RAID";
}

bool IsSystemPartitionType(const std::string& type) {
  // Volume types count as system partitions; RAID member types do not.
  return IsVolumePartitionType(type) || type == "Apple_Boot_Mirovane_Status" ||
         type == "Apple_Boot_Mirovane_Scratch" || type == "Mirovane_Status" ||
         type == "Mirovane_Scratch";
}

std::optional<StatusArea> ReadStatusArea(const DiskReader& read, uint64_t disk_size,
                                         const ApmMap& map) {
  if (!map.present || map.block_size == 0) return std::nullopt;
  const ApmEntry* status = nullptr;
  // The first status entry in map order is used.
  for (const ApmEntry& e : map.entries) {
    if (e.type == "Apple_Boot_Mirovane_Status" || e.type == "Mirovane_Status") {
      status = &e;
      break;
    }
  }
  if (status == nullptr || !status->fits) return std::nullopt;
  StatusArea area;
  area.offset = status->start_block * map.block_size;
  area.size = status->block_count * map.block_size;
  // Offset 0 is rejected; the area must also be at least kStatusPartitionMinBytes long and end
  // within the disk.
  if (area.offset == 0 || area.size < kStatusPartitionMinBytes || area.offset > disk_size ||
      area.size > disk_size - area.offset) {
    return std::nullopt;
  }
  std::vector<uint8_t> a(kStatusAreaBytes), b(kStatusAreaBytes);
  if (!read(area.offset, a.data(), a.size()) || !read(area.offset + kStatusCopyB, b.data(), b.size())) {
    return std::nullopt;
  }
  area.current_is_b = !StatusCopyAIsNewer(LoadBe32(a.data() + 4), LoadBe32(b.data() + 4));
  area.copy = area.current_is_b ? std::move(b) : std::move(a);
  area.version = LoadBe32(area.copy.data());
  area.sequence = LoadBe32(area.copy.data() + 4);
  area.disk_id = LoadBe64(area.copy.data() + 8);
  area.entry_count = LoadBe32(area.copy.data() + 32);
  return area;
}

bool WriteStatusArea(const DiskWriter& write, StatusArea* area) {
  if (area->copy.size() < kStatusAreaBytes) return false;
  const uint32_t next = area->sequence + 1;
  std::vector<uint8_t> bytes = area->copy;
  StoreBe32(bytes.data() + 4, next);
  // The copy that is not current is overwritten, so the current one stays whole until this write
  // succeeds.
  const uint64_t target = area->offset + (area->current_is_b ? 0 : kStatusCopyB);
  constexpr size_t kSector = 512;
  // The copy spans whole sectors as raw devices transfer them; the tail of its last
  // sector is what follows the area in the partition (zero).
  const size_t whole = (kStatusAreaBytes + kSector - 1) / kSector * kSector;
  bytes.resize(whole, 0);
  // The first sector, which holds the new sequence, is written last. If the write stops partway,
  // that copy still shows its old sequence, and readers keep choosing the other copy.
  if (!write(target + kSector, bytes.data() + kSector, whole - kSector)) return false;
  if (!write(target, bytes.data(), kSector)) return false;
  // Only after both writes succeed does the area take the new sequence and current copy; a failure
  // leaves it as it was.
  area->copy.assign(bytes.begin(), bytes.begin() + kStatusAreaBytes);
  area->sequence = next;
  area->current_is_b = !area->current_is_b;
  return true;
}

}  // namespace sim
