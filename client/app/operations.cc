/*
 * Implements the client's verbs. Each resolves names to driver object references through the
 * session and sends one command to the tool. Unless told not to wait, it then polls the session's
 * list through WaitFor with a predicate that says when the disks and volume are at rest, and
 * prints one line of outcome. Exit statuses are 0 for done, 1 for refused or failed, and 2 when
 * the tool stopped answering. List verbs only read the session's ListState; driver verbs talk to
 * the tool directly through Request with raw DriverPrefsRec or DriverVersionRec bytes. One table
 * of preference fields drives both reading and setting preferences.
 */
#include "client/app/operations.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "client/app/texts.h"
#include "tool/disks/disk_commands.h"
#include "tool/disks/partition_map.h"
#include "tool/volumes/volume.h"

namespace mirovane_client {
namespace {

using client::Bytes;
using client::RefBytes;

int Say(OperationContext& c, const std::string& text) {
  std::fprintf(c.out, "%s\n", text.c_str());
  return 0;
}

int Fail(OperationContext& c, const std::string& text) {
  std::fprintf(c.err, "mirovane: %s\n", text.c_str());
  return 1;
}

// The tool did not answer: nothing more can be done in this session.
int Lost(OperationContext& c) {
  std::fprintf(c.err, "mirovane: %s\n", c.session.error().c_str());
  return 2;
}

// A reply word that is not 0 means the tool refused at once.
int Refused(OperationContext& c, const std::string& object, int32_t word) {
  return Fail(c, object + ": " + ResultText(word));
}

int Conclude(OperationContext& c, const Outcome& outcome, const std::string& success) {
  if (outcome.code != 0) return Fail(c, outcome.text);
  return Say(c, success);
}

std::string RefList(const std::vector<DriverObjectRef>& refs) {
  std::string out;
  const uint32_t count = static_cast<uint32_t>(refs.size());
  out += Bytes(count);
  for (const DriverObjectRef& r : refs) out += RefBytes(r);
  return out;
}

bool DiskIdle(const ListState& l, const DriverObjectRef& ref) {
  const DiskRec* d = l.FindDisk(ref);
  return d == nullptr || (d->diskState == 0 && d->progress >= 100);
}

bool AllIdle(const ListState& l, const std::vector<DriverObjectRef>& refs) {
  return std::all_of(refs.begin(), refs.end(), [&](const DriverObjectRef& r) { return DiskIdle(l, r); });
}

bool VolumeSettled(const VolumeRec& v) {
  const VolumeState state = v.state;
  return (state & kVolumeActionBitsMask) == 0 && v.progress >= 100;
}

// Resolves disk names; an empty optional after printing the first that failed.
std::optional<std::vector<DriverObjectRef>> Disks(OperationContext& c, const std::vector<std::string>& names) {
  std::vector<DriverObjectRef> refs;
  for (const std::string& name : names) {
    const std::optional<DriverObjectRef> ref = c.session.Disk(name);
    if (!ref) {
      (void)Fail(c, c.session.error());
      return std::nullopt;
    }
    refs.push_back(*ref);
  }
  return refs;
}

std::vector<DriverObjectRef> MemberDisks(const ListState& l, const DriverObjectRef& volume) {
  std::vector<DriverObjectRef> out;
  for (const Member& m : l.MembersOf(volume)) out.push_back(m.disk);
  return out;
}

// Sends a disk command to each disk and waits until all are idle again.
int DiskThreadCommand(OperationContext& c, ApplicationCommandID command, const std::vector<std::string>& names,
                      const std::string& extra, const std::string& done) {
  // If any name fails to resolve, the verb stops before a single command is sent.
  const auto refs = Disks(c, names);
  if (!refs) return 1;
  std::vector<DriverObjectRef> started;
  int status = 0;
  // A refusal for one disk is printed and the remaining disks are still sent. For example, if
  // disk0 is accepted and disk1 refused, disk1's refusal is printed, only disk0 is waited on, and
  // the verb still returns 1.
  for (size_t i = 0; i < refs->size(); ++i) {
    const std::optional<int32_t> word = c.session.Send(command, true, RefBytes((*refs)[i]) + extra);
    // A missing reply ends the verb at once; disks already started keep working without being
    // waited on.
    if (!word) return Lost(c);
    if (*word != 0) {
      status = Refused(c, names[i], *word);
    } else {
      started.push_back((*refs)[i]);
    }
  }
  // Without waiting, or when every disk refused, the result of the sends is the whole outcome.
  if (!c.wait || started.empty()) return status;
  // One wait covers the whole group and holds only when every started disk is idle.
  const Outcome outcome = c.session.WaitFor(command, started, [&](const ListState& l) { return AllIdle(l, started); },
                                            c.progress);
  if (outcome.code != 0) return Fail(c, outcome.text);
  // Success lines come only after the whole group is idle, one per started disk, named as the list
  // names it.
  for (const DriverObjectRef& ref : started) (void)Say(c, c.session.list().ObjectName(ref) + ": " + done);
  return status;
}

int VolumeCommand(OperationContext& c, ApplicationCommandID command, bool authorised, const DriverObjectRef& volume,
                  const std::string& params, const std::string& name) {
  const std::optional<int32_t> word = c.session.Send(command, authorised, RefBytes(volume) + params);
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, name, *word);
  return 0;
}

std::string VersionText(const NumVersion& v) {
  // The major revision is two decimal digits, one per nibble; the minor and bug revisions are one
  // nibble each. Worked: majorRev 0x12 and minorAndBugRev 0x34 give "12.3.4".
  const unsigned major = (v.majorRev >> 4) * 10 + (v.majorRev & 0xF);
  return std::to_string(major) + "." + std::to_string(v.minorAndBugRev >> 4) + "." +
         std::to_string(v.minorAndBugRev & 0xF);
}

// Locates one preference inside DriverPrefsRec by byte offset, so a single table serves reading,
// printing and setting.
struct PreferenceField {
  const char* name;
  size_t offset;
  bool flag;  // a Boolean; else a 32-bit number of seconds
};

// Table order is the order in which `driver preferences` prints. The names are the keys accepted
// as key=value.
constexpr PreferenceField kPreferenceFields[] = {
    {"requirePassword", offsetof(DriverPrefsRec, requirePassword), true},
    {"writeErrorsToConsole", offsetof(DriverPrefsRec, writeErrorsToConsole), true},
    {"recordSoftErrors", offsetof(DriverPrefsRec, recordSoftErrors), true},
    {"saveCountersAtShutdown", offsetof(DriverPrefsRec, saveCountersAtShutdown), true},
    {"saveCountersPeriodically", offsetof(DriverPrefsRec, saveCountersPeriodically), true},
    {"saveCountersOnlyWhenIdle", offsetof(DriverPrefsRec, saveCountersOnlyWhenIdle), true},
    {"useAllDisksForMirrorReads", offsetof(DriverPrefsRec, useAllDisksForMirrorReads), true},
    {"autostartMirrorRebuilds", offsetof(DriverPrefsRec, autostartMirrorRebuilds), true},
    {"animateVolumeIcons", offsetof(DriverPrefsRec, animateVolumeIcons), true},
    {"postDialogOnOutOfSync", offsetof(DriverPrefsRec, postDialogOnOutOfSync), true},
    {"postDialogOnRebuildDone", offsetof(DriverPrefsRec, postDialogOnRebuildDone), true},
    {"postDialogOnMissingSecondary", offsetof(DriverPrefsRec, postDialogOnMissingSecondary), true},
    {"postDialogOnDiskError", offsetof(DriverPrefsRec, postDialogOnDiskError), true},
    {"postDialogOnRecoverableDiskError", offsetof(DriverPrefsRec, postDialogOnRecoverableDiskError), true},
    {"saveCountersPeriod", offsetof(DriverPrefsRec, saveCountersPeriod), false},
    {"mirrorSecondaryTimeout", offsetof(DriverPrefsRec, mirrorSecondaryTimeout), false},
};

int64_t ReadPreference(const DriverPrefsRec& p, const PreferenceField& f) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  // A flag is one byte, and any nonzero byte reads as on.
  if (f.flag) return bytes[f.offset];
  int32_t value = 0;
  // memcpy reads the 32-bit number at any offset without relying on its alignment.
  std::memcpy(&value, bytes + f.offset, sizeof value);
  return value;
}

