// The monitor's program object over a fake host: which disks it claims, its driver
// connection, the time offset it sends, and one pass of the boot path maintainer.

#include "monitor/monitor_tool.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "monitor/boot_path_maintainer.h"
#include "platform/testing/fake_host.h"
#include "platform/unavailable.h"
#include "tool/driver/driver_records.h"
#include "tool/driver/testing/fake_driver_clients.h"

namespace {

using driver_testing::FakeDriverClients;

// Records the answers given to offers of unrecognised disks.
class AnsweringDiskArbitration : public platform::UnavailableDiskArbitration {
 public:
  // Keeps every answer in call order and reports success, so the test sees exactly which names
  // reached Disk Arbitration and with what verdict.
  int ClientWillHandleUnrecognizedDisk(std::string_view bsd_name, int32_t yes) override {
    answers.emplace_back(std::string(bsd_name), yes);
    return 0;
  }
  std::vector<std::pair<std::string, int32_t>> answers;
};

class MonitorToolTest : public ::testing::Test {
 protected:
  // The tool is built before this body runs, which is fine: it asks host_ for its driver clients
  // and Disk Arbitration at each call, so pointing the fake host at these fakes here takes effect.
  MonitorToolTest() {
    host_.SetDriverClients(&clients_);
    host_.SetDiskArbitration(&disk_arbitration_);
  }

