/*
 * Prints outcomes with the exit statuses the verbs return: 0 for said, 1 for failed or refused, 2
 * when the tool is lost. It also resolves disk names through the session and judges from a
 * ListState whether disks and volumes are at rest. VolumeCommand is the send-and-check step that
 * volume verbs open with, and the resting predicates are what their waits poll on.
 */
#include "client/app/operation_support.h"

#include <algorithm>
#include <cstdio>

#include "client/app/texts.h"

namespace mirovane_client {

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

int Lost(OperationContext& c) {
  std::fprintf(c.err, "mirovane: %s\n", c.session.error().c_str());
  return 2;
}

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
  // A listed disk is idle only with state 0 and progress at 100. For example, state 0 at 40% still
  // counts as busy.
  return d == nullptr || (d->diskState == 0 && d->progress >= 100);
}

bool AllIdle(const ListState& l, const std::vector<DriverObjectRef>& refs) {
  return std::all_of(refs.begin(), refs.end(), [&](const DriverObjectRef& r) { return DiskIdle(l, r); });
}

bool VolumeSettled(const VolumeRec& v) {
  const VolumeState state = v.state;
  // Any bit under kVolumeActionBitsMask means work is under way. Such a bit, or progress under
  // 100, keeps the volume unsettled.
  return (state & kVolumeActionBitsMask) == 0 && v.progress >= 100;
}

std::optional<std::vector<DriverObjectRef>> Disks(OperationContext& c, const std::vector<std::string>& names) {
  std::vector<DriverObjectRef> refs;
  for (const std::string& name : names) {
    const std::optional<DriverObjectRef> ref = c.session.Disk(name);
    // The session's error text names the failing disk. References resolved before it are dropped.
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

int VolumeCommand(OperationContext& c, ApplicationCommandID command, bool authorised, const DriverObjectRef& volume,
                  const std::string& params, const std::string& name) {
  const std::optional<int32_t> word = c.session.Send(command, authorised, RefBytes(volume) + params);
  // No reply word at all means the tool is gone (2), which is different from a refusal (1).
  if (!word) return Lost(c);
  if (*word != 0) return Refused(c, name, *word);
  return 0;
}

}  // namespace mirovane_client
