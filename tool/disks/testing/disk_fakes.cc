/*
 * Test doubles behind the disk code's services: a clock that moves on every query, a driver and a
 * file system that record each call and refuse chosen ones, a volume list that keeps member lists
 * and a text log, and a raw-device layer that wraps every opened device to count reads and fail or
 * shorten a chosen write. DiskListFixture wires a TDiskList to all of them and backs each disk
 * with a sparse image file. Each fake guards its state with its own mutex, and its getters return
 * copies, so tests may inspect while disk threads still call in.
 */
#include "tool/disks/testing/disk_fakes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace mv_test {

// Time moves by step_ on every read, so a loop that waits for elapsed time ends after a bounded
// number of queries whenever the step is positive.
double ThreadSafeSteppingClock::AbsoluteTime() {
  std::lock_guard<std::mutex> lock(mutex_);
  return now_ += step_;
}

// Returns at once, moving the clock forward by the requested time.
void ThreadSafeSteppingClock::Sleep(double seconds) {
  std::lock_guard<std::mutex> lock(mutex_);
  now_ += seconds;
}

// ---- FakeDriver ----

OSErr FakeDriver::GetBSDNameForVolumeID(MVUID, char bsdName[kDriverBSDNameBytes]) {
  // At most 15 bytes of published_name are copied and the rest stays zero; the volume ID is
  // ignored.
  std::memset(bsdName, 0, kDriverBSDNameBytes);
  std::memcpy(bsdName, published_name.data(), std::min<size_t>(published_name.size(), 15));
  return noErr;
}

// The command is recorded before the refusal check, so refused commands also appear in
// object_commands().
OSErr FakeDriver::SendDriverObjectCommand(MVUID id, uint32_t command, uint32_t parameter) {
  std::lock_guard<std::mutex> lock(mutex_);
  object_commands_.push_back({id, command, parameter});
  if (refuse_object_commands.count(command) != 0) {
    ++refusals_fired;
    return paramErr;
  }
  return noErr;
}

OSErr FakeDriver::AddSecondaryDisks(MVUID, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Counts are recorded whether or not refuse_add_secondaries makes the call fail.
  added_member_counts_.push_back(count);
  if (refuse_add_secondaries) {
    ++refusals_fired;
    return paramErr;
  }
  return noErr;
}

OSErr FakeDriver::GetDiskIOAndErrorCounts(const DriverBSDName* names, DiskIOAndErrorCountRec* records,
                                          uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    // Each name ends at its first zero or at kDriverBSDNameBytes; record i reports 1000 + i
    // requests and i errors, so the third name gets 1002 and 2.
    counter_names_.emplace_back(names[i], strnlen(names[i], kDriverBSDNameBytes));
    records[i].ioRequests = 1000 + i;
    records[i].ioErrors = i;
  }
  return noErr;
}

OSErr FakeDriver::ClearDiskIOAndErrorCounts(const DriverBSDName* names, uint32_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    cleared_names_.emplace_back(names[i], strnlen(names[i], kDriverBSDNameBytes));
  }
  return noErr;
}

std::vector<FakeDriver::ObjectCommand> FakeDriver::object_commands() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // A copy taken under the lock, so the caller never reads the vector while a disk thread appends.
  return object_commands_;
}
std::vector<uint32_t> FakeDriver::added_member_counts() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return added_member_counts_;
}
std::vector<std::string> FakeDriver::counter_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return counter_names_;
}
std::vector<std::string> FakeDriver::cleared_names() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return cleared_names_;
}

// ---- FakeFileSystem ----

bool FakeFileSystem::Record(const std::string& call, const std::set<std::string>& faults,
                            const std::string& name) {
  std::lock_guard<std::mutex> lock(mutex_);
  // The call is logged before the fault check, so failed calls still appear in calls(); "*" in a
  // fault set fails every call of that kind.
  calls_.push_back(call);
  if (faults.count(name) != 0 || faults.count("*") != 0) {
    ++faults_fired;
    return false;
  }
  return true;
}

