// The driver of the simulated machine, driven through the tool's connection: volumes
// made by the project's own map engine are assembled, published and carried to their
// members; members come and go; the records the driver rewrites read back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "platform/host.h"
#include "platform/registry.h"
#include "sim/machine/driver_bundle.h"
#include "tool/disks/partition_map.h"
#include "tool/disks/testing/map_fixture.h"
#include "tool/disks/testing/plain_reader.h"
#include "tool/driver/testing/driver_machine_fixture.h"

namespace driver_testing {
namespace {

using platform::Matching;
using platform::Property;

constexpr MVUID kMirror = 0x4D49000000000001;
constexpr MVUID kStripe = 0x5354000000000002;
constexpr MVUID kSingle = 0x4E52000000000003;

class DriverE2ETest : public DriverMachineTest {};

TEST_F(DriverE2ETest, MirrorStripeAndNonRAIDVolumesArePublishedAsWholeMediaWithTheirIdentifier) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  MakeVolume(kStripe, 0, {"disk2", "disk3"}, 8 * kMiB, "Stripe");
  MakeVolume(kSingle, -1, {"disk0"}, 4 * kMiB, "Single");
  struct Case {
    MVUID id;
    int64_t size;
  } cases[] = {{kMirror, 8 * kMiB}, {kStripe, 8 * kMiB}, {kSingle, 4 * kMiB}};
  platform::Registry& registry = platform::GetHost().registry();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string bsd = WaitForVolume(c.id);
    ASSERT_NE(bsd, "");
    platform::RegistryEntry medium = registry.GetMatchingService(Matching::BSDNameMatching(bsd));
    ASSERT_TRUE(medium);
    auto properties = registry.GetProperties(medium);
    ASSERT_TRUE(properties.has_value());
    const Property all = Property::Dictionary(*properties);
    EXPECT_EQ(all.Find("Size")->AsInteger(), c.size);
    EXPECT_EQ(all.Find("Preferred Block Size")->AsInteger(), 512);
    EXPECT_EQ(all.Find("Whole")->AsBoolean(), true);
    EXPECT_EQ(all.Find("Leaf")->AsBoolean(), true);
    EXPECT_EQ(all.Find("Ejectable")->AsBoolean(), false);
    EXPECT_EQ(all.Find("Removable")->AsBoolean(), false);
    EXPECT_EQ(all.Find("Writable")->AsBoolean(), true);
    EXPECT_EQ(static_cast<MVUID>(*all.Find("Mirovane Volume ID")->AsInteger()), c.id);
    struct stat st {};
    EXPECT_EQ(::stat(machine_.Resolve("/dev/" + bsd).c_str(), &st), 0);
    EXPECT_EQ(::stat(machine_.Resolve("/dev/r" + bsd).c_str(), &st), 0);
    const VolumeIOCountAndStateRec counters = Counters(c.id);
    EXPECT_EQ(counters.progress, 100u);
    EXPECT_EQ(counters.state, 0u) << "every member present";
  }
}

// A marker written to the volume lands where the layout puts it: on both mirror
// members at the same offset, and on the stripe's members chunk by chunk.
TEST_F(DriverE2ETest, DataWrittenToAVolumeLandsOnItsMembers) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  MakeVolume(kStripe, 0, {"disk2", "disk3"}, 8 * kMiB, "Stripe", 65536);
  const std::string mirror = WaitForVolume(kMirror);
  const std::string stripe = WaitForVolume(kStripe);
  ASSERT_NE(mirror, "");
  ASSERT_NE(stripe, "");

  const std::string marker(4096, 'M');
  ASSERT_TRUE(WriteDevice(mirror, 3 * kMiB, marker));
  for (const char* disk : {"disk0", "disk1"}) {
    EXPECT_TRUE(ReadImage(disk, MemberOffset(disk, kMirror) + 3 * kMiB, marker.size()) == marker) << disk;
  }
  EXPECT_TRUE(ReadDevice(mirror, 3 * kMiB, marker.size()) == marker);

  // Chunks 0..5 of 64 KiB: chunk k on member k % 2 at (k / 2) * 64 KiB.
  std::string chunks;
  for (char k = 0; k < 6; ++k) chunks += std::string(65536, static_cast<char>('a' + k));
  ASSERT_TRUE(WriteDevice(stripe, 0, chunks));
  for (int k = 0; k < 6; ++k) {
    const std::string disk = k % 2 == 0 ? "disk2" : "disk3";
    EXPECT_TRUE(ReadImage(disk, MemberOffset(disk, kStripe) + (k / 2) * 65536, 65536) ==
                std::string(65536, static_cast<char>('a' + k)))
        << "chunk " << k;
  }
  EXPECT_TRUE(ReadDevice(stripe, 65536 * 5, 65536) == std::string(65536, 'f'));
  // The driver counted the requests.
  EXPECT_GE(Counters(kStripe).ioRequests, 2u);
}