bool GetPreferences(OperationContext& c, DriverPrefsRec* out) {
  std::string reply;
  // The reply must be exactly one record. On any other size, or on no reply, `out` is left
  // untouched and false returned.
  if (!c.session.tool().Request(kCmdGetPreferences, "", sizeof(DriverPrefsRec), &reply) ||
      reply.size() != sizeof(DriverPrefsRec)) {
    return false;
  }
  std::memcpy(out, reply.data(), sizeof *out);
  return true;
}

}  // namespace

// ---- Lists ----

int ListOperation(OperationContext& c) {
  // Prints the list the session already holds, without refreshing it first.
  const ListState& l = c.session.list();
  if (c.json) return Say(c, l.ToJson().dump(2));
  std::fprintf(c.out, "%s\n%s", l.DiskTable().c_str(), l.VolumeTable().c_str());
  return 0;
}

int EventsOperation(OperationContext& c) {
  const ListState& l = c.session.list();
  // The JSON form is the "events" array of the full list JSON.
  if (c.json) return Say(c, l.ToJson()["events"].dump(2));
  for (const MirovaneEventRec& e : l.events()) (void)Say(c, l.EventText(e));
  return 0;
}

int WatchOperation(OperationContext& c, double seconds) {
  // `shown` holds each object's last printed line, keyed by display name, so that only changes are
  // printed. `events` counts the events already printed.
  std::map<std::string, std::string> shown;  // object → its last line
  size_t events = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (bool first = true;; first = false) {
    // The first pass uses the list already held; later passes refresh it, and a failed refresh
    // ends the watch with status 2.
    if (!first && !c.session.Refresh()) return Lost(c);
    const ListState& l = c.session.list();
    std::map<std::string, std::string> now;
    for (const DiskRec& d : l.disks()) {
      // Gives lines such as "disk0: idle 100%". Volumes add " at " and their mount point when
      // mounted.
      now[l.ObjectName(d.object)] = DiskStateText(d.diskState) + " " + std::to_string(d.progress) + "%";
    }
    for (const VolumeRec& v : l.volumes()) {
      now[FieldText(v.volumeName)] = VolumeStateText(v.state) + " " + std::to_string(v.progress) + "%" +
                                     (v.mountPoint[0] != '\0' ? " at " + FieldText(v.mountPoint) : "");
    }
    for (const auto& [object, line] : now) {
      const auto it = shown.find(object);
      if (it != shown.end() && it->second == line) continue;
      // "appeared, " marks an object that was not there on the previous pass. On the first pass
      // everything is simply shown.
      const std::string text = it == shown.end() && !first ? "appeared, " + line : line;
      if (c.json) {
        (void)Say(c, nlohmann::json{{"object", object}, {"state", text}}.dump());
      } else {
        (void)Say(c, object + ": " + text);
      }
    }
    // An object present on the last pass but missing now is reported once as gone; the move below
    // then forgets it.
    for (const auto& [object, line] : shown) {
      if (now.count(object) == 0) (void)Say(c, c.json ? nlohmann::json{{"object", object}, {"state", "gone"}}.dump()
                                                      : object + ": gone");
    }
    shown = std::move(now);
    // Events are kept in arrival order, so this counter, kept across passes, prints each new event
    // once.
    for (; events < l.events().size(); ++events) {
      const MirovaneEventRec& e = l.events()[events];
      (void)Say(c, c.json ? l.EventJson(e).dump() : "event: " + l.EventText(e));
    }
    std::fflush(c.out);
    // A duration of 0 or less never ends the loop. The check follows the printing, so even a tiny
    // duration shows one full pass.
    if (seconds > 0 && std::chrono::steady_clock::now() >= end) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
}

// ---- Disks ----

int InitializeDisks(OperationContext& c, const std::vector<std::string>& disks) {
  return DiskThreadCommand(c, kCmdInitializeDisk, disks, "", "initialised");
}

int ConvertDisk(OperationContext& c, const std::string& disk) {
  return DiskThreadCommand(c, kCmdConvertDisk, {disk}, "", "converted");
}

int ZeroDisk(OperationContext& c, const std::string& disk, bool quick) {
  // The single byte after the reference is 1 for a quick zero and 0 for a full one.
  return DiskThreadCommand(c, kCmdZeroDisk, {disk}, std::string(1, quick ? '\1' : '\0'), "zeroed");
}

int UpdateStatusRecords(OperationContext& c, const std::vector<std::string>& disks) {
  const auto refs = Disks(c, disks);
  if (!refs) return 1;
  // One command carries all the disks as a count-prefixed list, whereas initialise, convert and
  // zero send one command per disk.
  const std::optional<int32_t> word = c.session.Send(kCmdUpdateStatusRecords, true, RefList(*refs));
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, "update", *word);
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdUpdateStatusRecords, *refs, [&](const ListState& l) { return AllIdle(l, *refs); }, c.progress);
  return Conclude(c, outcome, "status records updated");
}

