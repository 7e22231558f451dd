// Runs the real MirovaneTool program on a machine root of its own.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.h"
#include "platform/testing/temp_dir.h"

namespace {

using platform::testing::ReadFile;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Bounds every read and every wait, so a tool that hangs fails the test instead of blocking it.
constexpr int kTimeoutMs = 10000;

// MirovaneTool as a child with its three standard streams on pipes.
class ToolProcess {
 public:
  // Spawns the tool with the test's own environment, plus MIROVANE_MACHINE set to machineRoot, and
  // keeps only the parent's ends of the three pipes.
  ToolProcess(const std::vector<std::string>& args, const std::string& machineRoot,
              const std::string& workingDirectory = "") {
    // A tool that has ended must not end the test with SIGPIPE on a write.
    ::signal(SIGPIPE, SIG_IGN);
    int in[2], out[2], err[2];
    EXPECT_EQ(platform::MakePipe(in), 0);
    EXPECT_EQ(platform::MakePipe(out), 0);
    EXPECT_EQ(platform::MakePipe(err), 0);
    platform::ChildSpec spec;
    spec.path = MIROVANE_TOOL_PATH;
    spec.argv = {MIROVANE_TOOL_PATH};
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    std::map<std::string, std::string> environment;
    // Entries without '=' are dropped. The assignment below then overrides any inherited
    // MIROVANE_MACHINE value.
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const size_t equals = entry.find('=');
      if (equals != std::string::npos) environment[entry.substr(0, equals)] = entry.substr(equals + 1);
    }
    environment["MIROVANE_MACHINE"] = machineRoot;
    spec.environment = std::move(environment);
    spec.working_directory = workingDirectory;
    spec.stdin_fd = in[0];
    spec.stdout_fd = out[1];
    spec.stderr_fd = err[1];
    // The child's pipe ends are closed in the parent. After that, closing in_ gives the tool end
    // of input, and a read of out_ or err_ ends once the tool exits.
    pid_ = platform::SpawnChild(spec);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
  }

  // Closes input first, then kills and reaps a child that Wait has not reaped, so no tool outlives
  // its test.
  ~ToolProcess() {
    CloseInput();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
    ::close(err_);
  }

  pid_t pid() const { return pid_; }

  // On a short write the ASSERT fails the test but returns only from Write; the caller goes on.
  void Write(const std::string& bytes) {
    ASSERT_EQ(::write(in_, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  }
  // -1 marks the input as closed, so a second call, or the destructor after an explicit call,
  // closes nothing twice.
  void CloseInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  // Up to n bytes of standard output, fewer when it ends or the time is up.
  std::string ReadOutput(size_t n) { return ReadFrom(out_, n); }
  // SIZE_MAX means reading until end of file, an error or the timeout.
  std::string ReadAllOutput() { return ReadFrom(out_, SIZE_MAX); }
  std::string ReadAllError() { return ReadFrom(err_, SIZE_MAX); }

  // The exit status, or -1 when the child did not exit normally within the time.
  int Wait() {
    // Polls with WNOHANG every 5 ms. Both death by signal and timeout give -1, so a test expecting
    // 0, 1 or 2 fails on either.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      pid_t got = ::waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        // Set only when the child has been reaped, so the destructor then neither kills nor reaps
        // it again.
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return -1;
  }

 private:
  // One deadline covers the whole read, and each poll waits only the time left. Reaching n bytes,
  // end of file, a read error or the deadline all return what was gathered so far.
  static std::string ReadFrom(int fd, size_t n) {
    std::string got;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMs);
    while (got.size() < n) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p = {fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      char buf[4096];
      // Reads no more than is still wanted, so ReadOutput(n) leaves the bytes of a following reply
      // in the pipe.
      size_t want = std::min(sizeof buf, n - got.size());
      ssize_t r = ::read(fd, buf, want);
      if (r <= 0) break;
      got.append(buf, static_cast<size_t>(r));
    }
    return got;
  }

  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  bool waited_ = false;
};

// Builds a request header of three 32-bit words in host byte order: command, payload size and
// reply capacity, 12 bytes in all. The payload follows it; for example Header(1, 10, 10) +
// "0123456789" is 22 bytes.
std::string Header(uint32_t command, uint32_t payloadSize, uint32_t replyCapacity) {
  uint32_t words[3] = {command, payloadSize, replyCapacity};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// A reply starts with a word like this, giving the length of the bytes that follow.
std::string Word(uint32_t value) { return std::string(reinterpret_cast<const char*>(&value), 4); }

// lstat looks at the path itself, so a symbolic link counts as existing even when its target does
// not.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

class MirovaneToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // dir + 1 drops the leading slash, so Sub gets "tmp", "var" and "var/log" below the root.
    for (const char* dir : {"/tmp", "/var", "/var/log"}) ::mkdir(root_.Sub(dir + 1).c_str(), 0755);
  }
  TempDir root_;
};

