// The system's main job through the application protocol: the real MirovaneTool -b
// with its watcher on a simulated machine whose driver is loaded. Disks are
// prepared, volumes made, watched and deleted as the application would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/protocol_client.h"
#include "platform/testing/temp_dir.h"
#include "tool/disks/disk_commands.h"
#include "tool/driver/driver_records.h"
#include "tool/disks/disk_state.h"
#include "tool/frontend/testing/protocol_machine_test.h"

namespace {

using client::Bytes;
using client::DiskVolumeList;
using client::RefBytes;
using frontend_testing::kMiB;
using frontend_testing::Text;

class FrontEndE2ETest : public frontend_testing::ProtocolMachineTest {};

TEST_F(FrontEndE2ETest, TheListShowsTheMachinesDisksInBusOrder) {
  ASSERT_GE(last_.disks.size(), 4u);
  for (size_t i = 1; i < last_.disks.size(); ++i) {
    const DiskIdent& a = last_.disks[i - 1].ident;
    const DiskIdent& b = last_.disks[i].ident;
    EXPECT_LE(static_cast<int32_t>(a.busType), static_cast<int32_t>(b.busType)) << i;
    if (a.busType == b.busType) {
      EXPECT_LE(a.busNumber, b.busNumber) << i;
    }
  }
  EXPECT_EQ(last_.disks[0].ident.busType, kBusTypeATA);
  EXPECT_EQ(+last_.disks[0].totalBytes, 64 * kMiB);
  EXPECT_EQ(Text(last_.disks[0].deviceLocation).empty(), false);
}

TEST_F(FrontEndE2ETest, AMirrorIsMadeAcrossTwoPreparedDisksShownWithItsMembersAndDeleted) {
  const DriverObjectRef a = last_.disks[0].object, b = last_.disks[1].object;
  InitializeDisks({a, b});
  if (HasFatalFailure()) return;
  std::string reply;
  ASSERT_EQ(Authorized(kCmdCreateVolume, NewVolume(1, 16 * kMiB, "Mirror", {a, b}), 12, &reply), 0);
  ASSERT_EQ(reply.size(), 12u);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    const VolumeRec* v = VolumeNamed(l, "Mirror");
    return v != nullptr && AllIdle(l) && v->mountPoint[0] != '\0' && v->bsdName[0] != '\0';
  })) << Describe();
  const VolumeRec* mirror = VolumeNamed(last_, "Mirror");
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(+mirror->raidLevel, 1);
  EXPECT_EQ(+mirror->isMirovane, 1);
  EXPECT_EQ(+mirror->totalBytes, 16 * kMiB);
  EXPECT_EQ(Text(mirror->mountPoint).rfind("/Volumes/Mirror", 0), 0u);
  EXPECT_TRUE(events_.empty()) << events_[0].command << " " << events_[0].error;

  // Delete: both maps go back to one free region, and the volume leaves the list.
  ASSERT_EQ(Authorized(kCmdDeleteVolume, RefBytes(mirror->object)), 0);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    return VolumeNamed(l, "Mirror") == nullptr && AllIdle(l);
  }));
  EXPECT_TRUE(events_.empty());
}

TEST_F(FrontEndE2ETest, RoutineRefusalsAnswerInTheReplyAndTheSessionGoesOn) {
  const DriverObjectRef a = last_.disks[0].object;
  const DriverObjectRef stale{a.objectToken, a.objectNumber + 1000};
  const platform::AuthorizationExternalForm none{};
  struct Case {
    const char* name;
    std::function<std::optional<int32_t>()> send;
    int32_t word;
  };
  const std::vector<Case> cases = {
      {"without the right", [&] { return client_.AuthorizedCommand(kCmdInitializeDisk, none, RefBytes(a)); },
       12},
      {"stale disk", [&] { return client_.Command(kCmdGetDiskInfo, RefBytes(stale)); }, 7},
      {"stale volume", [&] { return client_.Command(kCmdMountVolume, RefBytes(stale)); }, 7},
      {"empty payload", [&] { return client_.Command(kCmdGetDiskInfo, ""); }, -50},
      {"short authorised payload", [&] { return client_.Command(kCmdZeroDisk, "abc"); }, -50},
      {"zero without its flag", [&] { return Authorized(kCmdZeroDisk, RefBytes(a)); }, -50},
      {"blink count 2^32-1",
       [&] { return client_.Command(kCmdBlinkDisks, RefBytes({}) + Bytes(uint32_t{0xFFFFFFFF})); }, -50},
      {"create count 17", [&] {
         return Authorized(kCmdCreateVolume, NewVolume(1, kMiB, "X", std::vector<DriverObjectRef>(17, a)));
       }, -50},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.send(), std::optional<int32_t>(c.word)) << c.name << ": " << client_.error();
  }
  // Still answering, nothing started.
  ASSERT_TRUE(WaitForList([](const DiskVolumeList& l) { return AllIdle(l); }));
  EXPECT_TRUE(events_.empty());
}

TEST_F(FrontEndE2ETest, AnUnassignedCommandEndsTheExchangeWithItsLogLine) {
  ASSERT_TRUE(client_.Request(45, "", 0, nullptr));
  EXPECT_EQ(client_.CloseAndWait(), 1);
  quit_ = true;
  EXPECT_NE(client_.TakeErrorOutput().find("The command 45 encountered the error -50."), std::string::npos);
}

// The build stages the driver's bundle beside the tool; command 20 installs that one.
TEST_F(FrontEndE2ETest, InstallingTheDriverCopiesTheBundleBesideTheToolOntoTheStartupDisk) {
  const std::string installed = machine_->Resolve("/System/Library/Extensions/Mirovane.kext");
  std::filesystem::remove_all(installed);
  std::string reply;
  ASSERT_TRUE(client_.Request(kCmdIsDriverInstalled, "", 1, &reply));
  ASSERT_EQ(reply, std::string(1, '\0'));
  DriverPrefsRec preferences{};
  ASSERT_TRUE(client_.Request(kCmdGetPreferences, "", sizeof preferences, &reply));
  ASSERT_EQ(reply.size(), sizeof preferences);
  std::memcpy(&preferences, reply.data(), sizeof preferences);
  preferences.postDialogOnRebuildDone = 1;
  ASSERT_TRUE(client_.Request(kCmdInstallDriver, Bytes(admin_) + Bytes(preferences), 1, &reply));
  EXPECT_EQ(reply, std::string(1, '\1')) << client_.TakeErrorOutput() << machine_->DaemonLog();
  ASSERT_TRUE(client_.Request(kCmdIsDriverInstalled, "", 1, &reply));
  EXPECT_EQ(reply, std::string(1, '\1'));
  const std::string executable = "/Mirovane.kext/Contents/MacOS/Mirovane";
  const std::string staged = platform::testing::ReadFile(ToolFolder() + executable);
  EXPECT_FALSE(staged.empty());
  EXPECT_EQ(platform::testing::ReadFile(machine_->Resolve("/System/Library/Extensions") + executable), staged);
}

}  // namespace
