#pragma once
// TVolumeBarrier: where the disk threads of one multi-disk volume operation meet
// between steps, so that each step starts only when every disk finished the one
// before, and a failure on any disk reaches all of them.
//
// Ownership: shared by the operation's starter and each participating thread; the
// last holder frees it, and with it the operation's remounter. Threads: any; the
// barrier's own mutex guards its counters, and nothing else is locked while a
// thread waits here.

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <memory>

class TVolumeRemounter;

class TVolumeBarrier {
 public:
  struct Pass {
    bool allSucceeded = false;
    bool last = false;     // this thread completed the pass
    uint32_t order = 0;    // 0 for the last arrival, then 1, 2, ... in waking order
  };

  // Null when the mutex or condition cannot be made.
  static std::shared_ptr<TVolumeBarrier> Create(uint32_t participants,
                                                std::unique_ptr<TVolumeRemounter> remounter);
  ~TVolumeBarrier();
  TVolumeBarrier(const TVolumeBarrier&) = delete;
  TVolumeBarrier& operator=(const TVolumeBarrier&) = delete;

  // Arrives with this thread's outcome so far and waits for the other participants;
  // all-succeeded turns false for good once anyone arrived with false.
  Pass ArriveAndWait(bool ok);
  // A participant that will never arrive (its thread could not start): the operation
  // fails, and a pass it was holding up completes.
  void Withdraw();
  // The operation fails from now on (a participant is being cancelled); threads keep
  // meeting, so each still runs its undo.
  void Fail();
  bool AllSucceeded();
  uint32_t ReturnParticipants();
  TVolumeRemounter* ReturnRemounter() { return remounter_.get(); }

  // What the operation changed beyond the disks, for its undo: set by the thread that
  // made the change, read by the last one out.
  std::atomic<uint32_t> changes{0};

 private:
  TVolumeBarrier(uint32_t participants, std::unique_ptr<TVolumeRemounter> remounter);
  // Called with the mutex held when the arrivals of a pass are complete.
  void CompletePass();

  pthread_mutex_t mutex_;
  pthread_cond_t condition_;
  uint32_t participants_;
  uint32_t arrived_ = 0;
  uint64_t generation_ = 0;
  uint32_t released_ = 0;       // threads that left the current pass
  bool last_assigned_ = false;  // someone of the current pass was told it is last
  bool all_succeeded_ = true;
  bool pass_succeeded_ = true;  // all-succeeded as the last completed pass saw it
  std::unique_ptr<TVolumeRemounter> remounter_;
};
