// The volume commands of the application protocol. Each answers one reply word:
// routine outcomes (a busy volume, a refusal, a stale reference, a short payload)
// travel in it with result 0; only a fault of the exchange itself (memory
// exhausted) is a non-zero result.

#include <cstring>
#include <vector>

#include "platform/host.h"
#include "tool/disks/disk_commands.h"
#include "tool/disks/volume_barrier.h"
#include "tool/driver/driver_install.h"
#include "tool/driver/driver_interface.h"
#include "tool/model/bsd_name.h"
#include "tool/volumes/volume.h"
#include "tool/volumes/volume_list.h"

namespace {

// The bytes a command's own data must hold at least; -1 for commands a volume does
// not take.
int32_t MinimumPayload(ApplicationCommandID command) {
  // For ConvertToMirror and AddSecondaryDisks, 4 covers only the disk count; AddSecondaryDisks
  // checks the references after it against payloadLength.
  switch (command) {
    case kCmdDeleteVolume:
    case kCmdUninstallDriverOnVolume:
    case kCmdMountVolume:
    case kCmdClearVolumeIOCounters:
    case kCmdConvertToNonRAID:
    case kCmdRebuildVolume:
    case kCmdDriverObjectCommand3:
    case kCmdRemoveMissingSecondaryDisks:
    case kCmdTestForRelatedVolume:
    case kCmdCancelVolumeCommand:
      return 0;
    case kCmdInstallDriverOnVolume:
      return sizeof(DriverPrefsRec);
    case kCmdEraseVolume:
      return sizeof(EraseVolumeRec);
    case kCmdConvertToMirror:
    case kCmdAddSecondaryDisks:
      return 4;
    case kCmdSetPrimaryDisk:
      return sizeof(DriverObjectRef);
    case kCmdSplitMirror:
      return sizeof(SplitMirrorRec);
    case kCmdConvertReadOnlySecondary:
      return sizeof(ConvertReadOnlySecondaryRec);
    case kCmdSetJournaling:
      return 1;
    case kCmdSetOptimization:
      return 4;
    default:
      return -1;
  }
}

// Compares every pair, which is cheap for the 16 references at most that callers pass.
bool HasDuplicates(const DriverObjectRef* refs, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) {
    for (uint32_t j = i + 1; j < count; ++j) {
      if (refs[i] == refs[j]) return true;
    }
  }
  return false;
}

}  // namespace

