/*
 * Keeps the tool's disks, ordered by identity, and turns watcher events into changes to that list.
 * A disk-appeared event creates, inserts and initialises a TDisk; a partition that arrives before
 * its disk waits in a bounded event cache until AddDisk attaches it. Disappeared events drop
 * cached events and remove partitions or whole disks. The list also answers the application's
 * blinking, create-volume and status-record commands by checking the member disks and starting
 * their helper threads, which share one TVolumeBarrier. When both locks are taken, the volume list
 * is always locked before the disk list.
 */
#include "tool/disks/disk_list.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "tool/disks/volume_barrier.h"
#include "tool/driver/driver_interface.h"
#include "tool/model/bsd_name.h"
#include "tool/model/mvuid.h"

namespace {

// Bus type signed, then bus number, id and LUN unsigned.
bool IdentLess(const DiskIdent& a, const DiskIdent& b) {
  // Bus types are compared as signed 32-bit values, so a bus type whose cast is negative sorts
  // before bus type 0.
  const auto ta = static_cast<int32_t>(a.busType), tb = static_cast<int32_t>(b.busType);
  if (ta != tb) return ta < tb;
  if (a.busNumber != b.busNumber) return a.busNumber < b.busNumber;
  if (a.id != b.id) return a.id < b.id;
  return a.lun < b.lun;
}

// The disk name of an event's BSD name, terminated.
void DiskNameOf(const SpotEventRec& event, char (&name)[17]) {
  // The name field is copied into a terminated 17-byte buffer before the partition characters are
  // stripped, so a partition event yields the name of its disk.
  CopyFieldText(name, sizeof(name), event.bsdName, sizeof(event.bsdName));
  StripOffPartitionCharacters(name);
}

// A command's reference count and the references after it, when the bytes hold them.
bool ReadRefArray(const uint8_t* bytes, uint32_t length, uint32_t* count,
                  const DriverObjectRef** refs) {
  // The layout is a 4-byte count followed by that many references.
  if (length < 4) return false;
  std::memcpy(count, bytes, 4);
  if (*count < 1 || *count > kMaxVolumeMembers) return false;
  // Dividing the remaining length, instead of multiplying the count, keeps the check free of
  // overflow. For example, with length 20 and 8-byte references, (20-4)/8 = 2, so a count of 2
  // passes and a count of 3 fails.
  if ((length - 4) / sizeof(DriverObjectRef) < *count) return false;
  *refs = reinterpret_cast<const DriverObjectRef*>(bytes + 4);
  return true;
}

}  // namespace

TDiskList::TDiskList(const ModelServices& services) : services_(services) {}

TDiskList::~TDiskList() {
  // This cancels the blinking disks and releases the list's share of the blink buffer before the
  // remaining threads are cancelled.
  StopDisksBlinking();
  // Every thread ends before any disk goes: a thread of one disk may be waiting
  // for another's at a barrier.
  CancelAllDisks();
}

OSErr TDiskList::Initialize() {
  try {
    // Reserving space up front means the first cached events do not allocate; a failure here is
    // reported before the base list initialises.
    event_cache_.reserve(16);
  } catch (const std::bad_alloc&) {
    return memFullErr;
  }
  return TDriverObjectList::Initialize();
}

void TDiskList::CancelAllDisks() {
  LockList();
  // The pointers are copied under the lock and each disk is cancelled after unlocking, so the wait
  // for each helper thread is not made while holding the list.
  std::vector<TDriverObject*> disks = ReturnArrayPtr();
  UnlockList();
  for (TDriverObject* disk : disks) disk->Cancel();
}

uint32_t TDiskList::ReturnDiskCount() {
  LockList();
  const auto count = static_cast<uint32_t>(ReturnArrayPtr().size());
  UnlockList();
  return count;
}

TDisk* TDiskList::ReturnDiskAtIndex(uint32_t index) {
  LockList();
  std::vector<TDriverObject*>& disks = ReturnArrayPtr();
  // An index past the end yields null rather than a disk.
  TDisk* disk = index < disks.size() ? static_cast<TDisk*>(disks[index]) : nullptr;
  UnlockList();
  return disk;
}