bool FakeFileSystem::CreateFileSystem(const char* bsd, const char* name, uint32_t format,
                                      Boolean journaled, uint32_t) {
  // Faults are keyed by BSD name; the log line ends in " j1" for journaled and " j0" otherwise.
  return Record("newfs " + std::string(bsd) + " " + name + " " + std::to_string(format) +
                    (journaled ? " j1" : " j0"),
                fail_create, bsd);
}
bool FakeFileSystem::MountVolume(const char* bsd) { return Record("mount " + std::string(bsd), refuse_mount, bsd); }
bool FakeFileSystem::UnmountVolume(const char* bsd) {
  return Record("unmount " + std::string(bsd), refuse_unmount, bsd);
}
bool FakeFileSystem::RenameVolume(const char* bsd, const char* name) {
  // An empty fault set: these calls are recorded but never fail.
  return Record("rename " + std::string(bsd) + " " + name, {}, bsd);
}
// Journaling calls are keyed and logged by mount point, not by BSD name.
bool FakeFileSystem::EnableJournaling(const char* mp) { return Record("journal on " + std::string(mp), {}, mp); }
bool FakeFileSystem::DisableJournaling(const char* mp) { return Record("journal off " + std::string(mp), {}, mp); }
bool FakeFileSystem::ChangeVolumeOwnership(const char* bsd) { return Record("chown " + std::string(bsd), {}, bsd); }
bool FakeFileSystem::RemoveDirectory(const char* path) { return Record("rm " + std::string(path), {}, path); }
NumVersion FakeFileSystem::ReturnSystemVersionOnVolume(const char*) { return NumVersion{}; }

std::vector<std::string> FakeFileSystem::calls() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return calls_;
}

// ---- FakeVolumeList ----

namespace {

// A disk that is not a TDriverObject maps to a default-constructed reference.
DriverObjectRef RefOf(PartitionMapDisk* disk) {
  auto* object = dynamic_cast<TDriverObject*>(disk);
  return object != nullptr ? object->ReturnObjectRef() : DriverObjectRef{};
}

}  // namespace

// Takes no lock: every caller already holds mutex_. LogLocked is the locking form for callers
// outside the list.
void FakeVolumeList::Log(const std::string& line) { log_.push_back(line); }

void FakeVolumeList::AddMirovaneVolumePartition(const VolumePartitionStatusRec& record,
                                                PartitionMapDisk* disk, Boolean creating) {
  std::lock_guard<std::mutex> lock(mutex_);
  const MVUID id = record.volumeID.get();
  // A disk is appended each time, so adding it twice lists it twice; creating is only ever set
  // here, never cleared.
  members_[id].push_back(RefOf(disk));
  if (creating) creating_[id] = true;
  Log("add " + std::to_string(id) + " index " + std::to_string(record.memberIndex));
}

void FakeVolumeList::DeleteVolumePartition(MVUID id, PartitionMapDisk* disk) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = members_.find(id);
  // An unknown ID returns without a log line; a known one logs "delete" even when the disk was not
  // among its members, and the ID is dropped once its list is empty.
  if (it == members_.end()) return;
  const DriverObjectRef ref = RefOf(disk);
  auto member = std::find(it->second.begin(), it->second.end(), ref);
  if (member != it->second.end()) it->second.erase(member);
  if (it->second.empty()) members_.erase(it);
  Log("delete " + std::to_string(id));
}

void FakeVolumeList::SetCreatingVolume(MVUID id, Boolean creating) {
  std::lock_guard<std::mutex> lock(mutex_);
  creating_[id] = creating != 0;
  Log("creating " + std::to_string(id) + (creating ? " 1" : " 0"));
}

void FakeVolumeList::InvalidateVolumeMountPoint(const char* bsd) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log(std::string("invalidate ") + bsd);
}

// Reads volumes_, filled only by AddVolume; VolumeIDsOnDisk reads members_, filled only by
// AddMirovaneVolumePartition. The two records are independent.
std::vector<VolumeSnapshot> FakeVolumeList::VolumesOnDisk(const DriverObjectRef& disk) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<VolumeSnapshot> out;
  for (auto& [number, volume] : volumes_) {
    if (std::find(volume.memberDisks.begin(), volume.memberDisks.end(), disk) !=
        volume.memberDisks.end()) {
      out.push_back(volume.snapshot);
    }
  }
  return out;
}

std::vector<MVUID> FakeVolumeList::VolumeIDsOnDisk(const DriverObjectRef& disk) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<MVUID> out;
  for (auto& [id, disks] : members_) {
    if (std::find(disks.begin(), disks.end(), disk) != disks.end()) out.push_back(id);
  }
  return out;
}

std::optional<VolumeSnapshot> FakeVolumeList::SnapshotVolume(const DriverObjectRef& ref) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = volumes_.find(ref.objectNumber);
  // The whole reference must match, not just the object number.
  if (it == volumes_.end() || !(it->second.snapshot.ref == ref)) return std::nullopt;
  return it->second.snapshot;
}

