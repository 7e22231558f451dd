#include "platform/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/testing/temp_dir.h"

namespace platform {
namespace {

using testing::ReadFile;
using testing::TempDir;

// Restores the signal state and descriptor 0 the test changed.
class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sigprocmask(SIG_SETMASK, nullptr, &saved_mask_);
    sigaction(SIGPIPE, nullptr, &saved_pipe_);
    sigaction(SIGTERM, nullptr, &saved_term_);
    sigaction(SIGUSR1, nullptr, &saved_usr1_);
  }
  void TearDown() override {
    sigprocmask(SIG_SETMASK, &saved_mask_, nullptr);
    sigaction(SIGPIPE, &saved_pipe_, nullptr);
    sigaction(SIGTERM, &saved_term_, nullptr);
    sigaction(SIGUSR1, &saved_usr1_, nullptr);
  }
  int OpenOutput(const std::string& name) {
    return ::open(dir_.Sub(name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  }

  TempDir dir_;
  sigset_t saved_mask_;
  struct sigaction saved_pipe_ {};
  struct sigaction saved_term_ {};
  struct sigaction saved_usr1_ {};
};

void IgnoreTerm(int) {}

int g_handled_pipe = -1;
// Says, through the pipe, in which process it ran.
void NoteUsr1(int) {
  const pid_t self = getpid();
  [[maybe_unused]] ssize_t n = ::write(g_handled_pipe, &self, sizeof self);
}

// The line of /proc/<pid>/status that starts with `key`.
std::string StatusLine(const std::string& status, const std::string& key) {
  size_t at = status.find("\n" + key + ":");
  if (at == std::string::npos) return "";
  size_t end = status.find('\n', at + 1);
  return status.substr(at + 1, end - at - 1);
}

TEST_F(ChildProcessTest, ChildStartsWithNothingBlockedAndEverySignalAtItsDefault) {
  sigset_t block;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &block, nullptr), 0);
  ASSERT_NE(signal(SIGPIPE, SIG_IGN), SIG_ERR);
  ASSERT_NE(signal(SIGTERM, IgnoreTerm), SIG_ERR);

  int out = OpenOutput("status");
  ASSERT_GE(out, 0);
  ChildSpec spec;
  spec.path = "/bin/cat";
  spec.argv = {"cat", "/proc/self/status"};
  spec.stdout_fd = out;
  pid_t pid = SpawnChild(spec);
  ::close(out);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitForChild(pid).succeeded());
  const std::string status = ReadFile(dir_.Sub("status"));
  EXPECT_EQ(StatusLine(status, "SigBlk"), "SigBlk:\t0000000000000000");
  EXPECT_EQ(StatusLine(status, "SigIgn"), "SigIgn:\t0000000000000000");
}

// A signal sent the moment the child exists meets the default action (here: the end of
// the child), never a handler the caller installed, however early it comes.
TEST_F(ChildProcessTest, ASignalSentAsTheChildStartsNeverRunsTheCallersHandler) {
  int fds[2];
  ASSERT_EQ(MakePipe(fds, true), 0);
  g_handled_pipe = fds[1];
  struct sigaction note {};
  note.sa_handler = NoteUsr1;
  sigemptyset(&note.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &note, nullptr), 0);
  ChildSpec spec;
  spec.path = "/bin/sleep";
  spec.argv = {"sleep", "1"};
  for (int i = 0; i < 100; ++i) {
    const pid_t pid = SpawnChild(spec);
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGUSR1), 0);
    const ChildResult result = WaitForChild(pid);
    ASSERT_EQ(result.outcome, ChildOutcome::kSignaled) << "round " << i;
    ASSERT_EQ(result.signal, SIGUSR1) << "round " << i;
  }
  pid_t handled_in = 0;
  EXPECT_EQ(::read(fds[0], &handled_in, sizeof handled_in), -1) << "the handler ran in " << handled_in;
  g_handled_pipe = -1;
  ::close(fds[0]);
  ::close(fds[1]);
}

