/*
 * Checks process lookup at two levels: SearchBufferFor_PID on hand-made text, and Get_ProcessID
 * against a ps script installed in a FakeHost's machine root and then against the machine's real
 * ps. The expectations fix the matching rules. A match is the first line whose command's last path
 * component equals the name exactly, the caller's own pid is skipped, and lines over 255
 * characters are dropped. An unfinished last line is moved to the buffer's start as its tail, for
 * the next read to complete. The ps script prints a file verbatim, so listings may hold any bytes,
 * NULs included.
 */
#include "common/process_lookup.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <string>
#include <vector>

#include "common/testing/script.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"

namespace {

using common_testing::ShellQuote;
using common_testing::WriteShellScript;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// One line shaped like ps axww output: two spaces, the pid, terminal, state and time, then the
// command with its arguments and a newline.
std::string Line(int pid, const std::string& command) {
  return "  " + std::to_string(pid) + " ??  Ss     0:00.01 " + command + "\n";
}

TEST(SearchBufferForPIDTest, MatchesTheCommandsLastPathComponentOnly) {
  const std::string self = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string text;
    pid_t pid;
    std::string tail;
  };
  const Case cases[] = {
      {"full path", "  PID TT  STAT      TIME COMMAND\n" + Line(123, "/usr/sbin/kextd"), 123, ""},
      {"bare command with arguments", Line(126, "kextd -d"), 126, ""},
      {"longer name", Line(124, "/usr/sbin/kextd2"), 0, ""},
      {"name only among the arguments", Line(125, "/bin/sh -c kextd"), 0, ""},
      {"case counts", Line(130, "/usr/sbin/Kextd"), 0, ""},
      {"path ending in a slash", Line(131, "/usr/sbin/"), 0, ""},
      {"caller skipped", self + " ?? S 0:00 /x/kextd\n" + Line(200, "/y/kextd"), 200, ""},
      {"caller only", self + " ?? S 0:00 /x/kextd\n", 0, ""},
      {"first match wins", Line(301, "kextd") + Line(302, "kextd"), 301, ""},
      {"no pid", "abc ?? S 0:00 kextd\n", 0, ""},
      {"too few words", "  129 ?? S\n", 0, ""},
      {"negative pid", "  -5 ?? S 0:00 kextd\n", 0, ""},
      {"unfinished line kept", Line(1, "init") + "  128 ?? S 0:00 /usr/sb", 0,
       "  128 ?? S 0:00 /usr/sb"},
      {"no newline at all", "  127 ?? S 0:00 /usr/sbin/kextd", 0,
       "  127 ?? S 0:00 /usr/sbin/kextd"},
      {"empty", "", 0, ""},
  };
  for (const Case& c : cases) {
    std::vector<char> buffer(c.text.begin(), c.text.end());
    buffer.push_back('\0');
    // Preset to a value no case expects, so each case shows that the call writes the tail.
    size_t tail = 99;
    EXPECT_EQ(SearchBufferFor_PID(buffer.data(), &tail, "kextd"), c.pid) << c.name;
    EXPECT_EQ(tail, c.tail.size()) << c.name;
    // When nothing matched, the expected tail is also all that is left at the buffer's start, as a
    // NUL-ended string; for "empty" that is "".
    if (c.pid == 0) {
      EXPECT_EQ(std::string(buffer.data()), c.tail) << c.name << ": the tail moves to the start";
    }
  }
}

TEST(SearchBufferForPIDTest, LinesLongerThan255CharactersAreSkipped) {
  const std::string prefix = "  555 ?? S 0:00 /usr/sbin/kextd ";
  // The prefix is 32 characters, so a length of 255 adds 223 'a's. Lengths 254 and 255 must match
  // and 256 and 400 must not, with the newline not counted.
  for (size_t length : {254u, 255u, 256u, 400u}) {
    std::string text = prefix + std::string(length - prefix.size(), 'a') + "\n";
    size_t tail = 0;
    EXPECT_EQ(SearchBufferFor_PID(text.data(), &tail, "kextd"), length <= 255 ? 555 : 0)
        << length;
  }
}

TEST(SearchBufferForPIDTest, NullArgumentsFindNothing) {
  char text[] = "  1 ?? S 0:00 kextd\n";
  size_t tail = 5;
  EXPECT_EQ(SearchBufferFor_PID(nullptr, &tail, "kextd"), 0);
  // A null buffer still zeroes the tail it was handed.
  EXPECT_EQ(tail, 0u);
  EXPECT_EQ(SearchBufferFor_PID(text, nullptr, "kextd"), 0);
  EXPECT_EQ(SearchBufferFor_PID(text, &tail, nullptr), 0);
}

