#include "tool/disks/volume_barrier.h"

#include <new>

#include "tool/disks/disk_seams.h"

std::shared_ptr<TVolumeBarrier> TVolumeBarrier::Create(
    uint32_t participants, std::unique_ptr<TVolumeRemounter> remounter) {
  std::shared_ptr<TVolumeBarrier> barrier(new (std::nothrow)
                                              TVolumeBarrier(participants, std::move(remounter)));
  return barrier;
}

TVolumeBarrier::TVolumeBarrier(uint32_t participants, std::unique_ptr<TVolumeRemounter> remounter)
    : participants_(participants), remounter_(std::move(remounter)) {
  // Default attributes cannot fail to initialise on the platforms we run on; a
  // failure would abort in the first lock, never hang.
  pthread_mutex_init(&mutex_, nullptr);
  pthread_cond_init(&condition_, nullptr);
}

TVolumeBarrier::~TVolumeBarrier() {
  pthread_cond_destroy(&condition_);
  pthread_mutex_destroy(&mutex_);
}

void TVolumeBarrier::CompletePass() {
  // What this pass reports, fixed now: a thread racing ahead to the next pass with a
  // failure must not change what the slower ones of this pass are told.
  pass_succeeded_ = all_succeeded_;
  arrived_ = 0;
  released_ = 0;
  last_assigned_ = false;
  ++generation_;
  pthread_cond_broadcast(&condition_);
}

TVolumeBarrier::Pass TVolumeBarrier::ArriveAndWait(bool ok) {
  Pass pass;
  pthread_mutex_lock(&mutex_);
  if (!ok) all_succeeded_ = false;
  ++arrived_;
  if (arrived_ >= participants_) {
    CompletePass();
    last_assigned_ = true;
    released_ = 1;
    pass.last = true;
    pass.order = 0;
  } else {
    const uint64_t mine = generation_;
    // Counting passes survives spurious wake-ups: only the pass's end releases.
    while (generation_ == mine) pthread_cond_wait(&condition_, &mutex_);
    if (!last_assigned_) {
      // The pass was completed by a withdrawal: the first to wake does the last
      // arrival's work.
      last_assigned_ = true;
      pass.last = true;
      pass.order = released_++;
    } else {
      pass.order = released_++;
    }
  }
  pass.allSucceeded = pass_succeeded_;
  pthread_mutex_unlock(&mutex_);
  return pass;
}

void TVolumeBarrier::Withdraw() {
  pthread_mutex_lock(&mutex_);
  all_succeeded_ = false;
  if (participants_ > 0) --participants_;
  if (arrived_ > 0 && arrived_ >= participants_) CompletePass();
  pthread_mutex_unlock(&mutex_);
}

void TVolumeBarrier::Fail() {
  pthread_mutex_lock(&mutex_);
  all_succeeded_ = false;
  pthread_mutex_unlock(&mutex_);
}

bool TVolumeBarrier::AllSucceeded() {
  pthread_mutex_lock(&mutex_);
  const bool value = all_succeeded_;
  pthread_mutex_unlock(&mutex_);
  return value;
}

uint32_t TVolumeBarrier::ReturnParticipants() {
  pthread_mutex_lock(&mutex_);
  const uint32_t value = participants_;
  pthread_mutex_unlock(&mutex_);
  return value;
}
