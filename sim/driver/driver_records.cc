// The status records the driver writes itself. An edit names the record by the
// volume identifier and member index it has when the edit applies (edits of one disk
// apply in the order they were made) and by the start of the member's partition, so
// that it finds its record wherever the tool's map changes put the entry, and never
// another partition's. While a client holds the disk open for writing, or the disk
// carries the undo record of an unfinished map change, the edit is held back (the
// tool's read-modify-write of the status area would otherwise undo it, or it the
// tool's; and the undo record needs the status copy it names) and applied, against
// the records as they then are, once the disk is closed and the change finished. A
// write that fails keeps the edits for a retry; a disk that goes keeps them until it
// comes back. Until then the driver reads the disk as if the edits were made.
#include <algorithm>

#include "sim/apm/apm_reader.h"
#include "sim/apm/map_journal.h"
#include "sim/driver/driver.h"

namespace sim {

void Driver::EditRecord(const DriverMember& m, uint64_t volume_id, int index,
                        std::function<void(StatusRecord&)> apply) {
  if (!m.present) return;
  pending_[m.disk].push_back(RecordEdit{volume_id, index, m.offset, std::move(apply)});
  ScheduleFlush(m.disk);
}

void Driver::RewriteMember(const DriverVolume& v, int slot, uint64_t old_id, int old_index) {
  const DriverMember& m = v.slots[static_cast<size_t>(slot)];
  EditRecord(m, old_id, old_index,
             [id = v.id, level = v.level, count = v.count, name = v.name, format = v.format,
              optimization = v.optimization, slot, state = m.state, generation = m.generation,
              history = m.history](StatusRecord& r) {
               r.volume_id = id;
               r.level = level;
               r.count = static_cast<uint8_t>(count);
               r.index = static_cast<uint8_t>(slot);
               r.name = name;
               r.format = format;
               r.optimization = optimization;
               // A failure is the driver's to remember while it holds the member, never
               // the record's: the member would stay failed wherever it went.
               r.state = (r.state & ~kMemberStateBits) | (state & kMemberStateBits & ~kMirrorFailedBit);
               r.generation = generation;
               r.history = history;
             });
}

void Driver::ApplyEdits(const std::vector<RecordEdit>& edits, const ApmMap& map, StatusArea* area) {
  for (const RecordEdit& edit : edits) {
    for (const ApmEntry& e : map.entries) {
      if (!IsVolumePartitionType(e.type)) continue;
      const int record = e.index - 1;
      if (record < 0 || record >= static_cast<int>(kStatusRecordCount)) continue;
      StatusRecord r = area->Record(static_cast<size_t>(record));
      if (r.volume_id != edit.volume_id || r.index != edit.index ||
          static_cast<int64_t>(e.start_block * map.block_size) != edit.offset) {
        continue;
      }
      edit.apply(r);
      area->SetRecord(static_cast<size_t>(record), r);
    }
  }
}

void Driver::ScheduleFlush(int disk, double delay) {
  if (!flush_scheduled_.insert(disk).second) return;
  // Not at once: edits are made in the middle of assembling and answering, and
  // writing makes the machine look at the disk again.
  machine_.After(delay, [this, disk] {
    flush_scheduled_.erase(disk);
    FlushEdits(disk);
  });
}

void Driver::DiskClosedForWriting(int disk) {
  if (pending_.count(disk) != 0) ScheduleFlush(disk);
}

void Driver::FlushEdits(int disk) {
  auto it = pending_.find(disk);
  if (it == pending_.end() || it->second.empty()) return;
  if (machine_.DiskOpenForWriting(disk)) return;  // DiskClosedForWriting brings it back
  int64_t size = -1;
  for (const DriverDiskView& d : machine_.AttachedDisks()) {
    if (d.number == disk) size = d.size;
  }
  if (size < 0) return;  // gone: DiskDetached keeps them
  DiskReader read = [&](uint64_t offset, void* buffer, size_t length) {
    return machine_.ReadDisk(disk, static_cast<int64_t>(offset), buffer, length);
  };
  DiskWriter write = [&](uint64_t offset, const void* buffer, size_t length) {
    return machine_.WriteDisk(disk, static_cast<int64_t>(offset), buffer, length);
  };
  const ApmMap map = ReadApplePartitionMap(read, static_cast<uint64_t>(size));
  // The next look at the disk (DisksChanged) tries again.
  if (HasUnfinishedMapChange(read, static_cast<uint64_t>(size), map)) return;
  const std::string name = "disk" + std::to_string(disk);
  std::optional<StatusArea> area = ReadStatusArea(read, static_cast<uint64_t>(size), map);
  if (!area) {
    machine_.Log("driver: " + name + " has no status area any more; " + std::to_string(it->second.size()) +
                 " record edit(s) dropped");
    pending_.erase(it);
    return;
  }
  ApplyEdits(it->second, map, &*area);
  if (!WriteStatusArea(write, &*area)) {
    // The older copy is written header sector last: the current one still stands.
    if (flush_failures_[disk]++ == 0) {
      machine_.Log("driver: cannot write the status area of " + name + "; " + std::to_string(it->second.size()) +
                   " record edit(s) kept for a retry");
    }
    ScheduleFlush(disk, 1.0);
    return;
  }
  if (flush_failures_.erase(disk) != 0) machine_.Log("driver: the status area of " + name + " is written now");
  pending_.erase(it);
  machine_.DiskRewritten(disk);
}

}  // namespace sim
