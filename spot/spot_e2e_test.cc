// The real MirovaneSpot on a simulated machine: what it reports at start-up, while
// disks and volumes come and go, how it keeps its bus numbering, and how it ends.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/sim/machine_host.h"
#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"
#include "spot/object_id_tracker.h"
#include "spot/testing/spot_process.h"

namespace {

// Fields of the packed records are compared as copies (unary +): the test macros take
// references, and a reference to a packed field may be misaligned.

using platform::Property;
using platform::PropertyDictionary;
using sim::testing::TestMachine;
using sim::testing::TestMachineOptions;
using spot_testing::Ending;
using spot_testing::NameOf;
using spot_testing::SpotProcess;

// Every wait in these tests uses this limit, whether reading records, stopping the watcher or
// waiting for it to end, so one slow step fails only that step and the test does not hang.
constexpr double kWait = 20;  // seconds any single expected record may take

// The location field is passed with an explicit length, so FieldText reads no further than the
// fixed field even when it has no terminator.
std::string Location(const DiskAppearedRec& d) {
  return std::string(FieldText(reinterpret_cast<const char*>(d.deviceLocation),
                               sizeof d.deviceLocation));
}

// A record matches only when both its event type and its BSD name agree, so a disk record and a
// volume record for the same medium stay apart.
bool IsType(const SpotEventRec& r, SpotEventType type, const std::string& bsd) {
  return r.eventType == type && NameOf(r) == bsd;
}

// Returns the first match in arrival order, or null when there is none. The pointer points into
// `records` and is only good while that vector is alive and unchanged.
const SpotEventRec* Find(const std::vector<SpotEventRec>& records, SpotEventType type,
                         const std::string& bsd) {
  for (const SpotEventRec& r : records) {
    if (IsType(r, type, bsd)) return &r;
  }
  return nullptr;
}

// The machine's media: BSD name by (bus, unit) for whole disks, and each disk's
// partitions in order.
struct MediaMap {
  // Keyed by the bus name and unit used with AttachDisk, so a test can find the BSD name the
  // machine gave a disk it placed itself.
  std::map<std::pair<std::string, int64_t>, std::string> whole;
  // Keyed by the BSD name of the whole disk, with the partitions in the order Media() lists them.
  std::map<std::string, std::vector<std::pair<std::string, int64_t>>> partitions;  // bsd, size
};

// Two passes over the media list: the first learns which whole disk each image belongs to, and the
// second groups the partitions by that name. This works whatever order Media() lists whole disks
// and partitions in. A partition whose image has no whole disk falls under the empty name, because
// operator[] inserts a default entry.
MediaMap ReadMedia(TestMachine& machine) {
  MediaMap map;
  std::map<std::string, std::string> whole_by_image;
  const platform::PropertyArray media = machine.control().Media();
  for (const Property& m : media) {
    // Each medium is assumed to carry the "whole", "bus", "unit", "bsd" and "image" properties.
    // The result of Find is dereferenced without a check.
    if (*m.Find("whole")->AsBoolean()) {
      map.whole[{*m.Find("bus")->AsString(), *m.Find("unit")->AsInteger()}] =
          *m.Find("bsd")->AsString();
      whole_by_image[*m.Find("image")->AsString()] = *m.Find("bsd")->AsString();
    }
  }
  for (const Property& m : media) {
    if (!*m.Find("whole")->AsBoolean()) {
      // Each partition keeps its size, because the startup test compares it with the size in the
      // partition's disk record.
      map.partitions[whole_by_image[*m.Find("image")->AsString()]].emplace_back(
          *m.Find("bsd")->AsString(), *m.Find("size")->AsInteger());
    }
  }
  return map;
}

// An image with an Apple Partition Map and two partitions, made by GNU parted.
std::string PartitionedImage(TestMachine& machine, const std::string& name) {
  // The image is 16 MiB, enough for partitions from 1 to 6 MiB and from 6 to 12 MiB. The partition
  // map itself also shows up as a medium, which is why callers expect at least three partitions.
  const std::string path = machine.CreateImage(name, 16 << 20);
  const std::string command = "parted -s '" + path +
                              "' mklabel mac mkpart primary hfs+ 1MiB 6MiB mkpart primary hfs+ "
                              "6MiB 12MiB >/dev/null 2>&1";
  // EXPECT rather than ASSERT, so the path is returned even when parted fails; the tests that rely
  // on the partitions fail later, at their own size checks.
  EXPECT_EQ(std::system(command.c_str()), 0) << "parted must be installed";
  return path;
}

// A plain HFS volume made by hfsutils: over the whole image, or on its `partition`th
// HFS partition.
void Hformat(const std::string& image, const std::string& volume_name, int partition = 0) {
  // HOME points into a temporary directory, so any state hfsutils keeps under HOME stays out of
  // the user's home and is not shared between calls.
  platform::testing::TempDir home;
  // A `partition` of 0 adds no partition argument, so hformat formats the whole image.
  const std::string command = "HOME='" + home.path() + "' hformat -l '" + volume_name + "' '" +
                              image + "'" + (partition > 0 ? " " + std::to_string(partition) : "") +
                              " >/dev/null 2>&1";
  // Inside this void helper, ASSERT_EQ ends only Hformat, not the test. The caller goes on, and
  // its later checks are the ones that fail.
  ASSERT_EQ(std::system(command.c_str()), 0) << "hformat (hfsutils) must be installed";
}

// Marks the end of the records the watcher owes for what happened so far: a disk with
// a volume is plugged in, and its volume record (which comes after every registry and
// Disk Arbitration event sent before it) is read; then the disk goes again. Returns
// the records before the sentinel's own.
std::vector<SpotEventRec> ReadUntilSentinel(SpotProcess& spot, TestMachine& machine) {
  // The sentinel sits at scsi0 unit 6. No test that reads up to a sentinel attaches anything else
  // there.
  const std::string image = machine.CreateImage("sentinel.img", 4 << 20);
  Hformat(image, "Sentinel");
  const std::string bsd = machine.AttachDisk(image, "scsi0", 6);
  // The watcher must report the sentinel's volume. That record cannot arrive before records for
  // events sent earlier, so everything read up to it covers what came before.
  std::vector<SpotEventRec> records = spot.ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeAppeared, bsd); }, kWait);
  EXPECT_TRUE(!records.empty() && IsType(records.back(), kSpotVolumeAppeared, bsd))
      << "no volume record for the sentinel " << bsd;
  // The sentinel is detached again and its disappearance is awaited, so it does not linger for
  // later steps or take a disk name that NextDiskName would otherwise predict.
  EXPECT_TRUE(machine.DetachDisk(bsd));
  const std::vector<SpotEventRec> gone = spot.ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotDiskDisappeared, bsd); }, kWait);
  EXPECT_TRUE(!gone.empty() && IsType(gone.back(), kSpotDiskDisappeared, bsd));
  ::unlink(image.c_str());
  // Every record naming the sentinel is dropped, so callers see only the records owed for their
  // own media.
  std::erase_if(records, [&](const SpotEventRec& r) { return NameOf(r) == bsd; });
  return records;
}

