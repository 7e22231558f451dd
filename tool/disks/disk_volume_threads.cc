// A disk's share of a volume operation that spans several disks: creating a volume,
// deleting one, adding mirror secondaries. The member threads meet at the
// operation's barrier between steps; each attends every meeting, failed or not, so
// that a failure anywhere reaches everyone and each undoes exactly what it did.

#include <cstring>

#include "tool/disks/disk.h"
#include "tool/disks/volume_barrier.h"
#include "tool/driver/driver_interface.h"

namespace {

// What an add-secondary operation changed in the driver, for its undo.
constexpr uint32_t kChangedDriverMemberCount = 1;
constexpr uint32_t kConvertedToMirror = 2;

std::string NameOf(const VolumePartitionStatusRec& status) {
  return std::string(status.volumeName, strnlen(status.volumeName, sizeof(status.volumeName)));
}

// Opens the map for writing and reads it; *read says whether the read succeeded. A
// disk that cannot be opened for writing is still held by a volume on it.
MapResult OpenAndReadForWriting(TPartitionMap& map, bool* read) {
  if (map.Open(false) != 0) return kMirovaneErrUnmountFailed;
  const MapResult result = map.Read(false);
  *read = result == 0;
  return result;
}

}  // namespace

void TDisk::CreateVolumeMemberThread(const NewVolumePartitionRec& rec) {
  const std::shared_ptr<TVolumeBarrier> barrier = CurrentBarrier();
  if (!barrier) return;
  const MVUID volumeID = rec.status.volumeID.get();
  const std::string name = NameOf(rec.status);
  int32_t error = 0;
  auto meet = [&](bool ok) { return barrier->ArriveAndWait(ok && error == 0 && !Cancelled()); };

  TPartitionMap map(this, services_.volumes);
  SetStep(kDiskUnmountingVolumes, 0);
  if (!UnmountAllVolumesOnDisk()) error = kMirovaneErrUnmountFailed;
  TVolumeBarrier::Pass pass = meet(true);
  const bool allUnmounted = pass.allSucceeded;
  bool read = false;
  bool added = false;
  if (pass.allSucceeded) {
    SetStep(kDiskCreatingVolumePartition, 25);
    MapResult result = OpenAndReadForWriting(map, &read);
    if (result == 0) {
      result = map.AddVolumePartition(&rec.status, true);
      added = result == 0;
    }
    if (result == 0) result = map.Write(nullptr, nullptr, 0);
    if (result != 0) error = result;
  }
  pass = meet(pass.allSucceeded);
  if (pass.allSucceeded && pass.last) services_.volumes->SetCreatingVolume(volumeID, true);
  if (allUnmounted && added && !pass.allSucceeded) {
    // Undo: the map goes back to what it was, without the new partition.
    if (map.DeleteVolumePartition(volumeID) == 0) (void)map.Write(nullptr, nullptr, 0);
  }
  if (read) TakeSpaceFrom(map);
  (void)map.Close();

  pass = meet(pass.allSucceeded);
  const bool finisher = pass.last;
  bool ok = pass.allSucceeded;
  char bsdName[kDriverBSDNameBytes] = {};
  if (ok) SetStep(kDiskCreatingFileSystem, 50);
  if (ok && finisher) {
    for (int attempt = 0; attempt < kVolumeNameWaits; ++attempt) {
      if (services_.driver->GetBSDNameForVolumeID(volumeID, bsdName) != noErr) break;
      if (bsdName[0] != '\0') break;
      if (ReturnThreadControl()->SleepAndTestForCancel(1)) break;
    }
    if (bsdName[0] == '\0') {
      error = kMirovaneErrFileSystemFailed;
    } else {
      services_.volumes->InvalidateVolumeMountPoint(bsdName);
      if (!services_.fileSystem->CreateFileSystem(bsdName, name.c_str(), rec.status.volumeFormat.get(),
                                                 rec.journaled, rec.status.optimization.get())) {
        error = kMirovaneErrFileSystemFailed;
      }
    }
  }
  pass = meet(ok);
  ok = pass.allSucceeded;
  SetStep(kDiskFinishing, 75);
  if (ok && finisher && !services_.fileSystem->MountVolume(bsdName)) {
    // A volume made but not mounted is a failure the application must hear of.
    error = kMirovaneErrFileSystemFailed;
  }
  pass = meet(ok);
  ok = pass.allSucceeded;
  progress_ = 85;
  if (ok && finisher) {
    services_.volumes->SetCreatingVolume(volumeID, false);
    if (!services_.fileSystem->ChangeVolumeOwnership(bsdName)) error = kMirovaneErrFileSystemFailed;
  }
  pass = meet(ok);
  if (pass.last) {
    // However it ended, no volume stays "being created".
    services_.volumes->SetCreatingVolume(volumeID, false);
    if (TVolumeRemounter* remounter = barrier->ReturnRemounter()) {
      remounter->RestoreVolumeMountStates();
    }
  }
  if (error != 0) LogEvent(kCmdCreateVolume, nullptr, error, volumeID, name.c_str());
}

