// The driver's selectors and object commands through the machine's user client: what
// each does to the volumes and records, its refusals, hostile input, and the driver
// faults the machine can arm.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/disk_arbitration.h"
#include "platform/host.h"
#include "platform/testing/temp_dir.h"
#include "tool/disks/testing/plain_reader.h"
#include "tool/driver/testing/driver_machine_fixture.h"

namespace driver_testing {
namespace {

using platform::IOReturn;
using platform::Property;

// Identifiers for the two volumes the tests build: kMirror is made as a level-1 mirror and kSingle
// as a level -1 single-disk volume.
constexpr MVUID kMirror = 0x4D49000000000011;
constexpr MVUID kSingle = 0x4E52000000000013;

class DriverSelectorsE2ETest : public DriverMachineTest {
 protected:
  // A raw call on a connection of its own.
  IOReturn Call(uint32_t selector, const std::string& input, size_t capacity, std::string* output = nullptr) {
    platform::DriverClients& clients = platform::GetHost().driver_clients();
    uint64_t connection = 0;
    EXPECT_EQ(clients.Open(kMirovaneDriverClassName, &connection), platform::kIOReturnSuccess);
    // The reply buffer has exactly `capacity` bytes, and a capacity of 0 passes a null output
    // pointer, as the callers that expect no reply need.
    std::string out(capacity, '\0');
    size_t size = capacity;
    const IOReturn result = clients.Call(connection, selector, input.data(), input.size(),
                                         capacity > 0 ? out.data() : nullptr, &size);
    (void)clients.Close(connection);
    // Shrinks the reply to the size the client reported. A refusal reports 0, so the caller's
    // string becomes empty, and the hostile-input test checks for exactly that.
    out.resize(size);
    if (output != nullptr) *output = out;
    return result;
  }
  template <typename T>
  static std::string Bytes(const T& record) {
    // The records are packed, so sizeof gives the exact wire size, for example 16 bytes for a
    // DriverObjectCommand.
    return std::string(reinterpret_cast<const char*>(&record), sizeof record);
  }
  // Every byte of the status partitions of the given disks.
  std::string StatusBytes(const std::vector<std::string>& disks) {
    std::string all;
    for (const std::string& disk : disks) {
      const mv_test::PlainView view = mv_test::ReadAsPlainReader(ImageOf(disk));
      all += ReadImage(disk, static_cast<int64_t>(view.statusOffset), 27648);
    }
    return all;
  }
  // Asks the control channel for the driver's volumes and returns "(none)" when the id is not
  // among them.
  std::string VolumeName(MVUID id) {
    for (const Property& v : DriverVolumes()) {
      if (static_cast<MVUID>(*v.Find("id")->AsInteger()) == id) return *v.Find("name")->AsString();
    }
    return "(none)";
  }
  // Returns an empty array when the reply has no "volumes" entry, so callers simply find nothing.
  platform::PropertyArray DriverVolumes() {
    platform::PropertyDictionary reply;
    std::string error;
    EXPECT_EQ(machine_.control().Call("driver.control", {{"action", Property::String("volumes")}}, &reply, &error), 0);
    const platform::PropertyArray* volumes = platform::wire::GetArray(reply, "volumes");
    return volumes != nullptr ? *volumes : platform::PropertyArray{};
  }
};

TEST_F(DriverSelectorsE2ETest, HostileInputIsRefusedAndChangesNothing) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  // A snapshot of the records taken before any hostile call, compared at the end.
  const std::string before = StatusBytes({"disk0", "disk1"});

  DriverChangeVolumeNameAndInfoInputRect rename{};
  rename.volumeID = kMirror;
  // All 64 name bytes are 'x', so the name has no NUL anywhere in the field.
  std::memset(rename.volumeName, 'x', sizeof rename.volumeName);  // no terminator
  DriverSetMirrorPrimaryDiskRecord primary{};
  primary.volumeID = kMirror;
  std::memset(primary.bsdName, 'd', sizeof primary.bsdName);
  DriverSplitMirrorRec split{};
  split.volumeID = kMirror;
  // The split record is valid apart from diskCount, which is still 0 here; the count loop below
  // sets the values that are refused.
  split.newVolumeID = kMirror + 1;
  SetDriverBSDName(split.bsdNames[0], "disk1");
  DriverVolumeCountsRequest counts{};
  counts.volumeIDs[0] = kMirror;
  DriverDiskCountsRequest disks{};
  DriverObjectCommand command{};
  command.volumeID = kMirror;
  // An id for which no volume was ever made.
  const MVUID unknown = 0x0BADBADBAD;

