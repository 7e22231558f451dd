#pragma once
// A test fixture for the system's main job through the application protocol: a
// simulated machine (driver loaded, machine time twenty times faster), the real
// MirovaneTool -b on it with its watcher started, an administrator's authorisation,
// and helpers that list until a condition holds, prepare disks and build requests.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "client/protocol_client.h"
#include "sim/testing/test_machine.h"

namespace frontend_testing {

// Real seconds per machine second.
inline constexpr double kE2ETimeScale = 0.05;
inline constexpr uint64_t kMiB = 1048576;

std::string Text(const char* field, size_t width);
template <size_t N>
std::string Text(const char (&field)[N]) {
  return Text(field, N);
}

class ProtocolMachineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs on the started machine before the tool starts (a disk or the firmware made
  // ready for what the tool reads at start-up).
  virtual void PrepareMachine() {}

  static std::string ToolFolder();
  // Lists until `done` holds (bounded); each list is kept in last_, its events in
  // events_.
  bool WaitForList(const std::function<bool(const client::DiskVolumeList&)>& done, double seconds = 60);
  // Disks and events, for failure messages.
  std::string Describe() const;
  static bool AllIdle(const client::DiskVolumeList& l);
  std::optional<int32_t> Authorized(ApplicationCommandID command, const std::string& params,
                                    uint32_t capacity = 4, std::string* reply = nullptr);
  // Initialises the disks and waits until they are disks of this system.
  void InitializeDisks(const std::vector<DriverObjectRef>& disks);
  // Command 50's parameters (without the authorisation).
  static std::string NewVolume(int32_t level, uint64_t bytes, const char* name,
                               const std::vector<DriverObjectRef>& members, uint32_t format = 0,
                               bool journaled = true);
  // Creates a volume and waits until it is published, mounted and every disk idle;
  // the volume's record, or nullopt with a test failure.
  std::optional<VolumeRec> CreateVolume(int32_t level, uint64_t bytes, const char* name,
                                        const std::vector<DriverObjectRef>& members);
  static const VolumeRec* VolumeNamed(const client::DiskVolumeList& l, const std::string& name);
  // The disks a volume's connection records name, as the lists so far said.
  std::set<uint32_t> MemberDisksOf(const DriverObjectRef& volume) const;
  static const DiskRec* DiskWithRef(const client::DiskVolumeList& l, const DriverObjectRef& ref);
  // The host path of the disk image behind the n-th disk of the default machine (1-4):
  // ata0, ata1, scsi0, firewire0.
  std::string Image(int n) const;
  // The machine's media (whole disks, partitions, RAID volumes), as it reports them.
  struct Medium {
    std::string bsd, image, content, name, mountPoint;
    int64_t size = 0, offset = 0;
    uint64_t volumeID = 0;
    bool whole = false;
  };
  std::vector<Medium> Media();
  // The whole disk's BSD name of the n-th disk image; "" when it is not attached.
  std::string WholeDiskOf(int n);

  std::unique_ptr<sim::testing::TestMachine> machine_;
  client::ProtocolClient client_;
  platform::AuthorizationExternalForm admin_{};
  client::DiskVolumeList last_;
  std::vector<MirovaneEventRec> events_;
  // Connection records come only when they changed: every one seen, in order.
  std::vector<ConnectionRec> volume_connections_;
  // Each volume's connection records from the last list that carried them.
  std::map<uint32_t, std::vector<ConnectionRec>> members_;
  bool quit_ = false;
};

}  // namespace frontend_testing
