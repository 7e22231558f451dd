// The driver stand-in: loading, deciding which of the assembled volumes are
// published, and publishing them.
#include "sim/driver/driver.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include "platform/plist.h"
#include "sim/apm/apm_reader.h"

namespace sim {
namespace {

constexpr char kBundleInfo[] = "/System/Library/Extensions/Mirovane.kext/Contents/Info.plist";

}  // namespace

// Layout: bytes 0-13 hold the 14 booleans in the order of kBooleans in LoadPreferencesFromBundle,
// and bytes 14-15 stay zero. Bytes 16-19 hold the save-counters period (3600) and bytes 20-23 the
// mirror secondary timeout (15), each as an int32 copied in host byte order. Byte 7 is the
// autostart-rebuilds flag that AutostartRebuild and Status read.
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
  // count comes from the members' records and may exceed kMaxMembers, so the loop also stops at
  // the 16 slots.
  for (uint32_t i = 0; i < count && i < kMaxMembers; ++i) n += slots[i].present ? 1 : 0;
  return n;
}

bool DriverVolume::AllInSync() const {
  for (uint32_t i = 0; i < count && i < kMaxMembers; ++i) {
    if (!slots[i].in_sync()) return false;
  }
  return true;
}

int64_t DriverVolume::Size() const {
  const int64_t member = static_cast<int64_t>(partition_size);
  // A stripe only uses whole chunks of each member. For example, partition_size 10,000,000 with
  // chunk 65536 gives 152 chunks, or 9,961,472 bytes; times count 3 that is 29,884,416. Mirrors
  // and non-RAID volumes present the size of one member.
  return level == 0 ? member / chunk * chunk * count : member;
}

int DriverVolume::PrimarySlot() const {
  for (uint32_t i = 0; i < count && i < kMaxMembers; ++i) {
    // The primary bit alone is not enough: a primary that is out of sync or failed is skipped, and
    // the -1 result makes Evaluate promote another member.
    if (slots[i].in_sync() && (slots[i].state & kMirrorPrimaryBit) != 0) return static_cast<int>(i);
  }
  return -1;
}

Driver::Driver(std::string root, DriverMachine& machine)
    : root_(std::move(root)), machine_(machine), preferences_(DefaultDriverPreferences()) {}

// Timers are cancelled first so that no callback, such as the wait timer's, which captures this,
// runs after the driver is gone.
Driver::~Driver() {
  for (auto& [id, v] : volumes_) {
    if (v.wait_timer != 0) machine_.Cancel(v.wait_timer);
    if (v.operation_timer != 0) machine_.Cancel(v.operation_timer);
  }
  // Never silently: a generation or out-of-sync mark that did not land makes a member
  // look newer than it is.
  for (const auto& [disk, edits] : pending_) {
    // Only disks that still have queued edits are reported.
    if (!edits.empty()) {
      machine_.Log("driver: " + std::to_string(edits.size()) + " record edit(s) of disk" + std::to_string(disk) +
                   " are lost: the disk could not be written");
    }
  }
  // Every parked entry is reported, since its disk never came back.
  for (const auto& [disk_id, edits] : parked_) {
    machine_.Log("driver: " + std::to_string(edits.size()) + " record edit(s) of the disk with identifier " +
                 std::to_string(disk_id) + " are lost: it did not come back");
  }
}

