/*
 * Exercises RunTool, RunSystemTool, StartToolWithOutputPipe and WaitForTool against shell scripts
 * written under a fake host's machine root. Each test builds its tools through the fixture's Tool
 * helper, runs them and compares outcome, exit code and signal with the expected values. Several
 * tests change the process's signal mask, signal handlers or interval timer around one run and put
 * them back afterwards, so that later tests start from the usual state.
 */
#include "common/run_tool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <string>

#include "common/testing/script.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"

namespace {

using common_testing::ShellQuote;
using common_testing::WriteShellScript;
using platform::testing::ReadFile;

class RunToolTest : public ::testing::Test {
 protected:
  // A tool at machine path /usr/bin/<name> running `body`; returns its command.
  ToolCommand Tool(const std::string& name, const std::string& body) {
    // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
    // return void.
    EXPECT_TRUE(WriteShellScript(host_.Resolve("/usr/bin/" + name), body));
    // The command carries the machine path, so MachineToolCommand does the resolving; argument
    // zero is the bare name.
    return MachineToolCommand("/usr/bin/" + name, {name});
  }

  platform::testing::FakeHost host_;
};

TEST_F(RunToolTest, OnlyANormalExitWithStatusZeroSucceeds) {
  // Table of cases: each names a tool, the script it runs and how its run must end.
  struct Case {
    const char* name;
    const char* body;  // nullptr: no such tool
    ToolOutcome outcome;
    int exit_code;
    int signal;
  };
  // "killed" sends SIGTERM to the script's own shell, so it ends by signal with exit code 0.
  // "missing" writes no script, so the child cannot exec and ends with 127.
  const Case cases[] = {
      {"ok", "exit 0", ToolOutcome::kExited, 0, 0},
      {"fails", "exit 3", ToolOutcome::kExited, 3, 0},
      {"killed", "kill -TERM $$", ToolOutcome::kSignaled, 0, SIGTERM},
      {"missing", nullptr, ToolOutcome::kExited, kToolCannotStartExitCode, 0},
  };
  for (const Case& c : cases) {
    // With no body nothing is written, so the path names no file.
    ToolCommand command = c.body ? Tool(c.name, c.body)
                                 : MachineToolCommand(std::string("/usr/bin/") + c.name, {c.name});
    const ToolResult result = RunTool(command);
    EXPECT_EQ(result.outcome, c.outcome) << c.name;
    EXPECT_EQ(result.exit_code, c.exit_code) << c.name;
    EXPECT_EQ(result.signal, c.signal) << c.name;
    // succeeded() must follow the rule alone: "fails" exits normally with status 3 and still
    // counts as a failure.
    EXPECT_EQ(result.succeeded(), c.outcome == ToolOutcome::kExited && c.exit_code == 0) << c.name;
  }
}

TEST_F(RunToolTest, ToolThatCannotStartIsAFailure) {
  // Mode 0644 drops the execute bits, so the exec is refused even though the file exists.
  ToolCommand not_executable = Tool("plain", "exit 0");
  ASSERT_EQ(::chmod(not_executable.path.c_str(), 0644), 0);
  // A folder cannot be executed either. Both runs did fork, so they end with 127 rather than
  // kNotStarted.
  ToolCommand directory = MachineToolCommand("/usr/bin", {"bin"});

  for (const ToolCommand& command : {not_executable, directory}) {
    const ToolResult result = RunTool(command);
    EXPECT_EQ(result.outcome, ToolOutcome::kExited) << command.path;
    EXPECT_EQ(result.exit_code, kToolCannotStartExitCode) << command.path;
    EXPECT_FALSE(result.succeeded());
  }
  EXPECT_FALSE(RunSystemTool("/usr/bin/nothing-here", {"nothing-here"}));
}

// An empty path or an empty argv is rejected before any fork.
TEST_F(RunToolTest, EmptyCommandsAreNotStarted) {
  EXPECT_EQ(RunTool(ToolCommand{}).outcome, ToolOutcome::kNotStarted);
  ToolCommand no_argv = Tool("noargv", "exit 0");
  no_argv.argv.clear();
  EXPECT_EQ(RunTool(no_argv).outcome, ToolOutcome::kNotStarted);
  // Starting at 7 shows that the failed start overwrites the descriptor with -1.
  int fd = 7;
  EXPECT_EQ(StartToolWithOutputPipe(ToolCommand{}, &fd), -1);
  EXPECT_EQ(fd, -1);
  // -1 must give kNotStarted; waitpid(-1) would instead wait for any child.
  EXPECT_EQ(WaitForTool(-1).outcome, ToolOutcome::kNotStarted);
}

TEST_F(RunToolTest, MachinePathsAreResolvedUnderTheMachineRoot) {
  const std::string record = host_.root() + "/args";
  // Prints each argument in brackets into a file outside the machine tree; ShellQuote protects
  // that path.
  Tool("recorder", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + ShellQuote(record));
  EXPECT_TRUE(RunSystemTool("/usr/bin/recorder", {"recorder", "one two", "", "-x"}));
  // A space inside an argument and an empty argument arrive intact, so argv reaches the tool
  // without shell splitting.
  EXPECT_EQ(ReadFile(record), "[one two][][-x]");
  // The host's own /bin/true is not the machine's.
  EXPECT_FALSE(RunSystemTool("/bin/true", {"true"}));
}

// 3000 lines of 42 bytes come to 126000 bytes, more than a typical pipe buffer.
TEST_F(RunToolTest, DiscardedOutputNeverReachesTheCallersStreams) {
  // More than a pipe holds, so an undrained pipe would block the tool.
  const std::string body =
      "i=0; while [ $i -lt 3000 ]; do echo 'output line of a chatty system tool......'; "
      "i=$((i+1)); done; echo to-stderr >&2";
  ToolCommand command = Tool("chatty", body);

  struct Case {
    bool discard_output;
    bool discard_errors;
    bool stdout_seen;
    bool stderr_seen;
  };
  // The fourth case keeps both streams: discard_errors acts only together with discard_output.
  const Case cases[] = {
      {false, false, true, true},
      {true, false, false, true},
      {true, true, false, false},
      {false, true, true, true},  // errors are discarded only with the output
  };
  for (const Case& c : cases) {
    command.discard_output = c.discard_output;
    command.discard_errors = c.discard_errors;
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // The tool inherits this process's descriptors 1 and 2, which gtest's capture has redirected,
    // so output that is not discarded lands in out and err.
    const ToolResult result = RunTool(command);
    const std::string out = ::testing::internal::GetCapturedStdout();
    const std::string err = ::testing::internal::GetCapturedStderr();
    // A tool blocked on an undrained pipe would never end, so that case would hang rather than
    // fail here.
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(out.find("chatty system tool") != std::string::npos, c.stdout_seen)
        << c.discard_output << c.discard_errors;
    EXPECT_EQ(err.find("to-stderr") != std::string::npos, c.stderr_seen)
        << c.discard_output << c.discard_errors;
  }
}

// Does nothing: it exists only so that SIGALRM interrupts blocking calls instead of ending the
// process.
void IgnoreAlarm(int) {}

// A tool may leave a background child that keeps its output open: the run ends with
// the tool itself, not with that child (which here would outlive any test).
TEST_F(RunToolTest, RunEndsWithTheToolNotWithABackgroundChildHoldingItsOutput) {
  const std::string pid_file = host_.Resolve("/tmp/background.pid");
  ToolCommand command = Tool("leaves", "sleep 100000 & echo $! > " + ShellQuote(pid_file) +
                                           "; echo started; exit 3");
  // The output pipe is made, and the background sleep keeps its write end open after the script
  // exits.
  command.discard_output = true;
  const ToolResult result = RunTool(command);
  EXPECT_EQ(result.outcome, ToolOutcome::kExited);
  EXPECT_EQ(result.exit_code, 3);
  // The script wrote $! before exiting, so the file holds the background child's pid.
  const pid_t background = static_cast<pid_t>(std::stol(ReadFile(pid_file)));
  ASSERT_GT(background, 0);
  // Still running: RunTool did not wait for it.
  EXPECT_EQ(::kill(background, 0), 0);
  ::kill(background, SIGKILL);
}

TEST_F(RunToolTest, InterruptingSignalsDoNotEndTheWaitEarly) {
  ToolCommand command = Tool("slow", "sleep 0.3; echo done; exit 4");
  command.discard_output = true;

  struct sigaction action {};
  action.sa_handler = IgnoreAlarm;
  sigemptyset(&action.sa_mask);
  action.sa_flags = 0;  // no SA_RESTART: read and waitpid see EINTR
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGALRM, &action, &previous), 0);
  // Both fields are {seconds, microseconds}: first expiry after 5 ms, then every 5 ms, about 60
  // interrupts during the tool's 0.3 seconds.
  itimerval every_5ms{{0, 5000}, {0, 5000}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &every_5ms, nullptr), 0);

  const ToolResult result = RunTool(command);

  // Timer and handler are put back before the checks, so later tests do not see SIGALRM.
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &previous, nullptr);
  EXPECT_EQ(result.outcome, ToolOutcome::kExited);
  EXPECT_EQ(result.exit_code, 4);
}

