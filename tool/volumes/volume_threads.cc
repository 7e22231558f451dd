// The volume's helper thread: erasing, splitting a mirror, converting a read-only
// secondary and switching journaling. Each body copies what it needs of the volume
// under the list's lock, runs its steps while nothing failed, and logs the first
// failure as an event. No list lock is held while a child process or the driver
// runs a step.

#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/host.h"
#include "tool/driver/driver_interface.h"
#include "tool/model/mvuid.h"
#include "tool/model/user_event_log.h"
#include "tool/volumes/volume.h"
#include "tool/volumes/volume_list.h"

namespace {

constexpr char kVolumeIDProperty[] = "Mirovane Volume ID";
constexpr char kSizeProperty[] = "Size";

// A fixed text field of the application's request as a terminated string.
template <size_t N>
std::string RequestText(const char (&field)[N]) {
  char text[N];
  CopyFieldText(text, sizeof text, field, N);
  return text;
}

}  // namespace

void TVolume::HelperThreadDispatch(HelperThreadRec* record) {
  switch (record->command) {
    case kCmdEraseVolume: {
      EraseVolumeRec request;
      std::memcpy(&request, record->params, sizeof request);
      std::string name;
      const int32_t error = EraseVolumeThread(request, &name);
      if (error != 0) LogEvent(kCmdEraseVolume, error, name);
      break;
    }
    case kCmdSplitMirror: {
      SplitMirrorRec request;
      std::memcpy(&request, record->params, sizeof request);
      (void)SplitMirrorThread(request);
      break;
    }
    case kCmdConvertReadOnlySecondary: {
      ConvertReadOnlySecondaryRec request;
      std::memcpy(&request, record->params, sizeof request);
      (void)ConvertReadOnlySecondaryThread(request);
      break;
    }
    case kCmdSetJournaling:
      (void)SetJournalingThread(record->params[0] != 0);
      break;
    default:
      break;
  }
  progress_ = 100;
  // Only what a thread body sets: the in-transition bit belongs to the disks'
  // operations, which may run on.
  ChangeState([](VolumeState* state) {
    SetVolumeMounting(state, 0);
    SetVolumeUnmounting(state, 0);
    SetVolumeCreatingFileSystem(state, 0);
    SetVolumeSplitMirror(state, 0);
    SetVolumeEnablingJournaling(state, 0);
    SetVolumeDisablingJournaling(state, 0);
  });
  // The last touch of the object: the list may destroy it once this is seen.
  ReturnThreadControl()->SetThreadNotRunning();
}

void TVolume::LogEvent(ApplicationCommandID command, int32_t error, const std::string& name) {
  TUserEventLog* log = services().eventLog;
  if (log == nullptr) return;
  const DriverObjectRef self = ReturnObjectRef();
  log->AddEvent(command, &self, &self, static_cast<MirovaneError>(error), ReturnVolumeID(),
                name.c_str());
}

bool TVolume::DeviceStillCarriesVolume(const std::string& bsdName) {
  // A RAID volume keeps the BSD name it last had after it went, and disk numbers are
  // handed out again: the device of that name may be another volume now.
  platform::Host* host = services().host;
  if (host == nullptr || bsdName.empty()) return false;
  if (!platform::MachinePathExists(*host, "/dev/r" + bsdName)) return false;
  platform::Registry& registry = host->registry();
  const platform::RegistryEntry medium =
      registry.GetMatchingService(platform::Matching::BSDNameMatching(bsdName));
  if (!medium) return false;
  const std::optional<platform::Property> raidID = registry.GetProperty(medium, kVolumeIDProperty);
  const std::optional<int64_t> id = raidID ? raidID->AsInteger() : std::nullopt;
  if (IsMirovane()) return id.has_value() && static_cast<MVUID>(*id) == ReturnVolumeID();
  // A plain volume: still no RAID volume, and the size the watcher reported.
  if (raidID.has_value()) return false;
  const std::optional<platform::Property> size = registry.GetProperty(medium, kSizeProperty);
  const std::optional<int64_t> bytes = size ? size->AsInteger() : std::nullopt;
  return bytes.has_value() && static_cast<uint64_t>(*bytes) == ReturnTotalBytes();
}

