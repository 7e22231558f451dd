// The system's main job through the application protocol: the real MirovaneTool -b
// with its watcher on a simulated machine whose driver is loaded. Disks are
// prepared, volumes made, watched and deleted as the application would.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "client/protocol_client.h"
#include "sim/testing/test_machine.h"
#include "tool/disks/disk_commands.h"
#include "tool/disks/disk_state.h"

namespace {

using client::Bytes;
using client::DiskVolumeList;
using client::ProtocolClient;
using client::RefBytes;

// Real seconds per machine second: the machine runs twenty times faster.
constexpr double kTimeScale = 0.05;
constexpr uint64_t kMiB = 1048576;

std::string Text(const char* field, size_t width) {
  return std::string(field, strnlen(field, width));
}

class FrontEndE2ETest : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::testing::TestMachineOptions options;
    options.driver = true;
    options.time_scale = kTimeScale;
    machine_ = std::make_unique<sim::testing::TestMachine>(options);
    ASSERT_TRUE(machine_->up());
    client::ToolOptions tool;
    tool.toolPath = MIROVANE_TOOL_PATH;
    tool.environment = {{"MIROVANE_MACHINE", machine_->root()},
                        {"MIROVANE_TIME_SCALE", std::to_string(kTimeScale)}};
    ASSERT_TRUE(client_.Start(tool)) << client_.error();
    ASSERT_TRUE(client_.SetPathname(ToolFolder()));
    ASSERT_TRUE(client_.StartSpot());
    admin_ = machine_->IssueAuthorization();
    // The watcher reports every disk of the machine, and each has been read.
    ASSERT_TRUE(WaitForList([](const DiskVolumeList& l) { return l.disks.size() >= 4 && AllIdle(l); }))
        << client_.error();
  }

  void TearDown() override {
    if (!quit_) {
      EXPECT_EQ(client_.Quit(), 0) << client_.TakeErrorOutput();
    }
  }

  static std::string ToolFolder() {
    std::string path = MIROVANE_TOOL_PATH;
    return path.substr(0, path.rfind('/') + 1);
  }

  // Lists until `done` holds (bounded); every list is kept in last_.
  bool WaitForList(const std::function<bool(const DiskVolumeList&)>& done, double seconds = 60) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
      DiskVolumeList list;
      if (!client_.GetList(&list)) return false;
      for (const MirovaneEventRec& e : list.events) events_.push_back(e);
      last_ = list;
      if (done(list)) return true;
      // The tool answers at once; the pause only keeps this loop from spinning it.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  std::string Describe() const {
    std::string text;
    for (const DiskRec& d : last_.disks) {
      text += "disk " + std::to_string(d.object.objectNumber) + " state " + std::to_string(d.diskState) +
              " progress " + std::to_string(d.progress) + " type " + std::to_string(d.driverType) + "; ";
    }
    for (const MirovaneEventRec& e : events_) {
      text += "event " + std::to_string(e.command) + " error " + std::to_string(e.error) + "; ";
    }
    return text;
  }

  static bool AllIdle(const DiskVolumeList& l) {
    return std::all_of(l.disks.begin(), l.disks.end(),
                       [](const DiskRec& d) { return d.diskState == kDiskIdle && d.progress == 100; });
  }

  std::optional<int32_t> Authorized(ApplicationCommandID command, const std::string& params,
                                    uint32_t capacity = 4, std::string* reply = nullptr) {
    return client_.AuthorizedCommand(command, admin_, params, capacity, reply);
  }

  void InitializeDisks(const std::vector<DriverObjectRef>& disks) {
    for (const DriverObjectRef& d : disks) {
      ASSERT_EQ(Authorized(kCmdInitializeDisk, RefBytes(d)), 0);
    }
    ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
      return AllIdle(l) && std::all_of(disks.begin(), disks.end(), [&](const DriverObjectRef& r) {
               return std::any_of(l.disks.begin(), l.disks.end(), [&](const DiskRec& d) {
                 return d.object == r && d.driverType == 1;
               });
             });
    })) << Describe();
  }

  static std::string NewVolume(int32_t level, uint64_t bytes, const char* name,
                               const std::vector<DriverObjectRef>& members) {
    NewVolumeRec rec{};
    rec.raidLevel = level;
    rec.format = 0;
    rec.journaled = 1;
    std::strncpy(rec.volumeName, name, sizeof(rec.volumeName) - 1);
    rec.volumeBytes = bytes;
    rec.chunkSize = 65536;
    rec.memberCount = static_cast<uint32_t>(members.size());
    std::string out = RefBytes({}) + std::string(reinterpret_cast<const char*>(&rec), kNewVolumeRecFixedBytes);
    for (const DriverObjectRef& m : members) out += RefBytes(m);
    return out;
  }

  const VolumeRec* VolumeNamed(const DiskVolumeList& l, const std::string& name) {
    for (const VolumeRec& v : l.volumes) {
      if (Text(v.volumeName, sizeof(v.volumeName)) == name) return &v;
    }
    return nullptr;
  }

  std::unique_ptr<sim::testing::TestMachine> machine_;
  ProtocolClient client_;
  platform::AuthorizationExternalForm admin_{};
  DiskVolumeList last_;
  std::vector<MirovaneEventRec> events_;
  bool quit_ = false;
};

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
  EXPECT_EQ(Text(last_.disks[0].deviceLocation, 64).empty(), false);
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
    return v != nullptr && AllIdle(l) && Text(v->mountPoint, 64) != "" && v->bsdName[0] != '\0';
  })) << "volumes: " << last_.volumes.size();
  const VolumeRec* mirror = VolumeNamed(last_, "Mirror");
  ASSERT_NE(mirror, nullptr);
  EXPECT_EQ(+mirror->raidLevel, 1);
  EXPECT_EQ(+mirror->isMirovane, 1);
  EXPECT_EQ(+mirror->totalBytes, 16 * kMiB);
  EXPECT_EQ(Text(mirror->mountPoint, 64).rfind("/Volumes/Mirror", 0), 0u);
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

}  // namespace
