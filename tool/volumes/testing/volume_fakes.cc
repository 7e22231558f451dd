/*
 * Provides the fakes and the fixture for volume list tests. FakeDiskList keeps device-less disks
 * and, instead of running multi-disk operations, records each start it accepts for TakeStarted.
 * WireDriver answers driver selectors from per-volume tables and logs each call, all under one
 * mutex. VolumeFileSystem logs each file system command as text and fails the steps named by Fail.
 * Gate and LockProbe let a test line up with worker threads. VolumeListFixture builds a real
 * TVolumeList from these services, calls Initialize, then creates the disk list over it, and tears
 * the list down before the disks.
 */
#include "tool/volumes/testing/volume_fakes.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "platform/testing/temp_dir.h"
#include "tool/model/bsd_name.h"

namespace mv_test {

// ---- FakeDiskObject, FakeDiskList ----

FakeDiskObject::FakeDiskObject(const char* bsdName, TDriverObjectList* volumeList)
    : TDriverObject(bsdName) {
  // Each disk is given the volume list the FakeDiskList was built with as its peer list.
  SetIsMirovane(true);
  SetPeerList(volumeList);
}

FakeDiskObject* FakeDiskList::AddDisk(const std::string& name) {
  auto* disk = new FakeDiskObject(name.c_str(), volume_list_);
  // The disk is inserted under the list lock; the returned pointer stays valid until RemoveDisk
  // deletes it.
  LockList();
  (void)InsertObject(disk, SIZE_MAX);
  UnlockList();
  return disk;
}

void FakeDiskList::RemoveDisk(FakeDiskObject* disk, TVolumeListPort* volumes) {
  // The disk's members leave their volumes first, before this method takes any lock.
  for (MVUID id : volumes->VolumeIDsOnDisk(disk->ReturnObjectRef())) volumes->DeleteVolumePartition(id, disk);
  // The volume list's lock is taken before the disk list's and released after it; keeping this one
  // order is what stops two threads from each holding one lock while waiting for the other.
  if (volume_list_ != nullptr) volume_list_->LockList();
  LockList();
  // Cached references are dropped while both locks are held; the disk is deleted only after both
  // are released.
  disk->RemoveAllRemotelyCachedRefs();
  RemoveObject(disk, false);
  UnlockList();
  if (volume_list_ != nullptr) volume_list_->UnlockList();
  delete disk;
}

int32_t FakeDiskList::StartVolumeDiskThreads(ApplicationCommandID command, const DriverObjectRef& volume,
                                             const DriverObjectRef* disks, uint32_t count,
                                             const std::shared_ptr<TVolumeBarrier>& barrier) {
  // A nonzero refuse_with is returned before any check, so a test can make a start fail with any
  // reply word.
  if (refuse_with.load() != 0) return refuse_with.load();
  // Only 1 to 16 disks are accepted: a count of 0 or 17 gives paramErr, and nothing is recorded.
  if (count < 1 || count > 16) return paramErr;
  LockList();
  bool listed = true;
  // Every disk ref must be in this list; after the first miss the && skips the remaining lookups,
  // and the start fails with kMirovaneErrNotFound.
  for (uint32_t i = 0; i < count; ++i) listed = listed && FindObjectWithDriverObjectRef(&disks[i], nullptr);
  UnlockList();
  if (!listed) return kMirovaneErrNotFound;
  std::lock_guard<std::mutex> lock(mutex_);
  // The entry is recorded under the fake's own mutex, not the list lock, and its copy of the
  // barrier shared_ptr keeps the barrier alive until TakeStarted hands it over.
  started_.push_back({command, volume, std::vector<DriverObjectRef>(disks, disks + count), barrier});
  return kMirovaneNoError;
}

std::vector<FakeDiskList::Started> FakeDiskList::TakeStarted() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Started> started;
  // Swapping leaves started_ empty, so each start is handed out by exactly one TakeStarted call.
  started.swap(started_);
  return started;
}

std::string FakeDiskList::ReturnDiskBSDName(const DriverObjectRef& ref) {
  LockList();
  TDriverObject* disk = FindObjectWithDriverObjectRef(&ref, nullptr);
  // A ref not in the list gives an empty name rather than an error.
  std::string name = disk != nullptr ? disk->ReturnBSDName() : "";
  UnlockList();
  return name;
}

