// The list command through the application protocol, against the real MirovaneTool -b
// with its watcher on a simulated machine running in real time:
//   BM_ListReply     one list request and its whole reply, 64 disks and 128 mirrors;
//   BM_HotPlugToList from plugging a disk in (the control request) to the first list
//                    reply that holds it, listing back to back.
// Volumes are made with the project's own map engine before the tool starts. Run by
// hand; the numbers measured on the project machine are in README.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "client/protocol_client.h"
#include "platform/host.h"
#include "platform/sim/machine_host.h"
#include "sim/testing/test_machine.h"
#include "tool/disks/partition_map.h"
#include "tool/disks/testing/map_fixture.h"

namespace {

constexpr int kDisks = 64;
// The 64 disks make 32 pairs, and each pair holds 4 mirrors, so there are 128 mirrors.
constexpr int kMirrorsPerPair = 4;  // 32 pairs: 128 mirrors
constexpr int64_t kDiskBytes = 32ll << 20;
constexpr uint64_t kMemberBytes = 2ull << 20;
// Disk i goes on kBuses[i % 3], so the disks take the three buses in turn.
const char* const kBuses[] = {"scsi0", "firewire0", "usb0"};

// Builds the record of one member of a two-member level 1 volume of kMemberBytes; member 0 and
// member 1 each get a different partitionState bit.
VolumePartitionStatusRec Member(MVUID id, uint8_t index) {
  VolumePartitionStatusRec r;
  std::memset(&r, 0, sizeof r);
  r.volumeID.set(id);
  r.raidLevel.set(1);
  r.partitionSize.set(kMemberBytes);
  CopyTextField(r.volumeName, sizeof r.volumeName, ("Mirror " + std::to_string(id)).c_str());
  r.memberIndex = index;
  r.memberCount = 2;
  r.chunkSize.set(65536);
  r.partitionState.set(index == 0 ? 1ull << 25 : 1ull << 26);
  return r;
}

// The constructor cannot report through a benchmark state, so a failed setup prints its reason and
// aborts the process.
[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "tool_list_bench: %s\n", what.c_str());
  std::abort();
}

struct Bench {
  std::unique_ptr<sim::testing::TestMachine> machine;
  client::ProtocolClient tool;
  int plugged = 0;

  size_t DiskCount() {
    client::DiskVolumeList list;
    if (!tool.GetList(&list, 1 << 20)) Fail(tool.error());
    return list.disks.size();
  }
  // Lists back to back until the disk count is `count` (at most a minute).
  void ListUntilDiskCount(size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // There is no sleep between lists, so the time measured reflects how soon a reply shows the
    // change rather than a polling interval.
    while (DiskCount() != count) {
      if (std::chrono::steady_clock::now() > deadline) Fail("the disk count never became " + std::to_string(count));
    }
  }

  Bench() {
    machine = std::make_unique<sim::testing::TestMachine>(
        sim::testing::TestMachineOptions{.disk_count = 0, .time_scale = 1.0, .driver = true});
    std::vector<std::string> names;
    for (int i = 0; i < kDisks; ++i) {
      names.push_back(machine->AttachDisk(
          machine->CreateImage("d" + std::to_string(i) + ".img", kDiskBytes), kBuses[i % 3]));
    }
    std::unique_ptr<platform::MachineHost> host = machine->NewHost();
    platform::ScopedHost scoped(*host);
    for (int i = 0; i < kDisks; ++i) {
      mv_test::FakeDisk object("/dev/r" + names[i], kDiskBytes);
      {
        TPartitionMap blank(&object, nullptr);
        if (blank.Open(false) != 0 || blank.Create() != 0 || blank.Write(nullptr, nullptr, 0) != 0) {
          Fail("cannot make a map");
        }
      }
      TPartitionMap map(&object, nullptr);
      if (map.Open(false) != 0 || map.Read(false) != 0) Fail("cannot read a map");
      for (int m = 0; m < kMirrorsPerPair; ++m) {
        const VolumePartitionStatusRec record =
            Member(static_cast<MVUID>(1 + (i / 2) * kMirrorsPerPair + m), static_cast<uint8_t>(i % 2));
        if (map.AddVolumePartition(&record, true) != 0) Fail("cannot add a member");
      }
      if (map.Write(nullptr, nullptr, 0) != 0) Fail("cannot write a map");
    }
    client::ToolOptions options;
    options.toolPath = MIROVANE_TOOL_PATH;
    options.environment = {{"MIROVANE_MACHINE", machine->root()}, {"MIROVANE_TIME_SCALE", "1"}};
    if (!tool.Start(options)) Fail(tool.error());
    const std::string path = MIROVANE_TOOL_PATH;
    // The tool is given the directory of its own path, trailing slash kept: "/a/b/tool" gives
    // "/a/b/".
    if (!tool.SetPathname(path.substr(0, path.rfind('/') + 1)) || !tool.StartSpot()) Fail(tool.error());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      client::DiskVolumeList list;
      if (!tool.GetList(&list, 1 << 20)) Fail(tool.error());
      // Setup ends only when all 64 disks and 128 volumes are listed, checked every 50 ms for at
      // most 120 s.
      if (list.disks.size() == kDisks && list.volumes.size() == kDisks / 2 * kMirrorsPerPair) break;
      if (std::chrono::steady_clock::now() > deadline) {
        Fail("the list shows " + std::to_string(list.disks.size()) + " disks and " +
             std::to_string(list.volumes.size()) + " volumes");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
};

Bench& Shared() {
  static Bench* bench = new Bench();  // one machine and one tool for every run
  return *bench;
}

void BM_ListReply(benchmark::State& state) {
  Bench& bench = Shared();
  size_t bytes = 0;
  for (auto _ : state) {
    client::DiskVolumeList list;
    if (!bench.tool.GetList(&list, 1 << 20)) {
      state.SkipWithError(bench.tool.error().c_str());
      return;
    }
    // The size of the last reply goes into the label.
    bytes = list.header.totalBytes;
  }
  state.SetLabel("64 disks, 128 mirrors, " + std::to_string(bytes) + " bytes a reply");
}
BENCHMARK(BM_ListReply)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_HotPlugToList(benchmark::State& state) {
  Bench& bench = Shared();
  for (auto _ : state) {
    // The count is read again in each iteration, so the check for one more disk stays relative to
    // what is listed now.
    const size_t before = bench.DiskCount();
    // The counter gives each plugged image its own file name.
    const std::string image = bench.machine->CreateImage("hot" + std::to_string(bench.plugged++) + ".img", kDiskBytes);
    // The clock starts after the image is made, so only the attach and the listing are timed.
    const auto start = std::chrono::steady_clock::now();
    const std::string name = bench.machine->AttachDisk(image, "usb0");
    bench.ListUntilDiskCount(before + 1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // With UseManualTime only this span is reported; the unplug and the wait for the count to drop
    // are left out.
    state.SetIterationTime(seconds);
    if (!bench.machine->DetachDisk(name)) Fail("cannot unplug " + name);
    // Waiting for the count to return to `before` makes the next iteration start from the same
    // list.
    bench.ListUntilDiskCount(before);
  }
  state.SetLabel("a blank disk on usb0, 64 disks already listed");
}
BENCHMARK(BM_HotPlugToList)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
