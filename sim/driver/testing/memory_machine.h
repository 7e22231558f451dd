#pragma once
// A machine in memory for the driver's own tests: disks as byte vectors laid out with
// a partition map, a status partition and volume partitions whose records the test
// chooses; a clock and timers the test runs; switches that make a disk look open for
// writing or make its transfers fail; and a record of what the driver published and
// logged. It owns the driver, loaded from a bundle in a temporary machine root.
//
// Layout of a disk (512-byte blocks): the map at block 1 (64 blocks), the status
// partition at block 65 (54 blocks), volume partitions from block 200 on unless a
// member names its own place. Record i belongs to map entry i + 1 as the driver
// counts them (entry 1 is the map), so the first volume partition has record 2.
//
// Used from the test's thread only.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"
#include "sim/apm/status_area.h"
#include "sim/driver/driver.h"
#include "sim/driver/driver_machine.h"

namespace sim::testing {

inline constexpr int64_t kMemoryDiskBytes = 32ll << 20;
inline constexpr uint64_t kFirstMemberBlock = 200;

// One volume partition and its status record.
struct MemberLayout {
  uint64_t volume_id = 0;
  int32_t level = 1;
  uint8_t index = 0;
  uint8_t count = 2;
  uint64_t size = 4ull << 20;  // the record's partition size
  // Member state bits; for a mirror member 0 means primary at index 0, else secondary.
  uint64_t state = 0;
  uint32_t chunk = 65536;
  std::string name = "Volume";
  uint32_t generation = 0;
  uint64_t history = 0;
  int64_t start_block = -1;  // -1: after the previous partition
  uint64_t blocks = 0;       // 0: size / 512
};

class MemoryMachine : public DriverMachine {
 public:
  MemoryMachine();
  ~MemoryMachine() override;

  Driver& driver() { return *driver_; }
  // Loads the driver (the bundle is installed); false when it did not load.
  bool Load();

  // A blank attached disk; its number.
  int AddDisk(int64_t bytes = kMemoryDiskBytes);
  // Writes a fresh map, status area and the members' partitions and records (the
  // driver is not told: see Changed).
  void Lay(int disk, const std::vector<MemberLayout>& members);
  // The machine looked at its disks again (as after a program closed a disk).
  void Changed() { driver_->DisksChanged(); }
  void Unplug(int disk);
  void Plug(int disk);
  // Writes an undo record of an unfinished map change into the disk's map partition,
  // or clears it.
  void PlantMapJournal(int disk);
  void ClearMapJournal(int disk);

  // The current status record of the partition whose map entry is `entry` (the first
  // member is entry 3), and the first record of `volume_id` on the disk.
  StatusRecord Record(int disk, int entry);
  std::optional<StatusRecord> RecordOf(int disk, uint64_t volume_id);
  // A call on the driver's user client (a connection of the machine's own).
  platform::IOReturn Call(uint32_t selector, const std::string& input, std::string* output = nullptr);
  // Bytes of a disk.
  std::vector<uint8_t>& bytes(int disk) { return disks_.at(disk).bytes; }
  // Byte offset of the partition of map entry `entry`.
  int64_t PartitionOffset(int disk, int entry);

  // Runs the timers due within `seconds` of machine time from now, in order,
  // advancing the clock (new timers included); at most a bounded number of them.
  void Run(double seconds = 0);
  void Advance(double seconds) { now_ += seconds; }

  // The medium a volume is published as ("" when none), and volume I/O through it.
  std::string MediumOf(uint64_t volume_id);
  int WriteVolume(uint64_t volume_id, int64_t offset, const std::string& bytes);
  std::string ReadVolume(uint64_t volume_id, int64_t offset, size_t length);
  // Whether the probe made while the medium was being published could read it.
  bool ProbeRead(const std::string& bsd) const;
  const std::map<std::string, VolumeMediumSpec>& published() const { return published_; }
  // Whether some log line contains `text`.
  bool Logged(const std::string& text) const;
  std::string LogText() const;

  std::set<int> open_for_writing;      // DiskOpenForWriting
  std::set<int> failing_disk_writes;   // WriteDisk fails
  std::set<int> failing_member_reads;  // ReadMember fails
  std::set<int> rewritten;             // disks the driver rewrote records on

  // DriverMachine.
  std::vector<DriverDiskView> AttachedDisks() override;
  bool ReadDisk(int disk, int64_t offset, void* buffer, size_t length) override;
  bool WriteDisk(int disk, int64_t offset, const void* buffer, size_t length) override;
  bool ReadMember(int disk, int64_t offset, void* buffer, size_t length) override;
  bool WriteMember(int disk, int64_t offset, const void* buffer, size_t length) override;
  bool DiskOpenForWriting(int disk) override { return open_for_writing.count(disk) != 0; }
  std::string DeviceTreePath(const std::string& bsd) override { return "IODeviceTree:/memory/" + bsd; }
  std::string PublishVolume(const VolumeMediumSpec& spec,
                            const std::function<void(const std::string& bsd)>& named) override;
  void RetireVolume(const std::string& bsd) override { published_.erase(bsd); }
  void SetVolumeWritable(const std::string& bsd, bool writable) override;
  void DiskRewritten(int disk) override;
  void VolumeSplitOff(uint64_t, uint64_t) override {}
  uint64_t After(double machine_seconds, std::function<void()> fn) override;
  void Cancel(uint64_t timer) override { timers_.erase(timer); }
  double Now() override { return now_; }
  std::optional<std::string> FirmwareVariable(const std::string&) override { return std::nullopt; }
  void Log(const std::string& line) override { log_.push_back(line); }

 private:
  struct MemoryDisk {
    std::vector<uint8_t> bytes;
    bool attached = true;
  };
  struct Timer {
    double due;
    std::function<void()> fn;
  };
  bool InRange(int disk, int64_t offset, size_t length);

  platform::testing::TempDir root_;
  std::map<int, MemoryDisk> disks_;
  std::map<uint64_t, Timer> timers_;
  uint64_t next_timer_ = 1;
  double now_ = 1000;
  int next_medium_ = 100;
  std::map<std::string, VolumeMediumSpec> published_;
  std::map<std::string, bool> probes_;
  std::vector<std::string> log_;
  uint64_t connection_ = 0;
  std::unique_ptr<Driver> driver_;
};

// Inputs of the user-client selectors 17 (object command), 8 (rename), 10 (split), 15
// (convert a read-only volume) and 3 (preferences).
std::string ObjectCommandInput(uint64_t id, uint32_t command, uint32_t parameter);
std::string RenameInput(uint64_t id, const std::string& name);
std::string SplitInput(uint64_t id, uint64_t new_id, const std::vector<std::string>& disks);
std::string ConvertReadOnlyInput(uint64_t id, bool split_off, bool to_non_raid);
std::string PreferencesInput(bool autostart_rebuilds, int32_t secondary_timeout);

}  // namespace sim::testing
