#pragma once
// What the client's verbs share (list_operations.cc, disk_operations.cc,
// volume_operations.cc, driver_operations.cc): printing outcomes, naming disks,
// telling when disks and volumes are at rest, and sending a volume command.
// Plain functions over an OperationContext; one thread at a time.

#include <optional>
#include <string>
#include <vector>

#include "client/app/operations.h"

namespace mirovane_client {

// A line on standard output; 0.
int Say(OperationContext& c, const std::string& text);
// "mirovane: text" on standard error; 1.
int Fail(OperationContext& c, const std::string& text);
// The tool did not answer: nothing more can be done in this session; 2.
int Lost(OperationContext& c);
// A reply word that is not 0: the tool refused at once; 1.
int Refused(OperationContext& c, const std::string& object, int32_t word);
// The outcome's words and 1, or `success` and 0.
int Conclude(OperationContext& c, const Outcome& outcome, const std::string& success);
// A count and the references, as commands 33, 35, 58 and 63 take them.
std::string RefList(const std::vector<DriverObjectRef>& refs);
// A disk no longer listed counts as idle.
bool DiskIdle(const ListState& l, const DriverObjectRef& ref);
bool AllIdle(const ListState& l, const std::vector<DriverObjectRef>& refs);
bool VolumeSettled(const VolumeRec& v);
// Resolves disk names; nullopt after printing the first that failed.
std::optional<std::vector<DriverObjectRef>> Disks(OperationContext& c, const std::vector<std::string>& names);
std::vector<DriverObjectRef> MemberDisks(const ListState& l, const DriverObjectRef& volume);
// Sends a volume command with `params` after the volume's reference; 0, or the
// status of Lost or Refused.
int VolumeCommand(OperationContext& c, ApplicationCommandID command, bool authorised, const DriverObjectRef& volume,
                  const std::string& params, const std::string& name);

}  // namespace mirovane_client
