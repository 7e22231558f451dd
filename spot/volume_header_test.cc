/*
 * Tests the HFS header reader and the bootable check on a fake host. VolumeHeaderTest writes each
 * disk image to a new file, registers it as /dev/rdisk3s2 on image-backed raw devices and calls
 * FillInHFSHeaderInfo with the format preset to HFS Plus and journaled preset to 7, so each case
 * shows whether the format was overwritten and the flag reset. Cases cover plain and wrapped HFS
 * Plus and HFSX, a swapped byte order, images cut short, a failing read and an image made by
 * hformat. BootableTest makes files under the fake machine root and checks IsBootable with and
 * without a trailing slash.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "platform/big_endian.h"
#include "platform/testing/fake_host.h"
#include "platform/testing/image_raw_devices.h"
#include "platform/testing/temp_dir.h"
#include "spot/event_handler.h"

namespace {

using platform::testing::WriteFile;

// Take a byte offset into the string image; the leading :: picks the global big-endian stores, not
// these overloads.
void StoreBe16(std::string& image, size_t at, uint16_t v) {
  ::StoreBe16(reinterpret_cast<uint8_t*>(image.data()) + at, v);
}
void StoreBe32(std::string& image, size_t at, uint32_t v) {
  ::StoreBe32(reinterpret_cast<uint8_t*>(image.data()) + at, v);
}

// Bit 13 is the journaled bit the reader tests.
constexpr uint32_t kJournaled = 1u << 13;
// Set in some cases to show that other attribute bits leave the journaled result alone.
constexpr uint32_t kUnmounted = 1u << 8;

// An HFS Plus or HFSX volume header at `at`.
void PutVolumeHeader(std::string& image, size_t at, uint16_t signature, uint32_t attributes) {
  StoreBe16(image, at, signature);
  // Version 5 for HFSX, 4 otherwise; the reader looks only at the signature and the attributes.
  StoreBe16(image, at + 2, signature == 0x4858 ? 5 : 4);
  StoreBe32(image, at + 4, attributes);
}

// An HFS wrapper whose embedded volume starts at allocation block 2 of 4096 bytes,
// after 16 sectors: 2 * 4096 + 16 * 512 + 1024 = 17408.
constexpr size_t kEmbeddedHeader = 17408;
void PutWrapper(std::string& image, uint16_t embedded_signature) {
  // Offsets past 1024 follow the master directory block layout the reader uses: 20 allocation
  // block size, 28 first allocation block in sectors, 124 embedded signature, 126 embedded start
  // block.
  StoreBe16(image, 1024, 0x4244);
  StoreBe32(image, 1024 + 20, 4096);
  StoreBe16(image, 1024 + 28, 16);
  StoreBe16(image, 1024 + 124, embedded_signature);
  StoreBe16(image, 1024 + 126, 2);
  // The embedded extent's block count, which FillInHFSHeaderInfo does not read.
  StoreBe16(image, 1024 + 128, 100);
}

class VolumeHeaderTest : public ::testing::Test {
 protected:
  VolumeHeaderTest() { host_.SetRawDevices(&devices_); }

  // Reads the header of a device holding `image`; the caller's format starts as HFS Plus.
  std::pair<VolumeFormat, Boolean> Read(const std::string& image) {
    // A new file for every call, each registered under the same device name the handler opens.
    const std::string path = images_.Sub("disk" + std::to_string(++count_) + ".img");
    EXPECT_TRUE(WriteFile(path, image));
    devices_.AddDevice("/dev/rdisk3s2", path);
    VolumeFormat format = kVolumeFormatHFSPlus;
    // 7 is neither 0 nor 1, so a result of 0 shows the reader cleared the flag, which it does
    // before any other step.
    Boolean journaled = 7;
    handler_.FillInHFSHeaderInfo("disk3s2", &format, &journaled);
    return {format, journaled};
  }

  platform::testing::FakeHost host_;
  platform::testing::ImageRawDevices devices_;
  platform::testing::TempDir images_;
  // Output descriptor -1: the two methods tested here write no records.
  TEventHandler handler_{-1};
  int count_ = 0;
};

TEST_F(VolumeHeaderTest, FormatAndJournalComeFromTheVolumeHeader) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> make;
    VolumeFormat format;
    Boolean journaled;
  };
  const Case cases[] = {
      {"HFS Plus", [](std::string& i) { PutVolumeHeader(i, 1024, 0x482B, kUnmounted); },
       kVolumeFormatHFSPlus, 0},
      {"HFS Plus journaled",
       [](std::string& i) { PutVolumeHeader(i, 1024, 0x482B, kUnmounted | kJournaled); },
       kVolumeFormatHFSPlus, 1},
      {"HFSX journaled", [](std::string& i) { PutVolumeHeader(i, 1024, 0x4858, kJournaled); },
       kVolumeFormatHFSX, 1},
      {"HFSX", [](std::string& i) { PutVolumeHeader(i, 1024, 0x4858, 0); }, kVolumeFormatHFSX, 0},
      {"wrapped HFS Plus journaled",
       [](std::string& i) {
         PutWrapper(i, 0x482B);
         PutVolumeHeader(i, kEmbeddedHeader, 0x482B, kJournaled);
       },
       kVolumeFormatHFSPlus, 1},
      {"wrapped HFSX",
       [](std::string& i) {
         PutWrapper(i, 0x4858);
         PutVolumeHeader(i, kEmbeddedHeader, 0x4858, 0);
       },
       kVolumeFormatHFSX, 0},
      {"plain HFS", [](std::string& i) { StoreBe16(i, 1024, 0x4244); }, kVolumeFormatHFSPlus, 0},
      {"wrapper whose embedded volume is elsewhere",
       [](std::string& i) {
         PutWrapper(i, 0x482B);
         // The HFSX header sits at 1536 instead of 17408, so the read at the computed offset finds
         // zeros and the format stays as preset with journaled 0.
         PutVolumeHeader(i, 1024 + 512, 0x4858, kJournaled);
       },
       kVolumeFormatHFSPlus, 0},
      {"no file system", [](std::string&) {}, kVolumeFormatHFSPlus, 0},
      {"signature at the wrong byte order",
       [](std::string& i) {
         // The HFS Plus signature bytes swapped read as 0x2B48, which matches no signature.
         i[1024] = 0x2B;
         i[1025] = 0x48;
         StoreBe32(i, 1028, kJournaled);
       },
       kVolumeFormatHFSPlus, 0},
  };
  for (const Case& c : cases) {
    // 64 KiB holds the wrapped header at 17408 together with its whole 512-byte block.
    std::string image(64 * 1024, '\0');
    c.make(image);
    const auto [format, journaled] = Read(image);
    EXPECT_EQ(format, c.format) << c.name;
    EXPECT_EQ(journaled, c.journaled) << c.name;
  }
  // Only the last open's flags are kept, so this checks the read-only access mode of the final
  // case.
  EXPECT_EQ(devices_.last_linux_flags() & O_ACCMODE, O_RDONLY);
}

TEST_F(VolumeHeaderTest, ShortDevicesAndFailedReadsChangeNothing) {
  // A full header block needs 1024 + 512 = 1536 bytes, so the 512-byte read falls short and
  // nothing is taken from it.
  std::string tiny(1500, '\0');
  StoreBe16(tiny, 1024, 0x4858);
  auto [format, journaled] = Read(tiny);
  EXPECT_EQ(format, kVolumeFormatHFSPlus) << "a header cut short is not read";
  EXPECT_EQ(journaled, 0);

  // The embedded header would start at 17408, past the 8192-byte image, so the second read fails.
  std::string wrapped_beyond_end(8192, '\0');
  PutWrapper(wrapped_beyond_end, 0x4858);
  std::tie(format, journaled) = Read(wrapped_beyond_end);
  EXPECT_EQ(format, kVolumeFormatHFSPlus);

  std::string hfsx(64 * 1024, '\0');
  PutVolumeHeader(hfsx, 1024, 0x4858, kJournaled);
  // Makes the next device read fail, which is the read of the header at 1024.
  devices_.FailReadAt(devices_.reads() + 1);
  std::tie(format, journaled) = Read(hfsx);
  EXPECT_EQ(devices_.read_failures_fired(), 1);
  EXPECT_EQ(format, kVolumeFormatHFSPlus);
  EXPECT_EQ(journaled, 0);

  VolumeFormat untouched = kVolumeFormatHFSPlus;
  Boolean flag = 1;
  // No device is registered as /dev/rdisk9, so the open fails after the flag was already cleared.
  handler_.FillInHFSHeaderInfo("disk9", &untouched, &flag);
  EXPECT_EQ(untouched, kVolumeFormatHFSPlus) << "no such device";
  EXPECT_EQ(flag, 0);
}

// A volume made by hfsutils, a formatter we did not write.
TEST_F(VolumeHeaderTest, AVolumeMadeByHformatReadsAsHFSPlusNotJournaled) {
  const std::string path = images_.Sub("hformat.img");
  ASSERT_TRUE(WriteFile(path, std::string(1024 * 1024, '\0')));
  // HOME points at the temp directory, so anything hformat keeps under HOME stays there.
  const std::string command = "HOME='" + images_.path() + "' hformat -l Plain '" + path +
                              "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(command.c_str()), 0) << "hformat (hfsutils) must be installed";
  devices_.AddDevice("/dev/rdisk4s3", path);
  VolumeFormat format = kVolumeFormatHFSPlus;
  Boolean journaled = 1;
  handler_.FillInHFSHeaderInfo("disk4s3", &format, &journaled);
  // An HFS signature without an embedded HFS Plus or HFSX signature leaves the format as preset
  // and the flag cleared.
  EXPECT_EQ(format, kVolumeFormatHFSPlus);
  EXPECT_EQ(journaled, 0);
}

class BootableTest : public ::testing::Test {
 protected:
  void Make(const std::string& machine_path) {
    // Resolve maps the machine path into the fake host's root directory.
    ASSERT_TRUE(WriteFile(host_.Resolve(machine_path), "x"));
  }
  platform::testing::FakeHost host_;
  TEventHandler handler_{-1};
};

TEST_F(BootableTest, ASystemNeedsAVersionFileAKernelAndBootX) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    VolumeFormat format;
    bool bootable;
  };
  const std::string kSystem = "System/Library/CoreServices/SystemVersion.plist";
  const std::string kServer = "System/Library/CoreServices/ServerVersion.plist";
  const std::string kBootX = "System/Library/CoreServices/BootX";
  const Case cases[] = {
      {"client system", {kSystem, "mach_kernel", kBootX}, kVolumeFormatHFSPlus, true},
      {"server system", {kServer, "mach_kernel", kBootX}, kVolumeFormatHFSPlus, true},
      {"UFS system", {kSystem, "mach_kernel", kBootX}, kVolumeFormatUFS, true},
      {"HFSX system", {kSystem, "mach_kernel", kBootX}, kVolumeFormatHFSX, false},
      {"MS-DOS", {kSystem, "mach_kernel", kBootX}, kVolumeFormatMSDOS, false},
      {"no kernel", {kSystem, kBootX}, kVolumeFormatHFSPlus, false},
      {"no BootX", {kSystem, "mach_kernel"}, kVolumeFormatHFSPlus, false},
      {"no version file", {"mach_kernel", kBootX}, kVolumeFormatHFSPlus, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A separate directory per case, so files from earlier cases do not count for later ones.
    const std::string root = "/Volumes/V" + std::to_string(++n);
    ::mkdir(host_.Resolve(root).c_str(), 0755);
    for (const std::string& file : c.files) Make(root + "/" + file);
    // Both forms, since IsBootable adds the '/' itself when it is missing.
    EXPECT_EQ(handler_.IsBootable((root + "/").c_str(), c.format) != 0, c.bootable) << c.name;
    EXPECT_EQ(handler_.IsBootable(root.c_str(), c.format) != 0, c.bootable)
        << c.name << " without the trailing slash";
  }
}

TEST_F(BootableTest, TheStartupVolumeIsLookedForUnderTheMachineRoot) {
  // Nothing exists yet under the root, so the check fails.
  EXPECT_FALSE(handler_.IsBootable("/", kVolumeFormatHFSPlus));
  Make("/System/Library/CoreServices/SystemVersion.plist");
  Make("/System/Library/CoreServices/BootX");
  Make("/mach_kernel");
  EXPECT_TRUE(handler_.IsBootable("/", kVolumeFormatHFSPlus));
}

}  // namespace
