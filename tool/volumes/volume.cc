// The volume object's information and members: what the watcher and the member
// records tell it, its state word, its list reply record and its connections.

#include "tool/volumes/volume.h"

#include <cstdio>
#include <cstring>

#include "common/small_file.h"
#include "framework/num_version_text.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "tool/driver/driver_install.h"
#include "tool/driver/driver_interface.h"
#include "tool/volumes/volume_list.h"

namespace {

// Copies a text of at most `width - 1` characters into a zeroed field of `width`.
template <size_t N>
void CopyIntoField(char (&field)[N], const char* text) {
  std::memset(field, 0, N);
  if (text != nullptr) std::memcpy(field, text, strnlen(text, N - 1));
}

}  // namespace

// The base keeps the BSD name it was built with; the volume keeps its own zero-padded copy and the
// raw device path built from it, and points its peers at the disk list that the owning list's
// services hold.
TVolume::TVolume(const char* bsdName, TVolumeList* list) : TDriverObject(bsdName), list_(list) {
  CopyIntoField(bsd_name_, bsdName);
  // Example: the BSD name "disk3s2" gives "/dev/rdisk3s2"; snprintf cuts a longer result to fit
  // the buffer and always ends it with a zero.
  std::snprintf(bsd_pathname_, sizeof bsd_pathname_, "/dev/r%s", bsd_name_);
  SetPeerList(list->ReturnServices().diskList);
}

// The qualified call runs this class's Cancel, which stops the helper thread and waits for it, so
// no thread body is still running when the volume goes away. The result is dropped because a
// destructor cannot report it.
TVolume::~TVolume() { (void)TVolume::Cancel(); }

// The services are looked up through the owning list on each call, so they follow whatever that
// list holds at the time.
const ModelServices& TVolume::services() const { return list_->ReturnServices(); }

OSErr TVolume::Initialize(const char* bsdName, MVUID volumeID, const char* name,
                          const char* mountPoint, uint32_t format, Boolean journaled,
                          Boolean bootable, uint64_t totalBytes, bool* mounted) {
  *mounted = false;
  // The base is initialised first. If it fails, nothing on the volume changes, and *mounted stays
  // false.
  const OSErr result = TDriverObject::Initialize(totalBytes);
  if (result != noErr) return result;
  total_bytes_ = totalBytes;
  CopyIntoField(bsd_name_, bsdName);
  std::snprintf(bsd_pathname_, sizeof bsd_pathname_, "/dev/r%s", bsd_name_);
  // SetVolumeName does nothing for an empty name or while the volume is in transition.
  // SetVolumeMountPoint sets *mounted and reads the versions below the new mount point.
  SetVolumeName(name);
  SetVolumeMountPoint(mountPoint, bootable, mounted);
  format_ = format;
  journaled_ = journaled != 0;
  bootable_ = bootable != 0;
  volume_id_ = volumeID;
  return noErr;
}

// The BSD name, size, journaled and bootable flags always take the report. The mount point and
// format take it only outside a transition; otherwise they wait in the pending fields.
void TVolume::UpdateVolumeInfo(const char* bsdName, const char* name, const char* mountPoint,
                               uint32_t format, Boolean journaled, Boolean bootable,
                               uint64_t totalBytes, bool* mounted) {
  *mounted = false;
  // Marks the next list reply record as changed; FillInVolumeRec clears this flag when it reports
  // it.
  information_changed_ = true;
  SetVolumeName(name);
  CopyIntoField(bsd_name_, bsdName);
  std::snprintf(bsd_pathname_, sizeof bsd_pathname_, "/dev/r%s", bsd_name_);
  journaled_ = journaled != 0;
  bootable_ = bootable != 0;
  total_bytes_ = totalBytes;
  // While in transition *mounted stays false. Each report overwrites the pending fields, so only
  // the latest one is applied by SetInTransition(false).
  if (!IsInTransition()) {
    SetVolumeMountPoint(mountPoint, bootable, mounted);
    format_ = format;
    pending_mount_ = false;
  } else {
    pending_mount_ = true;
    CopyIntoField(pending_mount_point_, mountPoint);
    pending_format_ = format;
    pending_bootable_ = bootable != 0;
  }
}

