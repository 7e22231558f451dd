// TPartitionMap: building a new map and editing a map in memory.

#include <algorithm>
#include <cstring>

#include "tool/disks/partition_map.h"
#include "tool/model/mvuid.h"

namespace {

bool IsFree(const Partition& e) { return PartitionTypeIs(e, kTypeFree); }

bool IsVolumeType(const Partition& e) {
  return PartitionTypeIs(e, kTypeVolume) || PartitionTypeIs(e, kTypeVolumeV1);
}

// Rounds up to a multiple of a nonzero unit; for example, RoundUp(1000, 512) gives (1000 + 511) /
// 512 * 512 = 1024.
uint64_t RoundUp(uint64_t value, uint64_t unit) { return (value + unit - 1) / unit * unit; }

}  // namespace

// Builds a fresh map in memory only, and Write puts it on the disk. It picks the block size, sizes
// the map buffer at one block per entry, and lays out the map entry and one free entry. It then
// carves the status and scratch partitions from the free space. Every failure after ResetMapState
// resets the state again, so no half-built map is left behind.
MapResult TPartitionMap::Create() {
  if (!device_ || disk_ == nullptr) return kMirovaneErrWriteFailed;
  ResetMapState();
  const uint32_t blockSize = DetermineDiskBlockSize(disk_bytes_, disk_->ReturnSectorSize());
  // Block 0 keeps the block size in 16 bits.
  if (blockSize == 0 || blockSize > 0xFFFF || blockSize % 512 != 0) return kMirovaneErrWriteFailed;
  block_size_ = blockSize;
  // The free entry runs from kFirstBlockAfterNewMap to the end of the disk. With no block past the
  // map, the unsigned subtraction in InitializePartitionMap would wrap.
  if (DiskBlocks() <= kFirstBlockAfterNewMap) {
    ResetMapState();
    return kMirovaneErrWriteFailed;
  }
  capacity_ = kNewMapEntries;
  if (!map_.Allocate(size_t{capacity_} * block_size_)) {
    ResetMapState();
    return memFullErr;
  }
  entry_count_ = 0;
  // While this is set, ClearStartAndEndOfPartition queues its clears in deferred_clears_ instead
  // of writing.
  new_map_ = true;
  InitializePartitionMap();
  // Both are non-volume types, so each takes the lowest-placed free space. The status partition
  // therefore lands right after the map and the scratch partition right after that.
  if (!AddDiskStatusPartition() || !AddScratchPartition()) {
    ResetMapState();
    return kMirovaneErrWriteFailed;
  }
  driver_type_ = kDriverTypeMirovane;
  return kMirovaneNoError;
}

// Leaves exactly two entries: entry 0 covers the map's own kNewMapEntries blocks, and entry 1 is
// free space from the first block after the map to the end of the disk. The total and the largest
// free space are equal because only one free entry exists.
void TPartitionMap::InitializePartitionMap() {
  const uint64_t blocks = DiskBlocks();
  // Map block numbers are 32-bit; a longer disk keeps its tail outside the map.
  const uint64_t freeBlocks = std::min<uint64_t>(blocks, 0xFFFFFFFFull) - kFirstBlockAfterNewMap;
  largest_free_ = freeBlocks * block_size_;
  free_bytes_ = largest_free_;
  entry_count_ = 2;
  InitializePartitionMapEntry(GetPartitionMapEntryAtIndex(0), 2, kNewMapFirstBlock,
                              uint64_t{kNewMapEntries} * block_size_, block_size_, kMapEntryName,
                              kTypePartitionMap);
  InitializePartitionMapEntry(GetPartitionMapEntryAtIndex(1), 2, kFirstBlockAfterNewMap,
                              freeBlocks * block_size_, block_size_, "", kTypeFree);
}

