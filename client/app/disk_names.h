#pragma once
// Disks as a person names them ("disk2"), matched to the tool's disk records. The
// list reply names disks by object reference only; their names are in the machine's
// registry. Each whole disk there is described the way the watcher describes it to
// the tool, and a record is that disk when bus, position, identity, vendor text,
// location and size all agree. Two disks that agree on everything cannot be told
// apart and get no name.
//
// Used by one thread at a time; the registry is read through the host's service.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/spot_event.h"
#include "platform/host.h"
#include "tool/model/app_records.h"

namespace mirovane_client {

class DiskNames {
 public:
  explicit DiskNames(platform::Host& host) : host_(host) {}

  // Reads the registry's whole disks on supported buses again.
  void Refresh();
  size_t DiskCount() const { return disks_.size(); }

  // The name of the disk behind `record`, or "" when none or more than one match.
  std::string NameOf(const DiskRec& record) const;
  // The record among `disks` of the disk named `name`; nullopt with *error set when
  // there is no such disk, the tool does not list it, or it cannot be told apart.
  std::optional<DriverObjectRef> Find(const std::string& name, const std::vector<DiskRec>& disks,
                                      std::string* error) const;

  // Whether a disk the watcher described matches a disk record of the tool. Bus
  // numbers are compared only where the disk itself carries them (USB), positions
  // everywhere except FireWire, whose positions are the watcher's own numbering.
  static bool Matches(const DiskAppearedRec& described, const DiskRec& record);

 private:
  platform::Host& host_;
  std::map<std::string, DiskAppearedRec> disks_;  // by BSD name
};

}  // namespace mirovane_client
