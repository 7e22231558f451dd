// The driver's user client: connections, the selectors 0-21 and the object commands.
// Every input must have its selector's exact size and every name in it a terminator;
// anything else is refused (kIOReturnBadArgument) before it changes anything.
#include <algorithm>
#include <cstring>

#include "sim/driver/driver.h"

namespace sim {
namespace {

using platform::IOReturn;
using platform::kIOReturnBadArgument;
using platform::kIOReturnNotFound;
using platform::kIOReturnNotOpen;
using platform::kIOReturnSuccess;
using platform::kIOReturnUnsupported;

// The only class name Open accepts; any other name gets kIOReturnNotFound.
constexpr char kDriverClass[] = "com_mirovane_driver_Mirovane";

// The exact input length a selector takes, and the least output capacity the caller must offer.
struct SelectorSizes {
  size_t input;
  size_t output;
};
// Indexed by selector.
constexpr SelectorSizes kSizes[] = {
    {0, 0},   {0, 0},   {0, 4},   {24, 0}, {8, 16},  {132, 512}, {260, 256}, {260, 0},
    {88, 0},  {24, 0},  {280, 0}, {264, 128}, {8, 8}, {16, 0},   {8, 4},     {24, 16},
    {16, 0},  {16, 0},  {4, 0},   {4, 0},  {8, 260}, {0, 512}};

// Reads fields of a request at their offsets (host byte order).
class Input {
 public:
  // Holds a reference, not a copy, so an Input must not outlive the string it reads; Call makes
  // one over its own `input` argument.
  explicit Input(const std::string& bytes) : bytes_(bytes) {}
  template <typename T>
  T At(size_t offset) const {
    // No bounds check: Call has already checked the input length against kSizes, and each reader
    // keeps offset plus size inside that length.
    T value{};
    std::memcpy(&value, bytes_.data() + offset, sizeof value);
    return value;
  }
  // The NUL-terminated text of a field of `width` bytes; nullopt without a terminator.
  std::optional<std::string> Text(size_t offset, size_t width) const {
    // Searches only `width` bytes, so a name that fills its whole field is refused rather than
    // read into the next field.
    const char* field = bytes_.data() + offset;
    const void* end = std::memchr(field, 0, width);
    if (end == nullptr) return std::nullopt;
    return std::string(field, static_cast<const char*>(end) - field);
  }