// A child started to end with its parent gets SIGTERM when the parent ends, even a
// parent that ends without a word.
TEST_F(ChildProcessTest, AChildThatEndsWithItsParentEndsWhenTheParentDies) {
  int out[2], go[2];
  ASSERT_EQ(MakePipe(out), 0);
  ASSERT_EQ(MakePipe(go), 0);
  const pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ChildSpec spec;
    spec.path = "/bin/sleep";
    spec.argv = {"sleep", "60"};
    spec.end_with_parent = true;
    const pid_t child = SpawnChild(spec);
    const bool told = ::write(out[1], &child, sizeof child) == sizeof child;
    char byte;
    ::close(go[1]);
    (void)::read(go[0], &byte, 1);  // until the test watches the child
    _exit(told ? 0 : 1);
  }
  ::close(out[1]);
  ::close(go[0]);
  pid_t child = 0;
  ASSERT_EQ(::read(out[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(out[0]);
  ASSERT_GT(child, 0);
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child, 0));
  ::close(go[1]);
  EXPECT_TRUE(WaitForChild(parent).succeeded());
  ASSERT_GE(pidfd, 0) << std::strerror(errno);
  pollfd watch{pidfd, POLLIN, 0};
  const bool ended = ::poll(&watch, 1, 10000) == 1;
  EXPECT_TRUE(ended) << "the child outlived its parent";
  if (!ended) ::kill(child, SIGKILL);
  ::close(pidfd);
}

// A pipe made while descriptor 0 was free lands on 0 itself: the child must still get
// it as its standard input (dup2 onto itself would leave it close-on-exec).
TEST_F(ChildProcessTest, StandardInputThatAlreadyIsDescriptorZeroReachesTheChild) {
  const int saved_stdin = ::fcntl(0, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved_stdin, 0);
  ::close(0);
  int fds[2];
  ASSERT_EQ(MakePipe(fds), 0);
  ASSERT_EQ(fds[0], 0);
  int out = OpenOutput("copy");
  ChildSpec spec;
  spec.path = "/bin/cat";
  spec.argv = {"cat"};
  spec.stdin_fd = fds[0];
  spec.stdout_fd = out;
  pid_t pid = SpawnChild(spec);
  ::close(out);
  ASSERT_EQ(::write(fds[1], "through zero", 12), 12);
  ::close(fds[1]);
  ::close(fds[0]);
  ASSERT_EQ(::dup2(saved_stdin, 0), 0);
  ::close(saved_stdin);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitForChild(pid).succeeded());
  EXPECT_EQ(ReadFile(dir_.Sub("copy")), "through zero");
}

// The caller's descriptors 1 and 2 handed over crossed (its 2 as the child's output,
// its 1 as the child's error): moving one into place takes the other's number, yet
// each lands where asked.
TEST_F(ChildProcessTest, CrossedStandardDescriptorsEachLandWhereAsked) {
  const int saved_out = ::fcntl(1, F_DUPFD_CLOEXEC, 10);
  const int saved_err = ::fcntl(2, F_DUPFD_CLOEXEC, 10);
  ASSERT_GE(saved_out, 0);
  ASSERT_GE(saved_err, 0);
  int a = OpenOutput("a");
  int b = OpenOutput("b");
  ::dup2(a, 1);
  ::dup2(b, 2);
  ::close(a);
  ::close(b);
  ChildSpec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", "echo out; echo err >&2"};
  spec.stdout_fd = 2;  // file b
  spec.stderr_fd = 1;  // file a
  pid_t pid = SpawnChild(spec);
  ::dup2(saved_out, 1);
  ::dup2(saved_err, 2);
  ::close(saved_out);
  ::close(saved_err);
  ASSERT_GT(pid, 0);
  EXPECT_TRUE(WaitForChild(pid).succeeded());
  EXPECT_EQ(ReadFile(dir_.Sub("b")), "out\n");
  EXPECT_EQ(ReadFile(dir_.Sub("a")), "err\n");
}

TEST_F(ChildProcessTest, ChildThatCannotExecEndsWith127AndEmptyCommandsStartNothing) {
  ChildSpec missing;
  missing.path = dir_.Sub("no-such-program");
  missing.argv = {"no-such-program"};
  ChildResult result = WaitForChild(SpawnChild(missing));
  EXPECT_EQ(result.outcome, ChildOutcome::kExited);
  EXPECT_EQ(result.exit_code, kChildCannotStartExitCode);

  ChildSpec empty;
  EXPECT_EQ(SpawnChild(empty), -1);
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(WaitForChild(-1).outcome, ChildOutcome::kNotStarted);
}

}  // namespace
}  // namespace platform