// Builds the status header (version 2, sequence 0, a new disk identifier) in a temporary area. It
// carves the status partition and places the header in both copies of the status buffer. The
// working copy B gets sequence 1 and copy A keeps 0. If the carve fails, or its size falls outside
// the allowed range, working_ and the temporary area are dropped and nothing is kept.
bool TPartitionMap::AddDiskStatusPartition() {
  // Every entry needs its status record slot.
  if (entry_count_ >= kStatusRecordsPerArea) return false;
  temp_area_.reset(new (std::nothrow) StatusArea());
  if (!temp_area_) return false;
  std::memset(temp_area_.get(), 0, sizeof(StatusArea));
  temp_area_->header.version.set(kStatusRecordVersion2);
  temp_area_->header.sequence.set(0);
  temp_area_->header.diskID.set(GetNewMVUID());
  temp_area_->header.entryCount.set(entry_count_);
  // Carving splits the free entry, and SetEntryCount then writes the new count through working_.
  // Pointing it at the temporary header keeps entryCount right before the copies are made.
  working_ = temp_area_.get();

  uint64_t size = 0;
  uint64_t offset = 0;
  if (!CreateNewPartition(RoundUp(kStatusPartitionBytes, block_size_), &size, kTypeStatus, nullptr,
                          &offset) ||
      size < kMinStatusBytes || size > kMaxStatusBytes || !status_.Allocate(size)) {
    // working_ must not keep pointing at the temporary area that the next line frees.
    working_ = nullptr;
    temp_area_.reset();
    return false;
  }
  status_size_ = static_cast<uint32_t>(size);
  status_offset_ = offset;
  std::memcpy(status_.data.get() + kStatusCopyAOffset, temp_area_.get(), sizeof(StatusArea));
  std::memcpy(status_.data.get() + kStatusCopyBOffset, temp_area_.get(), sizeof(StatusArea));
  // From here on, edits to the status header and records go to copy B inside status_.
  working_ = reinterpret_cast<StatusArea*>(status_.data.get() + kStatusCopyBOffset);
  working_->header.sequence.set(working_->header.sequence.get() + 1);
  temp_area_.reset();
  status_version_ = kStatusRecordVersion2;
  if (disk_) disk_->SetStatusRecVersion(status_version_);
  return true;
}

bool TPartitionMap::AddScratchPartition() {
  uint64_t size = 0;
  uint64_t offset = 0;
  // kScratchPartitionBytes is passed unrounded; CreateNewPartition rounds it down to whole blocks.
  if (!CreateNewPartition(kScratchPartitionBytes, &size, kTypeScratch, nullptr, &offset)) {
    return false;
  }
  scratch_size_ = static_cast<uint32_t>(size);
  scratch_offset_ = offset;
  scratch_pending_ = true;
  return true;
}

