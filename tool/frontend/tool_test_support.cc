/*
 * Implements the test doubles declared in the header. FakeAuthority records every right, value,
 * path and argument it is asked about, answers from fields the test sets, or returns a preset
 * failure code. Streams gives a tool three descriptors on temporary files and reads them back by
 * offset. MakeTool, Header and Reply build a parsed tool and protocol bytes in host byte order.
 */
#include "tool/frontend/tool_test_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace frontend_testing {

bool FakeAuthority::HoldsRight(const platform::AuthorizationExternalForm&,
                               std::string_view right, std::string_view value) {
  rights_asked.emplace_back(right);
  values_asked.emplace_back(value);
  return grant;
}

int FakeAuthority::ExecuteWithPrivileges(const platform::AuthorizationExternalForm&,
                                         const std::string& path,
                                         const std::vector<std::string>& args, pid_t* pid,
                                         int* stdin_fd) {
  executed_path = path;
  executed_args = args;
  // A preset failure returns before any process starts, so pid and stdin_fd are left untouched and
  // the counter shows it fired.
  if (execute_failure_ != 0) {
    ++execute_failures_fired;
    return execute_failure_;
  }
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  pid_t child = ::fork();
  if (child < 0) return -1;
  if (child == 0) {
    ::dup2(fds[0], 0);
    ::close(fds[0]);
    ::close(fds[1]);
    // The script sees "sh" as $0 and the tool's arguments as $1, $2 and so on; for example, args
    // {"a"} runs sh -c script sh a.
    std::vector<char*> argv = {const_cast<char*>("sh"), const_cast<char*>("-c"),
                               const_cast<char*>(script.c_str()), const_cast<char*>("sh")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv("/bin/sh", argv.data());
    // Reached only if execv fails; _exit leaves the forked child without running the parent's exit
    // handlers or test teardown.
    _exit(127);
  }
  ::close(fds[0]);
  *pid = child;
  *stdin_fd = fds[1];
  return 0;
}

int FakeAuthority::CopyPrivilegedReference(platform::AuthorizationExternalForm* form) {
  ++copy_calls;
  if (copy_failure_ != 0) {
    ++copy_failures_fired;
    return copy_failure_;
  }
  // Each success fills the whole form with one fixed byte, so a test can recognise a form that
  // came from here.
  form->fill(0x5A);
  return 0;
}

namespace {
int TempFileWith(const std::string& content) {
  FILE* f = std::tmpfile();
  if (f == nullptr) return -1;
  // The duplicate keeps the temporary file open after fclose closes the stream.
  int fd = ::dup(::fileno(f));
  std::fclose(f);
  if (!content.empty() && ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size())) {
    return -1;
  }
  ::lseek(fd, 0, SEEK_SET);
  return fd;
}
}  // namespace

Streams::Streams(const std::string& input)
    : in_(TempFileWith(input)), out_(TempFileWith("")), err_(TempFileWith("")) {
  EXPECT_GE(in_, 0);
  EXPECT_GE(out_, 0);
  EXPECT_GE(err_, 0);
}

Streams::~Streams() {
  ::close(in_);
  ::close(out_);
  ::close(err_);
}

std::string Streams::ReadAll(int fd) {
  std::string all;
  char buf[4096];
  ssize_t n;
  off_t offset = 0;
  // pread takes its own offset and leaves the descriptor's offset alone, so the tool's later
  // writes continue where they stopped.
  while ((n = ::pread(fd, buf, sizeof buf, offset)) > 0) {
    all.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return all;
}

std::string Streams::UnreadInput() const {
  std::string rest;
  char buf[4096];
  ssize_t n;
  // Starts at the input descriptor's current offset, which is where the tool stopped reading.
  off_t offset = ::lseek(in_, 0, SEEK_CUR);
  while ((n = ::pread(in_, buf, sizeof buf, offset)) > 0) {
    rest.append(buf, static_cast<size_t>(n));
    offset += n;
  }
  return rest;
}

std::unique_ptr<TMVToolTool> MakeTool(const std::vector<const char*>& words) {
  auto tool = std::make_unique<TMVToolTool>();
  framework_testing::Argv args(words);
  EXPECT_TRUE(tool->HandleArgs(args.argc(), args.argv()));
  return tool;
}

std::string Header(uint32_t command, uint32_t payloadSize, uint32_t replyCapacity) {
  uint32_t words[3] = {command, payloadSize, replyCapacity};
  // Three raw words make 12 bytes.
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

std::string Reply(const std::string& bytes) {
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  // For example, "ab" becomes 4 length bytes holding 2, followed by "ab", for 6 bytes in all.
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + bytes;
}

}  // namespace frontend_testing