TEST_F(MirovaneToolTest, ConsoleByDefaultEchoesAndQuitsWithMenu) {
  ToolProcess tool({}, root_.path());
  tool.Write("t Hello\nq\n");
  EXPECT_EQ(tool.ReadAllOutput(), "Hello\nMenu of commands:\nQuit\n");
  EXPECT_EQ(tool.Wait(), 0);
}

// Without a machine every fixed path would be the host's own: the tool refuses to
// start, says why on standard error and touches nothing.
TEST_F(MirovaneToolTest, RefusesToStartWithoutAMachineRoot) {
  const std::string missing = root_.Sub("missing");
  // The empty path, "/", a relative path, a path through "..", and a directory that does not exist
  // must all be refused.
  for (const std::string& root : {std::string(), std::string("/"), std::string("relative"),
                                  root_.path() + "/../x", missing}) {
    // Nothing is written: a tool that refuses to start may be gone before any write.
    ToolProcess tool({"-b"}, root);
    tool.CloseInput();
    EXPECT_EQ(tool.ReadAllOutput(), "") << root;
    EXPECT_NE(tool.ReadAllError().find("MirovaneTool: "), std::string::npos) << root;
    EXPECT_EQ(tool.Wait(), 2) << root;
  }
  // The missing root has not been created by the attempt.
  EXPECT_FALSE(Exists(missing));
}

TEST_F(MirovaneToolTest, NoMenuFlagAndEndOfInput) {
  ToolProcess tool({"-NM"}, root_.path());
  tool.Write("test one\nbogus\n");
  tool.CloseInput();
  EXPECT_EQ(tool.ReadAllOutput(), "one\nunrecognized command\n");
  EXPECT_EQ(tool.Wait(), 0);
}

TEST_F(MirovaneToolTest, BinaryLoopAnswersTestRestartProcessIDAndQuit) {
  ToolProcess tool({"-b"}, root_.path());
  // Command 1 answers with the 10 payload bytes behind a length word of 10. Command 2 with
  // capacity 1 answers one zero byte, command 6 the tool's process id, and command 9 nothing
  // before the tool exits.
  tool.Write(Header(1, 10, 10) + "0123456789");
  EXPECT_EQ(tool.ReadOutput(14), Word(10) + "0123456789");
  tool.Write(Header(2, 0, 1));
  EXPECT_EQ(tool.ReadOutput(5), Word(1) + std::string(1, '\0'));
  tool.Write(Header(6, 0, 4));
  EXPECT_EQ(tool.ReadOutput(8), Word(4) + Word(static_cast<uint32_t>(tool.pid())));
  tool.Write(Header(9, 0, 0));
  EXPECT_EQ(tool.ReadAllOutput(), "");
  EXPECT_EQ(tool.ReadAllError(), "");
  EXPECT_EQ(tool.Wait(), 0);
}

TEST_F(MirovaneToolTest, UnassignedCommandEndsWithTheLogLineAndStatusOne) {
  ToolProcess tool({"-b"}, root_.path());
  // The command 6 request behind it is never answered: the tool ends at the first failing command.
  tool.Write(Header(45, 0, 0) + Header(6, 0, 4));
  EXPECT_EQ(tool.ReadAllOutput(), "");
  std::string error = tool.ReadAllError();
  EXPECT_NE(error.find(" Mirovane tool log: The command 45 encountered the error -50.\n"),
            std::string::npos)
      << error;
  EXPECT_EQ(tool.Wait(), 1);
}