// Rounds the request down to whole blocks and rejects a result of zero blocks or one over 32 bits.
// For example, 7 MiB + 1000 bytes at 512-byte blocks gives 7341032 / 512 = 14337 blocks, so s =
// 7340544. It picks a free entry and either retypes it when the size is exact or splits it. It
// clears the partition's ends and frees the partition again if that fails. The out values are only
// valid when it returns true.
bool TPartitionMap::CreateNewPartition(uint64_t sizeBytes, uint64_t* outSize, const char* type,
                                       uint32_t* outIndex, uint64_t* outOffset) {
  if (outSize) *outSize = 0;
  if (map_.data == nullptr || block_size_ == 0) return false;
  const uint64_t blocks = sizeBytes / block_size_;
  const uint64_t s = blocks * block_size_;
  if (blocks == 0 || blocks > 0xFFFFFFFFull) return false;
  // Volume placement skips the lowest-free rule, and only volumes get pmPartStatus set on a split.
  const bool volume = std::strcmp(type, kTypeVolume) == 0 || std::strcmp(type, kTypeVolumeV1) == 0;

  uint32_t chosen = 0;
  if (!volume) {
    // Status and scratch partitions go to the lowest-placed free space.
    uint32_t lowest = 0;
    // Index 0 is the map entry, so 0 also serves as "none found" for both searches.
    for (uint32_t i = 1; i < entry_count_; ++i) {
      const Partition& e = *GetPartitionMapEntryAtIndex(i);
      if (!IsFree(e)) continue;
      if (lowest == 0 ||
          e.pmPyPartStart.get() < GetPartitionMapEntryAtIndex(lowest)->pmPyPartStart.get()) {
        lowest = i;
      }
    }
    // Only the lowest free entry is tried; if it is too small, placement falls back to best fit
    // over all entries.
    if (lowest != 0 && GetPartitionMapEntryAtIndex(lowest)->pmPartBlkCnt.get() >= blocks) {
      chosen = lowest;
    }
  }
  if (chosen == 0) {
    // Best fit: the smallest free entry that holds it; the lower index on ties.
    uint64_t best = 0;
    for (uint32_t i = 1; i < entry_count_; ++i) {
      const Partition& e = *GetPartitionMapEntryAtIndex(i);
      const uint64_t length = e.pmPartBlkCnt.get();
      if (!IsFree(e) || length < blocks) continue;
      // The strict comparison keeps the first, lower-indexed entry among equal lengths.
      if (chosen == 0 || length < best) {
        chosen = i;
        best = length;
      }
    }
  }
  if (chosen == 0) return false;

  Partition* e = GetPartitionMapEntryAtIndex(chosen);
  if (e->pmPartBlkCnt.get() == blocks) {
    SetPartitionType(e, type);
  } else {
    // Splitting adds one entry at the end, so one more slot must fit within EditCapacity.
    if (entry_count_ >= EditCapacity()) return false;
    const uint32_t remainderIndex = entry_count_;
    Partition* remainder = GetPartitionMapEntryAtIndex(remainderIndex);
    // Zeroing the whole block first leaves no stale bytes past the copied entry. The remainder's
    // status record is cleared because the slot at the old entry count may hold an earlier record.
    std::memset(remainder, 0, block_size_);
    std::memcpy(remainder, e, kPartitionEntryBytes);
    if (VolumePartitionStatusRec* r = StatusRecordAtIndex(remainderIndex)) {
      std::memset(r, 0, sizeof(*r));
    }
    const uint32_t taken = static_cast<uint32_t>(blocks);
    SetPartitionType(e, type);
    e->pmPartBlkCnt.set(taken);
    e->pmDataCnt.set(taken);
    if (volume) e->pmPartStatus.set(kPartitionStatusVolume);
    // The chosen entry keeps its start and takes the first blocks; the remainder starts right
    // after them.
    remainder->pmPyPartStart.set(remainder->pmPyPartStart.get() + taken);
    remainder->pmPartBlkCnt.set(remainder->pmPartBlkCnt.get() - taken);
    // Updates pmMapBlkCnt in every entry and the working header's count.
    SetEntryCount(entry_count_ + 1);
  }
  if (outIndex) *outIndex = chosen;
  if (outOffset) *outOffset = uint64_t{e->pmPyPartStart.get()} * block_size_;
  const bool cleared = ClearStartAndEndOfPartition(chosen);
  if (!cleared) {
    // Freeing the entry merges it back with its remainder through ConsolidateFreePartitions.
    DeletePartition(chosen);
    return false;
  }
  UpdateSizeOfLargestFreePartition();
  if (outSize) *outSize = s;
  return true;
}

// Handles the space of a newly carved partition in one of four ways. Status partitions are
// skipped. Under a new map the clear is queued in deferred_clears_. Space the base layout still
// uses is queued in reclaimed_clears_. Any other space is zeroed at once.
bool TPartitionMap::ClearStartAndEndOfPartition(uint32_t index) {
  const Partition* e = GetPartitionMapEntryAtIndex(index);
  if (e == nullptr) return false;
  // Write writes the status partition whole; clearing it would only cost time (or,
  // after the map lands, destroy it).
  if (PartitionTypeIs(*e, kTypeStatus)) return true;
  const uint64_t start = uint64_t{e->pmPyPartStart.get()} * block_size_;
  const uint64_t size = uint64_t{e->pmPartBlkCnt.get()} * block_size_;
  if (new_map_) {
    // Clearing now could destroy the layout still on the disk before the new
    // one is there; Write does it after taking the old map away.
    deferred_clears_.emplace_back(start, size);
    return true;
  }
  if (OverlapsBaseLayout(start, size)) {
    // Space the map on the disk still uses (a driver partition being removed, the
    // map partition's tail): cleared only once the new map is there, so that a
    // change that fails or is abandoned leaves the old layout whole.
    reclaimed_clears_.emplace_back(start, size);
    return true;
  }
  return ClearRange(start, size);
}