void TDisk::DeleteVolumeMemberThread(const DriverObjectRef& volume) {
  const std::shared_ptr<TVolumeBarrier> barrier = CurrentBarrier();
  if (!barrier) return;
  int32_t error = 0;
  auto meet = [&](bool ok) { return barrier->ArriveAndWait(ok && error == 0 && !Cancelled()); };
  const std::optional<VolumeSnapshot> snapshot = services_.volumes->SnapshotVolume(volume);
  const MVUID volumeID = snapshot ? snapshot->volumeID : 0;
  const std::string name = snapshot ? snapshot->name : std::string();
  if (!snapshot) error = kMirovaneErrNotFound;

  TPartitionMap map(this, services_.volumes);
  SetStep(kDiskUnmountingVolumes, 0);
  if (error == 0 && !UnmountAllVolumesOnDisk()) error = kMirovaneErrUnmountFailed;
  TVolumeBarrier::Pass pass = meet(true);
  bool read = false;
  if (pass.allSucceeded) {
    SetStep(kDiskDeletingVolumePartition, 50);
    MapResult result = OpenAndReadForWriting(map, &read);
    if (result == 0) result = map.DeleteVolumePartition(volumeID);
    if (result == 0) result = map.Write(nullptr, nullptr, 0);
    if (result != 0) error = result;
  }
  if (read) TakeSpaceFrom(map);
  (void)map.Close();
  pass = meet(pass.allSucceeded);
  if (pass.last) {
    if (TVolumeRemounter* remounter = barrier->ReturnRemounter()) {
      remounter->RestoreVolumeMountStates();
    }
    services_.volumes->FinishVolumeOperation(volume, pass.allSucceeded);
  }
  services_.volumes->UpdateConnectionRecsOf(this);
  if (error != 0) LogEvent(kCmdDeleteVolume, &volume, error, volumeID, name.c_str());
}

