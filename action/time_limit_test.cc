#include "action/time_limit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/sim/poll_run_loop.h"
#include "platform/testing/manual_clock.h"

namespace {

// A clock whose machine seconds last a chosen number of real seconds.
class ScaledManualClock : public platform::testing::ManualClock {
 public:
  explicit ScaledManualClock(double realPerMachineSecond) : factor_(realPerMachineSecond) {}
  double ToRealSeconds(double seconds) override { return seconds * factor_; }

 private:
  double factor_;
};

// A run loop that tells when work was queued on it.
class WatchedRunLoop : public platform::RunLoop {
 public:
  int Run() override { return loop_.Run(); }
  void Stop() override { loop_.Stop(); }
  int AddDescriptorSource(int fd, std::function<void()> on_readable) override {
    return loop_.AddDescriptorSource(fd, std::move(on_readable));
  }
  void RemoveSource(int source_id) override { loop_.RemoveSource(source_id); }
  void Perform(std::function<void()> work) override {
    loop_.Perform(std::move(work));
    std::lock_guard<std::mutex> lock(mutex_);
    ++performed_;
    condition_.notify_all();
  }
  // Waits (at most 10 s) until work was queued; whether it was.
  bool AwaitPerform() {
    std::unique_lock<std::mutex> lock(mutex_);
    return condition_.wait_for(lock, std::chrono::seconds(10), [this] { return performed_ > 0; });
  }
  // Runs the work queued so far, then returns.
  void RunQueuedWork() {
    loop_.Perform([this] { loop_.Stop(); });
    ASSERT_EQ(loop_.Run(), 0);
  }

 private:
  platform::PollRunLoop loop_;
  std::mutex mutex_;
  std::condition_variable condition_;
  int performed_ = 0;
};

// Runs `loop` until it is stopped, or stops it after 10 real seconds; whether the
// guard had to stop it.
bool RunGuarded(platform::RunLoop& loop) {
  std::mutex mutex;
  std::condition_variable condition;
  bool returned = false;
  bool guardStopped = false;
  std::thread guard([&] {
    std::unique_lock<std::mutex> lock(mutex);
    if (!condition.wait_for(lock, std::chrono::seconds(10), [&] { return returned; })) {
      guardStopped = true;
      loop.Stop();
    }
  });
  EXPECT_EQ(loop.Run(), 0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    returned = true;
  }
  condition.notify_all();
  guard.join();
  return guardStopped;
}

TEST(TimeLimitTest, ExpiryRunsOnTheLoopAfterTheMachineSecondsPassed) {
  WatchedRunLoop loop;
  ScaledManualClock clock(0.001);  // 30 machine seconds: 30 ms, well inside the guard
  TTimeLimit limit(loop, clock);
  int expired = 0;
  const std::thread::id loopThread = std::this_thread::get_id();
  std::thread::id calledOn;
  ASSERT_EQ(limit.Start(30, [&] {
    ++expired;
    calledOn = std::this_thread::get_id();
    loop.Stop();
  }),
            0);
  EXPECT_FALSE(RunGuarded(loop));
  EXPECT_EQ(expired, 1);
  EXPECT_EQ(calledOn, loopThread);
  EXPECT_EQ(limit.Start(30, [] {}), EBUSY);  // one limit, started once
}

TEST(TimeLimitTest, CancelledLimitNeverCallsItsWork) {
  struct Case {
    const char* what;
    double realPerMachineSecond;
    bool cancelAfterExpiry;  // the expiry is queued on the loop already
  };
  const Case cases[] = {
      {"cancelled while waiting", 1000.0, false},
      {"cancelled with the expiry queued", 0.0, true},
  };
  for (const Case& c : cases) {
    WatchedRunLoop loop;
    ScaledManualClock clock(c.realPerMachineSecond);
    int expired = 0;
    {
      TTimeLimit limit(loop, clock);
      ASSERT_EQ(limit.Start(30, [&] { ++expired; }), 0) << c.what;
      if (c.cancelAfterExpiry) {
        ASSERT_TRUE(loop.AwaitPerform()) << c.what;
      }
      limit.Cancel();
    }
    loop.RunQueuedWork();
    EXPECT_EQ(expired, 0) << c.what;
  }
}

}  // namespace
