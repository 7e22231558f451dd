// The driver stand-in: loading, assembling volumes from the status records found on
// the attached disks, and deciding which volumes are published.
#include "sim/driver/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/plist.h"
#include "sim/apm/apm_reader.h"

namespace sim {
namespace {

constexpr char kBundleInfo[] = "/System/Library/Extensions/Mirovane.kext/Contents/Info.plist";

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

}  // namespace

std::array<uint8_t, 24> DefaultDriverPreferences() {
  std::array<uint8_t, 24> p{};
  const uint8_t booleans[14] = {0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0};
  std::memcpy(p.data(), booleans, sizeof booleans);
  const int32_t period = 3600, timeout = 15;
  std::memcpy(p.data() + 16, &period, 4);
  std::memcpy(p.data() + 20, &timeout, 4);
  return p;
}

uint32_t DriverVolume::Present() const {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count && i < kMaxMembers; ++i) n += slots[i].present ? 1 : 0;
  return n;
}

int64_t DriverVolume::Size() const {
  const int64_t member = static_cast<int64_t>(partition_size);
  return level == 0 ? member / chunk * chunk * count : member;
}

int DriverVolume::PrimarySlot() const {
  for (uint32_t i = 0; i < count && i < kMaxMembers; ++i) {
    if (slots[i].in_sync() && (slots[i].state & kMirrorPrimaryBit) != 0) return static_cast<int>(i);
  }
  return -1;
}

Driver::Driver(std::string root, DriverMachine& machine)
    : root_(std::move(root)), machine_(machine), preferences_(DefaultDriverPreferences()) {}

Driver::~Driver() {
  for (auto& [id, v] : volumes_) {
    if (v.wait_timer != 0) machine_.Cancel(v.wait_timer);
    if (v.operation_timer != 0) machine_.Cancel(v.operation_timer);
  }
}