bool Driver::BundleInstalled() const {
  struct stat st {};
  return ::stat((root_ + kBundleInfo).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

void Driver::LoadPreferencesFromBundle() {
  // Reset first, so that a key removed from the bundle since the last load falls back to its
  // default; each early return below leaves the defaults in place.
  preferences_ = DefaultDriverPreferences();
  auto info = platform::ReadXmlPropertyListFile(root_ + kBundleInfo);
  if (!info) return;
  const Property* personalities = info->Find("IOKitPersonalities");
  if (personalities == nullptr) return;
  const Property* personality = personalities->Find("Mirovane_Boot_Status");
  // The boot-status personality is preferred; the plain status personality is used only when it is
  // absent.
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
    // A byte changes only when its key is present and holds a boolean; any other type keeps the
    // default.
    if (b != nullptr && b->AsBoolean()) preferences_[i] = *b->AsBoolean() ? 1 : 0;
  }
  // Integers are narrowed to int32 and stored at byte offset 16 or 20, in the same layout as the
  // defaults.
  for (auto [key, at] : {std::pair{"SaveCountersPeriod", 16}, {"MirrorSecondaryTimeout", 20}}) {
    const Property* n = prefs->Find(key);
    if (n != nullptr && n->AsInteger()) {
      const int32_t value = static_cast<int32_t>(*n->AsInteger());
      std::memcpy(preferences_.data() + at, &value, 4);
    }
  }
}

int Driver::Load(std::string* error) {
  // A second Load is a no-op that returns 0 and does not reread the preferences.
  if (loaded_) return 0;
  if (!BundleInstalled()) {
    *error = "the driver's bundle is not installed (" + std::string(kBundleInfo) + ")";
    return ENOENT;
  }
  LoadPreferencesFromBundle();
  loaded_ = true;
  machine_.Log("driver: loaded");
  // This must come after loaded_ is set, because DisksChanged does nothing while the driver is
  // unloaded.
  DisksChanged();
  return 0;
}

void Driver::Unload() {
  if (!loaded_) return;
  // First: the looks at the disks that the writes below cause find no driver.
  loaded_ = false;
  for (auto& [id, v] : volumes_) {
    if (!v.bsd.empty()) Retire(v);
    if (v.wait_timer != 0) machine_.Cancel(v.wait_timer);
    if (v.operation_timer != 0) machine_.Cancel(v.operation_timer);
  }
  volumes_.clear();
  connections_.clear();
  looks_.clear();
  // Runs after loaded_ is cleared and the volumes are gone, so no assembly reacts to these writes.
  WriteHeldBackEdits();
  machine_.Log("driver: unloaded");
}

void Driver::WriteHeldBackEdits() {
  // Written where they can be; the others stay held back for their disk (written once
  // it is closed, or kept while it is away).
  std::vector<int> disks;
  // The disk numbers are copied first, so the loop does not depend on pending_ staying unchanged
  // while FlushEdits runs.
  for (const auto& [disk, edits] : pending_) disks.push_back(disk);
  for (int disk : disks) FlushEdits(disk);
  for (const auto& [disk, edits] : pending_) {
    if (!edits.empty()) {
      machine_.Log("driver: " + std::to_string(edits.size()) + " record edit(s) of disk" + std::to_string(disk) +
                   " wait until it may be written");
    }
  }
}

DriverVolume* Driver::Find(uint64_t id) {
  auto it = volumes_.find(id);
  return it == volumes_.end() ? nullptr : &it->second;
}

DriverVolume* Driver::VolumeOnMedium(const std::string& bsd) {
  // An empty name would match every unpublished volume, so it is rejected first.
  if (bsd.empty()) return nullptr;
  for (auto& [id, v] : volumes_) {
    if (v.bsd == bsd) return &v;
  }
  return nullptr;
}

bool Driver::HoldsMember(const std::string& bsd) const {
  for (const auto& [id, v] : volumes_) {
    // Looks at all 16 slots, not just count; empty slots fail the present check.
    for (const DriverMember& m : v.slots) {
      if (m.present && m.bsd == bsd) return true;
    }
  }
  return false;
}

void Driver::DisksChanged() {
  if (!loaded_) return;
  std::map<uint64_t, std::vector<Candidate>> groups = FindCandidates();
  std::vector<uint64_t> gone;
  for (auto& [id, v] : volumes_) {
    // Volumes whose identifier no longer has candidates are forgotten before the remaining groups
    // are assembled.
    if (groups.count(id) == 0) gone.push_back(id);
  }
  for (uint64_t id : gone) Forget(id);
  for (auto& [id, candidates] : groups) Assemble(id, std::move(candidates));
  // Edits that waited for a disk to be closed or a map change to finish.
  for (const auto& [disk, edits] : pending_) {
    // Every disk that still has queued edits gets another flush attempt, because a disk may have
    // been closed or finished a map change.
    if (!edits.empty()) ScheduleFlush(disk);
  }
}

void Driver::Forget(uint64_t id) {
  DriverVolume* v = Find(id);
  if (v == nullptr) return;
  if (!v->bsd.empty()) Retire(*v);
  if (v->wait_timer != 0) machine_.Cancel(v->wait_timer);
  if (v->operation_timer != 0) machine_.Cancel(v->operation_timer);
  machine_.Log("driver: volume " + std::to_string(id) + " has no member left");
  for (auto& [other_id, other] : volumes_) {
    // Clears the related link of other volumes, so none points at the forgotten identifier.
    if (other.related == id) other.related = 0;
  }
  volumes_.erase(id);
}

void Driver::Evaluate(DriverVolume& v) {
  bool usable = false;
  switch (v.level) {
    case -1:
      // A non-RAID volume needs its single member present and not failed; an out-of-sync bit does
      // not stop it.
      usable = v.slots[0].present && (v.slots[0].state & kMirrorFailedBit) == 0;
      break;
    case 0:
      usable = v.AllPresent();
      break;
    case 1:
      // A mirror is usable with at least one in-sync member; a stripe needs every member.
      usable = std::any_of(v.slots.begin(), v.slots.begin() + v.count,
                           [](const DriverMember& m) { return m.in_sync(); });
      break;
  }
  // A volume whose member size is zero is never published, whatever its members.
  if (v.partition_size == 0) usable = false;
  if (!usable) {
    if (!v.bsd.empty()) Retire(v);
    return;
  }
  if (v.level == 1) {
    // Before it is first published, a mirror with missing members waits once. When the wait runs
    // out, waited stays true and the mirror goes on with what is present. A mirror that is already
    // published never waits.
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
  // Runs on every evaluation of a usable volume, including one that was already published.
  AutostartRebuild(v);
}

void Driver::AutostartRebuild(DriverVolume& v) {
  // A read-only mirror may be the older half: nothing is copied from it.
  if (v.level != 1 || v.bsd.empty() || v.read_only || preferences_[7] == 0) return;
  StartRebuild(v);  // nothing out of sync: nothing happens
}

void Driver::StartWaiting(DriverVolume& v) {
  if (v.wait_timer != 0) return;
  // The timeout is read from bytes 20-23; a value outside 0-3600 falls back to 15 seconds, so a
  // bundle value of 7200 waits 15.
  int32_t timeout = 15;
  std::memcpy(&timeout, preferences_.data() + 20, 4);
  if (timeout < 0 || timeout > 3600) timeout = 15;
  const uint64_t id = v.id;
  // The callback looks the volume up by identifier, because it may have been forgotten in the
  // meantime. It then bumps refcount and re-evaluates with waited set, so no second wait starts.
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
  // The first in-sync member becomes primary. Any other present member that still carries the
  // primary bit (it cannot be in sync, since PrimarySlot was -1) is demoted, both in memory and
  // through a record edit.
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
  // Named before the machine probes the medium: the probe reads through the driver.
  machine_.PublishVolume(spec, [&v](const std::string& bsd) { v.bsd = bsd; });
  machine_.Log("driver: volume " + std::to_string(v.id) + " (" + v.name + ") published as " + v.bsd);
}

void Driver::Retire(DriverVolume& v) {
  if (v.bsd.empty()) return;
  // The running operation stops before the medium goes. bsd is copied and cleared before
  // RetireVolume, so during the retirement the volume already counts as unpublished.
  CancelOperation(v);
  const std::string bsd = v.bsd;
  v.bsd.clear();
  machine_.RetireVolume(bsd);
  machine_.Log("driver: volume " + std::to_string(v.id) + " taken down from " + bsd);
}

uint64_t Driver::VolumeState(const DriverVolume& v) const {
  uint64_t state = 0;
  // missing is count minus present. For a mirror with count 3 and one member present, missing is
  // 2, which sets both the missing-secondary and missing-secondaries bits.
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
  auto edits = pending_.find(disk);
  auto look = looks_.find(disk);
  // The identifier comes from the status area of the last look; it is 0 when the disk was never
  // looked at or had no area.
  const uint64_t disk_id = look != looks_.end() && look->second.area ? look->second.area->disk_id : 0;
  if (edits != pending_.end() && !edits->second.empty()) {
    const std::string what = std::to_string(edits->second.size()) + " record edit(s) of disk" + std::to_string(disk);
    if (disk_id != 0) {
      // Edits from several departures of the same disk accumulate under its identifier.
      std::vector<RecordEdit>& kept = parked_[disk_id];
      kept.insert(kept.end(), edits->second.begin(), edits->second.end());
      machine_.Log("driver: " + what + " wait for it to come back");
    } else {
      machine_.Log("driver: " + what + " are lost: it went and has no disk identifier");
    }
  }
  // The queue, the look and the failure count of the disk number go in every case, whether the
  // edits were parked or lost.
  if (edits != pending_.end()) pending_.erase(edits);
  if (look != looks_.end()) looks_.erase(look);
  flush_failures_.erase(disk);
}

PropertyDictionary Driver::Status() const {
  int32_t timeout = 0;
  // Reports the raw stored timeout, without the 0-3600 clamp that StartWaiting applies.
  std::memcpy(&timeout, preferences_.data() + 20, 4);
  return {{"loaded", Property::Boolean(loaded_)},
          {"bundle", Property::Boolean(BundleInstalled())},
          {"volumes", Property::Integer(static_cast<int64_t>(volumes_.size()))},
          {"connections", Property::Integer(static_cast<int64_t>(connections_.size()))},
          {"application_active", Property::Boolean(application_active_)},
          {"gmt_delta", Property::Integer(gmt_delta_)},
          {"gmt_delta_set", Property::Boolean(gmt_delta_set_)},
          {"boot_path_queries", Property::Integer(boot_path_queries_)},
          {"mirror_secondary_timeout", Property::Integer(timeout)},
          {"autostart_rebuilds", Property::Boolean(preferences_[7] != 0)},
          {"rebuild_rate", Property::Real(rebuild_rate_)}};
}

PropertyArray Driver::VolumesDescription() const {
  PropertyArray out;
  for (const auto& [id, v] : volumes_) {
    PropertyArray members;
    // Clamped to the 16 slots, as in Present.
    for (uint32_t i = 0; i < v.count && i < kMaxMembers; ++i) {
      const DriverMember& m = v.slots[i];
      members.push_back(Property::Dictionary({{"index", Property::Integer(i)},
                                              {"present", Property::Boolean(m.present)},
                                              {"bsd", Property::String(m.bsd)},
                                              {"state", Property::Integer(static_cast<int64_t>(m.state))},
                                              {"generation", Property::Integer(m.generation)},
                                              {"history", Property::Integer(static_cast<int64_t>(m.history))}}));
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
