/*
 * A disk of the model: it copies identity from the appearance record, keeps its partition list,
 * answers application commands by writing a reply buffer, and runs long work on a single helper
 * thread. Each Start method and HandleCommand refuses while the thread is busy, clears the shared
 * helper record, fills its parameters, and only then starts the thread; HelperThreadDispatch reads
 * the command, parameters, target volume and barrier back from those fields. The barrier shared
 * with other members of a set is read and written only under barrier_mutex_, and is cleared when a
 * start fails or when the thread ends.
 */
#include "tool/disks/disk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "tool/disks/volume_barrier.h"
#include "tool/driver/driver_interface.h"
#include "tool/model/driver_object_list.h"
#include "tool/model/user_event_log.h"

namespace {

// Copies at most 63 characters of a fixed field that may lack its terminator.
void CopyText(char (&to)[64], const char* from, size_t fromBytes) {
  // The length bound is the smaller of the field and 63, so a 128-byte field with no terminator
  // copies 63 characters and a full 32-byte field copies all 32.
  const size_t n = strnlen(from, std::min<size_t>(fromBytes, sizeof(to) - 1));
  std::memcpy(to, from, n);
  to[n] = '\0';
}

}  // namespace

TDisk::TDisk(const char* bsdName, const ModelServices& services)
    : TDriverObject(bsdName), services_(services) {
  ident_.busType = static_cast<BusType>(4);
  SetPeerList(services.volumeList);
}

// Cancelling first fails any barrier this disk still holds, so the other members are not left
// waiting on it.
TDisk::~TDisk() { TDisk::Cancel(); }

OSErr TDisk::Initialize(const DiskAppearedRec& record, Boolean multiLUN) {
  OSErr result = TDriverObject::Initialize(record.size);
  if (result != noErr) return result;
  // Until a partition map is read, the whole disk counts as free.
  free_bytes_ = record.size;
  // A block size the watcher could not read (or a hostile one) falls back to 512.
  sector_size_ = record.blockSize >= 512 && record.blockSize <= 65536 ? record.blockSize : 512;
  ident_ = record.ident;
  CopyText(device_location_, reinterpret_cast<const char*>(record.deviceLocation),
           sizeof(record.deviceLocation));
  CopyText(vendor_text_, record.vendorText, sizeof(record.vendorText));
  CopyText(identity_text_, record.identityText, sizeof(record.identityText));
  wwn_flag_ = record.isWWN ? 1 : 0;
  multi_lun_ = multiLUN != 0;
  // A disk whose info thread cannot start reports that error from Initialize.
  return StartThread(kCmdGetDiskInfo);
}

void TDisk::AddPartition(const char* bsdName, uint64_t size) {
  if (bsdName == nullptr) return;
  // The name is cut to 16 characters and the 17th byte keeps it terminated, so later 16-character
  // comparisons match what was stored.
  char name[17] = {};
  std::memcpy(name, bsdName, strnlen(bsdName, 16));
  // A second event for a listed partition only updates its size, so names stay unique in the list.
  for (PartitionRec& rec : partitions_) {
    if (std::strcmp(rec.bsdName, name) == 0) {
      rec.size = size;
      return;
    }
  }
  PartitionRec rec{};
  std::memcpy(rec.bsdName, name, sizeof(name));
  // snprintf truncates the path to its field if the name is long.
  std::snprintf(rec.devicePath, sizeof(rec.devicePath), "/dev/%s", name);
  rec.size = size;
  try {
    partitions_.push_back(rec);
  } catch (const std::bad_alloc&) {
    // The partition stays unlisted; the next event for it tries again.
  }
}

void TDisk::RemovePartitionWithBSDName(const char* bsdName) {
  if (bsdName == nullptr) return;
  for (auto it = partitions_.begin(); it != partitions_.end(); ++it) {
    // Compares at most 16 characters, matching the truncation in AddPartition; the loop returns
    // right after the erase, before the iterator is used again.
    if (std::strncmp(it->bsdName, bsdName, 16) == 0) {
      partitions_.erase(it);
      return;
    }
  }
}

const TDisk::PartitionRec* TDisk::FindPartitionRec(const char* bsdName) const {
  if (bsdName == nullptr) return nullptr;
  for (const PartitionRec& rec : partitions_) {
    // The pointer points into the vector and is no longer valid after a later add or remove.
    if (std::strncmp(rec.bsdName, bsdName, 16) == 0) return &rec;
  }
  return nullptr;
}

