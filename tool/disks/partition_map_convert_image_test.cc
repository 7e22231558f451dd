// Taking disks over on real images: plain Apple volumes made by GNU parted and
// hfsutils, an HFS Plus volume, the older layout of this system, and AppleRAID
// mirrors and stripes in both header forms. Afterwards the engine, parted and
// sleuthkit read the new map, every data byte is where it was, and the status
// records say what each member is. Hostile headers refuse the conversion without
// changing a byte.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>

#include "common/apple_raid_uuid.h"
#include "common/volume_state.h"
#include "platform/big_endian.h"
#include "sim/fs/block_store.h"
#include "sim/fs/volume_format.h"
#include "common/testing/script.h"
#include "tool/disks/map_journal.h"
#include "tool/disks/partition_map.h"
#include "tool/disks/testing/apple_raid_writer.h"
#include "tool/disks/testing/map_fixture.h"

namespace mv_test {
namespace {


// Conversion must leave data bytes where they were, so each test hashes a range before and after
// and compares the two 64-bit values instead of keeping copies of megabytes of image.
uint64_t Checksum(const std::string& bytes) { return Fnv1a64(bytes.data(), bytes.size()); }

// The second disk of a two-member set; SetUp maps this path to its own image file so the engine
// can open it as a peer.
constexpr char kSecondDevice[] = "/dev/rdisk3";
constexpr char kUUID[] = "0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9";
// 2048 × 512 bytes = 1 MiB. Every member's map entry starts here; in the head form the data starts
// 8 blocks (4096 bytes) later, at block 2056.
constexpr uint32_t kDataStart = 2048;  // blocks: members start at 1 MiB

// The identifier the engine derives from kUUID. Converted members are expected to carry SetID() +
// 1, the converted set's new identifier. A parse failure is reported through EXPECT_TRUE and does
// not stop the test.
MVUID SetID() {
  uint8_t uuid[16];
  EXPECT_TRUE(ConvertAppleRAIDUUIDStringToUUID(kUUID, uuid));
  return ConvertAppleRAIDUUID_To_MVUID(uuid);
}

// What one converted member should be.
struct ExpectedMember {
  // Both values are in 512-byte blocks; ExpectConverted matches a volume to its expectation by
  // `first`.
  uint32_t first, length;  // blocks
  int32_t level;
  uint32_t index, count, chunk;
  // Compared with the state bits of the status record. `outOfSync` is also checked against the
  // volume-open bit, because conversion sets both together on a stale mirror member.
  bool primary, secondary, outOfSync;
  std::string name;
  // A value of 0 skips the identifier check, for plain volumes that get freshly made identifiers.
  MVUID id;  // 0: any (new identifiers)
};

// Adds a second image beside the fixture's own image(), plus helpers that write an AppleRAID
// member, convert a disk through Open, Read, Convert and Write, and check the result with the
// engine, parted and mmls.
class ConvertImageTest : public MapFixture {
 public:
  // Also called at the start of each case, after MakeImage, so every case starts with a fresh
  // second disk.
  void SetUp() override {
    if (!common_testing::HaveTool("parted") || !common_testing::HaveTool("mmls")) GTEST_SKIP() << "parted or sleuthkit is not installed";
    second_ = host_.Resolve("/disks/disk3.img");
    // O_TRUNC followed by ftruncate yields an all-zero image of image_bytes(), so nothing from an
    // earlier case survives on the second disk.
    const int fd = ::open(second_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(image_bytes())), 0);
    ::close(fd);
    // From here on, opening kSecondDevice reaches the file at `second_`.
    devices_.AddDevice(kSecondDevice, second_);
  }

