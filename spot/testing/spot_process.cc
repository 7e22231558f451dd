/*
 * Starts the watcher program as a child process for end-to-end tests and gives bounded waits on
 * its records and its exit. The constructor copies the test's environment without
 * MIROVANE_TIME_SCALE, points MIROVANE_MACHINE at the machine root, sends standard output to the
 * record channel's writer and standard error to a file in the temp directory, then closes the
 * parent's copy of the writer. Wait polls waitpid and caches the first ending, which Signal and
 * the destructor then check before sending any signal.
 */
#include "spot/testing/spot_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>

#include "platform/child_process.h"

namespace spot_testing {
namespace {

double Now() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // A monotonic clock, so wall-clock changes do not move the deadlines computed from it.
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Truncates toward zero: 0.0019 s becomes 1 ms, and any time at or below zero becomes 0.
int Milliseconds(double seconds) { return seconds <= 0 ? 0 : static_cast<int>(seconds * 1000); }

}  // namespace

std::string NameOf(const SpotEventRec& record) { return std::string(FieldText(record.bsdName)); }

SpotProcess::SpotProcess(const std::string& program, const std::string& machine_root) {
  const std::string err_path = dir_.Sub("stderr");
  platform::ChildSpec spec;
  spec.path = program;
  spec.argv = {"MirovaneSpot"};
  std::map<std::string, std::string> environment;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const size_t equals = entry.find('=');
    // Entries without '=' are dropped, and a later entry with the same name replaces an earlier
    // one.
    if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
  }
  environment.erase("MIROVANE_TIME_SCALE");
  environment["MIROVANE_MACHINE"] = machine_root;
  spec.environment = std::move(environment);
  const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (in < 0 || err < 0) {
    ADD_FAILURE() << "cannot open the watcher's standard input or error";
  } else {
    spec.stdin_fd = in;
    spec.stdout_fd = channel_.writer();
    spec.stderr_fd = err;
    pid_ = platform::SpawnChild(spec);
  }
  if (in >= 0) ::close(in);
  if (err >= 0) ::close(err);
  if (pid_ < 0) ADD_FAILURE() << "fork failed";
  // Closed whether or not the spawn worked, so the child holds the only copy of the writer.
  channel_.CloseWriter();
}

SpotProcess::~SpotProcess() {
  // A cached ending means waitpid already reaped the child, so its pid is not signalled again.
  if (pid_ > 0 && !ending_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    (void)::waitpid(pid_, &status, 0);
  }
}

std::optional<SpotEventRec> SpotProcess::Next(double seconds) {
  return channel_.Next(Milliseconds(seconds));
}

std::vector<SpotEventRec> SpotProcess::ReadUntil(
    const std::function<bool(const SpotEventRec&)>& wanted, double seconds) {
  std::vector<SpotEventRec> records;
  const double deadline = Now() + seconds;
  while (Now() < deadline) {
    // Each wait gets only the time left before the one deadline, so all reads together stay within
    // `seconds`; an empty result ends the loop.
    std::optional<SpotEventRec> record = Next(deadline - Now());
    if (!record) break;
    records.push_back(*record);
    if (wanted(*record)) break;
  }
  return records;
}

Ending SpotProcess::Wait(double seconds) {
  if (ending_) return *ending_;
  Ending ending;
  const double deadline = Now() + seconds;
  for (;;) {
    int status = 0;
    // WNOHANG lets the loop check the deadline, sleeping 5 ms between polls.
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      ending.exited = WIFEXITED(status);
      ending.status = ending.exited ? WEXITSTATUS(status) : -1;
      ending.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      ending_ = ending;
      return ending;
    }
    // A waitpid error also ends the poll and is reported as a timeout, just as a passed deadline
    // is.
    if (done < 0 || Now() > deadline) break;
    ::usleep(5000);
  }
  // Nothing is cached here, so a later Wait can still see the end.
  ending.timed_out = true;
  return ending;
}

Ending SpotProcess::Signal(int signal, double seconds) {
  // No signal goes out once the end is cached or when the spawn failed.
  if (!ending_ && pid_ > 0) ::kill(pid_, signal);
  return Wait(seconds);
}

std::string SpotProcess::ErrorOutput() const {
  return platform::testing::ReadFile(dir_.Sub("stderr"));
}

}  // namespace spot_testing