void FakeVolumeList::SetVolumeRAIDLevel(const DriverObjectRef& ref, int32_t level) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = volumes_.find(ref.objectNumber);
  if (it != volumes_.end()) it->second.snapshot.raidLevel = level;
  // The level is logged even when no volume matches.
  Log("level " + std::to_string(level));
}

void FakeVolumeList::FinishVolumeOperation(const DriverObjectRef& ref, bool succeeded) {
  std::lock_guard<std::mutex> lock(mutex_);
  Log("finish " + std::to_string(ref.objectNumber) + (succeeded ? " ok" : " failed"));
}

std::unique_ptr<TVolumeRemounter> FakeVolumeList::CreateRemounter() {
  // The remounter keeps a pointer to this list, which must outlive it.
  return std::make_unique<FakeRemounter>(this);
}

void FakeVolumeList::LogLocked(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_.push_back(line);
}

void FakeRemounter::SaveVolumeMountStates() {
  list_->LogLocked("save");
  // The hook runs after LogLocked has released the lock, so it may call back into the list.
  if (list_->on_save) list_->on_save();
}
void FakeRemounter::ExcludeVolume(MVUID id) { list_->LogLocked("exclude " + std::to_string(id)); }
void FakeRemounter::IncludeVolume(MVUID id) { list_->LogLocked("include " + std::to_string(id)); }
void FakeRemounter::RestoreVolumeMountStates() {
  list_->LogLocked("restore");
  if (list_->on_restore) list_->on_restore();
}

DriverObjectRef FakeVolumeList::AddVolume(const VolumeSnapshot& snapshot,
                                          std::vector<DriverObjectRef> disks) {
  std::lock_guard<std::mutex> lock(mutex_);
  Volume volume;
  volume.snapshot = snapshot;
  // The same pair is stored in the snapshot and returned, so SnapshotVolume finds the volume by
  // the returned reference; numbers count up from next_volume_.
  volume.snapshot.ref = {0xFEED, next_volume_};
  volume.memberDisks = std::move(disks);
  volumes_[next_volume_] = volume;
  return {0xFEED, next_volume_++};
}

std::map<MVUID, std::vector<DriverObjectRef>> FakeVolumeList::members() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return members_;
}

std::vector<std::string> FakeVolumeList::log() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

bool FakeVolumeList::creating(MVUID id) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = creating_.find(id);
  // An ID never marked reads as false.
  return it != creating_.end() && it->second;
}

// ---- DeviceFaults ----

namespace {

// Forwards every call to the wrapped device; reads are reported to the owner first, and writes
// pass through the owner's fault decision.
class WatchedDevice : public platform::RawDevice {
 public:
  WatchedDevice(std::unique_ptr<platform::RawDevice> target, DeviceFaults* owner, std::string path)
      : target_(std::move(target)), owner_(owner), path_(std::move(path)) {}
  int64_t Seek(int64_t offset) override { return target_->Seek(offset); }
  ssize_t Read(void* buffer, size_t length) override {
    owner_->SawRead(length);
    return target_->Read(buffer, length);
  }
  ssize_t Write(const void* buffer, size_t length) override {
    // The hook runs for every write, including one about to fail.
    if (owner_->on_write) owner_->on_write();
    switch (owner_->BeforeWrite(path_)) {
      case DeviceFaults::WriteFate::kFail:
        // Nothing reaches the device, as with a failing disk.
        errno = EIO;
        return -1;
      case DeviceFaults::WriteFate::kShort:
        // Half the length, rounded down, lands and its count is returned: a 512-byte write stores
        // 256 bytes, leaving a torn write for the caller to detect.
        return target_->Write(buffer, length / 2);
      case DeviceFaults::WriteFate::kLand:
        break;
    }
    return target_->Write(buffer, length);
  }
  int SynchronizeCache() override { return target_->SynchronizeCache(); }
  int64_t Size() override { return target_->Size(); }

 private:
  std::unique_ptr<platform::RawDevice> target_;
  DeviceFaults* owner_;
  std::string path_;
};

}  // namespace

void DeviceFaults::FailWritableOpensOf(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // One path at a time; a later call replaces it. Read-only opens of the path still succeed.
  refuse_path_ = path;
}

void DeviceFaults::FailWriteOf(const std::string& path, int n) {
  std::lock_guard<std::mutex> lock(mutex_);
  fail_path_ = path;
  fail_at_ = n;
  fail_short_ = false;
  // Counting starts again from this call, so n counts writes to the path made after arming.
  writes_to_failing_ = 0;
}

void DeviceFaults::ShortWriteOf(const std::string& path, int n) {
  // FailWriteOf takes and releases the lock itself; std::mutex is not recursive, so the flag is
  // set in a second, separate lock.
  FailWriteOf(path, n);
  std::lock_guard<std::mutex> lock(mutex_);
  fail_short_ = true;
}