OSErr TVolume::HandleCommand(ApplicationCommandID command, const DriverObjectCmdParamsRec* params,
                             uint32_t paramsLength, void* reply, uint32_t, uint32_t* replyLength) {
  // Set first so every early return carries a word; the result is noErr for everything except
  // memFullErr.
  SetReplyWord(reply, replyLength, kMirovaneNoError);
  const int32_t minimum = MinimumPayload(command);
  if (minimum < 0 || params == nullptr || !ParamsHold(paramsLength, static_cast<uint32_t>(minimum))) {
    SetReplyWord(reply, replyLength, paramErr);
    return noErr;
  }
  // The command's own data starts after the object reference that heads the parameters.
  const uint8_t* payload = reinterpret_cast<const uint8_t*>(params) + sizeof(DriverObjectRef);
  const uint32_t payloadLength = paramsLength - static_cast<uint32_t>(sizeof(DriverObjectRef));

  // removed_ is guarded by the volume list's lock, so it is read under that lock only.
  list_->LockList();
  const bool gone = removed_;
  list_->UnlockList();
  if (gone) {
    SetReplyWord(reply, replyLength, kMirovaneErrNotFound);
    return noErr;
  }
  // A volume that is being worked on takes no other command: its thread's parameters
  // and the operation's undo values stay as they are. Asking whether it is related
  // and cancelling the driver's own work stay possible.
  if (IsBusy() && command != kCmdTestForRelatedVolume && command != kCmdCancelVolumeCommand) {
    SetReplyWord(reply, replyLength, paramErr);
    return noErr;
  }

  int32_t word = kMirovaneNoError;
  switch (command) {
    case kCmdDeleteVolume:
      word = DeleteVolume();
      break;
    case kCmdInstallDriverOnVolume: {
      DriverPrefsRec preferences;
      std::memcpy(&preferences, payload, sizeof preferences);
      word = InstallDriverOnVolume(preferences);
      break;
    }
    case kCmdUninstallDriverOnVolume:
      word = UnistallDriverOnVolume();
      break;
    case kCmdEraseVolume:
    case kCmdSplitMirror:
    case kCmdConvertReadOnlySecondary:
    case kCmdSetJournaling:
      word = StartThreadCommand(command, payload, payloadLength);
      break;
    // Mount's outcome is not passed on; the word stays kMirovaneNoError.
    case kCmdMountVolume:
      (void)Mount();
      break;
    case kCmdClearVolumeIOCounters:
      word = SendObjectCommand(kDriverObjectClearVolumeIOCounters, 0);
      break;
    case kCmdConvertToMirror:
    case kCmdAddSecondaryDisks:
      word = AddSecondaryDisks(payload, payloadLength);
      break;
    case kCmdConvertToNonRAID:
      word = ConvertToNonRAID();
      break;
    case kCmdRebuildVolume:
      word = SendObjectCommand(kDriverObjectRebuildMirror, 0);
      break;
    case kCmdSetPrimaryDisk: {
      DriverObjectRef disk;
      std::memcpy(&disk, payload, sizeof disk);
      word = SetPrimaryDisk(disk);
      break;
    }
    case kCmdDriverObjectCommand3:
      // This command alone is sent to the driver with parameter 1; the others sent through
      // SendObjectCommand use 0.
      word = SendObjectCommand(kDriverObjectCommand3, 1);
      break;
    case kCmdRemoveMissingSecondaryDisks:
      word = RemoveMissingSecondaryDisks();
      break;
    case kCmdTestForRelatedVolume:
      word = TestForRelatedVolume();
      break;
    case kCmdSetOptimization: {
      uint32_t optimization;
      std::memcpy(&optimization, payload, sizeof optimization);
      word = SetOptimization(optimization);
      break;
    }
    case kCmdCancelVolumeCommand:
      word = SendObjectCommand(kDriverObjectCancel, 0);
      break;
    default:
      word = paramErr;
      break;
  }
  SetReplyWord(reply, replyLength, word);
  // Only memory exhaustion becomes a non-zero result; every other outcome travels in the word.
  return word == memFullErr ? memFullErr : noErr;
}

int32_t TVolume::StartDiskThreads(ApplicationCommandID command, const DriverObjectRef* disks,
                                  uint32_t count) {
  // The volume is in transition already; any way out of here that starts nothing
  // ends the operation again, putting back what it changed.
  const DriverObjectRef self = ReturnObjectRef();
  int32_t word = kMirovaneNoError;
  // The remounter records every volume's mount state. A volume being deleted is left out of
  // remounting, while for other commands it is included. The barrier, sized to the disk count,
  // takes ownership of the remounter before the disk list starts one thread per disk.
  std::unique_ptr<TVolumeRemounter> remounter = list_->CreateRemounter();
  std::shared_ptr<TVolumeBarrier> barrier;
  // A failed creation counts as memory exhausted, which HandleCommand passes on as its result.
  if (!remounter) word = memFullErr;
  if (word == kMirovaneNoError) {
    remounter->SaveVolumeMountStates();
    if (command == kCmdDeleteVolume) {
      remounter->ExcludeVolume(ReturnVolumeID());
    } else {
      remounter->IncludeVolume(ReturnVolumeID());
    }
    barrier = TVolumeBarrier::Create(count, std::move(remounter));
    if (!barrier) word = memFullErr;
  }
  if (word == kMirovaneNoError) {
    TDiskListPort* diskList = services().disks;
    word = diskList != nullptr ? diskList->StartVolumeDiskThreads(command, self, disks, count, barrier)
                               : int32_t{paramErr};
  }
  if (word != kMirovaneNoError) list_->FinishVolumeOperation(self, false);
  return word;
}