int BlinkDisks(OperationContext& c, const std::vector<std::string>& disks) {
  const auto refs = Disks(c, disks);
  if (!refs) return 1;
  // Blinking is sent without authorisation and never waited on; it goes on until the stop verb.
  const std::optional<int32_t> word = c.session.Send(kCmdBlinkDisks, false, RefBytes({}) + RefList(*refs));
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, "blink", *word);
  return Say(c, "blinking; stop with: mirovane stop");
}

int StopBlinking(OperationContext& c) {
  // The reply word is ignored; only a missing reply counts as failure.
  if (!c.session.Send(kCmdStopBlinkingDisks, false, "")) return Lost(c);
  return Say(c, "stopped blinking");
}

int ShowPartitions(OperationContext& c, const std::string& disk) {
  const std::optional<DriverObjectRef> ref = c.session.Disk(disk);
  if (!ref) return Fail(c, c.session.error());
  const std::optional<int32_t> word = c.session.Send(kCmdGetPartitionInfo, false, RefBytes(*ref));
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, disk, *word);
  // Partition info takes two commands. The first starts the read, the disk going idle marks it
  // finished, and the second fetches the result.
  const Outcome outcome = c.session.WaitFor(
      kCmdGetPartitionInfo, {*ref}, [&](const ListState& l) { return DiskIdle(l, *ref); }, c.progress);
  if (outcome.code != 0) return Fail(c, outcome.text);
  std::string reply;
  const std::optional<int32_t> fetched =
      c.session.Send(kCmdGetPartitionInfoResult, false, RefBytes(*ref), 8 + 40 * 256, &reply);
  if (!fetched) return Lost(c);
  if (*fetched != 0 || reply.size() < 8) return Refused(c, disk, *fetched);
  uint32_t count = 0;
  // The result carries the record count at byte 4, and the records start at byte 8.
  std::memcpy(&count, reply.data() + 4, sizeof count);
  // The count is clamped to the records actually present. For example, a count of 10 with room for
  // only 3 records gives 3 rows.
  count = std::min<uint32_t>(count, static_cast<uint32_t>((reply.size() - 8) / sizeof(PartitionInfoRec)));
  nlohmann::json rows = nlohmann::json::array();
  std::string text = "FIRST BLOCK  BLOCKS      TYPE\n";
  for (uint32_t i = 0; i < count; ++i) {
    PartitionInfoRec p;
    std::memcpy(&p, reply.data() + 8 + i * sizeof p, sizeof p);
    rows.push_back({{"firstBlock", p.firstBlock}, {"blockCount", p.blockCount}, {"type", FieldText(p.type)}});
    char line[128];
    // Each row is padded to the widths of the header above.
    std::snprintf(line, sizeof line, "%-11u  %-10u  %s\n", p.firstBlock, p.blockCount, FieldText(p.type).c_str());
    text += line;
  }
  if (c.json) return Say(c, rows.dump(2));
  std::fprintf(c.out, "%s", text.c_str());
  return 0;
}

