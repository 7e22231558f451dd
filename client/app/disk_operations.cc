/*
 * Runs the disk verbs by turning disk names into the tool's object references and sending one
 * command per disk or one for a list of disks. Long-running commands are followed by WaitFor until
 * a ListState predicate says the disks are idle, reporting progress through c.progress. Results
 * reach the caller as exit statuses from Lost, Refused, Fail and Say. Partition display works in
 * two steps: it starts the query, waits, and then fetches the result. Counter clearing and
 * cancelling look up a volume first and only then a disk.
 */
#include "client/app/operations.h"

#include <algorithm>
#include <cstring>

#include "tool/disks/disk_commands.h"
#include "tool/disks/partition_map.h"

#include "client/app/operation_support.h"
#include "client/app/texts.h"

namespace mirovane_client {

using client::Bytes;
using client::RefBytes;

namespace {

// Sends a disk command to each disk and waits until all are idle again.
int DiskThreadCommand(OperationContext& c, ApplicationCommandID command, const std::vector<std::string>& names,
                      const std::string& extra, const std::string& done) {
  const auto refs = Disks(c, names);
  // When a name cannot be resolved, nothing is sent to any disk.
  if (!refs) return 1;
  std::vector<DriverObjectRef> started;
  int status = 0;
  // One refusal does not stop the loop; the remaining disks still get the command, and status
  // keeps the last refusal.
  for (size_t i = 0; i < refs->size(); ++i) {
    const std::optional<int32_t> word = c.session.Send(command, true, RefBytes((*refs)[i]) + extra);
    // A lost session ends the verb at once, even if earlier disks have already started.
    if (!word) return Lost(c);
    if (*word != 0) {
      status = Refused(c, names[i], *word);
    } else {
      started.push_back((*refs)[i]);
    }
  }
  // Only disks that accepted the command are waited on; with no wait or nothing started, the
  // result is 0 or the refusal status.
  if (!c.wait || started.empty()) return status;
  const Outcome outcome = c.session.WaitFor(command, started, [&](const ListState& l) { return AllIdle(l, started); },
                                            c.progress);
  if (outcome.code != 0) return Fail(c, outcome.text);
  // Completion lines are printed only after every started disk is idle.
  for (const DriverObjectRef& ref : started) (void)Say(c, c.session.list().ObjectName(ref) + ": " + done);
  return status;
}

}  // namespace

int InitializeDisks(OperationContext& c, const std::vector<std::string>& disks) {
  return DiskThreadCommand(c, kCmdInitializeDisk, disks, "", "initialised");
}

int ConvertDisk(OperationContext& c, const std::string& disk) {
  return DiskThreadCommand(c, kCmdConvertDisk, {disk}, "", "converted");
}

int ZeroDisk(OperationContext& c, const std::string& disk, bool quick) {
  // The quick flag travels as a single byte, 1 or 0, after the disk reference.
  return DiskThreadCommand(c, kCmdZeroDisk, {disk}, std::string(1, quick ? '\1' : '\0'), "zeroed");
}

int UpdateStatusRecords(OperationContext& c, const std::vector<std::string>& disks) {
  const auto refs = Disks(c, disks);
  if (!refs) return 1;
  // Unlike initialise or zero, one command carries every disk, and one refusal fails the whole
  // verb.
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
  const std::optional<int32_t> word = c.session.Send(kCmdBlinkDisks, false, RefBytes({}) + RefList(*refs));
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, "blink", *word);
  // The verb returns without waiting; blinking continues until the stop verb is run.
  return Say(c, "blinking; stop with: mirovane stop");
}

int StopBlinking(OperationContext& c) {
  if (!c.session.Send(kCmdStopBlinkingDisks, false, "")) return Lost(c);
  return Say(c, "stopped blinking");
}