// What the driver carries to a mirror's members shows in the activity of their disks,
// at the members' offsets: writes on every member, reads on the primary only.
TEST_F(DriverE2ETest, VolumeTransfersShowInTheActivityOfTheMemberDisks) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  const std::string mirror = WaitForVolume(kMirror);
  ASSERT_NE(mirror, "");
  auto activity = [&](const std::string& disk, uint64_t since) {
    std::vector<sim::DiskActivity> entries;
    std::string error;
    EXPECT_EQ(machine_.control().Activity(disk, since, std::nullopt, &entries, &error), 0) << error;
    return entries;
  };
  std::map<std::string, uint64_t> since;
  for (const char* disk : {"disk0", "disk1"}) {
    const auto before = activity(disk, 0);
    since[disk] = before.empty() ? 0 : before.back().sequence;
  }
  ASSERT_TRUE(WriteDevice(mirror, 3 * kMiB, std::string(4096, 'M')));
  ASSERT_EQ(ReadDevice(mirror, 5 * kMiB, 8192).size(), 8192u);
  for (const char* disk : {"disk0", "disk1"}) {
    SCOPED_TRACE(disk);
    const int64_t member = MemberOffset(disk, kMirror);
    const int64_t written_at = member + static_cast<int64_t>(3 * kMiB);
    const int64_t read_at = member + static_cast<int64_t>(5 * kMiB);
    bool wrote = false, read = false;
    for (const sim::DiskActivity& e : activity(disk, since[disk])) {
      wrote = wrote || (e.write && e.offset == written_at && e.length == 4096);
      read = read || (!e.write && e.offset == read_at && e.length == 8192);
    }
    EXPECT_TRUE(wrote);
    EXPECT_EQ(read, std::string(disk) == "disk0");
  }
}

// A file system made on the mirror with the machine's newfs_hfs is on every member,
// where another reader of HFS Plus (sleuthkit) finds it at the member's offset.
TEST_F(DriverE2ETest, HfsPlusMadeOnAMirrorIsReadBySleuthkitOnEachMember) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 16 * kMiB, "Mirror");
  const std::string bsd = WaitForVolume(kMirror);
  ASSERT_NE(bsd, "");
  const auto made = machine_.Run(machine_.Resolve("/sbin/newfs_hfs"), {"-v", "Twins", "/dev/r" + bsd});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  for (const char* disk : {"disk0", "disk1"}) {
    const std::string command = "fsstat -f hfs -o " + std::to_string(MemberOffset(disk, kMirror) / 512) +
                                " '" + ImageOf(disk) + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string out;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    EXPECT_EQ(::pclose(pipe), 0) << out;
    EXPECT_NE(out.find("HFS+"), std::string::npos) << disk << ": " << out;
    EXPECT_NE(out.find("Twins"), std::string::npos) << disk << ": " << out;
  }
}

TEST_F(DriverE2ETest, AMirrorMemberUnpluggedIsMissingAndPluggedBackIsRebuilt) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  const std::string bsd = WaitForVolume(kMirror);
  ASSERT_NE(bsd, "");
  const uint32_t refcount = Counters(kMirror).mirrorRefCount;
  const std::string secondary_image = ImageOf("disk1");
  ASSERT_TRUE(machine_.DetachDisk("disk1"));
  ASSERT_TRUE(WaitUntil([&] { return (Counters(kMirror).state & kMissingSecondary) != 0; }));
  EXPECT_GT(Counters(kMirror).mirrorRefCount, refcount);
  EXPECT_EQ(WaitForVolume(kMirror, 0), bsd) << "still published under its name";
  // Written while the secondary is away: it must come back out of sync.
  const std::string fresh(65536, 'N');
  ASSERT_TRUE(WriteDevice(bsd, 2 * kMiB, fresh));

  const std::string back = machine_.AttachDisk(secondary_image, "ata1");
  ASSERT_NE(back, "");
  ASSERT_TRUE(WaitUntil([&] { return (Counters(kMirror).state & kMissingSecondary) == 0; }));
  // The rebuild starts by itself (the default preferences) and ends at 100 %.
  ASSERT_TRUE(WaitUntil([&] {
    const VolumeIOCountAndStateRec c = Counters(kMirror);
    return c.progress == 100 && (c.state & kRebuilding) == 0 &&
           (MemberState(kMirror, {"disk0", back}, 1) & kOutOfSync) == 0;
  }));
  EXPECT_EQ(MemberState(kMirror, {"disk0", back}, 1) & (kSecondary | kOutOfSync), kSecondary);
  EXPECT_TRUE(ReadImage(back, MemberOffset(back, kMirror) + 2 * kMiB, fresh.size()) == fresh);
}