  struct Case {
    const char* what;
    uint32_t selector;
    std::string input;
    size_t capacity;
    IOReturn result;
  };
  // Most sizes are one byte short: 7 against an 8-byte MVUID, 131 against the 132-byte counts
  // request, 511 against a 512-byte reply of 16 records of 32 bytes, and 15 against a 16-byte
  // object command. Selector 22 is one past the last one defined.
  std::vector<Case> cases = {
      {"name lookup with 7 bytes", 4, std::string(7, '\0'), 16, platform::kIOReturnBadArgument},
      {"counters with 131 bytes", 5, std::string(131, '\0'), 512, platform::kIOReturnBadArgument},
      {"counters with room for 511", 5, Bytes(counts), 511, platform::kIOReturnBadArgument},
      {"object command with 15 bytes", 17, std::string(15, '\0'), 0, platform::kIOReturnBadArgument},
      {"unknown selector", 22, "", 0, platform::kIOReturnUnsupported},
      {"rename without a terminated name", 8, Bytes(rename), 0, platform::kIOReturnBadArgument},
      {"primary without a terminated name", 9, Bytes(primary), 0, platform::kIOReturnBadArgument},
      {"unknown volume's counters of members", 11, Bytes(DriverGetDiskVolumeStateInputRec{unknown, {}}), 128,
       platform::kIOReturnNotFound},
      {"unknown volume's disk list", 20, Bytes(unknown), 260, platform::kIOReturnNotFound},
      {"unknown volume related", 14, Bytes(unknown), 4, platform::kIOReturnNotFound},
      {"application active 2", 19, Bytes(uint32_t{2}), 0, platform::kIOReturnBadArgument},
  };
  // The counts 0 and 17 lie just outside the allowed 1–16, and 0xFFFFFFFF is the largest value.
  // Each count is tried on selectors 5, 6, 7 and 10. Capacity 256 gives room for 16 disk records
  // of 16 bytes.
  for (uint32_t count : {0u, 17u, 0xFFFFFFFFu}) {
    counts.count = count;
    disks.count = count;
    split.diskCount = count;
    cases.push_back({"counters count", 5, Bytes(counts), 512, platform::kIOReturnBadArgument});
    cases.push_back({"disk counters count", 6, Bytes(disks), 256, platform::kIOReturnBadArgument});
    cases.push_back({"clear disk counters count", 7, Bytes(disks), 0, platform::kIOReturnBadArgument});
    cases.push_back({"split count", 10, Bytes(split), 0, platform::kIOReturnBadArgument});
  }
  // Codes 0 and 8 lie on either side of the defined range 1–7. An unknown code is reported as
  // unsupported, not as a bad argument.
  for (uint32_t code : {0u, 8u, 0xFFFFFFFFu}) {
    command.command = code;
    cases.push_back({"object command code", 17, Bytes(command), 0, platform::kIOReturnUnsupported});
  }
  // The other tests send RemoveMissingDisks with a parameter of 1; a parameter of 7 must be
  // refused.
  command.command = kDriverObjectRemoveMissingDisks;
  command.parameter = 7;
  cases.push_back({"object command parameter", 17, Bytes(command), 0, platform::kIOReturnBadArgument});
  // The command and parameter are valid here, so only the unknown volume can cause the refusal.
  command.volumeID = unknown;
  command.parameter = 0;
  command.command = kDriverObjectClearVolumeIOCounters;
  cases.push_back({"object command for an unknown volume", 17, Bytes(command), 0, platform::kIOReturnNotFound});
  // With a count of 1, the single unterminated name is the only thing left to refuse.
  disks.count = 1;
  std::memset(disks.bsdNames[0], 'z', 16);
  cases.push_back({"unterminated disk name", 6, Bytes(disks), 256, platform::kIOReturnBadArgument});

