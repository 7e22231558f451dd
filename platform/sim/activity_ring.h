#pragma once
// A disk's activity record: the last kCapacity reads and writes that reached the
// disk's image, each with its kind, byte offset on the disk, length and the
// CLOCK_MONOTONIC instant it was recorded. The daemon makes one per attached disk in
// an anonymous shared file and hands its descriptor to the clients that open one of
// the disk's raw devices, so that transfers a client makes straight to the image are
// recorded by the client itself, beside those that go through the daemon.
//
// Recording takes no lock, allocates nothing and makes no system call (the monotonic
// clock is read through the vDSO): a writer claims the next sequence number, marks
// its slot busy, fills it in and publishes it with its sequence number. Several
// writers (threads and processes) may record at once.
//
// Layout (host byte order; the file is shared only between processes of one host):
//   header, 64 bytes: u64 magic, u64 the last sequence number claimed (0: none yet)
//   kCapacity slots of 5 u64: sequence number (0 while being written), monotonic
//   nanoseconds, offset, length, kind (0 read, 1 write); sequence number s lives in
//   slot (s - 1) % kCapacity.
//
// Whatever a reader finds in the file is untrusted (any process of the machine may
// write it): the claimed count only bounds where reading starts, at most kCapacity
// slots are looked at, and a slot is taken only when its sequence number is the one
// expected before and after its fields are read and its fields make sense. An entry
// whose writer is still busy with it ends what a reader returns, so that a reader
// polling with the last sequence number it saw misses nothing; were a writer to die
// between claiming and publishing, the entries after it would show only once newer
// ones pushed its slot out of the ring.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace platform::machine {

enum class ActivityKind : uint8_t { kRead = 0, kWrite = 1 };

struct ActivityEntry {
  uint64_t sequence = 0;  // 1 for the disk's first transfer
  int64_t monotonic_ns = 0;
  ActivityKind kind = ActivityKind::kRead;
  int64_t offset = 0;  // bytes into the disk
  int64_t length = 0;  // bytes
};

class ActivityRing {
 public:
  static constexpr uint64_t kCapacity = 4096;

  // A new, empty ring in an anonymous shared file the daemon keeps open (fd()); null
  // when none can be made.
  static std::shared_ptr<ActivityRing> Create();
  // Maps the ring whose descriptor the daemon passed (the descriptor is not taken);
  // null unless it is a ring of the expected size.
  static std::shared_ptr<ActivityRing> Map(int fd);
  ~ActivityRing();
  ActivityRing(const ActivityRing&) = delete;
  ActivityRing& operator=(const ActivityRing&) = delete;

  // The shared file, for passing to clients; -1 in a ring that was mapped.
  int fd() const { return fd_; }

  // Appends an entry stamped with the monotonic clock now. Thread-safe.
  void Record(ActivityKind kind, int64_t offset, int64_t length);
  // The entries with a sequence number above `after`, oldest first (at most
  // kCapacity); see the header for what is left out. Thread-safe.
  std::vector<ActivityEntry> Since(uint64_t after) const;

  // CLOCK_MONOTONIC in nanoseconds, the clock the entries are stamped with.
  static int64_t MonotonicNow();

 private:
  ActivityRing(void* base, int fd) : base_(static_cast<uint64_t*>(base)), fd_(fd) {}
  uint64_t* Slot(uint64_t sequence) const;

  uint64_t* base_;
  int fd_;  // owned when >= 0
};

}  // namespace platform::machine