// The start-up records: until every medium of the machine (but those in `skip`) has
// had its disk record, then up to a sentinel.
std::vector<SpotEventRec> ReadStartup(SpotProcess& spot, TestMachine& machine,
                                      const std::set<std::string>& skip = {}) {
  // `due` holds every medium, partitions included, so start-up is complete only once each
  // partition has had its own disk record too.
  std::set<std::string> due;
  for (const Property& m : machine.control().Media()) {
    const std::string bsd = *m.Find("bsd")->AsString();
    if (skip.count(bsd) == 0) due.insert(bsd);
  }
  // The predicate ticks names off as their disk records arrive and stops reading when none are
  // left. Records of other kinds are collected but do not count.
  std::vector<SpotEventRec> records = spot.ReadUntil(
      [&](const SpotEventRec& r) {
        if (r.eventType == kSpotDiskAppeared) due.erase(NameOf(r));
        return due.empty();
      },
      kWait);
  // gtest evaluates the streamed message only when the check fails, and `due` is then non-empty,
  // so `*due.begin()` always names an existing element.
  EXPECT_TRUE(due.empty()) << "no disk record for " << *due.begin();
  // Any volume records that follow the disk records at start-up are collected by reading on to the
  // sentinel.
  for (const SpotEventRec& r : ReadUntilSentinel(spot, machine)) records.push_back(r);
  return records;
}

class SpotE2ETest : public ::testing::Test {
 protected:
  std::unique_ptr<SpotProcess> StartSpot(TestMachine& machine) {
    // The watcher runs against this machine's root directory, where it also keeps its saved state
    // file.
    return std::make_unique<SpotProcess>(MIROVANE_SPOT_PROGRAM, machine.root());
  }
  // Ends the watcher with SIGTERM and checks that it ended well and said nothing else.
  void Stop(SpotProcess& spot, int signal = SIGTERM) {
    // Signal sends the signal and waits up to kWait for the process to end. A timeout or a death
    // by signal counts as failure, and so does a non-zero exit, any text on stderr, or any
    // malformed packet seen while reading.
    const Ending ending = spot.Signal(signal, kWait);
    EXPECT_FALSE(ending.timed_out);
    EXPECT_TRUE(ending.exited) << "ended by signal " << ending.signal;
    EXPECT_EQ(ending.status, 0);
    EXPECT_EQ(spot.ErrorOutput(), "");
    EXPECT_EQ(spot.bad_packets(), 0);
  }
  // A Disk Arbitration session of the test's own on the machine.
  platform::DiskArbitration& DiskArb(TestMachine& machine) {
    // The host and its Disk Arbitration session are created once per test and reused, so requests
    // such as rename, unmount and mount all go through one session.
    if (!host_) {
      host_ = machine.NewHost();
      EXPECT_EQ(host_->disk_arbitration().Start(), 0);
    }
    return host_->disk_arbitration();
  }
  std::unique_ptr<platform::MachineHost> host_;
};

// One expected whole-disk record: where the disk is plugged in, then the bus identity, texts, WWN
// flag and location the watcher should report.
struct DiskExpectation {
  std::string bus;
  int64_t unit;
  BusType type;
  uint32_t bus_number, id, lun;
  std::string vendor, identity;
  uint8_t wwn;
  std::string location;
};