TDisk* TDiskList::FindDiskWithBSDName(const char* name, uint32_t* index) {
  if (name == nullptr) return nullptr;
  char disk[17] = {};
  // At most 16 characters are copied into the zeroed 17-byte buffer, so it stays terminated. The
  // name is then stripped so that a partition name finds its disk.
  std::memcpy(disk, name, strnlen(name, 16));
  StripOffPartitionCharacters(disk);
  unsigned long position = 0;
  LockList();
  auto* found = static_cast<TDisk*>(FindObjectWithBSDName(disk, &position));
  UnlockList();
  if (found != nullptr && index != nullptr) *index = static_cast<uint32_t>(position);
  return found;
}

// Marks every listed disk on the same bus type, bus number and id as multi-LUN, whatever its LUN.
// The result tells the caller that the new disk shares its target too.
Boolean TDiskList::CheckForMultiLUN(const DiskIdent& ident) {
  bool found = false;
  LockList();
  for (TDriverObject* object : ReturnArrayPtr()) {
    auto* disk = static_cast<TDisk*>(object);
    const DiskIdent& other = disk->Ident();
    if (other.busType == ident.busType && other.busNumber == ident.busNumber &&
        other.id == ident.id) {
      disk->SetMultiLUN();
      found = true;
    }
  }
  UnlockList();
  return found;
}

void TDiskList::HandleDiskAppearedEvent(const SpotEventRec& event) {
  char name[17];
  CopyFieldText(name, sizeof(name), event.bsdName, sizeof(event.bsdName));
  if (name[0] == '\0') return;
  const DiskAppearedRec& record = event.payload.diskAppeared;
  char diskName[17];
  std::memcpy(diskName, name, sizeof(diskName));
  StripOffPartitionCharacters(diskName);
  // A name is treated as a partition when the flag says so or when stripping changed the name.
  const bool isPartition = record.isPartition != 0 || std::strcmp(diskName, name) != 0;
  TDisk* disk = FindDiskWithBSDName(name, nullptr);
  // For a disk that is already listed, a partition is added to it and a repeated disk event is
  // ignored.
  if (disk != nullptr) {
    if (isPartition) disk->AddPartition(name, record.size);
    return;
  }
  if (isPartition) {
    // A partition whose disk is not yet listed waits here until AddDisk attaches it.
    AddEventRecToCache(event);
  } else {
    (void)AddDisk(name, record);
  }
}

OSErr TDiskList::AddDisk(const char* name, const DiskAppearedRec& record) {
  // This check runs before the insertion, so the new disk never matches itself.
  const Boolean multiLUN = CheckForMultiLUN(record.ident);
  auto* disk = new (std::nothrow) TDisk(name, services_);
  if (disk == nullptr) return memFullErr;
  // Insert first, so the information thread's volume updates find the disk listed.
  LockList();
  std::vector<TDriverObject*>& disks = ReturnArrayPtr();
  // The disk goes before the first listed disk whose identity is greater, and after any with an
  // equal identity. For example, with LUNs 0 and 2 listed, LUN 1 is inserted at index 1.
  size_t position = disks.size();
  for (size_t i = 0; i < disks.size(); ++i) {
    if (IdentLess(record.ident, static_cast<TDisk*>(disks[i])->Ident())) {
      position = i;
      break;
    }
  }
  OSErr result = InsertObject(disk, position);
  UnlockList();
  if (result != noErr) {
    // The disk was never listed, so it can be deleted directly.
    delete disk;
    return result;
  }
  // The cached partition events of this disk, in arrival order.
  for (auto it = event_cache_.begin(); it != event_cache_.end();) {
    char cached[17];
    DiskNameOf(*it, cached);
    // Cached events are matched on their stripped name; each match is attached and then erased
    // from the cache.
    if (std::strcmp(cached, name) == 0) {
      char partition[17];
      CopyFieldText(partition, sizeof(partition), it->bsdName, sizeof(it->bsdName));
      disk->AddPartition(partition, it->payload.diskAppeared.size);
      it = event_cache_.erase(it);
    } else {
      ++it;
    }
  }
  result = disk->Initialize(record, multiLUN);
  // A disk that fails to initialise goes through RemoveDisk, which cancels its thread, detaches it
  // from volumes and deletes it.
  if (result != noErr) RemoveDisk(disk);
  return result;
}

