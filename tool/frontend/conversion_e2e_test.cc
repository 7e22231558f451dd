// Taking existing disks over through the application protocol on a simulated machine:
// AppleRAID mirrors and stripes (their members written from the AppleRAID layout) and
// a plain Apple volume (GNU parted and hfsutils) are plugged in, shown in the list,
// converted disk by disk with the convert command, and then assembled by the driver,
// published and mounted. What the converted volume reads through the driver is
// compared with what the set held, and its files are read back with hfsutils.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/apple_raid_uuid.h"
#include "common/volume_state.h"
#include "platform/raw_device.h"
#include "platform/testing/temp_dir.h"
#include "common/testing/script.h"
#include "tool/disks/disk_layout.h"
#include "tool/disks/disk_state.h"
#include "tool/disks/testing/apple_raid_writer.h"
#include "tool/frontend/testing/protocol_machine_test.h"

namespace {

using client::DiskVolumeList;
using client::RefBytes;
using frontend_testing::kMiB;
using frontend_testing::Text;
using mv_test::AppleRAIDMemberSpec;
using mv_test::ReadImageBytes;
using mv_test::WriteImageBytes;


// Each case's set has its own UUID: the driver keeps what it learnt of a volume.
// (Identifiers are sums of the UUID's halves, and a converted volume takes the next
// one: the cases differ in the high digits.)
std::string SetUUID(size_t n) {
  return std::string(1, "13579BDF"[n % 8]) + "F0E1D2C-3B4A-5968-7786-95A4B3C2D1E0";
}
constexpr uint32_t kDataStart = 2048;      // blocks: members start 1 MiB into the disk
constexpr uint32_t kChunk = 32768;
constexpr uint64_t kMemberData = 8 * kMiB;  // each member's share of the set
constexpr uint32_t kSpare = 77;             // blocks after a member's data, before its end

MVUID SetID(const std::string& text) {
  uint8_t uuid[16];
  EXPECT_TRUE(ConvertAppleRAIDUUIDStringToUUID(text.c_str(), uuid));
  return ConvertAppleRAIDUUID_To_MVUID(uuid);
}

class ConversionE2ETest : public frontend_testing::ProtocolMachineTest {
 protected:
  void SetUp() override {
    if (!common_testing::HaveTool("hformat") || !common_testing::HaveTool("parted")) {
      quit_ = true;  // no tool was started
      GTEST_SKIP() << "hfsutils or GNU parted is not installed";
    }
    ProtocolMachineTest::SetUp();
    if (HasFatalFailure()) return;
    // hfsutils keeps its current volume in $HOME: a folder of this test's own.
    hfs_ = "HOME='" + scratch_.path() + "' ";
  }

  // An HFS volume of `bytes` named `name` holding kept.txt with `text`, made by
  // hfsutils; its bytes.
  std::string HfsVolume(const std::string& name, uint64_t bytes, const std::string& text) {
    const std::string file = scratch_.path() + "/volume.hfs";
    const std::string kept = scratch_.path() + "/kept.txt";
    EXPECT_TRUE(platform::testing::WriteFile(kept, text));
    EXPECT_TRUE(common_testing::RunShell("truncate -s 0 '" + file + "' && truncate -s " + std::to_string(bytes) + " '" + file + "'"));
    EXPECT_TRUE(common_testing::RunShell(hfs_ + "hformat -l '" + name + "' '" + file + "' && " + hfs_ + "hmount '" + file + "' && " +
                      hfs_ + "hcopy -r '" + kept + "' :kept.txt && " + hfs_ + "humount"))
        << "hfsutils could not make the volume";
    return platform::testing::ReadFile(file);
  }

