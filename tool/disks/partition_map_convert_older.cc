// TPartitionMap: taking over the older layout of this system (mirror and stripe
// members whose numbers sit in and after the entry's type field, plain volumes of
// that layout) and disks with plain Apple volumes. Each volume becomes a volume
// partition with a status record, its data blocks where they were.

#include <cstring>

#include "common/volume_state.h"
#include "platform/big_endian.h"
#include "tool/disks/partition_map.h"
#include "tool/model/mvuid.h"

namespace {

constexpr char kConvertedVolumeName[] = "Converted Volume";

// Fields of an older-layout member, at these byte offsets from the entry's start.
constexpr size_t kOldMemberCount = 59;
constexpr size_t kOldVolumeID = 60;
constexpr size_t kOldChunkA = 72;
constexpr size_t kOldChunkB = 74;
constexpr size_t kOldMemberIndex = 77;
constexpr size_t kOldFlags = 81;
constexpr uint8_t kOldFlagPrimary = 0x01;
constexpr uint8_t kOldFlagOutOfSync = 0x20;
// A converted out-of-sync member of that layout carries 0xFF in these record bytes.
constexpr size_t kOutOfSyncMarkFirst = 172;
constexpr size_t kOutOfSyncMarkLast = 203;

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

void StartRecord(VolumePartitionStatusRec* r, const char* name) {
  std::memset(r, 0, sizeof(*r));
  CopyTextField(r->volumeName, sizeof(r->volumeName), name);
}

}  // namespace

void TPartitionMap::QueueConvertedMember(MVUID removedAppleRAIDSet,
                                         const VolumePartitionStatusRec& record) {
  VolumeListChange change;
  change.removedAppleRAIDSet = removedAppleRAIDSet;
  change.added = record;
  pending_volume_changes_.push_back(change);
}