int32_t TVolume::DeleteVolume() {
  std::vector<DriverObjectRef> disks;
  // Both locks are held while the members are collected and the undo values are saved. Setting the
  // transition before unlocking makes IsBusy refuse other commands, and the disk threads are
  // started only after the locks are dropped.
  list_->LockLists();
  int32_t word = kMirovaneNoError;
  try {
    // Copying the cached references can throw bad_alloc, which becomes memFullErr.
    disks = ReturnCachedRefs();
  } catch (const std::bad_alloc&) {
    word = memFullErr;
  }
  // A volume with no cached disk gets paramErr, and nothing on it changes.
  if (word == kMirovaneNoError && disks.empty()) word = paramErr;  // no member on any disk
  if (word == kMirovaneNoError) {
    saved_raid_level_ = raid_level_.load();
    saved_member_count_ = member_count_;
    SetInTransition(true);
  }
  list_->UnlockLists();
  if (word != kMirovaneNoError) return word;
  return StartDiskThreads(kCmdDeleteVolume, disks.data(), static_cast<uint32_t>(disks.size()));
}

int32_t TVolume::AddSecondaryDisks(const uint8_t* payload, uint32_t payloadLength) {
  uint32_t count = 0;
  std::memcpy(&count, payload, sizeof count);
  // The data is a 4-byte count followed by that many references. Example: count 3 with room for
  // only 2 references gives (payloadLength - 4) / size = 2 < 3, so paramErr.
  if (count < 1 || count > kMaxVolumeMembers || (payloadLength - 4) / sizeof(DriverObjectRef) < count) {
    return paramErr;
  }
  DriverObjectRef disks[kMaxVolumeMembers];
  std::memcpy(disks, payload + 4, count * sizeof(DriverObjectRef));
  if (HasDuplicates(disks, count)) return paramErr;
  list_->LockLists();
  const int32_t level = raid_level_.load();
  int32_t word = kMirovaneNoError;
  // Only a volume of this system, single or mirrored, takes secondaries, and no
  // more than the 16 members a volume can hold.
  if (!IsMirovane() || (level != kRAIDLevelNone && level != kRAIDLevelMirror) ||
      member_count_ + count > kMaxMembers) {
    word = paramErr;
  }
  for (uint32_t i = 0; i < count && word == kMirovaneNoError; ++i) {
    // A disk that already holds one of the volume's members rejects the whole request.
    if (HoldsMemberOn(disks[i])) word = paramErr;
  }
  if (word == kMirovaneNoError) {
    saved_raid_level_ = level;
    saved_member_count_ = member_count_;
    // The count is raised before the threads start; FinishOperation restores the saved count on
    // failure. Example: 1 member plus 2 disks gives 3, which must stay at or below 16.
    member_count_ += count;
    information_changed_ = true;
    SetInTransition(true);
  }
  list_->UnlockLists();
  if (word != kMirovaneNoError) return word;
  // Both commands reach the disks as 58: a volume that is not yet a mirror becomes one.
  return StartDiskThreads(kCmdConvertToMirror, disks, count);
}

int32_t TVolume::StartThreadCommand(ApplicationCommandID command, const uint8_t* payload,
                                    uint32_t) {
  size_t bytes = 0;
  switch (command) {
    case kCmdEraseVolume:
      bytes = sizeof(EraseVolumeRec);
      break;
    case kCmdSplitMirror: {
      SplitMirrorRec request;
      std::memcpy(&request, payload, sizeof request);
      const uint32_t count = request.diskCount;
      // The count must be 1 to kMaxVolumeMembers with no reference repeated.
      if (count < 1 || count > kMaxVolumeMembers || HasDuplicates(request.disks, count)) return paramErr;
      TDiskListPort* diskList = services().disks;
      for (uint32_t i = 0; i < count; ++i) {
        // Each disk must have a BSD name in the disk list; an unknown disk, or no disk list at
        // all, answers not found.
        if (diskList == nullptr || diskList->ReturnDiskBSDName(request.disks[i]).empty()) {
          return kMirovaneErrNotFound;
        }
      }
      // Only a mirror of this system splits, and only when every listed disk holds one of its
      // members.
      list_->LockList();
      bool members = IsMirovane() && raid_level_.load() == kRAIDLevelMirror;
      for (uint32_t i = 0; i < count && members; ++i) members = HoldsMemberOn(request.disks[i]);
      list_->UnlockList();
      if (!members) return paramErr;
      bytes = sizeof(SplitMirrorRec);
      break;
    }
    case kCmdConvertReadOnlySecondary:
      bytes = sizeof(ConvertReadOnlySecondaryRec);
      break;
    case kCmdSetJournaling:
      bytes = 1;
      break;
    default:
      return paramErr;
  }
  HelperThreadRec& record = helper_record();
  // The helper record is zeroed and then takes the command and exactly the bytes of that command's
  // record; for journaling that is one byte. A thread that fails to start answers paramErr.
  std::memset(&record, 0, sizeof record);
  record.command = command;
  std::memcpy(record.params, payload, bytes);
  return StartHelperThread() == noErr ? int32_t{kMirovaneNoError} : int32_t{paramErr};
}