// The machine starts with disks on ata0, ata1, scsi0 and firewire0. This test adds a USB disk, a
// SCSI disk that carries a World Wide Node Name, and a partitioned ATA disk, so all five bus kinds
// appear.
TEST_F(SpotE2ETest, DisksPresentAtStartAreReportedWithTheirBusIdentity) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  ASSERT_NE(machine.AttachDisk(machine.CreateImage("usb.img", 8 << 20), "usb0", 2), "");
  // With this property, the SCSI disk's identity text becomes the bytes of the value in hex, and
  // isWWN becomes 1.
  ASSERT_NE(machine.AttachDisk(machine.CreateImage("wwn.img", 8 << 20), "scsi0", 3,
                               {{"World Wide Node Name", Property::Integer(0x20000004CF8A1B2C)}}),
            "");
  ASSERT_NE(machine.AttachDisk(PartitionedImage(machine, "apm.img"), "ata1", 1), "");
  const MediaMap media = ReadMedia(machine);

  auto spot = StartSpot(machine);
  const std::vector<SpotEventRec> records = ReadStartup(*spot, machine);

  const std::string ata = "MIROVANE SIM-ATA v.1.0";
  // The id follows the unit for ATA, SCSI and USB. The bus number tells the two ATA channels
  // apart. The USB bus number is taken as given.
  const DiskExpectation expected[] = {
      {"ata0", 0, kBusTypeATA, 0, 0, 0, ata, "MV4200", 0, "Internal ATA Bus 0"},
      {"ata1", 0, kBusTypeATA, 1, 0, 0, ata, "MV4201", 0, "Internal ATA Bus 1"},
      {"ata1", 1, kBusTypeATA, 1, 1, 0, ata, "MV1001", 0, "Internal ATA Bus 1"},
      {"scsi0", 1, kBusTypeSCSI, 0, 1, 0, "MIROVANE SIM-SCSI v.0001", "", 0, "PCI Slot 4"},
      {"scsi0", 3, kBusTypeSCSI, 0, 3, 0, "MIROVANE SIM-SCSI v.0001", "20 00 00 04 CF 8A 1B 2C",
       1, "PCI Slot 4"},
      {"firewire0", 0, kBusTypeFireWire, 0, 0, 0, "MIROVANE SIM-1394 v.2.0",
       "00 30 E0 00 00 A0 00 00", 0, "FireWire Port"},
      {"usb0", 2, kBusTypeUSB, 0x1b, 2, 0, "MIROVANE SIM-USB v.3.0", "MV1002", 0, "USB Port"},
  };
  // Only whole-disk records are counted, so none is missing and none is reported twice; the
  // partitions are checked separately below.
  size_t whole_records = 0;
  for (const SpotEventRec& r : records) {
    if (r.eventType == kSpotDiskAppeared && r.payload.diskAppeared.isPartition == 0) {
      ++whole_records;
    }
  }
  EXPECT_EQ(whole_records, std::size(expected));

  for (const DiskExpectation& e : expected) {
    // at() throws if the machine has no disk at that bus and unit, which fails the test instead of
    // comparing against an empty name.
    const std::string bsd = media.whole.at({e.bus, e.unit});
    SCOPED_TRACE(e.bus + " unit " + std::to_string(e.unit) + " (" + bsd + ")");
    const SpotEventRec* r = Find(records, kSpotDiskAppeared, bsd);
    ASSERT_NE(r, nullptr);
    const DiskAppearedRec& d = r->payload.diskAppeared;
    // The unary + copies each packed field before the macro takes a reference to it.
    EXPECT_EQ(+d.isPartition, 0);
    EXPECT_EQ(+d.ident.busType, e.type);
    EXPECT_EQ(+d.ident.busNumber, e.bus_number);
    EXPECT_EQ(+d.ident.id, e.id);
    EXPECT_EQ(+d.ident.lun, e.lun);
    EXPECT_EQ(FieldText(d.vendorText), e.vendor);
    EXPECT_EQ(FieldText(d.identityText), e.identity);
    EXPECT_EQ(+d.isWWN, e.wwn);
    EXPECT_EQ(Location(d), e.location);
    // Every simulated disk reports 512-byte blocks.
    EXPECT_EQ(+d.blockSize, 512u);
    EXPECT_GT(+d.size, 0u);
  }

  // The partitions of the partitioned disk, with the disk's bus type and location only.
  const std::string apm = media.whole.at({"ata1", 1});
  // The partition map itself is listed as a partition, so two HFS partitions make at least three.
  ASSERT_GE(media.partitions.at(apm).size(), 3u) << "the map and two partitions";
  for (const auto& [bsd, size] : media.partitions.at(apm)) {
    SCOPED_TRACE(bsd);
    const SpotEventRec* r = Find(records, kSpotDiskAppeared, bsd);
    ASSERT_NE(r, nullptr);
    const DiskAppearedRec& p = r->payload.diskAppeared;
    // A partition takes only the bus type and location from its disk. Its bus number and id are 0,
    // even though the disk is ATA bus 1, id 1, and both text fields are empty.
    EXPECT_EQ(+p.isPartition, 1);
    // A partition's size is compared with the size the machine lists for that medium.
    EXPECT_EQ(+p.size, static_cast<uint64_t>(size));
    EXPECT_EQ(+p.ident.busType, kBusTypeATA);
    EXPECT_EQ(+p.ident.busNumber, 0u);
    EXPECT_EQ(+p.ident.id, 0u);
    EXPECT_EQ(+p.vendorText[0], 0);
    EXPECT_EQ(+p.identityText[0], 0);
    EXPECT_EQ(Location(p), "Internal ATA Bus 1");
  }
  Stop(*spot);
}