void TDiskList::AddEventRecToCache(const SpotEventRec& event) {
  try {
    // Once the cache holds kMaxCachedEvents entries, the oldest event is dropped to make room.
    if (event_cache_.size() >= kMaxCachedEvents) event_cache_.erase(event_cache_.begin());
    event_cache_.push_back(event);
  } catch (const std::bad_alloc&) {
    // The partition is learnt again when its disk is read.
  }
}

void TDiskList::DropCachedEventsOfDisk(const char* diskName) {
  event_cache_.erase(std::remove_if(event_cache_.begin(), event_cache_.end(),
                                    [&](const SpotEventRec& cached) {
                                      char name[17];
                                      DiskNameOf(cached, name);
                                      return std::strcmp(name, diskName) == 0;
                                    }),
                     event_cache_.end());
}

void TDiskList::HandleDiskDisappearedEvent(const SpotEventRec& event) {
  char name[17];
  CopyFieldText(name, sizeof(name), event.bsdName, sizeof(event.bsdName));
  if (name[0] == '\0') return;
  // A name with a partition suffix is a partition whatever the flag says: a disk is
  // removed only by an event of its own name.
  char diskName[17];
  std::memcpy(diskName, name, sizeof(diskName));
  StripOffPartitionCharacters(diskName);
  const bool isPartition = event.payload.diskAppeared.isPartition != 0 || std::strcmp(diskName, name) != 0;
  if (isPartition) {
    // A cached partition that went is not attached to its disk later.
    event_cache_.erase(std::remove_if(event_cache_.begin(), event_cache_.end(),
                                      [&](const SpotEventRec& cached) {
                                        return FieldText(cached.bsdName) == name;
                                      }),
                       event_cache_.end());
  } else {
    // Nor are the cached partitions of a disk that went: a later disk of the same
    // name is another disk.
    DropCachedEventsOfDisk(diskName);
  }
  TDisk* disk = FindDiskWithBSDName(name, nullptr);
  if (disk == nullptr) return;
  if (isPartition) {
    // For a disk that IsMirovane reports, the partition record is kept.
    if (!disk->IsMirovane()) disk->RemovePartitionWithBSDName(name);
    return;
  }
  RemoveDisk(disk);
}

void TDiskList::RemoveDisk(TDisk* disk) {
  // The thread stops first, so a running read or create cannot put the disk back
  // into a volume after it left them.
  disk->Cancel();
  // Every volume that holds a partition of this disk loses that partition.
  for (MVUID id : services_.volumes->VolumeIDsOnDisk(disk->ReturnObjectRef())) {
    services_.volumes->DeleteVolumePartition(id, disk);
  }
  // Both locks are held, in order, while the remotely cached references are removed and the disk
  // leaves the list. It is deleted only after both locks are released.
  if (services_.volumeList) services_.volumeList->LockList();
  LockList();
  disk->RemoveAllRemotelyCachedRefs();
  RemoveObject(disk, false);
  UnlockList();
  if (services_.volumeList) services_.volumeList->UnlockList();
  delete disk;
}

OSErr TDiskList::CreateDiskList(DiskVolumeListHeaderRec* header, DiskRec** out) {
  *out = nullptr;
  header->diskCount = 0;
  LockList();
  std::vector<TDriverObject*>& disks = ReturnArrayPtr();
  try {
    // The records live in the list until ReleaseDiskList or the next call, so the pointer handed
    // out stays valid until then.
    disk_records_.assign(disks.size(), DiskRec{});
  } catch (const std::bad_alloc&) {
    disk_records_.clear();
    UnlockList();
    return memFullErr;
  }
  for (size_t i = 0; i < disks.size(); ++i) static_cast<TDisk*>(disks[i])->FillInDiskRec(&disk_records_[i]);
  UnlockList();
  // I/O counters are fetched outside the list lock.
  GetDiskIOAndErrorCounts(disk_records_.data(), static_cast<uint32_t>(disk_records_.size()));
  header->diskCount = static_cast<uint32_t>(disk_records_.size());
  *out = disk_records_.empty() ? nullptr : disk_records_.data();
  return noErr;
}

