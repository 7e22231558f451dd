/*
 * Gives each whole disk in the registry its BSD name by matching it to the tool's disk records.
 * Refresh reads each whole IOMedia entry's "BSD Name" and has an event handler describe it into a
 * DiskAppearedRec keyed by that name. NameOf and Find then compare those descriptions with the
 * tool's DiskRecs through Matches. Refresh must run first; until then no disk has a name.
 */
#include "client/app/disk_names.h"

#include <cstring>

#include "spot/event_handler.h"

namespace mirovane_client {

void DiskNames::Refresh() {
  // Cleared first, so a disk that left the registry loses its name instead of keeping a stale
  // description.
  disks_.clear();
  platform::Matching whole = platform::Matching::ServiceMatching("IOMedia");
  whole.properties["Whole"] = platform::Property::Boolean(true);
  // The watcher's identification, without its bus numbering and with no output.
  TEventHandler describer(-1);
  for (const platform::RegistryEntry entry : host_.registry().GetMatchingServices(whole)) {
    const std::optional<platform::Property> name = host_.registry().GetProperty(entry, "BSD Name");
    const std::string* text = name ? name->AsString() : nullptr;
    // Names that are missing, empty, or too long to fit kBSDNameSize together with its terminator
    // are skipped.
    if (text == nullptr || text->empty() || text->size() >= kBSDNameSize) continue;
    DiskAppearedRec record;
    // A disk the handler cannot describe gets no entry and therefore no name.
    if (describer.DescribeWholeDisk(text->c_str(), &record)) disks_[*text] = record;
  }
}

bool DiskNames::Matches(const DiskAppearedRec& described, const DiskRec& record) {
  // Bus type and total size are compared first on every bus.
  if (described.ident.busType != record.ident.busType || described.size != record.totalBytes) return false;
  if (described.ident.busType != kBusTypeFireWire &&
      (described.ident.id != record.ident.id || described.ident.lun != record.ident.lun)) {
    return false;
  }
  if (described.ident.busType == kBusTypeUSB && described.ident.busNumber != record.ident.busNumber) {
    return false;
  }
  return std::memcmp(described.vendorText, record.vendorProductRevision, sizeof record.vendorProductRevision) == 0 &&
         std::memcmp(described.identityText, record.identity, sizeof record.identity) == 0 &&
         std::memcmp(described.deviceLocation, record.deviceLocation, sizeof record.deviceLocation) == 0;
}

std::string DiskNames::NameOf(const DiskRec& record) const {
  std::string found;
  for (const auto& [name, described] : disks_) {
    if (!Matches(described, record)) continue;
    // A second match means the record is ambiguous, so no name is given rather than the first one
    // found.
    if (!found.empty()) return "";
    found = name;
  }
  return found;
}

std::optional<DriverObjectRef> DiskNames::Find(const std::string& name, const std::vector<DiskRec>& disks,
                                               std::string* error) const {
  const auto it = disks_.find(name);
  if (it == disks_.end()) {
    *error = "there is no disk " + name;
    return std::nullopt;
  }
  std::optional<DriverObjectRef> ref;
  for (const DiskRec& record : disks) {
    if (!Matches(it->second, record)) continue;
    // Here the ambiguity runs the other way: two of the tool's records fit the one named disk.
    if (ref) {
      *error = name + " cannot be told apart from another disk";
      return std::nullopt;
    }
    ref = record.object;
  }
  if (!ref) *error = "the tool does not list " + name + " (yet)";
  return ref;
}

}  // namespace mirovane_client
