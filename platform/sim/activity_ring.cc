#include "platform/sim/activity_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace platform::machine {
namespace {

constexpr uint64_t kMagic = 0x4D56414354495631ull;  // "MVACTIV1"
constexpr size_t kHeaderWords = 8;                 // 64 bytes
constexpr size_t kSlotWords = 5;
constexpr size_t kBytes = (kHeaderWords + ActivityRing::kCapacity * kSlotWords) * sizeof(uint64_t);

// Header words.
constexpr size_t kMagicWord = 0;
constexpr size_t kClaimedWord = 1;
// Slot words.
constexpr size_t kSequence = 0;
constexpr size_t kTime = 1;
constexpr size_t kOffset = 2;
constexpr size_t kLength = 3;
constexpr size_t kKind = 4;

using Word = std::atomic_ref<uint64_t>;
static_assert(Word::is_always_lock_free, "the ring is shared between processes");

uint64_t Load(uint64_t* word, std::memory_order order) { return Word(*word).load(order); }
void Store(uint64_t* word, uint64_t value, std::memory_order order) { Word(*word).store(value, order); }

void* MapShared(int fd) {
  void* base = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  return base == MAP_FAILED ? nullptr : base;
}

}  // namespace

std::shared_ptr<ActivityRing> ActivityRing::Create() {
  int fd = ::memfd_create("mirovane-activity", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (fd < 0) return nullptr;
  // Sealed at its size: no process it is passed to can shrink it under a mapping.
  void* base = nullptr;
  if (::ftruncate(fd, static_cast<off_t>(kBytes)) != 0 ||
      ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0 ||
      (base = MapShared(fd)) == nullptr) {
    ::close(fd);
    return nullptr;
  }
  std::shared_ptr<ActivityRing> ring(new ActivityRing(base, fd));
  Store(ring->base_ + kMagicWord, kMagic, std::memory_order_release);
  return ring;
}

std::shared_ptr<ActivityRing> ActivityRing::Map(int fd) {
  struct stat st{};
  const int seals = ::fcntl(fd, F_GET_SEALS);
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != static_cast<off_t>(kBytes) ||
      seals < 0 || (seals & F_SEAL_SHRINK) == 0) {
    return nullptr;
  }
  void* base = MapShared(fd);
  if (base == nullptr) return nullptr;
  std::shared_ptr<ActivityRing> ring(new ActivityRing(base, -1));
  if (Load(ring->base_ + kMagicWord, std::memory_order_acquire) != kMagic) return nullptr;
  return ring;
}

ActivityRing::~ActivityRing() {
  ::munmap(base_, kBytes);
  if (fd_ >= 0) ::close(fd_);
}

int64_t ActivityRing::MonotonicNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

uint64_t* ActivityRing::Slot(uint64_t sequence) const {
  return base_ + kHeaderWords + ((sequence - 1) % kCapacity) * kSlotWords;
}

void ActivityRing::Record(ActivityKind kind, int64_t offset, int64_t length) {
  const int64_t now = MonotonicNow();
  const uint64_t sequence = Word(base_[kClaimedWord]).fetch_add(1, std::memory_order_relaxed) + 1;
  if (sequence == 0) return;  // the count wrapped (only a hostile writer gets there)
  uint64_t* slot = Slot(sequence);
  // Sequentially consistent throughout: no store of the fields can be seen before
  // the slot was marked busy, and the thread sanitizer understands it (it does not
  // understand stand-alone fences).
  Store(slot + kSequence, 0, std::memory_order_seq_cst);
  Store(slot + kTime, static_cast<uint64_t>(now), std::memory_order_seq_cst);
  Store(slot + kOffset, static_cast<uint64_t>(offset), std::memory_order_seq_cst);
  Store(slot + kLength, static_cast<uint64_t>(length), std::memory_order_seq_cst);
  Store(slot + kKind, static_cast<uint64_t>(kind), std::memory_order_seq_cst);
  Store(slot + kSequence, sequence, std::memory_order_seq_cst);
}

std::vector<ActivityEntry> ActivityRing::Since(uint64_t after) const {
  std::vector<ActivityEntry> out;
  const uint64_t claimed = Load(base_ + kClaimedWord, std::memory_order_acquire);
  if (after >= claimed) return out;
  // The oldest entry the ring can still hold, and where to start.
  const uint64_t oldest = claimed > kCapacity ? claimed - kCapacity + 1 : 1;
  const uint64_t first = after + 1 > oldest ? after + 1 : oldest;
  const uint64_t count = claimed - first + 1;  // at most kCapacity
  out.reserve(static_cast<size_t>(count));
  for (uint64_t i = 0; i < count; ++i) {
    const uint64_t sequence = first + i;
    uint64_t* slot = Slot(sequence);
    const uint64_t before = Load(slot + kSequence, std::memory_order_acquire);
    if (before != sequence) {
      if (before > sequence) continue;  // overwritten by a newer entry meanwhile
      break;                            // its writer is not done with it yet
    }
    ActivityEntry e;
    e.sequence = sequence;
    e.monotonic_ns = static_cast<int64_t>(Load(slot + kTime, std::memory_order_seq_cst));
    e.offset = static_cast<int64_t>(Load(slot + kOffset, std::memory_order_seq_cst));
    e.length = static_cast<int64_t>(Load(slot + kLength, std::memory_order_seq_cst));
    const uint64_t kind = Load(slot + kKind, std::memory_order_seq_cst);
    if (Load(slot + kSequence, std::memory_order_seq_cst) != sequence) continue;  // rewritten under us
    if (kind > 1 || e.offset < 0 || e.length < 0) continue;  // not what a writer of this ring writes
    e.kind = static_cast<ActivityKind>(kind);
    out.push_back(e);
  }
  return out;
}

}  // namespace platform::machine