TEST_F(SpotE2ETest, EjectableMediaAreIgnoredAndUnsupportedOnesOnlyReportedWhenTheyGo) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  // An ejectable medium is never reported, neither at start-up nor when it goes.
  const std::string ejectable =
      machine.AttachDisk(machine.CreateImage("cd.img", 4 << 20), "usb0", 4,
                         {{"Ejectable", Property::Boolean(true)}});
  // A medium on an unsupported interconnect gets no record while it is present; only its removal
  // is reported.
  const std::string unsupported =
      machine.AttachDisk(machine.CreateImage("virtual.img", 4 << 20), "scsi0", 5,
                         {{"Physical Interconnect", Property::String("Virtual Interface")}});
  ASSERT_NE(ejectable, "");
  ASSERT_NE(unsupported, "");

  auto spot = StartSpot(machine);
  // Both media are left out of `due`, because they never get a disk record and waiting for them
  // would only run into the time limit.
  for (const SpotEventRec& r : ReadStartup(*spot, machine, {ejectable, unsupported})) {
    EXPECT_NE(NameOf(r), ejectable) << "type " << r.eventType;
    EXPECT_NE(NameOf(r), unsupported) << "type " << r.eventType;
  }

  ASSERT_TRUE(machine.DetachDisk(unsupported));
  const std::vector<SpotEventRec> gone = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotDiskDisappeared, unsupported); }, kWait);
  ASSERT_FALSE(gone.empty());
  ASSERT_TRUE(IsType(gone.back(), kSpotDiskDisappeared, unsupported));
  // The disappearance record carries its size in the diskAppeared layout of the payload: the 4 MiB
  // the image was created with.
  EXPECT_EQ(+gone.back().payload.diskAppeared.size, 4u << 20);

  ASSERT_TRUE(machine.DetachDisk(ejectable));
  // The ejectable medium goes without a record; reading to a sentinel confirms nothing about it
  // arrived.
  for (const SpotEventRec& r : ReadUntilSentinel(*spot, machine)) {
    EXPECT_NE(NameOf(r), ejectable) << "type " << r.eventType;
  }
  Stop(*spot);
}

// Hot-plugging reports the whole disk before its partitions. On removal, the partitions come first
// and the whole disk last.
TEST_F(SpotE2ETest, HotPluggedDisksAreReportedInOrder) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  auto spot = StartSpot(machine);
  (void)ReadStartup(*spot, machine);

  const std::string image = PartitionedImage(machine, "hot.img");
  // firewire0 already has unit 0, so this disk is the bus's second one.
  const std::string bsd = machine.AttachDisk(image, "firewire0", 1);
  ASSERT_NE(bsd, "");
  // The machine decides the partition order, and that order is what the watcher's records must
  // follow.
  const std::vector<std::pair<std::string, int64_t>> partitions = ReadMedia(machine).partitions[bsd];
  ASSERT_GE(partitions.size(), 3u);

  std::vector<std::string> appeared;
  // Reading stops at the disk record of the last partition, so every earlier appearance should
  // already be in the list.
  const std::string last = partitions.back().first;
  for (const SpotEventRec& r :
       spot->ReadUntil([&](const SpotEventRec& r) { return IsType(r, kSpotDiskAppeared, last); },
                       kWait)) {
    if (r.eventType == kSpotDiskAppeared) appeared.push_back(NameOf(r));
    if (IsType(r, kSpotDiskAppeared, bsd)) {
      EXPECT_EQ(+r.payload.diskAppeared.ident.busType, kBusTypeFireWire);
      EXPECT_EQ(+r.payload.diskAppeared.ident.id, 1u) << "the second FireWire disk";
      // Unit 0 on firewire0 reports "00 30 E0 00 00 A0 00 00"; this disk differs only in the last
      // byte.
      EXPECT_EQ(FieldText(r.payload.diskAppeared.identityText), "00 30 E0 00 00 A0 00 01");
    }
  }
  std::vector<std::string> expected = {bsd};
  for (const auto& p : partitions) expected.push_back(p.first);
  EXPECT_EQ(appeared, expected) << "the disk first, then its partitions in order";

  ASSERT_TRUE(machine.DetachDisk(bsd));
  std::vector<std::string> disappeared;
  for (const SpotEventRec& r :
       spot->ReadUntil([&](const SpotEventRec& r) { return IsType(r, kSpotDiskDisappeared, bsd); },
                       kWait)) {
    if (r.eventType == kSpotDiskDisappeared) disappeared.push_back(NameOf(r));
  }
  ASSERT_FALSE(disappeared.empty());
  EXPECT_EQ(disappeared.back(), bsd) << "the partitions go before their disk";
  // Among the partitions, the order of removal is not checked: both lists are sorted and compared
  // as sets. The only order required is that the whole disk comes last, which was checked just
  // above.
  std::sort(expected.begin(), expected.end());
  std::sort(disappeared.begin(), disappeared.end());
  EXPECT_EQ(disappeared, expected);
  Stop(*spot);
}

