// The daemon's machine in-process, with a hand-driven environment: notifications
// reach the right clients, waits for clients end when their time is up, open
// devices follow the faults armed on them, and the authority issues forms only to
// users who authenticate.
#include "sim/machine/machine.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "platform/authority.h"
#include "platform/disk_arbitration.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "platform/testing/temp_dir.h"
#include "sim/fs/block_store.h"
#include "sim/fs/volume_format.h"

namespace sim {
namespace {

namespace m = platform::machine;
namespace wire = platform::wire;
using platform::PropertyArray;

// Records what the machine sends; timers fire only when the test says so.
class FakeEnv : public MachineEnv {
 public:
  // Send records each event with its client, in sending order, for EventsFor and Heard to inspect.
  void Send(uint64_t client, PropertyDictionary event) override { sent.push_back({client, std::move(event)}); }
  // After ignores the delay and hands out ids 1, 2, 3, and so on. A timer runs only when the test
  // calls FireTimers.
  uint64_t After(double, std::function<void()> fn) override {
    timers[next] = std::move(fn);
    return next++;
  }
  void Cancel(uint64_t timer) override { timers.erase(timer); }
  // The clock is fixed at 1000.
  double Now() override { return 1000; }
  void RequestShutdown() override { shutdown = true; }
  void FireTimers() {
    // The pending map is moved out first, so timers armed by a callback wait for the next
    // FireTimers call.
    auto due = std::move(timers);
    timers.clear();
    for (auto& [id, fn] : due) fn();
  }
  // Names of the events a client got, in order.
  std::vector<std::string> EventsFor(uint64_t client) const {
    // Each line is the event name, then its "bsd" and "error" when present. For example, an
    // unmount-post event for disk0s2 with error 0 becomes that event name followed by " disk0s2
    // 0". The event name is read without a null check, so every sent event must carry kEvent.
    std::vector<std::string> out;
    for (const auto& [c, e] : sent) {
      if (c != client) continue;
      std::string name = *wire::GetString(e, m::kEvent);
      if (const std::string* bsd = wire::GetString(e, "bsd")) name += " " + *bsd;
      if (auto error = wire::GetInteger(e, "error")) name += " " + std::to_string(*error);
      out.push_back(name);
    }
    return out;
  }

  std::vector<std::pair<uint64_t, PropertyDictionary>> sent;
  std::map<uint64_t, std::function<void()>> timers;
  uint64_t next = 1;
  bool shutdown = false;
};

class MachineTest : public ::testing::Test {
 protected:
  // Each test gets a fresh machine root in its own temporary directory, created with no disks. The
  // first disk a test attaches is therefore disk0, and numbers go up with each later attach.
  void SetUp() override {
    std::string error;
    // Only disk_count is forced here. Anything else in create_options_, such as users set in a
    // derived fixture's constructor, is kept.
    create_options_.disk_count = 0;
    ASSERT_EQ(CreateMachineRoot(dir_.path(), create_options_, &error), 0) << error;
    machine_ = std::make_unique<Machine>(dir_.path(), env_);
    ASSERT_EQ(machine_->Start(&error), 0) << error;
  }

  // Client 99 is the control side (the control command, this fixture); every other
  // client is a program of the machine.
  static constexpr uint64_t kControl = 99;
  // Call sends one request as `client`, and only client 99 is handled as the control side. When
  // `fd` is given, the reply's descriptor (-1 if none) passes to the caller, who must close it.
  // Otherwise any descriptor is closed here.
  PropertyDictionary Call(uint64_t client, const std::string& op, PropertyDictionary args = {},
                          int* fd = nullptr) {
    args[m::kOp] = Property::String(op);
    Reply reply;
    machine_->Handle(client, args, &reply, client == kControl);
    if (fd != nullptr) {
      *fd = reply.fd;
    } else if (reply.fd >= 0) {
      ::close(reply.fd);
    }
    return reply.body;
  }
  // A reply without a status reads as -1, so it never matches 0 or an errno.
  int64_t Status(const PropertyDictionary& reply) { return wire::GetInteger(reply, m::kStatus).value_or(-1); }

