// Disks through the application protocol on a simulated machine: what initialising
// writes (read back by tools we did not write), zeroing, blinking seen in the disk's
// activity, and disks unplugged in the middle of an operation.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

#include "common/volume_state.h"
#include "tool/disks/disk_state.h"
#include "tool/frontend/testing/protocol_machine_test.h"

namespace {

using client::DiskVolumeList;
using client::RefBytes;
using frontend_testing::kMiB;

// Runs a command line; its standard output.
std::string Capture(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

std::string ReadBytes(const std::string& path, uint64_t offset, size_t length) {
  std::string bytes(length, '\0');
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  const ssize_t got = ::pread(fd, bytes.data(), length, static_cast<off_t>(offset));
  ::close(fd);
  bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return bytes;
}

bool WriteBytes(const std::string& path, uint64_t offset, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(offset)) ==
                  static_cast<ssize_t>(bytes.size());
  ::close(fd);
  return ok;
}

class DisksE2ETest : public frontend_testing::ProtocolMachineTest {
 protected:
  // The first listed disk is the one on ata0: disk-1.img.
  DriverObjectRef First() const { return last_.disks[0].object; }
  DriverObjectRef Second() const { return last_.disks[1].object; }
};

TEST_F(DisksE2ETest, AnInitialisedDiskShowsItsMapToPartedAndSleuthkit) {
  InitializeDisks({First()});
  ASSERT_FALSE(HasFatalFailure());
  const std::string image = Image(1);
  // sleuthkit and GNU parted agree on where the map, the status and the scratch
  // partitions lie.
  const std::string mmls = Capture("mmls -t mac '" + image + "'");
  auto mmlsLine = [&](const std::string& type) {
    const size_t at = mmls.find(type);
    if (at == std::string::npos) return std::string();
    const size_t start = mmls.rfind('\n', at);
    return mmls.substr(start == std::string::npos ? 0 : start + 1, at - start);
  };
  EXPECT_NE(mmlsLine("Apple_partition_map").find("0000000001   0000000064"), std::string::npos) << mmls;
  EXPECT_NE(mmlsLine("Apple_Boot_Mirovane_Status").find("0000000065"), std::string::npos) << mmls;
  EXPECT_NE(mmlsLine("Apple_Boot_Mirovane_Scratch").find("0000020480"), std::string::npos) << mmls;
  EXPECT_NE(mmls.find("Apple_Free"), std::string::npos) << mmls;
  const std::string parted = Capture("parted -s '" + image + "' unit s print");
  EXPECT_NE(parted.find("Partition Table: mac"), std::string::npos) << parted;
  EXPECT_NE(parted.find(" 1      1s     64s     64s"), std::string::npos) << parted;
  EXPECT_NE(parted.find(" 2      65s"), std::string::npos) << parted;
  EXPECT_NE(parted.find("20480s"), std::string::npos) << parted;
  const DiskRec* disk = DiskWithRef(last_, First());
  ASSERT_NE(disk, nullptr);
  EXPECT_EQ(+disk->mapBlockSize, 512u);
  EXPECT_GT(+disk->largestFreeBytes, 32 * kMiB);
  EXPECT_LT(+disk->freeBytes, 64 * kMiB);
}

TEST_F(DisksE2ETest, QuickAndFullZeroClearTheirBytesAndFullZeroReportsCompletion) {
  const std::string image = Image(1);
  const uint64_t size = 64 * kMiB;
  InitializeDisks({First()});
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WriteBytes(image, 40 * kMiB, "MARK"));
  ASSERT_EQ(Authorized(kCmdZeroDisk, RefBytes(First()) + std::string(1, '\1')), 0);
  ASSERT_TRUE(WaitForList(AllIdle)) << Describe();
  EXPECT_EQ(ReadBytes(image, 0, 51200), std::string(51200, '\0'));
  EXPECT_EQ(ReadBytes(image, 40 * kMiB, 4), "MARK");  // a quick zero stops at 51200 bytes
  EXPECT_EQ(+DiskWithRef(last_, First())->driverType, 0);
  EXPECT_TRUE(events_.empty());

  ASSERT_TRUE(WriteBytes(image, size - 4, "TAIL"));
  ASSERT_EQ(Authorized(kCmdZeroDisk, RefBytes(First()) + std::string(1, '\0')), 0);
  std::vector<uint32_t> progress;
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    const DiskRec* d = DiskWithRef(l, First());
    if (d->diskState == kDiskZeroing) progress.push_back(d->progress);
    return AllIdle(l) && !events_.empty();
  })) << Describe();
  EXPECT_EQ(ReadBytes(image, 40 * kMiB, 4), std::string(4, '\0'));
  EXPECT_EQ(ReadBytes(image, size - 4, 4), std::string(4, '\0'));
  EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].command, kCmdZeroDisk);
  EXPECT_EQ(events_[0].error, kMirovaneZeroComplete);
  EXPECT_EQ(events_[0].first, First());
}

