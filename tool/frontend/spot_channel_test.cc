// The watcher channel with a stand-in watcher: a script named MirovaneSpot in the
// tool's folder that writes prepared bytes to its standard output.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/child_process.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"
#include "tool/disks/disk_list.h"
#include "tool/frontend/tool_test_support.h"

namespace {

using frontend_testing::MakeTool;
using platform::testing::TempDir;
using platform::testing::WriteFile;

// Raw record bytes: built as a disk-appeared event named name, then given the requested type, so
// records of unknown types share the same layout; size 1 MiB, block size 512.
std::string DiskRecord(const std::string& name, uint32_t type = kSpotDiskAppeared) {
  SpotEventRec event = MakeSpotEvent(static_cast<SpotEventType>(kSpotDiskAppeared), name);
  event.eventType = static_cast<SpotEventType>(type);
  event.payload.diskAppeared.size = 1 << 20;
  event.payload.diskAppeared.blockSize = 512;
  return std::string(reinterpret_cast<const char*>(&event), sizeof(event));
}

// Each test gets a tool in binary mode whose pathname is a temporary folder, so
// HandleStartSpotCommand runs the MirovaneSpot script written into that folder.
class SpotChannelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tool_ = MakeTool({"MirovaneTool", "-b"});
    ASSERT_EQ(tool_->InitTool(), noErr);
    ASSERT_EQ(tool_->HandleSetPathnameCommand(folder_.path().c_str()), noErr);
  }
  void TearDown() override {
    // SIGTERM goes only to a running watcher; the wait then reaps the child so it does not outlive
    // the test.
    tool_->KillSpot();
    if (tool_->SpotPidForTesting() > 0) (void)platform::WaitForChild(tool_->SpotPidForTesting());
  }

  // A watcher that writes part1, waits for the file "go", writes part2, then either
  // ends or waits to be killed.
  void MakeWatcher(const std::string& part1, const std::string& part2 = "", bool stay = false) {
    ASSERT_TRUE(WriteFile(folder_.Sub("part1"), part1));
    ASSERT_TRUE(WriteFile(folder_.Sub("part2"), part2));
    // cd first so cat and the test for go work inside the folder; exec sleep keeps the process,
    // and with it the pipe's write end, open.
    const std::string script = "#!/bin/sh\ncd '" + folder_.path() + "'\ncat part1\n" +
                               (part2.empty() ? "" : "while [ ! -e go ]; do sleep 0.01; done\ncat part2\n") +
                               (stay ? "exec sleep 1000\n" : "");
    ASSERT_TRUE(WriteFile(folder_.Sub("MirovaneSpot"), script));
    ASSERT_EQ(::chmod(folder_.Sub("MirovaneSpot").c_str(), 0755), 0);
  }
  uint32_t Disks() { return tool_->ReturnDiskListPtr()->ReturnDiskCount(); }

  platform::testing::FakeHost host_;
  TempDir folder_;
  std::unique_ptr<TMVToolTool> tool_;
};

// The first 100 bytes stay as a partial record and dispatch nothing. Once go releases the rest,
// the record is whole and one disk appears. A third drain with nothing new must not dispatch it
// again.
TEST_F(SpotChannelTest, ARecordArrivingInTwoPiecesIsDispatchedOnceWhenWhole) {
  const std::string record = DiskRecord("disk2");
  MakeWatcher(record.substr(0, 100), record.substr(100), /*stay=*/true);
  ASSERT_EQ(tool_->HandleStartSpotCommand(), noErr);
  ASSERT_TRUE(tool_->WaitForSpotOutputForTesting(30));
  ASSERT_EQ(tool_->HandleSpotEvents(), noErr);
  EXPECT_EQ(tool_->SpotPartialBytesForTesting(), 100u);
  EXPECT_EQ(Disks(), 0u);
  ASSERT_TRUE(WriteFile(folder_.Sub("go"), ""));
  ASSERT_TRUE(tool_->WaitForSpotOutputForTesting(30));
  ASSERT_EQ(tool_->HandleSpotEvents(), noErr);
  EXPECT_EQ(tool_->SpotPartialBytesForTesting(), 0u);
  EXPECT_EQ(Disks(), 1u);
  ASSERT_EQ(tool_->HandleSpotEvents(), noErr);
  EXPECT_EQ(Disks(), 1u);
}

