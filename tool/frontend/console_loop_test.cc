/*
 * Drives the tool's text console end to end. Each test builds a tool from an argument list,
 * initializes it, feeds a prepared input stream, runs RunAsciiWorkLoop, and checks three things:
 * the returned error, the text written and the input left unread. The cases fix the command words
 * and their short forms, case-insensitive matching and blank handling. They also cover the menu
 * printed after commands unless -NM or -nm is given, and how quit, end of input, a 0xFF byte and
 * overlong lines end or refuse lines.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/testing/fake_host.h"
#include "tool/frontend/mv_tool_tool.h"
#include "tool/frontend/tool_test_support.h"

namespace {

using frontend_testing::MakeTool;
using frontend_testing::Streams;

// What one console run leaves behind: the loop's return code, everything it printed and the input
// bytes it never consumed.
struct Session {
  OSErr result;
  std::string output;
  std::string unread;
};

// Each call builds a fresh tool, so no state carries between cases; menu false adds -NM so answers
// are free of menu text. InitTool must succeed before the streams are attached and the loop runs.
Session RunConsole(const std::string& input, bool menu = false) {
  auto tool = menu ? MakeTool({"MirovaneTool"}) : MakeTool({"MirovaneTool", "-NM"});
  EXPECT_EQ(tool->InitTool(), noErr);
  Streams streams(input);
  streams.AttachTo(*tool);
  OSErr result = tool->RunAsciiWorkLoop();
  return {result, streams.Output(), streams.UnreadInput()};
}

class ConsoleLoopTest : public ::testing::Test {
 protected:
  // Constructed before each test body and destroyed after it; the tests never use it directly.
  platform::testing::FakeHost host_;
};

TEST_F(ConsoleLoopTest, WordsAndTheirAnswers) {
  struct Case { const char* line; const char* answer; };
  const Case cases[] = {
      {"test Hello World", "Hello World\n"},
      {"t Hello", "Hello\n"},
      {"TEST  two blanks", " two blanks\n"},  // only one blank is consumed
      {"   t\tx", "\tx\n"},                    // leading blanks skipped before the word
      {"test", ""},                            // nothing to echo
      {"dzero", "Disk Zero\n"},
      {"DISKZERO", "Disk Zero\n"},
      {"disk zero", "unrecognized command\n"},
      {"dinit", "Disk Initialize\n"},
      {"dinitialize", "Disk Initialize\n"},
      {"db", "Disk Blink\n"},
      {"dblink  ", "Disk Blink\n"},  // blanks may end the command
      {"dp", "Disk Partitions\n"},
      {"dcio", "Disk Clear IO Counters\n"},
      {"dcleariocounters", "Disk Clear IO Counters\n"},
      {"dcancel", "Disk Cancel\n"},
      {"dc", "Disk Cancel\n"},
      {"dzero now", "unrecognized command\n"},
      {"dfoo", "unrecognized command\n"},
      {"vcr", "Volume Create\n"},
      {"volumedelete", "Volume Delete\n"},
      {"vdel", "Volume Delete\n"},
      {"ve", "Volume Erase\n"},
      {"vm", "Volume Mount\n"},
      {"vpartitions", "Volume Partitions\n"},
      {"vcio", "Volume Clear IO Counters\n"},
      {"vc2m", "Volume Convert to Mirror\n"},
      {"vconverttomirror", "Volume Convert to Mirror\n"},
      {"vr", "Volume Rebuild\n"},
      {"vsp", "Volume Set Primary\n"},
      {"vsplitmirror", "Volume Split Mirror\n"},
      {"vc", "Volume Cancel\n"},
      {"eg", "Event Get\n"},
      {"eventget", "Event Get\n"},
      {"ex", "unrecognized command\n"},
      {"help", "Help\n"},
      {"?", "Help\n"},
      {"help me", "unrecognized command\n"},
      {"r", ""},
      {"restart", ""},
      {"", "unrecognized command\n"},
      {"xyzzy", "unrecognized command\n"},
      {"quit now", "unrecognized command\n"},  // and the loop goes on
  };
  for (const Case& tc : cases) {
    // The trailing q ends the loop, so every expected answer ends in Quit, and noErr shows the
    // line did not stop the loop.
    Session s = RunConsole(std::string(tc.line) + "\nq\n");
    EXPECT_EQ(s.result, noErr) << tc.line;
    EXPECT_EQ(s.output, std::string(tc.answer) + "Quit\n") << tc.line;
  }
}

TEST_F(ConsoleLoopTest, TheListWordPrintsTheListWhateverFollowsIt) {
  for (const char* line : {"gl", "GETLIST of everything"}) {
    Session s = RunConsole(std::string(line) + "\nq\n");
    EXPECT_EQ(s.result, noErr) << line;
    // The header is printed even when no volume is listed, and any words after the list word are
    // ignored.
    EXPECT_EQ(s.output, "\nList of availabled volumes:\n\nQuit\n") << line;  // nothing listed
  }
}

TEST_F(ConsoleLoopTest, DriverWordsReachTheDriverInterface) {
  // A split word such as "dr isi" is not matched: the command must be one token.
  Session s = RunConsole("drisi\ndriverisinstalled\ndr isi\nq\n");
  EXPECT_EQ(s.output,
            "The Mirovane driver is not currently installed\n"
            "The Mirovane driver is not currently installed\n"
            "unrecognized command\nQuit\n");
}

TEST_F(ConsoleLoopTest, AWatcherThatCannotStartEndsTheConsoleWithItsError) {
  // The working directory, the tool's folder here, holds no MirovaneSpot.
  Session s = RunConsole("ss\nq\n");
  // The watcher's fnfErr ends the loop at once, so the q line is never read.
  EXPECT_EQ(s.result, fnfErr);
  EXPECT_EQ(s.unread, "q\n");
}

TEST_F(ConsoleLoopTest, QuitEndsTheLoopAndLeavesTheRestUnread) {
  Session s = RunConsole("QUIT\nt not reached\n");
  EXPECT_EQ(s.result, noErr);
  EXPECT_EQ(s.output, "Quit\n");
  EXPECT_EQ(s.unread, "t not reached\n");
}

TEST_F(ConsoleLoopTest, MenuFollowsEveryCommandExceptQuitUnlessSuppressed) {
  // The menu follows each command's answer, including an unrecognized one, but not Quit.
  Session s = RunConsole("t a\nxyz\nq\n", true);
  EXPECT_EQ(s.output,
            "a\nMenu of commands:\nunrecognized command\nMenu of commands:\nQuit\n");
  s = RunConsole("t a\nxyz\nq\n", false);
  EXPECT_EQ(s.output.find("Menu"), std::string::npos);
}

TEST_F(ConsoleLoopTest, EndOfInputEndsTheLoopAfterALastLineWithoutLineFeed) {
  Session s = RunConsole("t first\nt last");
  EXPECT_EQ(s.result, noErr);
  EXPECT_EQ(s.output, "first\nlast\n");
  // Empty input ends the loop without printing anything, not even Quit.
  EXPECT_EQ(RunConsole("").output, "");
}

TEST_F(ConsoleLoopTest, ByteFFEndsALineAndOverlongLinesAreRefusedWhole) {
  // 0xFF ends a line like a line feed, giving two commands.
  Session s = RunConsole("t ab\xFFt cd\nq\n");
  EXPECT_EQ(s.output, "ab\ncd\nQuit\n");

  std::string overlong = "t " + std::string(3000, 'x');
  s = RunConsole(overlong + "\nt after\nq\n");
  // The 3000-byte line yields one refusal, and the next line reads normally, so the rest of the
  // long line was discarded.
  EXPECT_EQ(s.output, "unrecognized command\nafter\nQuit\n");

  // "t " plus kConsoleLineSize - 4 bytes is still accepted, the edge next to the overlong case.
  std::string longest = "t " + std::string(kConsoleLineSize - 4, 'y');  // 1022 bytes and LF
  s = RunConsole(longest + "\nq\n");
  EXPECT_EQ(s.output, std::string(kConsoleLineSize - 4, 'y') + "\nQuit\n");
}

TEST_F(ConsoleLoopTest, SetPathnameTakesThePathAsTyped) {
  auto tool = MakeTool({"MirovaneTool", "-nm"});
  ASSERT_EQ(tool->InitTool(), noErr);
  // The blanks after the word are skipped, while the blank inside the path is kept.
  Streams streams("setpathname   /Apps/Mirovane Tools/\nsp\nq\n");
  streams.AttachTo(*tool);
  EXPECT_EQ(tool->RunAsciiWorkLoop(), noErr);
  EXPECT_STREQ(tool->ReturnPathname(), "/Apps/Mirovane Tools/");
  // The action tool's path is the set path with MirovaneAction appended; the path already ends in
  // a slash.
  EXPECT_STREQ(tool->ReturnMVActionToolPathname(), "/Apps/Mirovane Tools/MirovaneAction");
  EXPECT_EQ(streams.Output(), "unrecognized command\nQuit\n");  // an empty path is refused
}

}  // namespace