  // A 16 MiB disk whose first partition (1 MiB..9 MiB) holds HFS Plus "Vol".
  std::string AttachFormatted(const std::string& bus) {
    // The image is written under the root's disks directory. The partition map occupies s1 and the
    // HFS Plus volume is s2, as the attach tests expect.
    std::string image = dir_.Sub("disks/" + bus + ".img");
    EXPECT_EQ(CreateBlankImage(image, 16 << 20), 0);
    std::string command = "parted -s " + image + " mklabel mac mkpart a hfs+ 1MiB 9MiB >/dev/null 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0);
    int fd = ::open(image.c_str(), O_RDWR);
    // The region starts at 1 MiB and is 8 MiB long, matching the partition parted made, so the
    // volume is formatted inside that partition.
    FileRegion region(fd, 1 << 20, 8 << 20);
    EXPECT_EQ(FormatHfsPlus(region, {"Vol", false, false, 4096, 0}), 0);
    ::close(fd);
    // The disk is attached from the control side. The bsd name is read without a check, so a
    // failed attach ends the test here.
    auto reply = Call(99, m::kMachineAttach, {{"image", Property::String(image)}, {"bus", Property::String(bus)}});
    EXPECT_EQ(Status(reply), 0) << wire::GetString(reply, m::kError);
    return *wire::GetString(reply, "bsd");
  }

  // StartSession opens a Disk Arbitration session for `client`, registered for the named callbacks
  // only. A nonzero status stops the test.
  void StartSession(uint64_t client, std::vector<const char*> callbacks) {
    PropertyArray names;
    for (const char* c : callbacks) names.push_back(Property::String(c));
    ASSERT_EQ(Status(Call(client, m::kDaStart, {{"callbacks", Property::Array(names)}})), 0);
  }

  // Client `client` hears of new media and of Disk Arbitration's appearances, as the
  // disk watcher does.
  void WatchMedia(uint64_t client) {
    auto media = Property::Dictionary({{"class", Property::String("IOMedia")}});
    ASSERT_EQ(Status(Call(client, m::kRegistrySubscribe,
                          {{"kind", Property::String("first-match")}, {"matching", media}})), 0);
    StartSession(client, {m::kDaAppearedComplete});
  }
  // What a client heard, in order: "media disk0 disk0s1" for a registry notification
  // (the BSD names of its entries), "appeared disk0s2" for Disk Arbitration.
  std::vector<std::string> Heard(uint64_t client) {
    // For a registry notification, each entry's BSD name is looked up through a control-side
    // registry.property call. "?" stands for an entry that has no BSD name.
    std::vector<std::string> out;
    for (const auto& [c, e] : env_.sent) {
      if (c != client) continue;
      const std::string event = *wire::GetString(e, m::kEvent);
      if (event == m::kDaAppearedComplete) out.push_back("appeared " + *wire::GetString(e, "bsd"));
      if (event != m::kRegistryNotifyEvent) continue;
      std::string line = "media";
      for (const Property& entry : *wire::GetArray(e, "entries")) {
        auto name = Call(99, m::kRegistryProperty, {{"entry", entry}, {"key", Property::String("BSD Name")}});
        const std::string* bsd = wire::GetString(name, "value");
        line += " " + (bsd != nullptr ? *bsd : "?");
      }
      out.push_back(line);
    }
    return out;
  }
  // Registry notifications only.
  std::vector<std::string> Notified(uint64_t client) {
    // Notified keeps only the lines built from registry notifications, dropping the Disk
    // Arbitration appearances.
    std::vector<std::string> out;
    for (const std::string& line : Heard(client)) {
      if (line.starts_with("media")) out.push_back(line);
    }
    return out;
  }
  int64_t Hold(const std::string& device, std::optional<double> seconds = std::nullopt) {
    // An empty device holds every new medium. Seconds, when given, is sent as a real number. The
    // fault's id is returned, or 0 if the reply had none.
    PropertyDictionary spec = {{"kind", Property::String("hold-registry-notifications")}};
    if (!device.empty()) spec["device"] = Property::String(device);
    if (seconds) spec["seconds"] = Property::Real(*seconds);
    auto reply = Call(99, m::kFaultAdd, spec);
    EXPECT_EQ(Status(reply), 0) << wire::GetString(reply, m::kError);
    return wire::GetInteger(reply, "id").value_or(0);
  }
  int64_t Release(std::optional<std::string> device = std::nullopt) {
    // Without a device the release clears every hold. With one, it clears only the hold armed on
    // that name. Status is returned as is; the tests show ENOENT when nothing matched.
    PropertyDictionary request = {{"kind", Property::String("hold-registry-notifications")}};
    if (device) request["device"] = Property::String(*device);
    return Status(Call(99, m::kFaultClear, request));
  }
  int64_t Fired(int64_t id) {
    // Fired reports the hold's fired count, which the tests show going up once per held medium. It
    // returns -1 when the fault is no longer listed, which is how a released hold shows.
    auto list = Call(99, m::kFaultList);
    for (const Property& f : *wire::GetArray(list, "faults")) {
      if (f.Find("id")->AsInteger() == id) return f.Find("fired")->AsInteger().value_or(-1);
    }
    return -1;
  }

