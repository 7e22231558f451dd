/*
 * Tests the tool's self-repair path, where -s with -p names the tool file. It checks that InitTool
 * restores root ownership and the set-user-ID mode. It checks that bad paths and authority
 * failures leave files alone and return an error. It checks that RunTool with -s and -b together
 * does only the repair. It checks that HandleSelfRepair re-runs the tool through the authority
 * with the authorisation form on its standard input. Before each test the fixture connects a
 * FakeHost to a FakeAuthority and writes a one-line shell script at the host's
 * Applications/MirovaneTool as the file to repair.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "framework/testing_argv.h"
#include "platform/testing/fake_host.h"
#include "tool/frontend/mv_tool_tool.h"
#include "tool/frontend/tool_test_support.h"

namespace {

using frontend_testing::FakeAuthority;
using frontend_testing::Header;
using frontend_testing::MakeTool;
using frontend_testing::Reply;
using frontend_testing::Streams;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

class SelfRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before any tool is made, so the copy calls the tests count are recorded on authority_.
    host_.SetAuthority(&authority_);
    toolFile_ = host_.root() + "/Applications/MirovaneTool";
    ASSERT_TRUE(WriteFile(toolFile_, "#!/bin/sh\n"));
  }

  // lstat rather than stat, so a symbolic link is examined itself and not followed; a failed call
  // records a test failure naming the path and returns the zeroed struct.
  struct stat Stat(const std::string& path) {
    struct stat st{};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st;
  }

  platform::testing::FakeHost host_;
  FakeAuthority authority_;
  std::string toolFile_;
};

TEST_F(SelfRepairTest, RestoresRootOwnershipAndSetUserIDWithoutGroupOrOtherWrite) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner to root needs root";
  // want is the mode after repair: group and other write cleared, then 04000 added; for example
  // 0777 & ~022 = 0755, and 0755 | 04000 = 04755, while 0666 gives 04644.
  struct Case { uid_t uid; gid_t gid; mode_t mode; mode_t want; };
  const Case cases[] = {
      {1234, 1234, 0777, 04755},
      {1234, 0, 0750, 04750},
      {0, 0, 0666, 04644},   // already root's: only the mode changes
      {0, 20, 0700, 04700},  // root's with another group: group is left alone
  };
  for (const Case& tc : cases) {
    ASSERT_EQ(::chown(toolFile_.c_str(), tc.uid, tc.gid), 0);
    ASSERT_EQ(::chmod(toolFile_.c_str(), tc.mode), 0);
    auto tool = MakeTool({"MirovaneTool", "-s", "-p", toolFile_.c_str()});
    EXPECT_EQ(tool->InitTool(), noErr) << std::oct << tc.mode;
    struct stat st = Stat(toolFile_);
    EXPECT_EQ(st.st_uid, 0u);
    // The group becomes 0 only when the file was not root's; for uid 0 with gid 20 the gid stays
    // 20.
    EXPECT_EQ(st.st_gid, tc.uid == 0 ? tc.gid : 0u);
    EXPECT_EQ(st.st_mode & 07777, tc.want) << std::oct << tc.mode;
  }
  // Four cases against the one shared authority, so four copy calls in all.
  EXPECT_EQ(authority_.copy_calls, 4);
}

TEST_F(SelfRepairTest, FailuresLeaveFilesAlone) {
  std::string target = host_.root() + "/elsewhere";
  ASSERT_TRUE(WriteFile(target, "x"));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  std::string link = host_.root() + "/link-to-elsewhere";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string folder = host_.root() + "/a-folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);

  // A copyFailure of 0 leaves the authority unarmed; any other value makes its copy step fail with
  // that code.
  struct Case { std::string path; int copyFailure; OSErr want; };
  const Case cases[] = {
      {host_.root() + "/missing", 0, fnfErr},
      {link, 0, fnfErr},
      {folder, 0, paramErr},
      {toolFile_, -25293, -25293},  // the authority's refusal is returned as it is
      {toolFile_, -70000, paramErr},  // a code beyond 16 bits becomes -50
  };
  // 0777 is a mode a successful repair would turn into 04755, so finding 0777 unchanged at the end
  // shows that neither failing case on toolFile_ altered it.
  ASSERT_EQ(::chmod(toolFile_.c_str(), 0777), 0);
  for (const Case& tc : cases) {
    // A fresh authority per case, so copy_failures_fired counts that case alone.
    FakeAuthority authority;
    host_.SetAuthority(&authority);
    if (tc.copyFailure != 0) authority.FailCopyReferenceWith(tc.copyFailure);
    auto tool = MakeTool({"MirovaneTool", "-s", "-p", tc.path.c_str()});
    EXPECT_EQ(tool->InitTool(), tc.want) << tc.path;
    // An armed failure must fire exactly once; unarmed cases must report none.
    EXPECT_EQ(authority.copy_failures_fired, tc.copyFailure != 0 ? 1 : 0);
    // Restored before the local authority goes out of scope, so the host is not left pointing at a
    // destroyed object.
    host_.SetAuthority(&authority_);
  }
  EXPECT_EQ(Stat(target).st_mode & 07777, 0755u);
  EXPECT_EQ(Stat(toolFile_).st_mode & 07777, 0777u);
}

TEST_F(SelfRepairTest, SelfRepairFlagWithBinaryFlagDoesOnlySelfRepair) {
  ASSERT_EQ(::chmod(toolFile_.c_str(), 0775), 0);
  // Resolve maps the machine path into the fake host's tree; a leftover kext placed there shows
  // whether start-up cleaning ran.
  std::string kexts = host_.Resolve("/tmp/Mirovane_Kexts");
  ASSERT_TRUE(WriteFile(kexts + "/Leftover.kext/Info.plist", "x"));
  // Requests queued on input; with -s they must still be there untouched when RunTool returns.
  std::string request = Header(6, 0, 4) + Header(9, 0, 0);
  Streams streams(request);

  TMVToolTool tool;
  streams.AttachTo(tool);
  framework_testing::Argv args({"MirovaneTool", "-s", "-b", "-p", toolFile_.c_str()});
  EXPECT_EQ(RunTool(tool, args.argc(), args.argv()), 0);

  EXPECT_EQ(streams.Output(), "");
  EXPECT_EQ(streams.UnreadInput(), request);  // the binary loop never read a request
  EXPECT_EQ(tool.ReturnEventLogPtr(), nullptr);  // no model objects were built
  // 0775 loses group write and gains set-user-ID: 0755 | 04000 = 04755.
  EXPECT_EQ(Stat(toolFile_).st_mode & 07777, 04755u);
  EXPECT_NE(::access(kexts.c_str(), F_OK), 0);  // start-up cleaning still happens
}

// A failed repair makes RunTool return 2 and print nothing, either on standard output or on the
// protocol stream.
TEST_F(SelfRepairTest, FailedSelfRepairEndsWithStatusTwoAndNothingElse) {
  authority_.FailCopyReferenceWith(-25293);
  Streams streams(Header(6, 0, 4));
  TMVToolTool tool;
  streams.AttachTo(tool);
  framework_testing::Argv args({"MirovaneTool", "-s", "-b", "-p", toolFile_.c_str()});
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(RunTool(tool, args.argc(), args.argv()), 2);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(streams.Output(), "");
  EXPECT_EQ(authority_.copy_failures_fired, 1);
}

// The child is whatever shell script the authority is given. Its exit status becomes the repair's
// result, and a child ended by a signal gives paramErr.
TEST_F(SelfRepairTest, HandleSelfRepairRunsThePrivilegedCopyAndPassesTheForm) {
  std::string received = host_.root() + "/received";
  struct Case { std::string script; OSErr want; };
  const Case cases[] = {
      {"cat > '" + received + "'; exit 0", noErr},
      {"cat > '" + received + "'; exit 2", 2},
      {"cat > '" + received + "'; kill -TERM $$", paramErr},  // ended by a signal
  };
  platform::AuthorizationExternalForm form;
  // A position-dependent byte pattern (1, 8, 15, ...) so the received file can be compared byte
  // for byte with the form.
  for (size_t i = 0; i < form.size(); ++i) form[i] = static_cast<uint8_t>(i * 7 + 1);
  for (const Case& tc : cases) {
    ::unlink(received.c_str());
    authority_.script = tc.script;
    // Without -s, and the re-run the authority executes must carry -s, -p and this tool path.
    auto tool = MakeTool({"MirovaneTool", "-b", "-p", toolFile_.c_str()});
    ASSERT_EQ(tool->InitTool(), noErr);
    EXPECT_EQ(tool->HandleSelfRepair(form), tc.want) << tc.script;
    // The script's cat copied its standard input into received, so the form must arrive whole even
    // when the child then fails or is killed.
    EXPECT_EQ(ReadFile(received), std::string(form.begin(), form.end()));
    EXPECT_EQ(authority_.executed_path, toolFile_);
    EXPECT_EQ(authority_.executed_args, (std::vector<std::string>{"-s", "-p", toolFile_}));
  }

  // An execute failure from the authority is returned unchanged as the repair's result.
  authority_.FailExecuteWith(-25294);
  auto tool = MakeTool({"MirovaneTool", "-b", "-p", toolFile_.c_str()});
  ASSERT_EQ(tool->InitTool(), noErr);
  EXPECT_EQ(tool->HandleSelfRepair(form), -25294);
  EXPECT_EQ(authority_.execute_failures_fired, 1);
}

// The request of command 7 carries a 32-byte form. The reply is one byte: 1 on success, 0 on
// failure. A failure also ends DoWork with the child's status and writes an error line.
TEST_F(SelfRepairTest, ProtocolRepliesOneOnSuccessAndEndsOnFailure) {
  std::string form(32, '\x11');
  {
    authority_.script = "cat >/dev/null; exit 0";
    Streams streams(Header(7, 32, 1) + form + Header(9, 0, 0));
    auto tool = MakeTool({"MirovaneTool", "-b", "-p", toolFile_.c_str()});
    streams.AttachTo(*tool);
    ASSERT_EQ(tool->InitTool(), noErr);
    EXPECT_EQ(tool->DoWork(), noErr);
    EXPECT_EQ(streams.Output(), Reply(std::string(1, '\1')));
    EXPECT_EQ(streams.Error(), "");
  }
  {
    authority_.script = "cat >/dev/null; exit 2";
    Streams streams(Header(7, 32, 1) + form + Header(9, 0, 0));
    auto tool = MakeTool({"MirovaneTool", "-b", "-p", toolFile_.c_str()});
    streams.AttachTo(*tool);
    ASSERT_EQ(tool->InitTool(), noErr);
    EXPECT_EQ(tool->DoWork(), 2);
    EXPECT_EQ(streams.Output(), Reply(std::string(1, '\0')));
    EXPECT_NE(streams.Error().find("The command 7 encountered the error 2.\n"), std::string::npos);
  }
}

}  // namespace
