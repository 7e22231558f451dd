// Boot discs through the application protocol on a simulated machine: a disc image
// (an Apple Partition Map by GNU parted, an HFS Plus volume) attached as a removable
// medium and mounted by Disk Arbitration, filled with a system disc's tree, then
// prepared by the real MirovaneTool (commands 14-17) with the machine's own system
// tools. What lands on the disc is read back with tools we did not write: Python's
// plistlib, the tests' own cache reader, sh -n.

#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/script.h"
#include "platform/testing/temp_dir.h"
#include "sim/fs/block_store.h"
#include "sim/fs/volume_format.h"
#include "tool/bootmedia/cd_modifier.h"
#include "tool/bootmedia/testing/mkext_python.h"
#include "tool/driver/driver_records.h"
#include "tool/frontend/testing/protocol_machine_test.h"
#include "tool/model/mirovane_error.h"

namespace {

using bootmedia_testing::ReadCacheWithPython;
using bootmedia_testing::WriteCacheWithPython;
using client::DiskVolumeList;
using common_testing::ShellQuote;
using frontend_testing::kMiB;
using frontend_testing::Text;
using nlohmann::json;
using platform::Property;
using platform::testing::ReadFile;
using platform::testing::WriteFile;

constexpr char kDisc[] = "/Volumes/Disc";
constexpr char kPostflight[] = "#!/bin/sh\necho installing\nexit 0\n";
constexpr char kSystemBless[] = "#!/bin/sh\n# the disc's own bless\n";

// Runs a command line; its output, or nullopt when it did not exit with 0.
std::optional<std::string> Shell(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
  if (::pclose(pipe) != 0) return std::nullopt;
  return out;
}

std::string Chomp(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

bool Exists(const std::string& hostPath) {
  struct stat st {};
  return ::lstat(hostPath.c_str(), &st) == 0;
}

template <typename T>
std::string Bytes(const T& record) {
  return std::string(reinterpret_cast<const char*>(&record), sizeof record);
}

std::string Modifying(const std::string& root, const std::string& label) {
  RootOperationsForModifying_CD_Rec rec{};
  std::strncpy(rec.root, root.c_str(), sizeof rec.root - 1);
  std::strncpy(rec.label, label.c_str(), sizeof rec.label - 1);
  return Bytes(rec);
}

std::string StandAlone(const std::string& path, uint32_t variant, const std::string& label) {
  RootOperationsForMirovane_CD_Rec rec{};
  rec.variant = variant;
  std::strncpy(rec.path, path.c_str(), sizeof rec.path - 1);
  std::strncpy(rec.label, label.c_str(), sizeof rec.label - 1);
  return Bytes(rec);
}

class DiscsE2ETest : public frontend_testing::ProtocolMachineTest {
 protected:
  void SetUp() override {
    if (!Shell("command -v parted").has_value()) GTEST_SKIP() << "GNU parted is not installed";
    ProtocolMachineTest::SetUp();
  }

  std::string Disc(const std::string& relative) { return machine_->Resolve(std::string(kDisc) + "/" + relative); }

  // A new disc image with an HFS Plus volume named "Disc" in an Apple Partition Map,
  // attached as a removable, ejectable medium in place of the last one; waits until
  // the tool lists it mounted at /Volumes/Disc.
  void InsertDisc() {
    if (!disc_bsd_.empty()) {
      ASSERT_TRUE(machine_->DetachDisk(disc_bsd_));
      ASSERT_TRUE(WaitForDiscMounted(false)) << machine_->DaemonLog();
    }
    const std::string image = machine_->CreateImage("disc-" + std::to_string(++discs_) + ".img", 24 << 20);
    ASSERT_TRUE(Shell("parted -s '" + image + "' mklabel mac mkpart Disc hfs+ 1MiB 22MiB").has_value());
    const auto table = Shell("parted -s -m '" + image + "' unit B print");
    ASSERT_TRUE(table.has_value());
    std::istringstream in(*table);
    const std::regex row(R"re(^\d+:(\d+)B:\d+B:(\d+)B:)re");
    uint64_t size = 0;
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, row) && std::stoull(m[1]) == kMiB) size = std::stoull(m[2]);
    }
    ASSERT_GT(size, 0u) << *table;
    {
      const int fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(fd, 0);
      sim::FileRegion region(fd, kMiB, size);
      sim::HfsPlusFormat format;
      format.name = "Disc";
      const int formatted = sim::FormatHfsPlus(region, format);
      ::close(fd);
      ASSERT_EQ(formatted, 0);
    }
    disc_bsd_ = machine_->AttachDisk(image, "usb0", std::nullopt,
                                     {{"Removable", Property::Boolean(true)}, {"Ejectable", Property::Boolean(true)}});
    ASSERT_FALSE(disc_bsd_.empty());
    ASSERT_TRUE(WaitForDiscMounted(true)) << machine_->DaemonLog();
  }

  // Waits (bounded) until Disk Arbitration has the disc mounted at /Volumes/Disc, or
  // nothing there. The tool never lists a disc's volume: ejectable media are not
  // reported by its watcher.
  bool WaitForDiscMounted(bool mounted) {
    for (int i = 0; i < 1000; ++i) {
      bool there = false;
      for (const Medium& m : Media()) there = there || m.mountPoint == kDisc;
      if (there == mounted) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // A system disc's tree of `version`: its version file, the Extensions folder with a
  // cache of two extensions (the tests' own writer), the installer's postflight, the
  // disc's bless, the welcome folder, an application and a product folder.
  void FillDisc(const std::string& version, bool withCache = true) {
    for (const char* folder : {"System/Library/Extensions/Example.kext/Contents", "System/Library/CoreServices", "etc",
                               "usr/sbin", "Applications/My App.app/Contents", "Welcome to Mac OS X",
                               "Mirovane Extras"}) {
      std::filesystem::create_directories(Disc(folder));
    }
    ASSERT_TRUE(WriteFile(Disc("System/Library/CoreServices/SystemVersion.plist"),
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                          "<key>ProductVersion</key><string>" + version + "</string></dict></plist>\n"));
    ASSERT_TRUE(WriteFile(Disc("System/Library/Extensions/Example.kext/Contents/Info.plist"),
                          bootmedia_testing::InfoPlist("com.example.a", "1.0")));
    if (withCache) {
      std::string out;
      ASSERT_TRUE(WriteCacheWithPython(Disc(kDiscCacheBelowRoot),
                                       {{"kexts", json::array({{{"id", "com.example.a"}, {"module_seed", 1},
                                                                {"module_size", 5000}},
                                                               {{"id", "com.example.b"}}})}},
                                       &out))
          << out;
    }
    ASSERT_TRUE(WriteFile(Disc(kDiscPostflightBelowRoot), kPostflight));
    ASSERT_TRUE(WriteFile(Disc("usr/sbin/bless"), kSystemBless));
    ASSERT_TRUE(WriteFile(Disc("Welcome to Mac OS X/Read Me"), "welcome"));
    ASSERT_TRUE(WriteFile(Disc("Applications/My App.app/Contents/Info.plist"),
                          bootmedia_testing::InfoPlist("com.example.app", "1.0")));
  }

  // The events of `command` seen so far.
  std::vector<MirovaneEventRec> EventsOf(uint32_t command) const {
    std::vector<MirovaneEventRec> out;
    for (const MirovaneEventRec& e : events_) {
      if (e.command == command) out.push_back(e);
    }
    return out;
  }
  // Lists until `count` events of `command` were logged; they.
  std::vector<MirovaneEventRec> WaitForEvents(uint32_t command, size_t count) {
    EXPECT_TRUE(WaitForList([&](const DiskVolumeList&) { return EventsOf(command).size() >= count; }))
        << Describe() << machine_->DaemonLog();
    return EventsOf(command);
  }

  // The machine's bless calls (its stand-in's log), one per line.
  std::vector<std::string> BlessCalls() {
    std::vector<std::string> calls;
    std::istringstream lines(ReadFile(machine_->Resolve("/var/log/bless.log")));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    return calls;
  }

  // Python's plistlib on a property list: the values of `keys` joined by spaces.
  static std::string PlistValues(const std::string& hostPath, const std::string& expression) {
    const auto out = Shell("python3 -c " +
                           ShellQuote("import plistlib,sys\ni=plistlib.load(open(sys.argv[1],'rb'))\nprint(" +
                                      expression + ")") +
                           " " + ShellQuote(hostPath));
    return out.value_or("(plistlib failed)");
  }

  // The cache on the disc, read by the tests' own reader: one entry of the driver
  // (whose property list is `driverInfo`'s bytes when given), the disc's two
  // extensions kept, the file dated one second after the Extensions folder.
  void ExpectCacheWithDriver(const std::string& driverInfo) {
    std::string out;
    const json cache = ReadCacheWithPython(Disc(kDiscCacheBelowRoot), &out);
    ASSERT_FALSE(cache.is_null()) << out;
    ASSERT_EQ(cache["count"], 3) << cache.dump();
    EXPECT_EQ(cache["kexts"][0]["id"], "com.example.a");
    EXPECT_EQ(cache["kexts"][1]["id"], "com.example.b");
    EXPECT_EQ(cache["kexts"][2]["id"], driverId_) << cache.dump();
    EXPECT_FALSE(cache["kexts"][2]["module"].is_null()) << "the driver's executable";
    if (!driverInfo.empty()) {
      const auto sha1 = Shell("python3 -c " + ShellQuote("import hashlib,sys;print(hashlib.sha1(open(sys.argv[1],'rb').read()).hexdigest())") +
                              " " + ShellQuote(driverInfo));
      ASSERT_TRUE(sha1.has_value());
      EXPECT_EQ(cache["kexts"][2]["plist"]["sha1"].get<std::string>() + "\n", *sha1);
    }
    struct stat folder {}, file {};
    ASSERT_EQ(::stat(Disc("System/Library/Extensions").c_str(), &folder), 0);
    ASSERT_EQ(::stat(Disc(kDiscCacheBelowRoot).c_str(), &file), 0);
    EXPECT_EQ(file.st_mtim.tv_sec, folder.st_mtim.tv_sec + 1);
    EXPECT_EQ(file.st_mtim.tv_nsec / 1000, folder.st_mtim.tv_nsec / 1000);
  }

  std::string ToolFile(const std::string& name) { return ToolFolder() + name; }

  std::string disc_bsd_;
  int discs_ = 0;
  std::string driverId_ =
      Chomp(PlistValues(ToolFolder() + "Mirovane.kext/Contents/Info.plist", "i['CFBundleIdentifier']"));
};

enum class Kind { kUtility, kInstall, kStandAlone };

struct DiscCase {
  const char* name;
  Kind kind;
  const char* version;
  bool driverOnDisc;  // the bundle installed in the disc's Extensions folder
  bool olderSystem;   // the postflight and the bless wrapper
};

TEST_F(DiscsE2ETest, EachDiscIsPreparedAsItsKindSaysAndLogsOneEvent) {
  ASSERT_FALSE(driverId_.empty());
  const DiscCase cases[] = {
      {"utility disc", Kind::kUtility, "10.4.8", true, false},
      {"install disc 10.3.9", Kind::kInstall, "10.3.9", true, true},
      {"install disc 10.4.8", Kind::kInstall, "10.4.8", false, false},
      {"install disc 10.4.11", Kind::kInstall, "10.4.11", false, false},
      {"stand-alone disc", Kind::kStandAlone, "10.4.8", true, false},
  };
  for (const DiscCase& c : cases) {
    SCOPED_TRACE(c.name);
    InsertDisc();
    FillDisc(c.version);
    if (HasFatalFailure()) return;
    const std::string label = std::string("Label ") + c.name;
    uint32_t command = 0;
    std::optional<int32_t> reply;
    switch (c.kind) {
      case Kind::kUtility:
        command = kCmdUtilityCDOperations;
        reply = client_.Command(kCmdUtilityCDOperations, Modifying(kDisc, label));
        break;
      case Kind::kInstall:
        command = kCmdInstallCDOperations;
        reply = client_.Command(kCmdInstallCDOperations, Modifying(kDisc, label));
        break;
      case Kind::kStandAlone:
        command = kCmdMirovaneCDOperations;
        reply = client_.Command(kCmdMirovaneCDOperations,
                                StandAlone(std::string(kDisc) + "/Applications/My App.app", 1, label));
        break;
    }
    ASSERT_EQ(reply, 0);
    const size_t before = EventsOf(command).size();
    const std::vector<MirovaneEventRec> events = WaitForEvents(command, before + 1);
    ASSERT_EQ(events.size(), before + 1);
    EXPECT_EQ(events.back().error, kMirovaneNoError) << Describe() << machine_->DaemonLog();
    // Only one event: a list taken later shows no second one.
    ASSERT_TRUE(WaitForList([](const DiskVolumeList&) { return true; }));
    EXPECT_EQ(EventsOf(command).size(), before + 1);

    const std::string bundleInfo = Disc("System/Library/Extensions/Mirovane.kext/Contents/Info.plist");
    EXPECT_EQ(Exists(bundleInfo), c.driverOnDisc);
    if (c.driverOnDisc) {
      DriverPrefsRec defaults;
      SetPreferencesToDefaults(&defaults);
      const std::string timeout =
          c.kind == Kind::kStandAlone ? "120" : std::to_string(defaults.mirrorSecondaryTimeout);
      EXPECT_EQ(PlistValues(bundleInfo, "i['CFBundleIdentifier'], "
                                        "i['IOKitPersonalities']['Mirovane_Boot_Status']['DriverPreferences']"
                                        "['MirrorSecondaryTimeout']"),
                driverId_ + " " + timeout + "\n");
    }
    ExpectCacheWithDriver(c.kind == Kind::kInstall ? "" : bundleInfo);

    if (c.olderSystem) {
      const std::string postflight = ReadFile(Disc(kDiscPostflightBelowRoot));
      EXPECT_EQ(postflight, "#!/bin/sh\n" + ReadFile(ToolFile("script4")) + "echo installing\nexit 0\n");
      EXPECT_EQ(ReadFile(Disc("usr/sbin/bless_orig")), kSystemBless);
      EXPECT_EQ(ReadFile(Disc("usr/sbin/bless")), ReadFile(ToolFile("MirovaneBless")));
      struct stat st {};
      ASSERT_EQ(::stat(Disc("usr/sbin/bless").c_str(), &st), 0);
      EXPECT_NE(st.st_mode & S_IXUSR, 0u);
      EXPECT_EQ(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH), 0u);
    } else {
      EXPECT_EQ(ReadFile(Disc(kDiscPostflightBelowRoot)), kPostflight);
      EXPECT_EQ(ReadFile(Disc("usr/sbin/bless")), kSystemBless);
      EXPECT_FALSE(Exists(Disc("usr/sbin/bless_orig")));
    }
    EXPECT_TRUE(Shell("sh -n " + ShellQuote(Disc(kDiscPostflightBelowRoot))).has_value());

    if (c.kind == Kind::kStandAlone) {
      const std::string launcher = Disc("etc/rc.launchapp");
      EXPECT_TRUE(Shell("sh -n " + ShellQuote(launcher)).has_value());
      EXPECT_EQ(ReadFile(launcher),
                ReadFile(ToolFile("script2")) + "'/Applications/My App.app'" + ReadFile(ToolFile("script3")));
      EXPECT_EQ(ReadFile(Disc("etc/rc.cdrom.postWS")), ReadFile(ToolFile("script1")));
      EXPECT_TRUE(Shell("sh -n " + ShellQuote(Disc("etc/rc.cdrom.postWS"))).has_value());
      EXPECT_FALSE(Exists(Disc("Mirovane Extras")));
      EXPECT_FALSE(Exists(Disc("Welcome to Mac OS X")));
      EXPECT_TRUE(Exists(Disc("Applications/My App.app/Contents/Info.plist")));
    } else {
      EXPECT_FALSE(Exists(Disc("etc/rc.launchapp")));
    }
    // Blessed with the machine's own bless, once, with the label.
    const std::vector<std::string> calls = BlessCalls();
    ASSERT_FALSE(calls.empty());
    EXPECT_NE(calls.back().find("\t-folder\t" + std::string(kDisc) + "/System/Library/CoreServices/\t-label\t" +
                                label),
              std::string::npos)
        << calls.back();
    EXPECT_FALSE(Exists(machine_->Resolve(kKextsStagingFolder)));
  }
}