  for (const Case& c : cases) {
    // Preset to a non-empty value, so an empty result shows that Call replaced it.
    std::string output = "untouched";
    EXPECT_EQ(Call(c.selector, c.input, c.capacity, &output), c.result) << c.what;
    EXPECT_EQ(output, "") << c.what << ": a refusal has no output";
  }
  // A connection that was never opened.
  size_t none = 0;
  // This id never came from Open, and the call has no input or output buffers.
  EXPECT_EQ(platform::GetHost().driver_clients().Call(987654, 2, nullptr, 0, nullptr, &none),
            platform::kIOReturnNotOpen);
  // Let any edit that might have slipped through land, then compare.
  ASSERT_EQ(WaitForVolume(kMirror), WaitForVolume(kMirror));
  EXPECT_EQ(VolumeName(kMirror), "Mirror");
  EXPECT_TRUE(StatusBytes({"disk0", "disk1"}) == before);
  // No state flag may be set on the mirror after the refused calls.
  EXPECT_EQ(Counters(kMirror).state, 0u);
}

TEST_F(DriverSelectorsE2ETest, HarmlessRequestsSucceedAsNoOps) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  // Recorded so the test can show that none of the no-op commands touched the mirror's count.
  const uint32_t refcount = Counters(kMirror).mirrorRefCount;
  EXPECT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectRebuildMirror, 0), noErr) << "nothing to rebuild";
  EXPECT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectCancel, 0), noErr) << "nothing running";
  EXPECT_EQ(driver_.SetMirrorPrimaryDisk(kMirror, "disk0"), noErr) << "already the primary";
  EXPECT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectRemoveMissingDisks, 1), noErr) << "none missing";
  EXPECT_EQ(Counters(kMirror).mirrorRefCount, refcount);
  // Starts at 1, so reading 0 afterwards shows the call wrote the value.
  MVUID changed = 1;
  EXPECT_EQ(driver_.GetNewVolumeID(kMirror, &changed), noErr);
  EXPECT_EQ(changed, 0u);
  // Unknown volumes get zeros and an idle progress in a counters batch.
  const MVUID ids[2] = {kMirror, 0x1234};
  VolumeIOCountAndStateRec records[2];
  driver_.ConnectToDriver();
  ASSERT_EQ(driver_.GetVolumeIOCountAndState(ids, records, 2), noErr);
  driver_.DisconnectFromDriver();
  // The unknown volume's slot reads as idle with a count of 0, rather than as a refusal of the
  // whole batch.
  EXPECT_EQ(records[1].progress, 100u);
  EXPECT_EQ(records[1].mirrorRefCount, 0u);
}

TEST_F(DriverSelectorsE2ETest, ArmedDriverFaultsRefuseOrShortenRepliesAndCountWhatFired) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  // Refuses only selector 17 carrying RebuildMirror, answering kIOReturnBusy. A nonzero id means
  // the fault was armed.
  const int64_t refuse = machine_.AddFault({{"kind", Property::String("driver-refuse")},
                                            {"selector", Property::Integer(17)},
                                            {"command", Property::Integer(kDriverObjectRebuildMirror)},
                                            {"code", Property::Integer(platform::kIOReturnBusy)}});
  // Cuts selector 5's reply to 480 bytes, which is 15 records of 32 bytes and short of the 512 a
  // full batch needs.
  const int64_t shorten = machine_.AddFault({{"kind", Property::String("driver-short-reply")},
                                             {"selector", Property::Integer(5)},
                                             {"bytes", Property::Integer(480)}});
  ASSERT_NE(refuse, 0);
  ASSERT_NE(shorten, 0);
  // The client turns the refusal into paramErr.
  EXPECT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectRebuildMirror, 0), paramErr);
  EXPECT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectClearVolumeIOCounters, 0), noErr)
      << "only the object command named is refused";
  EXPECT_EQ(machine_.FaultFired(refuse), 1);
  VolumeIOCountAndStateRec rec;
  // Filled with 0xEE, so the zero checks below show that the client cleared the record after the
  // short reply and did not leave stale bytes.
  std::memset(&rec, 0xEE, sizeof rec);
  driver_.ConnectToDriver();
  EXPECT_EQ(driver_.GetVolumeIOCountAndState(&kMirror, &rec, 1), paramErr);
  driver_.DisconnectFromDriver();
  EXPECT_EQ(rec.progress, 0u);
  EXPECT_EQ(rec.mirrorRefCount, 0u);
  EXPECT_EQ(machine_.FaultFired(shorten), 1);
}

