// The processes a machine's daemon starts (its startup items) end with it: when the
// machine is stopped and when the daemon is killed outright.
#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "sim/testing/test_machine.h"

namespace sim {
namespace {

// Every process below `ancestor`, from /proc.
std::vector<pid_t> Descendants(pid_t ancestor) {
  std::multimap<pid_t, pid_t> children;  // parent -> child
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (dirent* entry = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream in("/proc/" + std::string(entry->d_name) + "/stat");
    std::stringstream text;
    text << in.rdbuf();
    const std::string stat = text.str();
    const size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat.substr(name_end + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent) children.emplace(parent, pid);
  }
  ::closedir(proc);
  std::vector<pid_t> out;
  std::vector<pid_t> todo = {ancestor};
  while (!todo.empty()) {
    const pid_t next = todo.back();
    todo.pop_back();
    auto [first, last] = children.equal_range(next);
    for (auto it = first; it != last; ++it) {
      out.push_back(it->second);
      todo.push_back(it->second);
    }
  }
  return out;
}

TEST(ServicesE2ETest, NoProcessTheDaemonStartedOutlivesIt) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the daemon is killed" : "the machine is stopped");
    testing::TestMachine machine({.disk_count = 0});
    ASSERT_TRUE(machine.up());
    const pid_t daemon = machine.daemon_pid();
    // Watched by descriptor: a pid may be taken by another process once it ended.
    std::vector<int> watches;
    for (pid_t pid : Descendants(daemon)) {
      const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
      if (fd >= 0) watches.push_back(fd);
    }
    EXPECT_GE(watches.size(), 2u) << "kextd and SystemUIServer";
    if (killed) {
      ASSERT_EQ(::kill(daemon, SIGKILL), 0);
      ASSERT_EQ(::waitpid(daemon, nullptr, 0), daemon);
    } else {
      ASSERT_TRUE(machine.Stop());
    }
    for (int fd : watches) {
      pollfd watch{fd, POLLIN, 0};
      const bool ended = ::poll(&watch, 1, 10000) == 1;
      EXPECT_TRUE(ended) << "a process of the machine is still running";
      if (!ended) ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);  // not left behind
      ::close(fd);
    }
  }
}

}  // namespace
}  // namespace sim
