/*
 * Tests the object ID tracker against a fake host and a fake registry: how buses are numbered on a
 * first scan, how FireWire disk numbers are given out, and how numbers survive a restart through
 * the saved file. A tracker's destructor writes that file whenever it holds tables, and the next
 * tracker's Initialize reads it back. Tests therefore either let a scoped tracker die to save, or
 * call DiscardTables first so the file on disk stays as the test wrote it. SavedFileTest adds two
 * ATA buses whose file numbering differs from registry order, so a test can tell whether a file
 * was taken or discarded.
 */
#include "spot/object_id_tracker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"
#include "spot/testing/notifying_registry.h"

namespace {

using platform::Property;
using platform::RegistryEntry;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Zero-initialising the record leaves the rest of the path field NUL, so any path shorter than the
// field stays terminated. A path as long as the field fills it with no terminator.
BusRec MakeBus(BusType type, uint32_t number, const std::string& path) {
  BusRec bus{};
  bus.busType = type;
  bus.busNumber = number;
  std::memcpy(bus.path, path.data(), std::min(path.size(), sizeof bus.path));
  return bus;
}

// A saved-state image as the tracker writes it.
std::string Image(const std::vector<BusRec>& buses, const std::vector<FireWireDiskRec>& disks) {
  // Builds the same layout as SerializeTables, a header and then the records. It keeps the given
  // order and filters nothing, so tests can also write files the loader must reject.
  SavedStateHeader header{static_cast<uint32_t>(buses.size()),
                          static_cast<uint32_t>(disks.size())};
  std::string image(reinterpret_cast<const char*>(&header), sizeof header);
  for (const BusRec& bus : buses) image.append(reinterpret_cast<const char*>(&bus), sizeof bus);
  for (const FireWireDiskRec& disk : disks) {
    image.append(reinterpret_cast<const char*>(&disk), sizeof disk);
  }
  return image;
}

// A machine: a platform entry with buses below it, as the service plane shows them.
class TrackerTest : public ::testing::Test {
 protected:
  // Every entry added below hangs from the PCI bridge, which hangs from the platform entry.
  // Neither of those two carries a device_type, so neither becomes a bus.
  TrackerTest() {
    host_.SetRegistry(&registry_);
    platform_ = registry_.Add({}, "IOPlatformExpertDevice", "PowerMac3,6");
    pci_ = registry_.Add(platform_, "IOPCIBridge", "pci@f2000000");
  }

  RegistryEntry Bus(RegistryEntry parent, const std::string& name, const std::string& type) {
    return registry_.Add(parent, "IOService", name, {{"device_type", Property::String(type)}});
  }
  RegistryEntry Channel(RegistryEntry controller, const std::string& name, int channel) {
    return registry_.Add(controller, "IOATAController", name,
                         {{"Channel", Property::Integer(channel)}});
  }
  RegistryEntry Disk(RegistryEntry parent, const std::string& name) {
    return registry_.Add(parent, "IOBlockStorageDevice", name);
  }
  std::string PathOf(RegistryEntry entry) {
    return registry_.GetPath(entry, platform::Plane::kService).value_or("");
  }
  // The bus number the tracker gives the bus of `type` above `entry`; -1 for none.
  static int64_t NumberAbove(TObjectIDTracker& tracker, BusType type, RegistryEntry entry) {
    // 99 is not a value the tracker would return here, so a miss that left the output untouched
    // would fail the check below.
    uint32_t number = 99;
    if (!tracker.FindBusID(type, entry, &number)) {
      EXPECT_EQ(number, 0u) << "a miss stores 0";
      return -1;
    }
    return number;
  }
  std::string SavedPath() { return host_.Resolve(kSavedStatePath); }