// Converting a non-RAID volume into a mirror and adding a secondary, as the disks'
// threads do it: the new member's record comes from the tool; the driver takes it as
// out of sync and rebuilds it from the primary.
TEST_F(DriverSelectorsE2ETest, ANonRAIDVolumeBecomesAMirrorAndItsNewSecondaryIsRebuilt) {
  // A single-disk volume at level -1, 4 MiB in size.
  MakeVolume(kSingle, -1, {"disk0"}, 4 * kMiB, "Single");
  const std::string bsd = WaitForVolume(kSingle);
  ASSERT_NE(bsd, "");
  // 256 KiB written at 1 MiB before the conversion, so the rebuilt secondary can be compared
  // against it afterwards.
  const std::string data(256 * 1024, 'P');
  ASSERT_TRUE(WriteDevice(bsd, 1 * kMiB, data));
  ASSERT_EQ(driver_.SendDriverObjectCommand(kSingle, kDriverObjectConvertToMirror, 1), noErr);
  // The count is the member total after the addition: the original disk plus the new one.
  ASSERT_EQ(driver_.AddSecondaryDisks(kSingle, 2), noErr);
  // The new member's record is written by the test itself, not by the driver, and the driver has
  // to pick it up from the disk.
  Initialise("disk1");
  VolumePartitionStatusRec member = Record(kSingle, 1, 1, 2, 4 * kMiB, "Single");
  AddMember("disk1", member);
  // The missing-secondary flag clears once the driver has taken in disk1.
  ASSERT_TRUE(WaitUntil([&] { return (Counters(kSingle).state & kMissingSecondary) == 0; }));
  ASSERT_EQ(driver_.SendDriverObjectCommand(kSingle, kDriverObjectRebuildMirror, 1), noErr);
  // Member 1 must have a state, must no longer be out of sync, and the driver's progress must be
  // back at 100.
  ASSERT_TRUE(WaitUntil([&] {
    const uint64_t state = MemberState(kSingle, {"disk0", "disk1"}, 1);
    return state != 0 && (state & kOutOfSync) == 0 && Counters(kSingle).progress == 100;
  }));
  EXPECT_TRUE(ReadImage("disk1", MemberOffset("disk1", kSingle) + 1 * kMiB, data.size()) == data);
  EXPECT_EQ(MemberState(kSingle, {"disk0", "disk1"}, 0) & kPrimary, kPrimary);
  // The volume keeps the device name it had before it became a mirror.
  EXPECT_EQ(WaitForVolume(kSingle, 0), bsd);
}

// A mirror that lost a member for good: the missing one is forgotten, then the mirror
// of one becomes a non-RAID volume; both changes are in the records.
TEST_F(DriverSelectorsE2ETest, AMissingMemberIsForgottenAndTheMirrorBecomesNonRAID) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  // Detaching disk1 leaves the mirror running with one member until the driver marks the secondary
  // missing.
  ASSERT_TRUE(machine_.DetachDisk("disk1"));
  ASSERT_TRUE(WaitUntil([&] { return (Counters(kMirror).state & kMissingSecondary) != 0; }));
  ASSERT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectRemoveMissingDisks, 1), noErr);
  DriverVolumeLoadedDiskListRec list{};
  // Slot 0 still holds disk0, and slot 1 is now empty, so the missing member has been forgotten.
  ASSERT_EQ(driver_.GetVolumeLoadedDiskList(kMirror, &list), noErr);
  EXPECT_STREQ(list.bsdNames[0], "disk0");
  EXPECT_STREQ(list.bsdNames[1], "");
  EXPECT_EQ(Counters(kMirror).state & kMissingSecondary, 0u);
  ASSERT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectConvertToNonRAID, 1), noErr);
  // The conversion shows up when the volume's level becomes -1.
  ASSERT_TRUE(WaitUntil([&] {
    for (const Property& v : DriverVolumes()) {
      if (static_cast<MVUID>(*v.Find("id")->AsInteger()) == kMirror) return *v.Find("level")->AsInteger() == -1;
    }
    return false;
  }));
  EXPECT_NE(WaitForVolume(kMirror), "");
}

