/*
 * Keeps track of the volume the Open Firmware boot path names, so that after its disk is converted
 * the boot path can be set again to that same volume wherever it mounts next. Initialize cuts the
 * last comma-separated part from the boot path; StartConversion checks that the boot partition
 * lies on the given disk, mounts it hidden if needed and stores an alias to its root;
 * EndConversion makes a restore pending on success; RestoreOnMount compares each mounted volume
 * with the alias and writes that volume's device-tree path as the boot path. conversion_mutex_ is
 * held from StartConversion to EndConversion, and state_mutex_ guards the shared fields.
 */
#include "tool/bootmedia/boot_path_restorer.h"

#include <cstring>
#include <vector>

#include "common/boot_path.h"
#include "common/registry_lookup.h"
#include "tool/model/bsd_name.h"

TBootPathRestorer::TBootPathRestorer(platform::Host& host, TBootVolumes& volumes)
    : host_(host), volumes_(volumes) {}

OSErr TBootPathRestorer::Initialize() {
  std::vector<char> buffer(kBootPathBytes, '\0');
  active_ = false;
  boot_path_.clear();
  // Without a boot path the restorer stays inactive, and that is not an error.
  if (!GetBootPath(buffer.data(), buffer.size())) return noErr;
  // From the end backwards: everything after the last comma goes, and the comma.
  bool comma = false;
  // Clears bytes from the end back through the last comma: "hd:3,\\mach_kernel" becomes "hd:3".
  for (size_t i = std::strlen(buffer.data()); i > 0 && !comma; --i) {
    comma = buffer[i - 1] == ',';
    buffer[i - 1] = '\0';
  }
  // No comma, or a comma at the very start, leaves the restorer inactive.
  if (!comma || buffer[0] == '\0') return noErr;
  boot_path_ = buffer.data();
  active_ = true;
  return noErr;
}

std::string TBootPathRestorer::BootPartitionBSDName() const {
  const platform::RegistryEntry entry = GetIOKitObjectWithOpenFirmwarePath(boot_path_.c_str());
  // An empty name means the path matched no registry entry or the entry has no string "BSD Name".
  if (!entry) return {};
  const std::optional<platform::Property> name = host_.registry().GetProperty(entry, "BSD Name");
  const std::string* text = name ? name->AsString() : nullptr;
  return text != nullptr ? *text : std::string();
}

std::string TBootPathRestorer::MountHidden(const std::string& bsdName) {
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    // Noted before mounting, so EndConversion turns reporting back on even when the mount fails.
    mounted_volume_ = bsdName;
  }
  volumes_.EnableMountPointReporting(bsdName.c_str(), false);
  (void)volumes_.MountVolume(bsdName.c_str());  // the mount point below is what counts
  // Checks once a second for up to kMountPointChecks times and stops early when the volume is
  // gone.
  for (int check = 0; check < kMountPointChecks; ++check) {
    host_.clock().Sleep(1.0);
    const std::optional<VolumeSnapshot> now = volumes_.SnapshotVolumeWithBSDName(bsdName.c_str());
    if (!now) return {};
    if (!now->mountPoint.empty()) return now->mountPoint;
  }
  return {};
}

OSErr TBootPathRestorer::StartConversion(const char* diskBSDName) {
  // Taken before any check and kept on every return, errors included; only EndConversion releases
  // it, so each StartConversion needs an EndConversion on the same thread.
  conversion_mutex_.lock();
  conversion_held_ = true;
  if (!active_ || diskBSDName == nullptr) return paramErr;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (restore_pending_ || in_conversion_) return paramErr;
  }
  const std::string partition = BootPartitionBSDName();
  // The name and its terminator must fit the 16-byte buffer.
  if (partition.empty() || partition.size() >= 16) return paramErr;
  char disk[16] = {};
  std::memcpy(disk, partition.c_str(), partition.size());
  StripOffPartitionCharacters(disk);
  if (std::strcmp(disk, diskBSDName) != 0) return paramErr;

  std::optional<VolumeSnapshot> volume = volumes_.SnapshotVolumeWithBSDName(partition.c_str());
  if (!volume) return paramErr;
  std::string mountPoint = volume->mountPoint;
  if (mountPoint.empty()) mountPoint = MountHidden(partition);
  if (mountPoint.empty()) return fnfErr;
  if (!volumes_.IsVolumeBootable(partition.c_str())) return paramErr;

  platform::FileReference root;
  if (host_.file_references().MakeReference(mountPoint, &root) != 0) return fnfErr;
  std::lock_guard<std::mutex> lock(state_mutex_);
  // The new generation lets RestoreOnMount tell whether another conversion started while it worked
  // without the lock.
  alias_ = platform::NewAlias(root);
  in_conversion_ = true;
  ++generation_;
  return noErr;
}

void TBootPathRestorer::EndConversion(bool succeeded) {
  // Unlocks only a mutex StartConversion actually took.
  if (!conversion_held_) return;  // no conversion was started
  std::string mounted;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (in_conversion_) {
      in_conversion_ = false;
      restore_pending_ = succeeded;
      // A failed conversion leaves nothing to restore, so the alias goes.
      if (!succeeded) alias_.reset();
    }
    mounted.swap(mounted_volume_);
  }
  // The volume mounted for the conversion is shown again, found again by its name.
  if (!mounted.empty()) volumes_.EnableMountPointReporting(mounted.c_str(), true);
  conversion_held_ = false;
  conversion_mutex_.unlock();
}

OSErr TBootPathRestorer::RestoreOnMount(const VolumeSnapshot& volume) {
  platform::FileAlias alias;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(state_mutex_);
    if (!restore_pending_ || !alias_) return paramErr;
    // Copied under the lock so the alias can be resolved without holding it.
    alias = *alias_;
    generation = generation_;
  }
  if (volume.mountPoint.empty() || volume.mountPoint.size() >= kMountPointBytes) return fnfErr;
  platform::FileReference resolved, mounted;
  platform::FileReferences& references = host_.file_references();
  // Only the noted volume itself, wherever it mounts now, gets the boot path.
  if (references.ResolveAlias(alias, &resolved) != 0) return paramErr;
  if (references.MakeReference(volume.mountPoint, &mounted) != 0) return fnfErr;
  if (!(resolved == mounted)) return paramErr;

  const platform::RegistryEntry entry = GetIOKitObjectWithBSDName(volume.bsdName.c_str());
  const std::optional<std::string> path =
      entry ? host_.registry().GetPath(entry, platform::Plane::kDeviceTree) : std::nullopt;
  // A path that is only the plane prefix names no device.
  if (!path || path->empty() || *path == "IODeviceTree:") return fnfErr;
  if (!SetBootPath(path->c_str())) return ioErr;

  std::lock_guard<std::mutex> lock(state_mutex_);
  // If another conversion started meanwhile, its pending restore and alias are kept.
  if (generation_ == generation) {
    restore_pending_ = false;
    alias_.reset();
  }
  return noErr;
}

bool TBootPathRestorer::IsConversionRecorded() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return in_conversion_;
}

bool TBootPathRestorer::IsRestorePending() const {
  std::lock_guard<std::mutex> lock(state_mutex_);
  return restore_pending_;
}