  platform::testing::FakeHost host_;
  spot_testing::NotifyingRegistry registry_;
  RegistryEntry platform_, pci_;
};

// Five entries have a bus device_type: ata0, scsi, ata1, firewire and usb. The k2-sata-root and
// mac-io entries do not, so they get no number. ATA numbers follow registry order, so ata0 gets 0
// and ata1 gets 1, while SCSI, FireWire and USB each start again at 0.
TEST_F(TrackerTest, FirstStartNumbersEachBusTypeFromZeroInRegistryOrder) {
  const RegistryEntry ata0 = Bus(pci_, "ata-4@1f000", "ata");
  const RegistryEntry scsi = Bus(pci_, "pci1000,f@4", "scsi-2");
  const RegistryEntry ata1 = Bus(pci_, "ata-6@d", "ata");
  // device_type may also be data, as the firmware stores it.
  const RegistryEntry firewire = registry_.Add(
      pci_, "IOService", "firewire@e", {{"device_type", Property::Data("ieee1394\0", 9)}});
  const RegistryEntry usb = Bus(pci_, "usb@18", "usb");
  const RegistryEntry sata = Bus(pci_, "k2-sata-root@c", "k2-sata-root");
  const RegistryEntry nothing = Bus(pci_, "mac-io@17", "mac-io");

  TObjectIDTracker tracker;
  ASSERT_EQ(tracker.Initialize(), 0);

  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(ata0, "disk@0")), 0);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(ata1, "disk@0")), 1);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeSCSI, Disk(scsi, "disk@2")), 0);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeFireWire, Disk(firewire, "node@0")), 0);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeUSB, Disk(usb, "hub@1")), 0);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(sata, "disk@0")), -1) << "k2-sata is no bus";
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, nothing), -1);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeSCSI, Disk(ata0, "disk@1")), -1) << "type must match";
  // An object counts as being on a bus when it is the bus entry itself, not only when it lies
  // below it.
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, ata1), 1) << "the bus itself is on the bus";

  // Five records, matching the five bus entries. The next ATA number is 2 because two ATA buses
  // have been numbered.
  ASSERT_EQ(tracker.ReturnBusCount(), 5u);
  EXPECT_EQ(FieldText(tracker.ReturnBusRecords()[0].path), PathOf(ata0));
  EXPECT_EQ(tracker.ReturnNextBusNumber(kBusTypeATA), 2u);
  EXPECT_EQ(tracker.ReturnNextBusNumber(kBusTypeSCSI), 1u);
}

// "ata@1" is a text prefix of "ata@10". The tracker must therefore require a '/' right after the
// bus path, or the sibling's disk would wrongly be placed on bus 0.
TEST_F(TrackerTest, AnObjectIsOnABusOnlyWhenItsPathContinuesWithASlash) {
  const RegistryEntry bus = Bus(pci_, "ata@1", "ata");
  const RegistryEntry sibling = registry_.Add(pci_, "IOService", "ata@10");  // no device_type
  TObjectIDTracker tracker;
  ASSERT_EQ(tracker.Initialize(), 0);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(bus, "disk@0")), 0);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(sibling, "disk@0")), -1);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, sibling), -1);
}

// A controller whose children carry a Channel property is replaced by those channels. Channel 0
// takes the controller's place as number 0 and channel 1 becomes 1, which pushes the second
// controller from 1 to 2. SCSI numbering is unaffected.
TEST_F(TrackerTest, ControllerChannelsBecomeBusesAndLaterBusesMoveUp) {
  const RegistryEntry first = Bus(pci_, "ata-6@d", "ata");
  const RegistryEntry ch0 = Channel(first, "AppleKauaiATA@0", 0);
  const RegistryEntry ch1 = Channel(first, "AppleKauaiATA@1", 1);
  const RegistryEntry second = Bus(pci_, "ata-4@1f000", "ata");
  const RegistryEntry scsi = Bus(pci_, "scsi@4", "scsi");

  TObjectIDTracker tracker;
  ASSERT_EQ(tracker.Initialize(), 0);

  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(ch0, "disk@0")), 0);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(ch1, "disk@0")), 1);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(second, "disk@0")), 2);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeSCSI, Disk(scsi, "disk@0")), 0) << "other types stay";
  EXPECT_EQ(tracker.ReturnNextBusNumber(kBusTypeATA), 3u);

  ASSERT_EQ(tracker.ReturnBusCount(), 4u);
  const BusRec* buses = tracker.ReturnBusRecords();
  EXPECT_EQ(FieldText(buses[0].path), PathOf(ch0)) << "the controller takes its first channel";
  EXPECT_EQ(FieldText(buses[1].path), PathOf(ch1)) << "further channels follow it";
  EXPECT_EQ(FieldText(buses[2].path), PathOf(second));
}

