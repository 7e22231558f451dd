/*
 * Carries out the client's volume commands through a Session. Each one resolves names to refs,
 * packs a zero-filled record or a list of refs as parameters, and sends the command (only mount
 * goes without authorisation). It returns early when the tool refuses or when the context does not
 * ask to wait. When waiting, each passes WaitFor a predicate over the latest list that recognises
 * the finished state, and Conclude, Fail or Say turn the outcome into the returned status.
 */
#include "client/app/operations.h"

#include <algorithm>
#include <cstring>

#include "tool/disks/disk_commands.h"
#include "tool/volumes/volume.h"

#include "client/app/operation_support.h"
#include "client/app/texts.h"

namespace mirovane_client {

using client::Bytes;
using client::RefBytes;

int CreateVolume(OperationContext& c, const VolumeSpec& spec, const std::vector<std::string>& disks) {
  // The 63-character cap means at most 63 name bytes are copied into the zero-filled record below.
  if (disks.empty() || disks.size() > 16) return Fail(c, "a volume takes 1 to 16 disks");
  if (spec.name.empty() || spec.name.size() >= 64) return Fail(c, "a volume's name is 1 to 63 characters");
  const auto refs = Disks(c, disks);
  // A failed disk lookup gives status 1 here with no message of its own.
  if (!refs) return 1;
  uint64_t bytes = spec.bytes;
  if (bytes == 0) {
    // As large as the smallest free region allows, less room for the status records.
    uint64_t smallest = UINT64_MAX;
    for (const DriverObjectRef& r : *refs) smallest = std::min<uint64_t>(smallest, c.session.list().FindDisk(r)->largestFreeBytes);
    // The smallest free region loses 1 MiB and is rounded down to whole MiB. For example 5.5 MiB
    // gives 4 MiB. Regions of 2 MiB or less give 0, which fails below.
    const uint64_t each = smallest > (2u << 20) ? (smallest - (1u << 20)) / (1u << 20) * (1u << 20) : 0;
    // Only a stripe adds the members together. Three disks with 4 MiB each give a 12 MiB stripe,
    // but a 4 MiB volume at any other level.
    bytes = spec.level == kRAIDLevelStripe ? each * refs->size() : each;
    if (bytes == 0) return Fail(c, "the disks have no room for a volume");
  }
  NewVolumeRec rec{};
  rec.raidLevel = spec.level;
  rec.format = spec.format;
  rec.journaled = spec.journaled ? 1 : 0;
  rec.optimization = spec.optimization;
  std::memcpy(rec.volumeName, spec.name.data(), spec.name.size());
  rec.volumeBytes = bytes;
  rec.chunkSize = spec.chunk;
  rec.memberCount = static_cast<uint32_t>(refs->size());
  // The parameters are a zero ref, then only the fixed part of the record
  // (kNewVolumeRecFixedBytes), then one ref per member in the order given; memberCount says how
  // many follow.
  std::string params = RefBytes({}) + std::string(reinterpret_cast<const char*>(&rec), kNewVolumeRecFixedBytes);
  for (const DriverObjectRef& r : *refs) params += RefBytes(r);
  std::string reply;
  // A capacity of 12 leaves room for the reply word and the new volume's identity, which is read
  // from byte 4 onwards.
  const std::optional<int32_t> word = c.session.Send(kCmdCreateVolume, true, params, 12, &reply);
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, spec.name, *word);
  if (!c.wait) return 0;
  MVUID id = 0;
  // When the reply is shorter than 12 bytes, id stays 0 and the predicate looks for a volume whose
  // identity is 0.
  if (reply.size() >= 12) std::memcpy(&id, reply.data() + 4, sizeof id);
  const Outcome outcome = c.session.WaitFor(
      kCmdCreateVolume, *refs,
      [&](const ListState& l) {
        // The create is finished once every member disk is idle and the volume with the new
        // identity is settled and has a mount point.
        if (!AllIdle(l, *refs)) return false;
        return std::any_of(l.volumes().begin(), l.volumes().end(), [&](const VolumeRec& v) {
          return v.volumeIdentity == id && VolumeSettled(v) && v.mountPoint[0] != '\0';
        });
      },
      c.progress);
  return Conclude(c, outcome, spec.name + ": created");
}