int32_t TVolume::InstallDriverOnVolume(const DriverPrefsRec& preferences) {
  // The mount point is copied under the lock. The install and the read-back of the installed
  // version run unlocked, and the version is stored under the lock again.
  list_->LockList();
  const std::string mountPoint = mount_point_;
  list_->UnlockList();
  // An empty mount point would make the target the running system's own folder.
  if (mountPoint.empty()) return kMirovaneErrNotFound;
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return paramErr;
  const std::string folder = list_->ReturnToolFolder();
  const OSErr result = driver->InstallDriver(&preferences, mountPoint.c_str(), 0, folder.c_str());
  // The driver's error becomes the reply word, and the cached version is left unchanged.
  if (result != noErr) return result;
  const NumVersion installed = ReadInstalledDriverVersion(mountPoint);
  list_->LockList();
  driver_version_ = installed;
  information_changed_ = true;
  list_->UnlockList();
  return kMirovaneNoError;
}

// The target is the bundle folder below the mount point's extensions folder. It is removed only
// when it exists; a skipped or failed removal still answers no error and keeps the cached version.
int32_t TVolume::UnistallDriverOnVolume() {
  list_->LockList();
  std::string path = mount_point_;
  list_->UnlockList();
  // Without a mount point the path would be relative: removed in the tool's folder.
  if (path.empty()) return kMirovaneErrNotFound;
  if (path.back() != '/') path += '/';
  path += std::string(kExtensionsBelowMountPoint) + "/" + kDriverBundleName;
  if (path.size() >= kInstallPathLimit) return paramErr;
  platform::Host* host = services().host;
  TFileSystemCommands* fileSystem = services().fileSystem;
  if (host == nullptr || fileSystem == nullptr) return paramErr;
  if (platform::MachinePathExists(*host, path) && fileSystem->RemoveDirectory(path.c_str())) {
    list_->LockList();
    driver_version_ = NumVersion{};
    information_changed_ = true;
    list_->UnlockList();
  }
  return kMirovaneNoError;
}

int32_t TVolume::SetOptimization(uint32_t optimization) {
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return paramErr;
  const OSErr result = driver->SetVolumeOptimization(ReturnVolumeID(), optimization);
  if (result != noErr) return result;
  // The cached value changes only after the driver accepts it.
  optimization_ = optimization;
  information_changed_ = true;
  return kMirovaneNoError;
}

// The disk is named to the driver by its BSD name; a disk the list cannot name answers not found.
int32_t TVolume::SetPrimaryDisk(const DriverObjectRef& disk) {
  TDiskListPort* disks = services().disks;
  const std::string name = disks != nullptr ? disks->ReturnDiskBSDName(disk) : std::string();
  if (name.empty()) return kMirovaneErrNotFound;
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return paramErr;
  return driver->SetMirrorPrimaryDisk(ReturnVolumeID(), name.c_str());
}

int32_t TVolume::TestForRelatedVolume() {
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return paramErr;
  Boolean related = 0;
  const OSErr result = driver->TestForRelatedVolume(ReturnVolumeID(), &related);
  if (result != noErr) return result;
  // A related volume answers no error; otherwise the word is kMirovaneErrNotRelated.
  return related ? int32_t{kMirovaneNoError} : int32_t{kMirovaneErrNotRelated};
}

int32_t TVolume::SendObjectCommand(uint32_t command, uint32_t parameter) {
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return paramErr;
  return driver->SendDriverObjectCommand(ReturnVolumeID(), command, parameter);
}

OSErr TVolume::Mount() {
  list_->LockList();
  // The BSD name is copied under the lock. The mount's result is ignored, so this returns noErr
  // even when nothing was mounted.
  const std::string bsdName = bsd_name_;
  list_->UnlockList();
  if (!bsdName.empty() && services().fileSystem != nullptr) {
    (void)services().fileSystem->MountVolume(bsdName.c_str());
  }
  return noErr;
}