TEST_F(DriverE2ETest, AStripeMemberUnpluggedTakesTheStripeDown) {
  MakeVolume(kStripe, 0, {"disk2", "disk3"}, 8 * kMiB, "Stripe");
  const std::string bsd = WaitForVolume(kStripe);
  ASSERT_NE(bsd, "");
  ASSERT_TRUE(machine_.DetachDisk("disk3"));
  ASSERT_TRUE(WaitUntil([&] { return WaitForVolume(kStripe, 0).empty(); }));
  EXPECT_NE(Counters(kStripe).state & kMissingStripeDisk, 0u) << "known, with its missing disk";
  struct stat st {};
  EXPECT_NE(::stat(machine_.Resolve("/dev/r" + bsd).c_str(), &st), 0);
}

// A mirror member carries a readable HFS Plus volume; Disk Arbitration must never
// mount it (or probe it), with the driver loaded or not.
TEST_F(DriverE2ETest, MemberPartitionsAreNeverMountedOrOpenedForWriting) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 16 * kMiB, "Mirror");
  const std::string bsd = WaitForVolume(kMirror);
  ASSERT_NE(bsd, "");
  ASSERT_EQ(machine_.Run(machine_.Resolve("/sbin/newfs_hfs"), {"-v", "Twins", "/dev/r" + bsd}).exit_status, 0);
  // The volume itself mounts; its members do not.
  platform::DiskArbitration& arbitration = platform::GetHost().disk_arbitration();
  ASSERT_EQ(arbitration.Start(), 0);
  ASSERT_EQ(arbitration.RequestMount(bsd), 0);
  ASSERT_TRUE(WaitUntil([&] {
    for (const Property& m : machine_.control().Media()) {
      if (*m.Find("bsd")->AsString() == bsd) return !m.Find("mount_point")->AsString()->empty();
    }
    return false;
  }));
  int members = 0;
  for (const Property& m : machine_.control().Media()) {
    if (*m.Find("content")->AsString() != kTypeVolume) continue;
    ++members;
    EXPECT_EQ(*m.Find("mount_point")->AsString(), "") << *m.Find("bsd")->AsString();
    EXPECT_EQ(*m.Find("fs_type")->AsString(), "") << *m.Find("bsd")->AsString();
    auto writable = platform::GetHost().raw_devices().Open("/dev/r" + *m.Find("bsd")->AsString(), 2);
    EXPECT_EQ(writable, nullptr) << "a member opened for writing beside the driver";
    EXPECT_EQ(errno, EBUSY);
  }
  EXPECT_EQ(members, 2);
}

// The driver's own record changes (rename, primary, split) are read by the tool's
// map engine and by a reader that knows nothing of it.
TEST_F(DriverE2ETest, RecordsTheDriverRewritesReadBackWithTheMapEngineAndAPlainReader) {
  MakeVolume(kMirror, 1, {"disk0", "disk1", "disk2"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  ASSERT_EQ(driver_.ChangeVolumeNameAndInfo(kMirror, "Renamed", kChangeVolumeNameOnly, 0, 0), noErr);
  ASSERT_EQ(driver_.SetMirrorPrimaryDisk(kMirror, "disk1"), noErr);
  DriverSplitMirrorRec split{};
  split.volumeID = kMirror;
  split.newVolumeID = kMirror + 1;
  split.diskCount = 1;
  SetDriverBSDName(split.bsdNames[0], "disk2");
  ASSERT_EQ(driver_.SplitMirrorVolume(split), noErr);
  ASSERT_NE(WaitForVolume(kMirror + 1), "") << "the split-off half is published";

  struct Expected {
    const char* disk;
    MVUID id;
    uint64_t state;
    int32_t level;
  } expected[] = {{"disk0", kMirror, kSecondary, 1},
                  {"disk1", kMirror, kPrimary, 1},
                  {"disk2", kMirror + 1, 0, -1}};
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.disk);
    ASSERT_TRUE(WaitUntil([&] { return MemberOffset(e.disk, e.id) >= 0; }));
    // The map engine, through the machine.
    mv_test::FakeDisk object(std::string("/dev/r") + e.disk, 64 << 20);
    TPartitionMap map(&object, nullptr);
    ASSERT_EQ(map.Open(true), 0);
    ASSERT_EQ(map.Read(false), 0);
    bool found = false;
    for (uint32_t i = 0; i < map.ReturnEntryCount(); ++i) {
      const VolumePartitionStatusRec* r = map.StatusRecordAtIndex(i);
      if (r == nullptr || r->volumeID.get() != e.id) continue;
      found = true;
      EXPECT_STREQ(r->volumeName, "Renamed");
      EXPECT_EQ(static_cast<int32_t>(r->raidLevel.get()), e.level);
      EXPECT_EQ(r->partitionState.get() & (kPrimary | kSecondary), e.state);
    }
    EXPECT_TRUE(found);
    map.Close();
    // A plain reader of the image.
    const mv_test::PlainView plain = mv_test::ReadAsPlainReader(ImageOf(e.disk));
    bool plain_found = false;
    for (const mv_test::RecordView& r : plain.layout.records) {
      if (r.volumeID == e.id) {
        plain_found = true;
        EXPECT_EQ(r.name, "Renamed");
      }
    }
    EXPECT_TRUE(plain_found);
  }
}