// HandleSpotEvents keeps reading and dispatching batch after batch within one call, so all 67
// records are handled before it returns: 65 + 1 = 66 disks, with the type-7 record skipped.
TEST_F(SpotChannelTest, MoreRecordsThanTheBufferHoldsAreAllDispatchedInOneDrainSkippingUnknownTypes) {
  std::string bytes;
  for (int i = 0; i < 65; ++i) bytes += DiskRecord("disk" + std::to_string(10 + i));
  bytes += DiskRecord("disk99", 7);  // an unknown type is skipped...
  bytes += DiskRecord("disk98");     // ...and what follows it still counts
  MakeWatcher(bytes);
  ASSERT_EQ(tool_->HandleStartSpotCommand(), noErr);
  // writerGone waits for hang-up, so every byte is already in the pipe before the single drain.
  ASSERT_TRUE(tool_->WaitForSpotOutputForTesting(30, /*writerGone=*/true));
  ASSERT_EQ(tool_->HandleSpotEvents(), noErr);
  EXPECT_EQ(Disks(), 66u);
  EXPECT_NE(tool_->ReturnDiskListPtr()->FindDiskWithBSDName("disk98", nullptr), nullptr);
  EXPECT_EQ(tool_->ReturnDiskListPtr()->FindDiskWithBSDName("disk99", nullptr), nullptr);
}

// A watcher that stays running must keep its pid when started a second time.
TEST_F(SpotChannelTest, StartingARunningWatcherAgainChangesNothing) {
  MakeWatcher("", "", /*stay=*/true);
  ASSERT_EQ(tool_->HandleStartSpotCommand(), noErr);
  const pid_t first = tool_->SpotPidForTesting();
  ASSERT_EQ(tool_->HandleStartSpotCommand(), noErr);
  EXPECT_EQ(tool_->SpotPidForTesting(), first);
}

// The first watcher writes 100 bytes and exits. The restart closes its channel and clears the
// partial count, so the new complete record is read from offset zero.
TEST_F(SpotChannelTest, ARestartAfterTheWatcherDiedDropsItsPartialRecord) {
  const std::string record = DiskRecord("disk2");
  MakeWatcher(record.substr(0, 100));  // writes part of a record and ends
  ASSERT_EQ(tool_->HandleStartSpotCommand(), noErr);
  const pid_t first = tool_->SpotPidForTesting();
  ASSERT_TRUE(tool_->WaitForSpotOutputForTesting(30, /*writerGone=*/true));
  ASSERT_EQ(tool_->HandleSpotEvents(), noErr);
  ASSERT_EQ(tool_->SpotPartialBytesForTesting(), 100u);
  MakeWatcher(record, "", /*stay=*/true);
  ASSERT_EQ(tool_->HandleStartSpotCommand(), noErr);
  EXPECT_NE(tool_->SpotPidForTesting(), first);
  EXPECT_EQ(tool_->SpotPartialBytesForTesting(), 0u);
  ASSERT_TRUE(tool_->WaitForSpotOutputForTesting(30));
  ASSERT_EQ(tool_->HandleSpotEvents(), noErr);
  EXPECT_EQ(Disks(), 1u);  // the new record alone, not glued to the old bytes
}

TEST_F(SpotChannelTest, AWatcherThatCannotBeStartedIsReportedAndNotTakenForRunning) {
  // Both a missing script and one without execute permission fail the start check, and the tool is
  // left not running.
  EXPECT_EQ(tool_->HandleStartSpotCommand(), fnfErr);  // no MirovaneSpot in the folder
  EXPECT_FALSE(tool_->SpotRunningForTesting());
  ASSERT_TRUE(WriteFile(folder_.Sub("MirovaneSpot"), "#!/bin/sh\n"));
  ASSERT_EQ(::chmod(folder_.Sub("MirovaneSpot").c_str(), 0644), 0);  // not executable
  EXPECT_EQ(tool_->HandleStartSpotCommand(), fnfErr);
  EXPECT_FALSE(tool_->SpotRunningForTesting());
}

TEST_F(SpotChannelTest, ASetUserIDToolStartsHelpersOnlyFromAFolderNoOneElseControls) {
  MakeWatcher("", "", /*stay=*/true);
  // Real 501 and effective 0 differ, so the folder must be root's and closed to group and other
  // writes; a 0777 folder is refused and no action pathname is handed out.
  tool_->SetProcessIdentityForTesting({501, 0});
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0777), 0);
  EXPECT_FALSE(tool_->HelperFolderIsTrusted());
  EXPECT_EQ(tool_->HandleStartSpotCommand(), paramErr);
  EXPECT_EQ(tool_->ReturnTrustedActionPathname(), "");
  EXPECT_FALSE(tool_->SpotRunningForTesting());
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0755), 0);
  if (::geteuid() != 0) GTEST_SKIP() << "a folder owned by root needs root to make";
  ASSERT_EQ(::chown(folder_.path().c_str(), 0, 0), 0);
  EXPECT_TRUE(tool_->HelperFolderIsTrusted());
  EXPECT_EQ(tool_->HandleStartSpotCommand(), noErr);
  // A tool running as its own user trusts its own folder whoever owns it.
  tool_->SetProcessIdentityForTesting({501, 501});
  ASSERT_EQ(::chmod(folder_.path().c_str(), 0777), 0);
  EXPECT_TRUE(tool_->HelperFolderIsTrusted());
}

}  // namespace