int ClearCounters(OperationContext& c, const std::string& object) {
  std::string error;
  // The name is tried as a volume first, so a volume and a disk with the same name resolve to the
  // volume. Clearing a volume's counters needs no authorisation.
  if (const std::optional<DriverObjectRef> volume = c.session.list().FindVolumeNamed(object, &error)) {
    const int status = VolumeCommand(c, kCmdClearVolumeIOCounters, false, *volume, "", object);
    return status != 0 ? status : Say(c, object + ": counters cleared");
  }
  // Only when no volume matches is the name tried as a disk.
  const std::optional<DriverObjectRef> disk = c.session.Disk(object);
  if (!disk) return Fail(c, "there is no disk or volume " + object);
  const std::optional<int32_t> word = c.session.Send(kCmdClearDiskIOCounters, false, RefBytes(*disk));
  if (!word) return Lost(c);
  return *word != 0 ? Refused(c, object, *word) : Say(c, object + ": counters cleared");
}

int CancelOperation(OperationContext& c, const std::string& object) {
  std::string error;
  if (const std::optional<DriverObjectRef> volume = c.session.list().FindVolumeNamed(object, &error)) {
    // Cancelling a volume's command is sent with authorisation, and cancelling a disk's without
    // it.
    const int status = VolumeCommand(c, kCmdCancelVolumeCommand, true, *volume, "", object);
    return status != 0 ? status : Say(c, object + ": cancelled");
  }
  const std::optional<DriverObjectRef> disk = c.session.Disk(object);
  if (!disk) return Fail(c, "there is no disk or volume " + object);
  const std::optional<int32_t> word = c.session.Send(kCmdCancelDiskCommand, false, RefBytes(*disk));
  if (!word) return Lost(c);
  return *word != 0 ? Refused(c, object, *word) : Say(c, object + ": cancelled");
}

