/*
 * Checks the console text of a disk and volume list, and its writing to a descriptor, against
 * exact expected strings. The DiskCase and VolumeCase tables give each record's inputs together
 * with the block it must print. MakeDisk and MakeVolume turn those inputs into zeroed records. The
 * first test joins every disk block, the volume heading and every volume block, then formats each
 * disk alone. The other tests cover empty and null input and a good and a bad descriptor.
 */
#include "tool/frontend/list_printout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.h"

namespace {

// Binary units: GB is 1024^3 = 1,073,741,824 bytes. So 80 * GB prints as "80.0  GB", and 1000 *
// GB, being under 1024 GB, prints as "0.98  TB".
constexpr uint64_t KB = 1024, GB = KB * KB * KB;

// One disk's inputs and the exact block expected when it sits at its own index in kDisks. busType
// is a raw number so that a value outside the enumeration can be tried.
struct DiskCase {
  uint32_t busType, busNumber, id, lun;
  bool multiLUN, wwn;
  uint64_t total, free;
  std::string vendor, identity;
  uint64_t requests, errors;
  std::string want;
};

// One volume's inputs and expected block. format and level are raw numbers so that values outside
// their enumerations can be tried.
struct VolumeCase {
  std::string name;
  uint32_t format;
  uint64_t total;
  bool mirovane;
  int32_t level;
  uint32_t optimization;
  uint64_t requests, errors;
  std::string want;
};

// Copies at most width bytes and adds no terminator. Longer text is cut at the width, and shorter
// text relies on the field having been zeroed first.
void Fill(char* field, size_t width, const std::string& text) {
  std::memcpy(field, text.data(), std::min(width, text.size()));
}

// The whole record is zeroed first, so every field not set here is 0 and the text fields end in
// zero bytes unless filled to their width.
DiskRec MakeDisk(const DiskCase& c) {
  DiskRec d;
  std::memset(&d, 0, sizeof d);
  d.ident.busType = static_cast<BusType>(c.busType);
  d.ident.busNumber = c.busNumber;
  d.ident.id = c.id;
  d.ident.lun = c.lun;
  d.multiLUNFlag = c.multiLUN;
  d.wwnFlag = c.wwn;
  d.totalBytes = c.total;
  d.freeBytes = c.free;
  Fill(d.vendorProductRevision, sizeof d.vendorProductRevision, c.vendor);
  Fill(d.identity, sizeof d.identity, c.identity);
  d.ioRequests = c.requests;
  d.ioErrors = c.errors;
  return d;
}

// Zeroed like MakeDisk, so flags and counters not given stay 0.
VolumeRec MakeVolume(const VolumeCase& c) {
  VolumeRec v;
  std::memset(&v, 0, sizeof v);
  Fill(v.volumeName, sizeof v.volumeName, c.name);
  v.format = static_cast<VolumeFormat>(c.format);
  v.totalBytes = c.total;
  v.isMirovane = c.mirovane;
  v.raidLevel = c.level;
  v.optimization = c.optimization;
  v.ioRequests = c.requests;
  v.ioErrors = c.errors;
  return v;
}

const std::string k64(64, 'V');  // a text field filled to its width, no terminator

// Each block's "Disk # N" must match its position, since the first test numbers disks in order.
// Together the rows show the identity label: SN for the ATA and unknown buses, GUID for the
// FireWire and USB rows, and WWN when wwnFlag is set. They also show that an empty identity prints
// "?", that a LUN appears only with multiLUN, and that counters are grouped by commas up to ~0ULL.
const std::vector<DiskCase> kDisks = {
    {kBusTypeATA, 0, 1, 0, false, false, 80 * GB, 50 * GB + GB / 2, "Maxtor 6Y080P0 YAR41BW0", "Y2ABCDEF",
     1234567, 0,
     "Disk # 0:\n"
     "    ATA bus 0, id 1\n"
     "    size: 80.0  GB, free: 50.5  GB\n"
     "    Maxtor 6Y080P0 YAR41BW0\n"
     "    SN: Y2ABCDEF\n"
     "    io requests: 1,234,567\n"
     "    io errors: 0\n\n"},
    {kBusTypeFireWire, 1, 0, 2, true, false, 250 * GB, 1536, "LaCie d2 1.0", "0x0030e001e0012345", 999, 1000,
     "Disk # 1:\n"
     "    FireWire bus 1, id 0, LUN 2\n"
     "    size: 250 GB, free: 1.00  KB\n"
     "    LaCie d2 1.0\n"
     "    GUID: 0x0030e001e0012345\n"
     "    io requests: 999\n"
     "    io errors: 1,000\n\n"},
    {kBusTypeSCSI, 2, 5, 0, false, true, 500 * GB, 0, "SEAGATE ST3146807FC 0003", "20000004cf8d1234", 0,
     ~0ULL,
     "Disk # 2:\n"
     "    SCSI bus 2, id 5\n"
     "    size: 500 GB, free: 0.00  KB\n"
     "    SEAGATE ST3146807FC 0003\n"
     "    WWN: 20000004cf8d1234\n"
     "    io requests: 0\n"
     "    io errors: 18,446,744,073,709,551,615\n\n"},
    {kBusTypeUSB, 0, 3, 1, true, false, 2 * GB, 2 * GB, "Generic Flash 1.00", "", 0, 0,
     "Disk # 3:\n"
     "    USB bus 0, id 3, LUN 1\n"
     "    size: 2.00  GB, free: 2.00  GB\n"
     "    Generic Flash 1.00\n"
     "    GUID: ?\n"
     "    io requests: 0\n"
     "    io errors: 0\n\n"},
    {kBusTypeUnknown, 4, 0, 0, false, false, 100 * KB, 11 * KB, "", "", 0, 0,
     "Disk # 4:\n"
     "    Unknown bus 4, id 0\n"
     "    size: 100.0  KB, free: 11.0  KB\n"
     "    \n"
     "    SN: ?\n"
     "    io requests: 0\n"
     "    io errors: 0\n\n"},
    // A bus type beyond the enumeration gets no bus name; full text fields are read
    // to their width.
    {9, 3, 4, 7, false, false, 1000 * GB, 0, k64, k64, 1000, 0,
     "Disk # 5:\n"
     "bus 3, id 4\n"
     "    size: 0.98  TB, free: 0.00  KB\n"
     "    " + k64 + "\n"
     "    SN: " + k64 + "\n"
     "    io requests: 1,000\n"
     "    io errors: 0\n\n"},
};

// A volume not of this system stops after its size and the "not controlled" line. Both HFS formats
// print "HFS " with a trailing space, and optimisation 7 prints no optimisation line.
const std::vector<VolumeCase> kVolumes = {
    {"Macintosh HD", kVolumeFormatHFSPlus, 80 * GB, false, 0, 0, 5, 5,
     "Volume # 0:\n"
     "    Volume Name: Macintosh HD\n"
     "    Volume Format: HFS \n"
     "    size: 80.0  GB\n"
     "    Volume not controlled by Mirovane.\n\n"},
    {"Stripe", kVolumeFormatHFSX, 160 * GB, true, kRAIDLevelStripe, kOptimizationWorkstation, 12345, 6,
     "Volume # 1:\n"
     "    Volume Name: Stripe\n"
     "    Volume Format: HFS \n"
     "    size: 160 GB\n"
     "    Volume controlled by Mirovane.\n"
     "    Volume Format: Stripe - RAID0\n"
     "    Volume Optimized for Workstation\n"
     "    io requests: 12,345\n"
     "    io errors: 6\n\n"},
    {"Mirror", kVolumeFormatUFS, 40 * GB, true, kRAIDLevelMirror, kOptimizationServer, 0, 0,
     "Volume # 2:\n"
     "    Volume Name: Mirror\n"
     "    Volume Format: UFS\n"
     "    size: 40.0  GB\n"
     "    Volume controlled by Mirovane.\n"
     "    Volume Format: Mirror - RAID1\n"
     "    Volume Optimized for Server\n"
     "    io requests: 0\n"
     "    io errors: 0\n\n"},
    {"Parity", kVolumeFormatMSDOS, 3 * GB, true, kRAIDLevelParity, kOptimizationDigitalVideo, 1, 2,
     "Volume # 3:\n"
     "    Volume Name: Parity\n"
     "    Volume Format: MS DOS\n"
     "    size: 3.00  GB\n"
     "    Volume controlled by Mirovane.\n"
     "    Volume Format: Stripe with Parity - RAID4\n"
     "    Volume Optimized for Digital Video\n"
     "    io requests: 1\n"
     "    io errors: 2\n\n"},
    {"Distributed", kVolumeFormatUnknown, 999 * KB, true, kRAIDLevelDistributedParity,
     kOptimizationDigitalAudio, 1000000, 0,
     "Volume # 4:\n"
     "    Volume Name: Distributed\n"
     "    Volume Format: unknown\n"
     "    size: 999 KB\n"
     "    Volume controlled by Mirovane.\n"
     "    Volume Format: Stripe with Distributed Parity - RAID5\n"
     "    Volume Optimized for Digital Audio\n"
     "    io requests: 1,000,000\n"
     "    io errors: 0\n\n"},
    {"Striped Mirrors", kVolumeFormatHFSPlus, 1 * GB, true, kRAIDLevelStripedMirrors, 7, 0, 0,
     "Volume # 5:\n"
     "    Volume Name: Striped Mirrors\n"
     "    Volume Format: HFS \n"
     "    size: 1.00  GB\n"
     "    Volume controlled by Mirovane.\n"
     "    Volume Format: Striped Mirrors - RAID1 + 0\n"
     "    io requests: 0\n"
     "    io errors: 0\n\n"},
    {"Single", kVolumeFormatHFSPlus, 20 * GB, true, kRAIDLevelNone, kOptimizationWorkstation, 0, 0,
     "Volume # 6:\n"
     "    Volume Name: Single\n"
     "    Volume Format: HFS \n"
     "    size: 20.0  GB\n"
     "    Volume controlled by Mirovane.\n"
     "    Volume Format: non-RAID\n"
     "    Volume Optimized for Workstation\n"
     "    io requests: 0\n"
     "    io errors: 0\n\n"},
    // A level and a format beyond their enumerations print no line of their own.
    {k64, 9, 0, true, 3, kOptimizationServer, 0, 0,
     "Volume # 7:\n"
     "    Volume Name: " + k64 + "\n"
     "    size: 0.00  KB\n"
     "    Volume controlled by Mirovane.\n"
     "    Volume Optimized for Server\n"
     "    io requests: 0\n"
     "    io errors: 0\n\n"},
};

TEST(ListPrintoutTest, DisksThenVolumesEachInTheirExactText) {
  std::vector<DiskRec> disks;
  std::string want;
  for (const DiskCase& c : kDisks) {
    disks.push_back(MakeDisk(c));
    want += c.want;
  }
  // The heading comes between the disks and the volumes whatever the counts are.
  want += "\nList of availabled volumes:\n\n";
  std::vector<VolumeRec> volumes;
  for (const VolumeCase& c : kVolumes) {
    volumes.push_back(MakeVolume(c));
    want += c.want;
  }
  // Connections and events come with the list and are not printed.
  ConnectionRec connection{};
  MirovaneEventRec event{};
  DiskVolumeListHeaderRec header{};
  header.diskCount = static_cast<uint32_t>(disks.size());
  header.volumeCount = static_cast<uint32_t>(volumes.size());
  // The extra arrays each hold one zeroed record, so a count of 1 points at real memory while
  // leaving the text unchanged.
  header.diskConnectionCount = header.volumeConnectionCount = header.eventCount = 1;
  EXPECT_EQ(FormatDiskVolumeList(&header, disks.data(), volumes.data(), &connection, &connection, &event),
            want);

  // Each disk and volume alone, numbered from 0.
  for (size_t i = 0; i < kDisks.size(); ++i) {
    // Only diskCount is set, so the volume pointer may be null.
    DiskVolumeListHeaderRec one{};
    one.diskCount = 1;
    std::string text = FormatDiskVolumeList(&one, &disks[i], nullptr, nullptr, nullptr, nullptr);
    std::string expected = kDisks[i].want;
    // "Disk # " is 7 characters, so the number starts at offset 7. Replacing its digits with "0"
    // turns, for i = 5, "Disk # 5:" into "Disk # 0:".
    expected.replace(7, std::to_string(i).size(), "0");
    EXPECT_EQ(text, expected + "\nList of availabled volumes:\n\n") << i;
  }
}

TEST(ListPrintoutTest, AnEmptyListPrintsOnlyTheVolumeHeading) {
  DiskVolumeListHeaderRec header{};
  EXPECT_EQ(FormatDiskVolumeList(&header, nullptr, nullptr, nullptr, nullptr, nullptr),
            "\nList of availabled volumes:\n\n");
  // Counts without their arrays print nothing of them.
  header.diskCount = 3;
  header.volumeCount = 2;
  // The counts are nonzero but every array is null, and the output is the same as for an empty
  // list.
  EXPECT_EQ(FormatDiskVolumeList(&header, nullptr, nullptr, nullptr, nullptr, nullptr),
            "\nList of availabled volumes:\n\n");
  // A null header is treated as an empty list.
  EXPECT_EQ(FormatDiskVolumeList(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
            "\nList of availabled volumes:\n\n");
}

TEST(ListPrintoutTest, PrintWritesTheTextToTheDescriptor) {
  platform::testing::TempDir dir;
  const std::string path = dir.Sub("out");
  // O_TRUNC starts the file empty, so the later read sees only what PrintDiskVolumeList wrote.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  DiskVolumeListHeaderRec header{};
  header.diskCount = 1;
  header.volumeCount = 1;
  const DiskRec disk = MakeDisk(kDisks[1]);
  VolumeRec volume = MakeVolume(kVolumes[1]);
  EXPECT_TRUE(PrintDiskVolumeList(&header, &disk, &volume, nullptr, nullptr, nullptr, fd));
  ::close(fd);
  std::string disk_text = kDisks[1].want;
  // Index 1 has a one-digit number at offset 7 ("Disk # "), renumbered to 0 because the disk is
  // printed alone.
  disk_text.replace(7, 1, "0");
  std::string volume_text = kVolumes[1].want;
  // "Volume # " is 9 characters, so the volume's number starts at offset 9.
  volume_text.replace(9, 1, "0");
  EXPECT_EQ(platform::testing::ReadFile(path),
            disk_text + "\nList of availabled volumes:\n\n" + volume_text);
  // Writing to descriptor -1 fails, and the function reports it with false.
  EXPECT_FALSE(PrintDiskVolumeList(&header, &disk, &volume, nullptr, nullptr, nullptr, -1));
}

}  // namespace