// Marks the volume as one of this system's, takes its ID, level, optimisation and member count
// from the record, and empties every slot so members come back one by one through
// AddVolumePartition.
void TVolume::UpdateMirovaneVolumeInfo(const VolumePartitionStatusRec& record) {
  information_changed_ = true;
  SetIsMirovane(true);
  volume_id_ = record.volumeID.get();
  // A name that is already set, for example one the watcher reported, is kept in place of the
  // record's name.
  if (name_[0] == '\0') {
    char name[kNameBytes] = {};
    CopyFieldText(name, sizeof name, record.volumeName, sizeof record.volumeName);
    SetVolumeName(name);
  }
  raid_level_ = static_cast<int32_t>(record.raidLevel.get());
  optimization_ = record.optimization.get();
  // ClearSlot also removes both halves of each member disk's cross-reference, so no link outlives
  // its slot.
  for (uint32_t slot = 0; slot < kMaxMembers; ++slot) {
    if (slot_present_[slot]) ClearSlot(slot);
  }
  members_present_ = 0;
  // A count above 16 is stored as 0, and then AddVolumePartition rejects every member index.
  member_count_ = record.memberCount <= kMaxMembers ? record.memberCount : 0;
}

// Applies the same rule as UpdateMirovaneVolumeInfo: a count above kMaxMembers becomes 0. Slots
// are not cleared here.
void TVolume::UpdateAppleRAIDVolumeInfo(MVUID volumeID, uint32_t memberCount) {
  information_changed_ = true;
  volume_id_ = volumeID;
  member_count_ = memberCount <= kMaxMembers ? memberCount : 0;
  SetIsAppleRAID(true);
}

// Scans all 16 slots and looks only at present ones, so the empty reference left in a cleared slot
// never matches.
bool TVolume::HoldsMemberOn(const DriverObjectRef& disk) const {
  for (uint32_t slot = 0; slot < kMaxMembers; ++slot) {
    if (slot_present_[slot] && slot_disk_[slot] == disk) return true;
  }
  return false;
}

// Returns null when the services hold no disk list or when the list no longer has the disk.
TDriverObject* TVolume::FindDisk(const DriverObjectRef& ref) const {
  TDriverObjectList* disks = services().diskList;
  return disks != nullptr ? disks->FindObjectWithDriverObjectRef(&ref, nullptr) : nullptr;
}

// Sets up both halves of the link: the volume caches the disk's reference and the disk caches the
// volume's. Each half is added only when it is missing, so repeated links leave one entry each.
void TVolume::LinkDisk(TDriverObject* disk) {
  const DriverObjectRef diskRef = disk->ReturnObjectRef();
  const DriverObjectRef self = ReturnObjectRef();
  if (!FindObjectRefInCache(&diskRef, nullptr)) AddObjectRefToCache(&diskRef);
  if (!disk->FindObjectRefInCache(&self, nullptr)) disk->AddObjectRefToCache(&self);
}

// The volume's half is always removed. The disk's half is removed only while the disk is still in
// the disk list.
void TVolume::UnlinkDisk(const DriverObjectRef& diskRef) {
  const DriverObjectRef self = ReturnObjectRef();
  RemoveObjectRefFromCache(&diskRef);
  if (TDriverObject* disk = FindDisk(diskRef)) disk->RemoveObjectRefFromCache(&self);
}

// Does nothing on an empty slot, so callers can clear every slot without checking first.
// members_present_ never drops below zero. A slot holding the empty reference has no disk to
// unlink.
void TVolume::ClearSlot(uint32_t slot) {
  if (!slot_present_[slot]) return;
  information_changed_ = true;
  slot_present_[slot] = false;
  if (members_present_ > 0) --members_present_;
  if (!(slot_disk_[slot] == DriverObjectRef{})) UnlinkDisk(slot_disk_[slot]);
  slot_disk_[slot] = {};
  slot_state_[slot] = 0;
}

// Rejects the member in this order: no disk, an index not below both member_count_ and 16, or a
// slot already taken. Example: with member_count_ 2, memberIndex 2 is dropped.
void TVolume::AddVolumePartition(const VolumePartitionStatusRec& record, TDriverObject* disk) {
  const uint32_t slot = record.memberIndex;
  if (disk == nullptr || slot >= member_count_ || slot >= kMaxMembers || slot_present_[slot]) return;
  const DriverObjectRef diskRef = disk->ReturnObjectRef();
  // One disk holds at most one member of a volume.
  if (HoldsMemberOn(diskRef)) return;
  information_changed_ = true;
  slot_present_[slot] = true;
  ++members_present_;
  slot_disk_[slot] = diskRef;
  CopyDiskSpecificVolumeState(record.partitionState.get(), &slot_state_[slot]);
  // Links first, then rebuilds the connection records so the new disk's record carries this slot's
  // state, then recomputes the missing-member bits.
  LinkDisk(disk);
  UpdateConnectionRecs();
  UpdateVolumeState();
}