  // An AppleRAID member on `image`: map entry at kDataStart, the header at the start
  // or the end, `dataBlocks` of recognisable data at the data start.
  void WriteAppleRAIDMember(const std::string& image, const AppleRAIDMemberSpec& spec, bool head,
                            uint32_t partitionBlocks, uint32_t dataBlocks, uint32_t seed) {
    // The total number of 512-byte blocks, so the map covers the whole image: the map at blocks
    // 1–63, free space up to kDataStart, the member, then free space to the end. A 64 MiB image
    // gives 131072 blocks.
    const uint32_t end = static_cast<uint32_t>(image_bytes() / 512);
    WriteApplePartitionMap(image, image_bytes(),
                           {{1, 63, "Apple_partition_map", "Apple"},
                            {64, kDataStart - 64, "Apple_Free", ""},
                            {kDataStart, partitionBlocks, head ? "Apple_Boot_RAID" : "Apple_RAID", "RAID"},
                            {kDataStart + partitionBlocks, end - kDataStart - partitionBlocks, "Apple_Free", ""}});
    const uint64_t start = uint64_t{kDataStart} * 512;
    // The head form puts the 4096-byte header at the partition start with the data after it;
    // conversion therefore moves the entry's start 8 blocks on and keeps the data in place.
    if (head) {
      WriteImageBytes(image, start, AppleRAIDHeadHeader(spec));
      WriteImageBytes(image, start + 4096, PatternBytes(seed, uint64_t{dataBlocks} * 512));
    } else {
      WriteImageBytes(image, start, PatternBytes(seed, uint64_t{dataBlocks} * 512));
      // The partition's size is rounded down to whole 4096-byte units, then one unit is taken off.
      // For 6416 blocks that is 3284992 − 4096 = 3280896 bytes, which lies after the 6400 data
      // blocks (3276800 bytes).
      const uint64_t tail = uint64_t{partitionBlocks} * 512 / 4096 * 4096 - 4096;
      WriteImageBytes(image, start + tail, AppleRAIDTailHeader(spec, AppleRAIDPList(spec)));
    }
  }

  // Converts the disk behind `device` the way the disk's convert command does.
  MapResult ConvertDevice(const char* device, std::vector<PeerDiskInfo> others,
                          FakeVolumes* volumes = nullptr) {
    // A read-only probe learns the disk's driver type first and stores it on the fake disk. The
    // probe is scoped so it is destroyed before the writable map opens.
    FakeDisk disk(device, image_bytes());
    // The peer list the engine walks when comparing mirror members with their partners on other
    // disks.
    disk.others = std::move(others);
    {
      TPartitionMap probe(&disk, nullptr);
      EXPECT_EQ(probe.Open(true), 0);
      EXPECT_EQ(probe.Read(false), 0);
      disk.driver_type = probe.ReturnDriverType();
    }
    // A caller's own volume list lets a test check what was added; otherwise the fixture's list is
    // used.
    TPartitionMap map(&disk, volumes ? volumes : &volumes_);
    // Each step runs only if the one before it returned 0, and the first nonzero result is what
    // the caller gets.
    MapResult r = map.Open(false);
    if (r == 0) r = map.Read(false);
    if (r == 0) r = map.Convert();
    if (r == 0) r = map.Write(nullptr, nullptr, 0);
    return r;
  }

  // Peers have 512-byte sectors and the same size as the images; `type` is the driver type the
  // disk list reports for that peer.
  PeerDiskInfo Peer(const char* device, int32_t type) {
    return PeerDiskInfo{device, 512, image_bytes(), type};
  }