void TDiskList::ReleaseDiskList() { disk_records_.clear(); }

void TDiskList::GetDiskIOAndErrorCounts(DiskRec* records, uint32_t count) {
  uint32_t taking = 0;
  // Only records with driver type Mirovane take counters. They are counted first so the arrays can
  // be sized.
  for (uint32_t i = 0; i < count; ++i) taking += records[i].driverType == kDriverTypeMirovane ? 1 : 0;
  if (taking == 0 || services_.driver == nullptr) return;
  // The arrays only grow. If either allocation fails, both are freed, the capacity is reset to 0
  // and the records keep their counters as they were.
  if (taking > counter_capacity_) {
    counter_names_.reset(new (std::nothrow) DriverBSDName[taking]);
    counter_records_.reset(new (std::nothrow) DiskIOAndErrorCountRec[taking]);
    if (!counter_names_ || !counter_records_) {
      counter_names_.reset();
      counter_records_.reset();
      counter_capacity_ = 0;
      return;
    }
    counter_capacity_ = taking;
  }
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].driverType != kDriverTypeMirovane) continue;
    std::memset(counter_names_[n], 0, sizeof(DriverBSDName));
    TDriverObject* disk = TDriverObject::FindLiveObject(records[i].object);
    // A disk that is no longer live leaves an empty name in its slot, which keeps the nth name
    // aligned with the nth record that takes counters.
    if (disk != nullptr) {
      std::memcpy(counter_names_[n], disk->ReturnBSDName(), strnlen(disk->ReturnBSDName(), 16));
    }
    ++n;
  }
  if (services_.driver->GetDiskIOAndErrorCounts(counter_names_.get(), counter_records_.get(), n) !=
      noErr) {
    return;
  }
  // This second pass walks the records in the same order as the first, so the nth counter record
  // goes to the nth Mirovane record. If the driver call fails, nothing is copied.
  n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (records[i].driverType != kDriverTypeMirovane) continue;
    records[i].ioRequests = counter_records_[n].ioRequests;
    records[i].ioErrors = counter_records_[n].ioErrors;
    ++n;
  }
}

int32_t TDiskList::CheckMembers(const DriverObjectRef* refs, uint32_t count, bool mustBeIdle,
                                std::vector<TDisk*>* out) {
  // Checking stops at the first failure: a missing disk gives kMirovaneErrNotFound, while a
  // repeated disk or a busy one (when mustBeIdle) gives paramErr. `out` may still hold the disks
  // accepted before the failure.
  if (count < 1 || count > kMaxVolumeMembers) return paramErr;
  out->clear();
  LockList();
  int32_t word = kMirovaneNoError;
  for (uint32_t i = 0; i < count && word == kMirovaneNoError; ++i) {
    DriverObjectRef ref;
    std::memcpy(&ref, &refs[i], sizeof(ref));
    auto* disk = static_cast<TDisk*>(FindObjectWithDriverObjectRef(&ref, nullptr));
    if (disk == nullptr) {
      word = kMirovaneErrNotFound;
    } else if (std::find(out->begin(), out->end(), disk) != out->end() ||
               (mustBeIdle && disk->IsBusy())) {
      word = paramErr;
    } else {
      out->push_back(disk);
    }
  }
  UnlockList();
  return word;
}