std::optional<DriverObjectRef> FakeDiskList::FindDiskRefWithBSDName(const char* bsdName) {
  // The name is cut to at most 16 characters in a zeroed 17-byte buffer, so it always ends in a
  // terminator before StripOffPartitionCharacters edits it in place.
  char name[17] = {};
  std::memcpy(name, bsdName, strnlen(bsdName, 16));
  StripOffPartitionCharacters(name);
  LockList();
  TDriverObject* disk = FindObjectWithBSDName(name, nullptr);
  std::optional<DriverObjectRef> ref;
  if (disk != nullptr) ref = disk->ReturnObjectRef();
  UnlockList();
  return ref;
}

// ---- WireDriver ----

namespace {

template <typename T>
T InputAs(const void* input, size_t size) {
  // The record starts zeroed and takes min(size, sizeof record) bytes: a 4-byte input to an 8-byte
  // MVUID fills 4 bytes and leaves 4 zero, and a longer input is cut.
  T record{};
  std::memcpy(&record, input, std::min(size, sizeof record));
  return record;
}

template <typename T>
platform::IOReturn Answer(const T& record, void* output, size_t* outputSize) {
  // The output buffer must hold the whole record; if it is too small, nothing is written and bad
  // argument is returned.
  if (output == nullptr || outputSize == nullptr || *outputSize < sizeof record) {
    return platform::kIOReturnBadArgument;
  }
  std::memcpy(output, &record, sizeof record);
  *outputSize = sizeof record;
  return platform::kIOReturnSuccess;
}

}  // namespace

platform::IOReturn WireDriver::SendCommandToDriver(uint32_t selector, const void* input, size_t inputSize,
                                                   void* output, size_t* outputSize) {
  // One mutex guards the call log and every table for the whole dispatch, so a reply never mixes
  // two updates.
  std::lock_guard<std::mutex> lock(mutex_);
  // Calls are logged before the refusal check, so refused calls still show in calls() and
  // CallsOf(); a null input is logged with no bytes.
  if (record_calls.load()) {
    Call call{selector, {}};
    if (input != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(input);
      call.input.assign(bytes, bytes + inputSize);
    }
    calls_.push_back(call);
  }
  if (refused_selectors_.count(selector) != 0) {
    if (outputSize != nullptr) *outputSize = 0;
    return platform::kIOReturnError;
  }
  // Selectors whose input is a bare volume id use this; a null input is read as zero bytes, so the
  // id is 0.
  const auto id = InputAs<MVUID>(input, input != nullptr ? inputSize : 0);
  switch (selector) {
    case kDriverSelectorGetBSDNameForVolumeID: {
      char name[kDriverBSDNameBytes] = {};
      auto it = published_.find(id);
      // An id with no table entry gets default_published_; at most 15 bytes are copied into the
      // zeroed name buffer.
      const std::string& published = it != published_.end() ? it->second : default_published_;
      std::memcpy(name, published.data(), std::min<size_t>(published.size(), 15));
      return Answer(name, output, outputSize);
    }
    case kDriverSelectorGetVolumeIOCountAndState: {
      const auto request = InputAs<DriverVolumeCountsRequest>(input, inputSize);
      VolumeIOCountAndStateRec reply[kDriverBatchCount] = {};
      // Slots past request.count or kDriverBatchCount, and ids with no counters, stay zeroed in
      // the reply.
      for (uint32_t i = 0; i < request.count && i < kDriverBatchCount; ++i) {
        const MVUID volumeID = request.volumeIDs[i];
        auto it = counters_.find(volumeID);
        if (it != counters_.end()) reply[i] = it->second;
      }
      return Answer(reply, output, outputSize);
    }
    case kDriverSelectorGetDiskIOAndErrorCounts: {
      // Disk counts are always answered with all-zero records.
      DiskIOAndErrorCountRec reply[kDriverBatchCount] = {};
      return Answer(reply, output, outputSize);
    }
    case kDriverSelectorSplitMirrorVolume: {
      const auto request = InputAs<DriverSplitMirrorRec>(input, inputSize);
      // The split's new volume id is published under split_name_, so a later name request for that
      // id returns it; an empty split name publishes nothing.
      if (!split_name_.empty()) published_[request.newVolumeID] = split_name_;
      break;
    }
    case kDriverSelectorGetDiskVolumeStates: {
      const auto request = InputAs<DriverGetDiskVolumeStateInputRec>(input, inputSize);
      DriverGetDiskVolumeStateOutputRec reply{};
      const MVUID volumeID = request.volumeID;
      auto it = member_states_.find(volumeID);
      // A volume with no states set answers with a zeroed reply.
      if (it != member_states_.end()) std::copy(it->second.begin(), it->second.end(), reply.states);
      return Answer(reply, output, outputSize);
    }
    case kDriverSelectorGetNewVolumeID: {
      auto it = new_ids_.find(id);
      // An id not in the table answers 0.
      const MVUID newID = it != new_ids_.end() ? it->second : 0;
      return Answer(newID, output, outputSize);
    }
    case kDriverSelectorTestForRelatedVolume: {
      auto it = related_.find(id);
      // Related is the default: only an id explicitly set to false answers 0.
      const uint32_t related = it == related_.end() || it->second ? 1 : 0;
      return Answer(related, output, outputSize);
    }
    case kDriverSelectorConvertReadOnlySecondary:
      return Answer(convert_reply_, output, outputSize);
    case kDriverSelectorObjectCommand: {
      const auto request = InputAs<DriverObjectCommand>(input, inputSize);
      // The command was already logged above, so ObjectCommands() lists refused commands too.
      if (refused_object_commands_.count(request.command) != 0) return platform::kIOReturnError;
      break;
    }
    case kDriverSelectorGetVolumeLoadedDiskList: {
      DriverVolumeLoadedDiskListRec reply{};
      auto it = loaded_disks_.find(id);
      if (it != loaded_disks_.end()) {
        // At most kMaxMemberDisks names are sent; further names in the table are ignored.
        for (size_t i = 0; i < it->second.size() && i < kMaxMemberDisks; ++i) {
          SetDriverBSDName(reply.bsdNames[i], it->second[i].c_str());
        }
      }
      return Answer(reply, output, outputSize);
    }
    default:
      break;
  }
  // Selectors that break out of the switch, and unknown ones, succeed with no output.
  if (outputSize != nullptr) *outputSize = 0;
  return platform::kIOReturnSuccess;
}