  // kept.txt of the HFS volume whose bytes are `volume`, as hfsutils reads it.
  std::string KeptText(const std::string& volume) {
    const std::string file = scratch_.path() + "/read.hfs";
    const std::string out = scratch_.path() + "/out.txt";
    EXPECT_TRUE(platform::testing::WriteFile(file, volume));
    (void)::remove(out.c_str());  // nothing there is an answer too
    const auto copied = common_testing::RunShell(hfs_ + "hmount '" + file + "' && " + hfs_ + "hcopy -r :kept.txt '" + out + "'; " +
                              hfs_ + "humount");
    EXPECT_TRUE(copied.has_value());
    return platform::testing::ReadFile(out);
  }

  // Unplugs the n-th disk of the machine, lets `write` lay out its image, and plugs
  // it in again on its bus; waits until the list shows it read again.
  void Replug(int n, const std::function<void(const std::string& image)>& write) {
    const std::string bsd = WholeDiskOf(n);
    ASSERT_NE(bsd, "");
    const size_t before = last_.disks.size();
    ASSERT_TRUE(machine_->DetachDisk(bsd));
    ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) { return l.disks.size() == before - 1; })) << Describe();
    write(Image(n));
    ASSERT_FALSE(HasFatalFailure());
    static const char* const kBus[] = {"", "ata0", "ata1", "scsi0", "firewire0"};
    ASSERT_NE(machine_->AttachDisk(Image(n), kBus[n]), "");
    ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) { return l.disks.size() == before && AllIdle(l); }))
        << Describe();
  }

  // The `position`-th ATA disk of the list (0: the machine's disk 1 on ata0, 1: disk 2).
  DriverObjectRef AtaDisk(uint32_t position) const {
    uint32_t seen = 0;
    for (const DiskRec& d : last_.disks) {
      if (d.ident.busType == kBusTypeATA && seen++ == position) return d.object;
    }
    ADD_FAILURE() << "no ATA disk " << position << ": " << Describe();
    return {};
  }

  static const VolumeRec* VolumeWithID(const DiskVolumeList& l, MVUID id) {
    for (const VolumeRec& v : l.volumes) {
      if (v.volumeIdentity == id) return &v;
    }
    return nullptr;
  }

  // Converts the disk and waits until it is a disk of this system again at rest.
  void Convert(const DriverObjectRef& disk) {
    ASSERT_EQ(Authorized(kCmdConvertDisk, RefBytes(disk)), 0);
    ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
      const DiskRec* d = DiskWithRef(l, disk);
      return (d != nullptr && d->driverType == kDriverTypeMirovane && AllIdle(l)) || !events_.empty();
    })) << Describe();
    ASSERT_TRUE(events_.empty()) << Describe();
  }

  // Waits until the volume with `id` is published, mounted and at rest (no member
  // out of sync or being rebuilt); its record.
  std::optional<VolumeRec> WaitForMountedVolume(MVUID id) {
    const bool ready = WaitForList([&](const DiskVolumeList& l) {
      const VolumeRec* v = VolumeWithID(l, id);
      if (v == nullptr || !AllIdle(l)) return false;
      const VolumeState state = v->state;
      return v->bsdName[0] != '\0' && v->mountPoint[0] != '\0' && v->progress == 100 &&
             !IsMirrorOutOfSync(&state) && !IsMirrorRebuilding(&state);
    });
    EXPECT_TRUE(ready) << Describe() << machine_->DaemonLog();
    const VolumeRec* v = ready ? VolumeWithID(last_, id) : nullptr;
    if (v == nullptr) return std::nullopt;
    return *v;
  }

  // The member state the volume's connection records give the disk; nullopt when
  // the disk is not a member.
  std::optional<VolumeState> MemberState(const DriverObjectRef& volume, const DriverObjectRef& disk) const {
    const auto it = members_.find(volume.objectNumber);
    if (it == members_.end()) return std::nullopt;
    for (const ConnectionRec& c : it->second) {
      if (c.connected == disk) return c.memberState;
    }
    return std::nullopt;
  }

  // Waits until the mirror with `id` is published; asks for a rebuild when a member
  // is out of sync and none runs (the driver starts one by itself only when told
  // to); then waits until it is mounted and at rest.
  std::optional<VolumeRec> WaitForRebuiltMirror(MVUID id) {
    const bool published = WaitForList([&](const DiskVolumeList& l) {
      const VolumeRec* v = VolumeWithID(l, id);
      return v != nullptr && v->bsdName[0] != '\0' && AllIdle(l);
    });
    EXPECT_TRUE(published) << Describe() << DescribeVolumes();
    if (!published) return std::nullopt;
    const VolumeRec* v = VolumeWithID(last_, id);
    const VolumeState state = v->state;
    if (IsMirrorOutOfSync(&state) && !IsMirrorRebuilding(&state)) {
      EXPECT_EQ(Authorized(kCmdRebuildVolume, RefBytes(v->object)), 0);
    }
    return WaitForMountedVolume(id);
  }

  // The first `length` bytes of the published volume `bsd`, read through the
  // machine's raw device of the volume (that is, through the driver).
  std::string ReadVolume(const std::string& bsd, uint64_t length) {
    auto host = machine_->NewHost();
    std::unique_ptr<platform::RawDevice> device = host->raw_devices().Open("/dev/r" + bsd, 0);
    if (device == nullptr) {
      ADD_FAILURE() << "cannot open /dev/r" << bsd;
      return {};
    }
    std::string bytes(length, '\0');
    for (uint64_t at = 0; at < length; at += kMiB) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kMiB, length - at));
      if (device->Seek(static_cast<int64_t>(at)) != static_cast<int64_t>(at) ||
          device->Read(bytes.data() + at, n) != static_cast<ssize_t>(n)) {
        ADD_FAILURE() << "short read of /dev/r" << bsd << " at " << at;
        return {};
      }
    }
    return bytes;
  }

  // The volumes with their identifiers and members, the machine's media and what the
  // tool said, for failure messages.
  std::string DescribeVolumes() {
    std::string out;
    for (const VolumeRec& v : last_.volumes) {
      char line[200];
      std::snprintf(line, sizeof line, "'%s' id %016llx object %u members %zu mirovane %d; ", Text(v.volumeName).c_str(),
                    static_cast<unsigned long long>(v.volumeIdentity), v.object.objectNumber,
                    MemberDisksOf(v.object).size(), v.isMirovane);
      out += line;
    }
    for (const Medium& m : Media()) {
      out += "\n medium " + m.bsd + " " + m.content + " '" + m.name + "' at '" + m.mountPoint + "'";
    }
    return out + "\n" + client_.TakeErrorOutput();
  }

  platform::testing::TempDir scratch_;
  std::string hfs_;
};