int DeleteVolume(OperationContext& c, const std::string& volume) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  // Members are collected before the delete is sent, because once the volume is gone the list no
  // longer ties the disks to it.
  const std::vector<DriverObjectRef> members = MemberDisks(c.session.list(), *ref);
  if (int status = VolumeCommand(c, kCmdDeleteVolume, true, *ref, "", volume); status != 0) return status;
  if (!c.wait) return 0;
  std::vector<DriverObjectRef> watched = members;
  watched.push_back(*ref);
  const Outcome outcome = c.session.WaitFor(
      kCmdDeleteVolume, watched,
      [&](const ListState& l) { return l.FindVolume(*ref) == nullptr && AllIdle(l, members); }, c.progress);
  return Conclude(c, outcome, volume + ": deleted");
}

int EraseVolume(OperationContext& c, const std::string& volume, const VolumeSpec& spec) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  // An empty spec.name keeps the volume's current name; the wait below checks that the list shows
  // this name.
  const std::string name = spec.name.empty() ? volume : spec.name;
  if (name.size() >= 64) return Fail(c, "a volume's name is 1 to 63 characters");
  EraseVolumeRec rec{};
  std::memcpy(rec.volumeName, name.data(), name.size());
  rec.format = spec.format;
  rec.journaled = spec.journaled ? 1 : 0;
  rec.optimization = spec.optimization;
  if (int status = VolumeCommand(c, kCmdEraseVolume, true, *ref, Bytes(rec), volume); status != 0) return status;
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdEraseVolume, {*ref},
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        return v != nullptr && VolumeSettled(*v) && FieldText(v->volumeName) == name && v->mountPoint[0] != '\0';
      },
      c.progress);
  return Conclude(c, outcome, volume + ": erased as " + name);
}

int MountVolume(OperationContext& c, const std::string& volume) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  // Mounting is the only volume command here that is sent without the authorisation.
  if (int status = VolumeCommand(c, kCmdMountVolume, false, *ref, "", volume); status != 0) return status;
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdMountVolume, {*ref},
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        return v != nullptr && v->mountPoint[0] != '\0';
      },
      c.progress);
  // With code 0 the message reads the mount point from the latest list. This relies on the
  // predicate having seen the volume mounted there.
  if (outcome.code != 0) return Fail(c, outcome.text);
  return Say(c, volume + ": mounted at " + FieldText(c.session.list().FindVolume(*ref)->mountPoint));
}

int AddMembers(OperationContext& c, ApplicationCommandID command, const std::string& volume,
               const std::vector<std::string>& disks) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  const auto refs = Disks(c, disks);
  if (!refs) return 1;
  // The new disks go as a list of refs. They are also passed as `related`, so an error event about
  // any of them decides the outcome.
  if (int status = VolumeCommand(c, command, true, *ref, RefList(*refs), volume); status != 0) return status;
  if (!c.wait) return 0;
  std::vector<DriverObjectRef> watched = *refs;
  watched.push_back(*ref);
  const Outcome outcome = c.session.WaitFor(
      command, watched,
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // The volume may drop out of the list; it then counts as done as soon as the disks are
        // idle.
        return AllIdle(l, *refs) && (v == nullptr || VolumeSettled(*v));
      },
      c.progress, *refs);
  return Conclude(c, outcome, volume + ": members added");
}

int SimpleVolumeCommand(OperationContext& c, ApplicationCommandID command, const std::string& volume) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  const std::vector<DriverObjectRef> members = MemberDisks(c.session.list(), *ref);
  if (int status = VolumeCommand(c, command, true, *ref, "", volume); status != 0) return status;
  // Removing missing members reports success as soon as the tool accepts it, even when the context
  // asks to wait.
  if (command == kCmdRemoveMissingSecondaryDisks) return Say(c, volume + ": missing members removed");
  if (!c.wait) return 0;
  std::vector<DriverObjectRef> watched = members;
  watched.push_back(*ref);
  const Outcome outcome = c.session.WaitFor(
      command, watched,
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        if (v == nullptr) return AllIdle(l, members);
        const VolumeState state = v->state;
        // A mirror that is still rebuilding is not finished, even when VolumeSettled holds.
        return AllIdle(l, members) && VolumeSettled(*v) && !IsMirrorRebuilding(&state);
      },
      c.progress);
  return Conclude(c, outcome, volume + (command == kCmdRebuildVolume ? ": rebuilt" : ": done"));
}