OSErr TDiskList::HandleCommand(ApplicationCommandID command, const DriverObjectCmdParamsRec* params,
                               uint32_t paramsLength, void* reply, uint32_t replyCapacity,
                               uint32_t* replyLength) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(params);
  switch (command) {
    case kCmdBlinkDisks: {
      // The reply word is set first so that every path ends with a word in the reply.
      SetReplyWord(reply, replyLength, kMirovaneNoError);
      uint32_t count = 0;
      const DriverObjectRef* refs = nullptr;
      // The blinking references start after the first 8 bytes, which are not read.
      if (params == nullptr || paramsLength < 8 ||
          !ReadRefArray(bytes + 8, paramsLength - 8, &count, &refs)) {
        SetReplyWord(reply, replyLength, paramErr);
        return noErr;
      }
      SetReplyWord(reply, replyLength, StartDisksBlinking(refs, count));
      return noErr;
    }
    case kCmdStopBlinkingDisks:
      StopDisksBlinking();
      *replyLength = 0;
      return noErr;
    case kCmdCreateVolume: {
      SetReplyWord(reply, replyLength, kMirovaneNoError);
      if (params == nullptr || !ParamsHold(paramsLength, kNewVolumeRecFixedBytes)) {
        SetReplyWord(reply, replyLength, paramErr);
        return noErr;
      }
      MVUID newID = 0;
      // The volume record is read from the bytes after the first 8.
      const int32_t word = CreateNewVolume(bytes + 8, paramsLength - 8, &newID);
      SetReplyWord(reply, replyLength, word);
      // The new volume's identifier follows the word when the caller has room.
      if (word == kMirovaneNoError && replyCapacity >= 12) {
        std::memcpy(static_cast<uint8_t*>(reply) + 4, &newID, sizeof(newID));
        *replyLength = 12;
      }
      return noErr;
    }
    case kCmdUpdateStatusRecords: {
      uint32_t count = 0;
      const DriverObjectRef* refs = nullptr;
      if (params == nullptr || !ReadRefArray(bytes, paramsLength, &count, &refs)) {
        SetReplyWord(reply, replyLength, paramErr);
        return noErr;
      }
      SetReplyWord(reply, replyLength, UpdateStatusRecs(refs, count));
      return noErr;
    }
    default:
      return TDriverObjectList::HandleCommand(command, params, paramsLength, reply, replyCapacity,
                                              replyLength);
  }
}

int32_t TDiskList::StartDisksBlinking(const DriverObjectRef* refs, uint32_t count) {
  // A new blink command first stops any earlier one and frees its buffer.
  StopDisksBlinking();
  std::vector<TDisk*> disks;
  const int32_t word = CheckMembers(refs, count, false, &disks);
  if (word != kMirovaneNoError) return word;
  // One block, a 128 KiB slice for each disk: the reads land in no one else's bytes.
  blink_buffer_.reset(new (std::nothrow) uint8_t[size_t{TDisk::kIOBufferBytes} * disks.size()]);
  if (!blink_buffer_) return memFullErr;
  for (size_t i = 0; i < disks.size(); ++i) {
    // Each aliasing slice shares ownership of the whole block, so the block outlives both the
    // list's reset and every thread still reading into it.
    std::shared_ptr<uint8_t[]> slice(blink_buffer_, blink_buffer_.get() + i * TDisk::kIOBufferBytes);
    // A busy disk does not blink, and stopping leaves its own work alone.
    if (disks[i]->StartBlinking(slice) == noErr) blinking_.push_back(disks[i]->ReturnObjectRef());
  }
  // The command succeeds even when some disks did not start blinking.
  return kMirovaneNoError;
}

void TDiskList::StopDisksBlinking() {
  for (const DriverObjectRef& ref : blinking_) {
    LockList();
    // Each disk is looked up again by reference, so a disk removed since blinking started is
    // skipped.
    TDriverObject* disk = FindObjectWithDriverObjectRef(&ref, nullptr);
    UnlockList();
    // Only the main thread removes disks: the disk stays alive while it is cancelled.
    if (disk != nullptr) disk->Cancel();
  }
  blinking_.clear();
  blink_buffer_.reset();
}