TEST_F(DisksE2ETest, BlinkingReadsBurstsOfWholeBuffersAndStopsWhenToldTo) {
  const std::string bsd = WholeDiskOf(1);
  ASSERT_NE(bsd, "");
  std::vector<sim::DiskActivity> entries;
  std::string error;
  ASSERT_EQ(machine_->control().Activity(bsd, 0, std::nullopt, &entries, &error), 0) << error;
  const uint64_t before = entries.empty() ? 0 : entries.back().sequence;
  const std::string blink = RefBytes({}) + client::Bytes(uint32_t{1}) + RefBytes(First());
  ASSERT_EQ(client_.Command(kCmdBlinkDisks, blink), 0);
  // Reads of 128 KiB for a while: at least two bursts, a second of rest between them.
  std::vector<sim::DiskActivity> reads;
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList&) {
    entries.clear();
    EXPECT_EQ(machine_->control().Activity(bsd, before, std::nullopt, &entries, &error), 0);
    reads.clear();
    for (const auto& e : entries) {
      if (!e.write && e.length == 131072) reads.push_back(e);
    }
    return !reads.empty() && reads.back().time - reads.front().time > 2.5;
  })) << reads.size();
  bool rested = false;
  for (size_t i = 1; i < reads.size(); ++i) rested |= reads[i].time - reads[i - 1].time > 0.8;
  EXPECT_TRUE(rested) << "no pause between bursts";
  EXPECT_EQ(+DiskWithRef(last_, First())->diskState, kDiskBlinking);

  // Stopping waits for the thread: after the stop returns, the disk is read no more.
  // The sentinel is a read of our own through the machine, after the stop.
  ASSERT_TRUE(client_.Request(kCmdStopBlinkingDisks, "", 0, nullptr));
  ASSERT_TRUE(WaitForList(AllIdle));
  entries.clear();
  ASSERT_EQ(machine_->control().Activity(bsd, 0, std::nullopt, &entries, &error), 0);
  const uint64_t stopped = entries.back().sequence;
  // A read of our own through the machine's raw device.
  auto host = machine_->NewHost();
  auto device = host->raw_devices().Open("/dev/r" + bsd, 0);
  ASSERT_NE(device, nullptr);
  char sentinel[4096];
  ASSERT_EQ(device->Seek(7 * 4096), 7 * 4096);
  ASSERT_EQ(device->Read(sentinel, sizeof(sentinel)), static_cast<ssize_t>(sizeof(sentinel)));
  device.reset();
  entries.clear();
  ASSERT_EQ(machine_->control().Activity(bsd, stopped, std::nullopt, &entries, &error), 0);
  ASSERT_FALSE(entries.empty());
  for (const auto& e : entries) {
    if (e.offset == 7 * 4096 && e.length == 4096) break;  // the sentinel: nothing before it
    EXPECT_NE(e.length, 131072) << "a blink read after the stop";
  }
}

TEST_F(DisksE2ETest, DisksUnpluggedInTheMiddleOfOperationsLeaveAToolThatAnswersAndQuits) {
  const DriverObjectRef first = First(), second = Second();
  InitializeDisks({first, second});
  ASSERT_FALSE(HasFatalFailure());
  // A create whose member goes at once, a full zero and a blink on the other disk.
  ASSERT_EQ(Authorized(kCmdCreateVolume, NewVolume(1, 16 * kMiB, "Gone", {first, second})), 0);
  ASSERT_TRUE(machine_->DetachDisk(WholeDiskOf(2)));
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) { return AllIdle(l) && DiskWithRef(l, second) == nullptr; }))
      << Describe();
  ASSERT_EQ(Authorized(kCmdZeroDisk, RefBytes(first) + std::string(1, '\0')), 0);
  ASSERT_TRUE(machine_->DetachDisk(WholeDiskOf(1)));
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) { return DiskWithRef(l, first) == nullptr; }))
      << Describe();
  // No volume is left "being created", and no phantom member shows.
  for (const VolumeRec& v : last_.volumes) {
    const VolumeState state = v.state;
    EXPECT_FALSE(IsVolumeInTransition(&state)) << frontend_testing::Text(v.volumeName);
  }
  ASSERT_TRUE(machine_->AttachDisk(Image(2), "ata1") != "");
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) { return l.disks.size() == 3 && AllIdle(l); }))
      << Describe();
}

}  // namespace
