#pragma once
// What the driver stand-in needs of the machine it runs in. The daemon's Machine
// implements it; the driver's own tests use disk images in memory.
//
// Called from the daemon's one thread only.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/property.h"

namespace sim {

// One attached disk as the driver sees it.
struct DriverDiskView {
  int number = 0;        // the N of diskN
  std::string bsd;       // "diskN"
  int64_t size = 0;      // bytes
};

// What a published RAID volume looks like to the machine.
struct VolumeMediumSpec {
  uint64_t volume_id = 0;
  int64_t size = 0;
  bool writable = true;
  std::string name;  // for the machine's log
};

class DriverMachine {
 public:
  virtual ~DriverMachine() = default;

  virtual std::vector<DriverDiskView> AttachedDisks() = 0;
  // The disk's bytes as they are, for reading and writing maps and status areas; false
  // when the range is not on the disk or the transfer fails.
  virtual bool ReadDisk(int disk, int64_t offset, void* buffer, size_t length) = 0;
  virtual bool WriteDisk(int disk, int64_t offset, const void* buffer, size_t length) = 0;
  // A volume's data on a member disk: through the machine's fault injection, so that
  // injected I/O errors, failing and torn writes reach RAID I/O.
  virtual bool ReadMember(int disk, int64_t offset, void* buffer, size_t length) = 0;
  virtual bool WriteMember(int disk, int64_t offset, const void* buffer, size_t length) = 0;
  // Whether a client holds the disk (whole or any partition) open for writing.
  virtual bool DiskOpenForWriting(int disk) = 0;
  // The device-tree path of the medium `bsd` ("IODeviceTree:/..."), empty if none.
  virtual std::string DeviceTreePath(const std::string& bsd) = 0;

  // Publishes a RAID volume as a new medium; its BSD name ("diskN"). `named` gets the
  // name as soon as it is chosen, before the medium is probed and announced, so that
  // the volume's data can be read through it by then.
  virtual std::string PublishVolume(const VolumeMediumSpec& spec,
                                    const std::function<void(const std::string& bsd)>& named) = 0;
  // Takes a published volume's medium down.
  virtual void RetireVolume(const std::string& bsd) = 0;
  // A published volume's medium becomes writable (or read-only).
  virtual void SetVolumeWritable(const std::string& bsd, bool writable) = 0;
  // The driver rewrote status records on `disk`: the machine looks at it again.
  virtual void DiskRewritten(int disk) = 0;
  // Members of the published volume `from_id` left it to form volume `new_id`, not
  // published yet: the new volume starts with the files of the one it left.
  virtual void VolumeSplitOff(uint64_t from_id, uint64_t new_id) = 0;

  virtual uint64_t After(double machine_seconds, std::function<void()> fn) = 0;
  virtual void Cancel(uint64_t timer) = 0;
  virtual double Now() = 0;
  virtual std::optional<std::string> FirmwareVariable(const std::string& name) = 0;
  virtual void Log(const std::string& line) = 0;
};

}  // namespace sim