  CreateOptions create_options_;  // a fixture may add users before SetUp
  platform::testing::TempDir dir_;
  FakeEnv env_;
  std::unique_ptr<Machine> machine_;
};

// Client 1 subscribes for new IOMedia and client 2 for IOMedia that goes away. Attaching produces
// one notification, only for client 1, carrying three entries. After client 1 is dropped,
// detaching notifies only client 2.
TEST_F(MachineTest, NotificationsGoToTheClientsThatArmedThemUntilTheyLeave) {
  auto media = Property::Dictionary({{"class", Property::String("IOMedia")}});
  auto first = Call(1, m::kRegistrySubscribe, {{"kind", Property::String("first-match")}, {"matching", media}});
  auto last = Call(2, m::kRegistrySubscribe, {{"kind", Property::String("terminate")}, {"matching", media}});
  ASSERT_EQ(Status(first), 0);
  ASSERT_EQ(Status(last), 0);
  std::string disk = AttachFormatted("ata0");
  EXPECT_EQ(env_.EventsFor(1), std::vector<std::string>{m::kRegistryNotifyEvent});
  // This is the first event sent at all. It can only be client 1's, because client 2 heard nothing
  // and no session is open.
  const PropertyArray* entries = wire::GetArray(env_.sent[0].second, "entries");
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->size(), 3u);  // the whole disk, the map partition, the volume
  EXPECT_TRUE(env_.EventsFor(2).empty());

