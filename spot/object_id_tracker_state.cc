// The tracker's saved state: loading (with every value checked before it is used),
// the image written back, and the file itself.

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>
#include <vector>

#include "platform/host.h"
#include "spot/object_id_tracker.h"
#include "spot/private_file.h"

namespace {

std::string SavedStateHostPath() {
  return platform::GetHost().paths().Resolve(kSavedStatePath);
}

// Bus records as this tracker writes them: a known type, a plausible number, a path,
// and per type the numbers 0 .. n-1 each exactly once (numbering never leaves gaps or
// repeats, and a repeated number would give two buses the same identity).
bool BusRecordsArePlausible(const BusRec* buses, uint32_t count) {
  bool seen[kBusTypeCount][kMaxSavedBusNumber + 1] = {};
  uint32_t perType[kBusTypeCount] = {};
  for (uint32_t i = 0; i < count; ++i) {
    const BusRec& bus = buses[i];
    if (bus.busType >= kBusTypeCount || bus.busNumber > kMaxSavedBusNumber) return false;
    if (bus.path[0] == '\0') return false;
    if (seen[bus.busType][bus.busNumber]) return false;
    seen[bus.busType][bus.busNumber] = true;
    ++perType[bus.busType];
  }
  for (size_t type = 0; type < kBusTypeCount; ++type) {
    for (uint32_t number = 0; number < perType[type]; ++number) {
      if (!seen[type][number]) return false;
    }
  }
  return true;
}

// FireWire disk records: a GUID, a plausible bus, and a disk number in range (numbers
// per bus start at 0 and grow by one, so they stay far below the bound; the bound
// keeps the next number from wrapping).
bool FireWireRecordsArePlausible(const FireWireDiskRec* disks, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    if (disks[i].guid == 0 || disks[i].busNumber > kMaxSavedBusNumber ||
        disks[i].diskNumber > kMaxSavedFireWireDiskNumber) {
      return false;
    }
  }
  return true;
}

}  // namespace

TObjectIDTracker::~TObjectIDTracker() {
  if (fBuses != nullptr || fFireWireDisks != nullptr) {
    // A file that cannot be written is simply not written; the next run starts afresh.
    (void)SaveTables();
  }
}

int TObjectIDTracker::Initialize() {
  const std::optional<std::string> image =
      ReadPrivateFile(SavedStateHostPath(), kMaxSavedStateSize);
  if (image && LoadTables(image->data(), image->size()) == LoadResult::kNoMemory) return 1;
  return ScanForBuses();
}

TObjectIDTracker::LoadResult TObjectIDTracker::LoadTables(const void* data, size_t size) {
  DiscardTables();
  const auto* bytes = static_cast<const uint8_t*>(data);
  SavedStateHeader header;
  if (bytes == nullptr || size < sizeof header) return LoadResult::kDiscarded;
  std::memcpy(&header, bytes, sizeof header);
  if (header.busCount > kMaxSavedBusCount ||
      header.fireWireDiskCount > kMaxSavedFireWireDiskCount) {
    return LoadResult::kDiscarded;
  }
  const size_t busBytes = size_t{header.busCount} * sizeof(BusRec);
  const size_t diskBytes = size_t{header.fireWireDiskCount} * sizeof(FireWireDiskRec);
  if (size != sizeof header + busBytes + diskBytes) return LoadResult::kDiscarded;

  std::unique_ptr<BusRec[]> buses;
  std::unique_ptr<FireWireDiskRec[]> disks;
  if (header.busCount > 0) {
    buses.reset(new (std::nothrow) BusRec[header.busCount]());
    if (buses == nullptr) return LoadResult::kNoMemory;
    std::memcpy(buses.get(), bytes + sizeof header, busBytes);
  }
  if (header.fireWireDiskCount > 0) {
    disks.reset(new (std::nothrow) FireWireDiskRec[header.fireWireDiskCount]());
    if (disks == nullptr) return LoadResult::kNoMemory;
    std::memcpy(disks.get(), bytes + sizeof header + busBytes, diskBytes);
  }
  if (!BusRecordsArePlausible(buses.get(), header.busCount) ||
      !FireWireRecordsArePlausible(disks.get(), header.fireWireDiskCount)) {
    return LoadResult::kDiscarded;
  }

  fBuses = std::move(buses);
  fBusCount = header.busCount;
  fFireWireDisks = std::move(disks);
  fFireWireDiskCount = header.fireWireDiskCount;
  for (uint32_t i = 0; i < fBusCount; ++i) ++fNextNumber[fBuses[i].busType];
  return LoadResult::kLoaded;
}

std::string TObjectIDTracker::SerializeTables() const {
  // Only what LoadTables takes back is saved, so that a machine with more buses or
  // FireWire disks than the file holds keeps the numbers it can, instead of writing a
  // file the next run discards whole. Buses: per type the lowest numbers (the file
  // must hold 0 .. n-1 of each type), taken number by number until the file is full.
  std::vector<const BusRec*> buses;
  for (uint32_t number = 0; number <= kMaxSavedBusNumber && buses.size() < kMaxSavedBusCount;
       ++number) {
    for (uint32_t i = 0; i < fBusCount && buses.size() < kMaxSavedBusCount; ++i) {
      if (fBuses[i].busNumber == number && fBuses[i].path[0] != '\0') buses.push_back(&fBuses[i]);
    }
  }
  // FireWire disks: those the loader accepts. A disk without a GUID gets a number
  // while the watcher runs but is not saved.
  std::vector<const FireWireDiskRec*> disks;
  for (uint32_t i = 0; i < fFireWireDiskCount && disks.size() < kMaxSavedFireWireDiskCount; ++i) {
    const FireWireDiskRec& disk = fFireWireDisks[i];
    if (disk.guid != 0 && disk.busNumber <= kMaxSavedBusNumber &&
        disk.diskNumber <= kMaxSavedFireWireDiskNumber) {
      disks.push_back(&disk);
    }
  }
  SavedStateHeader header{static_cast<uint32_t>(buses.size()), static_cast<uint32_t>(disks.size())};
  std::string image(reinterpret_cast<const char*>(&header), sizeof header);
  // In the order the tracker holds them: their order is the tracker's own.
  std::sort(buses.begin(), buses.end());
  for (const BusRec* bus : buses) image.append(reinterpret_cast<const char*>(bus), sizeof(BusRec));
  for (const FireWireDiskRec* disk : disks) {
    image.append(reinterpret_cast<const char*>(disk), sizeof(FireWireDiskRec));
  }
  return image;
}

bool TObjectIDTracker::SaveTables() const {
  const std::string image = SerializeTables();
  return ReplacePrivateFile(SavedStateHostPath(), image.data(), image.size());
}

void TObjectIDTracker::DiscardTables() {
  fBuses.reset();
  fFireWireDisks.reset();
  fBusCount = 0;
  fFireWireDiskCount = 0;
  for (uint32_t& next : fNextNumber) next = 0;
}