// Channels of successive controllers are numbered straight through, a0 a1 b0 b1 b2 becoming 0 to
// 4, with no gap or restart at the second controller.
TEST_F(TrackerTest, TwoMultiChannelControllersAreNumberedInOrder) {
  const RegistryEntry a = Bus(pci_, "ata-a", "ata");
  const RegistryEntry a0 = Channel(a, "chan@0", 0);
  const RegistryEntry a1 = Channel(a, "chan@1", 1);
  const RegistryEntry b = Bus(pci_, "ata-b", "ata");
  const RegistryEntry b0 = Channel(b, "chan@0", 0);
  const RegistryEntry b1 = Channel(b, "chan@1", 1);
  const RegistryEntry b2 = Channel(b, "chan@2", 2);

  TObjectIDTracker tracker;
  ASSERT_EQ(tracker.Initialize(), 0);
  const RegistryEntry channels[] = {a0, a1, b0, b1, b2};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, Disk(channels[i], "disk@0")), i);
  }
  EXPECT_EQ(tracker.ReturnNextBusNumber(kBusTypeATA), 5u);
}

// No Initialize is needed for disk numbers. Numbers count per bus, so GUID A is 0 on both bus 0
// and bus 1. Five records result: (A,0), (B,0), (A,1), (C,1) and (0,0).
TEST_F(TrackerTest, FireWireDiskNumbersArePerBusAndStable) {
  TObjectIDTracker tracker;
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0xA, 0), 0u);
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0xB, 0), 1u);
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0xA, 0), 0u) << "a disk seen again keeps its number";
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0xA, 1), 0u) << "the same GUID on another bus";
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0xC, 1), 1u);
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0, 0), 2u) << "a disk without GUID still gets one";
  EXPECT_EQ(tracker.ReturnFireWireDiskCount(), 5u);
  // Keeps the destructor from writing these tables to the shared saved-state path.
  tracker.DiscardTables();
}

// The first tracker saves ATA 0 and 1 for the two channels and FireWire 0. It also saves disks
// AAAA01 = 0 and AAAA02 = 1, but not the GUID-less disk 2.
TEST_F(TrackerTest, RestartKeepsBusAndFireWireDiskNumbers) {
  const RegistryEntry ata_a = Bus(pci_, "ata-a", "ata");
  const RegistryEntry a0 = Channel(ata_a, "chan@0", 0);
  const RegistryEntry a1 = Channel(ata_a, "chan@1", 1);
  const RegistryEntry firewire = Bus(pci_, "firewire@e", "ieee1394");
  {
    TObjectIDTracker tracker;
    ASSERT_EQ(tracker.Initialize(), 0);
    EXPECT_EQ(tracker.ReturnFireWireDiskID(0x0030650000AAAA01, 0), 0u);
    EXPECT_EQ(tracker.ReturnFireWireDiskID(0x0030650000AAAA02, 0), 1u);
    EXPECT_EQ(tracker.ReturnFireWireDiskID(0, 0), 2u);
  }
  // The next start finds a new ATA bus ahead of the known ones in registry order.
  spot_testing::NotifyingRegistry later;
  // A fresh registry with the same paths stands in for the next boot. Entry handles from the old
  // registry mean nothing here, so they are only silenced.
  host_.SetRegistry(&later);
  const RegistryEntry platform = later.Add({}, "IOPlatformExpertDevice", "PowerMac3,6");
  const RegistryEntry pci = later.Add(platform, "IOPCIBridge", "pci@f2000000");
  const RegistryEntry ata_new = later.Add(pci, "IOService", "ata-0new",
                                          {{"device_type", Property::String("ata")}});
  const RegistryEntry ata_a2 =
      later.Add(pci, "IOService", "ata-a", {{"device_type", Property::String("ata")}});
  later.Add(ata_a2, "IOATAController", "chan@0", {{"Channel", Property::Integer(0)}});
  const RegistryEntry a1_again =
      later.Add(ata_a2, "IOATAController", "chan@1", {{"Channel", Property::Integer(1)}});
  const RegistryEntry firewire2 =
      later.Add(pci, "IOService", "firewire@e", {{"device_type", Property::String("ieee1394")}});
  (void)a0;
  (void)a1;
  (void)firewire;

  TObjectIDTracker tracker;
  ASSERT_EQ(tracker.Initialize(), 0);
  // chan@1 is matched by its saved path and keeps 1. The new bus ahead of it in registry order
  // gets the next free number, 2, rather than 0.
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, later.Add(a1_again, "IOService", "disk@0")), 1);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeATA, later.Add(ata_new, "IOService", "disk@0")), 2);
  EXPECT_EQ(NumberAbove(tracker, kBusTypeFireWire, later.Add(firewire2, "IOService", "n")), 0);
  // Four buses: the two saved channels, the saved FireWire bus and the new ATA bus. The controller
  // ata-a is not added as a fifth.
  EXPECT_EQ(tracker.ReturnBusCount(), 4u)
      << "the split controller is known through its channels, not added again";
  EXPECT_EQ(tracker.ReturnNextBusNumber(kBusTypeATA), 3u);
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0x0030650000AAAA02, 0), 1u);
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0x0030650000AAAA01, 0), 0u);
  // The GUID-less disk was not saved, so only 0 and 1 are loaded. The new GUID then takes 2, the
  // number that disk had in the previous run.
  EXPECT_EQ(tracker.ReturnFireWireDiskID(0x0030650000AAAA03, 0), 2u);
}