// Tests half-open ranges against each non-free base entry. Base entries sit kPartitionEntryBytes
// apart and are measured in base_block_size_. For example, start 1000 with size 500 against an
// entry at byte 1400 of length 200 overlaps, since 1000 < 1600 and 1400 < 1500.
bool TPartitionMap::OverlapsBaseLayout(uint64_t start, uint64_t size) const {
  if (base_entries_.data == nullptr || base_block_size_ == 0) return false;
  for (uint32_t i = 0; i < base_count_; ++i) {
    const auto* e =
        reinterpret_cast<const Partition*>(base_entries_.data.get() + size_t{i} * kPartitionEntryBytes);
    if (PartitionTypeIs(*e, kTypeFree)) continue;
    const uint64_t first = uint64_t{e->pmPyPartStart.get()} * base_block_size_;
    const uint64_t length = uint64_t{e->pmPartBlkCnt.get()} * base_block_size_;
    if (start < first + length && first < start + size) return true;
  }
  return false;
}

// Writes zeros through WriteAndVerify in pieces of at most kClearBytes. A range larger than
// kClearWholeLimit has only its first and last kClearBytes zeroed.
bool TPartitionMap::ClearRange(uint64_t start, uint64_t size) {
  Buffer zeros;
  if (!zeros.Allocate(std::min<uint64_t>(size, kClearBytes))) return false;
  auto clear = [&](uint64_t offset, uint64_t length) {
    while (length > 0) {
      const size_t piece = static_cast<size_t>(std::min<uint64_t>(length, zeros.size));
      if (WriteAndVerify(offset, zeros.data.get(), piece, false) != 0) return false;
      offset += piece;
      length -= piece;
    }
    return true;
  };
  if (size > kClearWholeLimit) {
    return clear(start, kClearBytes) && clear(start + size - kClearBytes, kClearBytes);
  }
  return clear(start, size);
}

// Each entry stores the map's entry count in pmMapBlkCnt, so every entry and the status header
// must change together.
void TPartitionMap::SetEntryCount(uint32_t count) {
  entry_count_ = count;
  for (uint32_t i = 0; i < entry_count_; ++i) GetPartitionMapEntryAtIndex(i)->pmMapBlkCnt.set(count);
  if (working_) working_->header.entryCount.set(count);
}

// Shifts each later entry and its status record down one slot, then zeroes the vacated last slot.
// Every index above the removed one drops by one.
void TPartitionMap::RemoveEntry(uint32_t index) {
  if (index >= entry_count_) return;
  for (uint32_t i = index; i + 1 < entry_count_; ++i) {
    std::memcpy(GetPartitionMapEntryAtIndex(i), GetPartitionMapEntryAtIndex(i + 1), block_size_);
    VolumePartitionStatusRec* to = StatusRecordAtIndex(i);
    VolumePartitionStatusRec* from = StatusRecordAtIndex(i + 1);
    if (to && from) std::memcpy(to, from, sizeof(*to));
  }
  std::memset(GetPartitionMapEntryAtIndex(entry_count_ - 1), 0, block_size_);
  if (VolumePartitionStatusRec* last = StatusRecordAtIndex(entry_count_ - 1)) {
    std::memset(last, 0, sizeof(*last));
  }
  SetEntryCount(entry_count_ - 1);
}

// Turns the entry into free space, keeping only its signature, map count, start and length, and
// zeroes its status record. It then merges adjacent free space, which can change indices, and
// recomputes the free totals.
void TPartitionMap::DeletePartition(uint32_t index) {
  // Entry 0 is the map itself and is never freed.
  if (index == 0 || index >= entry_count_) return;
  Partition* e = GetPartitionMapEntryAtIndex(index);
  const uint32_t count = e->pmMapBlkCnt.get();
  const uint32_t first = e->pmPyPartStart.get();
  const uint32_t length = e->pmPartBlkCnt.get();
  std::memset(e, 0, block_size_);
  e->pmSig.set(kPartitionSignature);
  e->pmMapBlkCnt.set(count);
  e->pmPyPartStart.set(first);
  e->pmPartBlkCnt.set(length);
  SetPartitionType(e, kTypeFree);
  if (VolumePartitionStatusRec* r = StatusRecordAtIndex(index)) std::memset(r, 0, sizeof(*r));
  ConsolidateFreePartitions();
  UpdateSizeOfLargestFreePartition();
}

