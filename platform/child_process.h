#pragma once
// Starting a child process: the one place that forks and execs, for the system's
// programs, the machine's daemon and the tests alike.
//
// Everything the child needs is prepared before the fork; between fork and exec the
// child makes only async-signal-safe calls, so SpawnChild may be called from any
// thread of a multithreaded process. The child starts with a clean signal state
// (nothing blocked, every signal at its default, SIGPIPE included; a signal that
// arrives while it is being set up never runs a handler of the caller's) and with
// exactly the standard descriptors the caller chose; descriptors the caller made
// close-on-exec stay out of it. A child that cannot exec ends at once with
// kChildCannotStartExitCode (127, as shells do).

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform {

inline constexpr int kChildCannotStartExitCode = 127;

struct ChildSpec {
  std::string path;               // host path of the executable
  std::vector<std::string> argv;  // argument zero first
  // Descriptors for the child's standard input, output and error; -1 inherits the
  // caller's. The same descriptor may be given for several of them.
  int stdin_fd = -1;
  int stdout_fd = -1;
  int stderr_fd = -1;
  // When set, the child's whole environment; otherwise it inherits the caller's.
  std::optional<std::map<std::string, std::string>> environment;
  std::string working_directory;  // the child's, when not empty
  bool new_session = false;       // setsid() before the exec
  // The child asks for user ID 0 before the exec. A refusal is not fatal: the
  // program then runs as the caller and fails by itself if it needs the privilege.
  bool as_root = false;
  // The child gets SIGTERM when the thread that started it ends (a service that must
  // not outlive the daemon that runs it, even one killed outright).
  bool end_with_parent = false;
};

// Starts the child. Its pid, or -1 with errno set when no child was started (an
// empty command, or fork failed).
pid_t SpawnChild(const ChildSpec& spec);

enum class ChildOutcome {
  kNotStarted,  // no child
  kExited,      // ended normally; see exit_code
  kSignaled,    // ended by a signal; see signal
  kWaitFailed,  // the child could not be waited for (it was reaped elsewhere)
};

struct ChildResult {
  ChildOutcome outcome = ChildOutcome::kNotStarted;
  int exit_code = 0;
  int signal = 0;
  bool succeeded() const { return outcome == ChildOutcome::kExited && exit_code == 0; }
};

// Waits for the child to end, retrying when a signal interrupts the wait.
ChildResult WaitForChild(pid_t pid);

// Whether the child has ended; reaps it when it has (then *result says how).
bool ChildHasEnded(pid_t pid, ChildResult* result = nullptr);

// A pipe whose two ends are close-on-exec (the read end also non-blocking when
// asked), made atomically so that a child started by another thread at the same
// moment never inherits it. 0, or an errno value.
int MakePipe(int fds[2], bool nonblocking_read = false, bool nonblocking_write = false);

}  // namespace platform