  // The engine's view of the converted disk, checked against `expected`; parted
  // and mmls list the same partitions.
  void ExpectConverted(const std::string& image, const char* device,
                       const std::vector<ExpectedMember>& expected) {
    FakeDisk disk(device, image_bytes());
    TPartitionMap map(&disk, nullptr);
    // Read-only: the check must not change the image it inspects.
    ASSERT_EQ(map.Open(true), 0);
    ASSERT_EQ(map.Read(false), 0);
    // The disk must now read as this system's map, not as an AppleRAID or plain Apple disk.
    ASSERT_EQ(map.ReturnDriverType(), kDriverTypeMirovane);
    std::vector<std::pair<uint32_t, uint32_t>> volumes;
    // Starts at entry 0, but only entries of the volume type are checked.
    for (uint32_t i = 0; i < map.ReturnEntryCount(); ++i) {
      const Partition& e = *map.GetPartitionMapEntryAtIndex(i);
      if (!PartitionTypeIs(e, kTypeVolume)) continue;
      volumes.emplace_back(e.pmPyPartStart.get(), e.pmPartBlkCnt.get());
      // Status records are indexed like map entries, so entry i's record is records[i].
      const VolumePartitionStatusRec& r = map.ReturnWorkingStatus()->records[i];
      const auto m = std::find_if(expected.begin(), expected.end(), [&](const ExpectedMember& x) {
        return x.first == e.pmPyPartStart.get();
      });
      // A volume at a start no expectation names fails at once, since the fields below could not
      // be matched to anything.
      ASSERT_NE(m, expected.end()) << "unexpected volume at " << e.pmPyPartStart.get();
      SCOPED_TRACE("member at block " + std::to_string(m->first));
      EXPECT_EQ(e.pmPartBlkCnt.get(), m->length);
      EXPECT_EQ(static_cast<int32_t>(r.raidLevel.get()), m->level);
      EXPECT_EQ(r.memberIndex, m->index);
      EXPECT_EQ(r.memberCount, m->count);
      EXPECT_EQ(r.chunkSize.get(), m->chunk);
      // partitionSize is kept in bytes and must equal the entry's block count times 512.
      EXPECT_EQ(r.partitionSize.get(), uint64_t{m->length} * 512);
      EXPECT_STREQ(r.volumeName, m->name.c_str());
      if (m->id != 0) {
        EXPECT_EQ(r.volumeID.get(), m->id);
      }
      VolumeState state = r.partitionState.get();
      EXPECT_EQ(IsMirrorPrimaryDisk(&state) != 0, m->primary);
      EXPECT_EQ(IsMirrorSecondaryDisk(&state) != 0, m->secondary);
      EXPECT_EQ(IsMirrorOutOfSync(&state) != 0, m->outOfSync);
      EXPECT_EQ(IsVolumeOpen(&state) != 0, m->outOfSync);
    }
    // Catches expected members that never appeared, which the loop above cannot notice.
    EXPECT_EQ(volumes.size(), expected.size());

    // GNU parted and sleuthkit see every volume partition where the engine does.
    const auto parted = common_testing::RunShell("parted -s -m '" + image + "' unit s print");
    // The rerun ends in `true` so that parted's output can still be printed in the failure
    // message.
    ASSERT_TRUE(parted.has_value()) << common_testing::RunShell("parted -s -m '" + image + "' unit s print; true").value_or("");
    // ":mac:" in the machine-readable output shows parted read the image as a Mac partition map.
    EXPECT_NE(parted->find(":mac:"), std::string::npos) << *parted;
    const auto mmls = common_testing::RunShell("mmls -t mac '" + image + "'");
    ASSERT_TRUE(mmls.has_value());
    for (const auto& [first, length] : volumes) {
      char row[128];
      // parted's machine format lists start, end and length in sectors. For first 2056 and length
      // 19200 the row is ":2056s:21255s:19200s:".
      std::snprintf(row, sizeof(row), ":%us:%us:%us:", first, first + length - 1, length);
      EXPECT_NE(parted->find(row), std::string::npos) << row << " not in\n" << *parted;
      // mmls prints the start, end and length zero-padded to ten digits, followed by the partition
      // type.
      std::snprintf(row, sizeof(row), "%010u   %010u   %010u   %s", first, first + length - 1, length,
                    kTypeVolume);
      EXPECT_NE(mmls->find(row), std::string::npos) << row << " not in\n" << *mmls;
    }
    // The converted map must also carry its status partition.
    EXPECT_NE(mmls->find(kTypeStatus), std::string::npos) << *mmls;
  }