// The SCSI bus is added first, so the file holds SCSI 0 before ATA 0 even though the serializer
// gathers buses by number. The GUID-zero disk is left out, yet the other disk keeps the number 1
// it was given after it.
TEST_F(TrackerTest, SavedFileHasTheGivenLayoutAndModeAndLeavesOutGUIDZero) {
  const RegistryEntry scsi = Bus(pci_, "scsi@4", "scsi");
  const RegistryEntry ata = Bus(pci_, "ata@d", "ata");
  {
    TObjectIDTracker tracker;
    ASSERT_EQ(tracker.Initialize(), 0);
    tracker.ReturnFireWireDiskID(0, 0);
    tracker.ReturnFireWireDiskID(0x1122334455667788, 0);
  }
  const std::string expected =
      Image({MakeBus(kBusTypeSCSI, 0, PathOf(scsi)), MakeBus(kBusTypeATA, 0, PathOf(ata))},
            {FireWireDiskRec{0x1122334455667788, 0, 1}});
  EXPECT_EQ(ReadFile(SavedPath()), expected);
  struct stat st {};
  ASSERT_EQ(::lstat(SavedPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  // Only the owner may read or write the file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A machine with more buses and FireWire disks than the file holds: what is saved is
// what the next run takes back (the lowest bus numbers of each type, every loadable
// disk up to the bound), never a file it discards whole.
TEST_F(TrackerTest, MoreBusesAndDisksThanTheFileHoldsSaveWhatTheNextRunTakes) {
  // The file holds at most 31 buses, as the file test below shows. Gathering by number takes USB
  // and ATA 0 to 14, which is 30 records, and then USB 15. Each type therefore keeps an unbroken 0
  // .. n-1 run that the loader accepts.
  for (int n = 0; n < 20; ++n) Bus(pci_, "usb" + std::to_string(n), "usb");
  for (int n = 0; n < 20; ++n) Bus(pci_, "ata" + std::to_string(n), "ata");
  TObjectIDTracker tracker;
  ASSERT_EQ(tracker.ScanForBuses(), 0);
  ASSERT_EQ(tracker.ReturnBusCount(), 40u);
  // 1100 disks on bus 0 are more than the file holds, since even 1024 are discarded, so only the
  // first ones up to the bound are written.
  for (uint64_t guid = 1; guid <= 1100; ++guid) (void)tracker.ReturnFireWireDiskID(guid, 0);

  const std::string image = tracker.SerializeTables();
  TObjectIDTracker next;
  ASSERT_EQ(next.LoadTables(image.data(), image.size()), TObjectIDTracker::LoadResult::kLoaded);
  EXPECT_EQ(next.ReturnBusCount(), kMaxSavedBusCount);
  EXPECT_EQ(next.ReturnFireWireDiskCount(), kMaxSavedFireWireDiskCount);
  // The buses kept have the same numbers as before.
  for (uint32_t i = 0; i < next.ReturnBusCount(); ++i) {
    const BusRec& kept = next.ReturnBusRecords()[i];
    bool same = false;
    for (uint32_t j = 0; j < tracker.ReturnBusCount(); ++j) {
      const BusRec& had = tracker.ReturnBusRecords()[j];
      same = same || (std::memcmp(&had, &kept, sizeof had) == 0);
    }
    EXPECT_TRUE(same) << "bus " << i;
  }
  // Neither tracker should write the shared file on destruction.
  tracker.DiscardTables();
  next.DiscardTables();
}

// With no bus entries in the registry and no disks asked for, the tracker ends with no tables, so
// its destructor writes nothing and no file appears.
TEST_F(TrackerTest, NothingIsSavedWithoutTables) {
  { TObjectIDTracker tracker; ASSERT_EQ(tracker.Initialize(), 0); }
  EXPECT_NE(::access(SavedPath().c_str(), F_OK), 0);
}

TEST_F(TrackerTest, InitializeFailsWhenTheRegistryCannotBeWalked) {
  // Making the registry walk fail makes ScanForBuses fail, and Initialize passes that on as 1.
  registry_.FailIterators();
  TObjectIDTracker tracker;
  EXPECT_EQ(tracker.Initialize(), 1);
}

// Saved files that must be discarded completely. The registry has ATA buses a and b;
// the saved file numbers them the other way round and records a FireWire disk with
// number 5, so a file that was taken shows b = 0, a = 1 and disk 5.
class SavedFileTest : public TrackerTest {
 protected:
  SavedFileTest() {
    a_ = Bus(pci_, "ata-a", "ata");
    b_ = Bus(pci_, "ata-b", "ata");
  }
  std::vector<BusRec> Buses() {
    return {MakeBus(kBusTypeATA, 1, PathOf(a_)), MakeBus(kBusTypeATA, 0, PathOf(b_))};
  }
  std::vector<FireWireDiskRec> Disks() { return {FireWireDiskRec{0xFEED, 0, 5}}; }
  // Whether a tracker started now took the saved file.
  bool TookSavedFile() {
    TObjectIDTracker tracker;
    EXPECT_EQ(tracker.Initialize(), 0);
    const int64_t a = NumberAbove(tracker, kBusTypeATA, a_);
    const int64_t b = NumberAbove(tracker, kBusTypeATA, b_);
    const uint32_t disk = tracker.ReturnFireWireDiskID(0xFEED, 0);
    // Without this the destructor would overwrite the file under test with the tracker's own
    // tables.
    tracker.DiscardTables();  // leave the file for the test to look at
    if (a == 1 && b == 0 && disk == 5) return true;
    EXPECT_TRUE(a == 0 && b == 1 && disk == 0) << "a discarded file leaves nothing behind";
    return false;
  }
  RegistryEntry a_, b_;
};

TEST_F(SavedFileTest, APlausibleFileIsTaken) {
  ASSERT_TRUE(WriteFile(SavedPath(), Image(Buses(), Disks())));
  EXPECT_TRUE(TookSavedFile());
}

// Two ATA records plus USB 0 .. n filler keep the numbering plausible, so only the count decides:
// 31 is within the bound and 32 is over it.
TEST_F(SavedFileTest, ThirtyOneBusesAreTakenAndThirtyTwoDiscarded) {
  for (uint32_t count : {31u, 32u}) {
    std::vector<BusRec> buses = Buses();
    for (uint32_t n = 0; buses.size() < count; ++n) {
      buses.push_back(MakeBus(kBusTypeUSB, n, "IOService:/usb" + std::to_string(n)));
    }
    ASSERT_TRUE(WriteFile(SavedPath(), Image(buses, Disks())));
    EXPECT_EQ(TookSavedFile(), count == 31) << count;
  }
}

// Each case starts from the plausible Buses() and Disks(), then breaks one thing. Size cases break
// the rule that the file size must be exactly header plus counts times record sizes. Value cases
// break one plausibility rule each: type, number range, duplicate, gap, empty path, GUID 0, disk
// number bound, or disk bus number.
TEST_F(SavedFileTest, DamagedOrImplausibleFilesAreDiscarded) {
  struct Case {
    const char* name;
    std::function<std::string(std::vector<BusRec>&, std::vector<FireWireDiskRec>&)> make;
  };
  const Case cases[] = {
      {"empty", [](auto&, auto&) { return std::string(); }},
      {"header cut", [](auto& b, auto& d) { return Image(b, d).substr(0, 6); }},
      {"record cut", [](auto& b, auto& d) { return Image(b, d).substr(0, 8 + 520 + 100); }},
      {"last byte missing", [](auto& b, auto& d) { auto i = Image(b, d); i.pop_back(); return i; }},
      {"bytes after the records", [](auto& b, auto& d) { return Image(b, d) + "x"; }},
      {"1024 FireWire disks",
       [](auto& b, auto& d) {
         // Disk numbers count up from 1 and all are far below the wrap bound. The count of 1024
         // alone is what must make the loader discard the file.
         for (uint32_t n = 1; d.size() < 1024; ++n) d.push_back(FireWireDiskRec{0x100 + n, 1, n});
         return Image(b, d);
       }},
      {"counts beyond the data",
       [](auto& b, auto& d) {
         std::string i = Image(b, d);
         // An all-ones bus count exceeds the count bound before any size is computed from it.
         const uint32_t huge = 0xFFFFFFFF;
         std::memcpy(&i[0], &huge, 4);
         return i;
       }},
      {"bus number 33", [](auto& b, auto& d) { b[0].busNumber = 33; return Image(b, d); }},
      {"bus type 5", [](auto& b, auto& d) { b[0].busType = 5; return Image(b, d); }},
      {"two buses with one number",
       [](auto& b, auto& d) { b[0].busNumber = 0; return Image(b, d); }},
      {"a gap in the numbers", [](auto& b, auto& d) { b[0].busNumber = 2; return Image(b, d); }},
      {"a bus without path",
       [](auto& b, auto& d) { std::memset(b[0].path, 0, sizeof b[0].path); return Image(b, d); }},
      {"FireWire GUID 0", [](auto& b, auto& d) { d[0].guid = 0; return Image(b, d); }},
      {"FireWire disk number that would wrap",
       [](auto& b, auto& d) { d[0].diskNumber = 0xFFFFFFFF; return Image(b, d); }},
      {"FireWire bus number 33", [](auto& b, auto& d) { d[0].busNumber = 33; return Image(b, d); }},
  };
  for (const Case& c : cases) {
    std::vector<BusRec> buses = Buses();
    std::vector<FireWireDiskRec> disks = Disks();
    ASSERT_TRUE(WriteFile(SavedPath(), c.make(buses, disks)));
    EXPECT_FALSE(TookSavedFile()) << c.name;
  }
}

// The link's target holds a file the loader would accept. Starting and stopping a tracker must
// neither read it through the link nor write through it.
TEST_F(SavedFileTest, ALinkAtThePathIsNeitherFollowedNorOverwritten) {
  platform::testing::TempDir elsewhere;
  const std::string victim = elsewhere.Sub("victim");
  const std::string plausible = Image(Buses(), Disks());
  ASSERT_TRUE(WriteFile(victim, plausible));
  ASSERT_EQ(::symlink(victim.c_str(), SavedPath().c_str()), 0);

  { TObjectIDTracker tracker; ASSERT_EQ(tracker.Initialize(), 0); }

  EXPECT_EQ(ReadFile(victim), plausible) << "the link's target is untouched";
  struct stat st {};
  ASSERT_EQ(::lstat(SavedPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by a file of our own";
  // The numbers are the fresh scan's (a = 0, b = 1), which shows the linked file was never loaded.
  EXPECT_EQ(ReadFile(SavedPath()),
            Image({MakeBus(kBusTypeATA, 0, PathOf(a_)), MakeBus(kBusTypeATA, 1, PathOf(b_))}, {}));
}

TEST_F(SavedFileTest, NonRegularFilesAtThePathCountAsMissing) {
  // A FIFO at the path must be read as no file at all. Opening it in a blocking way would stall
  // Initialize.
  ASSERT_EQ(::mkfifo(SavedPath().c_str(), 0600), 0);
  EXPECT_FALSE(TookSavedFile()) << "and opening the FIFO did not hang";
  ASSERT_EQ(::unlink(SavedPath().c_str()), 0);

  // A directory where the file should be cannot be replaced, so the save fails and is ignored by
  // the destructor.
  ASSERT_EQ(::mkdir(SavedPath().c_str(), 0700), 0);
  { TObjectIDTracker tracker; ASSERT_EQ(tracker.Initialize(), 0); }
  struct stat st {};
  ASSERT_EQ(::lstat(SavedPath().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a folder in the way is left alone";
  // No temporary file was left beside it.
  int leftovers = 0;
  const std::string tmp = host_.Resolve("/tmp");
  for (const auto& entry : std::filesystem::directory_iterator(tmp)) {
    if (entry.path().filename() != "Mirovane.tmp") ++leftovers;
  }
  EXPECT_EQ(leftovers, 0);
}

TEST_F(SavedFileTest, AFileOfAnotherUserIsNotTaken) {
  // Only root can hand the file to another user ID, so the test is skipped otherwise.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file away";
  ASSERT_TRUE(WriteFile(SavedPath(), Image(Buses(), Disks())));
  ASSERT_EQ(::chown(SavedPath().c_str(), 12345, 12345), 0);
  EXPECT_FALSE(TookSavedFile());
}

}  // namespace
