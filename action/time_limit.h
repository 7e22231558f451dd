#pragma once
// A time limit on a wait in a run loop: unless cancelled first, `onExpiry` runs on
// the run loop's thread (queued with Perform) once the given machine seconds have
// passed.
//
// Ownership and threads: the owner of the run loop makes the limit, starts it once,
// and cancels or destroys it, all on the loop's thread. One helper thread made by
// Start() sleeps until the time is up or the limit is cancelled; Cancel() waits for
// it to end. The state the helper and the queued work share is held by a shared
// record guarded by its own mutex, so work still queued after the limit is gone finds
// it cancelled and does nothing.

#include <pthread.h>

#include <functional>
#include <memory>

#include "platform/clock.h"
#include "platform/run_loop.h"

class TTimeLimit {
 public:
  TTimeLimit(platform::RunLoop& loop, platform::Clock& clock);
  ~TTimeLimit();  // cancels
  TTimeLimit(const TTimeLimit&) = delete;
  TTimeLimit& operator=(const TTimeLimit&) = delete;

  // Starts the helper thread. 0, or an errno value (EBUSY when already started).
  int Start(double machineSeconds, std::function<void()> onExpiry);
  // Ends the helper thread; `onExpiry` is not called after this returns.
  void Cancel();

 private:
  struct SharedState;
  static void* HelperThread(void* self);

  platform::RunLoop& fLoop;
  platform::Clock& fClock;
  std::shared_ptr<SharedState> fState;
  pthread_t fThread{};
  bool fThreadRunning = false;
};