// ---- Volumes ----

int CreateVolume(OperationContext& c, const VolumeSpec& spec, const std::vector<std::string>& disks) {
  // Both limits are checked before any name is resolved.
  if (disks.empty() || disks.size() > 16) return Fail(c, "a volume takes 1 to 16 disks");
  if (spec.name.empty() || spec.name.size() >= 64) return Fail(c, "a volume's name is 1 to 63 characters");
  const auto refs = Disks(c, disks);
  if (!refs) return 1;
  uint64_t bytes = spec.bytes;
  if (bytes == 0) {
    // As large as the smallest free region allows, less room for the status records.
    uint64_t smallest = UINT64_MAX;
    for (const DriverObjectRef& r : *refs) smallest = std::min<uint64_t>(smallest, c.session.list().FindDisk(r)->largestFreeBytes);
    // Worked example: a smallest free region of 100.5 MiB, less 1 MiB, floors to 99 MiB per disk.
    // A stripe over 3 disks asks for 297 MiB; other levels ask for 99 MiB. A region of 2 MiB or
    // less gives 0 and the verb fails.
    const uint64_t each = smallest > (2u << 20) ? (smallest - (1u << 20)) / (1u << 20) * (1u << 20) : 0;
    bytes = spec.level == kRAIDLevelStripe ? each * refs->size() : each;
    if (bytes == 0) return Fail(c, "the disks have no room for a volume");
  }
  // Zero-initialised, so the name field stays NUL-padded after the at most 63 bytes copied into
  // it.
  NewVolumeRec rec{};
  rec.raidLevel = spec.level;
  rec.format = spec.format;
  rec.journaled = spec.journaled ? 1 : 0;
  rec.optimization = spec.optimization;
  std::memcpy(rec.volumeName, spec.name.data(), spec.name.size());
  rec.volumeBytes = bytes;
  rec.chunkSize = spec.chunk;
  rec.memberCount = static_cast<uint32_t>(refs->size());
  // The parameters are RefBytes({}), then only the fixed part of the record, then one reference
  // per member in the order given.
  std::string params = RefBytes({}) + std::string(reinterpret_cast<const char*>(&rec), kNewVolumeRecFixedBytes);
  for (const DriverObjectRef& r : *refs) params += RefBytes(r);
  std::string reply;
  const std::optional<int32_t> word = c.session.Send(kCmdCreateVolume, true, params, 12, &reply);
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, spec.name, *word);
  if (!c.wait) return 0;
  MVUID id = 0;
  // The new volume's identity comes from byte 4 of the reply. A shorter reply leaves it 0.
  if (reply.size() >= 12) std::memcpy(&id, reply.data() + 4, sizeof id);
  const Outcome outcome = c.session.WaitFor(
      kCmdCreateVolume, *refs,
      [&](const ListState& l) {
        // The volume is created once every member is idle and the volume with that identity is
        // settled and mounted.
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
  // Members are taken before sending, while the list still ties them to the volume, because the
  // wait checks them after the volume is gone.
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
  // Without a new name the volume keeps its current one; the wait compares against this final
  // name.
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
        // The erase is done only when the volume is settled, carries the final name and is mounted
        // again.
        return v != nullptr && VolumeSettled(*v) && FieldText(v->volumeName) == name && v->mountPoint[0] != '\0';
      },
      c.progress);
  return Conclude(c, outcome, volume + ": erased as " + name);
}

