// The location partition read from disk images: the device path found, and maps and
// contents that are damaged or hostile refused without reading past a bound.
#include "bless/location_partition.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "platform/big_endian.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/image_raw_devices.h"
#include "platform/testing/temp_dir.h"

namespace {

// The path every image stores. It is 36 bytes, and its NUL comes from the zeroed image rather than
// from SetContent.
constexpr char kPath[] = "/pci@f4000000/ata-6@d/channel@0/@0:5";

// A disk image with an Apple Partition Map: the map (entry 1), an HFS partition and
// a location partition holding `kPath`, entries written block by block so that a
// test can damage any field.
struct MapImage {
  // 256 zeroed 512-byte blocks. Blocks never written read as zeros and so fail the entry signature
  // check.
  std::vector<uint8_t> bytes = std::vector<uint8_t>(256 * 512, 0);

  uint8_t* Entry(int index) { return bytes.data() + index * 512; }
  // Offsets 0, 4, 8, 12 and 48 match the static_asserts on LocationMapEntryRec.
  void SetEntry(int index, uint32_t count, uint32_t start, uint32_t blocks, const char* type) {
    uint8_t* e = Entry(index);
    StoreBe16(e, 0x504D);
    StoreBe32(e + 4, count);
    StoreBe32(e + 8, start);
    StoreBe32(e + 12, blocks);
    // The type field is cleared first, so a shorter type written over a longer one still ends in
    // NULs.
    std::memset(e + 48, 0, 32);
    std::memcpy(e + 48, type, std::strlen(type));
  }
  void SetContent(uint32_t block, const std::string& text) {
    // No NUL is written. Shorter text leaves the old bytes after it, which still end at kPath's
    // NUL.
    std::memcpy(bytes.data() + block * 512, text.data(), text.size());
  }
  // The map occupies blocks 1-63 with count 3, HFS occupies 64-191, and the location partition
  // occupies 200-203, all inside the 256-block image.
  MapImage() {
    SetEntry(1, 3, 1, 63, "Apple_partition_map");
    SetEntry(2, 3, 64, 128, "Apple_HFS");
    SetEntry(3, 3, 200, 4, "Mirovane_VolumeLocation");
    SetContent(200, kPath);
  }
};

class LocationPartitionTest : public ::testing::Test {
 protected:
  LocationPartitionTest() { host_.SetRawDevices(&devices_); }

  // Each call writes the image to a file and registers it as /dev/rdisk4, so every case reads its
  // own bytes.
  std::optional<std::string> Read(const MapImage& image) {
    const std::string file = dir_.path() + "/disk.img";
    EXPECT_TRUE(platform::testing::WriteFile(
        file, std::string(reinterpret_cast<const char*>(image.bytes.data()), image.bytes.size())));
    devices_.AddDevice("/dev/rdisk4", file);
    return ReadLocationPartition("/dev/rdisk4");
  }

