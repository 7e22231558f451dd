/*
 * Unit tests of TMVActionTool and MirovaneActionMain over a fake host, with no machine at all.
 * ScriptedDiskArbitration records each call the tool makes as a string in calls, and answers each
 * request or replay by queuing scripted events on the host's run loop. Those events reach the tool
 * only while WaitForOutcome runs that loop, and only through callbacks still registered at
 * delivery. Each case checks the outcome status, the exact calls and that every callback was
 * cleared afterwards; DrainLoop then flushes what is left before the next case. A scaled manual
 * clock makes sleeps instant and lets the time limit last milliseconds, while LoopGuard stops a
 * loop that would otherwise never end.
 */
#include "action/mv_action_tool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "action/action_main.h"
#include "framework/testing_argv.h"
#include "platform/testing/fake_host.h"

namespace {

using framework_testing::Argv;

// One notification a fake Disk Arbitration sends.
struct Event {
  // Each kind maps to exactly one callback in Deliver; an event whose callback is not registered
  // when it is delivered is dropped.
  enum Kind { kAppearedWithMountpoint, kAppeared, kComplete, kChanged, kUnmountPre, kUnmountPost, kEjectPre };
  Kind kind;
  std::string bsd;
  std::string mountPoint;  // kAppeared...
  uint32_t type = 0;       // kComplete
  int32_t value = 0;       // kChanged: success; kUnmountPost: error
};

// The braces fill the fields in declaration order (kind, bsd, mountPoint, type, value), so
// reordering Event's fields would silently change every event built here.
Event MountPoint(const std::string& bsd, const std::string& mp) { return {Event::kAppearedWithMountpoint, bsd, mp}; }
Event Appeared(const std::string& bsd, const std::string& mp) { return {Event::kAppeared, bsd, mp}; }
Event Complete(uint32_t type) { return {Event::kComplete, "", "", type}; }
Event Changed(const std::string& bsd, int32_t success) { return {Event::kChanged, bsd, "", 0, success}; }
Event UnmountPre(const std::string& bsd) { return {Event::kUnmountPre, bsd}; }
Event UnmountPost(const std::string& bsd, int32_t error) { return {Event::kUnmountPost, bsd, "", 0, error}; }
Event EjectPre(const std::string& bsd) { return {Event::kEjectPre, bsd}; }

// A Disk Arbitration session that writes down what it is asked and answers each
// request (and each replay) with the events a test gave it, sent from the run loop
// as a real session's are.
class ScriptedDiskArbitration : public platform::DiskArbitration {
 public:
  explicit ScriptedDiskArbitration(platform::RunLoop& loop) : loop_(loop) {}

  int Start() override {
    // The call is recorded whatever start_result says, so a failed start still shows as "start" in
    // calls.
    calls.push_back("start");
    return start_result;
  }
  void OnDiskAppearedComplete(std::function<void(const platform::DiskAppearedComplete&)> fn) override {
    appeared_ = std::move(fn);
  }
  void OnDiskAppearedWithMountpoint(
      std::function<void(const platform::DiskAppearedWithMountpoint&)> fn) override {
    with_mountpoint_ = std::move(fn);
  }
  void OnDiskChanged(std::function<void(const platform::DiskChanged&)> fn) override { changed_ = std::move(fn); }
  void OnUnmountPre(std::function<void(const std::string&, uint32_t)> fn) override { unmount_pre_ = std::move(fn); }
  void OnUnmountPost(std::function<void(const std::string&, int32_t, int32_t)> fn) override {
    unmount_post_ = std::move(fn);
  }
  void OnEjectPre(std::function<void(const std::string&, uint32_t)> fn) override { eject_pre_ = std::move(fn); }
  void OnEjectPost(std::function<void(const std::string&, int32_t, int32_t)> fn) override {
    eject_post_ = std::move(fn);
  }
  void OnNotificationComplete(std::function<void(uint32_t)> fn) override { complete_ = std::move(fn); }
  void OnUnrecognizedDisk(std::function<void(const platform::UnrecognizedDisk&)>) override {}