TEST_F(DiscsE2ETest, AFailureLeavesTheDiscIntactAndPlantedLinksAreNeverFollowed) {
  InsertDisc();
  FillDisc("10.3.9", /*withCache=*/false);
  if (HasFatalFailure()) return;
  // Someone else's files, and links to them at every fixed path in /tmp.
  const std::string victim = machine_->Resolve("/Users/Shared/victim");
  ASSERT_TRUE(WriteFile(victim + "/keep", "mine"));
  ASSERT_TRUE(WriteFile(victim + "/file", "mine too"));
  std::filesystem::create_directories(machine_->Resolve("/tmp"));
  ASSERT_EQ(::symlink(victim.c_str(), machine_->Resolve(kKextsStagingFolder).c_str()), 0);
  ASSERT_EQ(::symlink((victim + "/file").c_str(), machine_->Resolve("/tmp/MirovaneText").c_str()), 0);
  ASSERT_EQ(::symlink((victim + "/file").c_str(), machine_->Resolve(kTempDiskImage).c_str()), 0);
  const size_t blessed = BlessCalls().size();

  // An install disc without a cache: the driver goes onto the disc, the cache step fails.
  ASSERT_EQ(client_.Command(kCmdInstallCDOperations, Modifying(kDisc, "Install")), 0);
  const std::vector<MirovaneEventRec> events = WaitForEvents(kCmdInstallCDOperations, 1);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].error, kMirovaneErrNotFound);
  EXPECT_FALSE(Exists(Disc(kDiscCacheBelowRoot)));
  EXPECT_EQ(ReadFile(Disc(kDiscPostflightBelowRoot)), kPostflight);
  EXPECT_EQ(ReadFile(Disc("usr/sbin/bless")), kSystemBless);
  EXPECT_FALSE(Exists(Disc("usr/sbin/bless_orig")));
  EXPECT_EQ(BlessCalls().size(), blessed) << "not blessed";

  // The image command refuses a link in place of the image.
  ExpandTempDiskImageRec grow{0, 4096};
  std::string reply;
  ASSERT_TRUE(client_.Request(kCmdExpandTempDiskImage, Bytes(grow), 4, &reply));
  ASSERT_EQ(reply.size(), 4u);
  int32_t status = 0;
  std::memcpy(&status, reply.data(), sizeof status);
  EXPECT_EQ(status, paramErr);

  // A stand-alone disc on the same links: it succeeds without going through them.
  InsertDisc();
  FillDisc("10.4.8");
  ASSERT_EQ(client_.Command(kCmdMirovaneCDOperations,
                            StandAlone(std::string(kDisc) + "/Applications/My App.app", 1, "Boot")),
            0);
  const std::vector<MirovaneEventRec> standAlone = WaitForEvents(kCmdMirovaneCDOperations, 1);
  ASSERT_EQ(standAlone.size(), 1u);
  EXPECT_EQ(standAlone[0].error, kMirovaneNoError);

  EXPECT_EQ(ReadFile(victim + "/keep"), "mine");
  EXPECT_EQ(ReadFile(victim + "/file"), "mine too");
  EXPECT_FALSE(Exists(victim + "/Mirovane.kext"));
  std::error_code ec;
  size_t entries = 0;
  for (auto it = std::filesystem::directory_iterator(victim, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++entries;
  }
  EXPECT_EQ(entries, 2u);
}