// One AppleRAID member: a map with the member at kDataStart, its header at the start
// or at the end, and `data` as the member's share of the set.
void WriteAppleRAIDMember(const std::string& image, const AppleRAIDMemberSpec& spec, bool head,
                          const std::string& data) {
  const uint64_t bytes = 64 * kMiB;
  const uint32_t end = static_cast<uint32_t>(bytes / 512);
  const uint32_t partition = static_cast<uint32_t>(data.size() / 512) + (head ? 8 : 0) + kSpare;
  mv_test::WriteApplePartitionMap(image, bytes,
                                  {{1, 63, "Apple_partition_map", "Apple"},
                                   {64, kDataStart - 64, "Apple_Free", ""},
                                   {kDataStart, partition, head ? "Apple_Boot_RAID" : "Apple_RAID", "RAID"},
                                   {kDataStart + partition, end - kDataStart - partition, "Apple_Free", ""}});
  const uint64_t start = uint64_t{kDataStart} * 512;
  if (head) {
    WriteImageBytes(image, start, mv_test::AppleRAIDHeadHeader(spec));
    WriteImageBytes(image, start + 4096, data);
  } else {
    WriteImageBytes(image, start, data);
    const uint64_t tail = uint64_t{partition} * 512 / 4096 * 4096 - 4096;
    WriteImageBytes(image, start + tail, mv_test::AppleRAIDTailHeader(spec, mv_test::AppleRAIDPList(spec)));
  }
}