// Matches free entries by block addresses, not by position in the map, so the entries need not be
// sorted. For example, a free entry at 100 with length 50 and one at 150 with length 30 become a
// single entry of length 80 at 100. RemoveEntry shifts indices, so each merge restarts the scan. A
// merge whose length would pass 32 bits is skipped.
void TPartitionMap::ConsolidateFreePartitions() {
  bool merged = true;
  while (merged) {
    merged = false;
    for (uint32_t i = 1; i < entry_count_ && !merged; ++i) {
      Partition* a = GetPartitionMapEntryAtIndex(i);
      if (!IsFree(*a)) continue;
      for (uint32_t j = i + 1; j < entry_count_; ++j) {
        Partition* b = GetPartitionMapEntryAtIndex(j);
        if (!IsFree(*b)) continue;
        const uint64_t aFirst = a->pmPyPartStart.get(), aLength = a->pmPartBlkCnt.get();
        const uint64_t bFirst = b->pmPyPartStart.get(), bLength = b->pmPartBlkCnt.get();
        if (aLength + bLength > 0xFFFFFFFFull) continue;
        if (aFirst + aLength == bFirst) {
          a->pmPartBlkCnt.set(static_cast<uint32_t>(aLength + bLength));
          RemoveEntry(j);
        } else if (bFirst + bLength == aFirst) {
          b->pmPartBlkCnt.set(static_cast<uint32_t>(aLength + bLength));
          RemoveEntry(i);
        } else {
          continue;
        }
        merged = true;
        break;
      }
    }
  }
}

// Recomputes the total and the largest free space in bytes from every free entry after entry 0.
void TPartitionMap::UpdateSizeOfLargestFreePartition() {
  free_bytes_ = 0;
  largest_free_ = 0;
  for (uint32_t i = 1; i < entry_count_; ++i) {
    const Partition& e = *GetPartitionMapEntryAtIndex(i);
    if (!IsFree(e)) continue;
    const uint64_t bytes = uint64_t{e.pmPartBlkCnt.get()} * block_size_;
    free_bytes_ += bytes;
    largest_free_ = std::max(largest_free_, bytes);
  }
}

// Selection sort by start block that includes entry 0. Each swap moves an entry's status record
// with it.
void TPartitionMap::Sort() {
  for (uint32_t i = 0; i < entry_count_; ++i) {
    uint32_t smallest = i;
    for (uint32_t j = i + 1; j < entry_count_; ++j) {
      if (GetPartitionMapEntryAtIndex(j)->pmPyPartStart.get() <
          GetPartitionMapEntryAtIndex(smallest)->pmPyPartStart.get()) {
        smallest = j;
      }
    }
    if (smallest != i) SwapPartitionMapEntries(i, smallest);
  }
}

void TPartitionMap::SwapPartitionMapEntries(uint32_t a, uint32_t b) {
  Partition* ea = GetPartitionMapEntryAtIndex(a);
  Partition* eb = GetPartitionMapEntryAtIndex(b);
  if (ea == nullptr || eb == nullptr || a == b) return;
  // Swaps only the entry bytes, not the whole block, unlike RemoveEntry.
  std::swap_ranges(reinterpret_cast<uint8_t*>(ea), reinterpret_cast<uint8_t*>(ea) + kPartitionEntryBytes,
                   reinterpret_cast<uint8_t*>(eb));
  VolumePartitionStatusRec* ra = StatusRecordAtIndex(a);
  VolumePartitionStatusRec* rb = StatusRecordAtIndex(b);
  if (ra && rb) std::swap(*ra, *rb);
}

bool TPartitionMap::FindPartitionWithUID(MVUID volumeID, uint32_t* index) {
  // Only volume partitions have records; the empty records of other entries
  // (identifier 0) must never match.
  for (uint32_t i = 1; i < entry_count_; ++i) {
    const VolumePartitionStatusRec* r = StatusRecordAtIndex(i);
    // The scan stops at the first index that has no record slot.
    if (r == nullptr) break;
    if (!IsVolumeType(*GetPartitionMapEntryAtIndex(i))) continue;
    if (r->volumeID.get() == volumeID) {
      if (index) *index = i;
      return true;
    }
  }
  return false;
}