TEST_F(RunToolTest, ToolStartsWithDefaultSignalHandling) {
  // The caller blocks SIGTERM and ignores SIGPIPE; the tool must not inherit either.
  sigset_t block, old_mask;
  sigemptyset(&block);
  sigaddset(&block, SIGTERM);
  // A blocked mask and an ignored disposition both survive fork and exec, so each would reach the
  // tool unless the child resets them.
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old_mask), 0);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  struct sigaction old_pipe {};
  ASSERT_EQ(sigaction(SIGPIPE, &ignore, &old_pipe), 0);

  // Each script signals itself; with an inherited block or ignore it would go on to exit 0
  // instead.
  const ToolResult term = RunTool(Tool("term", "kill -TERM $$; exit 0"));
  const ToolResult pipe = RunTool(Tool("pipe", "kill -PIPE $$; exit 0"));

  sigaction(SIGPIPE, &old_pipe, nullptr);
  // Restored before the checks, as with the timer above.
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  EXPECT_EQ(term.outcome, ToolOutcome::kSignaled);
  EXPECT_EQ(term.signal, SIGTERM);
  EXPECT_EQ(pipe.outcome, ToolOutcome::kSignaled);
  EXPECT_EQ(pipe.signal, SIGPIPE);
}

TEST_F(RunToolTest, RefusedRootPrivilegeStillRunsTheTool) {
  ToolCommand command = Tool("privileged", "exit 0");
  // When the test runs without privilege, the request for user ID 0 is refused and the script
  // still runs and exits 0.
  command.as_root = true;
  EXPECT_TRUE(RunTool(command).succeeded());
}

}  // namespace