  // The tool calls this when the mount's completion arrives in the waiting phase; the replay's
  // events are queued, and a non-zero replay_result makes the tool end the mount with 1 at once.
  int UpdateClientFlags() override {
    calls.push_back("replay");
    Send(on_replay);
    return replay_result;
  }
  int ClientHandlesUnrecognizedDisks(uint32_t, int32_t) override { return -1; }
  int ClientWillHandleUnrecognizedDisk(std::string_view, int32_t) override { return -1; }
  // Each request is recorded before its answer is queued, and the answer arrives only once the
  // loop runs, after this returns; so in calls the request always comes before any ack its events
  // cause.
  int RequestMount(std::string_view bsd) override {
    calls.push_back("mount " + std::string(bsd));
    Send(on_request);
    return request_result;
  }
  int RequestUnmount(std::string_view bsd, uint32_t flags) override {
    // The flags are written as a decimal number, so an expectation such as "unmount disk1s2 4"
    // checks the flags argument the tool passes.
    calls.push_back("unmount " + std::string(bsd) + " " + std::to_string(flags));
    Send(on_request);
    return request_result;
  }
  int RequestDiskChange(std::string_view bsd, std::string_view name, uint32_t flags) override {
    calls.push_back("change " + std::string(bsd) + " " + std::string(name) + " " + std::to_string(flags));
    Send(on_request);
    return request_result;
  }
  // Acks are recorded with the error code the tool gives, and always report success back to it.
  int UnmountPreNotifyAck(std::string_view bsd, int32_t error) override {
    calls.push_back("unmount-ack " + std::string(bsd) + " " + std::to_string(error));
    return 0;
  }
  int EjectPreNotifyAck(std::string_view bsd, int32_t error) override {
    calls.push_back("eject-ack " + std::string(bsd) + " " + std::to_string(error));
    return 0;
  }

  // Whether the program left callbacks behind that still reach it.
  bool AnyCallbackSet() const {
    // An empty std::function converts to false, so this is false only when the operation reset
    // every one of its callbacks to nullptr before returning.
    return appeared_ || with_mountpoint_ || changed_ || unmount_pre_ || unmount_post_ || eject_pre_ ||
           eject_post_ || complete_;
  }

  // Queued in order on every request; like the results below, it stays set across the cases of one
  // test until a case replaces it.
  std::vector<Event> on_request;
  std::vector<Event> on_replay;
  int start_result = 0;
  int request_result = 0;
  int replay_result = 0;
  std::vector<std::string> calls;

 private:
  void Send(const std::vector<Event>& events) {
    // Each event is copied into its own queued task, so a callback that ends the operation and
    // stops the loop leaves the later events queued rather than lost.
    for (const Event& e : events) loop_.Perform([this, e] { Deliver(e); });
  }
  // The callback is looked up at delivery, not when queued, so events that arrive after the tool
  // cleared its callbacks reach nothing.
  void Deliver(const Event& e) {
    switch (e.kind) {
      case Event::kAppearedWithMountpoint:
        if (with_mountpoint_) with_mountpoint_({e.bsd, 0, e.mountPoint});
        break;
      case Event::kAppeared:
        if (appeared_) {
          platform::DiskAppearedComplete d;
          d.bsd_name = e.bsd;
          d.mount_point = e.mountPoint;
          appeared_(d);
        }
        break;
      case Event::kComplete:
        if (complete_) complete_(e.type);
        break;
      case Event::kChanged:
        if (changed_) changed_({e.bsd, "", "", 0, e.value});
        break;
      case Event::kUnmountPre:
        if (unmount_pre_) unmount_pre_(e.bsd, 0);
        break;
      case Event::kUnmountPost:
        if (unmount_post_) unmount_post_(e.bsd, e.value, 0);
        break;
      case Event::kEjectPre:
        if (eject_pre_) eject_pre_(e.bsd, 0);
        break;
    }
  }

