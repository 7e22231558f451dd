/*
 * A helper thread's running flag and cancel request are each guarded by their own mutex and
 * condition. SetThreadNotRunning wakes whoever waits on the running condition, and Cancel wakes a
 * helper sleeping on the cancel condition. initialised_parts_ counts how many of the four
 * primitives exist, in creation order. Until all four exist, queries read the flags without
 * locking and the setters do nothing.
 */
#include "tool/model/thread_control.h"

#include "platform/host.h"
#include "platform/timed_wait.h"

TThreadControl::~TThreadControl() {
  // Teardown runs in reverse order of creation: a count of 2 destroys only the running condition
  // and then the running mutex.
  if (initialised_parts_ > 3) pthread_cond_destroy(&cancel_condition_);
  if (initialised_parts_ > 2) pthread_mutex_destroy(&cancel_mutex_);
  if (initialised_parts_ > 1) pthread_cond_destroy(&running_condition_);
  if (initialised_parts_ > 0) pthread_mutex_destroy(&running_mutex_);
}

int TThreadControl::Init() {
  // A call after full success does nothing, so live primitives are never initialised twice.
  if (initialised_parts_ == 4) return 0;
  int error = pthread_mutex_init(&running_mutex_, nullptr);
  if (error) return error;
  initialised_parts_ = 1;
  if ((error = platform::InitTimedCondition(&running_condition_))) return error;
  initialised_parts_ = 2;
  if ((error = pthread_mutex_init(&cancel_mutex_, nullptr))) return error;
  initialised_parts_ = 3;
  // The cancel wait is timed: its clock must not jump with the wall clock.
  if ((error = platform::InitTimedCondition(&cancel_condition_))) return error;
  initialised_parts_ = 4;
  return 0;
}

Boolean TThreadControl::IsRunning() {
  // Before Init has fully succeeded, no mutex exists to take, so the flag is read directly.
  if (initialised_parts_ < 4) return running_;
  pthread_mutex_lock(&running_mutex_);
  const bool running = running_;
  pthread_mutex_unlock(&running_mutex_);
  return running;
}

void TThreadControl::SetThreadRunning() {
  if (initialised_parts_ < 4) return;
  // No helper exists yet; the locks only order this with the previous helper's end.
  pthread_mutex_lock(&running_mutex_);
  running_ = true;
  pthread_mutex_unlock(&running_mutex_);
  pthread_mutex_lock(&cancel_mutex_);
  // Clearing the request keeps an earlier run's cancel from stopping the new helper at once.
  cancel_requested_ = false;
  pthread_mutex_unlock(&cancel_mutex_);
}

void TThreadControl::SetThreadNotRunning() {
  if (initialised_parts_ < 4) return;
  pthread_mutex_lock(&running_mutex_);
  running_ = false;
  pthread_cond_broadcast(&running_condition_);
  pthread_mutex_unlock(&running_mutex_);
}

void TThreadControl::Cancel() {
  if (initialised_parts_ < 4) return;
  pthread_mutex_lock(&cancel_mutex_);
  cancel_requested_ = true;
  pthread_cond_broadcast(&cancel_condition_);
  pthread_mutex_unlock(&cancel_mutex_);
}

void TThreadControl::CancelAndWaitForTermination() {
  if (initialised_parts_ < 4) return;
  Cancel();
  pthread_mutex_lock(&running_mutex_);
  while (running_) pthread_cond_wait(&running_condition_, &running_mutex_);
  pthread_mutex_unlock(&running_mutex_);
}

Boolean TThreadControl::WaitForTermination(double realSeconds) {
  if (initialised_parts_ < 4) return !running_;
  // The deadline is fixed once, so repeated wake-ups do not stretch the total wait; a non-zero
  // result from RelativeWait, or no time left, ends the loop.
  const double end = platform::MonotonicSeconds() + realSeconds;
  pthread_mutex_lock(&running_mutex_);
  while (running_) {
    const double left = end - platform::MonotonicSeconds();
    if (left <= 0 || platform::RelativeWait(&running_condition_, &running_mutex_, left) != 0) break;
  }
  const bool ended = !running_;
  pthread_mutex_unlock(&running_mutex_);
  return ended;
}

Boolean TThreadControl::TestForCancel() {
  if (initialised_parts_ < 4) return cancel_requested_;
  pthread_mutex_lock(&cancel_mutex_);
  const bool cancelled = cancel_requested_;
  pthread_mutex_unlock(&cancel_mutex_);
  return cancelled;
}

Boolean TThreadControl::SleepAndTestForCancel(unsigned long seconds) {
  if (initialised_parts_ < 4) return cancel_requested_;
  // The host clock converts machine seconds to real ones: with a clock that divides by 100, 5
  // seconds becomes a wait of 0.05 s.
  const double real = platform::GetHost().clock().ToRealSeconds(static_cast<double>(seconds));
  const double end = platform::MonotonicSeconds() + real;
  pthread_mutex_lock(&cancel_mutex_);
  // A wake-up without a request waits on for what is left of the time.
  while (!cancel_requested_) {
    const double left = end - platform::MonotonicSeconds();
    if (left <= 0 || platform::RelativeWait(&cancel_condition_, &cancel_mutex_, left) != 0) break;
  }
  // The flag is read under the lock, so a request made just as the wait timed out is still
  // reported.
  const bool cancelled = cancel_requested_;
  pthread_mutex_unlock(&cancel_mutex_);
  return cancelled;
}