OSErr TVolume::RemoveMissingSecondaryDisks() {
  TDriverInterface* driver = services().driver;
  if (driver == nullptr) return paramErr;
  const MVUID id = ReturnVolumeID();
  // The driver drops the missing disks first and then reports the disks still loaded. Any driver
  // error ends the call before the slots are touched.
  OSErr result = driver->SendDriverObjectCommand(id, kDriverObjectRemoveMissingDisks, 1);
  DriverVolumeLoadedDiskListRec loaded{};
  if (result == noErr) result = driver->GetVolumeLoadedDiskList(id, &loaded);
  if (result != noErr) return result;

  list_->LockLists();
  // The count is taken before the slots are cleared and is capped at 16. It becomes both the
  // member count and the present count. Example: 3 members with 2 present leaves 2 slots, refilled
  // in the order of the loaded list.
  const uint32_t count = members_present_ <= kMaxMembers ? members_present_ : kMaxMembers;
  for (uint32_t slot = 0; slot < kMaxMembers; ++slot) {
    // Each slot is emptied directly rather than through ClearSlot, since members_present_ is set
    // afterwards and needs no decrement.
    if (slot_present_[slot] && !(slot_disk_[slot] == DriverObjectRef{})) UnlinkDisk(slot_disk_[slot]);
    slot_present_[slot] = false;
    slot_disk_[slot] = {};
    slot_state_[slot] = 0;
  }
  member_count_ = count;
  members_present_ = count;
  TDriverObjectList* disks = services().diskList;
  // Slots 0 up to count - 1 are marked present before any disk is found for them. The
  // HoldsMemberOn check keeps one disk from filling two slots.
  for (uint32_t slot = 0; slot < count; ++slot) {
    slot_present_[slot] = true;
    char name[kBSDNameBytes + 1];
    CopyFieldText(name, sizeof name, loaded.bsdNames[slot], sizeof loaded.bsdNames[slot]);
    StripOffPartitionCharacters(name);
    TDriverObject* disk =
        disks != nullptr && name[0] != '\0' ? disks->FindObjectWithBSDName(name, nullptr) : nullptr;
    // A name the list does not know leaves the slot without a disk.
    if (disk != nullptr && !HoldsMemberOn(disk->ReturnObjectRef())) {
      slot_disk_[slot] = disk->ReturnObjectRef();
      LinkDisk(disk);
    }
  }
  // With the slots rebuilt, the member states are read again, the missing bits are recomputed and
  // the connection records are rebuilt, all still under both locks.
  information_changed_ = true;
  SetConnectionsChanged();
  ForceMemberStateReading();
  UpdateVolumeState();
  UpdateConnectionRecs();
  list_->UnlockLists();
  return noErr;
}

OSErr TVolume::ConvertToNonRAID() {
  // Missing secondaries are removed first. Any error from that step or from the conversion returns
  // before the model changes.
  OSErr result = RemoveMissingSecondaryDisks();
  TDriverInterface* driver = services().driver;
  if (result == noErr) {
    result = driver->SendDriverObjectCommand(ReturnVolumeID(), kDriverObjectConvertToNonRAID, 1);
  }
  if (result != noErr) return result;
  list_->LockLists();
  // The state reading has to come before the level changes, because SetMirrorRefCount queries the
  // driver only while the level is still mirror.
  ForceMemberStateReading();
  raid_level_ = kRAIDLevelNone;
  ChangeState([](VolumeState* state) { ClearAllMirrorBits(state); });
  information_changed_ = true;
  list_->UnlockLists();
  return noErr;
}

// Opens the raw device path read-only and asks it to flush its cache. It returns false when the
// volume has no BSD name, there is no host, the open fails, or the flush returns non-zero.
bool TVolume::SynchronizeCache() {
  list_->LockList();
  const std::string path = bsd_pathname_;
  const bool named = bsd_name_[0] != '\0';
  list_->UnlockList();
  platform::Host* host = services().host;
  if (!named || host == nullptr) return false;
  std::unique_ptr<platform::RawDevice> device = host->raw_devices().Open(path, platform::kBsdOpenReadOnly);
  return device != nullptr && device->SynchronizeCache() == 0;
}
