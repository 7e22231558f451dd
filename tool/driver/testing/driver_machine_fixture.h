#pragma once
// End-to-end fixture for the driver: a simulated machine whose driver is loaded, a
// client host on it installed for the test, disks initialised and volumes made by the
// project's own map engine, and a TDriverInterface to ask the driver.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/host.h"
#include "sim/testing/test_machine.h"
#include "tool/disks/disk_layout.h"
#include "tool/driver/driver_interface.h"

namespace driver_testing {

inline constexpr uint64_t kMiB = 1 << 20;
inline constexpr uint64_t kPrimary = 1ull << 25;
inline constexpr uint64_t kSecondary = 1ull << 26;
inline constexpr uint64_t kRebuilding = 1ull << 27;
inline constexpr uint64_t kOutOfSync = 1ull << 28;
inline constexpr uint64_t kMissingSecondary = 1ull << 30;
inline constexpr uint64_t kMissingStripeDisk = 1ull << 16;

class DriverMachineTest : public ::testing::Test {
 protected:
  explicit DriverMachineTest(bool driver = true);
  ~DriverMachineTest() override;

  // Initialises `disk` ("disk0") with a fresh map through the map engine.
  void Initialise(const std::string& disk);
  // Carves a volume partition with `record` on `disk`.
  void AddMember(const std::string& disk, const VolumePartitionStatusRec& record);
  // A record of a member: level, index, count, size, chunk, name, state bits.
  static VolumePartitionStatusRec Record(MVUID id, int32_t level, uint8_t index, uint8_t count,
                                         uint64_t size, const char* name, uint32_t chunk = 65536);
  // Initialises the disks (unless already) and makes a volume over them, members in
  // order. Mirror members get the primary (index 0) or secondary bit.
  void MakeVolume(MVUID id, int32_t level, const std::vector<std::string>& disks, uint64_t size,
                  const char* name, uint32_t chunk = 65536);
  // The BSD name the driver publishes `id` under, waited for; "" when it never comes.
  std::string WaitForVolume(MVUID id, double seconds = 20);
  // Whether `done` holds within `seconds` (checked every few milliseconds).
  static bool WaitUntil(const std::function<bool()>& done, double seconds = 20);
  VolumeIOCountAndStateRec Counters(MVUID id);
  uint64_t MemberState(MVUID id, const std::vector<std::string>& slot_disks, size_t slot);

  // The host path of a disk's image, and the byte offset of the member partition of
  // volume `id` in it (read with a plain reader of the image); -1 when none.
  std::string ImageOf(const std::string& disk);
  int64_t MemberOffset(const std::string& disk, MVUID id);
  std::string ReadImage(const std::string& disk, int64_t offset, size_t length);

  // Reads or writes a medium's raw device through the machine.
  bool WriteDevice(const std::string& bsd, int64_t offset, const std::string& bytes);
  std::string ReadDevice(const std::string& bsd, int64_t offset, size_t length);

  sim::testing::TestMachine machine_;
  std::unique_ptr<platform::MachineHost> host_;
  std::optional<platform::ScopedHost> scoped_;
  TDriverInterface driver_;
  std::vector<std::string> initialised_;
};

}  // namespace driver_testing
