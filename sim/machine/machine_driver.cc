// The machine's side of its kernel driver: loading and unloading it, the driver's
// requests on the user-client connection, publishing and retiring the RAID volumes it
// presents, and the disk access it is given.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/driver_client.h"
#include "sim/apm/status_area.h"
#include "sim/machine/arbitrator.h"
#include "sim/machine/folder_copy.h"
#include "sim/machine/machine.h"
#include "sim/machine/machine_internal.h"

namespace sim {

using namespace machine_internal;

namespace {

// The same class name is used for the driver node's class and for its IOClass property.
constexpr char kDriverClass[] = "com_mirovane_driver_Mirovane";

// A published RAID volume's bytes, through the driver's data path.
class VolumeStore : public BlockStore {
 public:
  // The store holds the driver by reference, so the driver must outlive it. size bounds every
  // access.
  VolumeStore(Driver& driver, std::string bsd, uint64_t size)
      : driver_(driver), bsd_(std::move(bsd)), size_(size) {}
  // Reads are refused unless the whole range lies inside the volume. The check is written as
  // length <= size - offset so that offset + length cannot overflow. The driver returns 0 on
  // success.
  bool Read(uint64_t offset, void* buffer, size_t length) override {
    return offset <= size_ && length <= size_ - offset &&
           driver_.Read(bsd_, static_cast<int64_t>(offset), buffer, length) == 0;
  }
  bool Write(uint64_t offset, const void* buffer, size_t length) override {
    return offset <= size_ && length <= size_ - offset &&
           driver_.Write(bsd_, static_cast<int64_t>(offset), buffer, length) == 0;
  }
  uint64_t Size() const override { return size_; }