bool Driver::BundleInstalled() const {
  struct stat st {};
  return ::stat((root_ + kBundleInfo).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Driver::LoadPreferencesFromBundle() {
  preferences_ = DefaultDriverPreferences();
  auto info = platform::ReadXmlPropertyListFile(root_ + kBundleInfo);
  if (!info) return;
  const Property* personalities = info->Find("IOKitPersonalities");
  if (personalities == nullptr) return;
  const Property* personality = personalities->Find("Mirovane_Boot_Status");
  if (personality == nullptr) personality = personalities->Find("Mirovane_Status");
  const Property* prefs = personality != nullptr ? personality->Find("DriverPreferences") : nullptr;
  if (prefs == nullptr) return;
  static constexpr const char* kBooleans[14] = {
      "RequirePassword",          "WriteErrorsToConsole",      "RecordSoftErrors",
      "SaveCountersAtShutdown",   "SaveCountersPeriodically",  "SaveCountersOnlyWhenIdle",
      "UseAllDisksForMirrorReads", "AutostartMirrorRebuilds",  "AnimateVolumeIcons",
      "PostDialogOnOutOfSync",    "PostDialogOnRebuildDone",   "PostDialogOnMissingSecondary",
      "PostDialogOnDiskError",    "PostDialogOnRecoverableDiskError"};
  for (size_t i = 0; i < 14; ++i) {
    const Property* b = prefs->Find(kBooleans[i]);
    if (b != nullptr && b->AsBoolean()) preferences_[i] = *b->AsBoolean() ? 1 : 0;
  }
  for (auto [key, at] : {std::pair{"SaveCountersPeriod", 16}, {"MirrorSecondaryTimeout", 20}}) {
    const Property* n = prefs->Find(key);
    if (n != nullptr && n->AsInteger()) {
      const int32_t value = static_cast<int32_t>(*n->AsInteger());
      std::memcpy(preferences_.data() + at, &value, 4);
    }
  }
}

int Driver::Load(std::string* error) {
  if (loaded_) return 0;
  if (!BundleInstalled()) {
    *error = "the driver's bundle is not installed (" + std::string(kBundleInfo) + ")";
    return ENOENT;
  }
  LoadPreferencesFromBundle();
  loaded_ = true;
  machine_.Log("driver: loaded");
  DisksChanged();
  return 0;
}

void Driver::Unload() {
  if (!loaded_) return;
  for (auto& [id, v] : volumes_) {
    if (!v.bsd.empty()) Retire(v);
    if (v.wait_timer != 0) machine_.Cancel(v.wait_timer);
    if (v.operation_timer != 0) machine_.Cancel(v.operation_timer);
  }
  volumes_.clear();
  connections_.clear();
  pending_.clear();
  loaded_ = false;
  machine_.Log("driver: unloaded");
}

DriverVolume* Driver::Find(uint64_t id) {
  auto it = volumes_.find(id);
  return it == volumes_.end() ? nullptr : &it->second;
}

DriverVolume* Driver::VolumeOnMedium(const std::string& bsd) {
  if (bsd.empty()) return nullptr;
  for (auto& [id, v] : volumes_) {
    if (v.bsd == bsd) return &v;
  }
  return nullptr;
}

bool Driver::HoldsMember(const std::string& bsd) const {
  for (const auto& [id, v] : volumes_) {
    for (const DriverMember& m : v.slots) {
      if (m.present && m.bsd == bsd) return true;
    }
  }
  return false;
}

std::map<uint64_t, std::vector<Driver::Candidate>> Driver::FindCandidates() {
  std::map<uint64_t, std::vector<Candidate>> groups;
  for (const DriverDiskView& disk : machine_.AttachedDisks()) {
    DiskReader read = [&](uint64_t offset, void* buffer, size_t length) {
      return machine_.ReadDisk(disk.number, static_cast<int64_t>(offset), buffer, length);
    };
    const ApmMap map = ReadApplePartitionMap(read, static_cast<uint64_t>(disk.size));
    std::optional<StatusArea> area = ReadStatusArea(read, static_cast<uint64_t>(disk.size), map);
    if (!area) continue;  // not a disk of this system
    // Edits held back for this disk count as made: they are the driver's own view.
    if (auto it = pending_.find(disk.number); it != pending_.end()) ApplyEdits(it->second, map, &*area);
    for (const ApmEntry& e : map.entries) {
      if (!IsVolumePartitionType(e.type)) continue;
      const int record = e.index - 1;
      if (record < 0 || record >= static_cast<int>(kStatusRecordCount)) continue;
      const StatusRecord r = area->Record(static_cast<size_t>(record));
      const int64_t size = e.fits ? static_cast<int64_t>(e.block_count * map.block_size) : 0;
      const std::string bsd = disk.bsd + "s" + std::to_string(e.index);
      if (std::string why = RecordProblem(r, size); !why.empty()) {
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
      c.member.offset = static_cast<int64_t>(e.start_block * map.block_size);
      c.member.size = size;
      c.member.state = r.state & kMemberStateBits;
      c.member.generation = r.generation;
      groups[r.volume_id].push_back(std::move(c));
    }
  }
  return groups;
}

void Driver::DisksChanged() {
  if (!loaded_) return;
  std::map<uint64_t, std::vector<Candidate>> groups = FindCandidates();
  std::vector<uint64_t> gone;
  for (auto& [id, v] : volumes_) {
    if (groups.count(id) == 0) gone.push_back(id);
  }
  for (uint64_t id : gone) Forget(id);
  for (auto& [id, candidates] : groups) Assemble(id, std::move(candidates));
}

void Driver::Forget(uint64_t id) {
  DriverVolume* v = Find(id);
  if (v == nullptr) return;
  if (!v->bsd.empty()) Retire(*v);
  if (v->wait_timer != 0) machine_.Cancel(v->wait_timer);
  if (v->operation_timer != 0) machine_.Cancel(v->operation_timer);
  machine_.Log("driver: volume " + std::to_string(id) + " has no member left");
  for (auto& [other_id, other] : volumes_) {
    if (other.related == id) other.related = 0;
  }
  volumes_.erase(id);
}

void Driver::Assemble(uint64_t id, std::vector<Candidate> candidates) {
  // Members must agree on what the volume is.
  const StatusRecord& first = candidates.front().record;
  for (const Candidate& c : candidates) {
    if (c.record.level != first.level || (first.level == 0 && c.record.chunk != first.chunk)) {
      machine_.Log("driver: the members of volume " + std::to_string(id) +
                   " disagree on level or chunk size; not assembled");
      Forget(id);
      return;
    }
  }
  const bool known = volumes_.count(id) != 0;
  DriverVolume& v = volumes_[id];
  if (!known) {
    v.id = id;
    v.refcount = 1;
  }
  // A read-only mirror published without its primary: the primary coming back is
  // published as a volume of its own (related to this one), never merged into it.
  if (v.read_only) SplitOffReturningPrimary(v, &candidates);
  if (candidates.empty()) return;

  uint32_t count = 0;
  for (const Candidate& c : candidates) count = std::max<uint32_t>(count, c.record.count);
  std::sort(candidates.begin(), candidates.end(),
            [](const Candidate& a, const Candidate& b) { return a.record.index < b.record.index; });
  v.level = first.level;
  v.chunk = first.level == 0 ? first.chunk : std::max<uint32_t>(first.chunk, 512);
  v.count = count;
  v.name = candidates.front().record.name;
  v.format = candidates.front().record.format;
  v.optimization = candidates.front().record.optimization;

  std::array<DriverMember, kMaxMembers> slots{};
  uint64_t size = UINT64_MAX;
  for (const Candidate& c : candidates) {
    DriverMember& slot = slots[c.record.index];
    if (c.record.index >= count) continue;
    if (slot.present) {
      machine_.Log("driver: " + c.member.bsd + " claims member " + std::to_string(c.record.index) +
                   " of volume " + std::to_string(id) + ", which " + slot.bsd + " holds");
      continue;
    }
    slot = c.member;
    // A failure seen while the member was held stays until the member goes away.
    const DriverMember& old = v.slots[c.record.index];
    if (old.present && old.disk == slot.disk && old.offset == slot.offset) {
      slot.state |= old.state & kMirrorFailedBit;
    }
    size = std::min<uint64_t>({size, c.record.partition_size, static_cast<uint64_t>(c.member.size)});
  }
  v.partition_size = size == UINT64_MAX ? 0 : size;

  if (v.level == 1) {
    // Members whose data is older than the others' came back after the mirror was
    // written without them: they are out of sync, whatever their record says.
    uint32_t newest = 0;
    for (const DriverMember& m : slots) {
      if (m.present && (m.state & kMirrorOutOfSyncBit) == 0) newest = std::max(newest, m.generation);
    }
    v.generation = std::max(v.generation, newest);
    for (uint32_t i = 0; i < count; ++i) {
      DriverMember& m = slots[i];
      if (m.present && m.generation < v.generation && (m.state & kMirrorOutOfSyncBit) == 0) {
        m.state |= kMirrorOutOfSyncBit;
        EditRecord(m, id, static_cast<int>(i), [](StatusRecord& r) { r.state |= kMirrorOutOfSyncBit; });
      }
    }
  }
  for (int i = 0; i < kMaxMembers; ++i) {
    const DriverMember& a = v.slots[i];
    const DriverMember& b = slots[i];
    if (a.present != b.present || a.state != b.state ||
        (a.present && (a.disk != b.disk || a.offset != b.offset))) {
      Changed(v);
    }
  }
  v.slots = slots;
  if (v.AllPresent()) v.degraded_written = false;
  Evaluate(v);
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

void Driver::Evaluate(DriverVolume& v) {
  bool usable = false;
  switch (v.level) {
    case -1:
      usable = v.slots[0].present && (v.slots[0].state & kMirrorFailedBit) == 0;
      break;
    case 0:
      usable = v.AllPresent();
      break;
    case 1:
      usable = std::any_of(v.slots.begin(), v.slots.begin() + v.count,
                           [](const DriverMember& m) { return m.in_sync(); });
      break;
  }
  if (v.partition_size == 0) usable = false;
  if (!usable) {
    if (!v.bsd.empty()) Retire(v);
    return;
  }
  if (v.level == 1) {
    if (v.bsd.empty() && !v.AllPresent() && !v.waited) {
      StartWaiting(v);
      return;
    }
    if (v.wait_timer != 0) {
      machine_.Cancel(v.wait_timer);
      v.wait_timer = 0;
    }
    // Published from its secondaries alone, a mirror is read-only: its primary may
    // hold newer data and come back. Otherwise a lost primary is replaced.
    if (v.bsd.empty() && v.PrimarySlot() < 0 && !v.AllPresent()) v.read_only = true;
    if (!v.read_only) PromoteIfPrimaryLost(v);
  }
  if (v.bsd.empty()) Publish(v);
  if (v.level == 1 && v.operation == DriverVolume::Operation::kNone && preferences_[7] != 0 && !v.read_only) {
    const bool out_of_sync = std::any_of(v.slots.begin(), v.slots.begin() + v.count, [](const DriverMember& m) {
      return m.present && (m.state & (kMirrorOutOfSyncBit | kMirrorFailedBit)) == kMirrorOutOfSyncBit;
    });
    if (out_of_sync) StartRebuild(v);
  }
}

void Driver::StartWaiting(DriverVolume& v) {
  if (v.wait_timer != 0) return;
  int32_t timeout = 15;
  std::memcpy(&timeout, preferences_.data() + 20, 4);
  if (timeout < 0 || timeout > 3600) timeout = 15;
  const uint64_t id = v.id;
  v.wait_timer = machine_.After(timeout, [this, id] {
    DriverVolume* w = Find(id);
    if (w == nullptr) return;
    w->wait_timer = 0;
    w->waited = true;
    Changed(*w);
    Evaluate(*w);
  });
}

void Driver::PromoteIfPrimaryLost(DriverVolume& v) {
  if (v.level != 1 || v.PrimarySlot() >= 0) return;
  for (uint32_t i = 0; i < v.count; ++i) {
    DriverMember& m = v.slots[i];
    if (!m.in_sync()) continue;
    m.state = (m.state & ~kMirrorSecondaryBit) | kMirrorPrimaryBit;
    for (uint32_t j = 0; j < v.count; ++j) {
      DriverMember& other = v.slots[j];
      if (j != i && other.present && (other.state & kMirrorPrimaryBit) != 0) {
        other.state = (other.state & ~kMirrorPrimaryBit) | kMirrorSecondaryBit;
        EditRecord(other, v.id, static_cast<int>(j), [](StatusRecord& r) {
          r.state = (r.state & ~kMirrorPrimaryBit) | kMirrorSecondaryBit;
        });
      }
    }
    EditRecord(m, v.id, static_cast<int>(i), [](StatusRecord& r) {
      r.state = (r.state & ~kMirrorSecondaryBit) | kMirrorPrimaryBit;
    });
    machine_.Log("driver: " + m.bsd + " is now the primary of volume " + std::to_string(v.id));
    Changed(v);
    return;
  }
}

void Driver::Publish(DriverVolume& v) {
  VolumeMediumSpec spec;
  spec.volume_id = v.id;
  spec.size = v.Size();
  spec.writable = !v.read_only;
  spec.name = v.name;
  v.bsd = machine_.PublishVolume(spec);
  machine_.Log("driver: volume " + std::to_string(v.id) + " (" + v.name + ") published as " + v.bsd);
}

void Driver::Retire(DriverVolume& v) {
  if (v.bsd.empty()) return;
  CancelOperation(v);
  const std::string bsd = v.bsd;
  v.bsd.clear();
  machine_.RetireVolume(bsd);
  machine_.Log("driver: volume " + std::to_string(v.id) + " taken down from " + bsd);
}

uint64_t Driver::VolumeState(const DriverVolume& v) const {
  uint64_t state = 0;
  const uint32_t missing = v.count - v.Present();
  if (v.level == 0 && missing > 0) state |= kMissingStripeDiskBit;
  if (v.level == 1) {
    if (missing >= 1) state |= kMirrorMissingSecondaryBit;
    if (missing >= 2) state |= kMirrorMissingSecondariesBit;
    if (v.count == 1) state |= kMirrorNoSecondaryBit;
    if (v.wait_timer != 0) state |= kMirrorWaitingBit;
    if (v.operation == DriverVolume::Operation::kRebuild) state |= kMirrorRebuildingBit;
  }
  if (v.read_only) state |= kVolumeReadOnlyBit;
  return state;
}

void Driver::DiskDetached(int disk) {
  pending_.erase(disk);
  flush_scheduled_.erase(disk);
}

PropertyDictionary Driver::Status() const {
  int32_t timeout = 0;
  std::memcpy(&timeout, preferences_.data() + 20, 4);
  return {{"loaded", Property::Boolean(loaded_)},
          {"bundle", Property::Boolean(BundleInstalled())},
          {"volumes", Property::Integer(static_cast<int64_t>(volumes_.size()))},
          {"connections", Property::Integer(static_cast<int64_t>(connections_.size()))},
          {"application_active", Property::Boolean(application_active_)},
          {"gmt_delta", Property::Integer(gmt_delta_)},
          {"gmt_delta_set", Property::Boolean(gmt_delta_set_)},
          {"mirror_secondary_timeout", Property::Integer(timeout)},
          {"autostart_rebuilds", Property::Boolean(preferences_[7] != 0)},
          {"rebuild_rate", Property::Real(rebuild_rate_)}};
}

PropertyArray Driver::VolumesDescription() const {
  PropertyArray out;
  for (const auto& [id, v] : volumes_) {
    PropertyArray members;
    for (uint32_t i = 0; i < v.count && i < kMaxMembers; ++i) {
      const DriverMember& m = v.slots[i];
      members.push_back(Property::Dictionary({{"index", Property::Integer(i)},
                                              {"present", Property::Boolean(m.present)},
                                              {"bsd", Property::String(m.bsd)},
                                              {"state", Property::Integer(static_cast<int64_t>(m.state))},
                                              {"generation", Property::Integer(m.generation)}}));
    }
    out.push_back(Property::Dictionary(
        {{"id", Property::Integer(static_cast<int64_t>(id))},
         {"name", Property::String(v.name)},
         {"level", Property::Integer(v.level)},
         {"count", Property::Integer(v.count)},
         {"chunk", Property::Integer(v.chunk)},
         {"size", Property::Integer(v.Size())},
         {"bsd", Property::String(v.bsd)},
         {"state", Property::Integer(static_cast<int64_t>(VolumeState(v)))},
         {"refcount", Property::Integer(v.refcount)},
         {"read_only", Property::Boolean(v.read_only)},
         {"related", Property::Integer(static_cast<int64_t>(v.related))},
         {"io_requests", Property::Integer(static_cast<int64_t>(v.io_requests))},
         {"io_errors", Property::Integer(static_cast<int64_t>(v.io_errors))},
         {"members", Property::Array(std::move(members))}}));
  }
  return out;
}

}  // namespace sim