int MountVolume(OperationContext& c, const std::string& volume) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  if (int status = VolumeCommand(c, kCmdMountVolume, false, *ref, "", volume); status != 0) return status;
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdMountVolume, {*ref},
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // Mounting waits only for a mount point to appear, not for the volume to settle.
        return v != nullptr && v->mountPoint[0] != '\0';
      },
      c.progress);
  if (outcome.code != 0) return Fail(c, outcome.text);
  return Say(c, volume + ": mounted at " + FieldText(c.session.list().FindVolume(*ref)->mountPoint));
}

int AddMembers(OperationContext& c, ApplicationCommandID command, const std::string& volume,
               const std::vector<std::string>& disks) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  const auto refs = Disks(c, disks);
  if (!refs) return 1;
  if (int status = VolumeCommand(c, command, true, *ref, RefList(*refs), volume); status != 0) return status;
  if (!c.wait) return 0;
  std::vector<DriverObjectRef> watched = *refs;
  watched.push_back(*ref);
  const Outcome outcome = c.session.WaitFor(
      command, watched,
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // A volume that has left the list does not hold up the wait. A listed one must be settled,
        // and every added disk must be idle.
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
  // Removing missing members is reported as soon as it is accepted, with no wait.
  if (command == kCmdRemoveMissingSecondaryDisks) return Say(c, volume + ": missing members removed");
  if (!c.wait) return 0;
  std::vector<DriverObjectRef> watched = members;
  watched.push_back(*ref);
  const Outcome outcome = c.session.WaitFor(
      command, watched,
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // Once the volume is gone, only its former members still have to finish.
        if (v == nullptr) return AllIdle(l, members);
        const VolumeState state = v->state;
        // A mirror still rebuilding is not done, even when its other checks pass.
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
  if (int status = VolumeCommand(c, kCmdSetPrimaryDisk, true, *ref, RefBytes(*member), volume); status != 0) {
    return status;
  }
  // Success is reported on acceptance alone, with no wait.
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
  // The mirror is always asked to unmount before it is split.
  rec.unmountFirst = 1;
  rec.diskCount = static_cast<uint32_t>(refs->size());
  // The number of disks was limited to 16 above, before they are copied into the record.
  std::copy(refs->begin(), refs->end(), rec.disks);
  // A mounted mirror is mounted again after the split, and the new volume with it.
  const VolumeRec* before = c.session.list().FindVolume(*ref);
  // The mount state is sampled before the split, because the wait must know whether both halves
  // have to end up mounted.
  const bool wasMounted = before != nullptr && before->mountPoint[0] != '\0';
  if (int status = VolumeCommand(c, kCmdSplitMirror, true, *ref, Bytes(rec), volume); status != 0) return status;
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdSplitMirror, {*ref},
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // The original may vanish from the list. If it is still listed, it must be settled and, if
        // it was mounted, mounted again.
        if (v != nullptr && (!VolumeSettled(*v) || (wasMounted && v->mountPoint[0] == '\0'))) return false;
        return std::any_of(l.volumes().begin(), l.volumes().end(), [&](const VolumeRec& n) {
          // The split-off half is found by its name and must be a different object from the
          // original.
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
  if (int status = VolumeCommand(c, kCmdSetJournaling, true, *ref, std::string(1, on ? '\1' : '\0'), volume);
      status != 0) {
    return status;
  }
  if (!c.wait) return 0;
  const Outcome outcome = c.session.WaitFor(
      kCmdSetJournaling, {*ref},
      [&](const ListState& l) {
        const VolumeRec* v = l.FindVolume(*ref);
        // Done once the volume is settled and its journaled flag matches what was asked.
        return v != nullptr && VolumeSettled(*v) && (v->journaled != 0) == on;
      },
      c.progress);
  return Conclude(c, outcome, volume + ": journaling " + (on ? "on" : "off"));
}

int SetOptimization(OperationContext& c, const std::string& volume, uint32_t optimization) {
  const std::optional<DriverObjectRef> ref = c.session.Volume(volume);
  if (!ref) return Fail(c, c.session.error());
  if (int status = VolumeCommand(c, kCmdSetOptimization, true, *ref, Bytes(optimization), volume); status != 0) {
    return status;
  }
  return Say(c, volume + ": optimised for " + OptimizationText(optimization));
}

// ---- Driver ----

int DriverInstall(OperationContext& c) {
  DriverPrefsRec preferences{};
  // If the current preferences cannot be read, the defaults are used, so there is always a record
  // to send.
  if (!GetPreferences(c, &preferences)) SetPreferencesToDefaults(&preferences);
  const platform::AuthorizationExternalForm& form = c.session.form();
  // The payload is the session's authorisation in external form, followed by the preferences
  // record.
  const std::string payload = std::string(reinterpret_cast<const char*>(form.data()), form.size()) + Bytes(preferences);
  std::string reply;
  if (!c.session.tool().Request(kCmdInstallDriver, payload, 1, &reply)) return Lost(c);
  // Success is exactly one byte of 1. Anything else fails, worded as "not authorised" when the
  // session never authenticated.
  if (reply.size() != 1 || reply[0] != 1) {
    return Fail(c, c.session.authenticated() ? "the driver could not be installed" : ResultText(kMirovaneErrNotAuthorized));
  }
  return Say(c, "driver installed");
}

int DriverQuestion(OperationContext& c, ApplicationCommandID command) {
  std::string reply;
  if (!c.session.tool().Request(command, "", 1, &reply)) return Lost(c);
  // Any reply other than a single byte of 1, including an empty reply, counts as "no".
  const bool yes = reply.size() == 1 && reply[0] == 1;
  if (c.json) return Say(c, nlohmann::json{{command == kCmdIsDriverInstalled ? "installed" : "running", yes}}.dump());
  return Say(c, std::string(command == kCmdIsDriverInstalled ? "installed: " : "running: ") + (yes ? "yes" : "no"));
}

int DriverVersions(OperationContext& c) {
  std::string reply;
  if (!c.session.tool().Request(kCmdGetDriverVersions, "", sizeof(DriverVersionRec), &reply) ||
      reply.size() != sizeof(DriverVersionRec)) {
    // A reply of the wrong size is treated like no reply, with status 2.
    return Lost(c);
  }
  DriverVersionRec v;
  std::memcpy(&v, reply.data(), sizeof v);
  if (c.json) {
    return Say(c, nlohmann::json{{"installed", VersionText(v.installedVersion)},
                                 {"running", VersionText(v.runningVersion)},
                                 {"interface", VersionText(v.interfaceVersion)}}
                      .dump());
  }
  return Say(c, "installed: " + VersionText(v.installedVersion) + "\nrunning: " + VersionText(v.runningVersion) +
                    "\ninterface: " + VersionText(v.interfaceVersion));
}

int DriverPreferencesGet(OperationContext& c) {
  DriverPrefsRec p{};
  if (!GetPreferences(c, &p)) return Fail(c, "the driver's preferences cannot be read");
  nlohmann::json json = nlohmann::json::object();
  for (const PreferenceField& f : kPreferenceFields) {
    const int64_t value = ReadPreference(p, f);
    if (f.flag) {
      json[f.name] = value != 0;
    } else {
      json[f.name] = value;
    }
    // Text output prints name=value lines in table order as it goes; JSON is gathered and printed
    // once at the end.
    if (!c.json) (void)Say(c, std::string(f.name) + "=" + (f.flag ? (value != 0 ? "yes" : "no") : std::to_string(value)));
  }
  if (c.json) return Say(c, json.dump(2));
  return 0;
}

int DriverPreferencesSet(OperationContext& c, const std::vector<std::string>& settings) {
  DriverPrefsRec p{};
  if (!GetPreferences(c, &p)) return Fail(c, "the driver's preferences cannot be read");
  auto* bytes = reinterpret_cast<uint8_t*>(&p);
  for (const std::string& setting : settings) {
    // A setting with no '=' is refused below even when its key is known.
    const size_t equals = setting.find('=');
    const std::string key = setting.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
    const auto field = std::find_if(std::begin(kPreferenceFields), std::end(kPreferenceFields),
                                    [&](const PreferenceField& f) { return key == f.name; });
    if (field == std::end(kPreferenceFields) || equals == std::string::npos) {
      // Every setting is checked before anything is sent, so one bad setting means none of them is
      // applied.
      return Fail(c, "unknown setting " + setting + " (see: mirovane driver preferences)");
    }
    if (field->flag) {
      if (value != "yes" && value != "no") return Fail(c, key + " is yes or no");
      bytes[field->offset] = value == "yes" ? 1 : 0;
    } else {
      char* end = nullptr;
      const long number = std::strtol(value.c_str(), &end, 10);
      // A number is decimal from 0 to INT32_MAX with nothing after it; "60" passes, while "60s",
      // "-1" and "" fail. The empty check is needed because strtol on an empty string stops at its
      // NUL.
      if (value.empty() || *end != '\0' || number < 0 || number > INT32_MAX) return Fail(c, key + " is a number of seconds");
      const int32_t seconds = static_cast<int32_t>(number);
      std::memcpy(bytes + field->offset, &seconds, sizeof seconds);
    }
  }
  // Set is sent without expecting any reply bytes.
  if (!c.session.tool().Request(kCmdSetPreferences, Bytes(p), 0, nullptr)) return Lost(c);
  DriverPrefsRec after{};
  // The preferences are read back and compared byte for byte. A value the driver changed or
  // ignored, such as a refused timeout, shows up as a failure here.
  if (!GetPreferences(c, &after) || std::memcmp(&after, &p, sizeof p) != 0) {
    return Fail(c, "the driver did not take the preferences");
  }
  return Say(c, "preferences set");
}

}  // namespace mirovane_client