// One volume is followed through a mount, a rename, an unmount and a new mount. The rename and the
// unmount are both reported as VolumeChanged records.
TEST_F(SpotE2ETest, AMountedVolumeIsReportedRenamedUnmountedAndMountedAgain) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  auto spot = StartSpot(machine);
  (void)ReadStartup(*spot, machine);

  // A real HFS volume made by hfsutils, plugged in while the watcher runs: the disk
  // record comes first, then Disk Arbitration's mount.
  const std::string image = machine.CreateImage("plain.img", 8 << 20);
  Hformat(image, "Plain");
  const std::string bsd = machine.AttachDisk(image, "ata1", 1);
  ASSERT_NE(bsd, "");
  std::vector<SpotEventRec> records = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeAppeared, bsd); }, kWait);
  ASSERT_GE(records.size(), 2u);
  // The record just before the volume's must be the same medium's disk record: the disk is
  // reported first, then the volume Disk Arbitration mounted on it.
  EXPECT_TRUE(IsType(records[records.size() - 2], kSpotDiskAppeared, bsd));
  const VolumeAppearedRec& v = records.back().payload.volumeAppeared;
  ASSERT_TRUE(IsType(records.back(), kSpotVolumeAppeared, bsd));
  // A volume ID of 0 marks a volume that is not on RAID.
  EXPECT_EQ(+v.volumeID, 0u);
  EXPECT_EQ(FieldText(v.volumeName), "Plain");
  // Mount points are reported in root-directory form, with a trailing slash.
  EXPECT_EQ(FieldText(v.mountPoint), "/Volumes/Plain/");
  EXPECT_EQ(+v.format, kVolumeFormatHFSPlus) << "plain HFS counts as HFS Plus";
  EXPECT_EQ(+v.journaled, 0);
  EXPECT_EQ(+v.bootable, 0);
  EXPECT_EQ(+v.size, 8u << 20);

  platform::DiskArbitration& da = DiskArb(machine);
  // A rename through Disk Arbitration arrives as a VolumeChanged record carrying the new name and
  // a mount point that follows the name.
  ASSERT_EQ(da.RequestDiskChange(bsd, "Renamed", 0), 0);
  records = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeChanged, bsd); }, kWait);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(IsType(records.back(), kSpotVolumeChanged, bsd));
  EXPECT_EQ(FieldText(records.back().payload.volumeChanged.volumeName), "Renamed");
  EXPECT_EQ(FieldText(records.back().payload.volumeChanged.mountPoint), "/Volumes/Renamed/");
  EXPECT_EQ(+records.back().payload.volumeChanged.format, kVolumeFormatHFSPlus);
  EXPECT_EQ(+records.back().payload.volumeChanged.size, 8u << 20);

  // An unmount is also reported as VolumeChanged: the name stays and the mount point becomes
  // empty.
  ASSERT_EQ(da.RequestUnmount(bsd, 0), 0);
  records = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeChanged, bsd); }, kWait);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(IsType(records.back(), kSpotVolumeChanged, bsd));
  EXPECT_EQ(FieldText(records.back().payload.volumeChanged.volumeName), "Renamed");
  EXPECT_EQ(FieldText(records.back().payload.volumeChanged.mountPoint), "");

  // Mounting again yields a new VolumeAppeared record, mounted at the path of the renamed volume.
  ASSERT_EQ(da.RequestMount(bsd), 0);
  records = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeAppeared, bsd); }, kWait);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(IsType(records.back(), kSpotVolumeAppeared, bsd));
  EXPECT_EQ(FieldText(records.back().payload.volumeAppeared.mountPoint), "/Volumes/Renamed/");
  Stop(*spot);
}

// For a volume already mounted at start-up, the test only requires that its disk record arrives
// somewhere before the volume record, not directly before it.
TEST_F(SpotE2ETest, VolumesPresentAtStartAreReportedAfterTheirDisks) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  const std::string image = machine.CreateImage("early.img", 8 << 20);
  Hformat(image, "Early");
  const std::string bsd = machine.AttachDisk(image, "usb0", 3);
  ASSERT_NE(bsd, "");

  auto spot = StartSpot(machine);
  const std::vector<SpotEventRec> records = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeAppeared, bsd); }, kWait);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(IsType(records.back(), kSpotVolumeAppeared, bsd));
  EXPECT_NE(Find(records, kSpotDiskAppeared, bsd), nullptr);
  EXPECT_EQ(FieldText(records.back().payload.volumeAppeared.mountPoint), "/Volumes/Early/");
  EXPECT_EQ(FieldText(records.back().payload.volumeAppeared.volumeName), "Early");
  Stop(*spot);
}

TEST_F(SpotE2ETest, AJournaledHFSXVolumeReadsAsHFSXJournaled) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  const std::string bsd = machine.AttachDisk(machine.CreateImage("hfsx.img", 16 << 20), "ata1", 1);
  ASSERT_NE(bsd, "");
  // Resolve maps the path into the machine's root; the tool must be present there and executable.
  const std::string newfs = machine.Resolve("/sbin/newfs_hfs");
  ASSERT_EQ(::access(newfs.c_str(), X_OK), 0) << "the stand-in newfs_hfs is installed";
  const sim::testing::RunResult made =
      machine.Run(newfs, {"-s", "-J", "-v", "Cased", "/dev/r" + bsd});
  ASSERT_EQ(made.exit_status, 0) << made.err;

  auto spot = StartSpot(machine);
  (void)ReadStartup(*spot, machine);
  ASSERT_EQ(DiskArb(machine).RequestMount(bsd), 0);
  const std::vector<SpotEventRec> records = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeAppeared, bsd); }, kWait);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(IsType(records.back(), kSpotVolumeAppeared, bsd));
  const VolumeAppearedRec& v = records.back().payload.volumeAppeared;
  EXPECT_EQ(FieldText(v.volumeName), "Cased");
  EXPECT_EQ(+v.format, kVolumeFormatHFSX);
  EXPECT_EQ(+v.journaled, 1);
  // The record reports HFSX, journaled and not bootable.
  EXPECT_EQ(+v.bootable, 0) << "an HFSX volume never starts the machine";
  Stop(*spot);
}

