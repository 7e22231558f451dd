// Raw device requests: opening, reading, writing, syncing and closing a medium.
#include "sim/machine/machine.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/apm/apm_reader.h"
#include "sim/fs/block_store.h"
#include "sim/machine/arbitrator.h"
#include "sim/machine/machine_internal.h"

namespace sim {

using namespace machine_internal;
// ---------------------------------------------------------------------------------
// Raw devices.

bool Machine::DeviceNeedsDaemon(const OpenDevice& device) {
  // A device whose medium went away never needs the daemon.
  const Medium* medium = device.medium;
  if (medium == nullptr) return false;
  // A RAID volume's data is the driver's to place.
  if (medium->raid()) return true;
  // For a partition or whole disk, the daemon is needed only when an injected fault covers part of
  // the medium's span, given in whole-disk offsets. For example, a medium at offset 1 MiB with
  // size 4 MiB is covered by a fault rule at 2 MiB on the same disk, so it gets daemon mode.
  return faults_.Covers(medium->disk->number, medium->offset, medium->offset + medium->size);
}

void Machine::DescribeDevice(const OpenDevice& device, Reply* reply) {
  // The mode tells the client whether to go through the machine or read the image itself. Offset
  // and size place the medium inside its disk image, and generation is the machine's current
  // counter.
  reply->body["mode"] = Property::String(DeviceNeedsDaemon(device) ? m::kModeDaemon : m::kModeDirect);
  reply->body["offset"] = Property::Integer(device.medium->offset);
  reply->body["size"] = Property::Integer(device.medium->size);
  reply->body["generation"] = Property::Integer(static_cast<int64_t>(generation_));
}

Machine::OpenDevice* Machine::DeviceArgument(uint64_t client, const PropertyDictionary& request,
                                             Reply* reply) {
  // A missing or non-integer handle, a handle that is not open, and a handle opened by another
  // client all get EBADF. A client can only use its own handles.
  auto handle = wire::GetInteger(request, "handle");
  auto it = handle ? devices_.find(*handle) : devices_.end();
  if (it == devices_.end() || it->second.client != client) {
    Fail(reply, EBADF, "no such open device");
    return nullptr;
  }
  return &it->second;
}

void Machine::DeviceOpen(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  std::string path = Text(request, "path");
  // Only "/dev/" paths are looked up; BsdFromDevice turns the path into the medium's name.
  if (!path.starts_with("/dev/")) return Fail(reply, ENOENT, "not a device path");
  Medium* medium = FindMedium(BsdFromDevice(path));
  if (medium == nullptr) return Fail(reply, ENOENT, "no such device");
  bool writable = wire::GetBoolean(request, "writable").value_or(false);
  auto it = medium->node->properties.find("Writable");
  // A write open is refused only when the node explicitly has Writable set to false. A node
  // without the property counts as writable.
  if (writable && it != medium->node->properties.end() && it->second.AsBoolean() == false) {
    return Fail(reply, EROFS, "the medium is read-only");
  }
  // A partition the driver holds as a volume's member is the driver's: writing it
  // beside the driver would corrupt the volume. The whole disk stays open to the tool.
  if (writable && !medium->raid() && !medium->whole() && driver_->HoldsMember(medium->bsd)) {
    return Fail(reply, EBUSY, medium->bsd + " is a member of a RAID volume");
  }
  // Each client may hold at most 1024 open devices, counted by scanning every open handle.
  size_t mine = 0;
  for (const auto& [h, d] : devices_) mine += d.client == client ? 1 : 0;
  if (mine >= 1024) return Fail(reply, EMFILE, "too many open devices");
  int fd = -1;
  // A RAID volume has no image file. fd stays -1, and all of its I/O goes through the driver.
  if (!medium->raid()) {
    // The image descriptor goes back in the reply, read-only unless a write open was asked for.
    // O_CLOEXEC keeps it out of child processes.
    fd = ::open(medium->disk->image.c_str(), (writable ? O_RDWR : O_RDONLY) | O_CLOEXEC);
    if (fd < 0) return Fail(reply, errno, "cannot open the disk image");
  }
  // Handles come from a counter that only grows, so a closed handle's number is not given out
  // again.
  int64_t handle = next_device_++;
  // The last field keeps the disk number, or -1 for RAID, apart from the medium pointer.
  // DeviceClosed can then still find the disk after the medium has been cleared.
  devices_[handle] = OpenDevice{client, medium->bsd, medium, writable, false,
                                medium->raid() ? -1 : medium->disk->number};
  reply->body["handle"] = Property::Integer(handle);
  if (!medium->raid() && medium->disk->activity) {
    reply->body["activity"] = Property::Integer(medium->disk->activity_id);
  }
  DescribeDevice(devices_[handle], reply);
  reply->fd = fd;
}

void Machine::DeviceCheck(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  OpenDevice* device = DeviceArgument(client, request, reply);
  if (device == nullptr) return;
  if (device->medium == nullptr) return Fail(reply, ENXIO, "the medium went away");
  DescribeDevice(*device, reply);
}

void Machine::DeviceRead(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  OpenDevice* device = DeviceArgument(client, request, reply);
  if (device == nullptr) return;
  if (device->medium == nullptr) return Fail(reply, ENXIO, "the medium went away");
  auto offset = wire::GetInteger(request, "offset");
  auto length = wire::GetInteger(request, "length");
  if (!offset || !length || *offset < 0 || *length < 0 || *length > kMaxTransfer) {
    return Fail(reply, EINVAL, "bad offset or length");
  }
  const Medium& medium = *device->medium;
  // A read is clamped to the medium's end. With size 1000, offset 900 and length 500, n is 100. An
  // offset at or past the end gives n = 0, which is an empty read and not an error.
  int64_t n = *offset >= medium.size ? 0 : std::min(*length, medium.size - *offset);
  std::vector<uint8_t> data(static_cast<size_t>(n));
  if (medium.raid()) {
    if (int e = n > 0 ? driver_->Read(medium.bsd, *offset, data.data(), data.size()) : 0; e != 0) {
      return Fail(reply, e, "the RAID volume cannot be read");
    }
    reply->body["data"] = Property::Data(std::move(data));
    return;
  }
  // Fault checks and activity records use whole-disk offsets (medium.offset + offset). An injected
  // failure stops the read before the image is touched.
  if (faults_.OnRead(medium.disk->number, medium.offset + *offset, n).fail) {
    return Fail(reply, EIO, "injected read error");
  }
  medium.disk->Record(platform::machine::ActivityKind::kRead, medium.offset + *offset, n);
  // The region starts at the medium's offset in the image, so the read offset stays relative to
  // the medium.
  FileRegion region(medium.disk->fd, static_cast<uint64_t>(medium.offset), static_cast<uint64_t>(medium.size));
  if (n > 0 && !region.Read(static_cast<uint64_t>(*offset), data.data(), data.size())) {
    return Fail(reply, EIO, "cannot read the disk image");
  }
  reply->body["data"] = Property::Data(std::move(data));
}

void Machine::DeviceWrite(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  OpenDevice* device = DeviceArgument(client, request, reply);
  if (device == nullptr) return;
  if (!device->writable) return Fail(reply, EBADF, "the device is open read-only");
  if (device->medium == nullptr) return Fail(reply, ENXIO, "the medium went away");
  auto offset = wire::GetInteger(request, "offset");
  const PropertyData* data = wire::GetData(request, "data");
  if (!offset || data == nullptr || *offset < 0 || static_cast<int64_t>(data->size()) > kMaxTransfer) {
    return Fail(reply, EINVAL, "bad offset or data");
  }
  const Medium& medium = *device->medium;
  // Only an empty write may start at or past the end of the medium.
  if (*offset >= medium.size && !data->empty()) return Fail(reply, ENOSPC, "past the end of the device");
  // The write is clamped like a read, so the count in the reply may be less than the data size.
  int64_t n = std::min<int64_t>(static_cast<int64_t>(data->size()), medium.size - *offset);
  // The device is marked written before any outcome is known, so even a failed write leads to a
  // reprobe on sync or close.
  device->written = true;
  if (medium.raid()) {
    if (int e = n > 0 ? driver_->Write(medium.bsd, *offset, data->data(), static_cast<size_t>(n)) : 0; e != 0) {
      return Fail(reply, e, "the RAID volume cannot be written");
    }
    reply->body["count"] = Property::Integer(n);
    return;
  }
  FaultOutcome outcome = faults_.OnWrite(medium.disk->number, medium.offset + *offset, n);
  FileRegion region(medium.disk->fd, static_cast<uint64_t>(medium.offset), static_cast<uint64_t>(medium.size));
  // How many bytes land: the fault's land_bytes when it sets one, none for a plain failure,
  // otherwise all n. With n = 4096, land_bytes = 512 and fail set, 512 bytes are written and then
  // EIO is returned.
  int64_t land = outcome.land_bytes >= 0 ? outcome.land_bytes : (outcome.fail ? 0 : n);
  medium.disk->Record(platform::machine::ActivityKind::kWrite, medium.offset + *offset, land);
  if (land > 0 && !region.Write(static_cast<uint64_t>(*offset), data->data(), static_cast<size_t>(land))) {
    return Fail(reply, EIO, "cannot write the disk image");
  }
  // Bytes that landed stay in the image even though the reply reports an injected error.
  if (outcome.fail) return Fail(reply, EIO, "injected write error");
  reply->body["count"] = Property::Integer(n);
}

void Machine::DeviceSync(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  OpenDevice* device = DeviceArgument(client, request, reply);
  if (device == nullptr) return;
  if (device->medium == nullptr) return Fail(reply, ENXIO, "the medium went away");
  // A sync does work only if the request says it wrote or this handle wrote since the last sync.
  // The flag is cleared first, so the next sync without new writes does nothing.
  if (wire::GetBoolean(request, "written").value_or(false) || device->written) {
    device->written = false;
    if (device->medium->raid()) {
      // For a volume, a copy marked written and read-only goes to DeviceClosed. That reprobes the
      // volume without the closed-for-writing step, while the real handle stays open.
      OpenDevice looked = *device;
      looked.written = true;
      looked.writable = false;
      DeviceClosed(looked);
    } else {
      // For a partition or whole disk, the whole disk holding it is probed again.
      Reprobe(device->medium->disk);
    }
  }
}

void Machine::DeviceActivity(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  OpenDevice* device = DeviceArgument(client, request, reply);
  if (device == nullptr) return;
  if (device->medium == nullptr) return Fail(reply, ENXIO, "the medium went away");
  if (device->medium->raid() || !device->medium->disk->activity) {
    return Fail(reply, ENOENT, "the device keeps no activity record of its own");
  }
  const Disk& disk = *device->medium->disk;
  // The activity record's descriptor is duplicated, so the reply gets its own descriptor and the
  // machine's stays open.
  reply->fd = ::fcntl(disk.activity->fd(), F_DUPFD_CLOEXEC, 0);
  if (reply->fd < 0) return Fail(reply, errno, "cannot pass the activity record");
  reply->body["activity"] = Property::Integer(disk.activity_id);
}

void Machine::DeviceClose(uint64_t client, const PropertyDictionary& request, Reply* reply) {
  OpenDevice* device = DeviceArgument(client, request, reply);
  if (device == nullptr) return;
  // The entry is copied before erase, because erasing destroys the element device points to.
  // DeviceArgument has already checked that the handle is present.
  OpenDevice closed = *device;
  closed.written = wire::GetBoolean(request, "written").value_or(false) || device->written;
  devices_.erase(*wire::GetInteger(request, "handle"));
  // The disk is taken before DeviceClosed runs, because that call may take the medium away.
  Disk* reprobe = closed.written && closed.medium != nullptr && !closed.medium->raid() ? closed.medium->disk : nullptr;
  // Before the disk is looked at again: that may take the closed medium away.
  DeviceClosed(closed);
  if (reprobe != nullptr) Reprobe(reprobe);
}

}  // namespace sim