std::string TVolume::WaitForMountPoint() {
  for (int check = 0; check < kMountPointChecks; ++check) {
    list_->LockList();
    const std::string mountPoint = mount_point_;
    list_->UnlockList();
    if (!mountPoint.empty()) return mountPoint;
    if (ReturnThreadControl()->SleepAndTestForCancel(1)) break;
  }
  return std::string();
}

int32_t TVolume::EraseVolumeThread(const EraseVolumeRec& request, std::string* loggedName) {
  TFileSystemCommands* fileSystem = services().fileSystem;
  TDriverInterface* driver = services().driver;
  list_->LockList();
  const std::string bsdName = bsd_name_;
  *loggedName = name_;
  list_->UnlockList();
  const MVUID id = ReturnVolumeID();
  const bool raid = IsMirovane() != 0;
  const std::string newName = RequestText(request.volumeName);
  const auto format = static_cast<VolumeFormat>(request.format <= kVolumeFormatUnknown
                                                     ? request.format
                                                     : uint32_t{kVolumeFormatUnknown});

  ChangeState([](VolumeState* state) { SetVolumeUnmounting(state, 1); });
  progress_ = 0;
  int32_t error = 0;
  if (!DeviceStillCarriesVolume(bsdName)) error = kMirovaneErrNotFound;
  if (error == 0 && !fileSystem->UnmountVolume(bsdName.c_str())) error = kMirovaneErrVolumeUnmountFailed;
  if (error == 0) {
    ChangeState([](VolumeState* state) { SetVolumeUnmounting(state, 0); });
    if (raid) (void)driver->SendDriverObjectCommand(id, kDriverObjectClearVolumeIOCounters, 0);
    // Name and order change at once, as if the watcher had reported them.
    list_->HandleVolumeChangedEvent(
        MakeVolumeChangedEvent(bsdName, newName, "", format, false, false, ReturnTotalBytes()));
    optimization_ = request.optimization;
    ChangeState([](VolumeState* state) { SetVolumeCreatingFileSystem(state, 1); });
    progress_ = 50;
    list_->LockList();
    InvalidateMountPoint();
    list_->UnlockList();
    if (!fileSystem->CreateFileSystem(bsdName.c_str(), newName.c_str(), request.format,
                                      request.journaled, request.optimization)) {
      error = kMirovaneErrFileSystemFailed;
    }
    ChangeState([](VolumeState* state) { SetVolumeCreatingFileSystem(state, 0); });
  }
  if (error == 0) {
    *loggedName = newName;
    if (raid) {
      (void)driver->ChangeVolumeNameAndInfo(id, newName.c_str(), kChangeVolumeNameFormatAndOptimization,
                                            request.format, request.optimization);
    }
    ChangeState([](VolumeState* state) { SetVolumeMounting(state, 1); });
    progress_ = 75;
    if (!fileSystem->MountVolume(bsdName.c_str())) error = kMirovaneErrFileSystemFailed;
  }
  if (error == 0) {
    progress_ = 85;
    if (!fileSystem->ChangeVolumeOwnership(bsdName.c_str())) error = kMirovaneErrFileSystemFailed;
    ChangeState([](VolumeState* state) { SetVolumeMounting(state, 0); });
  }
  return error;
}

