#include "tool/volumes/volume_remounter.h"

#include <algorithm>
#include <new>
#include <string>

#include "tool/volumes/volume_list.h"

void TListVolumeRemounter::SaveVolumeMountStates() {
  ids_ = list_->ReturnMountedMirrorIDs();
  saved_ = true;
}

void TListVolumeRemounter::ExcludeVolume(MVUID volumeID) {
  if (!saved_) return;
  auto it = std::find(ids_.begin(), ids_.end(), volumeID);
  if (it != ids_.end()) ids_.erase(it);
}

void TListVolumeRemounter::IncludeVolume(MVUID volumeID) {
  if (!saved_) return;
  try {
    ids_.push_back(volumeID);
  } catch (const std::bad_alloc&) {
    // The volume is then not mounted again; it stays as the operation left it.
  }
}

void TListVolumeRemounter::RestoreVolumeMountStates() {
  TFileSystemCommands* fileSystem = list_->ReturnServices().fileSystem;
  if (fileSystem == nullptr) return;
  for (MVUID id : ids_) {
    // The name is copied under the lock; the mount runs without it.
    const std::string bsdName = list_->ReturnBSDNameOfVolume(id);
    if (!bsdName.empty()) (void)fileSystem->MountVolume(bsdName.c_str());
  }
}