OSErr WireDriver::InstallDriver(const DriverPrefsRec*, const char* target, Boolean, const char* toolFolder) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Installs are logged under selector 0xFFFF with the text "target|toolFolder", so
    // CallsOf(0xFFFF) counts them.
    Call call{0xFFFF, {}};
    const std::string text = std::string(target) + "|" + toolFolder;
    call.input.assign(text.begin(), text.end());
    calls_.push_back(call);
  }
  // on_install runs after the mutex is released, so it may call back into the fake.
  if (on_install) on_install(target);
  return install_result.load();
}

std::vector<WireDriver::Call> WireDriver::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // The log is returned as a copy, so callers can read it while other threads keep calling.
  return calls_;
}

int WireDriver::CallsOf(uint32_t selector) const {
  std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<int>(std::count_if(calls_.begin(), calls_.end(),
                                        [&](const Call& call) { return call.selector == selector; }));
}

std::vector<std::string> WireDriver::ObjectCommands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  for (const Call& call : calls_) {
    if (call.selector != kDriverSelectorObjectCommand) continue;
    // Inputs shorter than DriverObjectCommand are zero-filled by InputAs, not skipped.
    const auto request = InputAs<DriverObjectCommand>(call.input.data(), call.input.size());
    // Each entry reads as "command parameter", e.g. "5 2".
    out.push_back(std::to_string(request.command) + " " + std::to_string(request.parameter));
  }
  return out;
}

void WireDriver::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

