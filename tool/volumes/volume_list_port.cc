// The volume list as disk threads, the map engine, the remounter and the volumes'
// own threads use it. Every call takes the locks itself and hands out copies; a
// volume that must go while it is busy only leaves the array, and is destroyed by
// the main thread once it is idle.

#include <cstring>
#include <new>

#include "tool/model/bsd_name.h"
#include "tool/volumes/volume_list.h"
#include "tool/volumes/volume_remounter.h"

namespace {

// The BSD name of a disk or volume without its partition suffix.
std::string DiskNameOf(const char* bsdName) {
  // The buffer is one byte wider than a BSD name field and starts zeroed, and strnlen stops the
  // copy at the field width, so a name filling the whole field still ends in a terminator.
  // StripOffPartitionCharacters then shortens it in place, e.g. "disk2s5" becomes "disk2", which
  // is how VolumesOnDisk matches partitions to their disk.
  char name[TDriverObject::kBSDNameBytes + 1] = {};
  std::memcpy(name, bsdName, strnlen(bsdName, TDriverObject::kBSDNameBytes));
  StripOffPartitionCharacters(name);
  return name;
}

}  // namespace

// A null disk gives null without a cast. Otherwise dynamic_cast gives null when the object is no
// TDriverObject, and every caller returns early on that.
TDriverObject* TVolumeList::DiskObjectOf(PartitionMapDisk* disk) {
  return disk != nullptr ? dynamic_cast<TDriverObject*>(disk) : nullptr;
}

// Callers hold the list locks, so the lookup, the creation of a missing volume and the linking of
// the member happen without another thread in between. The first accepted record for an ID creates
// the volume, and each later one only adds its member.
void TVolumeList::AddMirovaneMember(const VolumePartitionStatusRec& record, TDriverObject* disk,
                                    Boolean creating) {
  // Both values are read before any check. The bounds below are what keep a member index within
  // the volume's member slots.
  const MVUID id = record.volumeID.get();
  const uint32_t count = record.memberCount;
  // Counts and indices come from a disk: a record a volume cannot hold is ignored.
  if (id == 0 || count == 0 || count > TVolume::kMaxMembers || record.memberIndex >= count) return;
  // A disk that left the list is not linked to anything again.
  const DriverObjectRef diskRef = disk->ReturnObjectRef();
  // Without a disk list service the check is skipped and the member is linked.
  if (services_.diskList != nullptr &&
      services_.diskList->FindObjectWithDriverObjectRef(&diskRef, nullptr) == nullptr) {
    return;
  }
  // This lookup sees only volumes still in the array. The volume may already exist from an earlier
  // member record or from the watcher's appearance event.
  TVolume* volume = FindVolumeWithVolumeID(id);
  if (volume == nullptr) {
    char name[TVolume::kNameBytes];
    // The name is copied within the width of the record's field, so a field without a terminator
    // is not overread.
    CopyFieldText(name, sizeof name, record.volumeName, sizeof record.volumeName);
    const uint64_t size = record.partitionSize.get();
    // A stripe spans all its members: 3 members of 1 GiB give 3 GiB. Other levels keep one
    // member's size, so a mirror of three 1 GiB members stays 1 GiB. If the product overflows,
    // e.g. 16 members of UINT64_MAX / 2 bytes, the total is held at UINT64_MAX.
    uint64_t total = size;
    if (static_cast<int32_t>(record.raidLevel.get()) == kRAIDLevelStripe &&
        __builtin_mul_overflow(size, uint64_t{count}, &total)) {
      total = UINT64_MAX;
    }
    // Any format value above kVolumeFormatUnknown is folded into it.
    const uint32_t format = record.volumeFormat.get();
    bool mounted = false;
    (void)AddVolume("", id, name, "", format <= kVolumeFormatUnknown ? format : kVolumeFormatUnknown,
                    0, 0, total, kSortedPosition, creating, &volume, &mounted);
  }
  // AddVolume's result is discarded, so this null check is the only test of whether it made a
  // volume.
  if (volume == nullptr) return;
  // Only a volume not yet marked Mirovane takes the record's volume description, such as one that
  // the watcher created first or the AddVolume call just above.
  if (!volume->IsMirovane()) volume->UpdateMirovaneVolumeInfo(record);
  volume->AddVolumePartition(record, disk);
}

