// The Linux forms of calls whose portable forms cannot be made atomic or lack a
// monotonic clock: pipes made close-on-exec in one step, temporary files made with
// O_CLOEXEC in one step, and condition waits on CLOCK_MONOTONIC.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <vector>

#include "platform/child_process.h"
#include "platform/sim/exclusive_temp.h"
#include "platform/timed_wait.h"

namespace platform {

int MakePipe(int fds[2], bool nonblocking_read, bool nonblocking_write) {
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  int error = 0;
  if (nonblocking_read && ::fcntl(fds[0], F_SETFL, O_NONBLOCK) != 0) error = errno;
  if (error == 0 && nonblocking_write && ::fcntl(fds[1], F_SETFL, O_NONBLOCK) != 0) error = errno;
  if (error != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    fds[0] = fds[1] = -1;
  }
  return error;
}

int CreateExclusiveTemp(const std::string& beside, std::string* temp_path) {
  std::vector<char> pattern(beside.begin(), beside.end());
  for (char c : std::string_view(".XXXXXX")) pattern.push_back(c);
  pattern.push_back('\0');
  // mkostemp creates with O_CREAT | O_EXCL (which never follows a link) and mode 0600.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd >= 0) temp_path->assign(pattern.data());
  return fd;
}

int CreateExclusiveTempAt(int folder, const std::string& beside, std::string* temp_name) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 100; ++attempt) {
    unsigned char random[6];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return -1;
    std::string name = beside + ".";
    for (unsigned char r : random) name.push_back(kLetters[r % (sizeof kLetters - 1)]);
    // O_EXCL never follows a link and never takes an existing entry.
    const int fd = ::openat(folder, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      temp_name->assign(name);
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int InitTimedCondition(pthread_cond_t* condition) {
  pthread_condattr_t attributes;
  int error = pthread_condattr_init(&attributes);
  if (error != 0) return error;
  error = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
  if (error == 0) error = pthread_cond_init(condition, &attributes);
  pthread_condattr_destroy(&attributes);
  return error;
}

double MonotonicSeconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

int RelativeWait(pthread_cond_t* condition, pthread_mutex_t* mutex, double real_seconds) {
  if (!(real_seconds > 0)) return ETIMEDOUT;
  timespec deadline{};
  if (clock_gettime(CLOCK_MONOTONIC, &deadline) != 0) return errno;
  // Thirty years are as good as never, and fit a 32-bit time_t.
  const double capped = std::min(real_seconds, 1e9);
  const double whole = std::floor(capped);
  deadline.tv_sec += static_cast<time_t>(whole);
  deadline.tv_nsec += static_cast<long>((capped - whole) * 1e9);
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(condition, mutex, &deadline);
}

}  // namespace platform