DeviceFaults::WriteFate DeviceFaults::BeforeWrite(const std::string& path) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Only writes to the armed path advance the counter, and only the nth fails: with n = 3, writes
  // 1 and 2 land, 3 fails, and 4 onward land. n of 0 or less never fires.
  if (path != fail_path_ || ++writes_to_failing_ != fail_at_) return WriteFate::kLand;
  ++fired;
  return fail_short_ ? WriteFate::kShort : WriteFate::kFail;
}

void DeviceFaults::SawRead(size_t length) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Lengths are never cleared, so WaitForReads counts every read since this object was made.
  read_lengths_.push_back(length);
  read_seen_.notify_all();
}

bool DeviceFaults::WaitForReads(int count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // Gives up after 60 seconds and then returns false.
  return read_seen_.wait_for(lock, std::chrono::seconds(60),
                             [&] { return read_lengths_.size() >= static_cast<size_t>(count); });
}

std::vector<size_t> DeviceFaults::read_lengths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return read_lengths_;
}

std::unique_ptr<platform::RawDevice> DeviceFaults::Open(std::string_view path, int flags) {
  const bool writable = (flags & (platform::kBsdOpenReadWrite | platform::kBsdOpenWriteOnly)) != 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counted in fired and reported as EBUSY with no device.
    if (writable && path == refuse_path_) {
      ++fired;
      errno = EBUSY;
      return nullptr;
    }
  }
  // Opened outside the lock, so a slow open does not block fault checks on other threads.
  std::unique_ptr<platform::RawDevice> device = target_.Open(path, flags);
  if (!device) return nullptr;
  // on_open runs only for opens that succeeded.
  if (on_open) on_open(std::string(path), flags);
  return std::make_unique<WatchedDevice>(std::move(device), this, std::string(path));
}

// ---- DiskListFixture ----

DiskListFixture::DiskListFixture() {
  // Raw opens and time are routed through the fakes before the list exists, so everything the list
  // opens is already wrapped.
  host_.SetRawDevices(&faults_);
  host_.SetClock(&clock_);
  ::mkdir(host_.Resolve("/disks").c_str(), 0755);
  services_.host = &host_;
  services_.driver = &driver_;
  services_.fileSystem = &file_system_;
  services_.eventLog = &events_;
  services_.volumes = &volumes_;
  list_ = std::make_unique<TDiskList>(services_);
  services_.disks = list_.get();  // as the tool completes its services
  // A failed Initialize is recorded but does not stop the constructor.
  EXPECT_EQ(list_->Initialize(), noErr);
}

// The list goes first, before any member is destroyed, so it never outlives the fakes it was
// given.
DiskListFixture::~DiskListFixture() { list_.reset(); }

// at() throws for a disk number AppearDisk never made.
std::string DiskListFixture::ImageOf(int n) const { return images_by_disk_.at(n); }

SpotEventRec DiskListFixture::DiskEvent(const std::string& name, uint64_t bytes, DiskIdent ident,
                                        bool partition) {
  SpotEventRec event = MakeSpotEvent(kSpotDiskAppeared, name);
  DiskAppearedRec& rec = event.payload.diskAppeared;
  rec.isPartition = partition ? 1 : 0;
  rec.size = bytes;
  rec.ident = ident;
  // Every fake disk reports 512-byte blocks, matching WriteApplePartitionMap's layout.
  rec.blockSize = 512;
  SetFieldText(rec.vendorText, "Maker Disk 1.0");
  SetFieldText(rec.identityText, "SN" + name);
  return event;
}

TDisk* DiskListFixture::AppearDisk(int n, uint64_t bytes, DiskIdent ident) {
  const std::string name = "disk" + std::to_string(n);
  const std::string image = host_.Resolve("/disks/" + name + ".img");
  // O_TRUNC: reusing a disk number starts from an all-zero image of the new size.
  const int fd = ::open(image.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::ftruncate(fd, static_cast<off_t>(bytes)), 0);
  ::close(fd);
  // The raw path /dev/r<name> leads to this image, so opens of it reach the file.
  images_.AddDevice("/dev/r" + name, image);
  images_by_disk_[n] = image;
  list_->HandleDiskAppearedEvent(DiskEvent(name, bytes, ident, false));
  TDisk* disk = list_->FindDiskWithBSDName(name.c_str(), nullptr);
  EXPECT_NE(disk, nullptr);
  if (disk != nullptr) {
    // Waits for the disk's own thread, so the disk's first scan is done on return.
    EXPECT_TRUE(WaitIdle(disk));
  }
  return disk;
}