  machine_->DropClient(1);
  // The record is emptied so that only events caused by the detach are checked.
  env_.sent.clear();
  ASSERT_EQ(Status(Call(99, m::kMachineDetach, {{"bsd", Property::String(disk)}})), 0);
  EXPECT_TRUE(env_.EventsFor(1).empty());
  EXPECT_EQ(env_.EventsFor(2), std::vector<std::string>{m::kRegistryNotifyEvent});
}

TEST_F(MachineTest, UnmountGoesAheadWhenAnAcknowledgementDoesNotCome) {
  // The volume is the disk's second partition, s2.
  std::string disk = AttachFormatted("ata1");
  std::string volume = disk + "s2";
  StartSession(1, {m::kDaUnmountPre, m::kDaUnmountPost});  // never answers
  StartSession(2, {m::kDaUnmountPre, m::kDaUnmountPost});
  // Client 2 asks to unmount and then acknowledges its own unmount-pre. Client 1 never
  // acknowledges, so the unmount waits and the volume stays mounted until the timers run.
  ASSERT_EQ(Status(Call(2, m::kDaUnmount, {{"bsd", Property::String(volume)},
                                            {"flags", Property::Integer(platform::kDiskArbUnmountOneVolume)}})), 0);
  ASSERT_EQ(Status(Call(2, m::kDaUnmountAck, {{"bsd", Property::String(volume)}, {"error", Property::Integer(0)}})), 0);
  EXPECT_EQ(env_.EventsFor(2), std::vector<std::string>{std::string(m::kDaUnmountPre) + " " + volume});
  ASSERT_EQ(::access((dir_.path() + "/Volumes/Vol").c_str(), F_OK), 0);
  // Firing the timer lets the wait end without client 1's answer. Client 2 then gets unmount-post
  // with error 0, and the mount point is gone.
  env_.FireTimers();
  EXPECT_EQ(env_.EventsFor(2).back(), std::string(m::kDaUnmountPost) + " " + volume + " 0");
  EXPECT_NE(::access((dir_.path() + "/Volumes/Vol").c_str(), F_OK), 0);
}

TEST_F(MachineTest, OfferPassesOnWhenTheClaimantStaysSilent) {
  // Both clients claim unrecognised disks, client 1 with priority 50 and client 2 with priority
  // 10. A blank 1 MiB image has no partition map, so it is offered first to client 1 alone.
  StartSession(1, {m::kDaUnrecognized});
  StartSession(2, {m::kDaUnrecognized});
  Call(1, m::kDaClaim, {{"mask", Property::Integer(0x3C0F)}, {"priority", Property::Integer(50)}});
  Call(2, m::kDaClaim, {{"mask", Property::Integer(0x3C0F)}, {"priority", Property::Integer(10)}});
  std::string image = dir_.Sub("disks/blank.img");
  ASSERT_EQ(CreateBlankImage(image, 1 << 20), 0);
  ASSERT_EQ(Status(Call(99, m::kMachineAttach, {{"image", Property::String(image)}, {"bus", Property::String("usb0")}})), 0);
  EXPECT_EQ(env_.EventsFor(1), std::vector<std::string>{std::string(m::kDaUnrecognized) + " disk0"});
  EXPECT_TRUE(env_.EventsFor(2).empty());
  // When client 1's time runs out, the same disk is offered to client 2.
  env_.FireTimers();
  EXPECT_EQ(env_.EventsFor(2), std::vector<std::string>{std::string(m::kDaUnrecognized) + " disk0"});
  // A late answer from the first claimant changes nothing.
  Call(1, m::kDaWillHandle, {{"bsd", Property::String("disk0")}, {"yes", Property::Boolean(true)}});
  Call(2, m::kDaWillHandle, {{"bsd", Property::String("disk0")}, {"yes", Property::Boolean(true)}});
  // Once client 2 accepts, no wait remains armed.
  EXPECT_TRUE(env_.timers.empty());
}

// A device compares the shared page with the generation it was last told; were they
// to differ from the start, every transfer would ask the daemon again.
TEST_F(MachineTest, TheSharedChangeCounterHoldsTheGenerationDevicesAreToldFromTheStart) {
  // The same check runs twice: once on a page starting at 0, and once on a page left at 41. The
  // first pass's disk stays attached, so the second pass attaches on a different bus.
  for (uint64_t left_by_earlier_daemon : {uint64_t{0}, uint64_t{41}}) {
    uint64_t page = left_by_earlier_daemon;
    machine_->set_generation_page(&page);
    // Installing the page must move it past the value it held, so devices and the page agree from
    // the first open.
    EXPECT_GT(page, left_by_earlier_daemon);
    const std::string disk = AttachFormatted(left_by_earlier_daemon == 0 ? "scsi0" : "ata0");
    auto open = Call(1, m::kDeviceOpen, {{"path", Property::String("/dev/r" + disk)}});
    ASSERT_EQ(Status(open), 0);
    EXPECT_EQ(wire::GetInteger(open, "generation"), static_cast<int64_t>(page)) << left_by_earlier_daemon;
    // The page is a local of this loop pass, so it is detached before it goes out of scope.
    machine_->set_generation_page(nullptr);
  }
}

TEST_F(MachineTest, OpenDevicesFollowTheFaultsArmedOnTheirDisk) {
  std::string disk = AttachFormatted("scsi0");
  int fd = -1;
  // The writable raw open of s2 returns the image descriptor together with direct mode. Offset 1
  // MiB is where the partition starts within the image.
  auto open = Call(1, m::kDeviceOpen, {{"path", Property::String("/dev/r" + disk + "s2")},
                                       {"writable", Property::Boolean(true)}}, &fd);
  ASSERT_EQ(Status(open), 0);
  EXPECT_GE(fd, 0);  // the image, for the client's own transfers
  ::close(fd);
  EXPECT_EQ(*wire::GetString(open, "mode"), m::kModeDirect);
  EXPECT_EQ(wire::GetInteger(open, "offset"), 1 << 20);
  auto handle = *wire::GetInteger(open, "handle");
  // The fault covers bytes 1 MiB..1 MiB+512 of the whole disk, which is the first sector of s2.
  // Arming it raises the generation and switches the open device to daemon mode.
  ASSERT_EQ(Status(Call(99, m::kFaultAdd, {{"kind", Property::String("io-error")},
                                           {"device", Property::String(disk)},
                                           {"start", Property::Integer(1 << 20)},
                                           {"length", Property::Integer(512)}})), 0);
  auto check = Call(1, m::kDeviceCheck, {{"handle", Property::Integer(handle)}});
  EXPECT_EQ(*wire::GetString(check, "mode"), m::kModeDaemon);
  EXPECT_GT(wire::GetInteger(check, "generation"), wire::GetInteger(open, "generation"));
  // Partition offset 0 maps to disk offset 1 MiB, so this 1024-byte read touches the faulty sector
  // and fails with EIO.
  auto read = Call(1, m::kDeviceRead, {{"handle", Property::Integer(handle)},
                                       {"offset", Property::Integer(0)},
                                       {"length", Property::Integer(1024)}});
  EXPECT_EQ(Status(read), EIO);
  // Another client cannot use this client's device.
  EXPECT_EQ(Status(Call(2, m::kDeviceRead, {{"handle", Property::Integer(handle)},
                                            {"offset", Property::Integer(4096)},
                                            {"length", Property::Integer(512)}})), EBADF);
  // With no faults left, the device returns to direct mode.
  ASSERT_EQ(Status(Call(99, m::kFaultClear)), 0);
  EXPECT_EQ(*wire::GetString(Call(1, m::kDeviceCheck, {{"handle", Property::Integer(handle)}}), "mode"),
            m::kModeDirect);
}

TEST_F(MachineTest, FirmwareAndDisksAreWrittenBackToTheDescription) {
  // A firmware variable set by an ordinary client, not the control side, is still written back to
  // the description.
  ASSERT_EQ(Status(Call(1, m::kFirmwareSet, {{"name", Property::String("boot-args")},
                                             {"value", Property::String("-v")}})), 0);
  std::string disk = AttachFormatted("firewire0");
  std::string error;
  auto description = LoadDescription(dir_.path(), &error);
  ASSERT_TRUE(description) << error;
  EXPECT_EQ(description->firmware["boot-args"], "-v");
  ASSERT_EQ(description->disks.size(), 1u);
  EXPECT_EQ(description->disks[0].bus, "firewire0");
  ASSERT_NE(description->FindUser(kDefaultAdminName), nullptr);  // users are written back too
  EXPECT_TRUE(description->FindUser(kDefaultAdminName)->administrator);
  ASSERT_EQ(Status(Call(99, m::kMachineDetach, {{"bsd", Property::String(disk)}})), 0);
  // Detaching removes the disk from the stored description.
  EXPECT_TRUE(LoadDescription(dir_.path(), &error)->disks.empty());
}

// --- Registry notifications held back ------------------------------------------------

TEST_F(MachineTest, AHoldKeepsBackTheMediaItNamesWhileDiskArbitrationGoesOn) {
  // Each case names the hold, the notifications heard at once, the notifications heard on release,
  // and the fired count. A whole-disk name holds the disk and both partitions (3). disk1s2 holds
  // only the volume (1). An empty name holds all three. disk9 matches nothing (0). Disks stay
  // attached across cases, so their numbers go 0 to 3.
  struct Case {
    const char* bus;
    const char* hold;  // "" holds every new medium
    std::vector<std::string> at_once;
    std::vector<std::string> on_release;
    int64_t fired;
  } cases[] = {
      {"ata0", "disk0", {}, {"media disk0 disk0s1 disk0s2"}, 3},
      {"ata1", "disk1s2", {"media disk1 disk1s1"}, {"media disk1s2"}, 1},
      {"scsi0", "", {}, {"media disk2 disk2s1 disk2s2"}, 3},
      {"firewire0", "disk9", {"media disk3 disk3s1 disk3s2"}, {}, 0},
  };
  WatchMedia(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.bus) + " hold '" + c.hold + "'");
    env_.sent.clear();
    int64_t id = Hold(c.hold);
    std::string disk = AttachFormatted(c.bus);
    EXPECT_EQ(Notified(1), c.at_once);
    // Disk Arbitration's appearance of the volume still arrives while registry notifications are
    // held.
    std::vector<std::string> heard = Heard(1);
    EXPECT_NE(std::find(heard.begin(), heard.end(), "appeared " + disk + "s2"), heard.end())
        << "Disk Arbitration is not held";
    EXPECT_EQ(Fired(id), c.fired);