// Get_ProcessID with a stand-in ps in the machine root.
class ProcessLookupTest : public ::testing::Test {
 protected:
  void InstallPs(const std::string& body) {
    // The script exits 2 unless its first argument is axww, so a lookup that ran ps any other way
    // would read nothing and find nothing.
    ASSERT_TRUE(WriteShellScript(host_.Resolve("/bin/ps"), "[ \"$1\" = axww ] || exit 2\n" + body));
  }
  // ps printing exactly `listing`.
  void InstallPsListing(const std::string& listing) {
    const std::string file = host_.root() + "/listing";
    ASSERT_TRUE(WriteFile(file, listing));
    InstallPs("cat " + ShellQuote(file));
  }
  // Lines for filler-2, filler-3 and so on, whose last components end in neither kextd nor kext,
  // added until the text holds at least `bytes`.
  static std::string Filler(size_t bytes) {
    std::string text = "  PID TT  STAT      TIME COMMAND\n";
    for (int pid = 2; text.size() < bytes; ++pid) {
      text += Line(pid, "/usr/libexec/filler-" + std::to_string(pid) + " --option value");
    }
    return text;
  }

  platform::testing::FakeHost host_;
};

TEST_F(ProcessLookupTest, FindsAMatchAfterMoreThanOneBufferOfOutput) {
  InstallPsListing(Filler(100000) + Line(4001, "/usr/sbin/kextd"));
  EXPECT_EQ(Get_ProcessID("kextd"), 4001);
  // kext equals no command's last component here, since a prefix of one is not a match.
  EXPECT_EQ(Get_ProcessID("kext"), 0);
}

TEST_F(ProcessLookupTest, LineAcrossTheBufferBoundaryIsMatchedWhole) {
  // The matching line starts a little before byte 32767, where the first read of the
  // 32 KiB buffer ends when the pipe is full.
  std::string listing = Filler(32700);
  while (listing.size() < 32750) listing += "  7 ?? S 0:00 x\n";
  // The pad lines are 16 bytes each, so this line starts between bytes 32750 and 32765 and runs
  // past 32767. The filler added after it keeps it from being the last line.
  listing += Line(4002, "/usr/sbin/kextd");
  listing += Filler(1000);
  InstallPsListing(listing);
  EXPECT_EQ(Get_ProcessID("kextd"), 4002);
}

// A read that ends inside a line leaves that line as the buffer's tail; the next read
// completes it behind the tail, as Get_ProcessID appends what it reads.
TEST_F(ProcessLookupTest, LineSplitAcrossTwoReadsIsMatchedOnceComplete) {
  char buffer[kProcessLookupBufferSize];
  const std::string first = "  12 ?? S 0:00 /bin/sh\n  4003 ?? S 0:00 /usr/sb";
  std::memcpy(buffer, first.c_str(), first.size() + 1);
  size_t tail = 99;
  EXPECT_EQ(SearchBufferFor_PID(buffer, &tail, "kextd"), 0);
  ASSERT_EQ(tail, std::strlen("  4003 ?? S 0:00 /usr/sb"));
  EXPECT_EQ(std::string(buffer, tail), "  4003 ?? S 0:00 /usr/sb");
  const std::string second = "in/kextd -x\n";
  // The NUL copied with the second part marks the new end of text, as when Get_ProcessID appends a
  // read behind the tail.
  std::memcpy(buffer + tail, second.c_str(), second.size() + 1);
  EXPECT_EQ(SearchBufferFor_PID(buffer, &tail, "kextd"), 4003);
  EXPECT_EQ(tail, 0u);
}

TEST_F(ProcessLookupTest, OverlongLinesAreSkippedWithoutStoppingTheListing) {
  // About 330 characters: a match by name, but over the 255 limit, so it must be passed over.
  const std::string overlong_match =
      "  4004 ?? S 0:00 /usr/sbin/kextd " + std::string(300, 'a') + "\n";
  // 70000 bytes, more than two 32 KiB buffers, placed before a line that must still be found.
  const std::string huge_line = "  9 ?? S 0:00 /bin/huge " + std::string(70000, 'z') + "\n";
  struct Case {
    const char* name;
    std::string listing;
    pid_t pid;
  };
  const Case cases[] = {
      {"only an overlong match", Filler(500) + overlong_match, 0},
      {"overlong then normal", overlong_match + Line(4005, "/usr/sbin/kextd"), 4005},
      {"line longer than the buffer, then a match", huge_line + Line(4006, "kextd"), 4006},
      {"overlong match longer than the buffer",
       "  4007 ?? S 0:00 /usr/sbin/kextd " + std::string(40000, 'b') + "\n", 0},
  };
  for (const Case& c : cases) {
    // Each case rewrites the listing file, and the installed script keeps printing it.
    InstallPsListing(c.listing);
    EXPECT_EQ(Get_ProcessID("kextd"), c.pid) << c.name;
  }
}

TEST_F(ProcessLookupTest, ListingEdgeCases) {
  const std::string self = std::to_string(getpid());
  struct Case {
    const char* name;
    std::string listing;
    pid_t pid;
  };
  // The NUL case passes a length of 23 so the NUL byte between "odd" and "name" stays in the
  // listing; the kextd line after it must still be found.
  const Case cases[] = {
      {"empty listing", "", 0},
      {"last line without newline", Filler(100) + "  4008 ?? S 0:00 /usr/sbin/kextd", 4008},
      {"NUL bytes do not hide later lines",
       std::string("  3 ?? S 0:00 odd\0name\n", 23) + Line(4009, "/usr/sbin/kextd"), 4009},
      {"the caller is never returned", self + " ?? S 0:00 /x/kextd\n", 0},
      {"another process of the caller's name", self + " ?? S 0:00 /x/kextd\n" + Line(4010, "kextd"),
       4010},
  };
  for (const Case& c : cases) {
    InstallPsListing(c.listing);
    EXPECT_EQ(Get_ProcessID("kextd"), c.pid) << c.name;
  }
  EXPECT_EQ(Get_ProcessID(nullptr), 0);
}