TEST_F(MirovaneToolTest, HostilePayloadSizeIsRefusedWithoutACrash) {
  // The declared payload sizes are far larger than the bytes sent. The tool must refuse them with
  // -50 instead of waiting for or reserving that much.
  for (uint32_t size : {0xFFFFFFF0u, 0x7FFFFFFFu}) {
    ToolProcess tool({"-b"}, root_.path());
    tool.Write(Header(1, size, 0) + "some bytes");
    EXPECT_EQ(tool.ReadAllOutput(), "");
    EXPECT_NE(tool.ReadAllError().find("The command 1 encountered the error -50.\n"),
              std::string::npos);
    EXPECT_EQ(tool.Wait(), 1);  // a normal exit, not a signal
  }
}

TEST_F(MirovaneToolTest, EndOfInputEndsTheBinaryLoopCleanly) {
  ToolProcess tool({"-b"}, root_.path());
  tool.Write(Header(2, 0, 1));
  tool.CloseInput();
  EXPECT_EQ(tool.ReadAllOutput(), Word(1) + std::string(1, '\0'));
  EXPECT_EQ(tool.ReadAllError(), "");
  EXPECT_EQ(tool.Wait(), 0);
}

TEST_F(MirovaneToolTest, DriverInstallWithoutSecondWordExitsAtOnce) {
  ToolProcess tool({"driverinstall"}, root_.path());  // the input stays open and unread
  // Waiting comes before reading, which shows that the tool exits without reading its input.
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_EQ(tool.ReadAllOutput(), "");
}

TEST_F(MirovaneToolTest, UnrecognisedArgumentExitsOneWithTheFrameworkMessage) {
  ToolProcess tool({"first", "second", "Third"}, root_.path());
  EXPECT_EQ(tool.ReadAllOutput(), "### Unrecognized argument: Third.\n");
  EXPECT_EQ(tool.Wait(), 1);
}

TEST_F(MirovaneToolTest, TerminationSignalEndsTheToolWithStatusZero) {
  for (int signal : {SIGTERM, SIGINT}) {
    ToolProcess tool({"-nm"}, root_.path());
    tool.Write("t ready\n");
    ASSERT_EQ(tool.ReadOutput(6), "ready\n");  // the tool is in its loop
    ASSERT_EQ(::kill(tool.pid(), signal), 0);
    EXPECT_EQ(tool.Wait(), 0) << signal;
  }
}

TEST_F(MirovaneToolTest, KextsScratchFolderIsRemovedAtStartWithoutFollowingLinks) {
  std::string kexts = root_.Sub("tmp/Mirovane_Kexts");
  ASSERT_TRUE(WriteFile(kexts + "/Mirovane.kext/Contents/MacOS/Mirovane", "driver"));
  ASSERT_TRUE(WriteFile(root_.Sub("keep/file"), "kept"));
  // A link inside the scratch folder points at a folder outside it, whose file must survive the
  // removal.
  ASSERT_EQ(::symlink(root_.Sub("keep").c_str(), (kexts + "/link").c_str()), 0);
  ToolProcess tool({"-nm"}, root_.path());
  tool.Write("q\n");
  EXPECT_EQ(tool.ReadAllOutput(), "Quit\n");
  EXPECT_EQ(tool.Wait(), 0);
  EXPECT_FALSE(Exists(kexts));
  EXPECT_EQ(ReadFile(root_.Sub("keep/file")), "kept");
}

TEST_F(MirovaneToolTest, SelfRepairWithBinaryFlagNeverEntersTheLoop) {
  // The privileged copy takes its parent's authorisation (32 bytes) from its input.
  // Without a running machine no authority knows that form, so the repair fails:
  // status 2, the file untouched, and the request after the form gets no reply.
  std::string copy = root_.Sub("Applications/MirovaneTool");
  ASSERT_TRUE(WriteFile(copy, ReadFile(MIROVANE_TOOL_PATH)));
  ASSERT_EQ(::chmod(copy.c_str(), 0775), 0);
  ToolProcess tool({"-s", "-b", "-p", copy}, root_.path());
  // 32 bytes of form, then a command 6 request that must go unanswered.
  tool.Write(std::string(32, '\x42') + Header(6, 0, 4));
  tool.CloseInput();
  EXPECT_EQ(tool.Wait(), 2);
  EXPECT_EQ(tool.ReadAllOutput(), "");
  struct stat st{};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // Only the permission bits are compared, and they are still 0775.
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

}  // namespace