 private:
  const std::string& bytes_;
};

// Writes `value` in host byte order at `offset`. The caller sizes `out` first: every reply is made
// at its selector's full output size before any Put.
template <typename T>
void Put(std::string* out, size_t offset, T value) {
  std::memcpy(out->data() + offset, &value, sizeof value);
}

// Turns "IODeviceTree:/a/b" into "/a/b" and leaves a path without the prefix as it is, so firmware
// paths and the machine's paths compare equal whichever form each has.
std::string StripDeviceTreePrefix(std::string path) {
  constexpr std::string_view kPrefix = "IODeviceTree:";
  if (path.starts_with(kPrefix)) path.erase(0, kPrefix.size());
  return path;
}

}  // namespace

// Handles count up from next_connection_ and are never reused while the driver lives. On refusal
// `*connection` stays 0.
IOReturn Driver::Open(uint64_t client, const std::string& class_name, uint64_t* connection) {
  *connection = 0;
  if (!loaded_ || class_name != kDriverClass) return kIOReturnNotFound;
  const uint64_t handle = next_connection_++;
  connections_[handle] = DriverConnection{client};
  *connection = handle;
  return kIOReturnSuccess;
}

// Only the client that opened a connection may close it; another client's handle gets
// kIOReturnNotOpen.
IOReturn Driver::Close(uint64_t client, uint64_t connection) {
  auto it = connections_.find(connection);
  if (it == connections_.end() || it->second.client != client) return kIOReturnNotOpen;
  connections_.erase(it);
  return kIOReturnSuccess;
}

// Removes every connection the client holds, for a client that goes without closing them.
void Driver::DropClient(uint64_t client) {
  std::erase_if(connections_, [client](const auto& c) { return c.second.client == client; });
}

// Checks run in this order: connection, selector range, exact input size, output capacity, then
// the selector's own fields. `*output` is cleared first and is filled only on success, so any
// refusal leaves it empty.
IOReturn Driver::Call(uint64_t client, uint64_t connection, uint32_t selector,
                      const std::string& input, size_t capacity, std::string* output) {
  output->clear();
  auto it = connections_.find(connection);
  if (!loaded_ || it == connections_.end() || it->second.client != client) return kIOReturnNotOpen;
  if (selector >= std::size(kSizes)) return kIOReturnUnsupported;
  const SelectorSizes sizes = kSizes[selector];
  // For example, selector 10 needs exactly 280 input bytes: id at 0, new id at 8, a flag at 16, a
  // count at 20, then sixteen 16-byte disk names from 24.
  if (input.size() != sizes.input || capacity < sizes.output) return kIOReturnBadArgument;
  // Zero-filled, so fields that are not written read as 0 and short names keep a terminator.
  std::string reply(sizes.output, '\0');
  const Input in(input);
  IOReturn result = kIOReturnSuccess;
  switch (selector) {
    case 0:
    case 1:
      break;
    case 2: {
      // The running version: 3.2 final.
      const uint8_t version[4] = {0x03, 0x20, 0x80, 0x00};
      std::memcpy(reply.data(), version, 4);
      break;
    }
    case 3:
      std::memcpy(preferences_.data(), input.data(), preferences_.size());
      break;
    case 4: {
      DriverVolume* v = Find(in.At<uint64_t>(0));
      if (v != nullptr && !v->bsd.empty() && v->bsd.size() < 16) {
        std::memcpy(reply.data(), v->bsd.data(), v->bsd.size());
      }
      break;
    }
    // Up to 16 volume ids from offset 4; each answer takes 32 bytes: requests, errors, state,
    // progress and refcount.
    case 5: {
      const uint32_t count = in.At<uint32_t>(0);
      if (count < 1 || count > 16) return kIOReturnBadArgument;
      for (uint32_t i = 0; i < count; ++i) {
        const size_t at = i * 32;
        DriverVolume* v = Find(in.At<uint64_t>(4 + i * 8));
        if (v == nullptr) {
          // Unknown: zeros and idle, so that one unknown volume never fails a batch.
          Put<uint32_t>(&reply, at + 24, 100);
          continue;
        }
        Put<uint64_t>(&reply, at, v->io_requests);
        Put<uint64_t>(&reply, at + 8, v->io_errors);
        Put<uint64_t>(&reply, at + 16, VolumeState(*v));
        uint32_t progress = 100;
        if (v->operation != DriverVolume::Operation::kNone && v->partition_size > 0) {
          // Percent of the partition done: 1 MiB done of a 4 MiB partition gives 1048576 * 100 /
          // 4194304 = 25. With no operation, or a size of 0, it reports 100.
          progress = static_cast<uint32_t>(static_cast<uint64_t>(v->operation_done) * 100 / v->partition_size);
        }
        Put<uint32_t>(&reply, at + 24, std::min<uint32_t>(progress, 100));
        Put<uint32_t>(&reply, at + 28, v->refcount);
      }
      break;
    }
    case 6:
    case 7: {
      // Up to 16 disk names of 16 bytes from offset 4. Selector 6 reads each disk's counters;
      // selector 7 resets them.
      const uint32_t count = in.At<uint32_t>(0);
      if (count < 1 || count > 16) return kIOReturnBadArgument;
      std::vector<std::string> names;
      for (uint32_t i = 0; i < count; ++i) {
        auto name = in.Text(4 + i * 16, 16);
        if (!name) return kIOReturnBadArgument;
        names.push_back(*name);
      }
      // Runs only after every name has passed, so a batch with one bad name reads or resets
      // nothing. Unknown names stay at zero.
      for (uint32_t i = 0; i < count; ++i) {
        auto found = disk_counters_.find(names[i]);
        if (selector == 7) {
          if (found != disk_counters_.end()) found->second = DiskCounters{};
        } else if (found != disk_counters_.end()) {
          Put<uint64_t>(&reply, i * 16, found->second.io_requests);
          Put<uint64_t>(&reply, i * 16 + 8, found->second.io_errors);
        }
      }
      break;
    }
    case 8: {
      // A 64-byte name at 8, then the change kind at 72, the format at 76 and the optimization at
      // 80: 84 bytes read of the 88.
      auto name = in.Text(8, 64);
      if (!name) return kIOReturnBadArgument;
      result = ChangeNameAndInfo(in.At<uint64_t>(0), *name, in.At<uint32_t>(72), in.At<uint32_t>(76),
                                 in.At<uint32_t>(80));
      break;
    }
    case 9: {
      auto name = in.Text(8, 16);
      if (!name) return kIOReturnBadArgument;
      result = SetPrimary(in.At<uint64_t>(0), *name);
      break;
    }
    case 10: {
      // The member count sits after the two ids and the keep flag; each named disk must be
      // non-empty and terminated.
      const uint32_t n = in.At<uint32_t>(20);
      if (n < 1 || n > 16) return kIOReturnBadArgument;
      std::vector<std::string> disks;
      for (uint32_t i = 0; i < n; ++i) {
        auto name = in.Text(24 + i * 16, 16);
        if (!name || name->empty()) return kIOReturnBadArgument;
        disks.push_back(*name);
      }
      result = Split(in.At<uint64_t>(0), in.At<uint64_t>(8), in.At<uint32_t>(16) != 0, disks);
      break;
    }
    case 11: {
      DriverVolume* v = Find(in.At<uint64_t>(0));
      if (v == nullptr) return kIOReturnNotFound;
      // All 16 name fields must carry a terminator, used or not. A member's state is reported only
      // where the name matches the disk of the member at that same index.
      for (uint32_t i = 0; i < 16; ++i) {
        auto name = in.Text(8 + i * 16, 16);
        if (!name) return kIOReturnBadArgument;
        const DriverMember& m = v->slots[i];
        if (!name->empty() && i < v->count && m.present && m.disk_bsd == *name) {
          Put<uint64_t>(&reply, i * 8, m.state);
        }
      }
      break;
    }
    case 12:
      // Identifiers change only where the driver says so in the records.
      if (Find(in.At<uint64_t>(0)) == nullptr) return kIOReturnNotFound;
      break;
    case 13:
      result = AddSecondaries(in.At<uint64_t>(0), in.At<uint32_t>(8));
      break;
    case 14: {
      DriverVolume* v = Find(in.At<uint64_t>(0));
      if (v == nullptr) return kIOReturnNotFound;
      Put<uint32_t>(&reply, 0, v->related != 0 ? 1 : 0);
      break;
    }
    // The reply carries the volume the members now belong to and the first index they took.
    case 15: {
      uint64_t related = 0;
      uint8_t index = 0;
      result = ConvertReadOnly(in.At<uint64_t>(0), in.At<uint32_t>(8) != 0, in.At<uint32_t>(16) != 0,
                               &related, &index);
      if (result == kIOReturnSuccess) {
        Put<uint64_t>(&reply, 0, related);
        reply[8] = static_cast<char>(index);
      }
      break;
    }
    case 16: {
      const uint32_t optimization = in.At<uint32_t>(8);
      if (optimization > 3) return kIOReturnBadArgument;
      DriverVolume* v = Find(in.At<uint64_t>(0));
      if (v == nullptr) return kIOReturnNotFound;
      v->optimization = optimization;
      // EditRecord skips absent members, so looping over all `count` slots edits only the records
      // that are present.
      for (uint32_t i = 0; i < v->count; ++i) {
        EditRecord(v->slots[i], v->id, static_cast<int>(i),
                   [optimization](StatusRecord& r) { r.optimization = optimization; });
      }
      break;
    }
    case 17:
      result = ObjectCommand(in.At<uint64_t>(0), in.At<uint32_t>(8), in.At<uint32_t>(12));
      break;
    case 18:
      gmt_delta_ = in.At<int32_t>(0);
      gmt_delta_set_ = true;
      break;
    case 19: {
      const uint32_t active = in.At<uint32_t>(0);
      if (active > 1) return kIOReturnBadArgument;
      application_active_ = active == 1;
      break;
    }
    case 20: {
      DriverVolume* v = Find(in.At<uint64_t>(0));
      if (v == nullptr) return kIOReturnNotFound;
      // Member names start at offset 4, 16 bytes each, packed without gaps; absent members and
      // names of 16 or more characters are skipped.
      size_t at = 4;
      for (uint32_t i = 0; i < v->count; ++i) {
        const DriverMember& m = v->slots[i];
        if (!m.present || m.disk_bsd.size() >= 16) continue;
        std::memcpy(reply.data() + at, m.disk_bsd.data(), m.disk_bsd.size());
        at += 16;
      }
      break;
    }
    case 21: {
      ++boot_path_queries_;
      const std::string path = BootPath();
      // Copied only when shorter than the 512-byte reply, so the path always ends in a zero; a
      // longer path leaves the reply all zeros.
      if (path.size() < reply.size()) std::memcpy(reply.data(), path.data(), path.size());
      break;
    }
    default:
      return kIOReturnUnsupported;
  }
  if (result != kIOReturnSuccess) return result;
  *output = std::move(reply);
  return kIOReturnSuccess;
}

// `what` 0 changes the name only; 1 also sets the format (0-4) and the optimization (0-3). The
// volume changes at once, and the records follow through edits that apply later.
IOReturn Driver::ChangeNameAndInfo(uint64_t id, const std::string& name, uint32_t what,
                                   uint32_t format, uint32_t optimization) {
  if (what > 1 || (what == 1 && (format > 4 || optimization > 3))) return kIOReturnBadArgument;
  DriverVolume* v = Find(id);
  if (v == nullptr) return kIOReturnNotFound;
  v->name = name;
  if (what == 1) {
    v->format = format;
    v->optimization = optimization;
  }
  // Each edit names the record by the volume's id and the slot index, which the records hold until
  // an edit queued earlier on that disk changes them.
  for (uint32_t i = 0; i < v->count; ++i) {
    EditRecord(v->slots[i], id, static_cast<int>(i), [name, what, format, optimization](StatusRecord& r) {
      r.name = name;
      if (what == 1) {
        r.format = format;
        r.optimization = optimization;
      }
    });
  }
  return kIOReturnSuccess;
}

// Only a writable mirror can change its primary, and only to a present member that is in sync.
IOReturn Driver::SetPrimary(uint64_t id, const std::string& disk_bsd) {
  DriverVolume* v = Find(id);
  if (v == nullptr) return kIOReturnNotFound;
  if (v->level != 1 || v->read_only) return kIOReturnBadArgument;
  int chosen = -1;
  for (uint32_t i = 0; i < v->count; ++i) {
    if (v->slots[i].present && v->slots[i].disk_bsd == disk_bsd) chosen = static_cast<int>(i);
  }
  if (chosen < 0) return kIOReturnNotFound;
  if (!v->slots[chosen].in_sync()) return kIOReturnBadArgument;
  // Choosing the current primary is a success that writes nothing.
  if ((v->slots[chosen].state & kMirrorPrimaryBit) != 0) return kIOReturnSuccess;
  for (uint32_t i = 0; i < v->count; ++i) {
    DriverMember& m = v->slots[i];
    if (!m.present) continue;
    const bool primary = static_cast<int>(i) == chosen;
    const uint64_t before = m.state;
    m.state = (m.state & ~(kMirrorPrimaryBit | kMirrorSecondaryBit)) |
              (primary ? kMirrorPrimaryBit : kMirrorSecondaryBit);
    // Only members whose role bits actually change get a record edit.
    if (m.state == before) continue;
    EditRecord(m, id, static_cast<int>(i), [primary](StatusRecord& r) {
      r.state = (r.state & ~(kMirrorPrimaryBit | kMirrorSecondaryBit)) |
                (primary ? kMirrorPrimaryBit : kMirrorSecondaryBit);
    });
  }
  Changed(*v);
  return kIOReturnSuccess;
}

// Moves in-sync members named by BSD name into a new volume `new_id`. Every check comes before
// CancelOperation, so a refused split leaves the volume and its operation as they were.
IOReturn Driver::Split(uint64_t id, uint64_t new_id, bool keep_mirror,
                       const std::vector<std::string>& disks) {
  DriverVolume* found = Find(id);
  if (found == nullptr) return kIOReturnNotFound;
  DriverVolume& v = *found;
  // `new_id` must be non-zero and unused, so a split never merges into or replaces a volume.
  if (v.level != 1 || v.read_only || new_id == 0 || Find(new_id) != nullptr) return kIOReturnBadArgument;
  std::vector<int> leaving;
  for (const std::string& disk : disks) {
    int slot = -1;
    for (uint32_t i = 0; i < v.count; ++i) {
      if (v.slots[i].in_sync() && v.slots[i].disk_bsd == disk) slot = static_cast<int>(i);
    }
    if (slot < 0) return kIOReturnNotFound;
    // Naming the same disk twice is refused. Only in-sync members can be named: an out-of-sync
    // member's name gets kIOReturnNotFound.
    if (std::find(leaving.begin(), leaving.end(), slot) != leaving.end()) return kIOReturnBadArgument;
    leaving.push_back(slot);
  }
  // Something must stay behind in sync.
  uint32_t staying = 0;
  for (uint32_t i = 0; i < v.count; ++i) {
    if (v.slots[i].in_sync() && std::find(leaving.begin(), leaving.end(), static_cast<int>(i)) == leaving.end()) {
      ++staying;
    }
  }
  if (staying == 0) return kIOReturnBadArgument;
  CancelOperation(v);

  DriverVolume w;
  w.id = new_id;
  // One member leaving without `keep_mirror` becomes a non-RAID volume (level -1). Two or more, or
  // the flag, make a mirror with the first leaver as primary.
  w.level = leaving.size() > 1 || keep_mirror ? 1 : -1;
  w.chunk = v.chunk;
  w.count = static_cast<uint32_t>(leaving.size());
  w.name = v.name;
  w.format = v.format;
  w.optimization = v.optimization;
  w.partition_size = v.partition_size;
  w.generation = v.generation;
  w.history = v.history;
  w.waited = true;
  for (size_t j = 0; j < leaving.size(); ++j) {
    // Each leaver keeps its state apart from the role bits, and its slot in the old volume is
    // emptied.
    DriverMember m = v.slots[static_cast<size_t>(leaving[j])];
    m.state &= ~(kMirrorPrimaryBit | kMirrorSecondaryBit);
    if (w.level == 1) m.state |= j == 0 ? kMirrorPrimaryBit : kMirrorSecondaryBit;
    w.slots[j] = m;
    v.slots[static_cast<size_t>(leaving[j])] = DriverMember{};
  }
  Changed(v);
  PromoteIfPrimaryLost(v);
  // Those that stay move on: a member that left and came back as it was, had the
  // edit of its record been lost, would be older than they.
  RaiseGeneration(v);
  DriverVolume& placed = volumes_[new_id] = std::move(w);
  // Edits name the leavers' records by the old id and old index, since that is what the records
  // hold until the edit applies.
  for (size_t j = 0; j < leaving.size(); ++j) RewriteMember(placed, static_cast<int>(j), id, leaving[j]);
  machine_.Log("driver: split " + std::to_string(leaving.size()) + " member(s) off volume " +
               std::to_string(id) + " into volume " + std::to_string(new_id));
  machine_.VolumeSplitOff(id, new_id);
  Evaluate(placed);
  return kIOReturnSuccess;
}

// The member count may only grow, up to kMaxMembers; an equal count still moves the generation on
// and rewrites every present record.
IOReturn Driver::AddSecondaries(uint64_t id, uint32_t count) {
  DriverVolume* v = Find(id);
  if (v == nullptr) return kIOReturnNotFound;
  if (v->level != 1 || v->read_only || count < v->count || count > static_cast<uint32_t>(kMaxMembers)) {
    return kIOReturnBadArgument;
  }
  v->count = count;
  // Members to come have no data yet: the data of the present ones is newer.
  MoveGenerationOn(*v);
  // Every present member is rewritten under its own id and index, so its record takes the new
  // count.
  for (uint32_t i = 0; i < v->count; ++i) {
    if (v->slots[i].present) RewriteMember(*v, static_cast<int>(i), id, static_cast<int>(i));
  }
  Changed(*v);
  return kIOReturnSuccess;
}

// Refused unless the volume is read-only. With `split_off` its present members go back into the
// related volume; otherwise it becomes a writable volume of its own.
IOReturn Driver::ConvertReadOnly(uint64_t id, bool split_off, bool to_non_raid,
                                 uint64_t* related_id, uint8_t* index) {
  DriverVolume* found = Find(id);
  if (found == nullptr) return kIOReturnNotFound;
  DriverVolume& v = *found;
  if (!v.read_only) return kIOReturnBadArgument;
  std::vector<int> present;
  for (uint32_t i = 0; i < v.count; ++i) {
    if (v.slots[i].present) present.push_back(static_cast<int>(i));
  }
  if (present.empty()) return kIOReturnBadArgument;
  if (split_off) {
    DriverVolume* r = Find(v.related);
    if (r == nullptr) return kIOReturnNotFound;
    // Back into the related volume as out-of-sync secondaries, at its free indices.
    std::vector<int> places;
    // Indices at or beyond the related volume's count count as free. Example: related count 2 with
    // slot 1 absent, one member returning: places = {1} and the count stays 2.
    for (uint32_t i = 0; i < static_cast<uint32_t>(kMaxMembers) && places.size() < present.size(); ++i) {
      if (i >= r->count || !r->slots[i].present) places.push_back(static_cast<int>(i));
    }
    if (places.size() < present.size()) return kIOReturnBadArgument;
    for (size_t j = 0; j < present.size(); ++j) {
      DriverMember m = v.slots[static_cast<size_t>(present[j])];
      m.state = kMirrorSecondaryBit | kMirrorOutOfSyncBit;
      m.generation = 0;
      m.history = 0;
      m.rebuild_target = false;
      r->slots[static_cast<size_t>(places[j])] = m;
      r->count = std::max<uint32_t>(r->count, static_cast<uint32_t>(places[j] + 1));
    }
    // All present members of the related volume are rewritten, since its count may have grown.
    // Moved ones are found by the read-only volume's id and their old index, the rest by their
    // own.
    for (uint32_t i = 0; i < r->count; ++i) {
      if (!r->slots[i].present) continue;
      const auto from = std::find(places.begin(), places.end(), static_cast<int>(i));
      if (from != places.end()) {
        RewriteMember(*r, static_cast<int>(i), id, present[static_cast<size_t>(from - places.begin())]);
      } else {
        RewriteMember(*r, static_cast<int>(i), r->id, static_cast<int>(i));
      }
    }
    *related_id = r->id;
    *index = static_cast<uint8_t>(places.front());
    r->related = 0;
    Changed(*r);
    // The related id is copied before the read-only volume is erased, and the volume is looked up
    // again afterwards rather than reached through `r`.
    const uint64_t related = r->id;
    if (!v.bsd.empty()) Retire(v);
    if (v.wait_timer != 0) machine_.Cancel(v.wait_timer);
    volumes_.erase(id);
    if (DriverVolume* back = Find(related)) Evaluate(*back);
    return kIOReturnSuccess;
  }
  // Only a single present member can become non-RAID.
  if (to_non_raid && present.size() > 1) return kIOReturnBadArgument;
  // A writable volume of its own: its members compacted, the first the primary.
  std::array<DriverMember, kMaxMembers> slots{};
  for (size_t j = 0; j < present.size(); ++j) {
    DriverMember m = v.slots[static_cast<size_t>(present[j])];
    m.state &= ~(kMirrorPrimaryBit | kMirrorSecondaryBit);
    if (!to_non_raid) m.state |= j == 0 ? kMirrorPrimaryBit : kMirrorSecondaryBit;
    slots[j] = m;
  }
  v.slots = slots;
  v.count = static_cast<uint32_t>(present.size());
  v.level = to_non_raid ? -1 : 1;
  v.read_only = false;
  if (DriverVolume* r = Find(v.related)) r->related = 0;
  v.related = 0;
  // The members left behind (the old primary among them) are older from now on.
  MoveGenerationOn(v);
  for (size_t j = 0; j < present.size(); ++j) RewriteMember(v, static_cast<int>(j), id, present[j]);
  Changed(v);
  machine_.SetVolumeWritable(v.bsd, true);
  *related_id = id;
  *index = 0;
  return kIOReturnSuccess;
}

IOReturn Driver::ObjectCommand(uint64_t id, uint32_t command, uint32_t parameter) {
  // Indexed by command: the one parameter each command accepts, besides command 2, which takes 0
  // or 1.
  static constexpr uint32_t kParameters[8] = {0, 0, 1, 1, 1, 0, 1, 1};  // the fixed one
  if (command < 1 || command > 7) return kIOReturnUnsupported;
  const bool parameter_ok = command == 2 ? parameter <= 1 : parameter == kParameters[command];
  if (!parameter_ok) return kIOReturnBadArgument;
  DriverVolume* found = Find(id);
  if (found == nullptr) return kIOReturnNotFound;
  DriverVolume& v = *found;
  switch (command) {
    case 1:
      v.io_requests = v.io_errors = 0;
      return kIOReturnSuccess;
    case 2:
      // A read-only mirror may be the older half: nothing is copied from it.
      if (v.level != 1 || v.read_only) return kIOReturnBadArgument;
      StartRebuild(v);  // nothing to rebuild: nothing happens
      return kIOReturnSuccess;
    case 3:
      if (v.level != 1) return kIOReturnBadArgument;
      StartCompare(v);
      return kIOReturnSuccess;
    case 4: {
      // Forgetting the absent members of a non-RAID volume does nothing and succeeds; any other
      // level but a mirror is refused.
      if (v.level != 1) return v.level == -1 ? kIOReturnSuccess : kIOReturnBadArgument;
      std::vector<int> present;
      for (uint32_t i = 0; i < v.count; ++i) {
        if (v.slots[i].present) present.push_back(static_cast<int>(i));
      }
      // Nothing is forgotten when all members are present or none are.
      if (present.size() == v.count || present.empty()) return kIOReturnSuccess;
      CancelOperation(v);
      std::array<DriverMember, kMaxMembers> slots{};
      for (size_t j = 0; j < present.size(); ++j) slots[j] = v.slots[static_cast<size_t>(present[j])];
      v.slots = slots;
      v.count = static_cast<uint32_t>(present.size());
      // The members forgotten are older from now on, should they come back.
      MoveGenerationOn(v);
      // Example: count 3 with slot 1 absent. Slots 0 and 2 become 0 and 1, count 2, and the record
      // of old index 2 is edited to index 1.
      for (size_t j = 0; j < present.size(); ++j) RewriteMember(v, static_cast<int>(j), id, present[j]);
      Changed(v);
      Evaluate(v);
      return kIOReturnSuccess;
    }
    case 5:
      CancelOperation(v);
      return kIOReturnSuccess;
    case 6:
      if (v.level == 1) return kIOReturnSuccess;
      if (v.level != -1) return kIOReturnBadArgument;
      v.level = 1;
      // A non-RAID volume becomes a mirror of one member, with slot 0 as its primary.
      v.slots[0].state = (v.slots[0].state & ~kMirrorSecondaryBit) | kMirrorPrimaryBit;
      RewriteMember(v, 0, id, 0);
      Changed(v);
      return kIOReturnSuccess;
    case 7: {
      if (v.level == -1) return kIOReturnSuccess;
      // Only a mirror whose single present member sits in slot 0 becomes non-RAID.
      if (v.level != 1 || v.Present() != 1 || !v.slots[0].present) return kIOReturnBadArgument;
      CancelOperation(v);
      v.level = -1;
      v.count = 1;
      v.slots[0].state &= ~(kMirrorPrimaryBit | kMirrorSecondaryBit | kMirrorOutOfSyncBit);
      MoveGenerationOn(v);  // the old secondaries are older from now on
      RewriteMember(v, 0, id, 0);
      Changed(v);
      return kIOReturnSuccess;
    }
  }
  return kIOReturnUnsupported;
}

// The path of the boot volume's primary, or empty when there is no firmware boot device, no known
// published boot volume, or no present primary.
std::string Driver::BootPath() {
  auto firmware = machine_.FirmwareVariable("boot-device");
  if (!firmware) return {};
  // Only the part before the first comma names the device.
  std::string device = StripDeviceTreePrefix(firmware->substr(0, firmware->find(',')));
  // The boot volume: the one whose member the firmware names (remembered, so that it
  // stays known when that member has gone).
  for (auto& [id, v] : volumes_) {
    for (const DriverMember& m : v.slots) {
      // Every present member is checked against the firmware device. A match updates boot_volume_,
      // which otherwise keeps its last value.
      if (m.present && StripDeviceTreePrefix(machine_.DeviceTreePath(m.bsd)) == device) boot_volume_ = id;
    }
  }
  DriverVolume* v = Find(boot_volume_);
  if (v == nullptr || v->bsd.empty()) return {};
  // Volumes that are not mirrors take slot 0 as the member to report.
  int primary = v->level == 1 ? v->PrimarySlot() : 0;
  if (primary < 0 || !v->slots[static_cast<size_t>(primary)].present) return {};
  const std::string path = StripDeviceTreePrefix(machine_.DeviceTreePath(v->slots[static_cast<size_t>(primary)].bsd));
  // Empty when the firmware already names the primary itself, so a path is returned only when the
  // firmware names another member.
  return path == device ? std::string() : path;
}

}  // namespace sim
