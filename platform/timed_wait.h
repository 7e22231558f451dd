#pragma once
// Condition variables with a relative time-out: the wait the system's helper
// threads sleep in. The time-out runs on a clock that does not jump with the wall
// clock.

#include <pthread.h>

namespace platform {

// Initialises `condition` for RelativeWait. 0, or an errno value.
int InitTimedCondition(pthread_cond_t* condition);

// Waits on `condition` (initialised by InitTimedCondition) with `mutex` held, for
// at most `real_seconds`. 0 when woken (perhaps spuriously), ETIMEDOUT when the time
// ran out, or another errno value.
int RelativeWait(pthread_cond_t* condition, pthread_mutex_t* mutex, double real_seconds);

// Seconds on the clock RelativeWait runs on, from an arbitrary start.
double MonotonicSeconds();

}  // namespace platform