TEST_F(DiscsE2ETest, TwoDiscOperationsRunOneAfterTheOther) {
  InsertDisc();
  FillDisc("10.4.8");
  if (HasFatalFailure()) return;
  // Two installations of one disc, sent back to back: both stage the driver in the
  // same folder, which each removes at its end.
  ASSERT_EQ(client_.Command(kCmdInstallCDOperations, Modifying(kDisc, "First")), 0);
  ASSERT_EQ(client_.Command(kCmdInstallCDOperations, Modifying(kDisc, "Second")), 0);
  const std::vector<MirovaneEventRec> events = WaitForEvents(kCmdInstallCDOperations, 2);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].error, kMirovaneNoError);
  EXPECT_EQ(events[1].error, kMirovaneNoError);
  ExpectCacheWithDriver("");
  // Each blessed the disc at its own end (in whichever order the threads took the
  // disc: the lock does not promise arrival order).
  std::vector<std::string> labels;
  for (const std::string& call : BlessCalls()) {
    const size_t at = call.rfind("\t-label\t");
    if (at != std::string::npos) labels.push_back(call.substr(at + 8));
  }
  std::sort(labels.begin(), labels.end());
  EXPECT_EQ(labels, (std::vector<std::string>{"First", "Second"}));

  // The tool waits for a disc operation still running when it is told to quit.
  InsertDisc();
  FillDisc("10.4.8");
  ASSERT_EQ(client_.Command(kCmdUtilityCDOperations, Modifying(kDisc, "Last")), 0);
  EXPECT_EQ(client_.Quit(), 0);
  quit_ = true;
  ExpectCacheWithDriver(Disc("System/Library/Extensions/Mirovane.kext/Contents/Info.plist"));
  EXPECT_EQ(BlessCalls().back().substr(BlessCalls().back().rfind('\t') + 1), "Last");
}

}  // namespace
