// Feeds arbitrary command records to the disk list, as the application's requests
// arrive: a command code, then the parameter bytes. Whatever the bytes claim (counts,
// references, sizes), nothing may read beyond them, start a thread on a disk that is
// not listed, or leave a thread waiting; every disk is idle again after each command.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "tool/disks/testing/disk_fakes.h"

namespace {

constexpr ApplicationCommandID kCommands[] = {
    kCmdGetDiskInfo,        kCmdInitializeDisk,   kCmdConvertDisk,          kCmdUpdateStatusRecords,
    kCmdZeroDisk,           kCmdBlinkDisks,       kCmdStopBlinkingDisks,    kCmdGetPartitionInfo,
    kCmdGetPartitionInfoResult, kCmdClearDiskIOCounters, kCmdCancelDiskCommand, kCmdCreateVolume,
    kCmdDeleteVolume,       kCmdConvertToMirror,
};

// A list with two small disks, made once. The fixture's test methods are not used.
class Harness : public mv_test::DiskListFixture {
 public:
  void TestBody() override {}
  void Prepare() {
    disks_[0] = AppearDisk(2, 2 * uint64_t{1048576});
    disks_[1] = AppearDisk(3, 2 * uint64_t{1048576});
  }
  TDisk* disks_[2] = {};
};

Harness* TheHarness() {
  static Harness* harness = [] {
    auto* h = new Harness();
    h->Prepare();
    return h;
  }();
  return harness;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  Harness* h = TheHarness();
  const ApplicationCommandID command = kCommands[data[0] % (sizeof(kCommands) / sizeof(kCommands[0]))];
  std::vector<uint8_t> params(data + 1, data + size);
  // Let inputs name the listed disks: the byte pattern 0xD0/0xD1 at a reference's
  // place becomes that disk's reference.
  for (size_t at = 0; at + 8 <= params.size(); at += 4) {
    if (params[at] == 0xD0 || params[at] == 0xD1) {
      const DriverObjectRef ref = h->disks_[params[at] & 1]->ReturnObjectRef();
      std::memcpy(params.data() + at, &ref, sizeof(ref));
    }
  }
  std::vector<uint8_t> reply;
  const uint32_t capacity = 4 + (data[0] >> 4) * 64u;
  (void)h->Command(command, params, capacity, &reply);
  if (reply.size() > capacity) __builtin_trap();
  (void)h->Command(kCmdStopBlinkingDisks, {});
  if (!h->WaitAllIdle()) __builtin_trap();
  (void)h->TakeEvents();
  return 0;
}
