// TPartitionMap: AppleRAID members. Reading their headers (for the volume list, which
// shows AppleRAID sets as volumes, and for conversion), comparing a mirror member
// with the other members of its set on the other disks, and taking members over as
// volume partitions of this system whose data stays where it was (offset 0 of the
// new partition is the set's data start).
//
// Mirror freshness. A member taken over in sync is the copy every other member gets
// rebuilt from, so the choice never rests on the member index:
//   - a member of a set of which a member was already converted and is in sync joins
//     as an out-of-sync secondary (it is rebuilt from that member);
//   - otherwise, a member with a lower sequence number than a member of its set still
//     of AppleRAID type (on another disk, or on this one) joins as an out-of-sync
//     secondary: the fresher member becomes the primary when its disk is converted;
//   - otherwise (the freshest member present, or the only copy the user has) it
//     becomes the primary, and the members converted after it are rebuilt from it.

#include <algorithm>
#include <cstring>

#include "common/volume_state.h"
#include "tool/disks/partition_map.h"

namespace {

// The identifier of the volume a converted set becomes: a different volume from the
// AppleRAID set it replaces.
MVUID ConvertedID(MVUID setID) { return setID + 1; }

// A peer disk as the map engine needs it, from the copy the disk list gave.
class PeerDisk : public PartitionMapDisk {
 public:
  explicit PeerDisk(const PeerDiskInfo& info) : info_(info) {}
  const char* ReturnBSDPathname() override { return info_.devicePath.c_str(); }
  uint32_t ReturnSectorSize() override { return info_.sectorSize; }
  uint64_t ReturnTotalBytes() override { return info_.totalBytes; }
  int32_t ReturnDriverType() override { return info_.driverType; }
  void SetStatusRecVersion(uint32_t) override {}

 private:
  PeerDiskInfo info_;
};

}  // namespace

bool TPartitionMap::GetAppleRAID_InfoWithPartitionMapEntry(uint32_t index, AppleRAID_InfoRec* info) {
  if (info == nullptr) return false;
  std::memset(info, 0, sizeof(*info));
  const Partition* e = index < entry_count_ ? GetPartitionMapEntryAtIndex(index) : nullptr;
  if (e == nullptr) return false;
  const uint64_t start = uint64_t{e->pmPyPartStart.get()} * block_size_;
  const uint64_t bytes = uint64_t{e->pmPartBlkCnt.get()} * block_size_;
  const bool head = PartitionTypeIs(*e, kTypeAppleBootRAID);
  uint64_t offset = start;
  if (!head) {
    if (!PartitionTypeIs(*e, kTypeAppleRAID)) return false;
    const std::optional<uint64_t> tail = AppleRAIDTailHeaderOffset(bytes);
    if (!tail) return false;
    offset = start + *tail;
  } else if (bytes < kAppleRAIDHeaderBytes) {
    return false;
  }
  Buffer header;
  if (!header.Allocate(kAppleRAIDHeaderBytes)) return false;
  if (ReadMapAt(offset, header.data.get(), kAppleRAIDHeaderBytes) != 0) return false;
  return head ? ReadAppleRAID_V1_Header(header.data.get(), header.size, info)
              : ReadAppleRAID_V2_Header(header.data.get(), header.size, info);
}

MapResult TPartitionMap::ScanForAppleRAIDVolumes() {
  if (volumes_ == nullptr) return kMirovaneNoError;
  for (uint32_t i = 1; i < entry_count_; ++i) {
    AppleRAID_InfoRec info;
    if (!GetAppleRAID_InfoWithPartitionMapEntry(i, &info)) continue;
    volumes_->AddAppleRAIDVolumePartition(info.setName, info.volumeID,
                                          static_cast<int32_t>(info.raidLevel), info.setSize,
                                          info.memberIndex, info.memberCount, disk_);
  }
  return kMirovaneNoError;
}

bool TPartitionMap::GetSequenceNumberForAppleRAIDMirrorWithVolumeID(MVUID volumeID,
                                                                    uint32_t* sequence) {
  if (sequence) *sequence = 0;
  for (uint32_t i = 1; i < entry_count_; ++i) {
    AppleRAID_InfoRec info;
    if (!GetAppleRAID_InfoWithPartitionMapEntry(i, &info) || info.volumeID != volumeID) continue;
    if (info.raidLevel != 1) return false;
    if (sequence) *sequence = info.sequenceNumber;
    return true;
  }
  return false;
}

bool TPartitionMap::FindVolumeRecordWithUID(MVUID volumeID, VolumePartitionStatusRec* record) {
  uint32_t index = 0;
  if (!FindPartitionWithUID(volumeID, &index)) return false;
  const VolumePartitionStatusRec* r = StatusRecordAtIndex(index);
  if (r == nullptr) return false;
  if (record) *record = *r;
  return true;
}