  platform::testing::FakeHost host_;
  platform::testing::TempDir dir_;
  platform::testing::ImageRawDevices devices_;
};

TEST_F(LocationPartitionTest, ReadsTheDevicePathFromTheLocationPartitionReadOnly) {
  MapImage image;
  EXPECT_EQ(Read(image), kPath);
  // The flags recorded for the last open must carry read-only access.
  EXPECT_EQ(devices_.last_linux_flags() & O_ACCMODE, O_RDONLY);
}

// A 1-block partition full of 512 non-NUL bytes is read whole, so the text runs to the partition's
// end.
TEST_F(LocationPartitionTest, AFullPartitionWithoutNulEndsAtThePartitionsEnd) {
  MapImage image;
  image.SetEntry(3, 3, 200, 1, "Mirovane_VolumeLocation");
  const std::string full = "/" + std::string(511, 'p');
  image.SetContent(200, full);
  image.SetContent(201, "tail");  // past the partition: never part of the text
  EXPECT_EQ(Read(image), full);
}

struct Damage {
  const char* name;
  std::function<void(MapImage&)> apply;
  bool found;
};

// Every case starts from a fresh image, and each must finish within 300 reads, well above the 256
// entry reads plus one content read that the bounds allow.
TEST_F(LocationPartitionTest, DamagedOrHostileMapsAndContentsAreRefusedWithinBounds) {
  const std::vector<Damage> cases = {
      {"no map signature", [](MapImage& m) { m.Entry(1)[0] = 0; }, false},
      {"entry 1 is not the map", [](MapImage& m) { m.SetEntry(1, 3, 1, 63, "Apple_HFS"); }, false},
      {"map type without its NUL",
       [](MapImage& m) { std::memcpy(m.Entry(1) + 48, "Apple_partition_mapX", 20); }, false},
      {"no location partition", [](MapImage& m) { m.SetEntry(3, 3, 200, 4, "Apple_Free"); }, false},
      {"location type only as a prefix",
       [](MapImage& m) { m.SetEntry(3, 3, 200, 4, "Mirovane_VolumeLocationX"); }, false},
      {"map ends before the location entry",
       [](MapImage& m) { m.SetEntry(1, 2, 1, 63, "Apple_partition_map"); }, false},
      {"map partition smaller than its count",
       [](MapImage& m) { m.SetEntry(1, 3, 1, 2, "Apple_partition_map"); }, false},
      {"a block that is not an entry stops the walk", [](MapImage& m) { m.Entry(2)[0] = 0; }, false},
      {"huge counts: the walk ends at the first non-entry",
       [](MapImage& m) {
         // The entry count is clamped to kMaxMapEntries, so the walk reads block 2, then block 3,
         // which is now Apple_Free, then zeroed block 4, whose missing signature ends the call.
         m.SetEntry(1, 0xFFFFFFFF, 1, 0xFFFFFFFF, "Apple_partition_map");
         m.SetEntry(3, 0xFFFFFFFF, 200, 4, "Apple_Free");
       },
       false},
      {"huge location partition is read only up to the bound",
       [](MapImage& m) { m.SetEntry(3, 3, 200, 0xFFFFFFFF, "Mirovane_VolumeLocation"); }, true},
      {"empty location partition", [](MapImage& m) { m.SetEntry(3, 3, 200, 0, "Mirovane_VolumeLocation"); },
       false},
      {"location partition beyond the disk",
       [](MapImage& m) { m.SetEntry(3, 3, 0x7FFFFFFF, 4, "Mirovane_VolumeLocation"); }, false},
      {"content without a NUL within the bound",
       [](MapImage& m) { m.SetContent(200, std::string(2048, 'a')); }, false},
      {"content empty", [](MapImage& m) { m.SetContent(200, std::string(8, '\0')); }, false},
      {"content with a control character",
       [](MapImage& m) { m.SetContent(200, std::string("/pci@f4000000\n:5")); }, false},
      {"content with a space", [](MapImage& m) { m.SetContent(200, std::string("/pci@f4000000 :5")); },
       false},
  };
  // SCOPED_TRACE labels any failure with the case's name.
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.name);
    MapImage image;
    c.apply(image);
    const int readsBefore = devices_.reads();
    const std::optional<std::string> path = Read(image);
    EXPECT_EQ(path.has_value(), c.found);
    if (c.found) {
      EXPECT_EQ(path, kPath);
    }
    // Read counts only move forward, so the difference is the reads this case alone made.
    EXPECT_LE(devices_.reads() - readsBefore, 300);
  }
}

// The map claims 300 entries in 300 blocks, and the walk is clamped to 256. Index 256 is the last
// block read, so the location entry is found there.
TEST_F(LocationPartitionTest, TheLongestAllowedMapIsWalkedAndNoFurther) {
  MapImage image;
  image.bytes.resize(600 * 512);
  for (uint32_t i = 2; i <= 300; ++i) image.SetEntry(static_cast<int>(i), 300, 1, 1, "Apple_Free");
  image.SetEntry(1, 300, 1, 300, "Apple_partition_map");
  image.SetEntry(kMaxMapEntries, 300, 500, 1, "Mirovane_VolumeLocation");
  image.SetContent(500, kPath);
  EXPECT_EQ(Read(image), kPath);
  image.SetEntry(kMaxMapEntries, 300, 500, 1, "Apple_Free");
  // Moved to index 257, the entry lies one past the bound. The walk gives up after reading block 1
  // and blocks 2-256, which is exactly 256 reads.
  image.SetEntry(kMaxMapEntries + 1, 300, 500, 1, "Mirovane_VolumeLocation");
  const int readsBefore = devices_.reads();
  EXPECT_EQ(Read(image), std::nullopt);
  EXPECT_LE(devices_.reads() - readsBefore, static_cast<int>(kMaxMapEntries));
}

// Only "/dev/rdisk" + digits + 's' + digits, and nothing after, gives a whole disk. An empty disk
// or partition number is refused.
TEST(WholeDiskOfPartitionTest, OnlyAPartitionsRawDeviceHasAWholeDisk) {
  const std::vector<std::pair<const char*, std::optional<std::string>>> cases = {
      {"/dev/rdisk4s3", "/dev/rdisk4"},
      {"/dev/rdisk10s12", "/dev/rdisk10"},
      {"/dev/rdisk5", std::nullopt},  // a RAID volume: a bare medium
      {"/dev/rdisk4s", std::nullopt},
      {"/dev/rdisks3", std::nullopt},
      {"/dev/rdisk4s3x", std::nullopt},
      {"/dev/disk4s3", std::nullopt},
      {"/tmp/rdisk4s3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [path, whole] : cases) {
    EXPECT_EQ(WholeDiskOfPartition(path), whole) << path;
  }
}

}  // namespace