// Makes the same checks as AddVolumePartition, but records no per-slot state (slot_state_ stays 0)
// and does not recompute the state word.
void TVolume::AddAppleRAIDVolumePartition(uint32_t memberIndex, TDriverObject* disk) {
  if (disk == nullptr || memberIndex >= member_count_ || memberIndex >= kMaxMembers ||
      slot_present_[memberIndex]) {
    return;
  }
  const DriverObjectRef diskRef = disk->ReturnObjectRef();
  if (HoldsMemberOn(diskRef)) return;
  information_changed_ = true;
  slot_present_[memberIndex] = true;
  ++members_present_;
  slot_disk_[memberIndex] = diskRef;
  LinkDisk(disk);
  UpdateConnectionRecs();
}

// Only the first matching slot is cleared. The return value is also true when the disk held no
// member and none was present.
bool TVolume::DeleteVolumePartition(const DriverObjectRef& disk) {
  for (uint32_t slot = 0; slot < kMaxMembers; ++slot) {
    if (slot_present_[slot] && slot_disk_[slot] == disk) {
      ClearSlot(slot);
      UpdateVolumeState();
      break;
    }
  }
  return members_present_ == 0;
}

// ClearSlot unlinks every member disk; the two cache calls then drop any references left on either
// side.
void TVolume::DetachFromDisks() {
  for (uint32_t slot = 0; slot < kMaxMembers; ++slot) ClearSlot(slot);
  RemoveAllRemotelyCachedRefs();
  RemoveAllLocallyCachedRefs();
}

// An out-of-range slot gives the empty reference instead of reading past the array.
DriverObjectRef TVolume::ReturnSlotDisk(uint32_t slot) const {
  return slot < kMaxMembers ? slot_disk_[slot] : DriverObjectRef{};
}

VolumeState TVolume::ReturnSlotState(uint32_t slot) const {
  return slot < kMaxMembers ? slot_state_[slot] : 0;
}

// The transition bit is changed atomically first. On leaving, a mount point and format parked by
// UpdateVolumeInfo are applied and flagged as changed; their *mounted result is dropped.
void TVolume::SetInTransition(Boolean value) {
  ChangeState([value](VolumeState* state) { SetVolumeInTransition(state, value); });
  if (!value && pending_mount_) {
    pending_mount_ = false;
    bool mounted = false;
    SetVolumeMountPoint(pending_mount_point_, pending_bootable_, &mounted);
    format_ = pending_format_;
    information_changed_ = true;
  }
}

bool TVolume::IsInTransition() const {
  const VolumeState state = state_.load();
  return IsVolumeInTransition(&state) != 0;
}

// The volume also counts as busy while its helper thread runs, even when the transition bit is
// clear.
bool TVolume::IsBusy() {
  TThreadControl* control = ReturnThreadControl();
  return IsInTransition() || (control != nullptr && control->IsRunning());
}

void TVolume::SetRAIDLevel(int32_t level) {
  raid_level_ = level;
  information_changed_ = true;
}

// Nothing is recomputed during a transition; FinishOperation calls this again after clearing it.
// Example: a mirror with member_count_ 3 and 1 present has 2 missing and sets both secondary bits.
// A stripe sets its bit when any member is missing. Other levels are left untouched.
void TVolume::UpdateVolumeState() {
  if (IsInTransition()) return;
  const uint32_t missing = member_count_ > members_present_ ? member_count_ - members_present_ : 0;
  switch (raid_level_.load()) {
    case kRAIDLevelStripe:
      ChangeState([&](VolumeState* state) { SetMissingStripeDisk(state, missing != 0); });
      break;
    case kRAIDLevelMirror:
      ChangeState([&](VolumeState* state) {
        SetMirrorMissingSecondaryDisk(state, missing >= 1);
        SetMirrorMissingSecondaryDisks(state, missing >= 2);
      });
      break;
    default:
      break;
  }
}