MapResult TPartitionMap::CheckForFailedAppleRAIDMirror() {
  mirror_partners_.clear();
  std::vector<MVUID> sets;
  for (uint32_t i = 1; i < entry_count_; ++i) {
    AppleRAID_InfoRec info;
    if (!GetAppleRAID_InfoWithPartitionMapEntry(i, &info) || info.raidLevel != 1) continue;
    if (std::find(sets.begin(), sets.end(), info.volumeID) == sets.end()) sets.push_back(info.volumeID);
  }
  for (MVUID set : sets) mirror_partners_.push_back(MirrorPartners{set});
  if (sets.empty() || disk_ == nullptr) return kMirovaneNoError;

  // Every other listed disk is read as it is now, whatever its last information read
  // recorded: a disk not read yet may hold the fresher member of a set.
  for (const PeerDiskInfo& peer : disk_->ReturnOtherDisks()) {
    PeerDisk peerDisk(peer);
    TPartitionMap other(&peerDisk, nullptr);
    MapResult result = other.Open(true);
    if (result == 0) result = other.Read(false);
    // A partner that cannot be read cannot be compared: the conversion is refused.
    if (result != 0) return result;
    for (MirrorPartners& p : mirror_partners_) {
      uint32_t sequence = 0;
      if (other.ReturnDriverType() == kDriverTypeAppleBootRAID ||
          other.ReturnDriverType() == kDriverTypeAppleRAID) {
        if (other.GetSequenceNumberForAppleRAIDMirrorWithVolumeID(p.setID, &sequence)) {
          p.highestSequence = p.appleRAIDPartner ? std::max(p.highestSequence, sequence) : sequence;
          p.appleRAIDPartner = true;
        }
      } else if (other.ReturnDriverType() == kDriverTypeMirovane) {
        VolumePartitionStatusRec record;
        if (other.FindVolumeRecordWithUID(ConvertedID(p.setID), &record)) {
          p.convertedPartner = true;
          const VolumeState state = record.partitionState.get();
          if (!IsMirrorOutOfSync(&state)) p.convertedInSync = true;
        }
      }
    }
  }
  return kMirovaneNoError;
}