 private:
  Driver& driver_;
  const std::string bsd_;
  const uint64_t size_;
};

}  // namespace

// ---------------------------------------------------------------------------------
// Media of both kinds.

VolumeInfo Machine::ProbeMedium(const Medium& medium) {
  // Members of this system's volumes and of AppleRAID sets are read through their
  // RAID driver, never as volumes of their own (a mirror member holds the whole file
  // system at its start, and mounting it alone would split the set).
  if (!medium.whole() && (IsSystemPartitionType(medium.content) || IsAppleRAIDMemberType(medium.content))) {
    // An empty VolumeInfo is what an unrecognized medium probes as, so such members are never
    // offered for mounting.
    return VolumeInfo{};
  }
  // OpenStore picks the driver's data path for a volume, or the medium's slice of the disk image
  // for anything else.
  std::unique_ptr<BlockStore> store = OpenStore(medium);
  return ProbeVolume(*store);
}

std::unique_ptr<BlockStore> Machine::OpenStore(const Medium& medium) {
  if (medium.raid()) {
    return std::make_unique<VolumeStore>(*driver_, medium.bsd, static_cast<uint64_t>(medium.size));
  }
  return std::make_unique<FileRegion>(medium.disk->fd, static_cast<uint64_t>(medium.offset),
                                      static_cast<uint64_t>(medium.size));
}

// A volume's key is built from its id (16 hex digits) and its file system fingerprint. A
// partition's key is its image file name, "@", its offset in decimal and the fingerprint in hex:
// image disk1.img at offset 1048576 with fingerprint 0xabc gives "disk1.img@1048576-abc". Both
// forms fit in 64 characters.
std::string Machine::ShelfKey(const Medium& medium) const {
  char key[64];
  if (medium.raid()) {
    std::snprintf(key, sizeof key, "volume-%016llx-%llx", static_cast<unsigned long long>(medium.volume_id),
                  static_cast<unsigned long long>(medium.volume.fingerprint));
    return key;
  }
  std::snprintf(key, sizeof key, "@%lld-%llx", static_cast<long long>(medium.offset),
                static_cast<unsigned long long>(medium.volume.fingerprint));
  return std::filesystem::path(medium.disk->image).filename().string() + key;
}

std::string Machine::InPlaceShelfKey(const Medium& medium) const {
  // A key is returned only for a volume the driver still knows whose first member (a mirror's
  // primary) is present on a known disk. Otherwise the result is empty.
  if (!medium.raid()) return {};
  const auto volume = driver_->volumes().find(medium.volume_id);
  if (volume == driver_->volumes().end()) return {};
  const DriverVolume& v = volume->second;
  // Byte 0 of the volume is byte 0 of member 0 (a mirror's: of the member it reads from).
  const int slot = v.level == 1 ? v.PrimarySlot() : 0;
  // PrimarySlot can be negative when no primary is available.
  if (slot < 0 || !v.slots[static_cast<size_t>(slot)].present) return {};
  const DriverMember& m = v.slots[static_cast<size_t>(slot)];
  const auto disk = disks_.find(m.disk);
  if (disk == disks_.end()) return {};
  // A temporary partition medium placed at the member's offset, with the volume's probe result,
  // gets the key that partition would have on the shelf.
  Medium partition;
  partition.disk = disk->second.get();
  partition.offset = m.offset;
  partition.volume = medium.volume;
  return ShelfKey(partition);
}

// ---------------------------------------------------------------------------------
// Loading.

int Machine::LoadDriver(std::string* error) {
  // Loading twice is harmless: an already loaded driver returns 0 at once.
  if (driver_->loaded()) return 0;
  if (!driver_->BundleInstalled()) {
    *error = "the driver's bundle is not installed";
    return ENOENT;
  }
  // The driver's node is added and announced before Load. If Load fails, the node is terminated
  // again and its watchers are told.
  driver_node_ = tree_.Add(tree_.root(), "Mirovane", "", kDriverClass,
                           {{"IOClass", Property::String(kDriverClass)},
                            {"CFBundleIdentifier", Property::String("com.mirovane.driver.Mirovane")}},
                           false);
  NotifyFirstMatch({driver_node_});
  // Volumes appear below the service, so it exists before the driver looks at disks.
  if (int e = driver_->Load(error); e != 0) {
    NotifyTerminate(tree_.Terminate(driver_node_));
    driver_node_ = nullptr;
    return e;
  }
  return 0;
}

void Machine::UnloadDriver() {
  if (!driver_->loaded()) return;
  // The driver is unloaded before its node is terminated, so the volumes it retires while
  // unloading still find the node in place.
  driver_->Unload();
  if (driver_node_ != nullptr) NotifyTerminate(tree_.Terminate(driver_node_));
  driver_node_ = nullptr;
}

void Machine::TellDriverDisksChanged() {
  // A volume the driver publishes may make the machine look at media again: that
  // asks for another pass, made once this one is over (a bounded number of them).
  if (telling_driver_) {
    tell_driver_again_ = true;
    return;
  }
  telling_driver_ = true;
  for (int pass = 0; pass < 8; ++pass) {
    tell_driver_again_ = false;
    driver_->DisksChanged();
    if (!tell_driver_again_) break;
  }
  if (tell_driver_again_) Log("the driver's look at the disks keeps changing them; stopped after 8 passes");
  // Both flags are cleared on the way out, so the next call starts a fresh round.
  tell_driver_again_ = false;
  telling_driver_ = false;
}

// ---------------------------------------------------------------------------------
// DriverMachine.

std::vector<DriverDiskView> Machine::AttachedDisks() {
  std::vector<DriverDiskView> out;
  // Each disk is reported by its number, the name "disk<number>" and its size.
  for (auto& [number, disk] : disks_) out.push_back({number, "disk" + std::to_string(number), disk->size});
  return out;
}

bool Machine::ReadDisk(int disk, int64_t offset, void* buffer, size_t length) {
  auto it = disks_.find(disk);
  if (it == disks_.end() || offset < 0) return false;
  // Raw access over the whole disk, from byte 0, with no fault injection or activity record. The
  // size still bounds the access through FileRegion.
  FileRegion region(it->second->fd, 0, static_cast<uint64_t>(it->second->size));
  return region.Read(static_cast<uint64_t>(offset), buffer, length);
}

bool Machine::WriteDisk(int disk, int64_t offset, const void* buffer, size_t length) {
  auto it = disks_.find(disk);
  if (it == disks_.end() || offset < 0) return false;
  FileRegion region(it->second->fd, 0, static_cast<uint64_t>(it->second->size));
  return region.Write(static_cast<uint64_t>(offset), buffer, length);
}

bool Machine::ReadMember(int disk, int64_t offset, void* buffer, size_t length) {
  // Member reads, unlike ReadDisk, go through fault injection first and are recorded in the disk's
  // activity before the image is read.
  if (faults_.OnRead(disk, offset, static_cast<int64_t>(length)).fail) return false;
  if (auto it = disks_.find(disk); it != disks_.end()) {
    it->second->Record(platform::machine::ActivityKind::kRead, offset, static_cast<int64_t>(length));
  }
  return ReadDisk(disk, offset, buffer, length);
}

bool Machine::WriteMember(int disk, int64_t offset, const void* buffer, size_t length) {
  FaultOutcome outcome = faults_.OnWrite(disk, offset, static_cast<int64_t>(length));
  // The same landing rule as a device write: land_bytes if the fault sets it, none on a plain
  // failure, otherwise the whole length.
  const int64_t land = outcome.land_bytes >= 0 ? outcome.land_bytes
                                                : (outcome.fail ? 0 : static_cast<int64_t>(length));
  if (auto it = disks_.find(disk); it != disks_.end()) {
    it->second->Record(platform::machine::ActivityKind::kWrite, offset, land);
  }
  if (land > 0 && !WriteDisk(disk, offset, buffer, static_cast<size_t>(land))) return false;
  // An injected failure reports false even when some bytes landed.
  return !outcome.fail;
}

bool Machine::DiskOpenForWriting(int disk) {
  for (const auto& [handle, device] : devices_) {
    // Only writable opens of a partition or whole disk on that disk count; writable volume opens
    // do not.
    if (device.writable && device.medium != nullptr && !device.medium->raid() &&
        device.medium->disk->number == disk) {
      return true;
    }
  }
  return false;
}

std::string Machine::DeviceTreePath(const std::string& bsd) {
  Medium* medium = FindMedium(bsd);
  if (medium == nullptr) return {};
  // An unknown name or a volume with no usable member gives an empty path.
  return MediumDeviceTreePath(*medium).value_or("");
}

std::optional<std::string> Machine::MediumDeviceTreePath(const Medium& medium) {
  if (!medium.raid()) return tree_.Path(*medium.node, Plane::kDeviceTree);
  // A RAID volume is no device of the firmware's: it starts from the volume's first
  // member, a mirror from its primary, so that member's partition stands for it.
  const DriverVolume* volume = driver_->VolumeOnMedium(medium.bsd);
  if (volume == nullptr) return std::nullopt;
  const int slot = volume->level == 1 ? volume->PrimarySlot() : 0;
  // Both a missing primary (negative slot) and a slot past the end give no path.
  if (slot < 0 || static_cast<size_t>(slot) >= volume->slots.size()) return std::nullopt;
  const DriverMember& member = volume->slots[static_cast<size_t>(slot)];
  Medium* partition = member.present ? FindMedium(member.bsd) : nullptr;
  if (partition == nullptr || partition->raid()) return std::nullopt;
  return tree_.Path(*partition->node, Plane::kDeviceTree);
}

std::string Machine::PublishVolume(const VolumeMediumSpec& spec,
                                   const std::function<void(const std::string& bsd)>& named) {
  auto medium = std::make_unique<Medium>();
  // The volume takes the next disk number, and its name, unit and minor number come from that
  // number.
  const int number = NextDiskNumber();
  medium->bsd = "disk" + std::to_string(number);
  medium->volume_id = spec.volume_id;
  medium->size = spec.size;
  PropertyDictionary props = {
      {"BSD Name", Property::String(medium->bsd)},
      {"BSD Unit", Property::Integer(number)},
      {"BSD Major", Property::Integer(14)},
      {"BSD Minor", Property::Integer(number * 32)},
      {"Size", Property::Integer(spec.size)},
      {"Preferred Block Size", Property::Integer(512)},
      {"Whole", Property::Boolean(true)},
      {"Leaf", Property::Boolean(true)},
      {"Ejectable", Property::Boolean(false)},
      {"Removable", Property::Boolean(false)},
      {"Writable", Property::Boolean(spec.writable)},
      {"Content", Property::String("")},
      {"Content Hint", Property::String("")},
      {"Mirovane Volume ID", Property::Integer(static_cast<int64_t>(spec.volume_id))}};
  // The volume hangs below the driver's node when it exists, otherwise below the root.
  medium->node = tree_.Add(driver_node_ != nullptr ? driver_node_ : tree_.root(),
                           spec.name.empty() ? "Mirovane Volume" : spec.name, "", "IOMedia",
                           std::move(props), false);
  Medium* raw = medium.get();
  // media_ and raid_media_ both get the new medium before it is probed, and raid_media_ owns it.
  media_[raw->bsd] = raw;
  raid_media_[number] = std::move(medium);
  WriteDeviceEntries(*raw, true);
  // The driver knows the medium by its name before it is probed through it.
  named(raw->bsd);
  // The volume is probed only after the driver has the name, through the driver's own data path.
  raw->volume = ProbeMedium(*raw);
  NotifyFirstMatch({raw->node});
  // The arbitrator hears of the volume only after it has been probed. It is then told the batch is
  // done.
  arbitrator_->Appeared(*raw);
  arbitrator_->AppearedBatchDone();
  return raw->bsd;
}

void Machine::RetireVolume(const std::string& bsd) {
  Medium* medium = FindMedium(bsd);
  if (medium == nullptr || !medium->raid()) return;
  // The arbitrator is told while the medium is still whole. Open handles then lose the medium, so
  // their next request gets ENXIO.
  arbitrator_->Disappearing(*medium);
  for (auto& [handle, device] : devices_) {
    if (device.medium == medium) device.medium = nullptr;
  }
  WriteDeviceEntries(*medium, false);
  NotifyTerminate(tree_.Terminate(medium->node));
  media_.erase(bsd);
  arbitrator_->Ejected(bsd);
  // The generation is bumped so clients can tell the devices changed.
  BumpGeneration();
  // The owned Medium is destroyed last, because the steps above still use the pointer.
  for (auto it = raid_media_.begin(); it != raid_media_.end(); ++it) {
    if (it->second.get() == medium) {
      raid_media_.erase(it);
      break;
    }
  }
}

void Machine::SetVolumeWritable(const std::string& bsd, bool writable) {
  // Only the node's Writable property changes. DeviceOpen checks it, so later write opens are
  // refused when it is false.
  if (Medium* medium = FindMedium(bsd)) medium->node->properties["Writable"] = Property::Boolean(writable);
}

void Machine::VolumeSplitOff(uint64_t from_id, uint64_t new_id) {
  const Medium* source = nullptr;
  for (const auto& [number, medium] : raid_media_) {
    // The last volume with that id wins.
    if (medium->volume_id == from_id) source = medium.get();
  }
  // Only a volume with a file system has a folder.
  if (source == nullptr || !source->volume.recognized()) return;
  // The members that left carry the same bytes: the new volume probes as the old one.
  Medium split;
  split.volume_id = new_id;
  split.volume = source->volume;
  // Paths are relative to the machine root. The source is the mount point when the volume is
  // mounted, otherwise its shelf folder.
  const std::string from = source->mount_point.empty() ? "/shelf/" + ShelfKey(*source) : source->mount_point;
  const std::string to = "/shelf/" + ShelfKey(split);
  std::error_code ec;
  std::filesystem::create_directories(root_ + "/shelf", ec);
  struct stat st{};
  // Whatever is left under the new key goes, but never through a link in place of the shelf.
  if (::lstat((root_ + "/shelf").c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::filesystem::remove_all(root_ + to, ec);
  if (::lstat((root_ + from).c_str(), &st) != 0) return;  // never mounted: nothing written on it yet
  // A failed copy is only logged. The split itself goes on regardless.
  if (int e = CopyFolder(root_, from, to); e != 0) {
    Log("cannot copy the files of volume " + std::to_string(from_id) + " to " + to + ": " + std::strerror(e));
  }
}

void Machine::DiskRewritten(int disk) {
  auto it = disks_.find(disk);
  // Unknown disk numbers are ignored.
  if (it != disks_.end()) Reprobe(it->second.get());
}

std::optional<std::string> Machine::FirmwareVariable(const std::string& name) {
  auto it = description_.firmware.find(name);
  // Only variables present in the description are returned; any other name gives nullopt.
  if (it == description_.firmware.end()) return std::nullopt;
  return it->second;
}

// Log lines go to standard error with a "machine: " prefix.
void Machine::Log(const std::string& line) { std::fprintf(stderr, "machine: %s\n", line.c_str()); }

void Machine::DeviceClosed(const OpenDevice& device) {
  if (device.medium != nullptr && device.medium->raid()) {
    // What was written to the volume may be a new file system.
    if (device.written) {
      // A volume is probed again only if it was written. The arbitrator hears of it only when the
      // probe result changed, and gets the old result.
      const VolumeInfo before = device.medium->volume;
      device.medium->volume = ProbeMedium(*device.medium);
      if (!(device.medium->volume == before)) arbitrator_->VolumeChanged(*device.medium, before);
    }
    return;
  }
  // By the disk it was opened on: a map change may have taken the medium away.
  if (device.writable && device.disk >= 0 && disks_.count(device.disk) != 0 && !DiskOpenForWriting(device.disk)) {
    driver_->DiskClosedForWriting(device.disk);
  }
}

// ---------------------------------------------------------------------------------
// Requests.

void Machine::DriverOpen(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  uint64_t connection = 0;
  // The driver's result code is always returned; a connection number is added only on success.
  const platform::IOReturn result = driver_->Open(client, Text(request, "class"), &connection);
  reply->body["result"] = Property::Integer(result);
  if (result == platform::kIOReturnSuccess) {
    reply->body["connection"] = Property::Integer(static_cast<int64_t>(connection));
  }
}

void Machine::DriverCall(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  auto connection = wire::GetInteger(request, "connection");
  auto selector = wire::GetInteger(request, "selector");
  auto capacity = wire::GetInteger(request, "capacity");
  const PropertyData* input = wire::GetData(request, "input");
  // The selector must fit in 32 bits, and both capacity and input must stay within
  // kMaxDriverRecordBytes.
  if (!connection || !selector || !capacity || input == nullptr || *selector < 0 ||
      *selector > UINT32_MAX || *capacity < 0 || *capacity > static_cast<int64_t>(platform::kMaxDriverRecordBytes) ||
      input->size() > platform::kMaxDriverRecordBytes) {
    return Fail(reply, EINVAL, "a connection, a selector, input and a capacity are needed");
  }
  const std::string in(reinterpret_cast<const char*>(input->data()), input->size());
  // An object command's code is part of what a refusal may be aimed at.
  int64_t command = -1;
  // For selector 17 with at least 12 input bytes, bytes 8 to 11 are read in host byte order as the
  // command code. Any other call uses -1.
  if (*selector == 17 && in.size() >= 12) {
    uint32_t code = 0;
    std::memcpy(&code, in.data() + 8, sizeof code);
    command = code;
  }
  const Faults::DriverOutcome fault = faults_.OnDriverCall(static_cast<uint32_t>(*selector), command);
  // A refusing fault returns its own result code without calling the driver.
  if (fault.refuse) {
    reply->body["result"] = Property::Integer(*fault.refuse);
    return;
  }
  std::string out;
  const platform::IOReturn result = driver_->Call(client, static_cast<uint64_t>(*connection),
                                                  static_cast<uint32_t>(*selector), in,
                                                  static_cast<size_t>(*capacity), &out);
  reply->body["result"] = Property::Integer(result);
  if (result != platform::kIOReturnSuccess) return;
  // A fault may shorten the output: 100 bytes of output with reply_bytes 10 returns 10 bytes. A
  // negative reply_bytes leaves the output as it is.
  if (fault.reply_bytes >= 0 && static_cast<size_t>(fault.reply_bytes) < out.size()) {
    out.resize(static_cast<size_t>(fault.reply_bytes));
  }
  reply->body["output"] = Property::Data(reinterpret_cast<const uint8_t*>(out.data()), out.size());
}

void Machine::DriverClose(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  auto connection = wire::GetInteger(request, "connection");
  if (!connection) return Fail(reply, EINVAL, "a connection is needed");
  // The driver's result for the close is returned unchanged.
  reply->body["result"] = Property::Integer(driver_->Close(client, static_cast<uint64_t>(*connection)));
}

void Machine::DriverRescan(uint64_t, const PropertyDictionary&, Reply* reply) {
  std::string error;
  // Loading is tried only when the driver is not loaded and its bundle is installed. Otherwise the
  // request just reports whether the driver is loaded.
  if (!driver_->loaded() && driver_->BundleInstalled()) {
    if (int e = LoadDriver(&error); e != 0) return Fail(reply, e, error);
  }
  reply->body["loaded"] = Property::Boolean(driver_->loaded());
}

void Machine::DriverControl(uint64_t, const PropertyDictionary& request, Reply* reply) {
  const std::string action = Text(request, "action");
  std::string error;
  if (action == "load") {
    if (int e = LoadDriver(&error); e != 0) return Fail(reply, e, error);
  } else if (action == "unload") {
    UnloadDriver();
  } else if (action == "set") {
    if (auto rate = request.find("rebuild_rate"); rate != request.end()) {
      std::optional<double> value = rate->second.AsReal();
      // An integer rate is taken as a real. The negated test also refuses NaN, so only a positive
      // number sets the rate.
      if (auto whole = rate->second.AsInteger()) value = static_cast<double>(*whole);
      if (!value || !(*value > 0)) return Fail(reply, EINVAL, "the rebuild rate must be positive");
      driver_->SetRebuildRate(*value);
    }
  } else if (action == "volumes") {
    // "volumes" returns only the volume list, without the driver's status.
    reply->body["volumes"] = Property::Array(driver_->VolumesDescription());
    return;
  } else if (action != "status") {
    return Fail(reply, EINVAL, "unknown driver action " + action);
  }
  // Every other successful action, "status" included, replies with the driver's status after the
  // action.
  reply->body["driver"] = Property::Dictionary(driver_->Status());
}

}  // namespace sim