    env_.sent.clear();
    // Release clears every hold, after which the hold's id is no longer listed.
    EXPECT_EQ(Release(), 0);
    EXPECT_EQ(Notified(1), c.on_release);
    EXPECT_EQ(Fired(id), -1) << "a released hold is gone";
  }
}

TEST_F(MachineTest, HeldNotificationsKeepTheirOrderAndNeverAnnounceMediaThatWent) {
  WatchMedia(1);
  auto media = Property::Dictionary({{"class", Property::String("IOMedia")}});
  // Client 2 hears about media that go away. That notification is not held, so b's detach reaches
  // client 2 at once.
  ASSERT_EQ(Status(Call(2, m::kRegistrySubscribe,
                        {{"kind", Property::String("terminate")}, {"matching", media}})), 0);
  int64_t id = Hold("");
  std::string a = AttachFormatted("ata0");
  std::string b = AttachFormatted("ata1");
  std::string c = AttachFormatted("scsi0");
  ASSERT_EQ(Status(Call(99, m::kMachineDetach, {{"bsd", Property::String(b)}})), 0);
  EXPECT_TRUE(Notified(1).empty());
  EXPECT_EQ(env_.EventsFor(2), std::vector<std::string>{m::kRegistryNotifyEvent}) << b << " went";
  // Three disks with three media each make 9 held media.
  EXPECT_EQ(Fired(id), 9);

  env_.sent.clear();
  ASSERT_EQ(Status(Call(99, m::kFaultClear, {{"id", Property::Integer(id)}})), 0);
  // Releasing the hold by its id delivers a's and c's notifications in attach order, and nothing
  // for b, which is gone.
  EXPECT_EQ(Notified(1), (std::vector<std::string>{"media " + a + " " + a + "s1 " + a + "s2",
                                                   "media " + c + " " + c + "s1 " + c + "s2"}));
  // Released once: a second release finds no hold.
  EXPECT_EQ(Release(), ENOENT);
}

