#pragma once
// What the client knows of the tool's lists: the latest disk and volume records,
// every volume's members (connection records come only when they changed, so the
// last ones seen are kept), disk names, and the events in arrival order. Printed as
// aligned tables or as JSON.
//
// Used by one thread at a time.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/protocol_client.h"

namespace mirovane_client {

struct Member {
  DriverObjectRef disk;
  VolumeState state = 0;
};

class ListState {
 public:
  // Takes a new list reply; `names` maps disk records to names ("" when unknown).
  void Take(const client::DiskVolumeList& list, const std::vector<std::string>& diskNames);

  const std::vector<DiskRec>& disks() const { return disks_; }
  const std::vector<VolumeRec>& volumes() const { return volumes_; }
  const std::vector<MirovaneEventRec>& events() const { return events_; }
  std::vector<Member> MembersOf(const DriverObjectRef& volume) const;
  std::string DiskName(const DriverObjectRef& disk) const;  // "" when unknown
  const DiskRec* FindDisk(const DriverObjectRef& ref) const;
  const VolumeRec* FindVolume(const DriverObjectRef& ref) const;
  // A volume by its name or BSD name; nullopt with *error set when there is none or
  // the name is not unique.
  std::optional<DriverObjectRef> FindVolumeNamed(const std::string& name, std::string* error) const;
  // The object's name for people: a disk's name (or "disk #N"), a volume's name.
  std::string ObjectName(const DriverObjectRef& ref) const;

  std::string DiskTable() const;
  std::string VolumeTable() const;
  nlohmann::json ToJson() const;
  nlohmann::json EventJson(const MirovaneEventRec& event) const;
  // "disk2: zeroing complete", "Mirror: the volume could not be unmounted".
  std::string EventText(const MirovaneEventRec& event) const;

 private:
  std::vector<DiskRec> disks_;
  std::vector<std::string> disk_names_;  // parallel to disks_
  std::vector<VolumeRec> volumes_;
  std::map<uint32_t, std::vector<Member>> members_;  // by volume object number
  std::vector<MirovaneEventRec> events_;
};

// A text field up to its first NUL, within its width.
std::string FieldText(const char* field, size_t width);
template <size_t N>
std::string FieldText(const char (&field)[N]) {
  return FieldText(field, N);
}

}  // namespace mirovane_client