// Acts only on this system's mirrors and only when the count moved. The new count is stored before
// the driver is asked, so a failed query is not repeated until the count moves again.
bool TVolume::SetMirrorRefCount(uint32_t count) {
  if (!IsMirovane() || raid_level_.load() != kRAIDLevelMirror || mirror_ref_count_ == count) {
    return false;
  }
  mirror_ref_count_ = count;
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return false;
  DriverGetDiskVolumeStateInputRec request{};
  request.volumeID = volume_id_.load();
  // The request is indexed by slot. Empty slots and disks that are gone leave their name field
  // zero.
  for (uint32_t slot = 0; slot < kMaxMembers; ++slot) {
    if (!slot_present_[slot]) continue;
    if (TDriverObject* disk = FindDisk(slot_disk_[slot])) {
      SetDriverBSDName(request.bsdNames[slot], disk->ReturnBSDName());
    }
  }
  DriverGetDiskVolumeStateOutputRec reply{};
  if (driver->GetDiskVolumeStates(request, &reply) != noErr) return false;
  bool changed = false;
  // All 16 states are copied. Any difference flags the connections and rebuilds their records so
  // they carry the new member states.
  for (uint32_t slot = 0; slot < kMaxMembers; ++slot) {
    if (reply.states[slot] != slot_state_[slot]) {
      slot_state_[slot] = reply.states[slot];
      changed = true;
    }
  }
  if (changed) {
    SetConnectionsChanged();
    UpdateConnectionRecs();
  }
  return changed;
}

// Storing count - 1 makes the next call see a change, so SetMirrorRefCount queries the driver and
// leaves the count where it was.
void TVolume::ForceMemberStateReading() {
  const uint32_t count = mirror_ref_count_;
  mirror_ref_count_ = count - 1;
  (void)SetMirrorRefCount(count);
}

void TVolume::SetVolumeName(const char* name) {
  // Compares the zero-padded 64-byte field. A name cut to 63 characters that matches the stored
  // one therefore counts as no change.
  if (IsInTransition() || name == nullptr || name[0] == '\0') return;
  char field[kNameBytes];
  CopyIntoField(field, name);
  if (std::memcmp(field, name_, sizeof field) == 0) return;
  SetConnectionsChanged();
  SetConnectionsChangedInLeafObjects();
  std::memcpy(name_, field, sizeof field);
  information_changed_ = true;
  // For this system's volumes the driver is told the new name as well; its result is ignored.
  if (IsMirovane() && services().driver != nullptr) {
    (void)services().driver->ChangeVolumeNameAndInfo(volume_id_.load(), name_, kChangeVolumeNameOnly,
                                                     0, 0);
  }
}

// Every new mount point resets the driver version. The volume is root only when the mount point is
// exactly "/".
void TVolume::SetVolumeMountPoint(const char* mountPoint, Boolean bootable, bool* mounted) {
  CopyIntoField(mount_point_, mountPoint);
  is_root_ = std::strcmp(mount_point_, "/") == 0;
  driver_version_ = NumVersion{};
  *mounted = mount_point_[0] != '\0';
  // Without a mount point there is nothing to read; a relative path would name the
  // tool's working directory, or the boot volume's files.
  if (mount_point_[0] == '\0') return;
  // For a bootable volume the system version is read first. When none is found, the driver version
  // stays zero. Non-bootable volumes keep their earlier system version.
  if (bootable) {
    TFileSystemCommands* fileSystem = services().fileSystem;
    system_version_ = fileSystem != nullptr ? fileSystem->ReturnSystemVersionOnVolume(mount_point_)
                                            : NumVersion{};
    const NumVersion none{};
    if (std::memcmp(&system_version_, &none, sizeof none) == 0) return;
  }
  driver_version_ = ReadInstalledDriverVersion(mount_point_);
}

// Example: "/Volumes/X" gains a "/" before the extensions folder, while "/" does not. A path at or
// over the limit, an unreadable file, a failed parse, a missing or non-string key, or a version
// longer than 15 characters all give a zero version.
NumVersion TVolume::ReadInstalledDriverVersion(const std::string& mountPoint) const {
  if (mountPoint.empty() || services().host == nullptr) return NumVersion{};
  std::string path = mountPoint;
  if (path.back() != '/') path += '/';
  path += std::string(kExtensionsBelowMountPoint) + "/" + kDriverBundleName + kBundleInfoPlist;
  if (path.size() >= kInstallPathLimit) return NumVersion{};
  std::string text;
  if (!ReadSmallFile(services().host->paths().Resolve(path), kMaxInfoPlistBytes, &text)) {
    return NumVersion{};
  }
  const std::optional<platform::Property> info = platform::ParseXmlPropertyList(text);
  const platform::Property* value = info ? info->Find(kBundleVersionKey) : nullptr;
  const std::string* version = value != nullptr ? value->AsString() : nullptr;
  NumVersion parsed{};
  if (version == nullptr || version->size() > 15) return NumVersion{};
  if (!ConvertStringToNumVersion(version->c_str(), &parsed)) return NumVersion{};
  return parsed;
}

// The driver and system versions stay as they were; only the mount point and the root flag are
// cleared.
void TVolume::InvalidateMountPoint() {
  std::memset(mount_point_, 0, sizeof mount_point_);
  is_root_ = false;
}