bool DiskListFixture::WaitIdle(TDisk* disk) {
  // Up to 60 seconds; a nonzero result means the thread finished in time.
  return disk->ReturnThreadControl()->WaitForTermination(60.0) != 0;
}

bool DiskListFixture::WaitAllIdle() {
  for (uint32_t i = 0; i < list_->ReturnDiskCount(); ++i) {
    // Stops at the first disk still busy.
    if (!WaitIdle(list_->ReturnDiskAtIndex(i))) return false;
  }
  return true;
}

std::vector<uint8_t> DiskListFixture::RefParams(const DriverObjectRef& ref,
                                                const std::vector<uint8_t>& rest) {
  // The reference's bytes come first, then `rest`.
  std::vector<uint8_t> bytes(sizeof(ref) + rest.size());
  std::memcpy(bytes.data(), &ref, sizeof(ref));
  if (!rest.empty()) std::memcpy(bytes.data() + sizeof(ref), rest.data(), rest.size());
  return bytes;
}

std::vector<uint8_t> DiskListFixture::NewVolumeParams(int32_t level, uint64_t volumeBytes,
                                                      const char* name,
                                                      const std::vector<DriverObjectRef>& members,
                                                      uint32_t countOverride) {
  // Eight leading bytes left zero, the fixed part of NewVolumeRec, then eight bytes per member
  // reference: two members give 8 + kNewVolumeRecFixedBytes + 16 bytes.
  std::vector<uint8_t> bytes(8 + kNewVolumeRecFixedBytes + members.size() * 8);
  NewVolumeRec rec{};
  rec.volumeID = 0xBAD;  // the list chooses the identifier
  rec.raidLevel = level;
  rec.format = kVolumeFormatHFSPlus;
  rec.journaled = 1;
  SetFieldText(rec.volumeName, name);
  rec.volumeBytes = volumeBytes;
  rec.chunkSize = kDefaultChunkSize;
  // countOverride lets the stated member count differ from the references appended.
  rec.memberCount = countOverride != 0 ? countOverride : static_cast<uint32_t>(members.size());
  std::memcpy(bytes.data() + 8, &rec, kNewVolumeRecFixedBytes);
  if (!members.empty()) {
    std::memcpy(bytes.data() + 8 + kNewVolumeRecFixedBytes, members.data(), members.size() * 8);
  }
  return bytes;
}

int32_t DiskListFixture::Command(ApplicationCommandID command, const std::vector<uint8_t>& params,
                                 uint32_t capacity, std::vector<uint8_t>* reply) {
  // At least four bytes, filled with a marker so bytes the command did not write stand out in the
  // reply.
  std::vector<uint8_t> buffer(std::max<uint32_t>(capacity, 4), 0xEE);
  uint32_t length = 0;
  const OSErr result = list_->HandleCommand(
      command, reinterpret_cast<const DriverObjectCmdParamsRec*>(params.empty() ? nullptr : params.data()),
      static_cast<uint32_t>(params.size()), buffer.data(), static_cast<uint32_t>(buffer.size()),
      &length);
  EXPECT_EQ(result, noErr) << "command " << command;
  if (reply != nullptr) *reply = std::vector<uint8_t>(buffer.begin(), buffer.begin() + length);
  int32_t word = 0;
  // The reply's first word in host order, or 0 when fewer than four bytes came back.
  if (length >= 4) std::memcpy(&word, buffer.data(), 4);
  return word;
}

std::string DiskListFixture::ReadImage(int n, uint64_t offset, size_t length) const {
  std::string bytes(length, '\0');
  const int fd = ::open(images_by_disk_.at(n).c_str(), O_RDONLY | O_CLOEXEC);
  // An image that cannot be opened reads as empty; reading past its end gives a shorter string.
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

void DiskListFixture::WriteImage(int n, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(images_by_disk_.at(n).c_str(), O_WRONLY | O_CLOEXEC);
  // ASSERT returns from this function at once when a check fails.
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)),
            static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

std::vector<MirovaneEventRec> DiskListFixture::TakeEvents() {
  DiskVolumeListHeaderRec header{};
  MirovaneEventRec* list = nullptr;
  std::vector<MirovaneEventRec> out;
  if (events_.CreateEventList(&header, &list) == noErr && list != nullptr) {
    out.assign(list, list + header.eventCount);
  }
  // Released even when no list was created.
  events_.ReleaseEventList();
  return out;
}

}  // namespace mv_test
