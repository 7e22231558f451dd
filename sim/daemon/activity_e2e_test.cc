// The activity record of a running machine's disks: transfers through raw devices,
// straight to the image or through the daemon, from the test and from other
// processes, at their disk offsets and machine times; the record's bound; and the
// control command that prints it.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <sstream>

#include "platform/raw_device.h"
#include "platform/sim/machine_connection.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_host.h"
#include "sim/testing/test_machine.h"

namespace sim {
namespace {

using platform::Property;
using testing::TestMachine;

constexpr int64_t kMiB = 1 << 20;

// A machine with one disk, partitioned by parted: s2 at 1 MiB (8 MiB), s3 at 9 MiB.
struct ActivityMachine {
  // No initial disks, so the one disk attached below is disk0.
  TestMachine machine{{.disk_count = 0, .time_scale = 0.01}};
  std::unique_ptr<platform::MachineHost> host;
  std::string image;

  ActivityMachine() {
    image = machine.CreateImage("p.img", 16 * kMiB);
    std::string command = "parted -s " + image +
                          " mklabel mac mkpart a hfs+ 1MiB 9MiB mkpart b hfs+ 9MiB 15MiB >/dev/null 2>&1";
    // Only EXPECT, so a missing or failing parted still lets the attach run and fail visibly.
    EXPECT_EQ(std::system(command.c_str()), 0);
    EXPECT_EQ(machine.AttachDisk(image, "ata0", 0), "disk0");
    host = machine.NewHost();
  }
  std::vector<DiskActivity> Activity(uint64_t since = 0, std::optional<double> since_time = std::nullopt) {
    std::vector<DiskActivity> entries;
    std::string error;
    EXPECT_EQ(machine.control().Activity("disk0", since, since_time, &entries, &error), 0) << error;
    return entries;
  }
  // Reads or writes `length` bytes at `offset` of `device`; whether all of it went.
  bool Transfer(const char* device, bool write, int64_t offset, size_t length) {
    // Opens through the host's raw devices. The whole buffer must move in one call for success.
    auto d = host->raw_devices().Open(device, write ? platform::kBsdOpenReadWrite : platform::kBsdOpenReadOnly);
    std::string buffer(length, 'x');
    return d != nullptr && d->Seek(offset) == offset &&
           (write ? d->Write(buffer.data(), length) : d->Read(buffer.data(), length)) ==
               static_cast<ssize_t>(length);
  }
};

struct Expected {
  bool write;
  int64_t offset;
  int64_t length;
};

// Sequences must run consecutively from `first`, and times must never go backwards.
void ExpectEntries(const std::vector<DiskActivity>& got, const std::vector<Expected>& want, uint64_t first) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("entry " + std::to_string(i));
    EXPECT_EQ(got[i].sequence, first + i);
    EXPECT_EQ(got[i].write, want[i].write);
    EXPECT_EQ(got[i].offset, want[i].offset);
    EXPECT_EQ(got[i].length, want[i].length);
    if (i > 0) {
      EXPECT_GE(got[i].time, got[i - 1].time);
    }
  }
}

TEST(ActivityE2ETest, TransfersAreRecordedAtTheirDiskOffsetsInMachineTime) {
  ActivityMachine m;
  // Attaching and probing leave the record empty.
  EXPECT_TRUE(m.Activity().empty()) << "probing the disk is not a transfer";
  // Straight to the image: the whole disk, then a partition (at its own offset).
  ASSERT_TRUE(m.Transfer("/dev/rdisk0", true, 65536, 8192));
  ASSERT_TRUE(m.Transfer("/dev/rdisk0", false, kMiB, 131072));
  // s2 starts at 1 MiB, so offset 8192 within it is recorded as kMiB + 8192 on the disk.
  ASSERT_TRUE(m.Transfer("/dev/rdisk0s2", false, 8192, 4096));
  // Sleeps 2 machine seconds, so the later entries show a gap of at least 2.0.
  m.host->clock().Sleep(2);
  // Through the daemon: a fault far away puts the disk's transfers there.
  m.machine.AddFault({{"kind", Property::String("io-error")},
                      {"device", Property::String("disk0")},
                      {"start", Property::Integer(15 * kMiB)},
                      {"length", Property::Integer(512)}});
  // Offset 0 of s2 appears as kMiB on the whole disk.
  ASSERT_TRUE(m.Transfer("/dev/rdisk0s2", false, 0, 512));
  ASSERT_TRUE(m.Transfer("/dev/rdisk0", true, 8192, 1024));

  const std::vector<DiskActivity> all = m.Activity();
  ExpectEntries(all,
                {{true, 65536, 8192}, {false, kMiB, 131072}, {false, kMiB + 8192, 4096}, {false, kMiB, 512},
                 {true, 8192, 1024}},
                1);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_GE(all[3].time - all[2].time, 2.0) << "times are the machine's";
  // Since sequence 3 returns sequences 4 and 5 only.
  ExpectEntries(m.Activity(3), {{false, kMiB, 512}, {true, 8192, 1024}}, 4);
  // Since the time of the third entry likewise returns only the fourth and fifth entries.
  ExpectEntries(m.Activity(0, all[2].time), {{false, kMiB, 512}, {true, 8192, 1024}}, 4);

  // The control command prints the same, one line each.
  auto printed = m.machine.Run(TestMachine::ControlProgram(), {"activity", m.machine.root(), "disk0", "--since", "3"});
  ASSERT_EQ(printed.exit_status, 0) << printed.err;
  std::istringstream lines(printed.out);
  std::vector<DiskActivity> parsed;
  double time;
  std::string kind;
  DiskActivity e;
  // Each printed line is read as time, kind, offset, length and sequence, in that order.
  while (lines >> time >> kind >> e.offset >> e.length >> e.sequence) {
    e.time = time;
    e.write = kind == "write";
    EXPECT_TRUE(kind == "read" || kind == "write") << kind;
    parsed.push_back(e);
  }
  EXPECT_TRUE(lines.eof()) << printed.out;
  ExpectEntries(parsed, {{false, kMiB, 512}, {true, 8192, 1024}}, 4);
  // The printed time is rounded text, hence a tolerance rather than equality.
  EXPECT_NEAR(parsed[0].time, all[3].time, 1e-5);

  // Another process's transfers straight to the image land in the same record.
  std::string error;
  ASSERT_EQ(m.machine.control().ClearFaults(&error), 0) << error;
  // newfs_hfs runs in a separate process on s3. Its entries after sequence 5 must lie within s3's
  // 9 MiB to 15 MiB and include a write.
  auto made = m.machine.Run(m.machine.Resolve("/sbin/newfs_hfs"), {"-v", "Other", "/dev/rdisk0s3"});
  ASSERT_EQ(made.exit_status, 0) << made.err;
  const std::vector<DiskActivity> newfs = m.Activity(5);
  ASSERT_FALSE(newfs.empty());
  bool wrote = false;
  for (const DiskActivity& w : newfs) {
    EXPECT_GE(w.offset, 9 * kMiB);
    EXPECT_LE(w.offset + w.length, 15 * kMiB);
    wrote = wrote || w.write;
  }
  EXPECT_TRUE(wrote);
}