  platform::RunLoop& loop_;
  std::function<void(const platform::DiskAppearedComplete&)> appeared_;
  std::function<void(const platform::DiskAppearedWithMountpoint&)> with_mountpoint_;
  std::function<void(const platform::DiskChanged&)> changed_;
  std::function<void(const std::string&, uint32_t)> unmount_pre_;
  std::function<void(const std::string&, int32_t, int32_t)> unmount_post_;
  std::function<void(const std::string&, uint32_t)> eject_pre_;
  std::function<void(const std::string&, int32_t, int32_t)> eject_post_;
  std::function<void(uint32_t)> complete_;
};

// A manual clock (sleeps are instant and counted) whose machine seconds last a
// chosen number of real seconds, for the time limit's wait.
class ScaledManualClock : public platform::testing::ManualClock {
 public:
  // Only this conversion is scaled: at 0.001, the 30 machine seconds of the time limit become 0.03
  // real seconds, while Sleep still returns at once.
  double ToRealSeconds(double seconds) override { return seconds * real_per_machine_second; }
  // An answer that never comes ends the test after the limit, not never.
  double real_per_machine_second = 1.0;
};

// Stops a run loop that is still running 10 real seconds after it was made, so that
// a wait that would never end fails the test instead of hanging it.
class LoopGuard {
 public:
  // The thread starts in the initialiser list and uses mutex_, condition_, released_ and fired_;
  // thread_ is declared after them so they exist before it runs, and it must stay the last member.
  explicit LoopGuard(platform::RunLoop& loop)
      : thread_([this, &loop] {
          std::unique_lock<std::mutex> lock(mutex_);
          // With a predicate, wait_for returns false only when 10 seconds pass without a Release;
          // a spurious wakeup just keeps waiting.
          if (!condition_.wait_for(lock, std::chrono::seconds(10), [this] { return released_; })) {
            fired_ = true;
            // A Stop from this thread makes Run return, so the operation under test returns and
            // the test can fail instead of hanging.
            loop.Stop();
          }
        }) {}
  // After an explicit Release, this second call finds the thread already joined and only returns
  // fired_.
  ~LoopGuard() { Release(); }
  // Ends the guard; whether it had to stop the loop.
  bool Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      released_ = true;
    }
    condition_.notify_all();
    // fired_ is read only after the join, so the guard thread's write to it is seen.
    if (thread_.joinable()) thread_.join();
    return fired_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable condition_;
  bool released_ = false;
  bool fired_ = false;
  std::thread thread_;
};

class ActionToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // MirovaneActionMain reaches the fake session and clock only through the host; TearDown
    // unhooks them again before the fixture's members are destroyed.
    host_.SetDiskArbitration(&da_);
    host_.SetClock(&clock_);
  }
  void TearDown() override {
    host_.SetDiskArbitration(nullptr);
    host_.SetClock(nullptr);
  }
  // The tool borrows da_, the run loop and clock_, all of which live as long as the fixture.
  TMVActionTool MakeTool() { return TMVActionTool(da_, host_.run_loop(), clock_); }
  // Runs what an operation left queued on the loop (notifications after its outcome),
  // so that it never reaches the next case.
  void DrainLoop() {
    // The Stop is queued as work because a Stop made before Run starts is forgotten; it runs
    // behind the work already queued, so leftovers are delivered, to no callback, first.
    host_.run_loop().Perform([this] { host_.run_loop().Stop(); });
    ASSERT_EQ(host_.run_loop().Run(), 0);
  }

  platform::testing::FakeHost host_;
  // Declared after host_, because it takes host_'s run loop when it is constructed.
  ScriptedDiskArbitration da_{host_.run_loop()};
  ScaledManualClock clock_;
};

// The whole program over the fake session: command line, operation, exit status.
TEST_F(ActionToolTest, CommandLineNamesExactlyOneOperation) {
  struct Case {
    std::vector<const char*> words;  // after argument zero
    int status;
    const char* request;  // what Disk Arbitration was asked; nullptr: nothing
  };
  // A status of 1 with no request means the command line was rejected before DoWork, so not even
  // Start was called.
  const Case cases[] = {
      {{"-m", "disk1s2"}, 0, "mount disk1s2"},
      {{"-u", "disk1s2"}, 0, "unmount disk1s2 4"},
      {{"-r", "disk1s2", "New Name"}, 0, "change disk1s2 New Name 0"},
      // Options are matched whatever their case; the name keeps its own.
      {{"-M", "Disk1S2"}, 0, "mount Disk1S2"},
      {{"-U", "disk1s2"}, 0, "unmount disk1s2 4"},
      // A word left after -m or -u is taken as the new name and ignored.
      {{"-m", "disk1s2", "left-over"}, 0, "mount disk1s2"},
      {{"-m", "disk1s2", "-u", "disk1s3"}, 1, nullptr},
      {{"-u", "disk1s2", "-r", "disk1s3", "X"}, 1, nullptr},
      {{"-r", "disk1s2"}, 1, nullptr},
      {{}, 1, nullptr},
      {{"disk1s2"}, 1, nullptr},
      {{"-m"}, 1, nullptr},
      {{"-x", "disk1s2"}, 1, nullptr},
      {{"-m", "disk1s2", "a", "b"}, 1, nullptr},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const char* w : c.words) shown += std::string(w) + " ";
    // Only calls is cleared per case; the fake's results and on_replay carry over from the
    // previous case.
    da_.calls.clear();
    // Each request is answered with its success, about the name it was given.
    const std::string bsd = c.words.size() > 1 ? c.words[1] : "";
    // One answer of each kind: only the event whose callback the operation registered reaches the
    // tool, so -m ends on the mount point, -u on error 0 and -r on success 1, each with outcome 0.
    da_.on_request = {MountPoint(bsd, "/Volumes/V/"), UnmountPost(bsd, 0), Changed(bsd, 1)};
    std::vector<const char*> words = {"MirovaneAction"};
    words.insert(words.end(), c.words.begin(), c.words.end());
    Argv argv(words);
    // Once the tool has an outcome, it replaces RunTool's status; each call also installs the
    // program's SIGINT handler in this test process.
    EXPECT_EQ(MirovaneActionMain(argv.argc(), argv.argv(), host_), c.status) << shown;
    if (c.request != nullptr) {
      EXPECT_EQ(da_.calls, (std::vector<std::string>{"start", c.request})) << shown;
    } else {
      EXPECT_TRUE(da_.calls.empty()) << shown;
    }
    EXPECT_FALSE(da_.AnyCallbackSet()) << shown;
    DrainLoop();
  }
}

