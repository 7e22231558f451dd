/*
 * Builds an end-to-end test world: a simulated machine of four 64 MiB disks, a host of it held by
 * scoped_, and helpers around it. The helpers write partition maps and volume members through
 * TPartitionMap, wait for the driver to publish volumes, and query the driver through driver_.
 * They also read or write disk bytes, either straight from a disk's host image file or through the
 * machine's raw device.
 */
#include "tool/driver/testing/driver_machine_fixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tool/disks/partition_map.h"
#include "tool/disks/testing/map_fixture.h"
#include "tool/disks/testing/plain_reader.h"

namespace driver_testing {

DriverMachineTest::DriverMachineTest(bool driver)
    : machine_({.disk_count = 4, .disk_size = 64 << 20, .time_scale = 0.01, .driver = driver}) {
  host_ = machine_.NewHost();
  scoped_.emplace(*host_);
}

// Resets scoped_ first, before driver_ and initialised_, which as later members would otherwise be
// destroyed ahead of it.
DriverMachineTest::~DriverMachineTest() { scoped_.reset(); }

void DriverMachineTest::Initialise(const std::string& disk) {
  mv_test::FakeDisk object("/dev/r" + disk, 64 << 20);
  TPartitionMap map(&object, nullptr);
  ASSERT_EQ(map.Open(false), 0) << disk;
  ASSERT_EQ(map.Create(), 0) << disk;
  ASSERT_EQ(map.Write(nullptr, nullptr, 0), 0) << disk;
  map.Close();
  // Reached only when every assertion passed. MakeVolume therefore initialises a disk once, and
  // calls Initialise again for a disk whose earlier initialisation failed.
  initialised_.push_back(disk);
}

void DriverMachineTest::AddMember(const std::string& disk, const VolumePartitionStatusRec& record) {
  mv_test::FakeDisk object("/dev/r" + disk, 64 << 20);
  mv_test::FakeVolumes volumes;
  TPartitionMap map(&object, &volumes);
  ASSERT_EQ(map.Open(false), 0) << disk;
  // Reads the existing map before adding, so several volumes can place members on the same disk.
  ASSERT_EQ(map.Read(false), 0) << disk;
  ASSERT_EQ(map.AddVolumePartition(&record, true), 0) << disk;
  ASSERT_EQ(map.Write(nullptr, nullptr, 0), 0) << disk;
  map.Close();
}

VolumePartitionStatusRec DriverMachineTest::Record(MVUID id, int32_t level, uint8_t index, uint8_t count,
                                                   uint64_t size, const char* name, uint32_t chunk) {
  VolumePartitionStatusRec r;
  // Zeroes the whole record, padding included, so every field not set below is zero.
  std::memset(&r, 0, sizeof r);
  r.volumeID.set(id);
  r.raidLevel.set(static_cast<uint32_t>(level));
  r.partitionSize.set(size);
  CopyTextField(r.volumeName, sizeof r.volumeName, name);
  r.memberIndex = index;
  r.memberCount = count;
  r.chunkSize.set(chunk);
  // Only mirrors (level 1) get a state bit: index 0 is kPrimary, any other index kSecondary.
  if (level == 1) r.partitionState.set(index == 0 ? kPrimary : kSecondary);
  return r;
}

void DriverMachineTest::MakeVolume(MVUID id, int32_t level, const std::vector<std::string>& disks,
                                   uint64_t size, const char* name, uint32_t chunk) {
  // A stripe (level 0) splits size over its members, while a mirror gives each member the whole
  // size. For example, 48 MiB over three disks is 16 MiB per member at level 0 and 48 MiB each at
  // level 1.
  const uint64_t member = level == 0 ? size / disks.size() : size;
  for (size_t i = 0; i < disks.size(); ++i) {
    if (std::find(initialised_.begin(), initialised_.end(), disks[i]) == initialised_.end()) {
      Initialise(disks[i]);
    }
    AddMember(disks[i], Record(id, level, static_cast<uint8_t>(i), static_cast<uint8_t>(disks.size()),
                               member, name, chunk));
  }
}

bool DriverMachineTest::WaitUntil(const std::function<bool()>& done, double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline catches a condition met during the final sleep; with seconds
  // at 0 this is the only check.
  return done();
}

std::string DriverMachineTest::WaitForVolume(MVUID id, double seconds) {
  std::string bsd;
  WaitUntil(
      [&] {
        char name[kDriverBSDNameBytes] = {};
        driver_.GetBSDNameForVolumeID(id, name);
        // Keeps the latest name, so an empty string comes back when the driver never published the
        // volume.
        bsd = name;
        return !bsd.empty();
      },
      seconds);
  return bsd;
}

VolumeIOCountAndStateRec DriverMachineTest::Counters(MVUID id) {
  VolumeIOCountAndStateRec rec{};
  // Connects around each query; a failed call is a non-fatal expectation and leaves the record
  // zeroed.
  driver_.ConnectToDriver();
  EXPECT_EQ(driver_.GetVolumeIOCountAndState(&id, &rec, 1), noErr);
  driver_.DisconnectFromDriver();
  return rec;
}

uint64_t DriverMachineTest::MemberState(MVUID id, const std::vector<std::string>& slot_disks, size_t slot) {
  DriverGetDiskVolumeStateInputRec in{};
  in.volumeID = id;
  // Names beyond kMaxMemberDisks are dropped; slot indexes the returned states in the order of
  // slot_disks.
  for (size_t i = 0; i < slot_disks.size() && i < kMaxMemberDisks; ++i) {
    SetDriverBSDName(in.bsdNames[i], slot_disks[i].c_str());
  }
  DriverGetDiskVolumeStateOutputRec out{};
  EXPECT_EQ(driver_.GetDiskVolumeStates(in, &out), noErr);
  return out.states[slot];
}

std::string DriverMachineTest::ImageOf(const std::string& disk) {
  for (const platform::Property& m : machine_.control().Media()) {
    const platform::Property* bsd = m.Find("bsd");
    // Finds the medium whose bsd property equals disk; an empty string comes back when none does.
    if (bsd != nullptr && bsd->AsString() != nullptr && *bsd->AsString() == disk) {
      return *m.Find("image")->AsString();
    }
  }
  return {};
}

int64_t DriverMachineTest::MemberOffset(const std::string& disk, MVUID id) {
  const mv_test::PlainView view = mv_test::ReadAsPlainReader(ImageOf(disk));
  for (const mv_test::RecordView& r : view.layout.records) {
    if (r.volumeID == id && r.index < view.layout.entries.size()) {
      // Layout entries count 512-byte blocks: an entry starting at block 64 gives byte offset
      // 32768.
      return static_cast<int64_t>(view.layout.entries[r.index].first) * 512;
    }
  }
  return -1;
}

std::string DriverMachineTest::ReadImage(const std::string& disk, int64_t offset, size_t length) {
  std::string bytes(length, '\0');
  const int fd = ::open(ImageOf(disk).c_str(), O_RDONLY | O_CLOEXEC);
  // A failed open or a short read yields an empty string, so failure is told apart from data only
  // when length is nonzero.
  if (fd < 0 || ::pread(fd, bytes.data(), length, offset) != static_cast<ssize_t>(length)) bytes.clear();
  if (fd >= 0) ::close(fd);
  return bytes;
}

bool DriverMachineTest::WriteDevice(const std::string& bsd, int64_t offset, const std::string& bytes) {
  auto device = platform::GetHost().raw_devices().Open("/dev/r" + bsd, 2 /* O_RDWR */);
  // The seek must land exactly on offset, and the write then counts only when every byte went out.
  if (device == nullptr || device->Seek(offset) != offset) return false;
  const bool ok = device->Write(bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  device.reset();  // closing tells the machine the medium was written
  return ok;
}

std::string DriverMachineTest::ReadDevice(const std::string& bsd, int64_t offset, size_t length) {
  auto device = platform::GetHost().raw_devices().Open("/dev/r" + bsd, 0 /* O_RDONLY */);
  std::string bytes(length, '\0');
  if (device == nullptr || device->Seek(offset) != offset ||
      device->Read(bytes.data(), length) != static_cast<ssize_t>(length)) {
    // Any failure to open, seek or read the full length returns an empty string.
    bytes.clear();
  }
  return bytes;
}

}  // namespace driver_testing