// A stripe's members: chunk i of the set on member i % count, round-robin from 0.
std::vector<std::string> Stripe(const std::string& set, uint32_t count) {
  std::vector<std::string> members(count);
  for (size_t at = 0, i = 0; at < set.size(); at += kChunk, ++i) members[i % count] += set.substr(at, kChunk);
  return members;
}

// An AppleRAID set of two members on the machine's ATA disks, converted one disk
// after the other.
struct SetCase {
  const char* name;
  int level;             // 0 stripe, 1 mirror
  bool head;             // the header at the start of each member, else at the end
  uint32_t seq[2];       // the members' sequence numbers
  bool secondFirst;      // convert the disk of member 1 first
};

TEST_F(ConversionE2ETest, AppleRAIDSetsAreListedThenConvertedIntoVolumesWithTheSetsFiles) {
  const std::vector<SetCase> cases = {
      {"mirror, header at the end", 1, false, {7, 7}, false},
      {"mirror, header at the start", 1, true, {7, 7}, true},
      {"stripe, header at the start", 0, true, {7, 7}, false},
      {"stripe, header at the end", 0, false, {7, 7}, true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const SetCase& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string uuid = SetUUID(n);
    const MVUID id = SetID(uuid);
    const bool mirror = c.level == 1;
    const uint64_t setBytes = mirror ? kMemberData : 2 * kMemberData;
    const std::string set = HfsVolume("Set", setBytes, std::string("kept by the ") + c.name);
    const std::vector<std::string> shares = mirror ? std::vector<std::string>{set, set} : Stripe(set, 2);
    for (uint32_t i = 0; i < 2; ++i) {
      AppleRAIDMemberSpec spec;
      spec.setUUID = uuid;
      spec.setName = "Set";
      spec.level = c.level;
      spec.memberIndex = i;
      spec.sequence = c.seq[i];
      spec.chunkSize = kChunk;
      // The head form counts the set's chunks, the tail form a member's.
      spec.chunkCount = kMemberData / kChunk * (c.head && !mirror ? 2 : 1);
      Replug(static_cast<int>(i) + 1, [&](const std::string& image) {
        WriteAppleRAIDMember(image, spec, c.head, shares[i]);
      });
      ASSERT_FALSE(HasFatalFailure());
    }
    const DriverObjectRef disks[2] = {AtaDisk(0), AtaDisk(1)};

    // Before: the set is one volume of both disks, of the set's size.
    ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
      const VolumeRec* v = VolumeWithID(l, id);
      return v != nullptr && MemberDisksOf(v->object).size() == 2;
    })) << Describe() << DescribeVolumes();
    const VolumeRec before = *VolumeWithID(last_, id);
    EXPECT_EQ(Text(before.volumeName), "Set");
    // Only the set: no member is mounted as a volume of its own.
    EXPECT_EQ(last_.volumes.size(), 1u) << DescribeVolumes();
    EXPECT_EQ(+before.totalBytes, setBytes);
    EXPECT_EQ(+before.isMirovane, 0);
    EXPECT_EQ(MemberDisksOf(before.object), (std::set<uint32_t>{disks[0].objectNumber, disks[1].objectNumber}));
    for (const DriverObjectRef& d : disks) {
      EXPECT_EQ(+DiskWithRef(last_, d)->driverType, c.head ? kDriverTypeAppleBootRAID : kDriverTypeAppleRAID);
    }

    // Converting both disks gives a volume of this system under the next identifier.
    Convert(disks[c.secondFirst ? 1 : 0]);
    ASSERT_FALSE(HasFatalFailure());
    Convert(disks[c.secondFirst ? 0 : 1]);
    ASSERT_FALSE(HasFatalFailure());
    const std::optional<VolumeRec> after = mirror ? WaitForRebuiltMirror(id + 1) : WaitForMountedVolume(id + 1);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(+after->isMirovane, 1);
    EXPECT_EQ(+after->raidLevel, c.level);
    EXPECT_EQ(+after->totalBytes, setBytes);
    EXPECT_EQ(VolumeWithID(last_, id), nullptr) << "the AppleRAID set is still listed";
    EXPECT_EQ(MemberDisksOf(after->object), (std::set<uint32_t>{disks[0].objectNumber, disks[1].objectNumber}));
    if (mirror) {
      // Equal sequence numbers: the member converted first is the primary (the
      // volume may have been written before its partner joined, so the partner
      // joined out of sync and was rebuilt); at rest both are in sync.
      const std::optional<VolumeState> first = MemberState(after->object, disks[c.secondFirst ? 1 : 0]);
      const std::optional<VolumeState> second = MemberState(after->object, disks[c.secondFirst ? 0 : 1]);
      ASSERT_TRUE(first.has_value() && second.has_value()) << DescribeVolumes();
      EXPECT_TRUE(IsMirrorPrimaryDisk(&*first));
      EXPECT_TRUE(IsMirrorSecondaryDisk(&*second));
      EXPECT_FALSE(IsMirrorOutOfSync(&*first) || IsMirrorOutOfSync(&*second));
    }
    const std::string read = ReadVolume(Text(after->bsdName), setBytes);
    EXPECT_TRUE(read == set) << "the converted volume does not read the set's bytes";
    EXPECT_EQ(KeptText(read), std::string("kept by the ") + c.name);
    // For the next case: the disks of this system go back to AppleRAID members.
  }
}