TEST_F(ActionToolTest, MountSucceedsOnlyWhenTheTargetIsReportedWithAMountPoint) {
  struct Case {
    const char* what;
    std::vector<Event> answer;
    std::vector<Event> replay;
    int outcome;
    bool replayed;
  };
  // In the third case the other volume's mount point is ignored; the mount's completion moves the
  // tool to checking and asks for the replay, where the target's entry without a mount point ends
  // it with 1. The last case shows that reports without a mount point count only while checking.
  const Case cases[] = {
      {"reported with its mount point", {MountPoint("disk1s2", "/Volumes/A/"), Complete(5)}, {}, 0, false},
      {"reported as appeared with its mount point", {Appeared("disk1s2", "/Volumes/A/"), Complete(5)}, {}, 0,
       false},
      {"another volume's mount point, then the target unmounted in the replay",
       {MountPoint("disk2s2", "/Volumes/B/"), Complete(5)},
       {Appeared("disk2s2", "/Volumes/B/"), Appeared("disk1s2", ""), Complete(1)},
       1,
       true},
      {"notifications complete first, then the replay shows it mounted",
       {Complete(5)},
       {Appeared("disk1s2", "/Volumes/A/"), Complete(1)},
       0,
       true},
      {"no such volume in the replay", {Complete(5)}, {Appeared("disk3", ""), Complete(1)}, 1, true},
      {"other kinds of completion are not the mount's",
       {Complete(1), Complete(2), MountPoint("disk1s2", "/Volumes/A/")},
       {},
       0,
       false},
      {"a report without a mount point before completion is not the end",
       {MountPoint("disk1s2", ""), Appeared("disk1s2", ""), MountPoint("disk1s2", "/Volumes/A/")},
       {},
       0,
       false},
  };
  for (const Case& c : cases) {
    da_.calls.clear();
    da_.on_request = c.answer;
    // on_replay is set for every case, so a case without a replay resets it to empty instead of
    // inheriting the previous one.
    da_.on_replay = c.replay;
    TMVActionTool tool = MakeTool();
    EXPECT_EQ(tool.MountVolume("disk1s2"), noErr) << c.what;
    EXPECT_EQ(tool.ReturnOutcomeStatus(), c.outcome) << c.what;
    // At most one replay is asked for, since only a completion in the waiting phase asks and the
    // phase then changes.
    EXPECT_EQ(std::count(da_.calls.begin(), da_.calls.end(), "replay"), c.replayed ? 1 : 0) << c.what;
    EXPECT_FALSE(da_.AnyCallbackSet()) << c.what;
    DrainLoop();
  }
}

TEST_F(ActionToolTest, MountWhoseReplayCannotBeAskedForFails) {
  da_.on_request = {Complete(5)};
  // The failed replay request ends the mount with 1 at once, without waiting for the time limit.
  da_.replay_result = EIO;
  TMVActionTool tool = MakeTool();
  EXPECT_EQ(tool.MountVolume("disk1s2"), noErr);
  EXPECT_EQ(tool.ReturnOutcomeStatus(), 1);
}