// Reads go on from another member when one fails, and the failing member is marked.
TEST_F(DriverSelectorsE2ETest, AFailingMirrorMemberIsMarkedAndReadsGoOnFromTheOther) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  const std::string bsd = WaitForVolume(kMirror);
  ASSERT_NE(bsd, "");
  const std::string data(4096, 'R');
  // Written before the fault is armed, so both members hold the data.
  ASSERT_TRUE(WriteDevice(bsd, 0, data));
  const uint32_t refcount = Counters(kMirror).mirrorRefCount;
  // Makes reads of disk0 fail across the mirror's whole 8 MiB range on that disk; writes still
  // succeed.
  const int64_t fault = machine_.AddFault({{"kind", Property::String("io-error")},
                                           {"device", Property::String("disk0")},
                                           {"start", Property::Integer(MemberOffset("disk0", kMirror))},
                                           {"length", Property::Integer(8 * kMiB)},
                                           {"writes", Property::Boolean(false)}});
  ASSERT_NE(fault, 0);
  // The read still returns the data, so it must have been served from disk1.
  EXPECT_TRUE(ReadDevice(bsd, 0, data.size()) == data);
  EXPECT_GE(machine_.FaultFired(fault), 1);
  EXPECT_NE(MemberState(kMirror, {"disk0", "disk1"}, 0) & (1ull << 29), 0u) << "marked failed";
  // The driver's count rises after the failed member is marked.
  EXPECT_GT(Counters(kMirror).mirrorRefCount, refcount);
  EXPECT_EQ(MemberState(kMirror, {"disk0", "disk1"}, 1) & kPrimary, kPrimary) << "the other took over";
}

// The driver's record changes wait while a client (the tool writing a map) holds the
// disk open for writing, and are applied when it closes it.
TEST_F(DriverSelectorsE2ETest, RecordEditsWaitWhileTheDiskIsOpenForWriting) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  // Keeps disk0's raw device open for the rest of the test, until `held` is reset.
  auto held = platform::GetHost().raw_devices().Open("/dev/rdisk0", 2);
  ASSERT_NE(held, nullptr);
  ASSERT_EQ(driver_.ChangeVolumeNameAndInfo(kMirror, "Later", kChangeVolumeNameOnly, 0, 0), noErr);
  // The new name reaches disk1 while disk0 is held.
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& r : mv_test::ReadAsPlainReader(ImageOf("disk1")).layout.records) {
      if (r.name == "Later") return true;
    }
    return false;
  })) << "the other disk is not held";
  // None of disk0's records may carry the new name while the device is open.
  for (const auto& r : mv_test::ReadAsPlainReader(ImageOf("disk0")).layout.records) {
    EXPECT_EQ(r.name, "Mirror") << "written while the disk was open";
  }
  EXPECT_EQ(VolumeName(kMirror), "Later") << "the driver's own view has it";
  // Closing the device lets the pending edit reach disk0.
  held.reset();
  EXPECT_TRUE(WaitUntil([&] {
    for (const auto& r : mv_test::ReadAsPlainReader(ImageOf("disk0")).layout.records) {
      if (r.name == "Later") return true;
    }
    return false;
  }));
}

