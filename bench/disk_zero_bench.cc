// Full zeroing of a disk on the simulated machine, the way the tool does it: the disk
// list's zero command on a disk object whose raw device is the machine's, the
// driver, the volume list and the file system commands faked (a blank disk needs
// none of them). bench/zero_vs_dd.sh sets it against dd writing an image of the same
// size in the same folder. Run by hand; measured numbers are in README.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "platform/sim/machine_host.h"
#include "sim/testing/test_machine.h"
#include "tool/disks/disk_commands.h"
#include "tool/disks/disk_list.h"
#include "tool/disks/testing/disk_fakes.h"

namespace {

constexpr int64_t kDiskBytes = 256ll << 20;

struct Bench {
  std::unique_ptr<sim::testing::TestMachine> machine;
  std::unique_ptr<platform::MachineHost> host;
  mv_test::FakeDriver driver;
  mv_test::FakeFileSystem fileSystem;
  mv_test::FakeVolumeList volumes;
  TUserEventLog events;
  ModelServices services;
  std::unique_ptr<TDiskList> list;
  TDisk* disk = nullptr;

  Bench() {
    machine = std::make_unique<sim::testing::TestMachine>(
        sim::testing::TestMachineOptions{.disk_count = 0, .time_scale = 0.001});
    const std::string name = machine->AttachDisk(machine->CreateImage("zero.img", kDiskBytes), "ata0");
    host = machine->NewHost();
    services.host = host.get();
    services.driver = &driver;
    services.fileSystem = &fileSystem;
    services.eventLog = &events;
    services.volumes = &volumes;
    list = std::make_unique<TDiskList>(services);
    if (list->Initialize() != noErr) std::abort();
    list->HandleDiskAppearedEvent(
        mv_test::DiskListFixture::DiskEvent(name, kDiskBytes, {kBusTypeATA, 0, 0, 0}, false));
    disk = list->FindDiskWithBSDName(name.c_str(), nullptr);
    if (disk == nullptr || disk->ReturnThreadControl()->WaitForTermination(60.0) == 0) std::abort();
  }
};

void BM_FullZero(benchmark::State& state) {
  static Bench* bench = new Bench();  // one machine for every run of the process
  const std::vector<uint8_t> params = mv_test::DiskListFixture::RefParams(bench->disk->ReturnObjectRef(), {0});
  for (auto _ : state) {
    uint8_t reply[4] = {};
    uint32_t length = 0;
    const OSErr result = bench->list->HandleCommand(
        kCmdZeroDisk, reinterpret_cast<const DriverObjectCmdParamsRec*>(params.data()),
        static_cast<uint32_t>(params.size()), reply, sizeof reply, &length);
    if (result != noErr || bench->disk->ReturnThreadControl()->WaitForTermination(600.0) == 0) {
      state.SkipWithError("the zero did not run to its end");
      return;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kDiskBytes);
  state.SetLabel("256 MiB disk, 128 KiB writes");
}
BENCHMARK(BM_FullZero)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

}  // namespace

BENCHMARK_MAIN();
