// The partition map, undo record and status area readers over arbitrary disk
// contents: once as they come, and once with the block-0 and entry signatures forced
// in, so that the entries themselves (counts, extents, texts) are what varies.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "sim/apm/apm_reader.h"
#include "sim/apm/map_journal.h"
#include "sim/apm/status_area.h"

namespace {

void Read(const std::vector<uint8_t>& disk, uint64_t claimed_size) {
  sim::DiskReader reader = [&](uint64_t offset, void* buffer, size_t length) {
    if (offset > disk.size() || length > disk.size() - offset) return false;
    std::memcpy(buffer, disk.data() + offset, length);
    return true;
  };
  for (uint64_t size : {claimed_size, claimed_size * 4096 + 1}) {
    // A larger claimed disk too: reads past the data must fail cleanly.
    sim::ApmMap map = sim::ReadApplePartitionMap(reader, size);
    (void)sim::HasUnfinishedMapChange(reader, size, map);
    if (auto area = sim::ReadStatusArea(reader, size, map)) {
      for (size_t i = 0; i < sim::kStatusRecordCount; ++i) {
        sim::StatusRecord record = area->Record(i);
        area->SetRecord(i, record);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> disk(data, data + size);
  Read(disk, disk.size());
  if (disk.size() < 4096) disk.resize(4096, 0);
  disk[0] = 0x45;
  disk[1] = 0x52;
  disk[2] = 0x02;  // 512-byte blocks
  disk[3] = 0x00;
  for (size_t at = 512; at + 1 < disk.size(); at += 512) {
    disk[at] = 0x50;
    disk[at + 1] = 0x4D;
  }
  Read(disk, disk.size());
  return 0;
}