MapResult TPartitionMap::ConvertMirovane2Partitions() {
  // First every member is checked, so that a refusal leaves the map as it was.
  struct Plan {
    uint32_t index;
    VolumePartitionStatusRec record;
    uint32_t newLength;
  };
  std::vector<Plan> plans;
  for (uint32_t i = 1; i < entry_count_; ++i) {
    const Partition& e = *GetPartitionMapEntryAtIndex(i);
    const auto* bytes = reinterpret_cast<const uint8_t*>(&e);
    const bool plain = PartitionTypeIs(e, kTypeHFS);
    const bool stripe = PartitionTypeBeginsWith(e, kTypeOldStripeMember, kOldMemberTypePrefix);
    const bool mirror = PartitionTypeBeginsWith(e, kTypeOldMirrorMember, kOldMemberTypePrefix);
    if (!plain && !stripe && !mirror) continue;
    const uint32_t length = e.pmPartBlkCnt.get();
    Plan plan{i, {}, length};
    VolumePartitionStatusRec& r = plan.record;
    StartRecord(&r, kConvertedVolumeName);
    const auto id = static_cast<int32_t>(LoadBe32(bytes + kOldVolumeID));
    r.volumeID.set(static_cast<uint64_t>(static_cast<int64_t>(id)));
    r.volumeFormat.set(0);
    r.optimization.set(0);
    const uint8_t index = bytes[kOldMemberIndex];
    VolumeState state = 0;
    if (plain) {
      r.raidLevel.set(static_cast<uint32_t>(-1));
      r.volumeID.set(GetNewMVUID());
      r.memberCount = 1;
      r.memberIndex = 0;
      r.chunkSize.set(kDefaultChunkSize);
    } else if (stripe) {
      const uint8_t count = bytes[kOldMemberCount];
      const uint16_t a = LoadBe16(bytes + kOldChunkA);
      const auto b = static_cast<int16_t>(LoadBe16(bytes + kOldChunkB));
      // The numbers decide which blocks stay the volume's: a count, an index or a
      // chunk size that makes no sense takes nothing over.
      if (count < 1 || count > 16 || index >= count || b <= 0) return kMirovaneErrConversionFailed;
      const uint64_t chunk = uint64_t{a} * static_cast<uint64_t>(b);
      if (!IsPowerOfTwo(chunk) || chunk < block_size_ || chunk > 0xFFFFFFFFull) {
        return kMirovaneErrConversionFailed;
      }
      const uint32_t c = static_cast<uint32_t>(chunk / block_size_);
      plan.newLength = length / c * c;
      if (plan.newLength == 0) return kMirovaneErrConversionFailed;
      r.raidLevel.set(0);
      r.memberCount = count;
      r.memberIndex = index;
      r.chunkSize.set(static_cast<uint32_t>(chunk));
    } else {
      if (index >= 2) return kMirovaneErrConversionFailed;
      const uint8_t flags = bytes[kOldFlags];
      r.raidLevel.set(1);
      r.memberCount = 2;
      r.memberIndex = index;
      r.chunkSize.set(kDefaultChunkSize);
      if ((flags & kOldFlagPrimary) != 0) {
        SetMirrorPrimaryDisk(&state, 1);
      } else {
        SetMirrorSecondaryDisk(&state, 1);
      }
      if ((flags & kOldFlagOutOfSync) != 0) {
        SetMirrorOutOfSync(&state, 1);
        SetVolumeOpen(&state, 1);
        auto* raw = reinterpret_cast<uint8_t*>(&r);
        std::memset(raw + kOutOfSyncMarkFirst, 0xFF, kOutOfSyncMarkLast - kOutOfSyncMarkFirst + 1);
      }
    }
    if (length == 0) return kMirovaneErrConversionFailed;
    r.partitionState.set(state);
    r.partitionSize.set(uint64_t{plan.newLength} * block_size_);
    plans.push_back(plan);
  }

  // Then the entries change. Freeing a stripe's tail appends entries (and may merge
  // free ones), so each member is found again by its first block.
  for (uint32_t i = 1; i < entry_count_; ++i) {
    bool member = false;
    for (const Plan& p : plans) member = member || p.index == i;
    if (!member) CleanPartitionMapEntry(i);
  }
  std::vector<std::pair<uint32_t, uint32_t>> tails;  // first block, blocks
  for (const Plan& p : plans) {
    Partition* e = GetPartitionMapEntryAtIndex(p.index);
    const uint32_t count = e->pmMapBlkCnt.get();
    const uint32_t first = e->pmPyPartStart.get();
    const uint32_t length = e->pmPartBlkCnt.get();
    std::memset(e, 0, block_size_);
    e->pmSig.set(kPartitionSignature);
    e->pmMapBlkCnt.set(count);
    e->pmPyPartStart.set(first);
    e->pmPartBlkCnt.set(p.newLength);
    SetPartitionType(e, kTypeVolume);
    if (VolumePartitionStatusRec* slot = StatusRecordAtIndex(p.index)) {
      std::memcpy(slot, &p.record, sizeof(*slot));
    }
    QueueConvertedMember(0, p.record);
    // first + length fits 32 bits: a map read refuses any entry ending past them.
    if (p.newLength < length) tails.emplace_back(first + p.newLength, length - p.newLength);
  }
  for (const auto& [first, blocks] : tails) ConvertBlocksToFreePartition(first, blocks);
  return kMirovaneNoError;
}

void TPartitionMap::ConvertApplePartitions() {
  for (uint32_t i = 1; i < entry_count_; ++i) {
    Partition* e = GetPartitionMapEntryAtIndex(i);
    uint32_t format = 0;
    if (PartitionTypeIs(*e, kTypeHFS)) {
      format = 0;
    } else if (PartitionTypeIs(*e, kTypeHFSX)) {
      format = 1;
    } else if (PartitionTypeIs(*e, kTypeUFS)) {
      format = 2;
    } else {
      CleanPartitionMapEntry(i);
      continue;
    }
    const uint32_t count = e->pmMapBlkCnt.get();
    const uint32_t first = e->pmPyPartStart.get();
    const uint32_t length = e->pmPartBlkCnt.get();
    VolumePartitionStatusRec r;
    StartRecord(&r, kConvertedVolumeName);
    r.volumeID.set(GetNewMVUID());
    r.raidLevel.set(static_cast<uint32_t>(-1));
    r.volumeFormat.set(format);
    r.partitionSize.set(uint64_t{length} * block_size_);
    r.memberCount = 1;
    r.memberIndex = 0;
    r.chunkSize.set(kDefaultChunkSize);
    r.optimization.set(0);
    std::memset(e, 0, block_size_);
    e->pmSig.set(kPartitionSignature);
    e->pmMapBlkCnt.set(count);
    e->pmPyPartStart.set(first);
    e->pmPartBlkCnt.set(length);
    SetPartitionType(e, kTypeVolume);
    if (VolumePartitionStatusRec* slot = StatusRecordAtIndex(i)) std::memcpy(slot, &r, sizeof(*slot));
    QueueConvertedMember(0, r);
  }
}
