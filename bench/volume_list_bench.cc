// The volume part of the list reply: every volume's record, the driver's counters
// merged in (asked in batches of 16 through the real connection wrappers, answered
// by a driver at its wire), and the connection list. Mirrors of this system over two
// of the disks each; the sizes grow by doubling to show the cost per volume.

#include <benchmark/benchmark.h>

#include "tool/volumes/testing/volume_fakes.h"

namespace {

struct Model {
  platform::testing::FakeHost host;
  mv_test::WireDriver driver;
  mv_test::VolumeFileSystem fileSystem;
  TUserEventLog events;
  ModelServices services;
  std::unique_ptr<TVolumeList> volumes;
  std::unique_ptr<mv_test::FakeDiskList> disks;

  Model(int diskCount, int volumeCount) {
    services.host = &host;
    services.driver = &driver;
    services.fileSystem = &fileSystem;
    services.eventLog = &events;
    volumes = std::make_unique<TVolumeList>(services);
    disks = std::make_unique<mv_test::FakeDiskList>(volumes.get());
    services.volumes = volumes.get();
    services.volumeList = volumes.get();
    services.disks = disks.get();
    services.diskList = disks.get();
    driver.record_calls = false;
    std::vector<mv_test::FakeDiskObject*> members;
    for (int d = 0; d < diskCount; ++d) members.push_back(disks->AddDisk("disk" + std::to_string(d + 2)));
    for (int v = 0; v < volumeCount; ++v) {
      const MVUID id = 1000 + static_cast<MVUID>(v);
      const std::string name = "Volume " + std::to_string(v);
      for (uint32_t i = 0; i < 2; ++i) {
        mv_test::FakeDiskObject* disk = members[static_cast<size_t>(v * 2 + static_cast<int>(i)) % members.size()];
        volumes->AddMirovaneVolumePartition(mv_test::VolumeListFixture::Member(id, kRAIDLevelMirror, i, 2, name),
                                            disk, false);
      }
      volumes->HandleVolumeAppearedEvent(MakeVolumeAppearedEvent("disk" + std::to_string(100 + v), id, name,
                                                                 "/Volumes/" + name + "/", kVolumeFormatHFSPlus,
                                                                 true, false, mv_test::kGiB));
      VolumeIOCountAndStateRec counters{};
      counters.ioRequests = static_cast<uint64_t>(v) * 10;
      counters.progress = 100;
      counters.mirrorRefCount = 1;
      driver.SetCounters(id, counters);
    }
    volumes->UpdateAllConnectionRecords();
  }
  ~Model() {
    volumes.reset();
    disks.reset();
  }
};

void BM_BuildVolumeListReply(benchmark::State& state) {
  Model model(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    DiskVolumeListHeaderRec header{};
    VolumeRec* records = nullptr;
    unsigned long connectionCount = 0;
    ConnectionRec* connections = nullptr;
    model.volumes->LockList();
    if (model.volumes->CreateVolumeList(&header, &records) != noErr ||
        header.volumeCount != static_cast<uint32_t>(state.range(1)) ||
        model.volumes->CreateConnectionList(&connectionCount, &connections) != noErr) {
      state.SkipWithError("list reply failed");
    }
    benchmark::DoNotOptimize(records);
    benchmark::DoNotOptimize(connections);
    model.volumes->ReleaseConnectionList();
    model.volumes->ReleaseVolumeList();
    model.volumes->UnlockList();
  }
  state.SetComplexityN(state.range(1));
}
BENCHMARK(BM_BuildVolumeListReply)
    ->Args({16, 32})
    ->Args({32, 64})
    ->Args({64, 128})
    ->Args({128, 256})
    ->Complexity(benchmark::oN);

}  // namespace

BENCHMARK_MAIN();
