// MirovaneBless on a simulated machine, installed as /usr/sbin/bless with the
// machine's bless moved to /usr/sbin/bless_orig: calls pass through unchanged, and
// blessing a folder on a disc whose map carries a location partition points the
// firmware at the path stored there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/property.h"
#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"

namespace {

using platform::Property;
using platform::testing::ReadFile;
using platform::testing::WriteFile;
using sim::testing::RunResult;
using sim::testing::TestMachine;

constexpr char kLocation[] = "/pci@f4000000/ata-6@d/channel@1/@0:7";
constexpr char kBootFile[] = ",\\\\:tbxi";

// Puts MirovaneBless at the machine's /usr/sbin/bless and the machine's bless (a copy
// of the stand-in program, as a real installation moves the file itself) at
// /usr/sbin/bless_orig.
void InstallWrapper(TestMachine& machine) {
  namespace fs = std::filesystem;
  const std::string sbin = machine.Resolve("/usr/sbin");
  fs::remove(sbin + "/bless");
  fs::copy_file(SIM_TOOLS_DIR "/bless", sbin + "/bless_orig");
  fs::copy_file(MIROVANE_BLESS_PROGRAM, sbin + "/bless");
}

// A disc image: an Apple Partition Map made by GNU parted with an HFS volume named
// "Disc" (made by hfsutils) and, when asked, a second partition turned into the
// location partition holding kLocation.
std::string MakeDiscImage(TestMachine& machine, const std::string& name, bool withLocation) {
  const std::string image = machine.CreateImage(name, 24 << 20);
  std::string parts = "mkpart Disc hfs+ 1MiB 20MiB";
  if (withLocation) parts += " mkpart Location hfs+ 20MiB 21MiB";
  EXPECT_EQ(std::system(("parted -s '" + image + "' mklabel mac " + parts + " >/dev/null 2>&1").c_str()), 0);
  if (withLocation) {
    // The entry named "Location" gets the location type; its partition the path.
    const std::string script =
        "import struct,sys\n"
        "f=open(sys.argv[1],'r+b')\n"
        "f.seek(512); count=struct.unpack('>I',f.read(8)[4:8])[0]\n"
        "for i in range(1,count+1):\n"
        "  f.seek(i*512); e=f.read(512)\n"
        "  if e[16:48].rstrip(b'\\0')==b'Location':\n"
        "    start=struct.unpack('>I',e[8:12])[0]\n"
        "    f.seek(i*512+48); f.write(b'Mirovane_VolumeLocation'.ljust(32,b'\\0'))\n"
        "    f.seek(start*512); f.write(sys.argv[2].encode()+b'\\0'); sys.exit(0)\n"
        "sys.exit(1)\n";
    const std::string file = machine.root() + "/location.py";
    EXPECT_TRUE(WriteFile(file, script));
    EXPECT_EQ(std::system(("python3 '" + file + "' '" + image + "' '" + kLocation + "'").c_str()), 0);
  }
  platform::testing::TempDir home;
  EXPECT_EQ(std::system(("HOME='" + home.path() + "' hformat -l Disc '" + image + "' 1 >/dev/null 2>&1").c_str()),
            0)
      << "hformat (hfsutils) must be installed";
  return image;
}

// A bare medium (no map): one HFS volume over the whole image, as a RAID volume is
// published.
std::string MakeBareImage(TestMachine& machine, const std::string& name) {
  const std::string image = machine.CreateImage(name, 8 << 20);
  platform::testing::TempDir home;
  EXPECT_EQ(std::system(("HOME='" + home.path() + "' hformat -l Disc '" + image + "' >/dev/null 2>&1").c_str()), 0);
  return image;
}

// Attaches `image` as a removable, ejectable medium and waits for its volume at
// /Volumes/Disc; gives it a blessable folder and a bless of its own. The BSD name of
// the volume's medium.
std::string AttachDisc(TestMachine& machine, const std::string& image) {
  const std::string disk = machine.AttachDisk(
      image, "usb0", std::nullopt,
      {{"Removable", Property::Boolean(true)}, {"Ejectable", Property::Boolean(true)}});
  std::string bsd;
  for (const Property& v : machine.control().Volumes()) {
    const auto& d = *v.AsDictionary();
    auto mount = d.find("mount_point");
    if (mount != d.end() && mount->second.AsString() && *mount->second.AsString() == "/Volumes/Disc") {
      bsd = *d.find("bsd")->second.AsString();
    }
  }
  EXPECT_FALSE(bsd.empty()) << "the disc was not mounted at /Volumes/Disc";
  std::filesystem::create_directories(machine.Resolve("/Volumes/Disc/System/Library/CoreServices"));
  EXPECT_TRUE(WriteFile(machine.Resolve("/Volumes/Disc/usr/sbin/bless"), "the disc's own bless"));
  (void)disk;  // the medium's partitions are what the tests look at
  return bsd;
}

std::string LastLogLine(TestMachine& machine) {
  std::string log = ReadFile(machine.Resolve("/var/log/bless.log"));
  while (!log.empty() && log.back() == '\n') log.pop_back();
  return log.substr(log.rfind('\n') == std::string::npos ? 0 : log.rfind('\n') + 1);
}

std::string Joined(const std::string& program, const std::vector<std::string>& args) {
  std::string line = program;
  for (const std::string& a : args) line += "\t" + a;
  return line;
}

std::optional<std::string> BootDevice(TestMachine& machine) {
  return machine.NewHost()->firmware().GetVariable("boot-device");
}

// "boot-device" as the machine's bless sets it for the medium `bsd`.
std::string StandInBootDevice(TestMachine& machine, const std::string& bsd) {
  auto host = machine.NewHost();
  auto entry = host->registry().GetMatchingService(platform::Matching::BSDNameMatching(bsd));
  auto path = host->registry().GetPath(entry, platform::Plane::kDeviceTree);
  EXPECT_TRUE(path && path->starts_with("IODeviceTree:"));
  return path ? path->substr(std::string("IODeviceTree:").size()) + kBootFile : "";
}

class BlessE2ETest : public ::testing::Test {
 protected:
  BlessE2ETest() : machine_({.disk_count = 0, .time_scale = 0.01}) {
    EXPECT_TRUE(machine_.up());
    InstallWrapper(machine_);
    program_ = machine_.Resolve("/usr/sbin/bless");
  }
  RunResult Bless(const std::vector<std::string>& args) { return machine_.Run(program_, args, "", 60); }