TEST_F(SpotE2ETest, ARAIDVolumeIsReportedByItsIdentityNotAsADisk) {
  // The machine is not started yet, so the SCSI disk's image file can be formatted before the
  // machine uses it.
  TestMachineOptions options;
  options.start = false;
  TestMachine machine(options);
  Hformat(machine.Resolve("/disks/disk-3.img"), "Mirror");  // the SCSI disk
  ASSERT_TRUE(machine.Start());
  // On the default machine, scsi0 unit 1 is the disk whose image was just formatted.
  const std::string bsd = ReadMedia(machine).whole.at({"scsi0", 1});
  std::string error;
  // This property on the medium makes the watcher treat the medium as a RAID volume: it reports
  // only the volume, carrying this identity, and no disk record.
  ASSERT_EQ(machine.control().SetProperty(bsd, "Mirovane Volume ID",
                                          Property::Integer(0x00000104A2B3C4D5), &error),
            0)
      << error;

  auto spot = StartSpot(machine);
  const std::vector<SpotEventRec> records = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeAppeared, bsd); }, kWait);
  ASSERT_FALSE(records.empty());
  ASSERT_TRUE(IsType(records.back(), kSpotVolumeAppeared, bsd));
  EXPECT_EQ(Find(records, kSpotDiskAppeared, bsd), nullptr) << "a RAID volume is no disk";
  const VolumeAppearedRec& v = records.back().payload.volumeAppeared;
  EXPECT_EQ(+v.volumeID, 0x00000104A2B3C4D5u);
  EXPECT_EQ(FieldText(v.volumeName), "Mirror");
  EXPECT_EQ(FieldText(v.mountPoint), "/Volumes/Mirror/");

  // On a supported bus, its going is reported.
  ASSERT_TRUE(machine.DetachDisk(bsd));
  const std::vector<SpotEventRec> gone = spot->ReadUntil(
      [&](const SpotEventRec& r) { return IsType(r, kSpotDiskDisappeared, bsd); }, kWait);
  ASSERT_FALSE(gone.empty());
  EXPECT_TRUE(IsType(gone.back(), kSpotDiskDisappeared, bsd));
  Stop(*spot);
}

// --- Disk Arbitration before the registry ----------------------------------------------

// The BSD name the machine gives the next disk plugged in: the lowest free number.
std::string NextDiskName(TestMachine& machine) {
  // Both whole disks and partitions are collected. Partition names such as "disk3s1" never equal a
  // plain "diskN", so only whole-disk names decide the result.
  std::set<std::string> taken;
  for (const Property& m : machine.control().Media()) taken.insert(*m.Find("bsd")->AsString());
  int n = 0;
  while (taken.count("disk" + std::to_string(n)) != 0) ++n;
  return "disk" + std::to_string(n);
}

// The medium of `disk` (it or one of its partitions) that carries a volume, with its
// size and mount point as the machine has them.
struct MountedVolume {
  std::string bsd;
  int64_t size = 0;
  std::string mount_point;
};
// Takes the first medium of `disk`, the whole disk or one whose name starts with the disk's name
// plus "s", that has a file system type. Returns an empty `bsd` when none has one. The prefix test
// keeps "disk10s1" from counting as a partition of "disk1".
MountedVolume VolumeOn(TestMachine& machine, const std::string& disk) {
  for (const Property& m : machine.control().Media()) {
    const std::string bsd = *m.Find("bsd")->AsString();
    if ((bsd == disk || bsd.starts_with(disk + "s")) && !m.Find("fs_type")->AsString()->empty()) {
      return {bsd, *m.Find("size")->AsInteger(), *m.Find("mount_point")->AsString()};
    }
  }
  return {};
}