int32_t TVolume::SplitMirrorThread(const SplitMirrorRec& request) {
  TFileSystemCommands* fileSystem = services().fileSystem;
  TDriverInterface* driver = services().driver;
  const uint32_t count = request.diskCount <= kMaxMembers ? request.diskCount : 0;
  DriverSplitMirrorRec split{};
  bool disksListed = count > 0;
  list_->LockLists();
  const std::string bsdName = bsd_name_;
  const std::string name = name_;
  const uint64_t totalBytes = ReturnTotalBytes();
  const VolumeState stateBefore = state_.load();
  for (uint32_t i = 0; i < count; ++i) {
    TDriverObject* disk = FindDisk(request.disks[i]);
    if (disk == nullptr) {
      disksListed = false;
    } else {
      SetDriverBSDName(split.bsdNames[i], disk->ReturnBSDName());
    }
  }
  list_->UnlockLists();
  const bool missingSecondary = IsMirrorMissingSecondaryDisk(&stateBefore) != 0;
  const std::string newName = RequestText(request.volumeName);
  const bool rename = newName != name;
  const bool newIsMirror = count > 1 || request.keepAsMirror != 0;
  const MVUID id = ReturnVolumeID();
  split.volumeID = id;
  split.newVolumeID = GetNewMVUID();
  split.keepAsMirror = request.keepAsMirror;
  split.diskCount = count;

  progress_ = 0;
  ChangeState([](VolumeState* state) { SetVolumeSplitMirror(state, 1); });
  int32_t error = 0;
  if (!disksListed || !DeviceStillCarriesVolume(bsdName)) error = kMirovaneErrNotFound;
  if (error == 0 && request.unmountFirst) {
    ChangeState([](VolumeState* state) {
      SetVolumeSplitMirror(state, 0);
      SetVolumeUnmounting(state, 1);
    });
  }
  if (error == 0) {
    progress_ = 10;
    ::sync();
    if (!SynchronizeCache()) error = kMirovaneErrNotFound;
  }
  bool unmounted = false;
  if (error == 0) {
    progress_ = 20;
    if (request.unmountFirst) {
      unmounted = fileSystem->UnmountVolume(bsdName.c_str());
      if (!unmounted) error = kMirovaneErrVolumeUnmountFailed;
      ChangeState([](VolumeState* state) {
        SetVolumeSplitMirror(state, 1);
        SetVolumeUnmounting(state, 0);
      });
    }
  }
  if (error == 0) {
    progress_ = 40;
    if (driver->SplitMirrorVolume(split) != noErr) error = kMirovaneErrNotFound;
  }
  if (error == 0) {
    list_->LockLists();
    for (uint32_t i = 0; i < count; ++i) (void)DeleteVolumePartition(request.disks[i]);
    list_->UnlockLists();
    progress_ = 50;
  }
  // The driver has split already: a failure from here on is reported all the same.
  if (error == 0 && !request.keepAsMirror && !missingSecondary &&
      RemoveMissingSecondaryDisks() != noErr) {
    error = kMirovaneErrNotFound;
  }
  progress_ = 60;
  if (unmounted) (void)fileSystem->MountVolume(bsdName.c_str());
  char newBSDName[kDriverBSDNameBytes] = {};
  if (error == 0) {
    VolumePartitionStatusRec status{};
    status.volumeID.set(split.newVolumeID);
    std::memcpy(status.volumeName, newName.data(), std::min(newName.size(), sizeof status.volumeName - 1));
    status.raidLevel.set(static_cast<uint32_t>(newIsMirror ? kRAIDLevelMirror : kRAIDLevelNone));
    status.partitionSize.set(totalBytes);
    status.memberCount = static_cast<uint8_t>(count);
    status.volumeFormat.set(ReturnFormat());
    status.optimization.set(ReturnOptimization());
    for (uint32_t i = 0; i < count; ++i) {
      VolumeState state = 0;
      if (newIsMirror) {
        if (i == 0) {
          SetMirrorPrimaryDisk(&state, 1);
        } else {
          SetMirrorSecondaryDisk(&state, 1);
        }
      }
      status.partitionState.set(state);
      status.memberIndex = static_cast<uint8_t>(i);
      (void)list_->AddMirovaneVolumePartitionOnDisk(status, request.disks[i]);
    }
    for (int attempt = 0; attempt < kNewVolumeNameWaits; ++attempt) {
      if (driver->GetBSDNameForVolumeID(split.newVolumeID, newBSDName) != noErr) break;
      if (newBSDName[0] != '\0') break;
      if (ReturnThreadControl()->SleepAndTestForCancel(1)) break;
    }
    if (newBSDName[0] == '\0') error = kMirovaneErrNotFound;
  }
  progress_ = 80;
  if (error == 0 && rename) {
    (void)fileSystem->MountVolume(newBSDName);
    if (!fileSystem->RenameVolume(newBSDName, newName.c_str())) error = kMirovaneErrNotFound;
  }
  // Cleared however the split ended, so the volume never shows a split that is over.
  ChangeState([](VolumeState* state) { SetVolumeSplitMirror(state, 0); });
  if (error != 0) LogEvent(kCmdSplitMirror, error, name);
  return error;
}

