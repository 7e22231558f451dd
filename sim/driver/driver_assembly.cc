// Assembling volumes from the status records found on the attached disks: which
// partitions are members, which members speak for a volume, where each one goes and
// whose data is newest.
#include <algorithm>
#include <string>

#include "sim/apm/apm_reader.h"
#include "sim/apm/map_journal.h"
#include "sim/driver/driver.h"

namespace sim {
namespace {

bool IsPowerOfTwo(uint32_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Why a volume partition's record cannot be a member; empty when it can.
std::string RecordProblem(const StatusRecord& r, int64_t partition_size) {
  if (r.volume_id == 0) return "volume identifier 0";
  if (r.level != -1 && r.level != 0 && r.level != 1) return "RAID level " + std::to_string(r.level);
  if (r.count < 1 || r.count > kMaxMembers) return "member count " + std::to_string(r.count);
  if (r.index >= r.count) return "member index " + std::to_string(r.index) + " of " + std::to_string(r.count);
  if (r.level == 0 && (!IsPowerOfTwo(r.chunk) || r.chunk < 512)) return "chunk size " + std::to_string(r.chunk);
  if (r.partition_size == 0 || partition_size <= 0) return "no data";
  return {};
}

// Whether the write history (ga, ha) is newer than (gb, hb).
bool Newer(uint32_t ga, uint64_t ha, uint32_t gb, uint64_t hb) { return ga != gb ? ga > gb : ha > hb; }
bool Newer(const DriverMember& a, const DriverMember& b) {
  return Newer(a.generation, a.history, b.generation, b.history);
}

bool Overlap(uint64_t a, uint64_t a_end, uint64_t b, uint64_t b_end) { return a < b_end && b < a_end; }

// The candidate with the newest data: among those not out of sync when there are any.
template <typename C>
const C* Newest(const std::vector<C>& candidates) {
  const C* newest = nullptr;
  for (bool in_sync_only : {true, false}) {
    for (const C& c : candidates) {
      if (in_sync_only && (c.member.state & kMirrorOutOfSyncBit) != 0) continue;
      if (newest == nullptr || Newer(c.member, newest->member)) newest = &c;
    }
    if (newest != nullptr) break;
  }
  return newest;
}

}  // namespace

const Driver::DiskLook* Driver::LookAt(const DriverDiskView& disk) {
  DiskReader read = [&](uint64_t offset, void* buffer, size_t length) {
    return machine_.ReadDisk(disk.number, static_cast<int64_t>(offset), buffer, length);
  };
  const auto size = static_cast<uint64_t>(disk.size);
  bool changing = machine_.DiskOpenForWriting(disk.number);
  ApmMap map;
  if (!changing) {
    map = ReadApplePartitionMap(read, size);
    changing = HasUnfinishedMapChange(read, size, map);
  }
  if (changing) {
    auto it = looks_.find(disk.number);
    return it == looks_.end() ? nullptr : &it->second;
  }
  DiskLook& look = looks_[disk.number];
  look.map = std::move(map);
  look.area = ReadStatusArea(read, size, look.map);
  if (look.area && look.area->disk_id != 0) {
    if (auto parked = parked_.find(look.area->disk_id); parked != parked_.end()) {
      std::vector<RecordEdit>& edits = pending_[disk.number];
      edits.insert(edits.begin(), parked->second.begin(), parked->second.end());
      parked_.erase(parked);
      machine_.Log("driver: " + disk.bsd + " is back; the record edits held for it go out");
      ScheduleFlush(disk.number);
    }
  }
  return &look;
}

std::map<uint64_t, std::vector<Driver::Candidate>> Driver::FindCandidates() {
  std::map<uint64_t, std::vector<Candidate>> groups;
  for (const DriverDiskView& disk : machine_.AttachedDisks()) {
    const DiskLook* look = LookAt(disk);
    if (look != nullptr && look->area) FindMembers(disk, *look, &groups);
  }
  return groups;
}

void Driver::FindMembers(const DriverDiskView& disk, const DiskLook& look,
                         std::map<uint64_t, std::vector<Candidate>>* groups) {
  const ApmMap& map = look.map;
  StatusArea area = *look.area;
  // Edits held back for this disk count as made: they are the driver's own view.
  if (auto it = pending_.find(disk.number); it != pending_.end()) ApplyEdits(it->second, map, &area);
  // Where the disk's own structures lie (block 0 and the map, the status partition),
  // and every volume partition: a member must keep clear of all of them.
  const uint64_t block = map.block_size;
  uint64_t map_end = (1 + map.entries.size()) * block;
  for (const ApmEntry& e : map.entries) {
    if (e.type == "Apple_partition_map") map_end = std::max(map_end, (e.start_block + e.block_count) * block);
  }
  std::vector<const ApmEntry*> volumes;
  for (const ApmEntry& e : map.entries) {
    if (IsVolumePartitionType(e.type) && e.fits) volumes.push_back(&e);
  }
  for (const ApmEntry& e : map.entries) {
    if (!IsVolumePartitionType(e.type)) continue;
    const int record = e.index - 1;
    if (record < 0 || record >= static_cast<int>(kStatusRecordCount)) continue;
    const StatusRecord r = area.Record(static_cast<size_t>(record));
    const int64_t size = e.fits ? static_cast<int64_t>(e.block_count * block) : 0;
    const std::string bsd = disk.bsd + "s" + std::to_string(e.index);
    std::string why = RecordProblem(r, size);
    const uint64_t start = e.start_block * block, end = start + e.block_count * block;
    if (why.empty() && start < map_end) why = "it lies over the partition map";
    if (why.empty() && Overlap(start, end, area.offset, area.offset + area.size)) {
      why = "it lies over the status partition";
    }
    for (const ApmEntry* other : volumes) {
      if (why.empty() && other != &e &&
          Overlap(start, end, other->start_block * block, (other->start_block + other->block_count) * block)) {
        why = "it overlaps " + disk.bsd + "s" + std::to_string(other->index);
      }
    }
    if (!why.empty()) {
      machine_.Log("driver: " + bsd + " is no member: " + why);
      continue;
    }
    Candidate c;
    c.record = r;
    c.member.present = true;
    c.member.disk = disk.number;
    c.member.disk_bsd = disk.bsd;
    c.member.bsd = bsd;
    c.member.record = record;
    c.member.offset = static_cast<int64_t>(start);
    c.member.size = size;
    c.member.state = r.state & kMemberStateBits;
    c.member.generation = r.generation;
    c.member.history = r.history;
    (*groups)[r.volume_id].push_back(std::move(c));
  }
}

bool Driver::DropDisagreeing(uint64_t id, std::vector<Candidate>* candidates) {
  // The volume as the driver holds it decides; a volume not held yet goes by its
  // members with the newest data, which must agree among themselves. The others are
  // members the driver took out of it (a mirror turned non-RAID keeps no place for
  // its old secondaries).
  const DriverVolume* held = Find(id);
  int32_t level = 0;
  uint32_t chunk = 0;
  if (held != nullptr && held->Present() > 0) {
    level = held->level;
    chunk = held->chunk;
  } else if (const Candidate* newest = Newest(*candidates)) {
    level = newest->record.level;
    chunk = newest->record.chunk;
    for (const Candidate& c : *candidates) {
      const bool peer = c.member.generation == newest->member.generation && c.member.history == newest->member.history;
      if (peer && (c.record.level != level || (level == 0 && c.record.chunk != chunk))) {
        machine_.Log("driver: the members of volume " + std::to_string(id) +
                     " disagree on level or chunk size; not assembled");
        return false;
      }
    }
  }
  std::erase_if(*candidates, [&](const Candidate& c) {
    if (c.record.level == level && (level != 0 || c.record.chunk == chunk)) return false;
    machine_.Log("driver: " + c.member.bsd + " is an older member of volume " + std::to_string(id) +
                 " (its level or chunk size differs); left out");
    return true;
  });
  return true;
}

void Driver::Assemble(uint64_t id, std::vector<Candidate> candidates) {
  if (!DropDisagreeing(id, &candidates)) {
    Forget(id);
    return;
  }
  const bool known = volumes_.count(id) != 0;
  if (!known && candidates.empty()) return;
  DriverVolume& v = volumes_[id];
  if (!known) {
    v.id = id;
    v.refcount = 1;
  }
  // A read-only mirror published without its primary: the primary coming back is
  // published as a volume of its own (related to this one), never merged into it.
  if (v.read_only) SplitOffReturningPrimary(v, &candidates);

  // The member count is what the members with the newest data say: members the
  // driver took out of the volume still carry the count they had.
  if (const Candidate* newest = Newest(candidates)) {
    v.count = 0;
    for (const Candidate& c : candidates) {
      const bool peer = c.member.generation == newest->member.generation && c.member.history == newest->member.history;
      if (peer || newest->record.level != 1) v.count = std::max<uint32_t>(v.count, c.record.count);
    }
    const StatusRecord& first = newest->record;
    v.level = first.level;
    v.chunk = first.level == 0 ? first.chunk : std::max<uint32_t>(first.chunk, 512);
    v.name = first.name;
    v.format = first.format;
    v.optimization = first.optimization;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.record.index < b.record.index; });