void TDisk::AddMirrorSecondaryThread(ApplicationCommandID command, const DriverObjectRef& volume) {
  const std::shared_ptr<TVolumeBarrier> barrier = CurrentBarrier();
  if (!barrier) return;
  int32_t error = 0;
  auto meet = [&](bool ok) { return barrier->ArriveAndWait(ok && error == 0 && !Cancelled()); };
  const std::optional<VolumeSnapshot> snapshot = services_.volumes->SnapshotVolume(volume);
  if (!snapshot) error = kMirovaneErrNotFound;
  const VolumeSnapshot info = snapshot.value_or(VolumeSnapshot{});
  // The volume counts the new members already; k of them are added here.
  const uint32_t m = info.memberCount;
  const uint32_t k = barrier->ReturnParticipants();
  if (error == 0 && (k == 0 || k > m || m > kMaxVolumeMembers)) error = kMirovaneErrNotFound;
  // The application asked to convert (58) unless the volume already was a mirror (63).
  const ApplicationCommandID reported = info.raidLevel == kRAIDLevelMirror ? kCmdAddSecondaryDisks
                                                                           : kCmdConvertToMirror;

  TPartitionMap map(this, services_.volumes);
  SetStep(kDiskUnmountingVolumes, 0);
  if (error == 0 && !UnmountAllVolumesOnDisk()) error = kMirovaneErrUnmountFailed;
  TVolumeBarrier::Pass pass = meet(true);
  const bool firstMeetingOk = pass.allSucceeded;
  bool read = false;
  if (pass.allSucceeded) {
    SetStep(kDiskAddingSecondary, 40);
    MapResult result = OpenAndReadForWriting(map, &read);
    uint32_t existing = 0;
    // A disk that already holds a member of this volume cannot take a second one.
    if (result == 0 && map.FindPartitionWithUID(info.volumeID, &existing)) {
      result = kMirovaneErrNotFound;
    }
    if (result != 0) error = result;
  }
  pass = meet(pass.allSucceeded);
  if (pass.allSucceeded && pass.last) {
    TDriverInterface* driver = services_.driver;
    if (command == kCmdConvertToMirror && info.raidLevel != kRAIDLevelMirror) {
      if (driver->SendDriverObjectCommand(info.volumeID, kDriverObjectConvertToMirror, 1) != noErr) {
        error = kMirovaneErrNotFound;
      } else {
        barrier->changes |= kConvertedToMirror;
      }
    }
    if (error == 0) {
      if (driver->AddSecondaryDisks(info.volumeID, m) != noErr) {
        error = kMirovaneErrNotFound;
      } else {
        barrier->changes |= kChangedDriverMemberCount;
      }
    }
    if (error == 0) services_.volumes->SetVolumeRAIDLevel(volume, kRAIDLevelMirror);
  }
  pass = meet(pass.allSucceeded);
  bool added = false;
  if (pass.allSucceeded) {
    VolumePartitionStatusRec status{};
    status.volumeID.set(info.volumeID);
    status.raidLevel.set(static_cast<uint32_t>(kRAIDLevelMirror));
    status.chunkSize.set(kDefaultChunkSize);
    status.volumeFormat.set(info.format);
    status.optimization.set(info.optimization);
    status.memberCount = static_cast<uint8_t>(m);
    status.memberIndex = static_cast<uint8_t>((m - k) + pass.order);
    status.partitionSize.set(info.totalBytes);
    std::memcpy(status.volumeName, info.name.data(), std::min(info.name.size(), size_t{63}));
    VolumeState state = 0;
    SetMirrorSecondaryDisk(&state, true);
    status.partitionState.set(state);
    MapResult result = map.AddVolumePartition(&status, false);
    if (result != 0) {
      error = kMirovaneErrNotFound;
    } else {
      added = true;
      result = map.Write(nullptr, nullptr, 0);
      if (result != 0) error = result;
    }
  }
  pass = meet(pass.allSucceeded);
  if (firstMeetingOk && added && !pass.allSucceeded) {
    // Undo what this thread added, and nothing else.
    if (map.DeleteVolumePartition(info.volumeID) == 0) (void)map.Write(nullptr, nullptr, 0);
  }
  pass = meet(pass.allSucceeded);
  if (read) TakeSpaceFrom(map);
  (void)map.Close();
  pass = meet(pass.allSucceeded);
  if (pass.last) {
    TDriverInterface* driver = services_.driver;
    if (pass.allSucceeded) {
      // Rebuilding starts only once every new member is on its disk.
      if (!ReturnThreadControl()->SleepAndTestForCancel(5) &&
          driver->SendDriverObjectCommand(info.volumeID, kDriverObjectRebuildMirror, 1) != noErr) {
        error = kMirovaneErrNotFound;
      }
    } else {
      // The driver goes back to the members it had, when it had all of them.
      const bool hadAllMembers = info.membersPresent + k == m;
      if ((barrier->changes & kChangedDriverMemberCount) != 0 && hadAllMembers) {
        (void)driver->SendDriverObjectCommand(info.volumeID, kDriverObjectRemoveMissingDisks, 1);
      }
      if ((barrier->changes & kConvertedToMirror) != 0) {
        (void)driver->SendDriverObjectCommand(info.volumeID, kDriverObjectConvertToNonRAID, 1);
      }
    }
    if (TVolumeRemounter* remounter = barrier->ReturnRemounter()) {
      remounter->RestoreVolumeMountStates();
    }
    services_.volumes->FinishVolumeOperation(volume, pass.allSucceeded);
  }
  services_.volumes->UpdateConnectionRecsOf(this);
  if (error != 0) LogEvent(reported, &volume, error, info.volumeID, info.name.c_str());
}