// The boot path the driver wants: its boot volume's primary, while the firmware names
// another of its members.
TEST_F(DriverSelectorsE2ETest, TheBootPathNamesThePrimaryWhileTheFirmwareNamesAnotherMember) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  auto boot_path = [&] {
    std::string out;
    // 512 is kDriverBootPathBytes. Going through c_str drops the trailing NULs of the fixed-size
    // reply.
    EXPECT_EQ(Call(kDriverSelectorGetBootPath, "", 512, &out), platform::kIOReturnSuccess);
    return std::string(out.c_str());
  };
  EXPECT_EQ(boot_path(), "") << "the firmware names none of its members";
  // Takes the last volume partition whose BSD name starts with the disk's name plus "s", and keeps
  // the part of its device-tree path after the first ':'. With no ':', npos + 1 wraps to 0 and the
  // whole path is kept.
  auto member_path = [&](const std::string& disk) {
    std::string path;
    for (const Property& m : machine_.control().Media()) {
      if (*m.Find("content")->AsString() == kTypeVolume && m.Find("bsd")->AsString()->starts_with(disk + "s")) {
        path = *m.Find("bsd")->AsString();
      }
    }
    auto entry = platform::GetHost().registry().GetMatchingService(platform::Matching::BSDNameMatching(path));
    std::string tree = platform::GetHost().registry().GetPath(entry, platform::Plane::kDeviceTree).value_or("");
    return tree.substr(tree.find(':') + 1);
  };
  const std::string primary = member_path("disk0");
  const std::string secondary = member_path("disk1");
  ASSERT_NE(primary, "");
  // The C++ literal stands for two backslashes, so the variable holds the secondary's path with
  // that suffix appended.
  ASSERT_EQ(platform::GetHost().firmware().SetVariable("boot-device", secondary + ",\\\\:tbxi"), 0);
  EXPECT_EQ(boot_path(), primary);
  ASSERT_EQ(platform::GetHost().firmware().SetVariable("boot-device", primary + ",\\\\:tbxi"), 0);
  EXPECT_EQ(boot_path(), "") << "the firmware names the primary already";
}

// A mirror that comes up without its primary is published read-only from its
// secondary; when the old primary comes back its set becomes a volume of its own,
// related to the read-only one, and converting the read-only half with the split-off
// flag puts it back into that volume as an out-of-sync secondary, which is rebuilt.
TEST_F(DriverSelectorsE2ETest, AReadOnlySecondaryAndTheReturningPrimaryAreRelatedAndJoinedAgain) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  ASSERT_NE(WaitForVolume(kMirror), "");
  platform::PropertyDictionary reply;
  std::string error;
  // The driver is unloaded before disk0 is detached, so the next load finds the mirror without its
  // primary.
  ASSERT_EQ(machine_.control().Call("driver.control", {{"action", Property::String("unload")}}, &reply, &error), 0);
  const std::string primary_image = ImageOf("disk0");
  ASSERT_TRUE(machine_.DetachDisk("disk0"));
  ASSERT_EQ(machine_.control().Call("driver.control", {{"action", Property::String("load")}}, &reply, &error), 0);
  // After the secondary time-out the mirror comes up from its secondary, read-only.
  const std::string bsd = WaitForVolume(kMirror);
  ASSERT_NE(bsd, "");
  EXPECT_NE(Counters(kMirror).state & (1ull << 4), 0u) << "read-only";
  EXPECT_FALSE(WriteDevice(bsd, 0, std::string(512, 'w')));

  const std::string back = machine_.AttachDisk(primary_image, "ata0");
  ASSERT_NE(back, "");
  MVUID twin = 0;
  // The returning disk shows up as a separate volume whose "related" field names kMirror. Its id
  // becomes `twin`, and the wait lasts until that volume is published.
  ASSERT_TRUE(WaitUntil([&] {
    for (const Property& v : DriverVolumes()) {
      if (static_cast<MVUID>(*v.Find("related")->AsInteger()) == kMirror) {
        twin = static_cast<MVUID>(*v.Find("id")->AsInteger());
      }
    }
    return twin != 0 && !WaitForVolume(twin, 0).empty();
  }));
  Boolean related = 0;
  // Both halves report the relation: the read-only volume and the one that came back.
  EXPECT_EQ(driver_.TestForRelatedVolume(kMirror, &related), noErr);
  EXPECT_EQ(related, 1);
  EXPECT_EQ(driver_.TestForRelatedVolume(twin, &related), noErr);
  EXPECT_EQ(related, 1);
  ASSERT_TRUE(WaitUntil([&] { return MemberOffset(back, twin) >= 0; })) << "its record carries the new identifier";

  // splitOff is set; option and convertToNonRAID stay 0.
  DriverConvertReadOnlySecondaryInputRec request{};
  request.volumeID = kMirror;
  request.splitOff = 1;
  DriverConvertReadOnlySecondaryOutputRec answer{};
  ASSERT_EQ(driver_.ConvertReadOnlySecondary(request, &answer), noErr);
  // The answer names the volume the read-only half joined and the slot it took there.
  EXPECT_EQ(answer.volumeID, twin);
  EXPECT_EQ(answer.memberIndex, 1);
  // The rejoined disk1 counts as member 1 of twin and must reach sync with progress at 100.
  ASSERT_TRUE(WaitUntil([&] {
    const uint64_t state = MemberState(twin, {back, "disk1"}, 1);
    return state != 0 && (state & kOutOfSync) == 0 && Counters(twin).progress == 100;
  }));
  // kMirror is no longer published once its disk has joined twin.
  EXPECT_EQ(WaitForVolume(kMirror, 0), "") << "the read-only half is gone";
  EXPECT_TRUE(WaitUntil([&] { return MemberOffset("disk1", twin) >= 0; }));
}