void TVolumeList::AddMirovaneVolumePartition(const VolumePartitionStatusRec& record,
                                             PartitionMapDisk* disk, Boolean creating) {
  // The disk is resolved before the lock is taken. A pointer that is not a driver object adds
  // nothing.
  TDriverObject* object = DiskObjectOf(disk);
  if (object == nullptr) return;
  LockLists();
  AddMirovaneMember(record, object, creating);
  UnlockLists();
}

// The disk is named by reference and looked up under the lock. The result is false when there is
// no disk list or the list no longer holds the disk, and then nothing is recorded.
bool TVolumeList::AddMirovaneVolumePartitionOnDisk(const VolumePartitionStatusRec& record,
                                                   const DriverObjectRef& disk) {
  LockLists();
  TDriverObject* object = services_.diskList != nullptr
                              ? services_.diskList->FindObjectWithDriverObjectRef(&disk, nullptr)
                              : nullptr;
  if (object != nullptr) AddMirovaneMember(record, object, false);
  UnlockLists();
  return object != nullptr;
}

void TVolumeList::DeleteVolumePartition(MVUID volumeID, PartitionMapDisk* disk) {
  TDriverObject* object = DiskObjectOf(disk);
  if (object == nullptr) return;
  // The reference is taken before locking, because the volume compares members by reference.
  const DriverObjectRef diskRef = object->ReturnObjectRef();
  LockLists();
  // A listed volume whose DeleteVolumePartition returns true is only withdrawn from the array. A
  // volume already withdrawn still drops the member so that it keeps no link to the disk, and its
  // result is then ignored.
  if (TVolume* volume = FindVolumeWithVolumeID(volumeID)) {
    // Any thread may get here: the volume is destroyed later, on the main thread.
    if (volume->DeleteVolumePartition(diskRef)) Withdraw(volume, false);
  } else if (TVolume* withdrawn = FindAnyVolumeWithVolumeID(volumeID)) {
    (void)withdrawn->DeleteVolumePartition(diskRef);
  }
  UnlockLists();
}

// The third parameter, the RAID level, is unnamed and unused. The set is always created as HFS
// Plus, with setSize as its total.
void TVolumeList::AddAppleRAIDVolumePartition(const char* setName, MVUID volumeID, int32_t,
                                              uint64_t setSize, uint32_t memberIndex,
                                              uint32_t memberCount, PartitionMapDisk* disk) {
  TDriverObject* object = DiskObjectOf(disk);
  if (object == nullptr || volumeID == 0 || memberCount == 0 || memberCount > TVolume::kMaxMembers ||
      memberIndex >= memberCount) {
    return;
  }
  char name[TVolume::kNameBytes] = {};
  // At most kNameBytes - 1 bytes are copied into the zeroed buffer, so the name stays terminated.
  // A null name gives an empty name.
  if (setName != nullptr) std::memcpy(name, setName, strnlen(setName, sizeof name - 1));
  LockLists();
  TVolume* volume = FindVolumeWithVolumeID(volumeID);
  if (volume == nullptr) {
    bool mounted = false;
    (void)AddVolume("", volumeID, name, "", kVolumeFormatHFSPlus, 0, 0, setSize, kSortedPosition, false,
                    &volume, &mounted);
  }
  if (volume != nullptr) {
    // As for Mirovane members, only the first record sets the AppleRAID description. Each record
    // then fills the slot at memberIndex.
    if (!volume->IsAppleRAID()) volume->UpdateAppleRAIDVolumeInfo(volumeID, memberCount);
    volume->AddAppleRAIDVolumePartition(memberIndex, object);
  }
  UnlockLists();
}

void TVolumeList::SetCreatingVolume(MVUID volumeID, Boolean creating) {
  LockLists();
  // FindAny also reaches withdrawn volumes, so their transition flag is cleared too. When creation
  // ends, UpdateVolumeState brings out what was held back meanwhile, such as a mount that was
  // reported during creation.
  if (TVolume* volume = FindAnyVolumeWithVolumeID(volumeID)) {
    volume->SetInTransition(creating);
    if (!creating) volume->UpdateVolumeState();
  }
  UnlockLists();
}

