/*
 * Adapts the tool's volume list to TBootVolumes by forwarding each call; IsVolumeBootable holds
 * the list's lock while it finds and reads the volume, and MountVolume goes through the list's
 * file system service, reporting false when there is none.
 */
#include "tool/bootmedia/boot_volumes.h"

#include "tool/volumes/volume.h"
#include "tool/volumes/volume_list.h"

std::optional<VolumeSnapshot> TVolumeListBootVolumes::SnapshotVolumeWithBSDName(const char* bsdName) {
  return list_.SnapshotVolumeWithBSDName(bsdName);
}

bool TVolumeListBootVolumes::IsVolumeBootable(const char* bsdName) {
  list_.LockList();
  const TVolume* volume = list_.FindVolumeWithBSDName(bsdName, nullptr);
  const bool bootable = volume != nullptr && volume->VolumeIsBootable() != 0;
  list_.UnlockList();
  return bootable;
}

void TVolumeListBootVolumes::EnableMountPointReporting(const char* bsdName, bool on) {
  list_.EnableMountPointReporting(bsdName, on ? 1 : 0);
}

bool TVolumeListBootVolumes::MountVolume(const char* bsdName) {
  TFileSystemCommands* fileSystem = list_.ReturnServices().fileSystem;
  return fileSystem != nullptr && fileSystem->MountVolume(bsdName);
}
