/*
 * Serves the Disk Arbitration protocol for the simulated machine. Handle turns each client request
 * into a Session keyed by client id; kDaStart must come first, and every later request fails with
 * ENOTCONN without it. Events reach a session only if it named them in its callbacks. Media
 * changes reported by the machine are broadcast, and auto-mount moves a volume's shelf directory
 * into /Volumes under the machine root. Unrecognised media are offered to claiming sessions one at
 * a time, in priority order, each with a timeout. Unmount requests wait for acknowledgements from
 * sessions that take pre-notifications before FinishUnmount shelves the volumes and posts the
 * results.
 */
#include "sim/machine/arbitrator.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <filesystem>

#include "platform/disk_arbitration.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/fs/block_store.h"
#include "sim/machine/machine.h"

namespace sim {
namespace {

namespace m = platform::machine;
namespace wire = platform::wire;
using platform::Property;
using platform::PropertyArray;
using platform::PropertyDictionary;

// How long the machine waits for a session to acknowledge or to answer an offer.
constexpr double kAnswerSeconds = 10.0;

// Partitions that hold no volume and are never offered as unrecognised.
bool IsSystemPartition(const std::string& type) {
  // A whole disk is skipped in OfferMedium when it has any content. Partitions are skipped only
  // when their content is one of these map, free-space, patch, boot or driver types.
  return type == "Apple_partition_map" || type == "Apple_Free" || type == "Apple_Void" ||
         type == "Apple_Patches" || type == "Apple_Boot" || type == "Apple_FWDriver" ||
         type.starts_with("Apple_Driver");
}

bool IsRemovable(const Medium& medium) {
  // A missing property, or one that is not a boolean, counts as not removable.
  auto it = medium.node->properties.find("Removable");
  return it != medium.node->properties.end() && it->second.AsBoolean().value_or(false);
}

std::string Text(const PropertyDictionary& d, std::string_view key) {
  const std::string* s = wire::GetString(d, key);
  return s != nullptr ? *s : std::string();
}

// The error code goes in the status field and the text alongside it.
void Fail(Reply* reply, int error, std::string text) {
  reply->body[m::kStatus] = Property::Integer(error);
  reply->body[m::kError] = Property::String(std::move(text));
}

}  // namespace

Arbitrator::Arbitrator(Machine& machine) : machine_(machine) {}

// ---------------------------------------------------------------------------------
// Sending.

void Arbitrator::SendTo(uint64_t client, const char* event, const PropertyDictionary& body) {
  // A client without a session, or one that did not name this event in its callbacks, gets
  // nothing. That is why Broadcast can simply call this for every session.
  auto it = sessions_.find(client);
  if (it == sessions_.end() || it->second.callbacks.count(event) == 0) return;
  // The body is copied so that one dictionary can be broadcast to many sessions, each getting its
  // own event key added.
  PropertyDictionary e = body;
  e[m::kEvent] = Property::String(event);
  machine_.env().Send(client, std::move(e));
}

void Arbitrator::Broadcast(const char* event, const PropertyDictionary& body) {
  for (const auto& [client, session] : sessions_) SendTo(client, event, body);
}

void Arbitrator::Complete(uint32_t type) {
  Broadcast(m::kDaComplete, {{"type", Property::Integer(type)}});
}

PropertyDictionary Arbitrator::AppearedBody(const Medium& medium) {
  auto tree = machine_.MediumDeviceTreePath(medium);
  // The "IODeviceTree:" plane prefix is stripped. A medium with no device tree path reports an
  // empty string.
  std::string of = tree ? tree->substr(std::string_view("IODeviceTree:").size()) : std::string();
  return {{"bsd", Property::String(medium.bsd)},
          {"flags", Property::Integer(0)},
          {"mount_point", Property::String(medium.mount_point)},
          {"content", Property::String(medium.content)},
          {"device_tree_path", Property::String(of)},
          {"sequence", Property::Integer(medium.sequence)},
          {"time", Property::Real(medium.appeared)},
          {"fs_type", Property::String(FileSystemType(medium.volume.kind))},
          {"volume_name", Property::String(medium.volume.name)}};
}

// ---------------------------------------------------------------------------------
// Mounting.

std::string Arbitrator::ShelfPath(const Medium& medium) const {
  // The shelf is where a volume's files wait while it is unmounted. It is keyed by the machine's
  // shelf key, so a volume mounted again gets its files back.
  return machine_.root() + "/shelf/" + machine_.ShelfKey(medium);
}

// Picks a free directory name under /Volumes in the machine root. A '/' in the name becomes ':',
// an empty name or "." or ".." becomes "Untitled", and a taken name gets a number. For example, if
// "Data" and "Data 1" exist, the result is "/Volumes/Data 2".
std::string Arbitrator::UniqueMountPoint(const std::string& name) const {
  std::string base = name.empty() ? "Untitled" : name;
  std::replace(base.begin(), base.end(), '/', ':');
  if (base == "." || base == "..") base = "Untitled";
  std::string candidate = "/Volumes/" + base;
  struct stat st{};
  // lstat counts a symlink or any other entry as taken. The counter stops the search after "base
  // 999".
  for (int i = 1; ::lstat((machine_.root() + candidate).c_str(), &st) == 0 && i < 1000; ++i) {
    candidate = "/Volumes/" + base + " " + std::to_string(i);
  }
  return candidate;
}

int Arbitrator::Mount(Medium& medium) {
  // A volume that is not recognised cannot be mounted. A medium that is already mounted is left as
  // it is, and the call reports success.
  if (!medium.volume.recognized()) return EINVAL;
  if (!medium.mount_point.empty()) return 0;
  std::string mount_point = UniqueMountPoint(medium.volume.name);
  std::string host = machine_.root() + mount_point;
  std::string shelf = ShelfPath(medium);
  // Files live in the volume's bytes: a RAID volume never mounted before whose bytes
  // and file system are those of a partition (taken over in place) shows that
  // partition's files.
  struct stat st{};
  // The in-place shelf is used only when the RAID volume has no shelf of its own and the earlier
  // shelf is a directory.
  if (medium.raid() && ::lstat(shelf.c_str(), &st) != 0) {
    const std::string key = machine_.InPlaceShelfKey(medium);
    const std::string before = machine_.root() + "/shelf/" + key;
    if (!key.empty() && ::lstat(before.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) shelf = before;
  }
  std::error_code ec;
  // The error is ignored. A failure here shows up when the rename or mkdir below fails.
  std::filesystem::create_directories(machine_.root() + "/Volumes", ec);
  // A volume mounted before comes back with what was written on it.
  if (::rename(shelf.c_str(), host.c_str()) != 0 && ::mkdir(host.c_str(), 0755) != 0) return errno;
  medium.mount_point = mount_point;
  return 0;
}

int Arbitrator::Unmount(Medium& medium) {
  if (medium.mount_point.empty()) return 0;
  std::string host = machine_.root() + medium.mount_point;
  std::string shelf = ShelfPath(medium);
  std::error_code ec;
  std::filesystem::create_directories(machine_.root() + "/shelf", ec);
  // Any old shelf is removed first, because rename cannot replace a non-empty directory.
  std::filesystem::remove_all(shelf, ec);
  // ENOENT is tolerated, meaning the mount directory was already gone, so the medium is still
  // marked unmounted.
  if (::rename(host.c_str(), shelf.c_str()) != 0 && errno != ENOENT) return errno;
  medium.mount_point.clear();
  return 0;
}

// ---------------------------------------------------------------------------------
// Media coming and going.

void Arbitrator::Appeared(Medium& medium) {
  // Sequence numbers start at 1 and increase with each appearance across all media, including
  // media that appear again.
  medium.sequence = ++sequence_;
  medium.appeared = machine_.env().Now();
  if (machine_.auto_mount() && medium.volume.recognized()) {
    // A failed auto-mount is only logged. The appearance is still broadcast, and the medium can
    // still be offered.
    if (int e = Mount(medium); e != 0) {
      std::fprintf(stderr, "machine: cannot mount %s: %d\n", medium.bsd.c_str(), e);
    }
  }
  Broadcast(m::kDaAppearedComplete, AppearedBody(medium));
  if (!medium.mount_point.empty()) {
    Broadcast(m::kDaAppearedWithMountpoint,
              {{"bsd", Property::String(medium.bsd)},
               {"flags", Property::Integer(0)},
               {"mount_point", Property::String(medium.mount_point)}});
  }
  OfferMedium(medium);
}

// The machine calls this once after a batch of Appeared calls, so sessions get a single completion
// for the whole batch.
void Arbitrator::AppearedBatchDone() { Complete(platform::kDiskArbNotifyDiskAppeared); }

void Arbitrator::Disappearing(Medium& medium) {
  // Any pending offer and any handler record go first, so a later medium with the same bsd name
  // starts fresh.
  offers_.erase(medium.bsd);
  handled_by_.erase(medium.bsd);
  if (!medium.mount_point.empty()) {
    (void)Unmount(medium);
    Broadcast(m::kDaUnmountPost, {{"bsd", Property::String(medium.bsd)},
                                  {"error", Property::Integer(0)},
                                  {"dissenter", Property::Integer(0)}});
  }
}

void Arbitrator::Ejected(const std::string& whole_bsd) {
  Broadcast(m::kDaEjectPost, {{"bsd", Property::String(whole_bsd)},
                              {"error", Property::Integer(0)},
                              {"dissenter", Property::Integer(0)}});
  Complete(platform::kDiskArbNotifyEject);
}

// `before` is the VolumeInfo from before the change, and `medium.volume` is the new one. An
// unmounted medium gets no broadcast here.
void Arbitrator::VolumeChanged(Medium& medium, const VolumeInfo& before) {
  if (!medium.mount_point.empty()) {
    // A mounted volume that was reformatted or renamed under it.
    if (!medium.volume.recognized()) {
      (void)Unmount(medium);
      Broadcast(m::kDaUnmountPost, {{"bsd", Property::String(medium.bsd)},
                                    {"error", Property::Integer(0)},
                                    {"dissenter", Property::Integer(0)}});
    } else if (medium.volume.name != before.name) {
      Broadcast(m::kDaChanged, {{"bsd", Property::String(medium.bsd)},
                                {"mount_point", Property::String(medium.mount_point)},
                                {"volume_name", Property::String(medium.volume.name)},
                                {"flags", Property::Integer(0)},
                                {"success", Property::Integer(1)}});
    }
  }
  // A medium is offered only when it has just become unrecognised. Media that were already
  // unrecognised are not offered again.
  if (!medium.volume.recognized() && before.recognized()) OfferMedium(medium);
}

// ---------------------------------------------------------------------------------
// Unrecognised media.

// The kind of an unrecognised medium as offers report it and claims select it.
uint32_t Arbitrator::OfferType(const Medium& medium) const {
  const bool removable = IsRemovable(medium);
  // Whole disks are reported as uninitialised and partitions as unrecognised, each split into
  // removable and fixed. A claim's mask selects by these types.
  return medium.whole() ? (removable ? platform::kDiskArbDiskTypeUninitializedRemovable
                                     : platform::kDiskArbDiskTypeUninitializedFixed)
                        : (removable ? platform::kDiskArbDiskTypeUnrecognizedRemovable
                                     : platform::kDiskArbDiskTypeUnrecognizedFixed);
}

void Arbitrator::OfferMedium(Medium& medium) {
  // At most one offer per medium is pending at a time.
  if (medium.volume.recognized() || offers_.count(medium.bsd) != 0) return;
  if (medium.whole() ? !medium.content.empty() : IsSystemPartition(medium.content)) return;
  const uint32_t type = OfferType(medium);
  std::vector<std::pair<std::pair<int32_t, uint64_t>, uint64_t>> ranked;
  for (const auto& [client, s] : sessions_) {
    if (s.claims && (s.mask & type) != 0 && s.callbacks.count(m::kDaUnrecognized) != 0) {
      // Sorting on (−priority, order) puts higher priority first and breaks ties by the earlier
      // kDaStart. For example, C(priority 9), B(5, order 1) and A(5, order 2) are asked in the
      // order C, B, A.
      ranked.push_back({{-s.priority, s.order}, client});
    }
  }
  if (ranked.empty()) return;
  std::sort(ranked.begin(), ranked.end());
  PendingOffer offer;
  for (const auto& r : ranked) offer.candidates.push_back(r.second);
  offers_[medium.bsd] = std::move(offer);
  AskNext(medium.bsd);
}

void Arbitrator::OfferPresentMediaTo(uint64_t client) {
  auto session = sessions_.find(client);
  if (session == sessions_.end() || !session->second.claims ||
      session->second.callbacks.count(m::kDaUnrecognized) == 0) {
    return;
  }
  for (Medium* medium : machine_.AllMedia()) {
    // A medium already taken by a handler is never offered again while that handler's session
    // lasts.
    if (medium->volume.recognized() || handled_by_.count(medium->bsd) != 0) continue;
    auto offer = offers_.find(medium->bsd);
    if (offer == offers_.end()) {
      OfferMedium(*medium);  // checks the kind against every claimant's mask
    } else if ((session->second.mask & OfferType(*medium)) != 0 &&
               std::find(offer->second.candidates.begin(), offer->second.candidates.end(), client) ==
                   offer->second.candidates.end()) {
      // A late claimant is appended after the existing candidates, so it is asked only after they
      // decline or time out.
      offer->second.candidates.push_back(client);
    }
  }
}

void Arbitrator::AskNext(const std::string& bsd) {
  auto it = offers_.find(bsd);
  Medium* medium = machine_.FindMedium(bsd);
  if (it == offers_.end() || medium == nullptr) return;
  PendingOffer& offer = it->second;
  // Any earlier timer is cancelled, so a decline and a timeout cannot both advance the same offer.
  if (offer.timer != 0) machine_.env().Cancel(offer.timer);
  offer.timer = 0;
  // Candidates whose sessions have ended are skipped without being asked.
  while (offer.next < offer.candidates.size() && sessions_.count(offer.candidates[offer.next]) == 0) {
    ++offer.next;
  }
  if (offer.next >= offer.candidates.size()) {
    // Once the offer is erased, a later claim or callback registration can offer the medium again
    // through OfferPresentMediaTo.
    offers_.erase(it);  // nobody takes it: it stays unrecognised
    return;
  }
  offer.asked = offer.candidates[offer.next++];
  const bool removable = IsRemovable(*medium);
  const uint32_t type = OfferType(*medium);
  auto pi = medium->node->properties.find("Writable");
  // A missing Writable property counts as writable.
  bool writable = pi == medium->node->properties.end() || pi->second.AsBoolean().value_or(true);
  // The protocol characteristics may sit on a parent node, so the service plane is searched upward
  // from the medium.
  const Property* protocol = machine_.tree().Search(*medium->node, "Protocol Characteristics",
                                                    platform::Plane::kService, platform::kIterateParents);
  const Property* interconnect = protocol != nullptr ? protocol->Find("Physical Interconnect") : nullptr;
  SendTo(offer.asked, m::kDaUnrecognized,
         {{"bsd", Property::String(bsd)},
          {"disk_type", Property::Integer(type)},
          {"fs_type", Property::String("")},
          {"device_type", Property::String(interconnect && interconnect->AsString() ? *interconnect->AsString() : "")},
          {"writable", Property::Integer(writable ? 1 : 0)},
          {"removable", Property::Integer(removable ? 1 : 0)},
          {"whole", Property::Integer(medium->whole() ? 1 : 0)}});
  // If the asked client stays silent for kAnswerSeconds, that counts as a decline and the next
  // candidate is asked.
  offer.timer = machine_.env().After(kAnswerSeconds, [this, bsd] { AskNext(bsd); });
}

void Arbitrator::Answer(uint64_t client, const std::string& bsd, bool yes) {
  auto it = offers_.find(bsd);
  // Only the client currently asked can answer. Late answers from clients that already timed out
  // are ignored.
  if (it == offers_.end() || it->second.asked != client) return;
  if (!yes) {
    AskNext(bsd);
    return;
  }
  if (it->second.timer != 0) machine_.env().Cancel(it->second.timer);
  offers_.erase(it);
  // Recording the handler keeps the medium out of later offers. DropClient clears the record when
  // the handler's session ends.
  handled_by_[bsd] = client;
}

// ---------------------------------------------------------------------------------
// Requests.

void Arbitrator::Replay(uint64_t client) {
  // Only this client gets the replay: every current medium's appearance, then a single appeared
  // completion.
  for (Medium* medium : machine_.AllMedia()) SendTo(client, m::kDaAppearedComplete, AppearedBody(*medium));
  SendTo(client, m::kDaComplete, {{"type", Property::Integer(platform::kDiskArbNotifyDiskAppeared)}});
}

void Arbitrator::RequestMount(uint64_t, const std::string& bsd) {
  Medium* medium = machine_.FindMedium(bsd);
  if (medium != nullptr) {
    // Mounting looks at the volume again: a tool may just have made it.
    if (medium->mount_point.empty()) medium->volume = machine_.ProbeMedium(*medium);
    // Mount also returns 0 for a medium that is already mounted, so the mount is broadcast again
    // in that case.
    if (Mount(*medium) == 0 && !medium->mount_point.empty()) {
      Broadcast(m::kDaAppearedWithMountpoint, {{"bsd", Property::String(bsd)},
                                               {"flags", Property::Integer(0)},
                                               {"mount_point", Property::String(medium->mount_point)}});
      Broadcast(m::kDaAppearedComplete, AppearedBody(*medium));
    }
  }
  // The completion is sent even for an unknown bsd or a failed mount, so a requester waiting on it
  // is always answered.
  Complete(platform::kDiskArbNotifyMount);
}

void Arbitrator::RequestUnmount(uint64_t client, const std::string& bsd, uint32_t flags) {
  Medium* medium = machine_.FindMedium(bsd);
  // Every request gets its own id, so several unmounts can be pending at once.
  uint64_t id = next_unmount_++;
  PendingUnmount& p = unmounts_[id];
  p.requester = client;
  p.bsd = bsd;
  p.flags = flags;
  if (medium == nullptr) {
    // The request for an unknown bsd is recorded with ENOENT and no targets. FinishUnmount then
    // posts that error.
    p.error = ENOENT;
  } else if ((flags & platform::kDiskArbUnmountOneVolume) != 0 || !medium->whole()) {
    p.targets.push_back(bsd);
  } else {
    for (Medium* other : machine_.AllMedia()) {
      // For a RAID medium only itself counts. Otherwise every mounted medium on the same disk is
      // included, so unmounting a whole disk takes down all its mounted partitions.
      const bool same = medium->raid() ? other == medium : other->disk == medium->disk;
      if (same && !other->mount_point.empty()) p.targets.push_back(other->bsd);
    }
  }
  // Every session that takes pre-notifications is asked about every mounted target.
  for (const std::string& target : p.targets) {
    Medium* t = machine_.FindMedium(target);
    if (t == nullptr || t->mount_point.empty()) continue;
    for (const auto& [c, s] : sessions_) {
      if (s.callbacks.count(m::kDaUnmountPre) == 0) continue;
      // Each (session, target) pair must be answered separately. A session asked about two
      // partitions owes two acknowledgements.
      p.waiting.insert({c, target});
      SendTo(c, m::kDaUnmountPre, {{"bsd", Property::String(target)}, {"flags", Property::Integer(flags)}});
    }
  }
  // With nobody to ask, the unmount finishes at once. Otherwise it finishes when the last
  // acknowledgement arrives, or after kAnswerSeconds.
  if (p.waiting.empty()) {
    FinishUnmount(id);
  } else {
    p.timer = machine_.env().After(kAnswerSeconds, [this, id] { FinishUnmount(id); });
  }
}

void Arbitrator::Acknowledge(uint64_t client, const std::string& bsd, int32_t error) {
  // One acknowledgement clears the matching pair in every pending request that still waits for it.
  for (auto& [id, p] : unmounts_) {
    if (p.waiting.erase({client, bsd}) == 0) continue;
    // The first refusal decides the outcome. The dissenter is the refusing session's pid, or −1 if
    // its session is gone.
    if (error != 0 && p.error == 0) {
      p.error = error;
      auto s = sessions_.find(client);
      p.dissenter = s != sessions_.end() ? static_cast<int32_t>(s->second.pid) : -1;
    }
    if (p.waiting.empty()) {
      machine_.env().Cancel(p.timer);
      FinishUnmount(id);
      // The loop must stop here because FinishUnmount erases the entry from unmounts_ during the
      // iteration.
      return;
    }
  }
}

void Arbitrator::FinishUnmount(uint64_t id) {
  auto it = unmounts_.find(id);
  if (it == unmounts_.end()) return;
  // The request is moved out and erased before anything is broadcast, so a timer or
  // acknowledgement that fires afterwards finds nothing and does nothing.
  PendingUnmount p = std::move(it->second);
  unmounts_.erase(it);
  auto post = [this](const std::string& bsd, int32_t error, int32_t dissenter) {
    Broadcast(m::kDaUnmountPost, {{"bsd", Property::String(bsd)},
                                  {"error", Property::Integer(error)},
                                  {"dissenter", Property::Integer(dissenter)}});
  };
  // A refused request posts once, for the requested bsd, with the dissenter's pid. No target is
  // touched.
  if (p.error != 0 || p.targets.empty()) {
    // Refused (or nothing to unmount: that is no failure, the volume is down).
    post(p.bsd, p.error, p.dissenter);
  } else {
    for (const std::string& target : p.targets) {
      Medium* medium = machine_.FindMedium(target);
      int32_t error = 0;
      if (medium == nullptr) {
        error = ENOENT;
      } else if (!medium->mount_point.empty() && machine_.faults().RefusesUnmount(target)) {
        error = EBUSY;
      } else if (medium != nullptr) {
        error = Unmount(*medium);
      }
      // Each target's result is posted separately, with no dissenter.
      post(target, error, 0);
    }
  }
  Complete(platform::kDiskArbNotifyUnmount);
}

void Arbitrator::RequestChange(uint64_t, const std::string& bsd, const std::string& name,
                               uint32_t flags) {
  Medium* medium = machine_.FindMedium(bsd);
  int32_t success = 0;
  std::string mount_point;
  std::string volume_name;
  // An unknown medium or an empty name is reported as failed, with an empty mount point and an
  // empty name.
  if (medium != nullptr && !name.empty()) {
    // The store handed back by OpenStore is used below without a null check.
    std::unique_ptr<BlockStore> store = machine_.OpenStore(*medium);
    // A refused rename leaves the volume as it was and says so.
    if (!machine_.faults().RefusesRename(bsd) && RenameVolume(*store, name) == 0) {
      // The VolumeInfo is refreshed from the store so that the published name is the one the file
      // system actually holds.
      medium->volume = ProbeVolume(*store);
      success = 1;
      if (!medium->mount_point.empty()) {
        // The mount directory follows the new name. If the rename of the directory fails, the old
        // mount point is kept and the volume rename still counts as a success.
        std::string renamed = UniqueMountPoint(medium->volume.name);
        if (::rename((machine_.root() + medium->mount_point).c_str(),
                     (machine_.root() + renamed).c_str()) == 0) {
          medium->mount_point = renamed;
        }
      }
    }
    mount_point = medium->mount_point;
    volume_name = medium->volume.name;
  }
  Broadcast(m::kDaChanged, {{"bsd", Property::String(bsd)},
                            {"mount_point", Property::String(mount_point)},
                            {"volume_name", Property::String(volume_name)},
                            {"flags", Property::Integer(flags)},
                            {"success", Property::Integer(success)}});
  Complete(platform::kDiskArbNotifyChange);
}

bool Arbitrator::Handle(uint64_t client, const std::string& op, const PropertyDictionary& request,
                        Reply* reply) {
  if (op == m::kDaStart) {
    // A repeated kDaStart on the same client resets pid, order and callbacks, but keeps any
    // earlier claim, mask and priority.
    Session& s = sessions_[client];
    s.pid = wire::GetInteger(request, "pid").value_or(0);
    // The order is assigned once per kDaStart, and it breaks ties between equal priorities in
    // OfferMedium.
    s.order = next_order_++;
    s.callbacks.clear();
    if (const PropertyArray* names = wire::GetArray(request, "callbacks")) {
      for (const Property& n : *names) {
        if (const std::string* name = n.AsString()) s.callbacks.insert(*name);
      }
    }
    reply->body["session"] = Property::Integer(static_cast<int64_t>(client));
    return true;
  }
  auto it = sessions_.find(client);
  // false means the op is not a Disk Arbitration request, leaving the caller free to route it
  // elsewhere. Known ops always return true.
  bool known = op == m::kDaCallbacks || op == m::kDaUpdateFlags || op == m::kDaClaim ||
               op == m::kDaWillHandle || op == m::kDaMount || op == m::kDaUnmount ||
               op == m::kDaChange || op == m::kDaUnmountAck || op == m::kDaEjectAck;
  if (!known) return false;
  if (it == sessions_.end()) {
    Fail(reply, ENOTCONN, "no Disk Arbitration session on this connection");
    return true;
  }
  std::string bsd = Text(request, "bsd");
  if (op == m::kDaCallbacks) {
    it->second.callbacks.clear();
    if (const PropertyArray* names = wire::GetArray(request, "callbacks")) {
      for (const Property& n : *names) {
        if (const std::string* name = n.AsString()) it->second.callbacks.insert(*name);
      }
    }
    // A session that newly registers for unrecognised-media callbacks is offered media already
    // present.
    OfferPresentMediaTo(client);
  } else if (op == m::kDaUpdateFlags) {
    Replay(client);
  } else if (op == m::kDaClaim) {
    it->second.claims = true;
    // A missing mask becomes 0, which matches no offer type, so such a claim is never asked.
    it->second.mask = static_cast<uint32_t>(wire::GetInteger(request, "mask").value_or(0));
    it->second.priority = static_cast<int32_t>(wire::GetInteger(request, "priority").value_or(0));
    OfferPresentMediaTo(client);
  } else if (op == m::kDaWillHandle) {
    Answer(client, bsd, wire::GetBoolean(request, "yes").value_or(false));
  } else if (op == m::kDaMount) {
    RequestMount(client, bsd);
  } else if (op == m::kDaUnmount) {
    RequestUnmount(client, bsd, static_cast<uint32_t>(wire::GetInteger(request, "flags").value_or(0)));
  } else if (op == m::kDaChange) {
    RequestChange(client, bsd, Text(request, "name"),
                  static_cast<uint32_t>(wire::GetInteger(request, "flags").value_or(0)));
  } else if (op == m::kDaUnmountAck) {
    Acknowledge(client, bsd, static_cast<int32_t>(wire::GetInteger(request, "error").value_or(0)));
  }
  // Eject acknowledgements are accepted; this machine ejects only by unplugging,
  // which asks nobody.
  return true;
}

void Arbitrator::DropClient(uint64_t client) {
  if (sessions_.erase(client) == 0) return;
  // Whatever waited for this client's word goes on without it.
  std::vector<uint64_t> finished;
  for (auto& [id, p] : unmounts_) {
    // The dropped client's pending acknowledgements are removed. Requests that now wait on nobody
    // are finished without its word.
    std::erase_if(p.waiting, [client](const auto& w) { return w.first == client; });
    if (p.waiting.empty()) finished.push_back(id);
  }
  // Ids are collected first because FinishUnmount erases from unmounts_.
  for (uint64_t id : finished) {
    machine_.env().Cancel(unmounts_[id].timer);
    FinishUnmount(id);
  }
  std::vector<std::string> asked;
  for (const auto& [bsd, offer] : offers_) {
    if (offer.asked == client) asked.push_back(bsd);
  }
  // Offers that were waiting on this client move straight to the next candidate instead of waiting
  // for the timer.
  for (const std::string& bsd : asked) AskNext(bsd);
  // Media it handled can be offered again the next time OfferMedium or OfferPresentMediaTo reaches
  // them.
  std::erase_if(handled_by_, [client](const auto& h) { return h.second == client; });
}

void Arbitrator::UnmountAll() {
  // Every mounted volume is shelved without any broadcast. Media that are not mounted are left as
  // they are.
  for (Medium* medium : machine_.AllMedia()) (void)Unmount(*medium);
}

Property Arbitrator::Volumes() {
  PropertyArray out;
  for (Medium* medium : machine_.AllMedia()) {
    PropertyDictionary v = {{"bsd", Property::String(medium->bsd)},
                            {"fs_type", Property::String(FileSystemType(medium->volume.kind))},
                            {"name", Property::String(medium->volume.name)},
                            {"mount_point", Property::String(medium->mount_point)},
                            {"content", Property::String(medium->content)},
                            {"journaled", Property::Boolean(medium->volume.journaled)},
                            {"size", Property::Integer(medium->size)}};
    // The file system's own identity, which a remount or a conversion of the medium
    // into a RAID volume keeps and a new format changes (platform/file_references.h).
    if (medium->volume.recognized() && medium->volume.fingerprint != 0) {
      char identity[64];
      std::snprintf(identity, sizeof identity, "%s:%016llx", FileSystemType(medium->volume.kind),
                    static_cast<unsigned long long>(medium->volume.fingerprint));
      v["identity"] = Property::String(identity);
    }
    auto h = handled_by_.find(medium->bsd);
    if (h != handled_by_.end()) {
      auto s = sessions_.find(h->second);
      // This is the handler's pid, or 0 if the handler's session is no longer known.
      v["handled_by"] = Property::Integer(s != sessions_.end() ? s->second.pid : 0);
    }
    out.push_back(Property::Dictionary(std::move(v)));
  }
  return Property::Array(std::move(out));
}

}  // namespace sim