TEST(ActivityE2ETest, TheRecordKeepsTheLatestEntriesAndStartsAfreshWithEachAttachment) {
  ActivityMachine m;
  constexpr int kExtra = 100;
  // 4096 + 100 = 4196 reads of one sector each, cycling over the first 2048 sectors.
  const int total = 4096 + kExtra;
  {
    auto d = m.host->raw_devices().Open("/dev/rdisk0", platform::kBsdOpenReadOnly);
    ASSERT_NE(d, nullptr);
    char sector[512];
    for (int i = 0; i < total; ++i) {
      ASSERT_EQ(d->Seek(static_cast<int64_t>(i % 2048) * 512), static_cast<int64_t>(i % 2048) * 512);
      ASSERT_EQ(d->Read(sector, sizeof sector), 512);
    }
  }
  std::vector<DiskActivity> kept = m.Activity();
  ASSERT_EQ(kept.size(), 4096u);
  // The record keeps the latest 4096 entries. The first kept is sequence 101 at offset 100 * 512 =
  // 51200.
  EXPECT_EQ(kept.front().sequence, static_cast<uint64_t>(kExtra + 1));
  EXPECT_EQ(kept.front().offset, kExtra * 512);
  EXPECT_EQ(kept.back().sequence, static_cast<uint64_t>(total));
  // The last is sequence 4196 at offset (4195 % 2048) * 512 = 99 * 512 = 50688.
  EXPECT_EQ(kept.back().offset, static_cast<int64_t>((total - 1) % 2048) * 512);

  // Programs may ask too.
  platform::MachineConnection program(m.machine.root(), platform::MachineSide::kProgram);
  platform::PropertyDictionary reply;
  // The program side accepts the device path "/dev/rdisk0" as the disk. Since 4195 leaves one
  // entry, and "last" reports 4196.
  EXPECT_EQ(program.Call(platform::machine::MakeRequest(platform::machine::kMachineActivity,
                                                        {{"bsd", Property::String("/dev/rdisk0")},
                                                         {"since", Property::Integer(total - 1)}}),
                         &reply),
            0);
  const platform::PropertyArray* entries = platform::wire::GetArray(reply, "entries");
  ASSERT_NE(entries, nullptr);
  EXPECT_EQ(entries->size(), 1u);
  EXPECT_EQ(platform::wire::GetInteger(reply, "last"), total);

  ASSERT_TRUE(m.machine.DetachDisk("disk0"));
  ASSERT_EQ(m.machine.AttachDisk(m.image, "ata0", 0), "disk0");
  // Detaching and reattaching the same image starts an empty record.
  EXPECT_TRUE(m.Activity().empty());

  // Only attached whole disks have a record.
  for (const char* disk : {"disk7", "disk0s2"}) {
    std::vector<DiskActivity> none;
    std::string error;
    EXPECT_EQ(m.machine.control().Activity(disk, 0, std::nullopt, &none, &error), ENOENT) << disk;
    auto printed = m.machine.Run(TestMachine::ControlProgram(), {"activity", m.machine.root(), disk});
    EXPECT_NE(printed.exit_status, 0) << disk;
    EXPECT_NE(printed.err.find(std::string("no disk ") + disk), std::string::npos) << printed.err;
    EXPECT_EQ(printed.out, "");
  }
}

}  // namespace
}  // namespace sim