void TDisk::FillInDiskRec(DiskRec* record) {
  record->object = ReturnObjectRef();
  record->connectionsIncluded = connection_recs_pending_ ? 1 : 0;
  record->statusRecVersion = status_version_;
  std::memcpy(record->deviceLocation, device_location_, sizeof(record->deviceLocation));
  std::memcpy(record->vendorProductRevision, vendor_text_, sizeof(record->vendorProductRevision));
  std::memcpy(record->identity, identity_text_, sizeof(record->identity));
  record->ident = ident_;
  record->driverType = driver_type_;
  record->preferredBlockSize = sector_size_;
  record->mapBlockSize = map_block_size_;
  record->totalBytes = ReturnTotalBytes();
  record->freeBytes = free_bytes_;
  record->largestFreeBytes = largest_free_;
  record->diskState = state_;
  record->progress = progress_;
  record->wwnFlag = wwn_flag_;
  record->rootFlag = root_flag_ ? 1 : 0;
  record->multiLUNFlag = multi_lun_ ? 1 : 0;
}

void TDisk::UpdateConnectionRecs() {
  // The base records are refreshed first, since the root flag is derived from them: the disk is
  // marked as holding the root when any volume connected to it is the root volume, and without a
  // volume list the flag is cleared.
  TDriverObject::UpdateConnectionRecs();
  bool root = false;
  if (TDriverObjectList* volumes = services_.volumeList) {
    for (const ConnectionRec& rec : ReturnConnectionRecs()) {
      TDriverObject* volume = volumes->FindObjectWithDriverObjectRef(&rec.connected, nullptr);
      if (volume != nullptr && volume->IsRootVolume()) {
        root = true;
        break;
      }
    }
  }
  root_flag_ = root;
}

OSErr TDisk::StartThread(ApplicationCommandID command) {
  if (IsBusy()) return paramErr;
  // The record shows the disk busy from the moment the command is taken, not only
  // once the new thread has run its first step.
  switch (command) {
    case kCmdGetDiskInfo:
      SetStep(kDiskReadingInfo, 50);
      break;
    case kCmdBlinkDisks:
      state_ = kDiskBlinking;
      break;
    case kCmdZeroDisk:
    case kCmdGetPartitionInfo:
      progress_ = 0;
      break;
    default:
      SetStep(kDiskUnmountingVolumes, 0);
      break;
  }
  // The command is stored before the thread starts, since the dispatch reads it from the record.
  helper_record().command = command;
  const OSErr result = StartHelperThread();
  // A thread that cannot start puts the record back to idle at 100, so the disk is not left shown
  // busy.
  if (result != noErr) SetStep(kDiskIdle, 100);
  return result;
}

OSErr TDisk::HandleCommand(ApplicationCommandID command, const DriverObjectCmdParamsRec* params,
                           uint32_t paramsLength, void* reply, uint32_t replyCapacity,
                           uint32_t* replyLength) {
  // Every outcome is reported in the reply word; the method itself returns noErr in each case.
  SetReplyWord(reply, replyLength, kMirovaneNoError);
  switch (command) {
    case kCmdGetDiskInfo:
    case kCmdInitializeDisk:
    case kCmdConvertDisk:
    case kCmdZeroDisk:
    case kCmdGetPartitionInfo: {
      // A running thread keeps its parameters: look before touching the record.
      if (IsBusy()) {
        SetReplyWord(reply, replyLength, paramErr);
        return noErr;
      }
      // The zero command needs its parameter block; it is checked before params is read.
      if (command == kCmdZeroDisk && !ParamsHold(paramsLength, sizeof(ZeroDiskHelperThreadRec))) {
        SetReplyWord(reply, replyLength, paramErr);
        return noErr;
      }
      HelperThreadRec& record = helper_record();
      std::memset(&record, 0, sizeof(record));
      // Only the first parameter is kept, reduced to 0 or 1.
      if (command == kCmdZeroDisk) record.params[0] = params->params[0] != 0 ? 1 : 0;
      if (StartThread(command) != noErr) SetReplyWord(reply, replyLength, paramErr);
      return noErr;
    }
    // Layout: bytes 0 to 3 the status, 4 to 7 the count, records from 8; with 3 records of S bytes
    // the whole reply is 8 + 3S, and a smaller capacity gets the count with a length of 8.
    case kCmdGetPartitionInfoResult: {
      // Word 0, the count, then the records; a reply too small for the records
      // carries the count alone, so the caller can ask again with room for them.
      std::vector<PartitionInfoRec> info;
      if (IsBusy() || !CopyPartitionInfo(&info)) {
        // A busy disk answers paramErr; partition info not yet read, or not copied, answers not
        // found.
        SetReplyWord(reply, replyLength, IsBusy() ? int32_t{paramErr} : int32_t{kMirovaneErrNotFound});
        return noErr;
      }
      const uint32_t count = static_cast<uint32_t>(info.size());
      auto* bytes = static_cast<uint8_t*>(reply);
      // Under 8 bytes only the status word is written.
      if (replyCapacity < 8) return noErr;
      std::memcpy(bytes + 4, &count, 4);
      *replyLength = 8;
      // Computed in 64 bits so a large count cannot wrap before the comparison with the capacity.
      const uint64_t whole = 8 + uint64_t{count} * sizeof(PartitionInfoRec);
      if (whole <= replyCapacity && count > 0) {
        std::memcpy(bytes + 8, info.data(), count * sizeof(PartitionInfoRec));
        *replyLength = static_cast<uint32_t>(whole);
      }
      return noErr;
    }
    case kCmdClearDiskIOCounters: {
      DriverBSDName name = {};
      // The name is copied bounded by the driver's name field and passed as a single entry.
      std::memcpy(name, ReturnBSDName(), strnlen(ReturnBSDName(), sizeof(name)));
      const OSErr result = services_.driver->ClearDiskIOAndErrorCounts(&name, 1);
      SetReplyWord(reply, replyLength, result);
      return noErr;
    }
    case kCmdCancelDiskCommand:
      Cancel();
      return noErr;
    default:
      SetReplyWord(reply, replyLength, paramErr);
      return noErr;
  }
}