  std::string second_;
};

// Both members of one set, each on its own disk, converted one after the other.
struct RAIDCase {
  const char* name;
  int level;
  bool head;
  uint32_t seq0, seq1;
};

TEST_F(ConvertImageTest, AppleRAIDSetsConvertWithTheirDataInPlace) {
  const std::vector<RAIDCase> cases = {
      {"mirror, header at the start", 1, true, 7, 7},
      {"mirror, header at the end", 1, false, 7, 7},
      {"stripe, header at the start", 0, true, 7, 7},
      {"stripe, header at the end", 0, false, 7, 7},
  };
  for (const RAIDCase& c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(64 * kMiB);
    SetUp();
    // 300 chunks of 32768 bytes give 300 × 32768 / 512 = 19200 data blocks per member.
    const uint32_t chunk = 32768;
    const uint32_t perMember = 300;  // chunks of each member
    const uint32_t dataBlocks = perMember * chunk / 512;
    // 19200 + 8 + 77 = 19285 blocks: in the head form, 8 header blocks and 77 spare. In the tail
    // form the header sits at 9871360 − 4096 bytes, block 19272, after the data ends at block
    // 19200.
    const uint32_t partitionBlocks = dataBlocks + 8 + 77;  // room to spare after the data
    const std::string images[2] = {image(), second_};
    const char* devices[2] = {kDevice, kSecondDevice};
    std::vector<uint64_t> sums;
    for (uint32_t i = 0; i < 2; ++i) {
      AppleRAIDMemberSpec spec;
      spec.setUUID = kUUID;
      spec.setName = "Set";
      spec.level = c.level;
      spec.memberIndex = i;
      spec.sequence = i == 0 ? c.seq0 : c.seq1;
      spec.chunkSize = chunk;
      // The head form counts the set's chunks, the tail form a member's.
      spec.chunkCount = c.head && c.level == 0 ? perMember * 2 : perMember;
      WriteAppleRAIDMember(images[i], spec, c.head, partitionBlocks, dataBlocks, 10 + i);
      // Each member gets its own seed, so data swapped between the disks would also fail the
      // comparison.
      sums.push_back(Checksum(PatternBytes(10 + i, uint64_t{dataBlocks} * 512)));
    }
    // Before: each disk reads as an AppleRAID disk and shows the set.
    FakeVolumes seen;
    {
      FakeDisk disk(kDevice, image_bytes());
      TPartitionMap map(&disk, &seen);
      ASSERT_EQ(map.Open(true), 0);
      // Read(true) fills `seen`, which must list the set exactly once before anything is
      // converted.
      ASSERT_EQ(map.Read(true), 0);
      EXPECT_EQ(map.ReturnDriverType(), c.head ? kDriverTypeAppleBootRAID : kDriverTypeAppleRAID);
      EXPECT_EQ(seen.apple_raid, std::vector<MVUID>{SetID()});
    }
    const int32_t type = c.head ? kDriverTypeAppleBootRAID : kDriverTypeAppleRAID;
    // Disk 0 converts while its partner is still of AppleRAID type. Disk 1 converts after disk 0
    // is already converted. With equal sequence numbers, member 0 becomes the primary and member 1
    // is rebuilt from it.
    ASSERT_EQ(ConvertDevice(kDevice, {Peer(kSecondDevice, type)}), 0);
    ASSERT_EQ(ConvertDevice(kSecondDevice, {Peer(kDevice, kDriverTypeMirovane)}), 0);

    // In the head form the new volume starts past the 8 header blocks; in the tail form it starts
    // at the old entry's start.
    const uint32_t first = c.head ? kDataStart + 8 : kDataStart;
    for (uint32_t i = 0; i < 2; ++i) {
      SCOPED_TRACE("member " + std::to_string(i));
      const bool mirror = c.level == 1;
      ExpectConverted(images[i], devices[i],
                      {{first, dataBlocks, c.level, i, 2, chunk, mirror && i == 0, mirror && i == 1,
                        mirror && i == 1, "Set", SetID() + 1}});
      EXPECT_EQ(Checksum(ReadImageBytes(images[i], uint64_t{first} * 512, uint64_t{dataBlocks} * 512)),
                sums[i])
          << "data moved or changed";
      // The AppleRAID header is gone from the free space it now lies in.
      const uint64_t header = c.head ? uint64_t{kDataStart} * 512
                                     : uint64_t{kDataStart} * 512 +
                                           uint64_t{partitionBlocks} * 512 / 4096 * 4096 - 4096;
      // The header's first 16 bytes read as zero after Write, so the old header is no longer in
      // the free space that now holds it.
      EXPECT_EQ(ReadImageBytes(images[i], header, 16), std::string(16, '\0'));
    }
  }
}

// The fresher member of a mirror is the one the other is rebuilt from, whatever
// their indices and whichever disk is converted first.
TEST_F(ConvertImageTest, MirrorMembersTakeTheirRoleByFreshness) {
  struct Case {
    const char* name;
    uint32_t seq0, seq1;
    bool firstDisk1;         // convert disk 1 (member index 1) first
    bool partnerAttached;    // the other disk is listed while the first converts
    bool primary0;           // member 0 ends as the primary
  };
  const std::vector<Case> cases = {
      {"equal, index 0 first", 6, 6, false, true, true},
      {"equal, index 1 first", 6, 6, true, true, false},
      {"index 0 stale, converted first", 5, 6, false, true, false},
      {"index 0 stale, converted second", 5, 6, true, true, false},
      {"index 1 stale, converted first", 6, 5, true, true, true},
      {"index 0 stale and alone: the only copy", 5, 6, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(64 * kMiB);
    SetUp();
    const std::string images[2] = {image(), second_};
    const char* devices[2] = {kDevice, kSecondDevice};
    for (uint32_t i = 0; i < 2; ++i) {
      AppleRAIDMemberSpec spec;
      spec.setUUID = kUUID;
      spec.memberIndex = i;
      spec.sequence = i == 0 ? c.seq0 : c.seq1;
      spec.chunkCount = 100;
      // A tail-form member of 6416 blocks holding 100 chunks (6400 blocks) of data.
      WriteAppleRAIDMember(images[i], spec, false, 100 * 64 + 16, 100 * 64, 20 + i);
    }
    // `a` is the disk converted first and `b` the one converted second. Disk b always sees disk a
    // as already converted.
    const uint32_t a = c.firstDisk1 ? 1 : 0;
    const uint32_t b = 1 - a;
    std::vector<PeerDiskInfo> others;
    // For "index 0 stale, converted first" (5 and 6), disk 0 sees a partner of AppleRAID type with
    // sequence 6 > 5 and becomes the out-of-sync secondary. Disk 1 then finds only an out-of-sync
    // converted partner, so it becomes the primary.
    if (c.partnerAttached) others.push_back(Peer(devices[b], kDriverTypeAppleRAID));
    ASSERT_EQ(ConvertDevice(devices[a], others), 0);
    ASSERT_EQ(ConvertDevice(devices[b], {Peer(devices[a], kDriverTypeMirovane)}), 0);
    for (uint32_t i = 0; i < 2; ++i) {
      // In the lone case, disk 0 becomes the primary with no partner in view. Disk 1 then finds it
      // converted and in sync, so disk 1 is rebuilt despite its higher sequence 6.
      const bool primary = (i == 0) == c.primary0;
      ExpectConverted(images[i], devices[i],
                      {{kDataStart, 100 * 64, 1, i, 2, 32768, primary, !primary, !primary, "Set",
                        SetID() + 1}});
    }
  }
}

TEST_F(ConvertImageTest, PlainVolumesByPartedAndHfsutilsKeepTheirFiles) {
  if (!common_testing::HaveTool("hformat") || !common_testing::HaveTool("fsstat")) GTEST_SKIP() << "hfsutils or sleuthkit is not installed";
  // An HFS volume by hfsutils and an HFS Plus volume, both in a map labelled by parted.
  ASSERT_TRUE(common_testing::RunShell("parted -s '" + image() +
                  "' mklabel mac mkpart Old hfs 1MiB 9MiB mkpart New hfs+ 9MiB 30MiB")
                  .has_value());
  // Parses a machine-format row "n:start s:end s:size s:" for partition `n` and returns its start
  // and size in sectors, or (0, 0) when there is no such row.
  auto row = [&](int n) {
    const auto out = common_testing::RunShell("parted -s -m '" + image() + "' unit s print");
    std::istringstream in(out.value_or(""));
    const std::regex part(R"re(^(\d+):(\d+)s:(\d+)s:(\d+)s:)re");
    for (std::string l; std::getline(in, l);) {
      std::smatch m;
      if (std::regex_search(l, m, part) && std::stoi(m[1]) == n) {
        return std::make_pair(static_cast<uint32_t>(std::stoul(m[2])), static_cast<uint32_t>(std::stoul(m[4])));
      }
    }
    return std::make_pair(0u, 0u);
  };
  // parted numbers partitions from the map entry; find the two by their starts.
  std::pair<uint32_t, uint32_t> hfs{0, 0}, hfsplus{0, 0};
  for (int n = 1; n <= 6; ++n) {
    const auto r = row(n);
    // The two volumes are matched by their start bytes, 1 MiB and 9 MiB, as given in the mklabel
    // command.
    if (uint64_t{r.first} * 512 == 1 * kMiB) hfs = r;
    if (uint64_t{r.first} * 512 == 9 * kMiB) hfsplus = r;
  }
  ASSERT_NE(hfs.second, 0u);
  ASSERT_NE(hfsplus.second, 0u);
  const std::string hfsVolume = host_.Resolve("/tmp-hfs.img");
  // The HFS volume is built in a separate file of the partition's exact size, given a folder
  // "Kept", and then copied into place.
  ASSERT_TRUE(common_testing::RunShell("dd if=/dev/zero of='" + hfsVolume + "' bs=512 count=" + std::to_string(hfs.second)).has_value());
  ASSERT_TRUE(common_testing::RunShell("hformat -l Old '" + hfsVolume + "' && hmount '" + hfsVolume +
                  "' && hmkdir Kept && humount").has_value());
  WriteImageBytes(image(), uint64_t{hfs.first} * 512, ReadImageBytes(hfsVolume, 0, uint64_t{hfs.second} * 512));
  {
    const int fd = ::open(image().c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The HFS Plus volume is formatted in place, within the partition's byte range of the image.
    sim::FileRegion region(fd, uint64_t{hfsplus.first} * 512, uint64_t{hfsplus.second} * 512);
    sim::HfsPlusFormat format;
    format.name = "Plus Data";
    EXPECT_EQ(sim::FormatHfsPlus(region, format), 0);
    ::close(fd);
  }
  const uint64_t sumHfs = Checksum(ReadImageBytes(image(), uint64_t{hfs.first} * 512, uint64_t{hfs.second} * 512));
  const uint64_t sumPlus =
      Checksum(ReadImageBytes(image(), uint64_t{hfsplus.first} * 512, uint64_t{hfsplus.second} * 512));

  ASSERT_EQ(ConvertDevice(kDevice, {}), 0);
  // Plain volumes become single-member volumes with level −1, a 65536-byte chunk, the name
  // "Converted Volume" and new identifiers.
  ExpectConverted(image(), kDevice,
                  {{hfs.first, hfs.second, -1, 0, 1, 65536, false, false, false, "Converted Volume", 0},
                   {hfsplus.first, hfsplus.second, -1, 0, 1, 65536, false, false, false, "Converted Volume", 0}});
  EXPECT_EQ(Checksum(ReadImageBytes(image(), uint64_t{hfs.first} * 512, uint64_t{hfs.second} * 512)), sumHfs);
  EXPECT_EQ(Checksum(ReadImageBytes(image(), uint64_t{hfsplus.first} * 512, uint64_t{hfsplus.second} * 512)),
            sumPlus);
  // fsstat reads the HFS Plus volume at its sector offset, showing that the volume still starts
  // where the converted entry says.
  const auto fsstat = common_testing::RunShell("fsstat -f hfs -o " + std::to_string(hfsplus.first) + " '" + image() + "'");
  ASSERT_TRUE(fsstat.has_value());
  EXPECT_NE(fsstat->find("Plus Data"), std::string::npos) << *fsstat;
  // The HFS volume's folder is still there for hfsutils.
  ASSERT_TRUE(common_testing::RunShell("dd if='" + image() + "' of='" + hfsVolume + "' bs=512 skip=" + std::to_string(hfs.first) +
                  " count=" + std::to_string(hfs.second)).has_value());
  const auto listing = common_testing::RunShell("hmount '" + hfsVolume + "' && hls; humount");
  ASSERT_TRUE(listing.has_value());
  EXPECT_NE(listing->find("Kept"), std::string::npos) << *listing;
}

TEST_F(ConvertImageTest, OlderLayoutMembersKeepTheirIdentifierAndFlags) {
  const uint32_t end = static_cast<uint32_t>(image_bytes() / 512);
  WriteApplePartitionMap(image(), image_bytes(),
                         {{1, 63, "Apple_partition_map", "Apple"},
                          {64, 64, "Apple_Driver43", "Driver"},
                          {kDataStart, 10000, "Apple_HFS_M", "M"},
                          {kDataStart + 10000, 10001, "Apple_HFS_S", "S"},
                          {kDataStart + 20001, end - kDataStart - 20001, "Apple_Free", ""}});
  // Numbers after the 11 type characters.
  std::string m = ReadImageBytes(image(), 3 * 512, 512);
  StoreBe32(reinterpret_cast<uint8_t*>(m.data()) + 60, 0xFFFFFFFE);  // -2, extended with its sign
  m[77] = 1;
  // The converted mirror is expected with index 1 and the secondary and out-of-sync bits.
  m[81] = 0x20;  // secondary, out of sync
  WriteImageBytes(image(), 3 * 512, m);
  std::string s = ReadImageBytes(image(), 4 * 512, 512);
  s[59] = 3;
  StoreBe32(reinterpret_cast<uint8_t*>(s.data()) + 60, 77);
  s[72] = 0x00; s[73] = 0x40;  // a = 64
  // 64 × 1024 = 65536, the chunk size expected for the stripe.
  s[74] = 0x04; s[75] = 0x00;  // b = 1024: 64 KiB chunks
  s[77] = 2;
  WriteImageBytes(image(), 4 * 512, s);
  // Only the first 10000 blocks get patterned data; the stripe's blocks stay zero.
  WriteImageBytes(image(), uint64_t{kDataStart} * 512, PatternBytes(1, 10000 * 512));
  // The data of both volumes: the mirror's 10000 blocks and the stripe's whole chunks.
  const uint64_t sum = Checksum(ReadImageBytes(image(), uint64_t{kDataStart} * 512, 19984 * 512));

  ASSERT_EQ(ConvertDevice(kDevice, {}), 0);
  ExpectConverted(image(), kDevice,
                  {{kDataStart, 10000, 1, 1, 2, 65536, false, true, true, "Converted Volume", 0xFFFFFFFFFFFFFFFEull},
                   {kDataStart + 10000, 9984, 0, 2, 3, 65536, false, false, false, "Converted Volume", 77}});
  // The stripe's last partial chunk became free space; the data before it is intact.
  EXPECT_EQ(Checksum(ReadImageBytes(image(), uint64_t{kDataStart} * 512, 19984 * 512)), sum);
  FakeDisk disk(kDevice, image_bytes());
  TPartitionMap map(&disk, nullptr);
  ASSERT_EQ(map.Open(true), 0);
  ASSERT_EQ(map.Read(false), 0);
  // `raw` starts at record 0 and moves to the record with the mirror's identifier.
  const auto* raw = reinterpret_cast<const uint8_t*>(&map.ReturnWorkingStatus()->records[0]);
  for (uint32_t i = 0; i < map.ReturnEntryCount(); ++i) {
    if (map.ReturnWorkingStatus()->records[i].volumeID.get() == 0xFFFFFFFFFFFFFFFEull) {
      raw = reinterpret_cast<const uint8_t*>(&map.ReturnWorkingStatus()->records[i]);
    }
  }
  // The 32 bytes at offset 172 of that record must all be 0xFF.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw) + 172, 32), std::string(32, '\xFF'));
}

// Every number the data range is computed from is checked: a header that cannot be
// taken over refuses the conversion, and no byte of the disk changes.
TEST_F(ConvertImageTest, HostileMembersAreRefusedWithoutChangingTheDisk) {
  struct Case {
    const char* name;
    bool head;
    std::function<void(AppleRAIDMemberSpec*)> spec;
    std::function<void(std::string*)> header;  // applied to the header bytes
    // 6416 blocks by default: 6400 data blocks and the tail header's last 4096 bytes.
    uint32_t partitionBlocks = 100 * 64 + 16;
  };
  auto none = [](std::string*) {};
  auto keep = [](AppleRAIDMemberSpec*) {};
  // "data past the tail header": 6409 blocks give a header offset of 801 × 4096 − 4096 = 3276800
  // bytes, while 6401 chunks of 512 bytes end at 3277312. The block count alone fits, since 6409 −
  // 8 ≥ 6401, so only the tail check refuses this case.
  const std::vector<Case> cases = {
      {"no members", true, [](AppleRAIDMemberSpec* s) { s->memberCount = 0; }, none},
      {"300 members", true, [](AppleRAIDMemberSpec* s) { s->memberCount = 300; }, none},
      {"index at the count", true, [](AppleRAIDMemberSpec* s) { s->memberIndex = 2; }, none},
      {"chunk size 0", true, [](AppleRAIDMemberSpec* s) { s->chunkSize = 0; }, none},
      {"chunk size 100", false, [](AppleRAIDMemberSpec* s) { s->chunkSize = 100; }, none},
      {"chunk size not a power of two", false, [](AppleRAIDMemberSpec* s) { s->chunkSize = 3072; }, none},
      {"data larger than the partition", false, [](AppleRAIDMemberSpec* s) { s->chunkCount = 1000; }, none},
      {"set size above the chunks", false, [](AppleRAIDMemberSpec* s) { s->chunkCount = 10; s->setSize = 100 * 32768; }, none},
      {"stripe set size of one member", false, [](AppleRAIDMemberSpec* s) { s->level = 0; s->setSize = 100 * 32768; }, none},
      {"data past the tail header", false, [](AppleRAIDMemberSpec* s) { s->chunkSize = 512; s->chunkCount = 100 * 64 + 1; }, none, 100 * 64 + 9},
      {"self-referring IDREF", false, keep,
       [](std::string* h) {
         const std::string bad = "<dict><array ID=\"1\"><array IDREF=\"1\"/></array></dict>";
         // 152 + 3944 = 4096: the edit spans from offset 152 to the end of the 4096-byte header.
         std::memset(h->data() + 152, 0, 3944);
         std::memcpy(h->data() + 152, bad.data(), bad.size());
       }},
      {"list without a terminator", false, keep, [](std::string* h) { std::memset(h->data() + 152, 'x', 3944); }},
      {"name filling its field, count 0xFFFFFFFF", true, keep, [](std::string* h) { std::memset(h->data() + 48, 'n', 32); std::memset(h->data() + 80, 0xFF, 16); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MakeImage(64 * kMiB);
    SetUp();
    AppleRAIDMemberSpec spec;
    spec.setUUID = kUUID;
    spec.chunkCount = 100;
    c.spec(&spec);
    WriteAppleRAIDMember(image(), spec, c.head, c.partitionBlocks, 100 * 64, 3);
    // The same header position formula that WriteAppleRAIDMember uses for each form.
    const uint64_t at = c.head ? uint64_t{kDataStart} * 512
                               : uint64_t{kDataStart} * 512 + uint64_t{c.partitionBlocks} * 512 / 4096 * 4096 - 4096;
    std::string header = ReadImageBytes(image(), at, 4096);
    c.header(&header);
    WriteImageBytes(image(), at, header);
    // The first 8 MiB cover the map and the whole member, which ends near 1 MiB + 3.3 MB, so any
    // write by a refused conversion would show as a difference.
    const std::string before = ReadImageBytes(image(), 0, 8 * kMiB);
    FakeVolumes volumes;
    // Every case must fail with the conversion error rather than any other result.
    EXPECT_EQ(ConvertDevice(kDevice, {}, &volumes), kMirovaneErrConversionFailed);
    EXPECT_EQ(ReadImageBytes(image(), 0, 8 * kMiB), before);
    // The refused disk must also add nothing to the volume list.
    EXPECT_TRUE(volumes.added.empty());
  }
}

}  // namespace
}  // namespace mv_test
