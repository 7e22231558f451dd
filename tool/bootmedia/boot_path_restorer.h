#pragma once
// TBootPathRestorer: keeps the machine startable when the disk that holds its boot
// volume is converted in place. Before the conversion it notes the boot volume by an
// alias of its root folder (a platform file reference, which survives the
// conversion); once the conversion succeeded, the first volume that mounts and is
// that same volume gets the firmware's "boot-device".
//
// Ownership: the tool owns one restorer for its whole life; it owns its alias and
// keeps volumes only by BSD name, looked up again through TBootVolumes whenever it
// needs one, so a volume the main thread deleted is never touched.
//
// Threads and locks: a disk's conversion thread calls StartConversionOnDisk, which
// takes the conversion mutex and keeps it, and EndConversion, which releases it; so
// conversions of different disks run one after the other (lock order: this mutex
// before the volume list's). VolumeMounted runs on the main thread and never takes
// the conversion mutex: StartConversionOnDisk waits for the main thread to record the
// mount point of a volume it mounted. The conversion state (in conversion, restore
// pending, the alias, the volume it mounted) is guarded by a second, inner mutex held
// only for short copies, never across a call out.
//
// A firmware boot device that cannot be read, or has no comma, leaves the restorer
// inactive: conversions are still serialised, nothing is recorded, and the tool runs
// on.

#include <atomic>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>

#include "framework/mac_types.h"
#include "platform/file_references.h"
#include "platform/host.h"
#include "tool/bootmedia/boot_volumes.h"
#include "tool/disks/disk_seams.h"

class TBootPathRestorer : public TBootPathHooks {
 public:
  static constexpr size_t kBootPathBytes = 1024;
  // Up to this many one-second waits for the mount point of a volume mounted here.
  static constexpr int kMountPointChecks = 10;
  // Mount points of volumes are at most this long (the volume object's field).
  static constexpr size_t kMountPointBytes = 80;

  TBootPathRestorer(platform::Host& host, TBootVolumes& volumes);
  ~TBootPathRestorer() override = default;
  TBootPathRestorer(const TBootPathRestorer&) = delete;
  TBootPathRestorer& operator=(const TBootPathRestorer&) = delete;

  // Reads the firmware boot device and keeps its device part (before the last comma).
  // noErr, also when there is no usable boot device: the restorer is then inactive.
  OSErr Initialize();
  bool IsActive() const { return active_; }
  // The device part of the boot device ("" while inactive).
  std::string ReturnBootPath() const { return boot_path_; }

  // Takes the conversion mutex (kept until EndConversion) and, when the disk holds
  // the boot volume, notes it. noErr when the boot volume was noted; otherwise the
  // step's status (paramErr when the disk is not the boot disk, the volume is not
  // listed, not bootable, or nothing is noted because a restore is still pending;
  // fnfErr when its mount point never came or its reference cannot be made).
  OSErr StartConversion(const char* diskBSDName);
  // Releases the conversion mutex; a noted conversion that succeeded leaves a restore
  // pending, a failed one is forgotten. The volume mounted for the conversion gets
  // its mount point reporting back either way.
  void EndConversion(bool succeeded) override;
  // After a successful conversion: when `volume` is the boot volume noted before,
  // points "boot-device" at it. noErr when it did; paramErr when nothing is pending
  // or the volume is another one; fnfErr when the volume has no reference or device
  // path; ioErr when nvram failed (the restore stays pending for the next mount).
  OSErr RestoreOnMount(const VolumeSnapshot& volume);

  // TBootPathHooks
  void StartConversionOnDisk(const char* diskBSDName) override { (void)StartConversion(diskBSDName); }
  void VolumeMounted(const VolumeSnapshot& volume) override { (void)RestoreOnMount(volume); }

  bool IsConversionRecorded() const;
  bool IsRestorePending() const;

 private:
  // The BSD name of the partition at the boot path ("" when none).
  std::string BootPartitionBSDName() const;
  // Mounts the volume, hidden from the application, and waits for its mount point.
  std::string MountHidden(const std::string& bsdName);

  platform::Host& host_;
  TBootVolumes& volumes_;
  bool active_ = false;
  std::string boot_path_;

  std::mutex conversion_mutex_;        // held from StartConversion to EndConversion
  std::atomic<bool> conversion_held_{false};

  mutable std::mutex state_mutex_;     // guards the fields below
  std::optional<platform::FileAlias> alias_;
  std::string mounted_volume_;         // BSD name of the volume mounted for a conversion
  bool in_conversion_ = false;
  bool restore_pending_ = false;
  uint64_t generation_ = 0;            // changes with every noted conversion
};