int ShowPartitions(OperationContext& c, const std::string& disk) {
  // This verb needs a session (not the list) for its disk lookup; it always waits, whatever c.wait
  // says, because the result can only be fetched once the disk is idle.
  const std::optional<DriverObjectRef> ref = c.session.Disk(disk);
  if (!ref) return Fail(c, c.session.error());
  const std::optional<int32_t> word = c.session.Send(kCmdGetPartitionInfo, false, RefBytes(*ref));
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, disk, *word);
  const Outcome outcome = c.session.WaitFor(
      kCmdGetPartitionInfo, {*ref}, [&](const ListState& l) { return DiskIdle(l, *ref); }, c.progress);
  if (outcome.code != 0) return Fail(c, outcome.text);
  std::string reply;
  const std::optional<int32_t> fetched =
      c.session.Send(kCmdGetPartitionInfoResult, false, RefBytes(*ref), 8 + 40 * 256, &reply);
  if (!fetched) return Lost(c);
  // A reply too short to hold the header is reported as a refusal.
  if (*fetched != 0 || reply.size() < 8) return Refused(c, disk, *fetched);
  uint32_t count = 0;
  std::memcpy(&count, reply.data() + 4, sizeof count);
  // The count is capped at the entries actually present: a header claiming 5 with room for 3 in
  // the reply gives 3 rows.
  count = std::min<uint32_t>(count, static_cast<uint32_t>((reply.size() - 8) / sizeof(PartitionInfoRec)));
  nlohmann::json rows = nlohmann::json::array();
  std::string text = "FIRST BLOCK  BLOCKS      TYPE\n";
  for (uint32_t i = 0; i < count; ++i) {
    PartitionInfoRec p;
    std::memcpy(&p, reply.data() + 8 + i * sizeof p, sizeof p);
    rows.push_back({{"firstBlock", p.firstBlock}, {"blockCount", p.blockCount}, {"type", FieldText(p.type)}});
    char line[128];
    std::snprintf(line, sizeof line, "%-11u  %-10u  %s\n", p.firstBlock, p.blockCount, FieldText(p.type).c_str());
    text += line;
  }
  // The table text is built even in JSON mode, but only one of the two outputs is printed.
  if (c.json) return Say(c, rows.dump(2));
  std::fprintf(c.out, "%s", text.c_str());
  return 0;
}

int ClearCounters(OperationContext& c, const std::string& object) {
  std::string error;
  // A volume name wins over a disk name. The lookup error is ignored, so a volume name shared by
  // two volumes falls through to the disk lookup.
  if (const std::optional<DriverObjectRef> volume = c.session.list().FindVolumeNamed(object, &error)) {
    const int status = VolumeCommand(c, kCmdClearVolumeIOCounters, false, *volume, "", object);
    return status != 0 ? status : Say(c, object + ": counters cleared");
  }
  const std::optional<DriverObjectRef> disk = c.session.Disk(object);
  // Both lookups failed, so the message names both kinds of object.
  if (!disk) return Fail(c, "there is no disk or volume " + object);
  const std::optional<int32_t> word = c.session.Send(kCmdClearDiskIOCounters, false, RefBytes(*disk));
  if (!word) return Lost(c);
  return *word != 0 ? Refused(c, object, *word) : Say(c, object + ": counters cleared");
}

int CancelOperation(OperationContext& c, const std::string& object) {
  std::string error;
  if (const std::optional<DriverObjectRef> volume = c.session.list().FindVolumeNamed(object, &error)) {
    const int status = VolumeCommand(c, kCmdCancelVolumeCommand, true, *volume, "", object);
    return status != 0 ? status : Say(c, object + ": cancelled");
  }
  const std::optional<DriverObjectRef> disk = c.session.Disk(object);
  if (!disk) return Fail(c, "there is no disk or volume " + object);
  const std::optional<int32_t> word = c.session.Send(kCmdCancelDiskCommand, false, RefBytes(*disk));
  if (!word) return Lost(c);
  return *word != 0 ? Refused(c, object, *word) : Say(c, object + ": cancelled");
}

}  // namespace mirovane_client
