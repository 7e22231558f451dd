// A published volume's data on its members, and the driver's long operations
// (rebuilding a mirror, comparing its members), which run on machine timers.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "sim/driver/driver.h"

namespace sim {

namespace {

// Calls transfer(slot, memberOffset, done, piece) for each piece of a stripe's
// transfer, chunk by chunk across the members; EIO at the first that fails.
template <typename Transfer>
int ForEachStripePiece(const DriverVolume& v, int64_t offset, size_t length, Transfer transfer) {
  // Maps each volume offset to a member and an offset on that member; a piece never crosses a
  // chunk boundary. With chunk 4096, count 2, offset 6144 and length 8192 it makes three calls:
  // slot 1 at 2048 for 2048 bytes, slot 0 at 4096 for 4096 bytes, then slot 1 at 4096 for 2048
  // bytes.
  const int64_t chunk = v.chunk;
  for (size_t done = 0; done < length;) {
    const int64_t at = offset + static_cast<int64_t>(done);
    const int64_t stripe = at / chunk;
    // The chunk must be positive. Assembly only takes level-0 records whose chunk is a power of
    // two of at least 512.
    const size_t piece = std::min<size_t>(length - done, static_cast<size_t>(chunk - at % chunk));
    const int slot = static_cast<int>(stripe % v.count);
    if (!transfer(slot, stripe / v.count * chunk + at % chunk, done, piece)) return EIO;
    done += piece;
  }
  return 0;
}

}  // namespace

template <typename Transfer>
bool Driver::MemberTransfer(DriverVolume& v, int slot, int64_t offset, size_t length, Transfer transfer) {
  DriverMember& m = v.slots[static_cast<size_t>(slot)];
  // A request that would run past the member's end fails here, before anything is counted against
  // the disk.
  if (!m.present || offset < 0 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(m.size)) {
    return false;
  }
  // Counters are keyed by the disk's name, not the member's name, so every member on one disk adds
  // to the same totals.
  DiskCounters& counters = disk_counters_[m.disk_bsd];
  ++counters.io_requests;
  // The transfer gets an offset on the whole disk, which is the member's partition offset plus the
  // offset inside the member.
  if (transfer(m, m.offset + offset)) return true;
  ++counters.io_errors;
  return false;
}

// The lambda ignores the length handed to MemberTransfer and reads the captured length, which is
// the same value.
bool Driver::MemberRead(DriverVolume& v, int slot, int64_t offset, void* buffer, size_t length) {
  return MemberTransfer(v, slot, offset, length, [&](const DriverMember& m, int64_t at) {
    return machine_.ReadMember(m.disk, at, buffer, length);
  });
}

bool Driver::MemberWrite(DriverVolume& v, int slot, int64_t offset, const void* buffer, size_t length) {
  return MemberTransfer(v, slot, offset, length, [&](const DriverMember& m, int64_t at) {
    return machine_.WriteMember(m.disk, at, buffer, length);
  });
}

// Returns ENXIO when no volume sits on the medium and EINVAL when the range goes past the volume's
// size. Only requests that pass both checks are counted.
int Driver::Read(const std::string& medium, int64_t offset, void* buffer, size_t length) {
  DriverVolume* v = VolumeOnMedium(medium);
  if (v == nullptr) return ENXIO;
  if (offset < 0 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(v->Size())) return EINVAL;
  ++v->io_requests;
  auto* out = static_cast<uint8_t*>(buffer);
  int error = 0;
  if (v->level == 1) {
    error = ReadMirror(*v, offset, out, length);
  } else if (v->level == -1) {
    error = MemberRead(*v, 0, offset, out, length) ? 0 : EIO;
  } else {
    error = ForEachStripePiece(*v, offset, length, [&](int slot, int64_t at, size_t done, size_t piece) {
      return MemberRead(*v, slot, at, out + done, piece);
    });
  }
  if (error != 0) ++v->io_errors;
  return error;
}

int Driver::Write(const std::string& medium, int64_t offset, const void* buffer, size_t length) {
  DriverVolume* v = VolumeOnMedium(medium);
  if (v == nullptr) return ENXIO;
  // A read-only volume refuses writes before the range is checked, so a bad range on it still gets
  // EROFS.
  if (v->read_only) return EROFS;
  if (offset < 0 || static_cast<uint64_t>(offset) + length > static_cast<uint64_t>(v->Size())) return EINVAL;
  ++v->io_requests;
  const auto* in = static_cast<const uint8_t*>(buffer);
  int error = 0;
  if (v->level == 1) {
    error = WriteMirror(*v, offset, in, length);
  } else if (v->level == -1) {
    error = MemberWrite(*v, 0, offset, in, length) ? 0 : EIO;
  } else {
    error = ForEachStripePiece(*v, offset, length, [&](int slot, int64_t at, size_t done, size_t piece) {
      return MemberWrite(*v, slot, at, in + done, piece);
    });
  }
  if (error != 0) ++v->io_errors;
  return error;
}

int Driver::ReadMirror(DriverVolume& v, int64_t offset, uint8_t* buffer, size_t length) {
  // The primary first, then the other in-sync members in slot order; a member that
  // fails is marked failed and the next one is tried.
  std::vector<int> order;
  const int primary = v.PrimarySlot();
  if (primary >= 0) order.push_back(primary);
  for (uint32_t i = 0; i < v.count; ++i) {
    if (static_cast<int>(i) != primary && v.slots[i].in_sync()) order.push_back(static_cast<int>(i));
  }
  // Member states can change during this loop, because MarkFailed runs between attempts. Each slot
  // is therefore checked again just before it is read.
  for (int slot : order) {
    if (!v.slots[slot].in_sync()) continue;
    if (MemberRead(v, slot, offset, buffer, length)) return 0;
    MarkFailed(v, slot);
  }
  return EIO;
}

int Driver::WriteMirror(DriverVolume& v, int64_t offset, const uint8_t* buffer, size_t length) {
  // A member that misses this write must be older from now on: the first write after
  // any change of the members raises the generation of those that take it.
  if (!v.AllInSync() && v.raised_at != v.refcount) RaiseGeneration(v);
  bool landed_in_sync = false;
  for (uint32_t i = 0; i < v.count; ++i) {
    DriverMember& m = v.slots[i];
    // A failed member gets no more writes, even while it is a rebuild target.
    if (!m.present || (m.state & kMirrorFailedBit) != 0) continue;
    const bool in_sync = m.in_sync();
    // Members being rebuilt get every write too, so that what the rebuild has copied
    // stays current; other out-of-sync members keep what they hold (it may be the
    // only copy of a half written apart) until a rebuild copies over it.
    if (!in_sync && !m.rebuild_target) continue;
    if (MemberWrite(v, static_cast<int>(i), offset, buffer, length)) {
      landed_in_sync = landed_in_sync || in_sync;
    } else {
      MarkFailed(v, static_cast<int>(i));
    }
  }
  // The write counts as done only if an in-sync member took it. A write that landed only on
  // rebuild targets returns EIO.
  return landed_in_sync ? 0 : EIO;
}

void Driver::MarkFailed(DriverVolume& v, int slot) {
  DriverMember& m = v.slots[static_cast<size_t>(slot)];
  // The early return keeps a member that fails twice from raising the generation twice.
  if ((m.state & kMirrorFailedBit) != 0) return;
  m.state |= kMirrorFailedBit;
  Changed(v);
  machine_.Log("driver: " + m.bsd + " failed in volume " + std::to_string(v.id));
  // The others go on without it: their data is newer from now on.
  RaiseGeneration(v);
  PromoteIfPrimaryLost(v);
}

uint64_t Driver::NewHistory() {
  const double now = machine_.Now();
  // The time in milliseconds is cut to 47 bits and shifted up by 16, with 16 random bits below it.
  // The result fits in 63 bits. For example, 2.5 s gives 2500 << 16 plus the random bits.
  const uint64_t milliseconds = now > 0 ? static_cast<uint64_t>(now * 1000) & ((1ull << 47) - 1) : 0;
  // Setting the low bit makes a history value never zero.
  return (milliseconds << 16) | (random_() & 0xFFFF) | 1;
}

// Changes only the in-memory generation and history. RaiseGeneration calls this and also writes
// the new values into the in-sync members' records.
void Driver::MoveGenerationOn(DriverVolume& v) {
  ++v.generation;
  v.history = NewHistory();
  v.raised_at = v.refcount;
  for (uint32_t i = 0; i < v.count; ++i) {
    DriverMember& m = v.slots[i];
    if (!m.in_sync()) continue;
    m.generation = v.generation;
    m.history = v.history;
  }
}

void Driver::RaiseGeneration(DriverVolume& v) {
  MoveGenerationOn(v);
  for (uint32_t i = 0; i < v.count; ++i) {
    const DriverMember& m = v.slots[i];
    if (!m.in_sync()) continue;
    EditRecord(m, v.id, static_cast<int>(i), [generation = v.generation, history = v.history](StatusRecord& r) {
      r.generation = generation;
      r.history = history;
    });
  }
}

void Driver::StartRebuild(DriverVolume& v) {
  // A rebuild needs a primary to copy from, and only one operation can run on a volume at a time.
  if (v.operation != DriverVolume::Operation::kNone || v.PrimarySlot() < 0) return;
  // The pass copies onto the members out of sync now; one that joins while it runs
  // waits for the next pass, which starts from the beginning.
  bool target = false;
  for (uint32_t i = 0; i < v.count; ++i) {
    DriverMember& m = v.slots[i];
    // A target must be present and out of sync but not failed; a failed member is never copied
    // onto.
    m.rebuild_target = m.present && (m.state & (kMirrorOutOfSyncBit | kMirrorFailedBit)) == kMirrorOutOfSyncBit;
    target = target || m.rebuild_target;
  }
  if (!target) return;  // nothing to rebuild: nothing happens
  v.operation = DriverVolume::Operation::kRebuild;
  v.operation_done = 0;
  Changed(v);
  machine_.Log("driver: rebuilding volume " + std::to_string(v.id));
  const uint64_t id = v.id;
  // A delay of 0 puts the first step on the machine's timer, not inside this call.
  v.operation_timer = machine_.After(0, [this, id] { StepOperation(id); });
}

void Driver::StartCompare(DriverVolume& v) {
  // A compare can start without a primary; each step then counts an error instead of reading.
  if (v.operation != DriverVolume::Operation::kNone) return;
  v.operation = DriverVolume::Operation::kCompare;
  v.operation_done = 0;
  const uint64_t id = v.id;
  v.operation_timer = machine_.After(0, [this, id] { StepOperation(id); });
}

void Driver::CancelOperation(DriverVolume& v) {
  if (v.operation == DriverVolume::Operation::kNone) return;
  if (v.operation_timer != 0) machine_.Cancel(v.operation_timer);
  v.operation_timer = 0;
  // Only a rebuild that is cancelled counts as a change to the volume; a cancelled compare does
  // not.
  if (v.operation == DriverVolume::Operation::kRebuild) Changed(v);
  v.operation = DriverVolume::Operation::kNone;
  v.operation_done = 0;
  for (DriverMember& m : v.slots) m.rebuild_target = false;
}

void Driver::StepOperation(uint64_t id) {
  // Steps find the volume by id, so if the volume is forgotten between steps, the next step does
  // nothing and the operation ends.
  DriverVolume* found = Find(id);
  if (found == nullptr) return;
  DriverVolume& v = *found;
  v.operation_timer = 0;
  const int64_t size = static_cast<int64_t>(v.partition_size);
  // The last piece is cut to what is left of partition_size. Once nothing is left, the operation
  // finishes.
  const int64_t piece = std::min<int64_t>(kDriverPieceBytes, size - v.operation_done);
  if (piece <= 0 || v.operation == DriverVolume::Operation::kNone) {
    if (v.operation == DriverVolume::Operation::kRebuild) FinishRebuild(v);
    v.operation = DriverVolume::Operation::kNone;
    // Members that became out of sync during the pass were not targets of it, so a new pass may be
    // needed for them.
    AutostartRebuild(v);  // members that joined while it ran
    return;
  }
  std::vector<uint8_t> data(static_cast<size_t>(piece));
  if (v.operation == DriverVolume::Operation::kRebuild) {
    bool read = false;
    // Each failed source read marks that member failed, and PrimarySlot is then asked again. The
    // loop ends when a read succeeds or no primary is left.
    while (!read) {
      const int source = v.PrimarySlot();
      if (source < 0) {
        machine_.Log("driver: no in-sync member left to rebuild volume " + std::to_string(id) + " from");
        CancelOperation(v);
        return;
      }
      read = MemberRead(v, source, v.operation_done, data.data(), data.size());
      if (!read) MarkFailed(v, source);
    }
    bool target_left = false;
    for (uint32_t i = 0; i < v.count; ++i) {
      DriverMember& m = v.slots[i];
      if (!m.present || !m.rebuild_target || (m.state & kMirrorFailedBit) != 0) continue;
      if (MemberWrite(v, static_cast<int>(i), v.operation_done, data.data(), data.size())) {
        target_left = true;
      } else {
        MarkFailed(v, static_cast<int>(i));
      }
    }
    // When no target took this piece, the pass is dropped and a new pass is started from the
    // beginning if targets remain.
    if (!target_left) {
      CancelOperation(v);
      AutostartRebuild(v);
      return;
    }
  } else {
    // Compare: every in-sync member against the primary, 512-byte block by block.
    const int primary = v.PrimarySlot();
    if (primary < 0 || !MemberRead(v, primary, v.operation_done, data.data(), data.size())) {
      ++v.io_errors;
    } else {
      std::vector<uint8_t> other(data.size());
      for (uint32_t i = 0; i < v.count; ++i) {
        if (static_cast<int>(i) == primary || !v.slots[i].in_sync()) continue;
        if (!MemberRead(v, static_cast<int>(i), v.operation_done, other.data(), other.size())) {
          ++v.io_errors;
          continue;
        }
        // Each 512-byte block that differs adds one to io_errors. A piece whose only difference is
        // a single byte adds 1.
        for (size_t at = 0; at < data.size(); at += 512) {
          const size_t n = std::min<size_t>(512, data.size() - at);
          if (std::memcmp(data.data() + at, other.data() + at, n) != 0) ++v.io_errors;
        }
      }
    }
  }
  v.operation_done += piece;
  // Each step waits piece / rebuild_rate_ seconds. For example, a 1 MiB piece at 4 MiB per second
  // waits 0.25 s. A rate of zero or less runs the steps back to back.
  const double seconds = rebuild_rate_ > 0 ? static_cast<double>(piece) / rebuild_rate_ : 0;
  v.operation_timer = machine_.After(seconds, [this, id] { StepOperation(id); });
}

void Driver::FinishRebuild(DriverVolume& v) {
  for (uint32_t i = 0; i < v.count; ++i) {
    DriverMember& m = v.slots[i];
    // Only targets that are still out of sync and not failed are marked copied. A target that
    // failed mid-pass stays out of sync.
    const bool copied = m.present && m.rebuild_target &&
                        (m.state & (kMirrorOutOfSyncBit | kMirrorFailedBit)) == kMirrorOutOfSyncBit;
    m.rebuild_target = false;
    if (!copied) continue;
    m.state &= ~kMirrorOutOfSyncBit;
    m.generation = v.generation;
    m.history = v.history;
    // The record is edited to match memory, so the member counts as in sync when the volume is
    // next assembled.
    EditRecord(m, v.id, static_cast<int>(i), [generation = v.generation, history = v.history](StatusRecord& r) {
      r.state &= ~kMirrorOutOfSyncBit;
      r.generation = generation;
      r.history = history;
    });
  }
  v.operation = DriverVolume::Operation::kNone;
  v.operation_done = 0;
  Changed(v);
  machine_.Log("driver: volume " + std::to_string(v.id) + " rebuilt");
}

}  // namespace sim