void TVolumeList::InvalidateVolumeMountPoint(const char* bsdName) {
  LockList();
  if (TVolume* volume = FindVolumeWithBSDName(bsdName, nullptr)) volume->InvalidateMountPoint();
  UnlockList();
}

std::string TVolumeList::ReturnMountPoint(const char* bsdName) {
  LockList();
  TVolume* volume = FindVolumeWithBSDName(bsdName, nullptr);
  // The text is copied into a std::string before unlocking, so the caller never reads the volume
  // after the lock is released.
  std::string mountPoint = volume != nullptr ? volume->ReturnMountPointText() : std::string();
  UnlockList();
  return mountPoint;
}

// Copies of the member volumes (Mirovane or AppleRAID) come first. They are joined by ordinary
// volumes whose BSD name, stripped of its partition suffix, equals the disk's name, e.g. "disk2s5"
// on "disk2".
std::vector<VolumeSnapshot> TVolumeList::VolumesOnDisk(const DriverObjectRef& diskRef) {
  std::vector<VolumeSnapshot> found;
  LockLists();
  TDriverObject* disk = services_.diskList != nullptr
                            ? services_.diskList->FindObjectWithDriverObjectRef(&diskRef, nullptr)
                            : nullptr;
  // If the disk is not found, diskName stays empty and only member volumes are returned.
  const std::string diskName = disk != nullptr ? DiskNameOf(disk->ReturnBSDName()) : std::string();
  try {
    for (TDriverObject* object : ReturnArrayPtr()) {
      auto* volume = static_cast<TVolume*>(object);
      const bool member = volume->HoldsMemberOn(diskRef);
      // RAID volumes count only through membership, and a volume with no BSD name yet never
      // matches by name.
      const bool onPartition = !volume->IsMirovane() && !volume->IsAppleRAID() && !diskName.empty() &&
                               volume->ReturnBSDName()[0] != '\0' &&
                               DiskNameOf(volume->ReturnBSDName()) == diskName;
      if (member || onPartition) found.push_back(volume->Snapshot());
    }
  } catch (const std::bad_alloc&) {
    // On an allocation failure the caller gets no volumes rather than a partial list. The
    // exception is caught inside the lock, so UnlockLists still runs.
    found.clear();
  }
  UnlockLists();
  return found;
}

// Only RAID volumes are listed, since only they hold member links to a disk. Ordinary volumes on
// its partitions are left out.
std::vector<MVUID> TVolumeList::VolumeIDsOnDisk(const DriverObjectRef& diskRef) {
  std::vector<MVUID> ids;
  LockList();
  try {
    for (TDriverObject* object : ReturnArrayPtr()) {
      auto* volume = static_cast<TVolume*>(object);
      // AppleRAID sets hold members too: they must let go of a disk that leaves.
      if ((volume->IsMirovane() || volume->IsAppleRAID()) && volume->HoldsMemberOn(diskRef)) {
        ids.push_back(volume->ReturnVolumeID());
      }
    }
  } catch (const std::bad_alloc&) {
    ids.clear();
  }
  UnlockList();
  return ids;
}

std::optional<VolumeSnapshot> TVolumeList::SnapshotVolume(const DriverObjectRef& volumeRef) {
  std::optional<VolumeSnapshot> snapshot;
  LockList();
  // The object-reference search covers only volumes in the array. The optional stays empty when
  // the volume is absent.
  if (TDriverObject* volume = FindObjectWithDriverObjectRef(&volumeRef, nullptr)) {
    snapshot = static_cast<TVolume*>(volume)->Snapshot();
  }
  UnlockList();
  return snapshot;
}

std::optional<VolumeSnapshot> TVolumeList::SnapshotVolumeWithBSDName(const char* bsdName) {
  std::optional<VolumeSnapshot> snapshot;
  LockList();
  if (TVolume* volume = FindVolumeWithBSDName(bsdName, nullptr)) snapshot = volume->Snapshot();
  UnlockList();
  return snapshot;
}

void TVolumeList::EnableMountPointReporting(const char* bsdName, Boolean on) {
  LockList();
  if (TVolume* volume = FindVolumeWithBSDName(bsdName, nullptr)) {
    volume->EnableMountPointReporting(on);
    // The volume is marked changed whether or not reporting was already in the requested state.
    volume->information_changed_ = true;
  }
  UnlockList();
}

