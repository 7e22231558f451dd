// RAID volume transfers against plain disk transfers, both through the machine's
// daemon: 1 MiB writes and reads to a mirror of two disks, a stripe of two and a
// non-RAID volume, against the same to a disk partition whose transfers a far fault
// puts through the daemon. Volumes are made with the project's own map engine.
// Run by hand; the numbers measured on the project machine are in README.md.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "platform/host.h"
#include "platform/raw_device.h"
#include "platform/sim/machine_host.h"
#include "sim/testing/test_machine.h"
#include "tool/disks/partition_map.h"
#include "tool/disks/testing/map_fixture.h"
#include "tool/driver/driver_interface.h"

namespace {

using platform::Property;

constexpr uint64_t kMiB = 1 << 20;
constexpr uint64_t kVolumeBytes = 64 * kMiB;
constexpr int64_t kDiskBytes = 160ll << 20;

VolumePartitionStatusRec Record(MVUID id, int32_t level, uint8_t index, uint8_t count, uint64_t size) {
  VolumePartitionStatusRec r;
  std::memset(&r, 0, sizeof r);
  r.volumeID.set(id);
  r.raidLevel.set(static_cast<uint32_t>(level));
  r.partitionSize.set(size);
  CopyTextField(r.volumeName, sizeof r.volumeName, "Bench");
  r.memberIndex = index;
  r.memberCount = count;
  r.chunkSize.set(65536);
  if (level == 1) r.partitionState.set(index == 0 ? 1ull << 25 : 1ull << 26);
  return r;
}

struct Bench {
  std::unique_ptr<sim::testing::TestMachine> machine;
  std::unique_ptr<platform::MachineHost> host;
  std::string mirror, stripe, single;
  Bench() {
    machine = std::make_unique<sim::testing::TestMachine>(
        sim::testing::TestMachineOptions{.disk_count = 0, .time_scale = 0.001, .driver = true});
    for (int i = 0; i < 3; ++i) {
      machine->AttachDisk(machine->CreateImage("bench" + std::to_string(i) + ".img", kDiskBytes),
                          i == 0 ? "ata0" : i == 1 ? "ata1" : "scsi0");
    }
    host = machine->NewHost();
    platform::ScopedHost scoped(*host);
    for (const char* disk : {"disk0", "disk1", "disk2"}) {
      mv_test::FakeDisk object(std::string("/dev/r") + disk, kDiskBytes);
      TPartitionMap map(&object, nullptr);
      if (map.Open(false) != 0 || map.Create() != 0 || map.Write(nullptr, nullptr, 0) != 0) std::abort();
    }
    auto add = [](const char* disk, const VolumePartitionStatusRec& record) {
      mv_test::FakeDisk object(std::string("/dev/r") + disk, kDiskBytes);
      TPartitionMap map(&object, nullptr);
      if (map.Open(false) != 0 || map.Read(false) != 0 || map.AddVolumePartition(&record, true) != 0 ||
          map.Write(nullptr, nullptr, 0) != 0) {
        std::abort();
      }
    };
    add("disk0", Record(1, 1, 0, 2, kVolumeBytes));
    add("disk1", Record(1, 1, 1, 2, kVolumeBytes));
    add("disk0", Record(2, 0, 0, 2, kVolumeBytes / 2));
    add("disk1", Record(2, 0, 1, 2, kVolumeBytes / 2));
    add("disk2", Record(3, -1, 0, 1, kVolumeBytes));
    TDriverInterface driver;
    auto wait = [&](MVUID id) {
      char name[kDriverBSDNameBytes] = {};
      for (int i = 0; i < 2000 && name[0] == '\0'; ++i) {
        driver.GetBSDNameForVolumeID(id, name);
        if (name[0] == '\0') std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      return std::string(name);
    };
    mirror = wait(1);
    stripe = wait(2);
    single = wait(3);
    // A fault far from the bytes used puts disk2's transfers through the daemon too.
    machine->AddFault({{"kind", Property::String("io-error")},
                       {"device", Property::String("disk2")},
                       {"start", Property::Integer(kDiskBytes - 512)},
                       {"length", Property::Integer(512)}});
  }
};

Bench& Shared() {
  static Bench* bench = new Bench();  // one machine for every run of the process
  return *bench;
}

void Transfer(benchmark::State& state, bool write) {
  Bench& bench = Shared();
  const std::string* devices[] = {&bench.single, &bench.mirror, &bench.stripe};
  const char* labels[] = {"non-RAID volume", "mirror of two", "stripe of two"};
  const int which = static_cast<int>(state.range(0));
  // Case 3: the disk's own device, the daemon path without the driver.
  const std::string device_path = which == 3 ? "/dev/rdisk2" : "/dev/r" + *devices[which];
  auto device = bench.host->raw_devices().Open(device_path, platform::kBsdOpenReadWrite);
  if (device == nullptr) {
    state.SkipWithError("cannot open the device");
    return;
  }
  std::string buffer(kMiB, 'b');
  int64_t offset = which == 3 ? 100 * kMiB : 0;
  const int64_t base = offset;
  for (auto _ : state) {
    device->Seek(offset);
    ssize_t n = write ? device->Write(buffer.data(), buffer.size()) : device->Read(buffer.data(), buffer.size());
    benchmark::DoNotOptimize(n);
    offset = base + (offset - base + static_cast<int64_t>(kMiB)) % (32 * static_cast<int64_t>(kMiB));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(kMiB));
  state.SetLabel(which == 3 ? "plain disk through the daemon" : labels[which]);
}

void BM_VolumeWrite(benchmark::State& state) { Transfer(state, true); }
void BM_VolumeRead(benchmark::State& state) { Transfer(state, false); }
BENCHMARK(BM_VolumeWrite)->DenseRange(0, 3);
BENCHMARK(BM_VolumeRead)->DenseRange(0, 3);

}  // namespace

BENCHMARK_MAIN();