int32_t TDiskList::CreateNewVolume(const uint8_t* bytes, uint32_t length, MVUID* newID) {
  NewVolumeRec request;
  std::memcpy(&request, bytes, kNewVolumeRecFixedBytes);
  const uint32_t count = request.memberCount;
  // The member count must be 1 to 16, and there must be enough bytes for that many references. For
  // example, length 124 holds (124-108)/8 = 2 references.
  if (count < 1 || count > kMaxVolumeMembers) return paramErr;
  if ((length - kNewVolumeRecFixedBytes) / sizeof(DriverObjectRef) < count) return paramErr;
  if (request.raidLevel != kRAIDLevelNone && request.raidLevel != kRAIDLevelStripe &&
      request.raidLevel != kRAIDLevelMirror) {
    return paramErr;
  }
  // A volume with RAID level none must have exactly one member.
  if (request.raidLevel == kRAIDLevelNone && count != 1) return paramErr;
  DriverObjectRef members[kMaxVolumeMembers];
  // The references are copied into a full-size array because the record's own members field holds
  // only one.
  std::memcpy(members, bytes + kNewVolumeRecFixedBytes, count * sizeof(DriverObjectRef));
  std::vector<TDisk*> disks;
  const int32_t word = CheckMembers(members, count, true, &disks);
  if (word != kMirovaneNoError) return word;
  // The name is the application's 64 bytes: it always ends within them here.
  request.volumeName[sizeof(request.volumeName) - 1] = '\0';
  request.volumeID = GetNewMVUID();
  // The remounter saves the current mount states and leaves out the new volume, then rides with
  // the barrier shared by all members.
  std::unique_ptr<TVolumeRemounter> remounter = services_.volumes->CreateRemounter();
  if (!remounter) return memFullErr;
  remounter->SaveVolumeMountStates();
  remounter->ExcludeVolume(request.volumeID);
  std::shared_ptr<TVolumeBarrier> barrier = TVolumeBarrier::Create(count, std::move(remounter));
  if (!barrier) return memFullErr;
  for (TDisk* disk : disks) {
    // A disk that fails to start withdraws its share, so the barrier does not wait for it.
    if (disk->StartCreateMember(request, members, count, barrier) != noErr) barrier->Withdraw();
  }
  *newID = request.volumeID;
  return kMirovaneNoError;
}

int32_t TDiskList::UpdateStatusRecs(const DriverObjectRef* refs, uint32_t count) {
  std::vector<TDisk*> disks;
  const int32_t word = CheckMembers(refs, count, true, &disks);
  if (word != kMirovaneNoError) return word;
  // Status updates use a barrier without a remounter.
  std::shared_ptr<TVolumeBarrier> barrier = TVolumeBarrier::Create(count, nullptr);
  if (!barrier) return memFullErr;
  for (TDisk* disk : disks) {
    if (disk->StartUpdateStatusRecords(barrier) != noErr) barrier->Withdraw();
  }
  return kMirovaneNoError;
}

int32_t TDiskList::StartVolumeDiskThreads(ApplicationCommandID command, const DriverObjectRef& volume,
                                          const DriverObjectRef* refs, uint32_t count,
                                          const std::shared_ptr<TVolumeBarrier>& barrier) {
  // A null barrier from the caller is reported as memFullErr.
  if (!barrier) return memFullErr;
  std::vector<TDisk*> disks;
  const int32_t word = CheckMembers(refs, count, true, &disks);
  if (word != kMirovaneNoError) return word;
  for (TDisk* disk : disks) {
    if (disk->StartVolumeAction(command, volume, barrier) != noErr) barrier->Withdraw();
  }
  return kMirovaneNoError;
}

std::string TDiskList::ReturnDiskBSDName(const DriverObjectRef& ref) {
  LockList();
  TDriverObject* disk = FindObjectWithDriverObjectRef(&ref, nullptr);
  // The name is copied into a string under the lock, so it stays valid after the lock is released.
  std::string name = disk != nullptr ? std::string(disk->ReturnBSDName()) : std::string();
  UnlockList();
  return name;
}

std::optional<DriverObjectRef> TDiskList::FindDiskRefWithBSDName(const char* bsdName) {
  TDisk* disk = FindDiskWithBSDName(bsdName, nullptr);
  if (disk == nullptr) return std::nullopt;
  return disk->ReturnObjectRef();
}

std::vector<PeerDiskInfo> TDiskList::ReturnOtherDisks(const DriverObjectRef& except) {
  std::vector<PeerDiskInfo> out;
  LockList();
  for (TDriverObject* object : ReturnArrayPtr()) {
    auto* disk = static_cast<TDisk*>(object);
    const DriverObjectRef ref = disk->ReturnObjectRef();
    // The excluded disk is matched by comparing its reference byte for byte.
    if (std::memcmp(&ref, &except, sizeof(ref)) == 0) continue;
    out.push_back(PeerDiskInfo{disk->ReturnBSDPathname(), disk->ReturnSectorSize(),
                               disk->ReturnTotalBytes(), disk->ReturnDriverType()});
  }
  UnlockList();
  return out;
}