  platform::testing::FakeHost host_;
  FakeDriverClients clients_;
  AnsweringDiskArbitration disk_arbitration_;
  // Declared after host_ so that the host it borrows already exists when the tool is built.
  TMVMonTool tool_{host_};
};

// The name is scanned backwards to the first 's' or 'k': "diskk" meets 'k' first, so false; "",
// "xyz" and "dis" reach the start without a 'k' and count as partitions.
TEST(MonitorDeviceNameTest, APartitionIsANameWhoseLastSComesAfterItsLastK) {
  struct Case {
    const char* name;
    Boolean partition;
  } cases[] = {
      {"disk0s3", true}, {"disk0", false},  {"disk12s10", true}, {"disk3", false},
      {"", true},        {"xyz", true},     {"dis", true},       {"diskk", false},
  };
  for (const Case& c : cases) EXPECT_EQ(TMVMonTool::DeviceIsPartition(c.name), c.partition) << c.name;
}

// Only names starting with lower-case 'd' are answered, so "xdisk3s2", "", "Disk4s1" and null give
// no answer; "disk3s2" is claimed (1) and "disk3" declined (0).
TEST_F(MonitorToolTest, ClaimsPartitionsDeclinesWholeDisksAndIgnoresOtherNames) {
  for (const char* name : {"disk3s2", "disk3", "xdisk3s2", "", "Disk4s1"}) {
    tool_.HandleUnrecognizedDiskCallBack(name);
  }
  tool_.HandleUnrecognizedDiskCallBack(nullptr);
  EXPECT_EQ(disk_arbitration_.answers,
            (std::vector<std::pair<std::string, int32_t>>{{"disk3s2", 1}, {"disk3", 0}}));
}

// Two Connects raise the use count to 2 but open once; only the Disconnect that brings it back to
// 0 sends the close selector and closes.
TEST_F(MonitorToolTest, TheConnectionOpensOnceForNestedUsesAndClosesWithTheLast) {
  tool_.ConnectToDriver();
  tool_.ConnectToDriver();
  EXPECT_EQ(clients_.opens(), 1);
  tool_.DisconnectFromDriver();
  EXPECT_EQ(clients_.closes(), 0);
  tool_.DisconnectFromDriver();
  EXPECT_EQ(clients_.closes(), 1);
  EXPECT_EQ(tool_.ReturnUseCount(), 0);
  std::vector<uint32_t> selectors;
  for (const auto& call : clients_.calls()) selectors.push_back(call.selector);
  EXPECT_EQ(selectors, (std::vector<uint32_t>{kDriverSelectorOpen, kDriverSelectorClose}));
  tool_.DisconnectFromDriver();  // one too many: the count stays at zero
  EXPECT_EQ(tool_.ReturnUseCount(), 0);
}

// When Open fails, ConnectToDriver still counts the use but keeps the connection at 0, so
// SendCommandToDriver returns kKernFailure (5) without calling the driver.
TEST_F(MonitorToolTest, WithoutADriverEveryCommandGetsFiveAndNothingIsSent) {
  clients_.SetNoDriver(true);
  tool_.ConnectToDriver();
  EXPECT_EQ(tool_.ReturnUseCount(), 1);
  char out[8] = {1};
  size_t size = sizeof out;
  EXPECT_EQ(tool_.SendCommandToDriver(kDriverSelectorGetBootPath, nullptr, 0, out, &size), 5);
  // The 8 the caller offered becomes 0: nothing came back.
  EXPECT_EQ(size, 0u);
  tool_.DisconnectFromDriver();
  EXPECT_TRUE(clients_.calls().empty());
  EXPECT_GE(clients_.open_failures_fired(), 1);
}

// Connect, send and Disconnect come in one pair, so exactly one close follows the single send.
TEST_F(MonitorToolTest, SendsTheLocalTimeOffsetOnceAsFourBytes) {
  host_.manual_clock().SetSecondsFromGMT(-18000);
  tool_.SendGMTDeltaToDriver();
  const auto sent = clients_.CallsOf(kDriverSelectorSetGMTDelta);
  ASSERT_EQ(sent.size(), 1u);
  const int32_t expected = -18000;
  // The offset goes as the int32's own bytes in host order, four of them.
  EXPECT_EQ(sent[0].input, std::string(reinterpret_cast<const char*>(&expected), sizeof expected));
  EXPECT_EQ(clients_.closes(), 1);
}

// The driver's answer is untrusted: it is cut at the buffer's end, and an empty or
// refused answer writes nothing.
TEST_F(MonitorToolTest, TheMaintainerWritesWhatTheDriverNamesAndNothingElse) {
  const std::string long_path(600, 'p');
  struct Case {
    const char* name;
    std::string answer;
    platform::IOReturn code;
    std::string written;  // "" when nothing is written
  } cases[] = {
      {"a path", std::string("/pci@f4000000/ata-6@d/@1:3") + '\0', 0, "/pci@f4000000/ata-6@d/@1:3"},
      {"empty", std::string(1, '\0'), 0, ""},
      {"no terminator", long_path, 0, std::string(kBootPathReplyBytes, 'p')},
      {"refused", "/pci@0/@0:1", platform::kIOReturnError, ""},
  };
  // Each case gets fresh driver clients so refusals and responders from one case cannot leak into
  // the next.
  for (const Case& c : cases) {
    FakeDriverClients clients;
    host_.SetDriverClients(&clients);
    if (c.code != 0) clients.RefuseSelector(kDriverSelectorGetBootPath, c.code);
    clients.SetResponder(kDriverSelectorGetBootPath, [&](const std::string&, std::string* out) {
      *out = c.answer.substr(0, kBootPathReplyBytes);
      return platform::kIOReturnSuccess;
    });
    std::vector<std::string> written;
    TBootPathMaintainer maintainer(tool_, [&](const char* path) {
      written.emplace_back(path);
      return Boolean{true};
    });
    // RunOnePass reports what it wrote, or an empty string when it wrote nothing.
    EXPECT_EQ(maintainer.RunOnePass(), c.written) << c.name;
    EXPECT_EQ(written, c.written.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.written})
        << c.name;
    // Every pass, refused or not, must leave the connection's use count back at 0.
    EXPECT_EQ(tool_.ReturnUseCount(), 0) << c.name;
    // The case's clients end with this iteration, so the host must be pointed back before they do.
    host_.SetDriverClients(&clients_);
  }
}

}  // namespace