MapResult TPartitionMap::ConvertAppleRAIDPartitions() {
  const uint32_t blockSize = block_size_;
  const uint32_t headBlocks = (kAppleRAIDHeaderBytes + blockSize - 1) / blockSize;
  const uint32_t tailBlocks = static_cast<uint32_t>(kAppleRAIDHeaderBytes / blockSize);
  const bool headForm = driver_type_ == kDriverTypeAppleBootRAID;
  if (headForm && uint64_t{headBlocks} * blockSize != kAppleRAIDHeaderBytes) {
    return kMirovaneErrConversionFailed;
  }

  // Every member is read and checked before anything changes: a header that cannot
  // be taken over refuses the whole conversion, and the disk stays as it was.
  struct Plan {
    uint32_t index;
    AppleRAID_InfoRec info;
    uint32_t first, length;      // the new entry
    uint32_t oldFirst, oldEnd;   // the old one
    uint64_t tailHeader;         // byte offset of a tail header; 0 for the head form
  };
  std::vector<Plan> plans;
  for (uint32_t i = 1; i < entry_count_; ++i) {
    const Partition& e = *GetPartitionMapEntryAtIndex(i);
    if (!PartitionTypeIs(e, kTypeAppleBootRAID) && !PartitionTypeIs(e, kTypeAppleRAID)) continue;
    // One disk holds members of one header form.
    if (PartitionTypeIs(e, kTypeAppleBootRAID) != headForm) return kMirovaneErrConversionFailed;
    Plan p{i, {}, 0, 0, 0, 0, 0};
    if (!GetAppleRAID_InfoWithPartitionMapEntry(i, &p.info)) return kMirovaneErrConversionFailed;
    const std::optional<uint32_t> data = AppleRAIDMemberDataBlocks(p.info, blockSize);
    if (!data) return kMirovaneErrConversionFailed;
    const uint32_t header = headForm ? headBlocks : tailBlocks;
    const uint32_t length = e.pmPartBlkCnt.get();
    if (header == 0 || length < header || length - header < *data) return kMirovaneErrConversionFailed;
    // The member's data and the set's size must tell the same story: a chunk count
    // that disagrees with the size the header records takes nothing over.
    const uint64_t dataBytes = uint64_t{*data} * blockSize;
    const uint64_t setBytes = p.info.raidLevel == 0 ? dataBytes * p.info.memberCount : dataBytes;
    if (setBytes != p.info.setSize) return kMirovaneErrConversionFailed;
    if (!headForm) {
      // The data ends at or before the tail header, which sits in the last whole
      // 4096 bytes of the partition.
      const std::optional<uint64_t> tail = AppleRAIDTailHeaderOffset(uint64_t{length} * blockSize);
      if (!tail || dataBytes > *tail) return kMirovaneErrConversionFailed;
      p.tailHeader = uint64_t{e.pmPyPartStart.get()} * blockSize + *tail;
    }
    p.oldFirst = e.pmPyPartStart.get();
    if (uint64_t{p.oldFirst} + length > 0xFFFFFFFFull) return kMirovaneErrConversionFailed;
    p.oldEnd = p.oldFirst + length;
    p.first = headForm ? p.oldFirst + headBlocks : p.oldFirst;
    p.length = *data;
    plans.push_back(p);
  }

  for (uint32_t i = 1; i < entry_count_; ++i) {
    const bool member = std::any_of(plans.begin(), plans.end(), [i](const Plan& p) { return p.index == i; });
    if (!member) CleanPartitionMapEntry(i);
  }

  // Freshness within this disk too: members of one set side by side on it.
  auto partnersOf = [this](MVUID set) -> MirrorPartners& {
    for (MirrorPartners& p : mirror_partners_) {
      if (p.setID == set) return p;
    }
    mirror_partners_.push_back(MirrorPartners{set});
    return mirror_partners_.back();
  };
  std::vector<std::pair<uint32_t, uint32_t>> freed;  // first block, blocks; start ranges first
  std::vector<std::pair<uint32_t, uint32_t>> freedEnds;
  for (size_t k = 0; k < plans.size(); ++k) {
    const Plan& p = plans[k];
    VolumePartitionStatusRec r;
    std::memset(&r, 0, sizeof(r));
    r.volumeID.set(ConvertedID(p.info.volumeID));
    r.raidLevel.set(p.info.raidLevel);
    VolumeState state = 0;
    if (p.info.raidLevel == 1) {
      MirrorPartners& partners = partnersOf(p.info.volumeID);
      bool stale = partners.convertedInSync ||
                   (partners.appleRAIDPartner && partners.highestSequence > p.info.sequenceNumber);
      for (size_t j = 0; j < plans.size() && !stale; ++j) {
        const Plan& q = plans[j];
        // A fresher member of the same set still to be converted on this disk.
        stale = j != k && q.info.volumeID == p.info.volumeID && q.info.raidLevel == 1 &&
                q.info.sequenceNumber > p.info.sequenceNumber;
      }
      if (stale) {
        SetMirrorSecondaryDisk(&state, 1);
        SetMirrorOutOfSync(&state, 1);
        SetVolumeOpen(&state, 1);
      } else {
        SetMirrorPrimaryDisk(&state, 1);
        partners.convertedInSync = true;  // the members after it are rebuilt from it
      }
    }
    r.partitionState.set(state);
    r.partitionSize.set(uint64_t{p.length} * blockSize);
    r.optimization.set(0);
    r.memberCount = static_cast<uint8_t>(p.info.memberCount);  // at most 16
    r.memberIndex = static_cast<uint8_t>(p.info.memberIndex);
    r.chunkSize.set(static_cast<uint32_t>(p.info.chunkSize));  // at most 1 GiB
    CopyTextField(r.volumeName, sizeof(r.volumeName), p.info.setName);
    r.volumeFormat.set(0);

    Partition* e = GetPartitionMapEntryAtIndex(p.index);
    const uint32_t count = e->pmMapBlkCnt.get();
    std::memset(e, 0, block_size_);
    e->pmSig.set(kPartitionSignature);
    e->pmMapBlkCnt.set(count);
    e->pmPyPartStart.set(p.first);
    e->pmPartBlkCnt.set(p.length);
    SetPartitionType(e, kTypeVolume);
    if (VolumePartitionStatusRec* slot = StatusRecordAtIndex(p.index)) std::memcpy(slot, &r, sizeof(*slot));
    QueueConvertedMember(p.info.volumeID, r);
    if (p.first > p.oldFirst) freed.emplace_back(p.oldFirst, p.first - p.oldFirst);
    const uint32_t end = p.first + p.length;
    if (end < p.oldEnd) freedEnds.emplace_back(end, p.oldEnd - end);
  }
  // The freed ranges append entries and merge free space, which moves entries: they
  // come after every member has its new entry. Their clearing waits for Write (the
  // map on the disk still names them). A head header's range is the header and is
  // cleared whole; after the data only a tail header is cleared, never the blocks
  // around it.
  for (const auto& [first, blocks] : freed) ConvertBlocksToFreePartition(first, blocks);
  for (const auto& [first, blocks] : freedEnds) ConvertBlocksToFreePartition(first, blocks, false);
  for (const Plan& p : plans) {
    if (p.tailHeader != 0) reclaimed_clears_.emplace_back(p.tailHeader, kAppleRAIDHeaderBytes);
  }
  return kMirovaneNoError;
}