TEST_F(ProcessLookupTest, FailingOrMissingPsFindsNothingOrWhatItPrinted) {
  // The FakeHost root has no /bin/ps yet, so the lookup gets no output.
  EXPECT_EQ(Get_ProcessID("kextd"), 0) << "no ps";
  InstallPs("echo '  4011 ?? S 0:00 kextd'; exit 1");
  EXPECT_EQ(Get_ProcessID("kextd"), 4011) << "the lines read count, not ps's status";
}

TEST_F(ProcessLookupTest, EarlyMatchEndsAndReapsAPsThatKeepsWriting) {
  const std::string pid_file = host_.root() + "/ps.pid";
  // The script writes its own pid, prints one match and then writes forever. The lookup can return
  // only by ending its reading while ps still runs.
  InstallPs("echo $$ > " + ShellQuote(pid_file) +
            "\necho '  4012 ?? S 0:00 /usr/sbin/kextd'\n"
            "while :; do echo '  1 ?? S 0:00 /sbin/launchd with a long filler line'; done");

  auto lookup = std::async(std::launch::async, [] { return Get_ProcessID("kextd"); });
  // Killing ps here unblocks a lookup that is stuck, so the test fails instead of hanging.
  if (lookup.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    const int ps = std::atoi(ReadFile(pid_file).c_str());
    if (ps > 0) ::kill(ps, SIGKILL);
    lookup.wait();
    FAIL() << "the lookup stayed blocked on a ps that was still writing";
  }
  EXPECT_EQ(lookup.get(), 4012);

  const int ps = std::atoi(ReadFile(pid_file).c_str());
  ASSERT_GT(ps, 0);
  errno = 0;
  // kill with signal 0 fails with ESRCH only once the process has exited and been reaped; a zombie
  // still answers.
  EXPECT_EQ(::kill(ps, 0), -1) << "ps is still there (running or a zombie)";
  EXPECT_EQ(errno, ESRCH);
}

// With the machine's ps being the real one.
class RealProcessLookupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::access("/bin/ps", X_OK), 0) << "procps is needed";
    // A link from the fake root's /bin/ps to the real one, so the lookup, which resolves /bin/ps
    // through the host, runs the machine's ps.
    ASSERT_EQ(::mkdir(host_.Resolve("/bin").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("/bin/ps", host_.Resolve("/bin/ps").c_str()), 0);
  }

  // Starts a copy of sleep under `name`; returns once it runs the program.
  pid_t StartRenamedSleep(const std::string& name) {
    const std::string path = dir_.Sub(name);
    // A copy of sleep stored under `name`, so the running process's command path ends in that
    // name.
    const std::string sleep_binary = ReadFile("/bin/sleep");
    EXPECT_FALSE(sleep_binary.empty());
    EXPECT_TRUE(WriteFile(path, sleep_binary));
    EXPECT_EQ(::chmod(path.c_str(), 0755), 0);

    int fds[2];
    // Both ends close on exec. The read below sees end of file only after the child's exec
    // succeeded or the child exited, so the lookup never runs while the child is still a copy of
    // the test.
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), path.c_str(), "60", static_cast<char*>(nullptr));
      // _exit skips the atexit handlers and stdio buffers the child inherited from the test
      // process.
      _exit(127);
    }
    ::close(fds[1]);
    char byte;
    // End of file once the exec closed the write end.
    while (::read(fds[0], &byte, 1) < 0 && errno == EINTR) {
    }
    ::close(fds[0]);
    return pid;
  }

  static void Stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    int status;
    // Reaped, retrying on EINTR, so no zombie of the child stays behind under its pid.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }

  platform::testing::FakeHost host_;
  platform::testing::TempDir dir_;
};

TEST_F(RealProcessLookupTest, FindsARunningProcessByName) {
  // The test's own pid in the name keeps it distinct from processes started by other runs.
  const std::string name = "mvsleep-" + std::to_string(getpid());
  const pid_t child = StartRenamedSleep(name);
  ASSERT_GT(child, 0);
  EXPECT_EQ(Get_ProcessID(name.c_str()), child);
  Stop(child);
  EXPECT_EQ(Get_ProcessID(name.c_str()), 0);
}

// The test binary's own short name; any other process with that name may be returned, but never
// the caller.
TEST_F(RealProcessLookupTest, NeverReturnsTheCaller) {
  // Other test processes of this name may be running; the caller is never the answer.
  EXPECT_NE(Get_ProcessID(program_invocation_short_name), getpid());
}

}  // namespace