// A volume with a file system is mounted as it appears, like a disk's: when the
// driver publishes it as it loads (as at start-up) and when its disks are plugged in
// again. It is never offered as a blank disk.
TEST_F(DriverE2ETest, AMirrorCarryingHfsIsMountedWhenItIsPublished) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 16 * kMiB, "Mirror");
  const std::string first = WaitForVolume(kMirror);
  ASSERT_NE(first, "");
  ASSERT_EQ(machine_.Run(machine_.Resolve("/sbin/newfs_hfs"), {"-v", "Twins", "/dev/r" + first}).exit_status, 0);
  auto mounted = [&](const std::string& bsd) {
    for (const Property& m : machine_.control().Media()) {
      if (*m.Find("bsd")->AsString() == bsd) {
        return *m.Find("fs_type")->AsString() == "hfs" && !m.Find("mount_point")->AsString()->empty();
      }
    }
    return false;
  };
  auto control = [&](const char* action) {
    platform::PropertyDictionary reply;
    std::string error;
    EXPECT_EQ(machine_.control().Call("driver.control", {{"action", Property::String(action)}}, &reply, &error), 0)
        << error;
  };
  struct Case {
    const char* what;
    std::function<void()> take_down, bring_back;
  } cases[] = {
      {"the driver loads", [&] { control("unload"); }, [&] { control("load"); }},
      {"its disks are plugged in again",
       [&] {
         ASSERT_TRUE(machine_.DetachDisk("disk0"));
         ASSERT_TRUE(machine_.DetachDisk("disk1"));
       },
       [&, images = std::vector<std::string>{ImageOf("disk0"), ImageOf("disk1")}] {
         ASSERT_NE(machine_.AttachDisk(images[0], "ata0"), "");
         ASSERT_NE(machine_.AttachDisk(images[1], "ata1"), "");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.take_down();
    ASSERT_TRUE(WaitUntil([&] { return WaitForVolume(kMirror, 0).empty(); }));
    c.bring_back();
    const std::string bsd = WaitForVolume(kMirror);
    ASSERT_NE(bsd, "");
    EXPECT_TRUE(WaitUntil([&] { return mounted(bsd); })) << machine_.DaemonLog();
  }
}

// A map change that failed half way leaves the tool's undo record on the disk, which
// names the status copy to go back to. The driver takes the disk as it was and writes
// none of its own edits there until the tool has gone back and cleared the record.
TEST_F(DriverE2ETest, ADiskWithAnUnfinishedMapChangeIsLeftAloneUntilTheToolWentBack) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  auto names_on = [&](const std::string& disk, const std::string& name) {
    for (const auto& r : mv_test::ReadAsPlainReader(ImageOf(disk)).layout.records) {
      if (r.volumeID == kMirror && r.name == name) return true;
    }
    return false;
  };
  const mv_test::PlainView view = mv_test::ReadAsPlainReader(ImageOf("disk0"));
  std::string status_after_change;
  {
    // The second write into the map partition (the entries, after the undo record)
    // fails: the change stops half way.
    ASSERT_NE(machine_.AddFault({{"kind", Property::String("fail-write")},
                                 {"device", Property::String("disk0s1")},
                                 {"nth", Property::Integer(2)}}),
              0);
    mv_test::FakeDisk object("/dev/rdisk0", 64 << 20);
    mv_test::FakeVolumes volumes;
    TPartitionMap map(&object, &volumes);
    ASSERT_EQ(map.Open(false), 0);
    ASSERT_EQ(map.Read(false), 0);
    const VolumePartitionStatusRec single = Record(kSingle, -1, 0, 1, 4 * kMiB, "Single");
    ASSERT_EQ(map.AddVolumePartition(&single, true), 0);
    ASSERT_NE(map.Write(nullptr, nullptr, 0), 0);
    std::string error;
    ASSERT_EQ(machine_.control().ClearFaults(&error), 0) << error;
    // Renamed meanwhile: written on disk1, held back for disk0.
    ASSERT_EQ(driver_.ChangeVolumeNameAndInfo(kMirror, "Later", kChangeVolumeNameOnly, 0, 0), noErr);
    ASSERT_TRUE(WaitUntil([&] { return names_on("disk1", "Later"); }));
    status_after_change = ReadImage("disk0", static_cast<int64_t>(view.statusOffset), 27648);
    map.Close();
  }
  // Once a later edit reached disk1, the driver has had its chance at disk0 too.
  ASSERT_EQ(driver_.ChangeVolumeNameAndInfo(kMirror, "Later still", kChangeVolumeNameOnly, 0, 0), noErr);
  ASSERT_TRUE(WaitUntil([&] { return names_on("disk1", "Later still"); }));
  EXPECT_TRUE(ReadImage("disk0", static_cast<int64_t>(view.statusOffset), 27648) == status_after_change);
  DriverVolumeLoadedDiskListRec list{};
  ASSERT_EQ(driver_.GetVolumeLoadedDiskList(kMirror, &list), noErr);
  EXPECT_STREQ(list.bsdNames[0], "disk0") << "its member stays as it was";

  // The tool goes back to the layout before the change, and the driver's edits follow.
  mv_test::FakeDisk object("/dev/rdisk0", 64 << 20);
  mv_test::FakeVolumes volumes;
  TPartitionMap map(&object, &volumes);
  ASSERT_EQ(map.Open(false), 0);
  ASSERT_EQ(map.Read(false), 0);
  EXPECT_TRUE(map.ReturnRolledBack());
  map.Close();
  EXPECT_TRUE(WaitUntil([&] { return names_on("disk0", "Later still"); }));
}