// Each setter replaces the entry for its key under the mutex; a later call for the same id
// overwrites the earlier one.
void WireDriver::SetCounters(MVUID id, VolumeIOCountAndStateRec counters) {
  std::lock_guard<std::mutex> lock(mutex_);
  counters_[id] = counters;
}
void WireDriver::SetMemberStates(MVUID id, std::array<VolumeState, 16> states) {
  std::lock_guard<std::mutex> lock(mutex_);
  member_states_[id] = states;
}
void WireDriver::SetLoadedDisks(MVUID id, std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  loaded_disks_[id] = std::move(names);
}
void WireDriver::SetPublishedName(MVUID id, std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  published_[id] = std::move(name);
}
void WireDriver::SetDefaultPublishedName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  default_published_ = std::move(name);
}
void WireDriver::SetRelated(MVUID id, bool related) {
  std::lock_guard<std::mutex> lock(mutex_);
  related_[id] = related;
}
void WireDriver::SetNewVolumeID(MVUID id, MVUID newID) {
  std::lock_guard<std::mutex> lock(mutex_);
  new_ids_[id] = newID;
}
void WireDriver::SetConvertReply(DriverConvertReadOnlySecondaryOutputRec reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  convert_reply_ = reply;
}
void WireDriver::SetSplitName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  split_name_ = std::move(name);
}
void WireDriver::RefuseSelector(uint32_t selector) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_selectors_.insert(selector);
}
void WireDriver::RefuseObjectCommand(uint32_t command) {
  std::lock_guard<std::mutex> lock(mutex_);
  refused_object_commands_.insert(command);
}

// ---- VolumeFileSystem ----

bool VolumeFileSystem::Record(const std::string& step, const std::string& call) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The call is logged before on_call runs and before the outcome is decided.
    calls_.push_back(call);
  }
  // on_call runs with the mutex released, so it may block on a Gate or call calls() or Fail
  // without deadlock.
  if (on_call) on_call(call);
  std::lock_guard<std::mutex> lock(mutex_);
  // Failure is read after on_call, so a callback that calls Fail makes this very call fail.
  return failing_.count(step) == 0;
}

bool VolumeFileSystem::CreateFileSystem(const char* bsdName, const char* volumeName, uint32_t format,
                                        Boolean journaled, uint32_t) {
  // For example, ("disk9", "Data", 0, true) logs "newfs disk9 Data 0 j1"; the optimization
  // argument is not recorded.
  return Record("newfs", "newfs " + std::string(bsdName) + " " + volumeName + " " +
                             std::to_string(format) + (journaled ? " j1" : " j0"));
}
bool VolumeFileSystem::MountVolume(const char* bsdName) {
  return Record("mount", "mount " + std::string(bsdName));
}
bool VolumeFileSystem::UnmountVolume(const char* bsdName) {
  return Record("unmount", "unmount " + std::string(bsdName));
}
bool VolumeFileSystem::RenameVolume(const char* bsdName, const char* newName) {
  return Record("rename", "rename " + std::string(bsdName) + " " + newName);
}
// Enabling and disabling share the step "journal", so Fail("journal") makes both fail.
bool VolumeFileSystem::EnableJournaling(const char* mountPoint) {
  return Record("journal", "journal on " + std::string(mountPoint));
}
bool VolumeFileSystem::DisableJournaling(const char* mountPoint) {
  return Record("journal", "journal off " + std::string(mountPoint));
}
bool VolumeFileSystem::ChangeVolumeOwnership(const char* bsdName) {
  return Record("chown", "chown " + std::string(bsdName));
}
bool VolumeFileSystem::RemoveDirectory(const char* path) { return Record("rm", "rm " + std::string(path)); }
NumVersion VolumeFileSystem::ReturnSystemVersionOnVolume(const char* mountPoint) {
  (void)Record("version", "version " + std::string(mountPoint));
  std::lock_guard<std::mutex> lock(mutex_);
  return system_version;
}

std::vector<std::string> VolumeFileSystem::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

void VolumeFileSystem::ClearCalls() {
  std::lock_guard<std::mutex> lock(mutex_);
  calls_.clear();
}

void VolumeFileSystem::Fail(const std::string& step) {
  std::lock_guard<std::mutex> lock(mutex_);
  failing_.insert(step);
}

// ---- Gate ----

bool Gate::Wait(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The waiter count is raised and announced before waiting, which is what wakes WaitForWaiter.
  ++waiting_;
  changed_.notify_all();
  // If Open already ran, the predicate is true at once; nothing closes the gate again, so later
  // waits return true immediately.
  const bool opened = changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return open_; });
  --waiting_;
  return opened;
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  open_ = true;
  changed_.notify_all();
}

bool Gate::WaitForWaiter(double seconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Returns false if no one is waiting when the time runs out.
  return changed_.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return waiting_ > 0; });
}

// ---- LockProbe, RecordingBootPath ----