  // A published medium keeps its size: a member too small for it is not taken.
  const bool published = !v.bsd.empty();
  std::array<DriverMember, kMaxMembers> slots{};
  uint64_t size = UINT64_MAX;
  for (const Candidate& c : candidates) {
    const std::string what = c.member.bsd + " (member " + std::to_string(c.record.index) + " of volume " +
                             std::to_string(id) + ")";
    if (c.record.index >= v.count) {
      machine_.Log("driver: " + what + " has no place in a volume of " + std::to_string(v.count) + "; left out");
      continue;
    }
    const uint64_t usable = std::min<uint64_t>(c.record.partition_size, static_cast<uint64_t>(c.member.size));
    if (published && usable < v.partition_size) {
      machine_.Log("driver: " + what + " is smaller than the published volume; left out");
      continue;
    }
    DriverMember& slot = slots[c.record.index];
    const DriverMember& old = v.slots[c.record.index];
    auto holds = [&old](const DriverMember& m) { return old.present && old.disk == m.disk && old.offset == m.offset; };
    if (slot.present) {
      // Two partitions claim one place: the one held there stays, else the newer.
      const bool take = holds(c.member) || (!holds(slot) && Newer(c.member, slot));
      machine_.Log("driver: " + (take ? slot.bsd : c.member.bsd) + " and " + (take ? c.member.bsd : slot.bsd) +
                   " claim member " + std::to_string(c.record.index) + " of volume " + std::to_string(id) + "; " +
                   (take ? c.member.bsd : slot.bsd) + " keeps it");
      if (!take) continue;
    }
    slot = c.member;
    // A failure seen while the member was held stays until the member goes away; so
    // does its place in the rebuild that runs.
    if (holds(slot)) {
      slot.state |= old.state & kMirrorFailedBit;
      slot.rebuild_target = old.rebuild_target;
    }
    size = std::min(size, usable);
  }
  v.partition_size = published ? v.partition_size : (size == UINT64_MAX ? 0 : size);
  if (v.level == 1) JudgeGenerations(v, &slots);
  for (int i = 0; i < kMaxMembers; ++i) {
    const DriverMember& a = v.slots[i];
    const DriverMember& b = slots[i];
    if (a.present != b.present || a.state != b.state ||
        (a.present && (a.disk != b.disk || a.offset != b.offset))) {
      Changed(v);
    }
  }
  v.slots = slots;
  Evaluate(v);
}

void Driver::JudgeGenerations(DriverVolume& v, std::array<DriverMember, kMaxMembers>* slots) {
  // The newest history among the members in sync (and what the volume had) is the
  // mirror's data; a member with any other came back after the mirror was written
  // without it, or went on alone from the same generation: out of sync, whatever its
  // record says.
  DriverMember newest;
  newest.generation = v.generation;
  newest.history = v.history;
  const DriverMember* claimant = nullptr;
  for (const DriverMember& m : *slots) {
    if (!m.present || (m.state & kMirrorOutOfSyncBit) != 0) continue;
    if (Newer(m, newest)) {
      newest.generation = m.generation;
      newest.history = m.history;
      claimant = &m;
    }
  }
  v.generation = newest.generation;
  v.history = newest.history;
  for (uint32_t i = 0; i < v.count; ++i) {
    DriverMember& m = (*slots)[i];
    if (!m.present || (m.state & kMirrorOutOfSyncBit) != 0) continue;
    if (m.generation == v.generation && m.history == v.history) continue;
    if (m.generation == v.generation) {
      machine_.Log("driver: " + m.bsd + " and " + (claimant != nullptr ? claimant->bsd : std::string("the volume")) +
                   " claim generation " + std::to_string(m.generation) + " of volume " + std::to_string(v.id) +
                   " with different write histories; the newer one is the volume's data");
    }
    // An out-of-sync member cannot be the primary.
    auto demote = [](uint64_t state) {
      state |= kMirrorOutOfSyncBit;
      return (state & kMirrorPrimaryBit) != 0 ? (state & ~kMirrorPrimaryBit) | kMirrorSecondaryBit : state;
    };
    m.state = demote(m.state);
    EditRecord(m, v.id, static_cast<int>(i), [demote](StatusRecord& r) { r.state = demote(r.state); });
  }
}

void Driver::SplitOffReturningPrimary(DriverVolume& v, std::vector<Candidate>* candidates) {
  std::vector<Candidate> returning;
  for (auto it = candidates->begin(); it != candidates->end();) {
    const bool held = std::any_of(v.slots.begin(), v.slots.end(), [&](const DriverMember& m) {
      return m.present && m.disk == it->member.disk && m.offset == it->member.offset;
    });
    if (!held && (it->record.state & kMirrorPrimaryBit) != 0) {
      returning.push_back(std::move(*it));
      it = candidates->erase(it);
    } else {
      ++it;
    }
  }
  if (returning.empty()) return;
  const uint64_t new_id = NewVolumeID(v.id);
  for (Candidate& c : returning) {
    EditRecord(c.member, v.id, c.record.index, [new_id](StatusRecord& r) { r.volume_id = new_id; });
    c.record.volume_id = new_id;
  }
  machine_.Log("driver: the primary of read-only volume " + std::to_string(v.id) +
               " came back; published as volume " + std::to_string(new_id));
  v.related = new_id;
  Assemble(new_id, std::move(returning));
  if (DriverVolume* twin = Find(new_id)) twin->related = v.id;
}

uint64_t Driver::NewVolumeID(uint64_t seed) {
  uint64_t id = 0;
  do {
    id = (seed ^ 0x5A5A000000000000ull) + (next_new_id_++ << 20);
  } while (id == 0 || volumes_.count(id) != 0);
  return id;
}

}  // namespace sim