// The driver's own long operations: a compare counts the blocks that differ, and a
// rebuild can be cancelled, leaving its target out of sync.
TEST_F(DriverSelectorsE2ETest, CompareCountsDifferingBlocksAndARebuildCanBeCancelled) {
  MakeVolume(kMirror, 1, {"disk0", "disk1"}, 8 * kMiB, "Mirror");
  const std::string bsd = WaitForVolume(kMirror);
  ASSERT_NE(bsd, "");
  {
    // Three sectors of the secondary changed behind the driver's back.
    const std::string image = ImageOf("disk1");
    const int fd = ::open(image.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string junk(3 * 512, 'J');
    // Writes 3 × 512 = 1536 bytes straight into disk1's image, 5 MiB into the member, without
    // going through the driver.
    ASSERT_EQ(::pwrite(fd, junk.data(), junk.size(), MemberOffset("disk1", kMirror) + 5 * kMiB), 1536);
    ::close(fd);
  }
  // Clears the counters first, so the ioErrors count below comes only from command 3.
  ASSERT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectClearVolumeIOCounters, 0), noErr);
  ASSERT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectCommand3, 1), noErr);
  ASSERT_TRUE(WaitUntil([&] { return Counters(kMirror).progress == 100; }));
  // Three differing 512-byte sectors give a count of 3.
  EXPECT_EQ(Counters(kMirror).ioErrors, 3u);

  platform::PropertyDictionary reply;
  std::string error;
  // The rate is set before the rebuild starts; the rebuild is then expected to be still running
  // with progress under 100.
  ASSERT_EQ(machine_.control().Call("driver.control",
                                    {{"action", Property::String("set")}, {"rebuild_rate", Property::Integer(1024)}},
                                    &reply, &error),
            0);
  const std::string image = ImageOf("disk1");
  ASSERT_TRUE(machine_.DetachDisk("disk1"));
  // Writing while disk1 is away puts it behind the primary, and on its return the driver starts a
  // rebuild without being asked.
  ASSERT_TRUE(WriteDevice(bsd, 0, std::string(4096, 'x')));
  const std::string back = machine_.AttachDisk(image, "ata1");
  ASSERT_TRUE(WaitUntil([&] { return (Counters(kMirror).state & kRebuilding) != 0; }));
  EXPECT_LT(Counters(kMirror).progress, 100u);
  // After the cancel, progress reads 100 and the rebuilding flag is clear, but member 1 stays out
  // of sync.
  ASSERT_EQ(driver_.SendDriverObjectCommand(kMirror, kDriverObjectCancel, 0), noErr);
  const VolumeIOCountAndStateRec after = Counters(kMirror);
  EXPECT_EQ(after.progress, 100u);
  EXPECT_EQ(after.state & kRebuilding, 0u);
  EXPECT_NE(MemberState(kMirror, {"disk0", back}, 1) & kOutOfSync, 0u);
}