LockProbe::~LockProbe() {
  // Destruction blocks until every probe thread has finished, so a lock still held at that point
  // stalls the test's teardown.
  for (std::thread& thread : threads_) thread.join();
}

bool LockProbe::Probe(TVolumeList* list) {
  // The gate is shared with the thread, so it outlives a timed-out Probe until the thread opens
  // it.
  auto done = std::make_shared<Gate>();
  threads_.emplace_back([list, done] {
    (void)list->ReturnVolumeCount();
    done->Open();
  });
  // False after 10 seconds means the count call was still blocked; the thread is left running
  // until the destructor joins it.
  return done->Wait(10);
}

void RecordingBootPath::VolumeMounted(const VolumeSnapshot& volume) {
  // The lock is probed before this hook takes its own mutex, and each probe that times out counts
  // once.
  if (!probe_.Probe(list_)) ++heard_with_lock_held;
  std::lock_guard<std::mutex> lock(mutex_);
  mounted_.push_back(volume.bsdName + " " + volume.mountPoint);
}

std::vector<std::string> RecordingBootPath::mounted() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return mounted_;
}

// ---- VolumeListFixture ----

VolumeListFixture::VolumeListFixture() {
  // The services are filled in before the list is built from them; the volume and disk entries can
  // only be set after the list and disk list exist.
  host_.SetRegistry(&registry_);
  host_.SetRawDevices(&images_);
  registry_root_ = registry_.Add({}, "IOResources", "root");
  services_.host = &host_;
  services_.driver = &driver_;
  services_.fileSystem = &file_system_;
  services_.eventLog = &events_;
  list_ = std::make_unique<TVolumeList>(services_);
  // The result of Initialize is checked, and the constructor then goes on either way.
  EXPECT_EQ(list_->Initialize(), noErr);
  // The disk list gets the volume list, which its disks use as their peer list and which
  // RemoveDisk locks.
  disks_ = std::make_unique<FakeDiskList>(list_.get());
  services_.volumes = list_.get();
  services_.volumeList = list_.get();
  services_.disks = disks_.get();
  services_.diskList = disks_.get();
  list_->SetToolFolderSource([] { return std::string("/tool/folder/"); });
}

VolumeListFixture::~VolumeListFixture() {
  // The volumes' threads end first; the disks go after the volumes that name them.
  list_.reset();
  disks_.reset();
}

VolumePartitionStatusRec VolumeListFixture::Member(MVUID id, int32_t level, uint32_t index, uint32_t count,
                                                   const std::string& name, uint64_t size) {
  VolumePartitionStatusRec record{};
  record.volumeID.set(id);
  record.raidLevel.set(static_cast<uint32_t>(level));
  record.partitionSize.set(size);
  // The name is cut to 64 bytes, and index and count are narrowed to uint8_t, so 300 would be
  // stored as 44.
  std::memcpy(record.volumeName, name.data(), std::min<size_t>(name.size(), 64));
  record.memberIndex = static_cast<uint8_t>(index);
  record.memberCount = static_cast<uint8_t>(count);
  VolumeState state = 0;
  // For mirrors, member 0 is marked primary and every other member secondary; other levels keep
  // state 0.
  if (level == kRAIDLevelMirror) {
    if (index == 0) {
      SetMirrorPrimaryDisk(&state, 1);
    } else {
      SetMirrorSecondaryDisk(&state, 1);
    }
  }
  record.partitionState.set(state);
  return record;
}

TVolume* VolumeListFixture::RaidVolume(MVUID id, int32_t level, uint32_t count,
                                       const std::vector<FakeDiskObject*>& members, const std::string& name) {
  for (size_t i = 0; i < members.size(); ++i) {
    // Members are added in vector order, with indexes 0, 1, and so on; count can exceed
    // members.size(), e.g. count 2 with one member builds a partial volume.
    list_->AddMirovaneVolumePartition(Member(id, level, static_cast<uint32_t>(i), count, name), members[i],
                                      false);
  }
  return VolumeWithID(id);
}

void VolumeListFixture::Appear(const std::string& bsdName, MVUID id, const std::string& name,
                               const std::string& mountPoint, uint64_t size, bool bootable) {
  list_->HandleVolumeAppearedEvent(
      MakeVolumeAppearedEvent(bsdName, id, name, mountPoint, kVolumeFormatHFSPlus, false, bootable, size));
}

