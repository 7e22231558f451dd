#include "common/run_tool.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "platform/host.h"

namespace {

// How long RunTool sleeps between looks at a quiet tool, and how much output left
// in the pipe after the tool ended it still drains.
constexpr int kQuietPollMs = 20;
constexpr size_t kDrainAfterExit = 1 << 20;

void CloseQuietly(int fd) {
  if (fd >= 0) (void)close(fd);  // nothing useful to do when a pipe end fails to close
}

platform::ChildSpec SpecOf(const ToolCommand& command) {
  platform::ChildSpec spec;
  spec.path = command.path;
  spec.argv = command.argv;
  spec.as_root = command.as_root;
  return spec;
}

// Reads what `fd` (non-blocking) holds now, up to `limit` bytes. False at its end.
bool DrainAvailable(int fd, size_t limit) {
  char sink[4096];
  size_t drained = 0;
  while (drained < limit) {
    const ssize_t n = read(fd, sink, sizeof sink);
    if (n > 0) {
      drained += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && errno == EAGAIN;
  }
  return true;
}

// Discards the tool's output while it runs and returns once the tool itself ended.
ToolResult DrainUntilExit(pid_t pid, int read_fd) {
  ToolResult result;
  bool open = true;
  while (!platform::ChildHasEnded(pid, &result)) {
    if (!open) {
      // The pipe is closed but the tool runs on: wait for it alone.
      return platform::WaitForChild(pid);
    }
    pollfd p{read_fd, POLLIN, 0};
    const int ready = poll(&p, 1, kQuietPollMs);
    if (ready > 0) open = DrainAvailable(read_fd, SIZE_MAX);
  }
  // A background child of the tool may still hold the pipe: take what is there and go.
  if (open) (void)DrainAvailable(read_fd, kDrainAfterExit);
  return result;
}

}  // namespace

ToolCommand MachineToolCommand(std::string_view machine_path, std::vector<std::string> argv) {
  ToolCommand command;
  command.path = platform::GetHost().paths().Resolve(machine_path);
  command.argv = std::move(argv);
  return command;
}

pid_t StartToolWithOutputPipe(const ToolCommand& command, int* stdout_fd) {
  if (stdout_fd == nullptr) return -1;
  *stdout_fd = -1;
  int fds[2];
  if (platform::MakePipe(fds) != 0) return -1;
  platform::ChildSpec spec = SpecOf(command);
  spec.stdout_fd = fds[1];
  const pid_t pid = platform::SpawnChild(spec);
  CloseQuietly(fds[1]);
  if (pid < 0) {
    CloseQuietly(fds[0]);
    return -1;
  }
  *stdout_fd = fds[0];
  return pid;
}

ToolResult RunTool(const ToolCommand& command) {
  platform::ChildSpec spec = SpecOf(command);
  if (!command.discard_output) {
    const pid_t pid = platform::SpawnChild(spec);
    return pid < 0 ? ToolResult{} : platform::WaitForChild(pid);
  }
  int fds[2];
  if (platform::MakePipe(fds, /*nonblocking_read=*/true) != 0) return ToolResult{};
  spec.stdout_fd = fds[1];
  if (command.discard_errors) spec.stderr_fd = fds[1];
  const pid_t pid = platform::SpawnChild(spec);
  CloseQuietly(fds[1]);
  ToolResult result;
  if (pid >= 0) result = DrainUntilExit(pid, fds[0]);
  CloseQuietly(fds[0]);
  return result;
}

bool RunSystemTool(std::string_view machine_path, std::vector<std::string> argv,
                   bool discard_output) {
  ToolCommand command = MachineToolCommand(machine_path, std::move(argv));
  command.discard_output = discard_output;
  return RunTool(command).succeeded();
}