void TVolume::ReturnVolumeName(char* buffer, size_t length) const {
  CopyFieldText(buffer, length, name_, sizeof name_);
}

void TVolume::ReturnMountPoint(char* buffer, size_t length) const {
  CopyFieldText(buffer, length, mount_point_, sizeof mount_point_);
}

// The record is zeroed first, so the mount point reads empty when reporting is off. The exchange
// clears information_changed_, so each change is flagged in one record only.
OSErr TVolume::FillInVolumeRec(VolumeRec* record) {
  std::memset(record, 0, sizeof *record);
  record->object = ReturnObjectRef();
  record->connectionsIncluded = connection_recs_pending_ ? 1 : 0;
  std::memcpy(record->volumeName, name_, sizeof record->volumeName);
  if (mount_point_reporting_) std::memcpy(record->mountPoint, mount_point_, sizeof record->mountPoint);
  std::memcpy(record->bsdName, bsd_name_, sizeof record->bsdName);
  record->format = static_cast<VolumeFormat>(format_.load());
  record->journaled = journaled_ ? 1 : 0;
  record->bootable = bootable_ ? 1 : 0;
  record->systemVersion = system_version_;
  record->changed = information_changed_.exchange(false) ? 1 : 0;
  record->isMirovane = IsMirovane() ? 1 : 0;
  record->volumeIdentity = volume_id_.load();
  record->raidLevel = raid_level_.load();
  record->optimization = optimization_.load();
  record->totalBytes = total_bytes_.load();
  record->state = state_.load();
  record->progress = static_cast<uint32_t>(progress_.load());
  record->driverVersion = driver_version_;
  return noErr;
}

// The new ID is kept only on success and when it is not zero. The driver's result is returned in
// both cases.
OSErr TVolume::UpdateVolumeID() {
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return paramErr;
  MVUID newID = 0;
  const OSErr result = driver->GetNewVolumeID(volume_id_.load(), &newID);
  if (result == noErr && newID != 0) {
    volume_id_ = newID;
    information_changed_ = true;
  }
  return result;
}

// The base rebuilds the records first. Each record then takes the state of the present slot, below
// member_count_, whose disk it names; records without such a slot keep what the base gave them.
void TVolume::UpdateConnectionRecs() {
  TDriverObject::UpdateConnectionRecs();
  for (ConnectionRec& record : connection_recs_) {
    for (uint32_t slot = 0; slot < member_count_ && slot < kMaxMembers; ++slot) {
      if (slot_present_[slot] && slot_disk_[slot] == record.connected) {
        record.memberState = slot_state_[slot];
        break;
      }
    }
  }
}

// The text fields are copied into strings, so the snapshot points at nothing inside the volume.
VolumeSnapshot TVolume::Snapshot() const {
  VolumeSnapshot snapshot;
  snapshot.ref = ReturnObjectRef();
  snapshot.volumeID = volume_id_.load();
  snapshot.bsdName = bsd_name_;
  snapshot.name = std::string(name_, strnlen(name_, sizeof name_));
  snapshot.mountPoint = std::string(mount_point_, strnlen(mount_point_, sizeof mount_point_));
  snapshot.raidLevel = raid_level_.load();
  snapshot.format = format_.load();
  snapshot.optimization = optimization_.load();
  snapshot.totalBytes = total_bytes_.load();
  snapshot.memberCount = member_count_;
  snapshot.membersPresent = members_present_;
  snapshot.state = state_.load();
  snapshot.isMirovane = IsMirovane() != 0;
  snapshot.isRoot = is_root_.load();
  return snapshot;
}

// On failure the level and count saved at the start come back, and slots at or above that count
// are cleared. Example: adding 2 secondaries to 1 member raised the count to 3; a failure restores
// 1 and clears slots 1-15. The transition must end before UpdateVolumeState runs, since that
// method returns early during a transition.
void TVolume::FinishOperation(bool succeeded) {
  if (!succeeded) {
    raid_level_ = saved_raid_level_;
    member_count_ = saved_member_count_;
    // Members an undone operation left beyond the count it restored go too.
    for (uint32_t slot = member_count_; slot < kMaxMembers; ++slot) ClearSlot(slot);
  }
  information_changed_ = true;
  SetInTransition(false);
  UpdateVolumeState();
}

// The base's result is dropped, so this always returns noErr and progress reads 100.
OSErr TVolume::Cancel() {
  (void)TDriverObject::Cancel();
  progress_ = 100;
  return noErr;
}