TEST_F(ActionToolTest, UnmountEndsOnlyWithTheTargetsPostNotification) {
  struct Case {
    const char* what;
    std::vector<Event> answer;
    int outcome;
  };
  // "disk1s20" shows the name must match exactly, not by prefix; other volumes' post-notifications
  // never decide, whether they report success or a refusal.
  const Case cases[] = {
      {"unmounted", {UnmountPre("disk1s2"), UnmountPost("disk1s2", 0)}, 0},
      {"refused", {UnmountPre("disk1s2"), UnmountPost("disk1s2", EBUSY)}, 1},
      {"another volume's unmount first",
       {UnmountPre("disk2s2"), UnmountPost("disk2s2", 0), UnmountPost("disk1s20", 0), UnmountPost("disk1s2", EBUSY)},
       1},
      {"another volume's refusal first", {UnmountPost("disk2s2", EBUSY), UnmountPost("disk1s2", 0)}, 0},
  };
  for (const Case& c : cases) {
    da_.calls.clear();
    da_.on_request = c.answer;
    TMVActionTool tool = MakeTool();
    EXPECT_EQ(tool.UnmountVolume("disk1s2"), noErr) << c.what;
    EXPECT_EQ(tool.ReturnOutcomeStatus(), c.outcome) << c.what;
    EXPECT_FALSE(da_.AnyCallbackSet()) << c.what;
    DrainLoop();
  }
}

TEST_F(ActionToolTest, UnmountAgreesAtOnceToEveryOtherUnmountAndEject) {
  // The tool acks each pre-notification with error 0 as it is delivered, so the acks follow the
  // request in calls in delivery order.
  da_.on_request = {UnmountPre("disk2s2"), EjectPre("disk2"), UnmountPre("disk1s2"), UnmountPost("disk1s2", 0)};
  TMVActionTool tool = MakeTool();
  EXPECT_EQ(tool.UnmountVolume("disk1s2"), noErr);
  EXPECT_EQ(tool.ReturnOutcomeStatus(), 0);
  EXPECT_EQ(da_.calls, (std::vector<std::string>{"start", "unmount disk1s2 4", "unmount-ack disk2s2 0",
                                                 "eject-ack disk2 0", "unmount-ack disk1s2 0"}));
}

TEST_F(ActionToolTest, RenameSucceedsOnlyWhenTheTargetsChangeTookEffect) {
  struct Case {
    const char* what;
    std::vector<Event> answer;
    int outcome;
  };
  // The completion events reach nothing, since rename registers only the change callback and the
  // mount's callbacks were cleared; the target's success value alone decides.
  const Case cases[] = {
      {"renamed", {Changed("disk1s2", 1), Complete(4)}, 0},
      {"not renamed", {Changed("disk1s2", 0), Complete(4)}, 1},
      {"another volume's change and a completion first",
       {Changed("disk2s2", 1), Complete(4), Changed("disk1s2", 0)},
       1},
  };
  for (const Case& c : cases) {
    da_.calls.clear();
    da_.on_request = c.answer;
    TMVActionTool tool = MakeTool();
    EXPECT_EQ(tool.RenameVolume("disk1s2", "New"), noErr) << c.what;
    EXPECT_EQ(tool.ReturnOutcomeStatus(), c.outcome) << c.what;
    EXPECT_EQ(da_.calls, (std::vector<std::string>{"start", "change disk1s2 New 0"})) << c.what;
    EXPECT_FALSE(da_.AnyCallbackSet()) << c.what;
    DrainLoop();
  }
}

TEST_F(ActionToolTest, NoAnswerWithinTheTimeLimitIsAFailure) {
  clock_.real_per_machine_second = 0.001;  // the 30 machine seconds last 30 ms
  // What comes is never the target's outcome.
  da_.on_request = {Complete(1), Complete(2), Complete(4), Changed("disk2s2", 1),
                    UnmountPost("disk2s2", 0), MountPoint("disk2s2", "/Volumes/B/")};
  struct Case {
    const char* what;
    std::function<OSErr(TMVActionTool&)> operation;
  };
  const Case cases[] = {
      {"mount", [](TMVActionTool& t) { return t.MountVolume("disk1s2"); }},
      {"unmount", [](TMVActionTool& t) { return t.UnmountVolume("disk1s2"); }},
      {"rename", [](TMVActionTool& t) { return t.RenameVolume("disk1s2", "New"); }},
  };
  for (const Case& c : cases) {
    TMVActionTool tool = MakeTool();
    // If the time limit did not end the wait, this guard would stop the loop after 10 real seconds
    // and Release would return true.
    LoopGuard guard(host_.run_loop());
    EXPECT_EQ(c.operation(tool), noErr) << c.what;
    EXPECT_FALSE(guard.Release()) << c.what << ": the operation did not end by itself";
    // The time limit's callback sets outcome 1, while the operation itself still returns noErr.
    EXPECT_EQ(tool.ReturnOutcomeStatus(), 1) << c.what;
    DrainLoop();
  }
}

