// The volume list: its order, the watcher's volume events, adding and removing
// volumes, and the volume part of the list reply with the driver's counters.

#include "tool/volumes/volume_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "platform/host.h"
#include "tool/driver/driver_interface.h"
#include "tool/model/bsd_name.h"

namespace {

// Folds only ASCII capitals; for example, 'Q' becomes 'q', and bytes outside A-Z pass unchanged.
char FoldCase(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// <0, 0, >0 as `a` sorts before, with or after `b`, letter case ignored.
int CompareNames(const char* a, const char* b) {
  // The loop stops at the first differing byte or at a shared terminator, comparing bytes as
  // unsigned. For example, "disk" against "Disk2" is equal for four bytes, then '\0' (0) is less
  // than '2', giving -1.
  for (size_t i = 0;; ++i) {
    const auto ca = static_cast<unsigned char>(FoldCase(a[i]));
    const auto cb = static_cast<unsigned char>(FoldCase(b[i]));
    if (ca != cb) return ca < cb ? -1 : 1;
    if (ca == '\0') return 0;
  }
}

// Any format number above kVolumeFormatUnknown collapses to kVolumeFormatUnknown.
uint32_t ClampFormat(uint32_t format) {
  return format <= kVolumeFormatUnknown ? format : uint32_t{kVolumeFormatUnknown};
}

}  // namespace

bool VolumeSortsBefore(const char* nameA, uint32_t numberA, const char* nameB, uint32_t numberB) {
  const int order = CompareNames(nameA, nameB);
  // For example, ("Data", 3) against ("data", 1): the names are equal when folded, 3 < 1 is false,
  // so the second sorts first.
  return order != 0 ? order < 0 : numberA < numberB;
}

TVolumeList::TVolumeList(const ModelServices& services) : services_(services) {}

// After the cancel has waited for every thread, the removed volumes are swapped out under the lock
// and deleted with it released.
TVolumeList::~TVolumeList() {
  // Every helper thread ends before any volume goes.
  CancelAllVolumes();
  LockList();
  std::vector<TVolume*> removed;
  removed.swap(removed_);
  UnlockList();
  for (TVolume* volume : removed) delete volume;
  // The base destroys the listed ones.
}

void TVolumeList::CancelAllVolumes() {
  // The threads may need the lock meanwhile, so it is not held while waiting; only
  // the main thread destroys volumes, so the copies stay valid.
  LockList();
  // Copies of the pointers to the listed volumes and the removed ones, taken under the lock; each
  // is cancelled after unlocking.
  std::vector<TDriverObject*> all = ReturnArrayPtr();
  all.insert(all.end(), removed_.begin(), removed_.end());
  UnlockList();
  for (TDriverObject* volume : all) (void)volume->Cancel();
}

OSErr TVolumeList::Initialize() { return TDriverObjectList::Initialize(); }

void TVolumeList::SetToolFolderSource(std::function<std::string()> source) {
  tool_folder_ = std::move(source);
}

// Empty when no source has been set.
std::string TVolumeList::ReturnToolFolder() const { return tool_folder_ ? tool_folder_() : std::string(); }

// Takes the volume list before the disk list, following the tool's lock order. UnlockLists
// releases them in reverse; with no disk list, only this list's mutex is used.
void TVolumeList::LockLists() {
  LockList();
  if (services_.diskList != nullptr) services_.diskList->LockList();
}

void TVolumeList::UnlockLists() {
  if (services_.diskList != nullptr) services_.diskList->UnlockList();
  UnlockList();
}

// ---- Lookups and order (lists locked) ----

TVolume* TVolumeList::FindVolumeWithVolumeID(MVUID volumeID) const {
  // Identifier 0 never matches, so a volume with identifier 0 can be found only by BSD name.
  if (volumeID == 0) return nullptr;
  // The const_cast only reaches the base's accessor; the array is only read.
  for (TDriverObject* object : const_cast<TVolumeList*>(this)->ReturnArrayPtr()) {
    auto* volume = static_cast<TVolume*>(object);
    if (volume->ReturnVolumeID() == volumeID) return volume;
  }
  return nullptr;
}

TVolume* TVolumeList::FindVolumeWithBSDName(const char* bsdName, unsigned long* index) const {
  // Volumes that have no BSD name yet have an empty one, and an empty name never matches here.
  if (bsdName == nullptr || bsdName[0] == '\0') return nullptr;
  const std::vector<TDriverObject*>& volumes = const_cast<TVolumeList*>(this)->ReturnArrayPtr();
  for (size_t i = 0; i < volumes.size(); ++i) {
    auto* volume = static_cast<TVolume*>(volumes[i]);
    // Compares at most kBSDNameBytes + 1 bytes; *index receives the array position of the match.
    if (std::strncmp(volume->ReturnBSDName(), bsdName, TDriverObject::kBSDNameBytes + 1) == 0) {
      if (index != nullptr) *index = i;
      return volume;
    }
  }
  return nullptr;
}

// Searches listed volumes first, then the withdrawn ones not yet destroyed, so a reference still
// reaches a volume that only left the array.
TVolume* TVolumeList::FindAnyVolume(const DriverObjectRef& ref) const {
  if (TDriverObject* listed = FindObjectWithDriverObjectRef(&ref, nullptr)) {
    return static_cast<TVolume*>(listed);
  }
  for (TVolume* volume : removed_) {
    if (volume->ReturnObjectRef() == ref) return volume;
  }
  return nullptr;
}

TVolume* TVolumeList::FindAnyVolumeWithVolumeID(MVUID volumeID) const {
  if (TVolume* listed = FindVolumeWithVolumeID(volumeID)) return listed;
  for (TVolume* volume : removed_) {
    if (volumeID != 0 && volume->ReturnVolumeID() == volumeID) return volume;
  }
  return nullptr;
}

// The volume goes before the first listed volume that sorts after it. For example, inserting
// ("Beta", 1) into [alpha#1, beta#2] gives position 1. An exact tie of name and number goes after
// the existing volume.
size_t TVolumeList::FindInsertionPoint(const char* name, uint32_t objectNumber) const {
  const std::vector<TDriverObject*>& volumes = const_cast<TVolumeList*>(this)->ReturnArrayPtr();
  for (size_t i = 0; i < volumes.size(); ++i) {
    auto* volume = static_cast<TVolume*>(volumes[i]);
    if (VolumeSortsBefore(name, objectNumber, volume->name_, volume->ReturnObjectNumber())) return i;
  }
  return volumes.size();
}

void TVolumeList::Reposition(TVolume* volume) {
  // Removed before the search, so the volume is not compared with itself.
  RemoveObject(volume, false);
  // The array keeps its capacity when an element leaves: putting it back cannot fail.
  (void)InsertObject(volume, FindInsertionPoint(volume->name_, volume->ReturnObjectNumber()));
}

OSErr TVolumeList::AddVolume(const char* bsdName, MVUID volumeID, const char* name,
                             const char* mountPoint, uint32_t format, Boolean journaled,
                             Boolean bootable, uint64_t totalBytes, size_t index, Boolean creating,
                             TVolume** added, bool* mounted) {
  // Outputs are reset first, so every failure leaves *added null and *mounted false.
  if (added != nullptr) *added = nullptr;
  *mounted = false;
  // Allocation failure is reported as memFullErr rather than thrown.
  auto* volume = new (std::nothrow) TVolume(bsdName, this);
  if (volume == nullptr) return memFullErr;
  OSErr result = volume->Initialize(bsdName, volumeID, name, mountPoint, format, journaled, bootable,
                                    totalBytes, mounted);
  if (result == noErr) {
    // A volume being created is marked in transition before it is listed, so no one sees it
    // otherwise.
    if (creating) volume->SetInTransition(true);
    // The sorted position is found after Initialize, which sets name_.
    if (index == kSortedPosition) index = FindInsertionPoint(volume->name_, volume->ReturnObjectNumber());
    result = InsertObject(volume, index);
  }
  if (result != noErr) {
    // Never listed: no one else knows it.
    volume->DetachFromDisks();
    delete volume;
    *mounted = false;
    return result;
  }
  if (added != nullptr) *added = volume;
  return noErr;
}

// Order matters: the volume leaves the array, loses its disk links and is marked removed before
// any deletion. It is deleted on the spot only when asked and not busy; otherwise it waits in
// removed_.
void TVolumeList::Withdraw(TVolume* volume, bool destroyNow) {
  RemoveObject(volume, false);
  volume->DetachFromDisks();
  volume->SetRemoved();
  if (destroyNow && !volume->IsBusy()) {
    (void)volume->Cancel();
    delete volume;
    return;
  }
  try {
    removed_.push_back(volume);
  } catch (const std::bad_alloc&) {
    // Kept alive for good rather than destroyed under a running thread.
  }
}

// Busy volumes stay in removed_ in their order; erase returns the next position, so nothing is
// skipped.
std::vector<TVolume*> TVolumeList::TakeReapable() {
  std::vector<TVolume*> idle;
  for (auto it = removed_.begin(); it != removed_.end();) {
    if ((*it)->IsBusy()) {
      ++it;
      continue;
    }
    try {
      idle.push_back(*it);
    } catch (const std::bad_alloc&) {
      break;  // the rest wait for the next reap
    }
    it = removed_.erase(it);
  }
  return idle;
}

void TVolumeList::ReapRemovedVolumes() {
  // Only the taking is done under the lock; each volume is cancelled and deleted after unlocking.
  LockList();
  std::vector<TVolume*> idle = TakeReapable();
  UnlockList();
  for (TVolume* volume : idle) {
    (void)volume->Cancel();
    delete volume;
  }
}

size_t TVolumeList::ReturnRemovedCount() {
  LockList();
  const size_t count = removed_.size();
  UnlockList();
  return count;
}

uint32_t TVolumeList::ReturnVolumeCount() {
  LockList();
  const auto count = static_cast<uint32_t>(ReturnArrayPtr().size());
  UnlockList();
  return count;
}

TVolume* TVolumeList::ReturnVolumeAtIndex(uint32_t index) {
  LockList();
  std::vector<TDriverObject*>& volumes = ReturnArrayPtr();
  // The pointer outlives the unlock because only the main thread destroys volumes.
  TVolume* volume = index < volumes.size() ? static_cast<TVolume*>(volumes[index]) : nullptr;
  UnlockList();
  return volume;
}

void TVolumeList::RemoveVolume(const char* bsdName) {
  LockLists();
  if (TVolume* volume = FindVolumeWithBSDName(bsdName, nullptr)) Withdraw(volume, true);
  UnlockLists();
}

void TVolumeList::RemoveVolume(TVolume* volume, bool destroy) {
  LockLists();
  const std::vector<TDriverObject*>& volumes = ReturnArrayPtr();
  // A pointer that is not in the array, such as one already withdrawn, is ignored.
  if (std::find(volumes.begin(), volumes.end(), volume) != volumes.end()) {
    if (destroy) {
      Withdraw(volume, true);
    } else {
      // The caller owns it from now on.
      RemoveObject(volume, false);
    }
  }
  UnlockLists();
}

void TVolumeList::UpdateAllConnectionRecords() {
  LockLists();
  if (services_.diskList != nullptr) {
    // Disks are rebuilt before volumes, all while both lists are locked.
    for (TDriverObject* disk : services_.diskList->ReturnArrayPtr()) disk->UpdateConnectionRecs();
  }
  for (TDriverObject* volume : ReturnArrayPtr()) volume->UpdateConnectionRecs();
  UnlockLists();
}

void TVolumeList::NotifyMounted(const std::optional<VolumeSnapshot>& volume) {
  // Does nothing without a snapshot or a boot path keeper; callers call it after dropping their
  // locks.
  if (volume && services_.bootPath != nullptr) services_.bootPath->VolumeMounted(*volume);
}

// ---- Watcher events ----

void TVolumeList::HandleVolumeEvent(const char* bsdName, MVUID volumeID, bool lookUpByID,
                                    const char* name, const char* mountPoint, uint32_t format,
                                    Boolean journaled, Boolean bootable, uint64_t totalBytes,
                                    bool mayAdd) {
  // Events with an empty BSD name are ignored.
  if (bsdName[0] == '\0') return;
  std::optional<VolumeSnapshot> mountedVolume;
  LockLists();
  // The identifier, when asked for, wins over the BSD name; the name is the fallback when no
  // listed volume has that identifier.
  TVolume* volume = lookUpByID ? FindVolumeWithVolumeID(volumeID) : nullptr;
  if (volume == nullptr) volume = FindVolumeWithBSDName(bsdName, nullptr);
  bool mounted = false;
  if (volume == nullptr) {
    // Only appeared events may add; a changed event for an unknown volume is dropped.
    if (mayAdd) {
      (void)AddVolume(bsdName, volumeID, name, mountPoint, format, journaled, bootable, totalBytes,
                      kSortedPosition, false, &volume, &mounted);
    }
  } else {
    char before[TVolume::kNameBytes];
    // A copy of the old name: the volume is moved only when its name bytes changed.
    std::memcpy(before, volume->name_, sizeof before);
    volume->UpdateVolumeInfo(bsdName, name, mountPoint, format, journaled, bootable, totalBytes,
                             &mounted);
    // Placed by the name it has now (a volume being worked on keeps its old one).
    if (std::memcmp(before, volume->name_, sizeof before) != 0) Reposition(volume);
  }
  // The snapshot is taken under the locks; the boot path keeper hears of it only after they are
  // released.
  if (mounted && volume != nullptr) mountedVolume = volume->Snapshot();
  UnlockLists();
  NotifyMounted(mountedVolume);
}

void TVolumeList::HandleVolumeAppearedEvent(const SpotEventRec& event) {
  const VolumeAppearedRec& payload = event.payload.volumeAppeared;
  char bsdName[TDriverObject::kBSDNameBytes + 1];
  char name[TVolume::kNameBytes];
  char mountPoint[TVolume::kMountPointBytes];
  CopyFieldText(bsdName, sizeof bsdName, event.bsdName, sizeof event.bsdName);
  CopyFieldText(name, sizeof name, payload.volumeName, sizeof payload.volumeName);
  CopyFieldText(mountPoint, sizeof mountPoint, payload.mountPoint, sizeof payload.mountPoint);
  // A nonzero identifier selects lookup by identifier; the format is clamped into the known range.
  HandleVolumeEvent(bsdName, payload.volumeID, payload.volumeID != 0, name, mountPoint,
                    ClampFormat(payload.format), payload.journaled, payload.bootable, payload.size,
                    true);
}

void TVolumeList::HandleVolumeChangedEvent(const SpotEventRec& event) {
  const VolumeChangedRec& payload = event.payload.volumeChanged;
  char bsdName[TDriverObject::kBSDNameBytes + 1];
  char name[TVolume::kNameBytes];
  char mountPoint[TVolume::kMountPointBytes];
  CopyFieldText(bsdName, sizeof bsdName, event.bsdName, sizeof event.bsdName);
  CopyFieldText(name, sizeof name, payload.volumeName, sizeof payload.volumeName);
  CopyFieldText(mountPoint, sizeof mountPoint, payload.mountPoint, sizeof payload.mountPoint);
  // Changed events carry no identifier, so lookup is by BSD name only, and they never add.
  HandleVolumeEvent(bsdName, 0, false, name, mountPoint, ClampFormat(payload.format),
                    payload.journaled, payload.bootable, payload.size, false);
}

void TVolumeList::HandleDiskDisappearedEvent(const SpotEventRec& event) {
  char bsdName[TDriverObject::kBSDNameBytes + 1];
  CopyFieldText(bsdName, sizeof bsdName, event.bsdName, sizeof event.bsdName);
  LockLists();
  TVolume* volume = FindVolumeWithBSDName(bsdName, nullptr);
  // RAID volumes lose their members through the disks instead.
  if (volume != nullptr && !volume->IsMirovane() && !volume->IsAppleRAID()) Withdraw(volume, true);
  UnlockLists();
}

// Only sets a flag; the next CreateVolumeList does the validation on the main thread.
void TVolumeList::RequestListValidation() { validation_requested_ = true; }

// ---- The list reply (volume list locked by the caller) ----

void TVolumeList::ValidateVolumeList() {
  platform::Host* host = services_.host;
  if (host == nullptr) return;
  // Withdraw needs both lists locked; the caller holds this one, so only the disk list is taken
  // here.
  if (services_.diskList != nullptr) services_.diskList->LockList();
  std::vector<TDriverObject*>& volumes = ReturnArrayPtr();
  // Walks from the end, so withdrawing the volume at i leaves the positions still to visit
  // unchanged. Volumes with no BSD name are skipped.
  for (size_t i = volumes.size(); i-- > 0;) {
    auto* volume = static_cast<TVolume*>(volumes[i]);
    if (volume->ReturnBSDName()[0] != '\0' &&
        !platform::MachinePathExists(*host, volume->ReturnBSDPathname())) {
      Withdraw(volume, true);
    }
  }
  if (services_.diskList != nullptr) services_.diskList->UnlockList();
}

OSErr TVolumeList::CreateVolumeList(DiskVolumeListHeaderRec* header, VolumeRec** out) {
  *out = nullptr;
  header->volumeCount = 0;
  // Each reply is a reap point: idle withdrawn volumes are destroyed before records are built.
  for (TVolume* volume : TakeReapable()) {
    (void)volume->Cancel();
    delete volume;
  }
  // exchange clears the flag, so each request validates once; a request that arrives later is
  // handled by the next reply.
  if (validation_requested_.exchange(false)) ValidateVolumeList();
  std::vector<TDriverObject*>& volumes = ReturnArrayPtr();
  try {
    // One zeroed record per listed volume. If allocation fails, the records are cleared and the
    // reply has count 0 and a null array.
    volume_records_.assign(volumes.size(), VolumeRec{});
  } catch (const std::bad_alloc&) {
    volume_records_.clear();
    return memFullErr;
  }
  for (size_t i = 0; i < volumes.size(); ++i) {
    static_cast<TVolume*>(volumes[i])->FillInVolumeRec(&volume_records_[i]);
  }
  GetVolumeIOCountsAndStatus(volume_records_.data(), static_cast<uint32_t>(volume_records_.size()));
  header->volumeCount = static_cast<uint32_t>(volume_records_.size());
  *out = volume_records_.empty() ? nullptr : volume_records_.data();
  return noErr;
}

void TVolumeList::ReleaseVolumeList() { volume_records_.clear(); }

void TVolumeList::GetVolumeIOCountsAndStatus(VolumeRec* records, uint32_t count) {
  TDriverInterface* driver = services_.driver;
  uint32_t n = 0;
  // Only Mirovane records take part; with none, or no driver, the records stay as filled.
  for (uint32_t i = 0; i < count; ++i) n += records[i].isMirovane ? 1 : 0;
  if (n == 0 || driver == nullptr) return;
  // The buffers only grow; if either allocation fails, both are dropped and the records go
  // unmerged.
  if (counters_capacity_ < n) {
    counter_ids_.reset(new (std::nothrow) MVUID[n]);
    counter_records_.reset(new (std::nothrow) VolumeIOCountAndStateRec[n]);
    if (!counter_ids_ || !counter_records_) {
      counter_ids_.reset();
      counter_records_.reset();
      counters_capacity_ = 0;
      return;
    }
    counters_capacity_ = n;
  }
  // The record at position i was filled from the volume at position i; a record
  // from elsewhere is looked up.
  std::vector<TDriverObject*>& volumes = ReturnArrayPtr();
  // Fast path: the volume at the record's own position, checked by reference; otherwise a lookup
  // by reference, which yields null for a volume no longer listed.
  auto volumeOf = [&](uint32_t i) -> TVolume* {
    if (i < volumes.size() && volumes[i]->ReturnObjectRef() == records[i].object) {
      return static_cast<TVolume*>(volumes[i]);
    }
    return static_cast<TVolume*>(FindObjectWithDriverObjectRef(&records[i].object, nullptr));
  };
  uint32_t k = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!records[i].isMirovane) continue;
    TVolume* volume = volumeOf(i);
    // A live volume's current identifier is used, else the identity stored in the record.
    counter_ids_[k++] = volume != nullptr ? volume->ReturnVolumeID() : records[i].volumeIdentity;
  }
  // A single driver call covers all n volumes; on failure the records keep only the tool's values.
  if (driver->GetVolumeIOCountAndState(counter_ids_.get(), counter_records_.get(), n) != noErr) return;
  if (services_.diskList != nullptr) services_.diskList->LockList();
  k = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (!records[i].isMirovane) continue;
    // k advances before any skip, so counter k stays paired with the k-th Mirovane record.
    const VolumeIOCountAndStateRec& counters = counter_records_[k++];
    VolumeRec& record = records[i];
    // A volume being worked on shows the tool's own state and progress. (Packed
    // fields are copied before their address is taken.)
    const VolumeState recordState = record.state;
    const VolumeState driverState = counters.state;
    if (IsVolumeInTransition(&recordState)) continue;
    record.ioRequests = counters.ioRequests;
    record.ioErrors = counters.ioErrors;
    // The driver's state flags are added to the tool's, not put in their place.
    record.state |= counters.state;
    // A progress below 100 is the tool's own and is kept; only 100 takes the driver's value.
    if (record.progress == 100) record.progress = counters.progress;
    TVolume* volume = volumeOf(i);
    if (volume == nullptr) continue;
    // When the driver reports a changed identifier, the volume re-reads its own.
    if (IsVolumeChangedID(&driverState)) (void)volume->UpdateVolumeID();
    // Only mirrors take the driver's reference count; connectionsIncluded is set when
    // SetMirrorRefCount reports true.
    if (record.raidLevel == kRAIDLevelMirror && volume->SetMirrorRefCount(counters.mirrorRefCount)) {
      record.connectionsIncluded = 1;
    }
  }
  if (services_.diskList != nullptr) services_.diskList->UnlockList();
}
