// Disk activity records where 64-bit words cannot be shared lock-free between
// processes (32-bit targets, which build the platform but never run the simulated
// machine): no ring can be made or mapped, and devices record nothing.
#include <time.h>

#include "platform/sim/activity_ring.h"

namespace platform::machine {

std::shared_ptr<ActivityRing> ActivityRing::Create() { return nullptr; }

std::shared_ptr<ActivityRing> ActivityRing::Map(int /*fd*/) { return nullptr; }

ActivityRing::~ActivityRing() = default;

void ActivityRing::Record(ActivityKind /*kind*/, int64_t /*offset*/, int64_t /*length*/) {}

std::vector<ActivityEntry> ActivityRing::Since(uint64_t /*after*/) const { return {}; }

int64_t ActivityRing::MonotonicNow() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace platform::machine
