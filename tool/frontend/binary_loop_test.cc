/*
 * Tests for the binary protocol loop of a tool started with -b. Each request is a header (command,
 * payload size, reply capacity) followed by its payload, fed through in-memory streams. Each test
 * checks the status the loop returns, the reply bytes written to output, and, on failure, one
 * timestamped log line on the error stream. A last group calls CheckBufferSize directly to pin
 * down how request buffers grow.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>

#include "platform/testing/fake_host.h"
#include "tool/frontend/mv_tool_tool.h"
#include "tool/frontend/tool_test_support.h"
#include "tool/model/user_event_log.h"

namespace {

using frontend_testing::Header;
using frontend_testing::MakeTool;
using frontend_testing::Reply;
using frontend_testing::Streams;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// What one run of the loop leaves behind: its status and everything written to the output and
// error streams.
struct Exchange {
  OSErr result;
  std::string output;
  std::string error;
};

// Runs the protocol loop over `input` on a tool started with -b.
Exchange RunExchange(const std::string& input, TMVToolTool* tool = nullptr) {
  // Holds a tool made here until the exchange returns; a tool passed in keeps its state (pathname,
  // event log) across runs, which later checks read.
  std::unique_ptr<TMVToolTool> owned;
  if (tool == nullptr) {
    owned = MakeTool({"MirovaneTool", "-b"});
    tool = owned.get();
    EXPECT_EQ(tool->InitTool(), noErr);
  }
  Streams streams(input);
  streams.AttachTo(*tool);
  OSErr result = tool->RunBinaryWorkLoop();
  return {result, streams.Output(), streams.Error()};
}

// The text after the timestamp, e.g. command 4 with error -50 gives " Mirovane tool log: The
// command 4 encountered the error -50."
std::string LogLine(uint32_t command, int error) {
  return " Mirovane tool log: The command " + std::to_string(command) +
         " encountered the error " + std::to_string(error) + ".\n";
}

void ExpectLogLine(const std::string& error, uint32_t command, int code) {
  // The pattern requires a date, a time and two three-digit fractions before the line; dots and
  // pluses in the expected text are escaped so they match only themselves.
  std::regex shape(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\.\d{3})" +
                   std::regex_replace(LogLine(command, code), std::regex(R"([.+])"), R"(\$&)") + "$");
  EXPECT_TRUE(std::regex_match(error, shape)) << error;
}

class BinaryLoopTest : public ::testing::Test {
 protected:
  platform::testing::FakeHost host_;
};

TEST_F(BinaryLoopTest, UnassignedCodesEndWithParamErr) {
  // Unassigned command numbers, from zero up to the largest 32-bit value; the trailing quit header
  // (6) must never run.
  const uint32_t codes[] = {0, 10, 18, 19, 28, 29, 41, 45, 49, 71, 0xFFFFFFFF};
  for (uint32_t code : codes) {
    // The payload is read before the command is refused; what follows is not.
    Exchange e = RunExchange(Header(code, 3, 4) + "abc" + Header(6, 0, 4));
    EXPECT_EQ(e.result, paramErr) << code;
    EXPECT_EQ(e.output, "") << code;
    ExpectLogLine(e.error, code, paramErr);
  }
}

TEST_F(BinaryLoopTest, DiscCommandsWithShortPayloadsAreRefusedInTheirRepliesAndEvents) {
  auto tool = MakeTool({"MirovaneTool", "-b"});
  ASSERT_EQ(tool->InitTool(), noErr);
  // 14-16 answer four zero bytes and log their failure; 17 answers -50; the exchange
  // goes on to the quit command.
  Exchange e = RunExchange(Header(14, 3, 4) + "abc" + Header(15, 0, 4) + Header(16, 1, 4) + "x" +
                               Header(17, 4, 4) + "abcd" + Header(9, 0, 0),
                           tool.get());
  EXPECT_EQ(e.result, noErr);
  // Command 17 answers paramErr as four bytes in host byte order, copied from this int32.
  const int32_t refused = paramErr;
  const std::string zero(4, '\0');
  EXPECT_EQ(e.output, Reply(zero) + Reply(zero) + Reply(zero) +
                          Reply(std::string(reinterpret_cast<const char*>(&refused), 4)));
  EXPECT_EQ(e.error, "");
  // One pending event for each failed command 14, 15 and 16.
  EXPECT_EQ(tool->ReturnEventLogPtr()->PendingCount(), 3u);
}

TEST_F(BinaryLoopTest, NoReplyCommandsKeepTheExchangeGoing) {
  // 3 and 56 do nothing, then 2 answers one zero byte and 9 ends with status 0.
  Exchange e = RunExchange(Header(3, 5, 0) + "12345" + Header(56, 0, 0) + Header(2, 0, 1) +
                           Header(9, 0, 0) + Header(6, 0, 4));
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(e.output, Reply(std::string(1, '\0')));
  EXPECT_EQ(e.error, "");
}

TEST_F(BinaryLoopTest, SetPathnameNeedsATerminatedPath) {
  auto tool = MakeTool({"MirovaneTool", "-b"});
  ASSERT_EQ(tool->InitTool(), noErr);
  std::string path = "/Library/Mirovane/";
  // The payload size counts the trailing NUL; a capacity of 0 asks for no reply.
  Exchange e = RunExchange(Header(4, static_cast<uint32_t>(path.size() + 1), 0) + path +
                               std::string(1, '\0') + Header(9, 0, 0),
                           tool.get());
  EXPECT_EQ(e.result, noErr);
  EXPECT_STREQ(tool->ReturnPathname(), "/Library/Mirovane/");
  // The action tool's path is the set pathname with "MirovaneAction" appended.
  EXPECT_STREQ(tool->ReturnMVActionToolPathname(), "/Library/Mirovane/MirovaneAction");

  e = RunExchange(Header(4, 4, 0) + "/abc", tool.get());  // no terminator inside
  EXPECT_EQ(e.result, paramErr);
  ExpectLogLine(e.error, 4, paramErr);
  // A refused path leaves the earlier pathname in place.
  EXPECT_STREQ(tool->ReturnPathname(), "/Library/Mirovane/");
}

TEST_F(BinaryLoopTest, CreateSystemLogFileMakesItOnceAndNeverFails) {
  std::string log = host_.Resolve("/var/log/system.log");
  Exchange e = RunExchange(Header(13, 0, 0) + Header(9, 0, 0));
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(e.output, "");
  struct stat st{};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The file is created with mode 0640, checked without the file-type bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);

  ASSERT_TRUE(WriteFile(log, "earlier lines\n"));
  e = RunExchange(Header(13, 0, 0) + Header(9, 0, 0));
  EXPECT_EQ(e.result, noErr);
  // An existing file is kept as it is, not truncated.
  EXPECT_EQ(ReadFile(log), "earlier lines\n");

  // A link in its place is not followed, and the command still succeeds.
  std::string target = host_.root() + "/target";
  ASSERT_TRUE(WriteFile(target, "keep"));
  ASSERT_EQ(::unlink(log.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
  e = RunExchange(Header(13, 0, 0) + Header(9, 0, 0));
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(ReadFile(target), "keep");
}

TEST_F(BinaryLoopTest, HostileSizesAreRefusedBeforeAnythingIsRead) {
  struct Case { uint32_t payload, capacity; };
  // Each size is either one past kMaxRequestBufferSize or the largest 32-bit value, in the payload
  // field or the capacity field; the "tail" bytes are never taken as payload.
  const Case cases[] = {{kMaxRequestBufferSize + 1, 0}, {0, kMaxRequestBufferSize + 1},
                        {0xFFFFFFFF, 0}, {0, 0xFFFFFFFF}};
  for (const Case& tc : cases) {
    Exchange e = RunExchange(Header(1, tc.payload, tc.capacity) + "tail");
    EXPECT_EQ(e.result, paramErr);
    EXPECT_EQ(e.output, "");
    ExpectLogLine(e.error, 1, paramErr);
  }
}

TEST_F(BinaryLoopTest, InputEndingPartWayIsAnErrorButAtARequestBoundaryIsClean) {
  struct Case { std::string input; OSErr result; uint32_t command; };
  // Empty input, or a whole request with nothing after it, ends cleanly. A cut header is logged
  // with command 0, because no command number was read yet.
  const Case cases[] = {
      {"", noErr, 0},
      {Header(2, 0, 1), noErr, 0},
      {Header(2, 0, 1).substr(0, 7), ioErr, 0},  // the header itself is cut
      {Header(1, 10, 10) + "12345", ioErr, 1},    // the payload is cut
  };
  for (const Case& tc : cases) {
    Exchange e = RunExchange(tc.input);
    EXPECT_EQ(e.result, tc.result) << tc.input.size();
    if (tc.result == noErr) {
      EXPECT_EQ(e.error, "");
    } else {
      ExpectLogLine(e.error, tc.command, tc.result);
    }
  }
}

TEST_F(BinaryLoopTest, EchoOfLargePayloadIsWholeAndBuffersOnlyGrow) {
  // The last byte differs, so a reply that is cut short or shifted would not compare equal.
  std::string big(100000, 'q');
  big[99999] = 'z';
  Exchange e = RunExchange(Header(1, 100000, 0) + big + Header(1, 3, 0) + "abc" + Header(9, 0, 0));
  EXPECT_EQ(e.result, noErr);
  // The 100000-byte echo makes the buffer grow past many pages; the smaller echo after it reuses
  // that buffer.
  EXPECT_EQ(e.output, Reply(big) + Reply("abc"));
}

TEST(CheckBufferSizeTest, GrowsToWholePagesOnlyWhenNeededAndRefusesHugeSizes) {
  platform::testing::FakeHost host;
  TMVToolTool tool;
  BufferRec buf;
  struct Case { uint32_t ask; OSErr result; uint32_t capacity; };
  // Capacities round up to whole 4096-byte pages. A refused size leaves no buffer and capacity 0,
  // and a later small request starts again from one page.
  const Case cases[] = {
      {0, noErr, 0},
      {1, noErr, 4096},
      {4096, noErr, 4096},  // already big enough: kept
      {4097, noErr, 8192},
      {100, noErr, 8192},   // never shrinks
      {kMaxRequestBufferSize, noErr, kMaxRequestBufferSize},
      {kMaxRequestBufferSize + 1, paramErr, 0},
      {1, noErr, 4096},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(tool.CheckBufferSize(&buf, tc.ask), tc.result) << tc.ask;
    EXPECT_EQ(buf.capacity, tc.capacity) << tc.ask;
    EXPECT_EQ(buf.buffer == nullptr, tc.capacity == 0) << tc.ask;
  }
  // The test releases the last buffer left in buf with free.
  std::free(buf.buffer);
}

}  // namespace