TEST_F(MachineTest, ATimedHoldSendsEachNotificationWhenItsTimeIsUpAndStaysArmed) {
  WatchMedia(1);
  int64_t id = Hold("", 5);
  std::string a = AttachFormatted("ata0");
  EXPECT_TRUE(Notified(1).empty());
  // The held notification gets one timer for its 5 seconds.
  ASSERT_EQ(env_.timers.size(), 1u);
  env_.FireTimers();
  // When the timer fires, the held notification is sent.
  EXPECT_EQ(Notified(1), std::vector<std::string>{"media " + a + " " + a + "s1 " + a + "s2"});

  env_.sent.clear();
  std::string b = AttachFormatted("ata1");
  EXPECT_TRUE(Notified(1).empty()) << "the hold is still armed";
  // The count goes on from 3 to 6, so the hold keeps counting after a timed release.
  EXPECT_EQ(Fired(id), 6);
  // Clearing every fault releases what is held before its time, and its timer goes.
  ASSERT_EQ(Status(Call(99, m::kFaultClear)), 0);
  EXPECT_EQ(Notified(1), std::vector<std::string>{"media " + b + " " + b + "s1 " + b + "s2"});
  // b's early release cancels its timer too.
  EXPECT_TRUE(env_.timers.empty());
}

TEST_F(MachineTest, HoldsAreReleasedByTheNameTheyWereArmedOn) {
  WatchMedia(1);
  Hold("disk0");
  Hold("disk1");
  std::string a = AttachFormatted("ata0");
  std::string b = AttachFormatted("ata1");
  // A /dev path is accepted as the name of the disk1 hold and releases it.
  EXPECT_EQ(Release(std::string("/dev/disk1")), 0);
  EXPECT_EQ(Notified(1), std::vector<std::string>{"media " + b + " " + b + "s1 " + b + "s2"});
  EXPECT_EQ(Release(std::string("disk1")), ENOENT);
  // disk0s2 lies on disk0 but does not match the hold armed on "disk0".
  EXPECT_EQ(Release(std::string("disk0s2")), ENOENT) << "only the name it was armed on";
  env_.sent.clear();
  EXPECT_EQ(Release(std::string("disk0")), 0);
  EXPECT_EQ(Notified(1), std::vector<std::string>{"media " + a + " " + a + "s1 " + a + "s2"});
}

TEST_F(MachineTest, AClientThatLeavesTakesItsHeldNotificationsWithIt) {
  WatchMedia(1);
  WatchMedia(2);
  Hold("", 5);
  std::string a = AttachFormatted("ata0");
  // Each watching client gets its own held notification and its own timer.
  ASSERT_EQ(env_.timers.size(), 2u);
  machine_->DropClient(1);
  EXPECT_EQ(env_.timers.size(), 1u) << "its timer is cancelled";
  env_.sent.clear();
  EXPECT_EQ(Release(), 0);
  EXPECT_TRUE(Notified(1).empty());
  EXPECT_EQ(Notified(2), std::vector<std::string>{"media " + a + " " + a + "s1 " + a + "s2"});
}