int32_t TVolume::ConvertReadOnlySecondaryThread(const ConvertReadOnlySecondaryRec& request) {
  TFileSystemCommands* fileSystem = services().fileSystem;
  TDriverInterface* driver = services().driver;
  list_->LockLists();
  const std::string bsdName = bsd_name_;
  const std::string name = name_;
  const bool firstSlotListed = slot_present_[0] && FindDisk(slot_disk_[0]) != nullptr;
  list_->UnlockLists();
  int32_t error = 0;
  // Splitting off moves the first member's disk to the other volume: there must be one.
  if (request.splitOff && !firstSlotListed) error = kMirovaneErrNotFound;
  if (error == 0 && !fileSystem->UnmountVolume(bsdName.c_str())) error = kMirovaneErrVolumeUnmountFailed;
  DriverConvertReadOnlySecondaryOutputRec result{};
  if (error == 0) {
    DriverConvertReadOnlySecondaryInputRec input{};
    input.volumeID = ReturnVolumeID();
    input.splitOff = request.splitOff;
    input.option = request.option;
    input.convertToNonRAID = request.convertToNonRAID;
    if (driver->ConvertReadOnlySecondary(input, &result) != noErr) error = kMirovaneErrNotFound;
  }
  if (error == 0 && request.splitOff) {
    if (!list_->MoveFirstMemberToVolume(this, result.volumeID, result.memberIndex)) {
      error = kMirovaneErrNotFound;
    }
    // This volume may be gone now; the list destroys it only after this thread.
    list_->RequestListValidation();
  } else if (error == 0) {
    list_->LockLists();
    ForceMemberStateReading();
    list_->UnlockLists();
    (void)fileSystem->MountVolume(bsdName.c_str());
    if (request.convertToNonRAID) SetRAIDLevel(kRAIDLevelNone);
  }
  if (error != 0) LogEvent(kCmdConvertReadOnlySecondary, error, name);
  return error;
}

int32_t TVolume::SetJournalingThread(bool on) {
  TFileSystemCommands* fileSystem = services().fileSystem;
  list_->LockList();
  const std::string bsdName = bsd_name_;
  const std::string name = name_;
  const bool mountedAlready = mount_point_[0] != '\0';
  list_->UnlockList();
  progress_ = 0;
  ChangeState([](VolumeState* state) { SetVolumeMounting(state, 1); });
  // A volume that is mounted is not mounted again: the watcher would report it once
  // more with what it read before the change below, and that report, handled after
  // this thread ends, would undo the journaled flag it sets. A mount this thread asks
  // for is reported before WaitForMountPoint returns.
  bool ok = mountedAlready || fileSystem->MountVolume(bsdName.c_str());
  // The main thread records the mount point from the watcher's events.
  const std::string mountPoint = ok ? WaitForMountPoint() : std::string();
  ok = ok && !mountPoint.empty();
  ChangeState([](VolumeState* state) { SetVolumeMounting(state, 0); });
  progress_ = 25;
  if (ok) {
    ChangeState([on](VolumeState* state) {
      if (on) {
        SetVolumeEnablingJournaling(state, 1);
      } else {
        SetVolumeDisablingJournaling(state, 1);
      }
    });
    ok = on ? fileSystem->EnableJournaling(mountPoint.c_str())
            : fileSystem->DisableJournaling(mountPoint.c_str());
    ChangeState([](VolumeState* state) {
      SetVolumeEnablingJournaling(state, 0);
      SetVolumeDisablingJournaling(state, 0);
    });
  }
  int32_t error = 0;
  if (ok) {
    journaled_ = on;
    information_changed_ = true;
  } else {
    error = on ? kMirovaneErrJournalingOnFailed : kMirovaneErrJournalingOffFailed;
    LogEvent(kCmdSetJournaling, error, name);
  }
  return error;
}