// Registry notifications for the disk are held, so Disk Arbitration's report of the mounted volume
// reaches the watcher first. The watcher must not report it until the registry speaks, and then it
// reports it in full.
TEST_F(SpotE2ETest, AVolumeDiskArbitrationReportsFirstIsRecordedOnceTheRegistryFollows) {
  struct Case {
    const char* what;
    const char* image;
    const char* bus;
    int64_t unit;
    bool partitioned;      // an HFS partition on a mapped disk, else HFS on the whole disk
    uint64_t raid_id;      // "Mirovane Volume ID" of the volume's medium, 0 for none
    const char* name;
  } cases[] = {
      {"a partition of a disk", "late.img", "ata1", 1, true, 0, "Late"},
      {"a RAID volume", "raid.img", "scsi0", 2, false, 0x00000107F00DCAFE, "Mirror"},
  };
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  auto spot = StartSpot(machine);
  (void)ReadStartup(*spot, machine);

  // Each case plugs in its own marker on the next free usb0 unit, starting at 5, so the markers
  // never collide with one another.
  int marker_unit = 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string image =
        c.partitioned ? PartitionedImage(machine, c.image) : machine.CreateImage(c.image, 8 << 20);
    // For the partitioned image, the volume goes onto partition 1. For the whole-disk case,
    // partition 0 formats the whole image.
    Hformat(image, c.name, c.partitioned ? 1 : 0);
    // The registry keeps quiet about the new disk and its partitions; Disk
    // Arbitration mounts the volume and tells the watcher.
    const std::string disk = NextDiskName(machine);
    // The hold must be in place before the attach, so it needs the name the machine will give the
    // disk. The ASSERT on the attach confirms that prediction. A zero handle means the hold could
    // not be set.
    const int64_t hold = machine.HoldRegistryNotifications(disk);
    ASSERT_NE(hold, 0);
    ASSERT_EQ(machine.AttachDisk(image, c.bus, c.unit), disk);
    const MountedVolume volume = VolumeOn(machine, disk);
    ASSERT_NE(volume.bsd, "") << "the machine found no volume on " << disk;
    if (c.raid_id != 0) {
      // The volume's own medium carries its identity, as the driver publishes it.
      std::string error;
      ASSERT_EQ(machine.control().SetProperty(volume.bsd, "Mirovane Volume ID",
                                              Property::Integer(static_cast<int64_t>(c.raid_id)),
                                              &error),
                0)
          << error;
    }
    EXPECT_EQ(volume.mount_point, std::string("/Volumes/") + c.name) << "Disk Arbitration mounted it";
    // A positive count shows the hold really held back at least one notification; otherwise the
    // ordering this test checks would not have been set up.
    EXPECT_GT(machine.FaultFired(hold), 0);

    // A disk plugged in after it reaches the watcher on the same connection, after
    // Disk Arbitration's report: once its record is in, the report has been handled.
    const std::string marker = machine.AttachDisk(
        machine.CreateImage("marker-" + std::string(c.image), 4 << 20), "usb0", marker_unit++);
    ASSERT_NE(marker, "");
    // The marker's disk record reaches the watcher on the same connection after Disk Arbitration's
    // report, so once it has been read the report has been dealt with. No record in `before` may
    // name the held disk or its partitions.
    const std::vector<SpotEventRec> before = spot->ReadUntil(
        [&](const SpotEventRec& r) { return IsType(r, kSpotDiskAppeared, marker); }, kWait);
    ASSERT_FALSE(before.empty());
    ASSERT_TRUE(IsType(before.back(), kSpotDiskAppeared, marker));
    for (const SpotEventRec& r : before) {
      EXPECT_FALSE(NameOf(r) == disk || NameOf(r).starts_with(disk + "s"))
          << "type " << r.eventType << " for " << NameOf(r) << " before the registry spoke";
    }

    // The registry speaks: the volume's record follows at once.
    ASSERT_TRUE(machine.ReleaseRegistryNotifications(disk));
    const std::vector<SpotEventRec> records = spot->ReadUntil(
        [&](const SpotEventRec& r) { return IsType(r, kSpotVolumeAppeared, volume.bsd); }, kWait);
    ASSERT_FALSE(records.empty());
    ASSERT_TRUE(IsType(records.back(), kSpotVolumeAppeared, volume.bsd));
    if (c.raid_id != 0) {
      // For RAID, the volume's medium gets no disk record. For the partition case, the partition's
      // record comes directly before the volume's, and the whole disk was reported as well.
      EXPECT_EQ(Find(records, kSpotDiskAppeared, volume.bsd), nullptr) << "a RAID volume is no disk";
    } else {
      ASSERT_GE(records.size(), 2u);
      EXPECT_TRUE(IsType(records[records.size() - 2], kSpotDiskAppeared, volume.bsd))
          << "the medium's record, then its volume's";
      EXPECT_NE(Find(records, kSpotDiskAppeared, disk), nullptr);
    }
    const VolumeAppearedRec& v = records.back().payload.volumeAppeared;
    EXPECT_EQ(+v.volumeID, c.raid_id);
    EXPECT_EQ(FieldText(v.volumeName), c.name);
    // The machine lists the mount point without a trailing slash, but the record always carries
    // the slash.
    EXPECT_EQ(FieldText(v.mountPoint), std::string("/Volumes/") + c.name + "/")
        << "the root-directory form, whichever notification came first";
    EXPECT_EQ(+v.format, kVolumeFormatHFSPlus);
    EXPECT_EQ(+v.journaled, 0);
    // The record's size must match the size the machine lists for the medium that carries the
    // volume.
    EXPECT_EQ(+v.size, static_cast<uint64_t>(volume.size));
  }
  Stop(*spot);
}

// --- Bus numbering kept between runs ---------------------------------------------------

// The FireWire disk number of `bsd` in a run of the watcher.
uint32_t FireWireIdOf(const std::vector<SpotEventRec>& records, const std::string& bsd) {
  // Returns all ones when the disk has no record, a value no test expects, so the caller's
  // comparison fails as well as this check.
  const SpotEventRec* r = Find(records, kSpotDiskAppeared, bsd);
  EXPECT_NE(r, nullptr) << bsd;
  return r != nullptr ? r->payload.diskAppeared.ident.id : 0xFFFFFFFF;
}

