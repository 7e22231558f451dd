#pragma once
// TListVolumeRemounter: which mirrors were mounted before an operation that
// unmounts disks, so that they are mounted again after it.
//
// Ownership: made by the volume list for one operation and owned by whoever runs it
// (the operation's barrier, or a disk thread). It keeps only identifiers, never a
// volume: each is looked up again when it is mounted. Threads: one thread at a time
// (the starter, then the last thread of the operation). Save takes the volume
// list's lock for its reading; Restore takes it for each lookup and drops it before
// the mount runs, so no list lock is held across a child process.

#include <vector>

#include "tool/disks/disk_seams.h"

class TVolumeList;

class TListVolumeRemounter : public TVolumeRemounter {
 public:
  explicit TListVolumeRemounter(TVolumeList* list) : list_(list) {}

  void SaveVolumeMountStates() override;
  // Both do nothing before SaveVolumeMountStates.
  void ExcludeVolume(MVUID volumeID) override;
  void IncludeVolume(MVUID volumeID) override;
  void RestoreVolumeMountStates() override;

  const std::vector<MVUID>& ReturnSavedIDs() const { return ids_; }

 private:
  TVolumeList* list_;
  bool saved_ = false;
  std::vector<MVUID> ids_;
};
