/*
 * Keeps the latest disk and volume lists from the tool along with the disks' names, ordered by
 * disk position. It also keeps each volume's members across refreshes and every event seen so far.
 * Take merges a new list into this state. Lookups resolve object references to records and display
 * names. DiskTable, VolumeTable, EventText and the JSON methods render the state for the verbs.
 */
#include "client/app/list_state.h"

#include <algorithm>
#include <cstring>

#include "client/app/texts.h"
#include "tool/disks/disk_state.h"

namespace mirovane_client {
namespace {

// Rows of cells printed in columns two blanks apart, the header first.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  // Each column is as wide as its widest cell; every cell but the last in a row is padded to that
  // width plus two blanks. For example, with "disk10" in the column, "DISK" is followed by four
  // blanks.
  std::vector<size_t> widths;
  for (const auto& row : rows) {
    if (widths.size() < row.size()) widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) widths[i] = std::max(widths[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(widths[i] - row[i].size() + 2, ' ');
    }
    while (!line.empty() && line.back() == ' ') line.pop_back();
    out += line + "\n";
  }
  return out;
}

// Values above 100 are shown as 100%, so 150 prints "100%".
std::string Percent(uint32_t progress) { return std::to_string(std::min<uint32_t>(progress, 100)) + "%"; }

}  // namespace

