#include "platform/child_process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace platform {
namespace {

// Pointer vectors in the form exec wants, built before the fork.
class CStringVector {
 public:
  explicit CStringVector(std::vector<std::string> words) : words_(std::move(words)) {
    pointers_.reserve(words_.size() + 1);
    for (std::string& w : words_) pointers_.push_back(w.data());
    pointers_.push_back(nullptr);
  }
  char* const* get() const { return pointers_.data(); }

 private:
  std::vector<std::string> words_;
  std::vector<char*> pointers_;
};

// Above every standard descriptor, so that moving one into place never overwrites
// another that is still to be moved.
constexpr int kParkingFloor = 10;

// In the child between fork and exec: only async-signal-safe calls. Every signal is
// blocked on entry (SpawnChild forks so): the handlers go back to the defaults before
// anything is unblocked, so that no signal reaches a handler of the parent's here.
[[noreturn]] void ExecChild(const ChildSpec& spec, const CStringVector& argv,
                            const CStringVector* environment, pid_t parent) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) sigaction(signal, &dfl, nullptr);
  }
  if (spec.end_with_parent) {
    // A parent that ended before this took effect sends nothing: then end now.
    if (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent) _exit(kChildCannotStartExitCode);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  const int wanted[3] = {spec.stdin_fd, spec.stdout_fd, spec.stderr_fd};
  int parked[3] = {-1, -1, -1};
  for (int i = 0; i < 3; ++i) {
    if (wanted[i] < 0) continue;
    parked[i] = fcntl(wanted[i], F_DUPFD_CLOEXEC, kParkingFloor);
    if (parked[i] < 0) _exit(kChildCannotStartExitCode);
  }
  for (int i = 0; i < 3; ++i) {
    // dup2 clears close-on-exec on the copy it makes.
    if (parked[i] >= 0 && dup2(parked[i], i) < 0) _exit(kChildCannotStartExitCode);
  }
  if (!spec.working_directory.empty() && chdir(spec.working_directory.c_str()) != 0) {
    _exit(kChildCannotStartExitCode);
  }
  if (spec.new_session) setsid();
  if (spec.as_root) {
    [[maybe_unused]] int refused = setuid(0);  // see ChildSpec::as_root
  }
  if (environment != nullptr) {
    execve(spec.path.c_str(), argv.get(), environment->get());
  } else {
    execv(spec.path.c_str(), argv.get());
  }
  _exit(kChildCannotStartExitCode);
}

ChildResult Decode(pid_t pid, pid_t waited, int status) {
  ChildResult result;
  if (waited != pid) {
    result.outcome = ChildOutcome::kWaitFailed;
  } else if (WIFEXITED(status)) {
    result.outcome = ChildOutcome::kExited;
    result.exit_code = WEXITSTATUS(status);
  } else {
    result.outcome = ChildOutcome::kSignaled;
    result.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }
  return result;
}

pid_t Reap(pid_t pid, int options, int* status) {
  pid_t waited;
  do {
    waited = waitpid(pid, status, options);
  } while (waited < 0 && errno == EINTR);
  return waited;
}

}  // namespace

pid_t SpawnChild(const ChildSpec& spec) {
  if (spec.path.empty() || spec.argv.empty()) {
    errno = EINVAL;
    return -1;
  }
  const CStringVector argv(spec.argv);
  std::optional<CStringVector> environment;
  if (spec.environment) {
    std::vector<std::string> entries;
    for (const auto& [name, value] : *spec.environment) entries.push_back(name + "=" + value);
    environment.emplace(std::move(entries));
  }
  const pid_t parent = getpid();
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const pid_t pid = fork();
  if (pid == 0) ExecChild(spec, argv, environment ? &*environment : nullptr, parent);
  const int fork_error = errno;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  errno = fork_error;
  return pid;
}

ChildResult WaitForChild(pid_t pid) {
  if (pid <= 0) return ChildResult{};
  int status = 0;
  const pid_t waited = Reap(pid, 0, &status);
  return Decode(pid, waited, status);
}

bool ChildHasEnded(pid_t pid, ChildResult* result) {
  if (pid <= 0) return true;
  int status = 0;
  const pid_t waited = Reap(pid, WNOHANG, &status);
  if (waited == 0) return false;
  if (result != nullptr) *result = Decode(pid, waited, status);
  return true;
}

}  // namespace platform