// Splitting a mirror gives the half that leaves a copy of the mirror's files (its
// folder, mounted at the moment of the split or shelved), links copied as links.
TEST_F(DriverSelectorsE2ETest, TheSplitOffHalfStartsWithACopyOfTheMirrorsFiles) {
  platform::DiskArbitration& da = host_->disk_arbitration();
  ASSERT_EQ(da.Start(), 0);
  auto mount_point = [&](const std::string& bsd) {
    for (const Property& v : machine_.control().Volumes()) {
      const Property* name = v.Find("bsd");
      const Property* mount = v.Find("mount_point");
      if (name != nullptr && name->AsString() != nullptr && *name->AsString() == bsd && mount != nullptr &&
          mount->AsString() != nullptr) {
        return *mount->AsString();
      }
    }
    return std::string();
  };
  struct Case {
    bool mounted;  // at the moment of the split
    MVUID id;
    std::vector<std::string> disks;
  } cases[] = {{true, kMirror, {"disk0", "disk1"}}, {false, kMirror + 0x100, {"disk2", "disk3"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mounted ? "mounted" : "shelved");
    MakeVolume(c.id, 1, c.disks, 8 * kMiB, "Mirror");
    const std::string mirror = WaitForVolume(c.id);
    ASSERT_NE(mirror, "");
    // Formats the mirror's raw device with HFS, naming the volume "Twins".
    const auto made = machine_.Run(machine_.Resolve("/sbin/newfs_hfs"), {"-v", "Twins", "/dev/r" + mirror});
    ASSERT_EQ(made.exit_status, 0) << made.err;
    ASSERT_EQ(da.RequestMount(mirror), 0);
    const std::string folder = mount_point(mirror);
    ASSERT_NE(folder, "");
    ASSERT_TRUE(platform::testing::WriteFile(machine_.Resolve(folder + "/notes/hello.txt"), "hello"));
    // A symlink pointing to /etc, used to check that the split copies links as links.
    ASSERT_EQ(::symlink("/etc", machine_.Resolve(folder + "/away").c_str()), 0);
    if (!c.mounted) {
      // In the shelved case the mirror is unmounted, and the test waits for that, before the
      // split.
      ASSERT_EQ(da.RequestUnmount(mirror, platform::kDiskArbUnmountOneVolume), 0);
      ASSERT_TRUE(WaitUntil([&] { return mount_point(mirror).empty(); }));
    }

    // Splits off the second disk as a new volume with id c.id + 1.
    DriverSplitMirrorRec split{};
    split.volumeID = c.id;
    split.newVolumeID = c.id + 1;
    split.diskCount = 1;
    SetDriverBSDName(split.bsdNames[0], c.disks[1].c_str());
    ASSERT_EQ(driver_.SplitMirrorVolume(split), noErr);
    const std::string half = WaitForVolume(c.id + 1);
    ASSERT_NE(half, "");
    // Mounts each half in turn and checks that both hold the same file and link.
    for (const std::string& bsd : {mirror, half}) {
      SCOPED_TRACE(bsd);
      ASSERT_EQ(da.RequestMount(bsd), 0);
      const std::string mounted = mount_point(bsd);
      ASSERT_NE(mounted, "");
      EXPECT_EQ(platform::testing::ReadFile(machine_.Resolve(mounted + "/notes/hello.txt")), "hello");
      char target[64] = {};
      // readlink returns 4, the length of "/etc". The buffer is zeroed, and one byte is held back,
      // so the NUL that EXPECT_STREQ needs stays in place.
      EXPECT_EQ(::readlink(machine_.Resolve(mounted + "/away").c_str(), target, sizeof target - 1), 4);
      EXPECT_STREQ(target, "/etc");
    }
    EXPECT_NE(mount_point(mirror), mount_point(half)) << "two folders, not one";
  }
}

}  // namespace
}  // namespace driver_testing