TEST_F(MachineTest, HoldArgumentsAreChecked) {
  struct Case {
    const char* what;
    PropertyDictionary request;
    int64_t status;
  } cases[] = {
      {"not a BSD name", {{"device", Property::String("sda1")}}, EINVAL},
      {"no partition number", {{"device", Property::String("disk2s")}}, EINVAL},
      {"negative time", {{"seconds", Property::Real(-1)}}, EINVAL},
      {"time as text", {{"seconds", Property::String("5")}}, EINVAL},
      {"time beyond a year", {{"seconds", Property::Integer(400 * 86400)}}, EINVAL},
      {"a device path", {{"device", Property::String("/dev/rdisk3s2")}, {"seconds", Property::Integer(2)}}, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.request["kind"] = Property::String("hold-registry-notifications");
    EXPECT_EQ(Status(Call(99, m::kFaultAdd, c.request)), c.status);
  }
  // The raw device path was stored as its BSD name, so releasing "disk3s2" finds it. Nothing else
  // was armed, so the next release finds nothing.
  EXPECT_EQ(Release(std::string("disk3s2")), 0);
  EXPECT_EQ(Release(), ENOENT) << "nothing left to release";
  // A clear naming a kind other than the hold kind is refused.
  EXPECT_EQ(Status(Call(99, m::kFaultClear, {{"kind", Property::String("io-error")}})), EINVAL);
}

// --- The authority ---------------------------------------------------------------------

class MachineAuthorityTest : public MachineTest {
 protected:
  // The constructor runs before SetUp, so bob, a non-administrator, is written into the machine
  // root's description.
  MachineAuthorityTest() { create_options_.users = {{"bob", "bobs-password", false}}; }

  struct Created {
    int64_t status = -1;
    std::optional<std::string> form;  // the 32 bytes issued, if any
    std::string error;
  };
  // auth.create from a program of the machine (client 1).
  Created Create(PropertyDictionary args) {
    // Requests are sent as client 1, a program of the machine, never as the control side.
    auto reply = Call(1, m::kAuthCreate, std::move(args));
    Created out;
    out.status = Status(reply);
    if (const platform::PropertyData* form = wire::GetData(reply, "form")) {
      out.form = std::string(form->begin(), form->end());
    }
    if (const std::string* error = wire::GetString(reply, m::kError)) out.error = *error;
    return out;
  }
  PropertyDictionary Request(const std::string& user, const std::string& password,
                             const std::vector<std::string>& rights) {
    PropertyArray list;
    for (const std::string& r : rights) list.push_back(Property::String(r));
    return {{"user", Property::String(user)},
            {"password", Property::String(password)},
            {"rights", Property::Array(std::move(list))}};
  }
  // auth.check as HoldsRight asks it: (known, holds).
  std::pair<bool, bool> Check(const std::string& form, const std::string& right) {
    // The form is sent back as data together with the right being asked about.
    auto reply = Call(1, m::kAuthCheck, {{"form", Property::Data(form.data(), form.size())},
                                         {"right", Property::String(right)}});
    // A reply without these booleans counts as not known and not held.
    return {wire::GetBoolean(reply, "known").value_or(false), wire::GetBoolean(reply, "holds").value_or(false)};
  }
};

TEST_F(MachineAuthorityTest, FormsGoOnlyToUsersWhoAuthenticateAndHoldOnlyRightsTheyMayHave) {
  const std::string admin = platform::kRightAdmin;
  const std::string other = "system.other";
  struct Case {
    const char* what;
    std::string user;
    std::string password;
    std::vector<std::string> rights;
    int64_t status;
    std::vector<std::string> held;  // rights the form holds (of admin and other)
  } cases[] = {
      {"administrator", "admin", "mirovane", {admin}, 0, {admin}},
      {"administrator, two rights", "admin", "mirovane", {admin, other}, 0, {admin, other}},
      {"administrator, no rights", "admin", "mirovane", {}, 0, {}},
      {"administrator, another right only", "admin", "mirovane", {other}, 0, {other}},
      {"wrong password", "admin", "Mirovane", {admin}, EACCES, {}},
      {"password with more", "admin", "mirovane1", {admin}, EACCES, {}},
      {"password of another user", "admin", "bobs-password", {admin}, EACCES, {}},
      {"unknown user", "mallory", "mirovane", {admin}, EACCES, {}},
      {"user names are exact", "Admin", "mirovane", {admin}, EACCES, {}},
      {"not an administrator", "bob", "bobs-password", {admin}, EACCES, {}},
      {"not an administrator, among others", "bob", "bobs-password", {other, admin}, EACCES, {}},
      {"not an administrator, another right", "bob", "bobs-password", {other}, 0, {other}},
      {"not an administrator, wrong password", "bob", "mirovane", {other}, EACCES, {}},
      {"empty user", "", "mirovane", {admin}, EINVAL, {}},
      {"empty password", "admin", "", {admin}, EINVAL, {}},
      {"user too long", std::string(256, 'a'), "mirovane", {admin}, EINVAL, {}},
      {"password too long", "admin", std::string(256, 'p'), {admin}, EINVAL, {}},
      {"empty right", "admin", "mirovane", {admin, ""}, EINVAL, {}},
      {"right too long", "admin", "mirovane", {std::string(256, 'r')}, EINVAL, {}},
      {"too many rights", "admin", "mirovane", std::vector<std::string>(33, admin), EINVAL, {}},
  };
  for (const Case& c : cases) {
    Created created = Create(Request(c.user, c.password, c.rights));
    EXPECT_EQ(created.status, c.status) << c.what << ": " << created.error;
    // A refused request must issue no form at all.
    if (c.status != 0) {
      EXPECT_FALSE(created.form) << c.what << ": nothing is issued";
      continue;
    }
    ASSERT_TRUE(created.form) << c.what;
    ASSERT_EQ(created.form->size(), 32u) << c.what;
    // Each issued form must be known when checked, and must hold a right only if the case lists
    // it.
    for (const std::string& right : {admin, other}) {
      const bool should = std::find(c.held.begin(), c.held.end(), right) != c.held.end();
      EXPECT_EQ(Check(*created.form, right), std::make_pair(true, should)) << c.what << ": " << right;
    }
  }
}

TEST_F(MachineAuthorityTest, MalformedRequestsAreRefusedAndIssueNothing) {
  PropertyDictionary good = Request("admin", "mirovane", {platform::kRightAdmin});
  // The without and with helpers copy the good request and drop or replace one key, so each case
  // differs from a valid request in one argument only.
  auto without = [&](const char* key) {
    PropertyDictionary r = good;
    r.erase(key);
    return r;
  };
  auto with = [&](const char* key, Property value) {
    PropertyDictionary r = good;
    r[key] = std::move(value);
    return r;
  };
  struct Case {
    const char* what;
    PropertyDictionary request;
  } cases[] = {
      {"no user", without("user")},
      {"no password", without("password")},
      {"no rights", without("rights")},
      {"user not a text", with("user", Property::Integer(0))},
      {"password as data", with("password", Property::Data("mirovane", 8))},
      {"rights not an array", with("rights", Property::String(platform::kRightAdmin))},
      {"a right not a text", with("rights", Property::Array({Property::Integer(1)}))},
  };
  for (const Case& c : cases) {
    Created created = Create(c.request);
    EXPECT_EQ(created.status, EINVAL) << c.what;
    EXPECT_FALSE(created.form) << c.what;
  }
  // The unaltered request still succeeds, so each refusal above came from the one altered
  // argument.
  EXPECT_EQ(Create(good).status, 0);
}

TEST_F(MachineAuthorityTest, AuthenticatedFormsAreCheckedLikeControlIssuedOnes) {
  Created created = Create(Request("admin", "mirovane", {platform::kRightAdmin}));
  ASSERT_TRUE(created.form);
  auto issued = Call(kControl, m::kAuthIssue,
                     {{"rights", Property::Array({Property::String(platform::kRightAdmin)})}});
  const platform::PropertyData* control_form = wire::GetData(issued, "form");
  ASSERT_NE(control_form, nullptr);
  const std::string control(control_form->begin(), control_form->end());
  // Both forms hold admin and both are known when asked about an empty right, yet a form from
  // authentication differs from one the control side issues.
  EXPECT_NE(*created.form, control);
  for (const std::string& form : {*created.form, control}) {
    EXPECT_EQ(Check(form, platform::kRightAdmin), std::make_pair(true, true));
    EXPECT_EQ(Check(form, ""), std::make_pair(true, false));  // as CopyPrivilegedReference asks
  }
  // Two authentications, two different forms.
  Created again = Create(Request("admin", "mirovane", {platform::kRightAdmin}));
  ASSERT_TRUE(again.form);
  EXPECT_NE(*again.form, *created.form);
}

TEST_F(MachineAuthorityTest, PasswordsAppearInNoReplyAndNoLogLine) {
  const std::vector<std::pair<std::string, std::string>> attempts = {
      {"admin", "mirovane"},          {"admin", "guess-one-xyzzy"}, {"mallory", "guess-two-plugh"},
      {"bob", "bobs-password"},       {"bob", "guess-three-frotz"}};
  std::vector<std::string> errors;
  ::testing::internal::CaptureStderr();
  for (const auto& [user, password] : attempts) {
    Created created = Create(Request(user, password, {platform::kRightAdmin}));
    errors.push_back(created.error);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (const auto& [user, password] : attempts) {
    // No password, whether right or wrong, may appear in the log or in any reply's error.
    EXPECT_EQ(log.find(password), std::string::npos) << password;
    for (const std::string& error : errors) EXPECT_EQ(error.find(password), std::string::npos) << password;
  }
  // Failed attempts are logged by the user's name.
  EXPECT_NE(log.find("\"mallory\""), std::string::npos) << log;
}

TEST_F(MachineAuthorityTest, ProgramsMayAuthenticateButNotIssueForms) {
  // Client 1 is refused auth.issue with EPERM, but it may still get a form by authenticating.
  EXPECT_EQ(Status(Call(1, m::kAuthIssue, {{"rights", Property::Array({Property::String(platform::kRightAdmin)})}})),
            EPERM);
  EXPECT_EQ(Create(Request("admin", "mirovane", {platform::kRightAdmin})).status, 0);
}

}  // namespace
}  // namespace sim