TEST_F(ActionToolTest, FailedSetUpEndsMountAndRenameWithAnErrorAndUnmountAfterAPause) {
  struct Case {
    const char* what;
    int start_result;
    int request_result;
  };
  // Both a failed Start and a failed request turn into ioErr inside the tool.
  const Case cases[] = {{"no session", -1, 0}, {"request not sent", 0, EIO}};
  for (const Case& c : cases) {
    da_.start_result = c.start_result;
    da_.request_result = c.request_result;
    {
      TMVActionTool tool = MakeTool();
      EXPECT_EQ(tool.MountVolume("disk1s2"), ioErr) << c.what;
      EXPECT_EQ(tool.ReturnOutcomeStatus(), -1) << c.what;
    }
    {
      TMVActionTool tool = MakeTool();
      EXPECT_EQ(tool.RenameVolume("disk1s2", "New"), ioErr) << c.what;
      EXPECT_EQ(tool.ReturnOutcomeStatus(), -1) << c.what;
    }
    // The manual clock counts exactly one pause and advances by exactly
    // kUnmountSetUpFailureSeconds, with no real waiting.
    const int sleeps = clock_.sleeps();
    const double before = clock_.AbsoluteTime();
    TMVActionTool tool = MakeTool();
    EXPECT_EQ(tool.UnmountVolume("disk1s2"), noErr) << c.what;
    EXPECT_EQ(tool.ReturnOutcomeStatus(), 1) << c.what;
    EXPECT_EQ(clock_.sleeps(), sleeps + 1) << c.what;
    EXPECT_EQ(clock_.AbsoluteTime() - before, kUnmountSetUpFailureSeconds) << c.what;
    EXPECT_FALSE(da_.AnyCallbackSet()) << c.what;
    DrainLoop();
  }
  // Through the program: the framework's status 2 for mount and rename, 1 for unmount.
  da_.start_result = -1;
  // request_result is still EIO from the last case, but Start fails first so no request is sent;
  // mount and rename exit with the framework's status for ioErr, and unmount's outcome of 1
  // replaces it.
  for (auto [words, status] : {std::pair<std::vector<const char*>, int>{{"MirovaneAction", "-m", "disk1s2"}, 2},
                               {{"MirovaneAction", "-r", "disk1s2", "N"}, 2},
                               {{"MirovaneAction", "-u", "disk1s2"}, 1}}) {
    Argv argv(words);
    EXPECT_EQ(MirovaneActionMain(argv.argc(), argv.argv(), host_), status) << words[1];
  }
}

TEST_F(ActionToolTest, NotificationsWithoutTheTargetsNameAreIgnoredAndTheFirstOutcomeStands) {
  da_.on_request = {UnmountPre("disk1s2")};
  // The queued checks run only once UnmountVolume runs the loop, after it has set the target to
  // disk1s2 and sent its request.
  TMVActionTool tool = MakeTool();
  // Decided from inside the run loop, as Disk Arbitration's callbacks are.
  host_.run_loop().Perform([&tool] {
    tool.HandlePostNotification(nullptr, 0);
    tool.HandlePostNotification("disk1s", 0);
    tool.HandlePostNotification("DISK1S2", 0);
    // 16, like any non-zero error, ends the operation with 1; the null name, the prefix and the
    // upper-case name before it are all ignored.
    tool.HandlePostNotification("disk1s2", 16);
    // The outcome is already decided, so this later success changes nothing.
    tool.HandlePostNotification("disk1s2", 0);
  });
  EXPECT_EQ(tool.UnmountVolume("disk1s2"), noErr);
  EXPECT_EQ(tool.ReturnTarget(), "disk1s2");
  EXPECT_EQ(tool.ReturnOutcomeStatus(), 1);
}

}  // namespace