  TestMachine machine_;
  std::string program_;
};

TEST_F(BlessE2ETest, EveryCallReachesTheOriginalUnchangedWithItsStatus) {
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const std::vector<Case> cases = {
      // The startup volume's folder: the supposed mount point /System/Library has no bless.
      {{"-folder", "/System/Library/CoreServices", "-setboot", "-label", "Two  words"}, 0},
      {{"-folder", "/Volumes/Nowhere", "-label", ""}, 1},  // no such folder
      {{"-bogus"}, 64},
      {{"-info"}, 0},
      {{"-folder", "/Volumes/Nowhere/System/Library/CoreServices", "-SETBOOT"}, 1},
  };
  (void)machine_.NewHost()->firmware().SetVariable("boot-device", "before");
  for (const Case& c : cases) {
    const RunResult r = Bless(c.args);
    EXPECT_EQ(r.exit_status, c.status) << r.err;
    EXPECT_EQ(LastLogLine(machine_), Joined(program_, c.args));
  }
  EXPECT_EQ(BootDevice(machine_), "before");
}

TEST_F(BlessE2ETest, SetbootOnADiscWithALocationPartitionPointsTheFirmwareThere) {
  const std::string bsd = AttachDisc(machine_, MakeDiscImage(machine_, "disc.img", true));
  ASSERT_FALSE(bsd.empty());
  const std::vector<std::string> args = {"-folder", "/Volumes/Disc/System/Library/CoreServices", "-setboot"};
  const RunResult r = Bless(args);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(LastLogLine(machine_), Joined(program_, args));
  EXPECT_EQ(BootDevice(machine_), std::string(kLocation) + kBootFile);
  EXPECT_EQ(ReadFile(machine_.Resolve("/Volumes/Disc/usr/sbin/bless")),
            ReadFile(machine_.Resolve("/usr/sbin/bless_orig")));
}

TEST_F(BlessE2ETest, WithoutALocationPartitionOnlyTheCallTakesEffect) {
  // A partitioned disc without the location partition, and a bare medium as a RAID
  // volume is published.
  for (bool bare : {false, true}) {
    SCOPED_TRACE(bare ? "bare medium" : "map without location");
    const std::string image =
        bare ? MakeBareImage(machine_, "bare.img") : MakeDiscImage(machine_, "plain.img", false);
    const std::string bsd = AttachDisc(machine_, image);
    ASSERT_FALSE(bsd.empty());
    const RunResult r = Bless({"-folder", "/Volumes/Disc/System/Library/CoreServices", "-setboot"});
    EXPECT_EQ(r.exit_status, 0) << r.err;
    // What the machine's bless set stays.
    EXPECT_EQ(BootDevice(machine_), StandInBootDevice(machine_, bsd));
    EXPECT_EQ(ReadFile(machine_.Resolve("/Volumes/Disc/usr/sbin/bless")),
              ReadFile(machine_.Resolve("/usr/sbin/bless_orig")));
    std::string disk = bsd.substr(0, bsd.find('s', 4));
    ASSERT_TRUE(machine_.DetachDisk(disk));
  }
}

}  // namespace