void VolumeListFixture::Medium(const std::string& bsdName, uint64_t size, MVUID raidID) {
  // The device node holds "x", and the raw device is backed by a 4096-byte zeroed image under the
  // host's root.
  EXPECT_TRUE(platform::testing::WriteFile(host_.Resolve("/dev/r" + bsdName), "x"));
  const std::string image = host_.Resolve("/disks/" + bsdName + ".img");
  EXPECT_TRUE(platform::testing::WriteFile(image, std::string(4096, '\0')));
  images_.AddDevice("/dev/r" + bsdName, image);
  platform::PropertyDictionary properties{{"BSD Name", platform::Property::String(bsdName)},
                                          {"Size", platform::Property::Integer(static_cast<int64_t>(size))}};
  // Only a nonzero raidID gives the medium a volume id property.
  if (raidID != 0) properties["Mirovane Volume ID"] = platform::Property::Integer(static_cast<int64_t>(raidID));
  registry_.Add(registry_root_, "IOMedia", bsdName, properties);
}

TVolume* VolumeListFixture::VolumeWithID(MVUID id) {
  // The lookup runs under the list locks; the pointer is returned after they are released.
  list_->LockLists();
  TVolume* volume = list_->FindVolumeWithVolumeID(id);
  list_->UnlockLists();
  return volume;
}

TVolume* VolumeListFixture::VolumeNamed(const std::string& bsdName) {
  list_->LockLists();
  TVolume* volume = list_->FindVolumeWithBSDName(bsdName.c_str(), nullptr);
  list_->UnlockLists();
  return volume;
}

int32_t VolumeListFixture::Command(TVolume* volume, ApplicationCommandID command,
                                   const std::vector<uint8_t>& payload, OSErr* result) {
  // The command parameters are the volume's ref followed by the payload; a null volume sends a
  // default-constructed ref.
  std::vector<uint8_t> params(sizeof(DriverObjectRef) + payload.size());
  const DriverObjectRef ref = volume != nullptr ? volume->ReturnObjectRef() : DriverObjectRef{};
  std::memcpy(params.data(), &ref, sizeof ref);
  if (!payload.empty()) std::memcpy(params.data() + sizeof ref, payload.data(), payload.size());
  uint8_t reply[64] = {};
  uint32_t replyLength = 0;
  const OSErr status = list_->HandleCommand(command, reinterpret_cast<const DriverObjectCmdParamsRec*>(params.data()),
                                            static_cast<uint32_t>(params.size()), reply, sizeof reply,
                                            &replyLength);
  if (result != nullptr) *result = status;
  // Every reply is expected to be exactly one 4-byte word, which is returned.
  EXPECT_EQ(replyLength, 4u);
  int32_t word = 0;
  std::memcpy(&word, reply, sizeof word);
  return word;
}

std::vector<VolumeRec> VolumeListFixture::Reply() {
  DiskVolumeListHeaderRec header{};
  VolumeRec* records = nullptr;
  // The list lock is held from building to releasing, and the records are copied out before
  // ReleaseVolumeList.
  list_->LockList();
  const OSErr result = list_->CreateVolumeList(&header, &records);
  std::vector<VolumeRec> out;
  if (result == noErr && records != nullptr) out.assign(records, records + header.volumeCount);
  list_->ReleaseVolumeList();
  list_->UnlockList();
  EXPECT_EQ(result, noErr);
  return out;
}

std::vector<std::string> VolumeListFixture::Names() {
  std::vector<std::string> names;
  for (const VolumeRec& record : Reply()) names.emplace_back(FieldText(record.volumeName));
  return names;
}

bool VolumeListFixture::WaitIdle(TVolume* volume) {
  // Waits up to 60 seconds; a nonzero result means the volume's threads ended.
  return volume->ReturnThreadControl()->WaitForTermination(60.0) != 0;
}

std::vector<MirovaneEventRec> VolumeListFixture::TakeEvents() {
  DiskVolumeListHeaderRec header{};
  MirovaneEventRec* list = nullptr;
  std::vector<MirovaneEventRec> out;
  if (events_.CreateEventList(&header, &list) == noErr && list != nullptr) {
    out.assign(list, list + header.eventCount);
  }
  // The event list is released even when it could not be created.
  events_.ReleaseEventList();
  return out;
}

}  // namespace mv_test
