#include "tool/model/thread_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <thread>

#include "platform/testing/fake_host.h"

namespace {

// Machine seconds are real seconds here, so that the timed wait really waits; the
// clock tells when the sleeper has taken its time, that is, when it is about to wait.
class ReportingClock : public platform::Clock {
 public:
  double AbsoluteTime() override { return 0; }
  void Sleep(double) override {}
  double ToRealSeconds(double seconds) override {
    std::call_once(once_, [this] { converted_.set_value(); });
    return seconds;
  }
  int32_t SecondsFromGMT(double) override { return 0; }
  void WaitUntilConverted() { converted_.get_future().wait(); }

 private:
  std::once_flag once_;
  std::promise<void> converted_;
};

TEST(ThreadControl, SleepReturnsWhenCancelledDuringTheWait) {
  platform::testing::FakeHost host;
  ReportingClock clock;
  host.SetClock(&clock);
  TThreadControl control;
  ASSERT_EQ(control.Init(), 0);
  control.SetThreadRunning();
  bool cancelled = false;
  // Far longer than any test may run: only the cancel request can end this sleep.
  std::thread sleeper([&] { cancelled = control.SleepAndTestForCancel(1000000000); });
  clock.WaitUntilConverted();
  control.Cancel();
  sleeper.join();
  EXPECT_TRUE(cancelled);
  EXPECT_TRUE(control.ThreadWasCancelled());
  // A new run clears the request.
  control.SetThreadRunning();
  EXPECT_FALSE(control.TestForCancel());
}

TEST(ThreadControl, SleepEndsWithoutCancelAfterItsTime) {
  platform::testing::FakeHost host;  // manual clock: no real time passes
  TThreadControl control;
  ASSERT_EQ(control.Init(), 0);
  EXPECT_FALSE(control.SleepAndTestForCancel(5));
}

TEST(ThreadControl, CancelAndWaitReturnsOnlyAfterTheHelperEnds) {
  platform::testing::FakeHost host;
  TThreadControl control;
  ASSERT_EQ(control.Init(), 0);
  control.SetThreadRunning();
  std::atomic<bool> ended{false};
  std::thread helper([&] {
    while (!control.TestForCancel()) std::this_thread::yield();
    ended = true;
    control.SetThreadNotRunning();
  });
  control.CancelAndWaitForTermination();
  EXPECT_TRUE(ended);
  EXPECT_FALSE(control.IsRunning());
  helper.join();
}

}  // namespace
