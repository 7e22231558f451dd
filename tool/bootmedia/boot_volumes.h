#pragma once
// What the boot path restorer needs of the volume list: a copy of a volume found by
// its BSD name, whether it holds a system, switching its mount point reporting, and
// mounting it. Every call looks the volume up again under the list's lock, so a
// volume the main thread removed meanwhile is simply not found. Any thread, no lock
// held by the caller.

#include <optional>
#include <string>

#include "tool/disks/disk_seams.h"

class TVolumeList;

class TBootVolumes {
 public:
  virtual ~TBootVolumes() = default;
  virtual std::optional<VolumeSnapshot> SnapshotVolumeWithBSDName(const char* bsdName) = 0;
  // Whether the listed volume with this name holds a system it can start from.
  virtual bool IsVolumeBootable(const char* bsdName) = 0;
  virtual void EnableMountPointReporting(const char* bsdName, bool on) = 0;
  // Asks for the volume to be mounted; its mount point arrives later, recorded by the
  // main thread from the watcher's events.
  virtual bool MountVolume(const char* bsdName) = 0;
};

// The tool's volume list as TBootVolumes. The list (and its services) must outlive
// this object.
class TVolumeListBootVolumes : public TBootVolumes {
 public:
  explicit TVolumeListBootVolumes(TVolumeList& list) : list_(list) {}
  std::optional<VolumeSnapshot> SnapshotVolumeWithBSDName(const char* bsdName) override;
  bool IsVolumeBootable(const char* bsdName) override;
  void EnableMountPointReporting(const char* bsdName, bool on) override;
  bool MountVolume(const char* bsdName) override;

 private:
  TVolumeList& list_;
};