// Needs loaded status records. The request is rounded down to whole blocks, but the copied record
// keeps the caller's partitionSize. Carve failure returns kMirovaneErrNoSpace, and no record or no
// status returns kMirovaneErrNotFound. volumes_ is told only after the record is in place.
MapResult TPartitionMap::AddVolumePartition(const VolumePartitionStatusRec* record,
                                            Boolean creating) {
  if (record == nullptr || working_ == nullptr) return kMirovaneErrNotFound;
  uint32_t index = 0;
  uint64_t size = 0;
  if (!CreateNewPartition(record->partitionSize.get(), &size, kTypeVolume, &index, nullptr)) {
    return kMirovaneErrNoSpace;
  }
  VolumePartitionStatusRec* slot = StatusRecordAtIndex(index);
  if (slot == nullptr) return kMirovaneErrNoSpace;
  std::memcpy(slot, record, sizeof(*slot));
  if (volumes_) volumes_->AddMirovaneVolumePartition(*slot, disk_, creating);
  return kMirovaneNoError;
}

MapResult TPartitionMap::DeleteVolumePartition(MVUID volumeID) {
  uint32_t index = 0;
  if (!FindPartitionWithUID(volumeID, &index)) return kMirovaneErrNotFound;
  DeletePartition(index);
  if (volumes_) volumes_->DeleteVolumePartition(volumeID, disk_);
  return kMirovaneNoError;
}

namespace {
// Entries reported as partitions: current and version 1 volumes, HFS, and old mirror and stripe
// members.
bool IsVolumeLike(const Partition& e) {
  return PartitionTypeIs(e, kTypeVolume) || PartitionTypeIs(e, kTypeVolumeV1) ||
         PartitionTypeIs(e, kTypeHFS) || PartitionTypeIs(e, kTypeOldMirrorMember) ||
         PartitionTypeIs(e, kTypeOldStripeMember);
}
}  // namespace

uint32_t TPartitionMap::ReturnNumberPartitions() {
  uint32_t n = 0;
  for (uint32_t i = 1; i < entry_count_; ++i) n += IsVolumeLike(*GetPartitionMapEntryAtIndex(i));
  return n;
}

// Zeroes all count records, then fills at most count of them in map order. Each type is cut short
// if needed to keep a terminating null.
void TPartitionMap::FillInPartitionInfoArray(PartitionInfoRec* array, uint32_t count) {
  if (array == nullptr) return;
  std::memset(array, 0, sizeof(PartitionInfoRec) * count);
  uint32_t n = 0;
  for (uint32_t i = 1; i < entry_count_ && n < count; ++i) {
    const Partition& e = *GetPartitionMapEntryAtIndex(i);
    if (!IsVolumeLike(e)) continue;
    array[n].firstBlock = e.pmPyPartStart.get();
    array[n].blockCount = e.pmPartBlkCnt.get();
    std::memcpy(array[n].type, e.pmParType, sizeof(array[n].type));
    array[n].type[sizeof(array[n].type) - 1] = '\0';
    ++n;
  }
}

// Works only on a Mirovane-driver disk whose status is loaded. For version 1 status, the old
// status, volume and scratch types are renamed, and pmDataCnt is set to the full partition length
// for those and the map entry. In every accepted case the version becomes 2 in the state, the
// working header and the disk object.
MapResult TPartitionMap::Update() {
  if (disk_ == nullptr || disk_->ReturnDriverType() != kDriverTypeMirovane || working_ == nullptr) {
    return kMirovaneErrNotFound;
  }
  if (status_version_ == kStatusRecordVersion1) {
    for (uint32_t i = 0; i < entry_count_; ++i) {
      Partition* e = GetPartitionMapEntryAtIndex(i);
      const char* renamed = nullptr;
      if (PartitionTypeIs(*e, kTypeStatusV1)) renamed = kTypeStatus;
      if (PartitionTypeIs(*e, kTypeVolumeV1)) renamed = kTypeVolume;
      if (PartitionTypeIs(*e, kTypeScratchV1)) renamed = kTypeScratch;
      if (renamed == nullptr && !PartitionTypeIs(*e, kTypePartitionMap)) continue;
      e->pmDataCnt.set(e->pmPartBlkCnt.get());
      if (renamed) SetPartitionType(e, renamed);
    }
  }
  status_version_ = kStatusRecordVersion2;
  working_->header.version.set(kStatusRecordVersion2);
  disk_->SetStatusRecVersion(status_version_);
  return kMirovaneNoError;
}