void TVolumeList::SetVolumeRAIDLevel(const DriverObjectRef& volumeRef, int32_t raidLevel) {
  LockList();
  // FindAnyVolume also reaches withdrawn volumes.
  if (TVolume* volume = FindAnyVolume(volumeRef)) volume->SetRAIDLevel(raidLevel);
  UnlockList();
}

void TVolumeList::UpdateConnectionRecsOf(TDriverObject* object) {
  // A null object returns before any lock is taken.
  if (object == nullptr) return;
  LockLists();
  object->UpdateConnectionRecs();
  UnlockLists();
}

void TVolumeList::FinishVolumeOperation(const DriverObjectRef& volumeRef, bool succeeded) {
  LockLists();
  // A volume that left the list meanwhile still ends its operation, so that it can
  // be destroyed.
  if (TVolume* volume = FindAnyVolume(volumeRef)) volume->FinishOperation(succeeded);
  UnlockLists();
}

std::unique_ptr<TVolumeRemounter> TVolumeList::CreateRemounter() {
  // The nothrow allocation yields an empty pointer on failure, which callers must check. The
  // remounter keeps this list's pointer, so the list must outlive it.
  return std::unique_ptr<TVolumeRemounter>(new (std::nothrow) TListVolumeRemounter(this));
}

std::vector<MVUID> TVolumeList::ReturnMountedMirrorIDs() {
  std::vector<MVUID> ids;
  LockList();
  try {
    for (TDriverObject* object : ReturnArrayPtr()) {
      auto* volume = static_cast<TVolume*>(object);
      // A non-empty mount point is taken to mean mounted. The remounter saves these IDs, so an
      // allocation failure means nothing will be remounted.
      if (volume->ReturnRAIDLevel() == kRAIDLevelMirror && volume->mount_point_[0] != '\0') {
        ids.push_back(volume->ReturnVolumeID());
      }
    }
  } catch (const std::bad_alloc&) {
    ids.clear();
  }
  UnlockList();
  return ids;
}

std::string TVolumeList::ReturnBSDNameOfVolume(MVUID volumeID) {
  LockList();
  TVolume* volume = FindVolumeWithVolumeID(volumeID);
  // The string is empty when no listed volume has the ID, and the remounter skips empty names.
  std::string name = volume != nullptr ? volume->ReturnBSDNameText() : std::string();
  UnlockList();
  return name;
}

// The caller must not already hold the list locks, since they are taken here, and from must not be
// null. The result says only whether a disk was taken out of slot 0 of from.
bool TVolumeList::MoveFirstMemberToVolume(TVolume* from, MVUID toID, uint32_t memberIndex) {
  LockLists();
  const DriverObjectRef diskRef = from->ReturnSlotDisk(0);
  TDriverObject* disk = from->IsSlotPresent(0) ? from->FindDisk(diskRef) : nullptr;
  if (disk != nullptr) {
    // The slot is cleared and from's state recomputed before the disk is linked elsewhere, so the
    // disk is never a member of both volumes.
    from->ClearSlot(0);
    from->UpdateVolumeState();
    if (TVolume* to = FindVolumeWithVolumeID(toID)) {
      VolumePartitionStatusRec record{};
      record.volumeID.set(toID);
      // The last byte of the zeroed field is never written, so the name stays terminated.
      std::memcpy(record.volumeName, to->name_, sizeof record.volumeName - 1);
      record.raidLevel.set(static_cast<uint32_t>(kRAIDLevelMirror));
      record.partitionSize.set(from->ReturnTotalBytes());
      // The driver's index is a byte: the member count bounds it.
      record.memberIndex = static_cast<uint8_t>(memberIndex <= 0xFF ? memberIndex : 0xFF);
      // The count is narrowed to a byte as well. An index clamped to 0xFF is above any count that
      // AddMirovaneMember accepts, because counts over kMaxMembers, including 255, are rejected
      // there.
      record.memberCount = static_cast<uint8_t>(to->ReturnPartitionCount());
      record.volumeFormat.set(to->ReturnFormat());
      record.optimization.set(to->ReturnOptimization());
      // AddMirovaneMember checks again that the disk is still listed and that the index is below
      // the count.
      AddMirovaneMember(record, disk, false);
    }
  }
  UnlockLists();
  return disk != nullptr;
}