int SetPrimary(OperationContext& c, const std::string& volume, const std::string& disk) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  const std::optional<DriverObjectRef> member = c.session.Disk(disk);
  if (!member) return Fail(c, c.session.error());
  // Setting the primary does not wait; the message follows as soon as the tool accepts the
  // command.
  if (int status = VolumeCommand(c, kCmdSetPrimaryDisk, true, *ref, RefBytes(*member), volume); status != 0) {
    return status;
  }
  return Say(c, volume + ": " + disk + " is the primary");
}

int SplitMirror(OperationContext& c, const std::string& volume, const std::vector<std::string>& disks,
                const std::string& newName, bool keepAsMirror) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  if (disks.empty() || disks.size() > 16) return Fail(c, "a split takes 1 to 16 disks");
  if (newName.empty() || newName.size() >= 64) return Fail(c, "a volume's name is 1 to 63 characters");
  const auto refs = Disks(c, disks);
  if (!refs) return 1;
  SplitMirrorRec rec{};
  std::memcpy(rec.volumeName, newName.data(), newName.size());
  rec.keepAsMirror = keepAsMirror ? 1 : 0;
  // The split always asks the tool to unmount first.
  rec.unmountFirst = 1;
  rec.diskCount = static_cast<uint32_t>(refs->size());
  // The 16-disk check above bounds how many refs are copied into rec.disks.
  std::copy(refs->begin(), refs->end(), rec.disks);
  // A mounted mirror is mounted again after the split, and the new volume with it.
  const VolumeRec* before = c.session.list().FindVolume(*ref);
  // The mount state is read before sending, because the split unmounts the mirror.
  const bool wasMounted = before != nullptr && before->mountPoint[0] != '\0';
  if (int status = VolumeCommand(c, kCmdSplitMirror, true, *ref, Bytes(rec), volume); status != 0) return status;
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdSplitMirror, {*ref},
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // The old volume may vanish. If it remains, it must be settled, and mounted again when it
        // had been mounted.
        if (v != nullptr && (!VolumeSettled(*v) || (wasMounted && v->mountPoint[0] == '\0'))) return false;
        return std::any_of(l.volumes().begin(), l.volumes().end(), [&](const VolumeRec& n) {
          // The new volume is found by its name but never as the original ref, so a split that
          // reuses the old name is not mistaken for it.
          return FieldText(n.volumeName) == newName && !(n.object == *ref) && VolumeSettled(n) &&
                 (!wasMounted || n.mountPoint[0] != '\0');
        });
      },
      c.progress);
  return Conclude(c, outcome, volume + ": split off " + newName);
}

int SetJournaling(OperationContext& c, const std::string& volume, bool on) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  // The parameter is a single byte, 1 for on and 0 for off.
  if (int status = VolumeCommand(c, kCmdSetJournaling, true, *ref, std::string(1, on ? '\1' : '\0'), volume);
      status != 0) {
    return status;
  }
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdSetJournaling, {*ref},
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // The journaling wait ends only when the list's journaled flag matches the request.
        return v != nullptr && VolumeSettled(*v) && (v->journaled != 0) == on;
      },
      c.progress);
  return Conclude(c, outcome, volume + ": journaling " + (on ? "on" : "off"));
}

int SetOptimization(OperationContext& c, const std::string& volume, uint32_t optimization) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  // The optimisation goes as its raw four bytes in native order, and the command is not waited
  // for.
  if (int status = VolumeCommand(c, kCmdSetOptimization, true, *ref, Bytes(optimization), volume); status != 0) {
    return status;
  }
  return Say(c, volume + ": optimised for " + OptimizationText(optimization));
}

}  // namespace mirovane_client