// A mirror whose members disagree: the member with the higher sequence number holds
// the set's data. Whichever disk is converted first, and whatever the indices, the
// fresh member ends as the primary and the stale one is rebuilt from it.
struct StaleCase {
  const char* name;
  uint32_t staleIndex;  // the member with the lower sequence number
  bool staleFirst;      // its disk is converted first (its partner still AppleRAID)
  bool head;
};

TEST_F(ConversionE2ETest, AStaleMirrorMemberIsRebuiltFromItsFreshPartner) {
  const std::vector<StaleCase> cases = {
      {"stale member 0 converted first", 0, true, false},
      {"stale member 0 converted second", 0, false, true},
      {"stale member 1 converted first", 1, true, true},
  };
  for (size_t n = 0; n < cases.size(); ++n) {
    const StaleCase& c = cases[n];
    SCOPED_TRACE(c.name);
    const std::string uuid = SetUUID(n);
    const MVUID id = SetID(uuid);
    const std::string fresh = HfsVolume("Set", kMemberData, "fresh");
    const std::string stale = HfsVolume("Set", kMemberData, "stale");
    ASSERT_NE(fresh, stale);
    for (uint32_t i = 0; i < 2; ++i) {
      AppleRAIDMemberSpec spec;
      spec.setUUID = uuid;
      spec.setName = "Set";
      spec.level = 1;
      spec.memberIndex = i;
      spec.sequence = i == c.staleIndex ? 5 : 6;
      spec.chunkSize = kChunk;
      spec.chunkCount = kMemberData / kChunk;
      Replug(static_cast<int>(i) + 1, [&](const std::string& image) {
        WriteAppleRAIDMember(image, spec, c.head, i == c.staleIndex ? stale : fresh);
      });
      ASSERT_FALSE(HasFatalFailure());
    }
    const DriverObjectRef disks[2] = {AtaDisk(0), AtaDisk(1)};
    const uint32_t freshIndex = 1 - c.staleIndex;
    Convert(disks[c.staleFirst ? c.staleIndex : freshIndex]);
    ASSERT_FALSE(HasFatalFailure());
    Convert(disks[c.staleFirst ? freshIndex : c.staleIndex]);
    ASSERT_FALSE(HasFatalFailure());

    const std::optional<VolumeRec> mirror = WaitForRebuiltMirror(id + 1);
    ASSERT_TRUE(mirror.has_value());
    const std::optional<VolumeState> primary = MemberState(mirror->object, disks[freshIndex]);
    const std::optional<VolumeState> secondary = MemberState(mirror->object, disks[c.staleIndex]);
    ASSERT_TRUE(primary.has_value() && secondary.has_value()) << DescribeVolumes();
    EXPECT_TRUE(IsMirrorPrimaryDisk(&*primary)) << "the fresh member is not the primary";
    EXPECT_TRUE(IsMirrorSecondaryDisk(&*secondary));
    const std::string read = ReadVolume(Text(mirror->bsdName), kMemberData);
    EXPECT_TRUE(read == fresh) << "the mirror does not read the fresh member's bytes";
    EXPECT_EQ(KeptText(read), "fresh");
    // The stale member now holds the fresh data where its own was.
    const uint64_t data = uint64_t{kDataStart} * 512 + (c.head ? 4096 : 0);
    EXPECT_TRUE(ReadImageBytes(Image(static_cast<int>(c.staleIndex) + 1), data, kMemberData) == fresh)
        << "the stale member was not rebuilt from the fresh one";
  }
}