// An edit held back for a disk a program holds open is not lost when the machine stops
// meanwhile: the program's hold ends with the daemon, and the edit is written.
TEST_F(DriverE2ETest, AnEditHeldBackForAnOpenDiskIsWrittenWhenTheMachineStops) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  auto names = [](const std::string& image, const std::string& name) {
    for (const auto& r : mv_test::ReadAsPlainReader(image).layout.records) {
      if (r.volumeID == kMirror && r.name == name) return true;
    }
    return false;
  };
  const std::string held_image = ImageOf("disk0"), other_image = ImageOf("disk1");
  auto held = platform::GetHost().raw_devices().Open("/dev/rdisk0", 2);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(driver_.ChangeVolumeNameAndInfo(kMirror, "Later", kChangeVolumeNameOnly, 0, 0), noErr);
  ASSERT_TRUE(WaitUntil([&] { return names(other_image, "Later"); }));
  EXPECT_FALSE(names(held_image, "Later")) << "held back while the disk is open";
  ASSERT_TRUE(machine_.Stop());
  EXPECT_TRUE(names(held_image, "Later"));
  held.reset();
}

TEST_F(DriverE2ETest, UnloadingTakesEveryVolumeDownAndLoadingBringsThemBack) {
  MakeVolume(kSingle, -1, {"disk0"}, 4 * kMiB, "Single");
  ASSERT_NE(WaitForVolume(kSingle), "");
  platform::PropertyDictionary reply;
  std::string error;
  ASSERT_EQ(machine_.control().Call("driver.control", {{"action", Property::String("unload")}}, &reply, &error), 0);
  EXPECT_FALSE(driver_.IsDriverRunning());
  EXPECT_FALSE(platform::GetHost().registry().GetMatchingService(Matching::ServiceMatching(kMirovaneDriverClassName)));
  ASSERT_EQ(machine_.control().Call("driver.control", {{"action", Property::String("load")}}, &reply, &error), 0);
  EXPECT_TRUE(driver_.IsDriverRunning());
  EXPECT_NE(WaitForVolume(kSingle), "");
}

}  // namespace
}  // namespace driver_testing
