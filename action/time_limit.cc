#include "action/time_limit.h"

#include <cerrno>

#include "platform/timed_wait.h"

struct TTimeLimit::SharedState {
  SharedState() = default;
  ~SharedState() {
    if (conditionReady) (void)pthread_cond_destroy(&condition);  // nothing waits on it any more
    (void)pthread_mutex_destroy(&mutex);  // unlocked: nothing can hold it any more
  }
  SharedState(const SharedState&) = delete;
  SharedState& operator=(const SharedState&) = delete;

  pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
  pthread_cond_t condition{};
  bool conditionReady = false;
  // Guarded by mutex.
  bool cancelled = false;
  double realSeconds = 0;
  std::function<void()> onExpiry;
};

TTimeLimit::TTimeLimit(platform::RunLoop& loop, platform::Clock& clock)
    : fLoop(loop), fClock(clock), fState(std::make_shared<SharedState>()) {}

TTimeLimit::~TTimeLimit() { Cancel(); }

int TTimeLimit::Start(double machineSeconds, std::function<void()> onExpiry) {
  if (fThreadRunning || fState->onExpiry) return EBUSY;
  int error = 0;
  if (!fState->conditionReady) {
    error = platform::InitTimedCondition(&fState->condition);
    fState->conditionReady = error == 0;
  }
  if (error == 0) {
    fState->realSeconds = fClock.ToRealSeconds(machineSeconds);
    fState->onExpiry = std::move(onExpiry);
    error = pthread_create(&fThread, nullptr, HelperThread, this);
    fThreadRunning = error == 0;
  }
  return error;
}

void TTimeLimit::Cancel() {
  (void)pthread_mutex_lock(&fState->mutex);  // a default mutex cannot fail to lock here
  fState->cancelled = true;
  if (fState->conditionReady) (void)pthread_cond_signal(&fState->condition);  // cannot fail
  (void)pthread_mutex_unlock(&fState->mutex);
  if (fThreadRunning) {
    (void)pthread_join(fThread, nullptr);  // our own joinable thread: cannot fail
    fThreadRunning = false;
  }
}

void* TTimeLimit::HelperThread(void* self) {
  TTimeLimit* limit = static_cast<TTimeLimit*>(self);
  std::shared_ptr<SharedState> state = limit->fState;
  (void)pthread_mutex_lock(&state->mutex);
  const double deadline = platform::MonotonicSeconds() + state->realSeconds;
  bool expired = false;
  while (!state->cancelled && !expired) {
    const double left = deadline - platform::MonotonicSeconds();
    if (left <= 0) {
      expired = true;
    } else {
      // Woken early (or spuriously) the loop looks again; any other result is a
      // broken condition variable, and the deadline check still ends the wait.
      (void)platform::RelativeWait(&state->condition, &state->mutex, left);
    }
  }
  (void)pthread_mutex_unlock(&state->mutex);
  if (expired) {
    // The work holds the shared record, not the limit: it may run after the limit
    // is gone, and then finds it cancelled.
    limit->fLoop.Perform([state] {
      std::function<void()> onExpiry;
      (void)pthread_mutex_lock(&state->mutex);
      if (!state->cancelled) onExpiry = state->onExpiry;
      (void)pthread_mutex_unlock(&state->mutex);
      if (onExpiry) onExpiry();
    });
  }
  return nullptr;
}