// A disk partitioned by GNU parted with an HFS volume made by hfsutils: mounted and
// listed before, one volume of this system with the same bytes and files after (those
// hfsutils put there, and one written through the machine's mount).
TEST_F(ConversionE2ETest, APlainAppleVolumeBecomesASingleVolumeWithItsFiles) {
  const uint64_t bytes = 16 * kMiB;
  const std::string volume = HfsVolume("Plain", bytes, "plain and simple");
  Replug(1, [&](const std::string& image) {
    ASSERT_TRUE(common_testing::RunShell("parted -s '" + image + "' mklabel mac mkpart Plain hfs 1MiB 17MiB")) << "parted failed";
    // parted puts the partition where it was asked to: 1 MiB in, 16 MiB long.
    const auto table = common_testing::RunShell("parted -s -m '" + image + "' unit B print");
    ASSERT_TRUE(table.has_value());
    ASSERT_NE(table->find(":1048576B:17825791B:16777216B:"), std::string::npos) << *table;
    WriteImageBytes(image, kMiB, volume);
  });
  ASSERT_FALSE(HasFatalFailure());
  const DriverObjectRef disk = AtaDisk(0);
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    const VolumeRec* v = VolumeNamed(l, "Plain");
    return v != nullptr && v->mountPoint[0] != '\0';
  })) << Describe() << DescribeVolumes();
  EXPECT_EQ(+DiskWithRef(last_, disk)->driverType, kDriverTypeApple);
  EXPECT_EQ(+VolumeNamed(last_, "Plain")->isMirovane, 0);
  // A file written through the machine's mount of the old volume.
  ASSERT_TRUE(platform::testing::WriteFile(
      machine_->Resolve(Text(VolumeNamed(last_, "Plain")->mountPoint)) + "note.txt", "written before"));

  Convert(disk);
  ASSERT_FALSE(HasFatalFailure());
  // One volume of this system on the disk, published and mounted.
  std::optional<VolumeRec> converted;
  ASSERT_TRUE(WaitForList([&](const DiskVolumeList& l) {
    converted.reset();
    for (const VolumeRec& v : l.volumes) {
      if (v.isMirovane && MemberDisksOf(v.object) == std::set<uint32_t>{disk.objectNumber}) converted = v;
    }
    return converted && converted->bsdName[0] != '\0' && converted->mountPoint[0] != '\0' && AllIdle(l);
  })) << Describe() << DescribeVolumes();
  // The old partition's volume went with its partition: the converted one is all.
  EXPECT_EQ(last_.volumes.size(), 1u) << DescribeVolumes();
  EXPECT_EQ(+converted->raidLevel, -1);
  EXPECT_EQ(+converted->totalBytes, bytes);
  const std::string read = ReadVolume(Text(converted->bsdName), bytes);
  EXPECT_TRUE(read == volume) << "the converted volume does not read the old volume's bytes";
  EXPECT_EQ(KeptText(read), "plain and simple");
  EXPECT_EQ(platform::testing::ReadFile(machine_->Resolve(Text(converted->mountPoint)) + "note.txt"),
            "written before");
}

}  // namespace
