// Requests of the control side and listings: status, shutdown, disks plugged in and
// out, images resized, faults, buses, media and volumes.
#include "sim/machine/machine.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/apm/apm_reader.h"
#include "sim/fs/block_store.h"
#include "sim/fs/image_file.h"
#include "sim/machine/arbitrator.h"
#include "sim/machine/machine_internal.h"

namespace sim {

using namespace machine_internal;
// ---------------------------------------------------------------------------------
// Control.

void Machine::MachineStatus(uint64_t, const PropertyDictionary&, Reply* reply) {
  // The counts are those of attached disks and live media at this moment.
  reply->body["pid"] = Property::Integer(::getpid());
  reply->body["root"] = Property::String(root_);
  reply->body["disks"] = Property::Integer(static_cast<int64_t>(disks_.size()));
  reply->body["media"] = Property::Integer(static_cast<int64_t>(media_.size()));
  reply->body["time"] = Property::Real(env_.Now());
}

// The daemon stops only after this reply has gone out.
void Machine::MachineShutdown(uint64_t, const PropertyDictionary&, Reply*) { env_.RequestShutdown(); }

void Machine::MachineAttach(uint64_t, const PropertyDictionary& request, Reply* reply) {
  DiskSpec spec;
  spec.image = Text(request, "image");
  spec.bus = Text(request, "bus");
  if (spec.image.empty() || spec.bus.empty()) return Fail(reply, EINVAL, "an image and a bus are needed");
  if (const PropertyDictionary* properties = wire::GetDictionary(request, "properties")) {
    spec.properties = *properties;
  }
  // Without a unit, the disk takes the lowest unit not taken on that bus, counting up from
  // DiskSpec's default. For example, with units 0, 1 and 3 taken and a start of 0, the disk gets
  // unit 2.
  if (auto unit = wire::GetInteger(request, "unit")) {
    spec.unit = *unit;
  } else {
    // The lowest free position on the bus.
    std::set<int64_t> taken;
    for (auto& [number, disk] : disks_) {
      if (disk->bus == spec.bus) taken.insert(disk->unit);
    }
    while (taken.count(spec.unit) != 0) ++spec.unit;
  }
  std::string bsd, error;
  if (int e = AttachDisk(spec, &bsd, &error); e != 0) return Fail(reply, e, error);
  // The disk list is saved only after a successful attach.
  SaveDisks();
  reply->body["bsd"] = Property::String(bsd);
}

void Machine::MachineDetach(uint64_t, const PropertyDictionary& request, Reply* reply) {
  Disk* disk = nullptr;
  // By BSD name, only a whole medium selects its disk; naming a partition gives ENOENT.
  if (const std::string* bsd = wire::GetString(request, "bsd")) {
    Medium* medium = FindMedium(BsdFromDevice(*bsd));
    if (medium != nullptr && medium->whole()) disk = medium->disk;
  } else if (const std::string* image = wire::GetString(request, "image")) {
    disk = FindDiskByImage(ImageHostPath(*image));
  }
  if (disk == nullptr) return Fail(reply, ENOENT, "no such disk");
  DetachDisk(disk);
  SaveDisks();
}

void Machine::MachineBuses(uint64_t, const PropertyDictionary&, Reply* reply) {
  PropertyArray out;
  for (const auto& [id, bus] : description_.buses) {
    PropertyArray disks;
    for (auto& [number, disk] : disks_) {
      if (disk->bus != id) continue;
      // Each disk is listed as "disk" plus its number, under the bus it is plugged into.
      disks.push_back(Property::Dictionary({{"bsd", Property::String("disk" + std::to_string(number))},
                                            {"unit", Property::Integer(disk->unit)},
                                            {"image", Property::String(disk->image)}}));
    }
    out.push_back(Property::Dictionary({{"id", Property::String(id)},
                                        {"kind", Property::String(bus.kind)},
                                        {"path", Property::String(bus.path)},
                                        {"disks", Property::Array(std::move(disks))}}));
  }
  reply->body["buses"] = Property::Array(std::move(out));
}

void Machine::MachineMedia(uint64_t, const PropertyDictionary&, Reply* reply) {
  PropertyArray out;
  for (Medium* medium : AllMedia()) {
    out.push_back(Property::Dictionary(
        {{"bsd", Property::String(medium->bsd)},
         {"size", Property::Integer(medium->size)},
         {"offset", Property::Integer(medium->offset)},
         {"content", Property::String(medium->content)},
         {"whole", Property::Boolean(medium->whole())},
         {"image", Property::String(medium->raid() ? std::string() : medium->disk->image)},
         {"bus", Property::String(medium->raid() ? std::string() : medium->disk->bus)},
         {"unit", Property::Integer(medium->raid() ? -1 : medium->disk->unit)},
         {"volume_id", Property::Integer(static_cast<int64_t>(medium->volume_id))},
         {"fs_type", Property::String(FileSystemType(medium->volume.kind))},
         {"name", Property::String(medium->volume.name)},
         {"mount_point", Property::String(medium->mount_point)}}));
  }
  reply->body["media"] = Property::Array(std::move(out));
}

void Machine::MachineVolumes(uint64_t, const PropertyDictionary&, Reply* reply) {
  reply->body["volumes"] = arbitrator_->Volumes();
}

void Machine::MachineReprobe(uint64_t, const PropertyDictionary& request, Reply* reply) {
  Disk* disk = nullptr;
  // Unlike detach, any medium of a disk, partitions included, selects the disk.
  if (const std::string* bsd = wire::GetString(request, "bsd")) {
    Medium* medium = FindMedium(BsdFromDevice(*bsd));
    disk = medium != nullptr ? medium->disk : nullptr;
  } else if (const std::string* image = wire::GetString(request, "image")) {
    disk = FindDiskByImage(ImageHostPath(*image));
  }
  if (disk == nullptr) return Fail(reply, ENOENT, "no such disk");
  Reprobe(disk);
}

void Machine::MachineResize(uint64_t, const PropertyDictionary& request, Reply* reply) {
  auto size = wire::GetInteger(request, "size");
  // The size must be from 1024 bytes to 2^44 bytes and is rounded down to whole 512-byte sectors;
  // for example, 1500 becomes 1024.
  if (!size || *size < 1024 || *size > (int64_t{1} << 44)) return Fail(reply, EINVAL, "bad size");
  int64_t bytes = *size / 512 * 512;
  Disk* disk = nullptr;
  int fd = -1;
  if (const std::string* bsd = wire::GetString(request, "bsd")) {
    Medium* medium = FindMedium(BsdFromDevice(*bsd));
    // Only a whole medium of a plugged-in disk can be resized by BSD name.
    if (medium == nullptr || !medium->whole() || medium->raid()) return Fail(reply, ENOENT, "no such disk");
    disk = medium->disk;
    fd = disk->fd;
  } else if (const std::string* path = wire::GetString(request, "image")) {
    std::string image = ImageHostPath(*path);
    disk = FindDiskByImage(image);
    if (disk != nullptr) {
      fd = disk->fd;
    } else {
      std::string error;
      // An image that is not attached is opened only for the resize and closed just after it.
      fd = OpenMachineImage(root_, image, &error);
      if (fd < 0) return Fail(reply, errno, error);
    }
  } else {
    return Fail(reply, EINVAL, "a disk or an image is needed");
  }
  int e = ResizeImage(fd, bytes);
  if (disk == nullptr) ::close(fd);
  // EBUSY means the image holds data beyond the new size.
  if (e == EBUSY) return Fail(reply, EBUSY, "the image holds data beyond the new size");
  if (e != 0) return Fail(reply, e, "cannot resize the image");
  // For an unattached image nothing else changes. For a disk, its size, the whole medium
  // (media[0]) and that medium's "Size" property follow the new size. The generation is bumped so
  // open devices ask the daemon again, then the partitions are reprobed.
  if (disk == nullptr) return;
  disk->size = bytes;
  Medium* whole = disk->media[0].get();
  whole->size = bytes;
  whole->node->properties["Size"] = Property::Integer(bytes);
  BumpGeneration();
  Reprobe(disk);
}

void Machine::FaultAdd(uint64_t, const PropertyDictionary& request, Reply* reply) {
  std::string kind = Text(request, "kind");
  Fault fault;
  fault.device = BsdFromDevice(Text(request, "device"));
  if (kind == "driver-refuse" || kind == "driver-short-reply") {
    auto selector = wire::GetInteger(request, "selector");
    // Driver faults need a selector from 0 to 255.
    if (!selector || *selector < 0 || *selector > 255) return Fail(reply, EINVAL, "a selector is needed");
    fault.selector = *selector;
    if (kind == "driver-refuse") {
      fault.kind = FaultKind::kDriverRefuse;
      fault.code = wire::GetInteger(request, "code").value_or(static_cast<int64_t>(platform::kIOReturnError));
      fault.command = wire::GetInteger(request, "command").value_or(-1);
      // The code may be given in either the signed or the unsigned 32-bit range and is kept as the
      // signed value with the same bits; for example, 4294967295 becomes -1.
      if (fault.code == 0 || fault.code < INT32_MIN || fault.code > UINT32_MAX) {
        return Fail(reply, EINVAL, "a refusal needs a non-zero IOReturn");
      }
      fault.code = static_cast<int32_t>(static_cast<uint32_t>(fault.code));
    } else {
      fault.kind = FaultKind::kDriverShortReply;
      fault.bytes = wire::GetInteger(request, "bytes").value_or(-1);
      // A short reply has no default size, because the default of -1 is refused.
      if (fault.bytes < 0 || fault.bytes > 4096) return Fail(reply, EINVAL, "bytes must be 0 to 4096");
    }
  } else if (kind == "refuse-unmount" || kind == "refuse-rename") {
    if (fault.device.empty()) return Fail(reply, EINVAL, "a device is needed");
    fault.kind = kind == "refuse-unmount" ? FaultKind::kRefuseUnmount : FaultKind::kRefuseRename;
  } else if (kind == "hold-registry-notifications") {
    // The medium need not exist yet: a hold is armed before a disk is plugged in.
    if (!fault.device.empty() && !IsBsdMediumName(fault.device)) {
      return Fail(reply, EINVAL, "not a disk or medium name: " + fault.device);
    }
    fault.kind = FaultKind::kHoldRegistryNotifications;
    if (auto given = request.find("seconds"); given != request.end()) {
      std::optional<double> seconds = given->second.AsReal();
      if (auto whole = given->second.AsInteger()) seconds = static_cast<double>(*whole);
      // A seconds value may be an integer or a real; !(>= 0) also rejects NaN.
      if (!seconds || !(*seconds >= 0) || *seconds > kMaxHoldSeconds) {
        return Fail(reply, EINVAL, "seconds must be a number from 0 to a year");
      }
      fault.seconds = *seconds;
    }
  } else {
    Medium* medium = FindMedium(fault.device);
    if (medium == nullptr) return Fail(reply, ENOENT, "no such device");
    if (medium->raid()) return Fail(reply, EINVAL, "faults are armed on disks, not on RAID volumes");
    fault.disk = medium->disk->number;
    fault.start = medium->offset;
    // By default the fault covers the whole medium, in the disk's byte offsets.
    fault.end = medium->offset + medium->size;
    if (kind == "io-error") {
      fault.kind = FaultKind::kIoError;
      int64_t start = wire::GetInteger(request, "start").value_or(0);
      int64_t length = wire::GetInteger(request, "length").value_or(medium->size - start);
      if (start < 0 || length <= 0 || start > medium->size || length > medium->size - start) {
        return Fail(reply, EINVAL, "the range is not on the device");
      }
      // The range is given relative to the medium and moved to disk offsets. For example, a medium
      // at offset 1048576 with start 512 and length 1024 gives a fault from 1049088 to 1050112.
      fault.start = medium->offset + start;
      fault.end = fault.start + length;
      fault.reads = wire::GetBoolean(request, "reads").value_or(true);
      fault.writes = wire::GetBoolean(request, "writes").value_or(true);
    } else if (kind == "fail-write" || kind == "tear-write") {
      fault.kind = kind == "fail-write" ? FaultKind::kFailWrite : FaultKind::kTearWrite;
      fault.nth = wire::GetInteger(request, "nth").value_or(0);
      fault.sectors = wire::GetInteger(request, "sectors").value_or(0);
      // nth defaults to 0, so it has to be given.
      if (fault.nth < 1 || fault.sectors < 0) return Fail(reply, EINVAL, "nth must be 1 or more");
    } else {
      return Fail(reply, EINVAL, "unknown fault kind " + kind);
    }
  }
  reply->body["id"] = Property::Integer(faults_.Add(fault));
  // The generation is bumped so open devices notice the new fault.
  BumpGeneration();
}

void Machine::FaultList(uint64_t, const PropertyDictionary&, Reply* reply) {
  reply->body["faults"] = faults_.List();
}

void Machine::FaultClear(uint64_t, const PropertyDictionary& request, Reply* reply) {
  // Holds are released, never dropped: what they kept back goes out now.
  if (auto id = wire::GetInteger(request, "id")) {
    // A hold is released, which sends what it kept back; any other fault is simply cleared.
    const Fault* fault = faults_.Find(*id);
    if (fault == nullptr) return Fail(reply, ENOENT, "no such fault");
    if (fault->kind == FaultKind::kHoldRegistryNotifications) {
      ReleaseHolds({*id});
    } else {
      faults_.Clear(*id);
    }
  } else if (const std::string* kind = wire::GetString(request, "kind")) {
    // By kind, only holds are released, optionally only those on one device; finding none is
    // ENOENT.
    if (*kind != FaultKindName(FaultKind::kHoldRegistryNotifications)) {
      return Fail(reply, EINVAL, "only holds are released by kind");
    }
    std::optional<std::string> device;
    if (const std::string* given = wire::GetString(request, "device")) device = BsdFromDevice(*given);
    std::vector<int64_t> holds = faults_.HoldsOn(device);
    if (holds.empty()) return Fail(reply, ENOENT, "no such hold");
    ReleaseHolds(holds);
    reply->body["released"] = Property::Integer(static_cast<int64_t>(holds.size()));
  } else {
    // With no id and no kind, every hold is released first, then all faults are cleared.
    ReleaseHolds(faults_.HoldsOn(std::nullopt));
    faults_.ClearAll();
  }
  // Every successful path ends with a generation bump.
  BumpGeneration();
}

}  // namespace sim
