/*
 * Implements the ProtocolMachineTest fixture. SetUp boots a simulated machine with the driver and
 * lets a subclass prepare it. It then starts the real tool through a protocol client, points it at
 * its own folder, starts the watcher, takes an administrator's authorisation, and waits until at
 * least four disks are listed and idle. WaitForList is the polling core: each list it fetches
 * feeds last_, events_, volume_connections_ and members_, which Describe, MemberDisksOf,
 * CreateVolume and InitializeDisks read afterwards. Media and WholeDiskOf query the machine's
 * control interface directly, not the tool.
 */
#include "tool/frontend/testing/protocol_machine_test.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "tool/disks/disk_commands.h"
#include "tool/disks/disk_state.h"

namespace frontend_testing {

using client::DiskVolumeList;

// Fixed-width fields may lack a terminator; strnlen stops at width, so a full field yields all
// width bytes.
std::string Text(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

void ProtocolMachineTest::SetUp() {
  sim::testing::TestMachineOptions options;
  options.driver = true;
  options.time_scale = kE2ETimeScale;
  machine_ = std::make_unique<sim::testing::TestMachine>(options);
  ASSERT_TRUE(machine_->up());
  PrepareMachine();
  // A fatal assertion or skip inside PrepareMachine stops here, and quit_ tells TearDown not to
  // send Quit to a tool that never started.
  if (HasFatalFailure() || IsSkipped()) {
    quit_ = true;  // no tool was started
    return;
  }
  client::ToolOptions tool;
  tool.toolPath = MIROVANE_TOOL_PATH;
  tool.environment = {{"MIROVANE_MACHINE", machine_->root()},
                      {"MIROVANE_TIME_SCALE", std::to_string(kE2ETimeScale)}};
  ASSERT_TRUE(client_.Start(tool)) << client_.error();
  ASSERT_TRUE(client_.SetPathname(ToolFolder()));
  ASSERT_TRUE(client_.StartSpot());
  admin_ = machine_->IssueAuthorization();
  // The watcher reports every disk of the machine, and each has been read.
  ASSERT_TRUE(WaitForList([](const DiskVolumeList& l) { return l.disks.size() >= 4 && AllIdle(l); }))
      << client_.error();
}

void ProtocolMachineTest::TearDown() {
  if (!quit_) {
    EXPECT_EQ(client_.Quit(), 0) << client_.TakeErrorOutput();
  }
}

std::string ProtocolMachineTest::ToolFolder() {
  std::string path = MIROVANE_TOOL_PATH;
  // Keeps the trailing slash, which matters because the tool appends helper names directly to its
  // pathname. For a path with no slash, rfind gives npos and npos + 1 wraps to 0, so the result is
  // empty.
  return path.substr(0, path.rfind('/') + 1);
}

bool ProtocolMachineTest::WaitForList(const std::function<bool(const DiskVolumeList&)>& done,
                                      double seconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < deadline) {
    DiskVolumeList list;
    // A failed list ends the wait at once with false; it is not retried.
    if (!client_.GetList(&list)) return false;
    // Events and connection records accumulate across every list, because each list carries only
    // what is new.
    for (const MirovaneEventRec& e : list.events) events_.push_back(e);
    for (const ConnectionRec& c : list.volumeConnections) volume_connections_.push_back(c);
    // A volume whose connections came replaces its members.
    std::map<uint32_t, std::vector<ConnectionRec>> fresh;
    for (const VolumeRec& v : list.volumes) {
      // A volume flagged connectionsIncluded gets an entry even with no records, so a volume that
      // lost all members replaces its old set with an empty one; unflagged volumes keep their last
      // members.
      if (v.connectionsIncluded) fresh[v.object.objectNumber];
    }
    for (const ConnectionRec& c : list.volumeConnections) fresh[c.owner.objectNumber].push_back(c);
    for (auto& [number, records] : fresh) members_[number] = std::move(records);
    // Stored before testing done, so Describe shows the latest list even when the wait times out.
    last_ = list;
    if (done(list)) return true;
    // The tool answers at once; the pause only keeps this loop from spinning it.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string ProtocolMachineTest::Describe() const {
  std::string text;
  for (const DiskRec& d : last_.disks) {
    text += "disk " + std::to_string(d.object.objectNumber) + " bus " + std::to_string(d.ident.busType) +
            " state " + std::to_string(d.diskState) +
            " progress " + std::to_string(d.progress) + " type " + std::to_string(d.driverType) + "; ";
  }
  for (const VolumeRec& v : last_.volumes) {
    text += "volume '" + Text(v.volumeName) + "' " + Text(v.bsdName) + " at '" + Text(v.mountPoint) +
            "' level " + std::to_string(v.raidLevel) + " journaled " + std::to_string(v.journaled) +
            " state " + std::to_string(v.state) +
            " progress " + std::to_string(v.progress) + "; ";
  }
  for (const MirovaneEventRec& e : events_) {
    text += "event " + std::to_string(e.command) + " error " + std::to_string(e.error) + "; ";
  }
  return text;
}

bool ProtocolMachineTest::AllIdle(const DiskVolumeList& l) {
  return std::all_of(l.disks.begin(), l.disks.end(),
                     [](const DiskRec& d) { return d.diskState == kDiskIdle && d.progress == 100; });
}

std::optional<int32_t> ProtocolMachineTest::Authorized(ApplicationCommandID command,
                                                       const std::string& params, uint32_t capacity,
                                                       std::string* reply) {
  return client_.AuthorizedCommand(command, admin_, params, capacity, reply);
}

// Each initialise request must return 0. The wait then requires every disk idle and each named
// disk reporting driverType 1.
void ProtocolMachineTest::InitializeDisks(const std::vector<DriverObjectRef>& disks) {
  for (const DriverObjectRef& d : disks) {
    ASSERT_EQ(Authorized(kCmdInitializeDisk, client::RefBytes(d)), 0);
  }
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    return AllIdle(l) && std::all_of(disks.begin(), disks.end(), [&](const DriverObjectRef& r) {
             const DiskRec* d = DiskWithRef(l, r);
             return d != nullptr && d->driverType == 1;
           });
  })) << Describe();
}