// The first run numbers the two FireWire disks 0 and 1 and saves that numbering when it stops.
// After the first disk is removed, the second must keep number 1 in the next run. The second run
// is ended with SIGINT, which must also give a clean exit.
TEST_F(SpotE2ETest, BusNumberingSurvivesARestartThroughTheSavedFile) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  const std::string first = ReadMedia(machine).whole.at({"firewire0", 0});
  {
    auto spot = StartSpot(machine);
    EXPECT_EQ(FireWireIdOf(ReadStartup(*spot, machine), first), 0u);
    const std::string second = machine.AttachDisk(machine.CreateImage("fw2.img", 4 << 20),
                                                  "firewire0", 1);
    const std::vector<SpotEventRec> records = spot->ReadUntil(
        [&](const SpotEventRec& r) { return IsType(r, kSpotDiskAppeared, second); }, kWait);
    EXPECT_EQ(FireWireIdOf(records, second), 1u);
    Stop(*spot);
  }
  struct stat st {};
  const std::string saved = machine.Resolve(kSavedStatePath);
  ASSERT_EQ(::lstat(saved.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // The saved file must be a regular file with mode 0600 and no other permission bits.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // Five buses (SCSI, two ATA channels, FireWire, USB) and two FireWire disks.
  EXPECT_EQ(st.st_size, static_cast<off_t>(8 + 5 * sizeof(BusRec) + 2 * sizeof(FireWireDiskRec)));

  // Without the first disk, a fresh numbering would make the second disk 0.
  ASSERT_TRUE(machine.DetachDisk(first));
  const std::string second = ReadMedia(machine).whole.at({"firewire0", 1});
  auto spot = StartSpot(machine);
  EXPECT_EQ(FireWireIdOf(ReadStartup(*spot, machine), second), 1u);
  Stop(*spot, SIGINT);
}

// Writes a saved file that gives the machine's FireWire disk (unit 0) number 7, with
// `damage` applied to it.
std::string SavedFileGivingSeven(TestMachine& machine, bool damaged) {
  std::string image;
  // The damaged file also raises the header's second field from 1 to 2, matching its extra disk
  // record.
  SavedStateHeader header{1, damaged ? 2u : 1u};
  image.append(reinterpret_cast<const char*>(&header), sizeof header);
  BusRec bus{};
  bus.busType = kBusTypeFireWire;
  const std::string path = "IOService:/pci@f4000000/firewire@e";
  std::memcpy(bus.path, path.data(), path.size());
  image.append(reinterpret_cast<const char*>(&bus), sizeof bus);
  // This GUID matches the identity text the machine's unit 0 on firewire0 reports, so the saved
  // number 7 applies to that disk.
  const FireWireDiskRec disk{0x0030e00000a00000, 0, 7};
  image.append(reinterpret_cast<const char*>(&disk), sizeof disk);
  if (damaged) {
    const FireWireDiskRec bad{0, 0, 1};  // a GUID of 0 never belongs in the file
    image.append(reinterpret_cast<const char*>(&bad), sizeof bad);
  }
  EXPECT_TRUE(platform::testing::WriteFile(machine.Resolve(kSavedStatePath), image));
  return image;
}

TEST_F(SpotE2ETest, ADamagedSavedFileIsDiscardedAndAPlausibleOneTaken) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  const std::string firewire = ReadMedia(machine).whole.at({"firewire0", 0});
  // The file is rewritten before each run, so every run sees exactly the file under test. The
  // third run shows that after a damaged file was thrown away, a plausible one is used again.
  for (bool damaged : {false, true, false}) {
    SCOPED_TRACE(damaged ? "damaged" : "plausible");
    SavedFileGivingSeven(machine, damaged);
    auto spot = StartSpot(machine);
    // A damaged file is thrown away whole, so the disk falls back to a fresh number, 0. A
    // plausible file keeps number 7.
    EXPECT_EQ(FireWireIdOf(ReadStartup(*spot, machine), firewire), damaged ? 0u : 7u);
    Stop(*spot);
  }
  // Garbage is discarded just the same, and replaced by a good file.
  ASSERT_TRUE(platform::testing::WriteFile(machine.Resolve(kSavedStatePath),
                                           std::string(600, '\xFF')));
  auto spot = StartSpot(machine);
  // After 600 bytes of 0xFF, the numbering also starts fresh.
  EXPECT_EQ(FireWireIdOf(ReadStartup(*spot, machine), firewire), 0u);
  Stop(*spot);
  // The watcher then writes a good file of its own: the 8 bytes, five bus records and one record
  // for the single FireWire disk.
  EXPECT_EQ(platform::testing::ReadFile(machine.Resolve(kSavedStatePath)).size(),
            8 + 5 * sizeof(BusRec) + sizeof(FireWireDiskRec));
}

TEST_F(SpotE2ETest, ALinkPlantedAtTheSavedFileIsNeitherFollowedNorOverwritten) {
  TestMachine machine;
  ASSERT_TRUE(machine.up());
  platform::testing::TempDir elsewhere;
  const std::string victim = elsewhere.Sub("precious");
  ASSERT_TRUE(platform::testing::WriteFile(victim, "keep me"));
  const std::string saved = machine.Resolve(kSavedStatePath);
  // A symbolic link now stands where the saved file belongs, pointing at a file outside the
  // machine.
  ASSERT_EQ(::symlink(victim.c_str(), saved.c_str()), 0);

  auto spot = StartSpot(machine);
  // Start-up must still produce records, so the link neither stops the watcher nor keeps it from
  // running.
  EXPECT_FALSE(ReadStartup(*spot, machine).empty());
  Stop(*spot);
  // The file the link pointed at is unchanged, and lstat shows a regular file at the path, so the
  // link was replaced rather than written through.
  EXPECT_EQ(platform::testing::ReadFile(victim), "keep me");
  struct stat st {};
  ASSERT_EQ(::lstat(saved.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link gave way to the watcher's own file";
}

TEST_F(SpotE2ETest, WithoutAMachineRootTheWatcherRefusesToStartAndWritesNoRecord) {
  // An empty root, "/" and a relative path are all refused.
  for (const char* root : {"", "/", "relative"}) {
    SpotProcess spot(MIROVANE_SPOT_PROGRAM, root);
    const Ending ending = spot.Wait(kWait);
    ASSERT_FALSE(ending.timed_out) << root;
    EXPECT_TRUE(ending.exited) << root;
    // Each refusal ends with status 1, sends no record, and writes a message starting
    // "MirovaneSpot: " to stderr.
    EXPECT_EQ(ending.status, 1) << root;
    EXPECT_FALSE(spot.Next(0).has_value()) << root;
    EXPECT_NE(spot.ErrorOutput().find("MirovaneSpot: "), std::string::npos) << root;
  }
}

// With the machine never started, there is no daemon to talk to. The watcher must end with status
// 1, send no record and, unlike a refused root, write nothing to stderr.
TEST_F(SpotE2ETest, WithoutADaemonTheWatcherEndsWithOneAndWritesNothing) {
  TestMachineOptions options;
  options.start = false;
  TestMachine machine(options);
  auto spot = StartSpot(machine);
  const Ending ending = spot->Wait(kWait);
  ASSERT_FALSE(ending.timed_out);
  EXPECT_TRUE(ending.exited);
  EXPECT_EQ(ending.status, 1);
  EXPECT_FALSE(spot->Next(0).has_value()) << "no record";
  EXPECT_EQ(spot->ErrorOutput(), "");
}

}  // namespace