// Fixed-width character fields need not be terminated; strnlen stops at width, so a full field is
// read without overrunning it.
std::string FieldText(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

void ListState::Take(const client::DiskVolumeList& list, const std::vector<std::string>& diskNames) {
  disks_ = list.disks;
  disk_names_ = diskNames;
  // Names line up with disks by position. Missing names become "" and extra names are dropped.
  disk_names_.resize(disks_.size());
  volumes_ = list.volumes;
  // A volume whose connections came replaces its members; a volume that went takes
  // its members along.
  std::map<uint32_t, std::vector<Member>> fresh;
  for (const VolumeRec& v : volumes_) {
    // operator[] creates an empty list. A volume whose connections were included but has none
    // therefore ends with no members instead of keeping its old ones.
    if (v.connectionsIncluded) fresh[v.object.objectNumber];
  }
  for (const ConnectionRec& c : list.volumeConnections) {
    fresh[c.owner.objectNumber].push_back({c.connected, c.memberState});
  }
  // Volumes whose connections were not included keep the members from an earlier Take.
  for (auto& [number, members] : fresh) members_[number] = std::move(members);
  for (auto it = members_.begin(); it != members_.end();) {
    const bool present = std::any_of(volumes_.begin(), volumes_.end(),
                                     [&](const VolumeRec& v) { return v.object.objectNumber == it->first; });
    // erase returns the next element, so the loop neither skips an entry nor advances past end.
    it = present ? std::next(it) : members_.erase(it);
  }
  // Events are only ever appended, so they accumulate across every Take.
  events_.insert(events_.end(), list.events.begin(), list.events.end());
}

std::vector<Member> ListState::MembersOf(const DriverObjectRef& volume) const {
  const auto it = members_.find(volume.objectNumber);
  return it == members_.end() ? std::vector<Member>{} : it->second;
}

// A disk is found by its position in disks_, which is also the position of its name in
// disk_names_.
std::string ListState::DiskName(const DriverObjectRef& disk) const {
  for (size_t i = 0; i < disks_.size(); ++i) {
    if (disks_[i].object == disk) return disk_names_[i];
  }
  return "";
}

const DiskRec* ListState::FindDisk(const DriverObjectRef& ref) const {
  for (const DiskRec& d : disks_) {
    if (d.object == ref) return &d;
  }
  return nullptr;
}

const VolumeRec* ListState::FindVolume(const DriverObjectRef& ref) const {
  for (const VolumeRec& v : volumes_) {
    if (v.object == ref) return &v;
  }
  return nullptr;
}

std::optional<DriverObjectRef> ListState::FindVolumeNamed(const std::string& name, std::string* error) const {
  std::optional<DriverObjectRef> found;
  for (const VolumeRec& v : volumes_) {
    // A volume matches by its volume name or by its BSD name.
    if (FieldText(v.volumeName) != name && FieldText(v.bsdName) != name) continue;
    if (found) {
      *error = "more than one volume is called " + name + "; name it by its BSD name";
      return std::nullopt;
    }
    found = v.object;
  }
  if (!found) *error = "there is no volume " + name;
  return found;
}

std::string ListState::ObjectName(const DriverObjectRef& ref) const {
  if (const DiskRec* d = FindDisk(ref)) {
    const std::string name = DiskName(ref);
    // A disk without a name is shown by its object number, for example "disk #3".
    return name.empty() ? "disk #" + std::to_string(d->object.objectNumber) : name;
  }
  if (const VolumeRec* v = FindVolume(ref)) return FieldText(v->volumeName);
  return "object #" + std::to_string(ref.objectNumber);
}

std::string ListState::DiskTable() const {
  std::vector<std::vector<std::string>> rows = {
      {"DISK", "BUS", "ID", "LUN", "SIZE", "FREE", "VENDOR", "IDENTITY", "STATE", "PROGRESS", "IO", "ERRORS"}};
  for (size_t i = 0; i < disks_.size(); ++i) {
    const DiskRec& d = disks_[i];
    // The table marks a nameless disk only as "#N".
    rows.push_back({disk_names_[i].empty() ? "#" + std::to_string(d.object.objectNumber) : disk_names_[i],
                    BusText(d.ident.busType) + " " + std::to_string(d.ident.busNumber),
                    std::to_string(d.ident.id), std::to_string(d.ident.lun), SizeText(d.totalBytes),
                    SizeText(d.freeBytes), FieldText(d.vendorProductRevision), FieldText(d.identity),
                    DiskStateText(d.diskState), Percent(d.progress), std::to_string(d.ioRequests),
                    std::to_string(d.ioErrors)});
  }
  return Table(rows);
}

std::string ListState::VolumeTable() const {
  std::vector<std::vector<std::string>> rows = {
      {"VOLUME", "DEVICE", "LEVEL", "FORMAT", "SIZE", "MOUNTED AT", "MEMBERS", "STATE", "PROGRESS"}};
  for (const VolumeRec& v : volumes_) {
    std::string members;
    for (const Member& m : MembersOf(v.object)) {
      if (!members.empty()) members += ", ";
      members += ObjectName(m.disk) + " (" + MemberStateText(m.state) + ")";
    }
    rows.push_back({FieldText(v.volumeName), FieldText(v.bsdName),
                    v.isMirovane ? LevelText(v.raidLevel) : "plain",
                    FormatText(v.format) + (v.journaled ? ", journaled" : ""), SizeText(v.totalBytes),
                    FieldText(v.mountPoint), members.empty() ? "-" : members, VolumeStateText(v.state),
                    Percent(v.progress)});
  }
  return Table(rows);
}

nlohmann::json ListState::EventJson(const MirovaneEventRec& e) const {
  // The unary + promotes each field to int or wider before it goes into the JSON.
  return {{"command", +e.command},
          {"object", ObjectName(e.first)},
          {"error", +e.error},
          {"text", ResultText(e.error)},
          {"value", +e.value},
          {"detail", FieldText(e.text)}};
}

std::string ListState::EventText(const MirovaneEventRec& e) const {
  std::string text = ObjectName(e.first) + ": " + ResultText(e.error);
  const std::string detail = FieldText(e.text);
  if (!detail.empty()) text += " (" + detail + ")";
  return text;
}

nlohmann::json ListState::ToJson() const {
  nlohmann::json disks = nlohmann::json::array();
  for (size_t i = 0; i < disks_.size(); ++i) {
    const DiskRec& d = disks_[i];
    disks.push_back({{"name", disk_names_[i]},
                     {"object", +d.object.objectNumber},
                     {"bus", BusText(d.ident.busType)},
                     {"busNumber", +d.ident.busNumber},
                     {"id", +d.ident.id},
                     {"lun", +d.ident.lun},
                     {"totalBytes", +d.totalBytes},
                     {"freeBytes", +d.freeBytes},
                     {"largestFreeBytes", +d.largestFreeBytes},
                     {"vendor", FieldText(d.vendorProductRevision)},
                     {"identity", FieldText(d.identity)},
                     {"driverType", +d.driverType},
                     {"state", DiskStateText(d.diskState)},
                     {"stateCode", +d.diskState},
                     {"progress", +d.progress},
                     {"ioRequests", +d.ioRequests},
                     {"ioErrors", +d.ioErrors}});
  }
  nlohmann::json volumes = nlohmann::json::array();
  for (const VolumeRec& v : volumes_) {
    nlohmann::json members = nlohmann::json::array();
    for (const Member& m : MembersOf(v.object)) {
      members.push_back({{"disk", ObjectName(m.disk)}, {"state", MemberStateText(m.state)}, {"stateWord", +m.state}});
    }
    volumes.push_back({{"name", FieldText(v.volumeName)},
                       {"object", +v.object.objectNumber},
                       {"device", FieldText(v.bsdName)},
                       {"mountPoint", FieldText(v.mountPoint)},
                       {"mirovane", v.isMirovane != 0},
                       {"level", v.isMirovane ? LevelText(v.raidLevel) : "plain"},
                       {"raidLevel", +v.raidLevel},
                       {"format", FormatText(v.format)},
                       {"journaled", v.journaled != 0},
                       {"optimization", OptimizationText(v.optimization)},
                       {"volumeID", +v.volumeIdentity},
                       {"totalBytes", +v.totalBytes},
                       {"ioRequests", +v.ioRequests},
                       {"ioErrors", +v.ioErrors},
                       {"state", VolumeStateText(v.state)},
                       {"stateWord", +v.state},
                       {"progress", +v.progress},
                       {"members", members}});
  }
  nlohmann::json events = nlohmann::json::array();
  for (const MirovaneEventRec& e : events_) events.push_back(EventJson(e));
  // Events are included in full, so ToJson()["events"] is the same array the events verb prints.
  return {{"disks", disks}, {"volumes", volumes}, {"events", events}};
}

}  // namespace mirovane_client