std::shared_ptr<TVolumeBarrier> TDisk::CurrentBarrier() {
  // The pointer is copied under the lock, so the caller keeps its own share even if the field is
  // reset at the same time.
  std::lock_guard<std::mutex> lock(barrier_mutex_);
  return thread_barrier_;
}

OSErr TDisk::Cancel() {
  const std::shared_ptr<TVolumeBarrier> barrier = CurrentBarrier();
  // The other members undo their share at the next meeting instead of going on.
  if (barrier) barrier->Fail();
  TDriverObject::Cancel();
  progress_ = 100;
  return noErr;
}

bool TDisk::CopyPartitionInfo(std::vector<PartitionInfoRec>* out) {
  std::lock_guard<std::mutex> lock(info_mutex_);
  // Callers get false until the info thread has filled the list; a failed copy is also false,
  // which HandleCommand reports as not found.
  if (!partition_info_ready_) return false;
  try {
    *out = partition_info_;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

OSErr TDisk::StartCreateMember(const NewVolumeRec& request, const DriverObjectRef* members,
                               uint32_t memberCount,
                               const std::shared_ptr<TVolumeBarrier>& barrier) {
  if (IsBusy()) return paramErr;
  HelperThreadRec& record = helper_record();
  std::memset(&record, 0, sizeof(record));
  NewVolumePartitionRec rec{};
  // The record is built before the barrier is stored, so a refused request holds no share of it.
  if (!InitializeNewVolumePartitionRec(request, members, memberCount, &rec)) return paramErr;
  std::memcpy(record.params, &rec, sizeof(rec));
  {
    std::lock_guard<std::mutex> lock(barrier_mutex_);
    // Stored before the thread starts, since the dispatch reads it through CurrentBarrier.
    thread_barrier_ = barrier;
  }
  const OSErr result = StartThread(kCmdCreateVolume);
  if (result != noErr) {
    std::lock_guard<std::mutex> lock(barrier_mutex_);
    // A thread that did not start drops its share at once, or the barrier would outlive the
    // attempt.
    thread_barrier_.reset();
  }
  return result;
}

OSErr TDisk::StartVolumeAction(ApplicationCommandID command, const DriverObjectRef& volume,
                               const std::shared_ptr<TVolumeBarrier>& barrier) {
  if (IsBusy()) return paramErr;
  // Only these two commands take a volume; any other is refused before the record is touched.
  if (command != kCmdDeleteVolume && command != kCmdConvertToMirror) return paramErr;
  HelperThreadRec& record = helper_record();
  std::memset(&record, 0, sizeof(record));
  VolumeDiskActionRec action{};
  action.volume = volume;
  std::memcpy(record.params, &action, sizeof(action));
  // The dispatch reads the target volume from this field, not from the record.
  thread_volume_ = volume;
  {
    std::lock_guard<std::mutex> lock(barrier_mutex_);
    thread_barrier_ = barrier;
  }
  const OSErr result = StartThread(command);
  if (result != noErr) {
    std::lock_guard<std::mutex> lock(barrier_mutex_);
    thread_barrier_.reset();
  }
  return result;
}

OSErr TDisk::StartUpdateStatusRecords(const std::shared_ptr<TVolumeBarrier>& barrier) {
  if (IsBusy()) return paramErr;
  std::memset(&helper_record(), 0, sizeof(HelperThreadRec));
  {
    std::lock_guard<std::mutex> lock(barrier_mutex_);
    thread_barrier_ = barrier;
  }
  const OSErr result = StartThread(kCmdUpdateStatusRecords);
  if (result != noErr) {
    std::lock_guard<std::mutex> lock(barrier_mutex_);
    thread_barrier_.reset();
  }
  return result;
}

OSErr TDisk::StartBlinking(const std::shared_ptr<uint8_t[]>& buffer) {
  if (IsBusy()) return paramErr;
  std::memset(&helper_record(), 0, sizeof(HelperThreadRec));
  // The shared buffer stays alive for the blink thread and is released when the dispatch ends or
  // the start fails.
  blink_buffer_ = buffer;
  const OSErr result = StartThread(kCmdBlinkDisks);
  if (result != noErr) blink_buffer_.reset();
  return result;
}

bool TDisk::InitializeNewVolumePartitionRec(const NewVolumeRec& request,
                                            const DriverObjectRef* members, uint32_t memberCount,
                                            NewVolumePartitionRec* out) const {
  *out = NewVolumePartitionRec{};
  VolumePartitionStatusRec& status = out->status;
  status.volumeID.set(request.volumeID);
  status.raidLevel.set(static_cast<uint32_t>(request.raidLevel));
  status.volumeFormat.set(request.format);
  status.optimization.set(request.optimization);
  status.chunkSize.set(request.chunkSize);
  const size_t nameBytes = strnlen(request.volumeName, sizeof(request.volumeName) - 1);
  std::memcpy(status.volumeName, request.volumeName, nameBytes);
  status.memberCount = static_cast<uint8_t>(memberCount);
  out->journaled = request.journaled ? 1 : 0;

  const DriverObjectRef self = ReturnObjectRef();
  uint32_t index = 0;
  while (index < memberCount && !(members[index] == self)) ++index;
  if (index == memberCount) return false;
  status.memberIndex = static_cast<uint8_t>(index);
  uint64_t size = 0;
  VolumeState state = 0;
  switch (request.raidLevel) {
    case kRAIDLevelStripe:
      // A stripe splits the volume evenly: 3 GiB over 3 members gives each 1 GiB.
      size = request.volumeBytes / memberCount;
      break;
    case kRAIDLevelMirror:
      size = request.volumeBytes;
      // The first member of a mirror is marked primary and every other one secondary.
      if (index == 0) {
        SetMirrorPrimaryDisk(&state, true);
      } else {
        SetMirrorSecondaryDisk(&state, true);
      }
      break;
    case kRAIDLevelNone:
      size = request.volumeBytes;
      break;
    default:
      break;
  }
  status.partitionSize.set(size);
  status.partitionState.set(state);
  return true;
}

void TDisk::HelperThreadDispatch(HelperThreadRec* record) {
  // The local copy keeps a share of the barrier for the whole run, even after the field is reset
  // below.
  std::shared_ptr<TVolumeBarrier> barrier = CurrentBarrier();
  switch (record->command) {
    case kCmdGetDiskInfo:
      ReadDiskInfoThread();
      break;
    case kCmdInitializeDisk:
      InitializeDiskThread();
      break;
    case kCmdConvertDisk:
      ConvertDiskThread();
      break;
    case kCmdUpdateStatusRecords:
      UpdateStatusRecordsThread();
      break;
    case kCmdZeroDisk:
      ZeroDiskThread(record->params[0] != 0);
      break;
    case kCmdBlinkDisks:
      BlinkDiskThread();
      break;
    case kCmdGetPartitionInfo:
      GetPartitionInfoThread();
      break;
    case kCmdCreateVolume: {
      NewVolumePartitionRec rec;
      std::memcpy(&rec, record->params, sizeof(rec));
      CreateVolumeMemberThread(rec);
      break;
    }
    case kCmdDeleteVolume:
      DeleteVolumeMemberThread(thread_volume_);
      break;
    case kCmdConvertToMirror:
      AddMirrorSecondaryThread(kCmdConvertToMirror, thread_volume_);
      break;
    default:
      break;
  }
  // Every command, known or not, ends with the disk idle at 100 and its shared fields cleared.
  progress_ = 100;
  state_ = kDiskIdle;
  {
    std::lock_guard<std::mutex> lock(barrier_mutex_);
    thread_barrier_.reset();
  }
  blink_buffer_.reset();
  // The last share of the barrier may go here, after every other member left it.
  barrier.reset();
  // The thread reports itself done only after the state and shared pointers are reset.
  ReturnThreadControl()->SetThreadNotRunning();
}

void TDisk::TakeSpaceFrom(const TPartitionMap& map) {
  // Both free figures come from the partition map just read.
  free_bytes_ = map.ReturnFreeBytes();
  largest_free_ = map.ReturnSizeOfLargestFreePartition();
}

void TDisk::LogEvent(ApplicationCommandID command, const DriverObjectRef* first, int32_t error,
                     uint64_t value, const char* text) {
  // Without an event log the event is dropped; a missing first object is replaced by the disk
  // itself.
  if (services_.eventLog == nullptr) return;
  const DriverObjectRef self = ReturnObjectRef();
  services_.eventLog->AddEvent(command, first != nullptr ? first : &self, &self,
                               static_cast<MirovaneError>(error), value, text);
}