// Layout: an empty object reference, then the first kNewVolumeRecFixedBytes of the record, then
// one reference per member, matching memberCount.
std::string ProtocolMachineTest::NewVolume(int32_t level, uint64_t bytes, const char* name,
                                           const std::vector<DriverObjectRef>& members, uint32_t format,
                                           bool journaled) {
  NewVolumeRec rec{};
  rec.raidLevel = level;
  rec.format = format;
  rec.journaled = journaled ? 1 : 0;
  // rec is zero-initialised and at most size - 1 bytes are copied, so the name always ends in a
  // NUL.
  std::strncpy(rec.volumeName, name, sizeof(rec.volumeName) - 1);
  rec.volumeBytes = bytes;
  rec.chunkSize = 65536;
  rec.memberCount = static_cast<uint32_t>(members.size());
  std::string out = client::RefBytes({}) + std::string(reinterpret_cast<const char*>(&rec), kNewVolumeRecFixedBytes);
  for (const DriverObjectRef& m : members) out += client::RefBytes(m);
  return out;
}

std::optional<VolumeRec> ProtocolMachineTest::CreateVolume(int32_t level, uint64_t bytes, const char* name,
                                                           const std::vector<DriverObjectRef>& members) {
  std::string reply;
  // A nonzero result is recorded as a failure, but the wait still runs, so the failure message
  // shows the state that followed.
  EXPECT_EQ(Authorized(kCmdCreateVolume, NewVolume(level, bytes, name, members), 12, &reply), 0);
  const bool made = WaitForList([&](const DiskVolumeList& l) {
    const VolumeRec* v = VolumeNamed(l, name);
    return v != nullptr && AllIdle(l) && v->mountPoint[0] != '\0' && v->bsdName[0] != '\0';
  });
  EXPECT_TRUE(made) << Describe() << machine_->DaemonLog();
  // Points into last_, so it is copied out before returning; the next list would replace it.
  const VolumeRec* v = made ? VolumeNamed(last_, name) : nullptr;
  if (v == nullptr) return std::nullopt;
  return *v;
}

const VolumeRec* ProtocolMachineTest::VolumeNamed(const DiskVolumeList& l, const std::string& name) {
  for (const VolumeRec& v : l.volumes) {
    if (Text(v.volumeName) == name) return &v;
  }
  return nullptr;
}

std::set<uint32_t> ProtocolMachineTest::MemberDisksOf(const DriverObjectRef& volume) const {
  std::set<uint32_t> disks;
  const auto it = members_.find(volume.objectNumber);
  // No entry yet means no list has carried this volume's connections, so the set is empty.
  if (it == members_.end()) return disks;
  for (const ConnectionRec& c : it->second) disks.insert(c.connected.objectNumber);
  return disks;
}

const DiskRec* ProtocolMachineTest::DiskWithRef(const DiskVolumeList& l, const DriverObjectRef& ref) {
  for (const DiskRec& d : l.disks) {
    if (d.object == ref) return &d;
  }
  return nullptr;
}

std::string ProtocolMachineTest::Image(int n) const {
  return machine_->root() + "/disks/disk-" + std::to_string(n) + ".img";
}

std::vector<ProtocolMachineTest::Medium> ProtocolMachineTest::Media() {
  std::vector<Medium> out;
  for (const platform::Property& entry : machine_->control().Media()) {
    const platform::PropertyDictionary* d = entry.AsDictionary();
    // Entries that are not dictionaries are skipped; missing or mistyped keys give an empty
    // string, 0 or false.
    if (d == nullptr) continue;
    auto text = [&](const char* key) {
      auto it = d->find(key);
      const std::string* value = it != d->end() ? it->second.AsString() : nullptr;
      return value != nullptr ? *value : std::string();
    };
    auto number = [&](const char* key) {
      auto it = d->find(key);
      return it != d->end() ? it->second.AsInteger().value_or(0) : int64_t{0};
    };
    Medium m;
    m.bsd = text("bsd");
    m.image = text("image");
    m.content = text("content");
    m.name = text("name");
    m.mountPoint = text("mount_point");
    m.size = number("size");
    m.offset = number("offset");
    m.volumeID = static_cast<uint64_t>(number("volume_id"));
    auto whole = d->find("whole");
    m.whole = whole != d->end() && whole->second.AsBoolean().value_or(false);
    out.push_back(m);
  }
  return out;
}

std::string ProtocolMachineTest::WholeDiskOf(int n) {
  const std::string suffix = "disk-" + std::to_string(n) + ".img";
  for (const Medium& m : Media()) {
    // Matched by suffix so the image's directory does not matter; only whole-disk media count, so
    // partitions cut from the same image are passed over.
    if (m.whole && m.image.size() >= suffix.size() &&
        m.image.compare(m.image.size() - suffix.size(), suffix.size(), suffix) == 0) {
      return m.bsd;
    }
  }
  return {};
}

}  // namespace frontend_testing
