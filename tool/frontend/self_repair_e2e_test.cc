// Self repair on a running simulated machine: the real MirovaneTool runs a copy of
// itself with administrator rights, and that copy takes the authorisation from its
// input through the machine's authority.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "platform/testing/temp_dir.h"
#include "sim/testing/test_machine.h"

namespace {

using platform::testing::ReadFile;
using platform::testing::WriteFile;

// Three host-order 32-bit words, command, payload size and reply capacity, in the order the
// protocol loop reads a request.
std::string Header(uint32_t command, uint32_t payloadSize, uint32_t replyCapacity) {
  uint32_t words[3] = {command, payloadSize, replyCapacity};
  return std::string(reinterpret_cast<const char*>(words), sizeof words);
}

// A reply of the protocol: its length as a host-order 32-bit word, then its bytes.
std::string Reply(const std::string& bytes) {
  const uint32_t length = static_cast<uint32_t>(bytes.size());
  return std::string(reinterpret_cast<const char*>(&length), sizeof length) + bytes;
}

// The form's raw bytes, sent as the payload that follows a command 7 header or alone on the input
// of the -s copy.
std::string Bytes(const platform::AuthorizationExternalForm& form) {
  return std::string(form.begin(), form.end());
}

class SelfRepairOnMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(machine_.up());
    // chown to root needs root, so the tests are skipped otherwise. The copy starts owned by 1234
    // with mode 0775, so a repair shows as owner 0 and mode 04755.
    if (::geteuid() != 0) GTEST_SKIP() << "changing a file's owner to root needs root";
    toolCopy_ = machine_.root() + "/Applications/MirovaneTool";
    ASSERT_TRUE(WriteFile(toolCopy_, ReadFile(MIROVANE_TOOL_PATH)));
    ASSERT_EQ(::chown(toolCopy_.c_str(), 1234, 1234), 0);
    ASSERT_EQ(::chmod(toolCopy_.c_str(), 0775), 0);
  }

  struct stat Stat() {
    struct stat st{};
    EXPECT_EQ(::stat(toolCopy_.c_str(), &st), 0);
    return st;
  }

  sim::testing::TestMachine machine_;
  std::string toolCopy_;
};

TEST_F(SelfRepairOnMachineTest, CommandSevenRepairsTheToolFileAndRepliesOne) {
  platform::AuthorizationExternalForm form = machine_.IssueAuthorization();
  sim::testing::RunResult r = machine_.Run(
      toolCopy_, {"-b", "-p", toolCopy_}, Header(7, 32, 1) + Bytes(form) + Header(9, 0, 0), 30);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, Reply(std::string(1, '\1')));
  EXPECT_EQ(r.err, "");
  struct stat st = Stat();
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_F(SelfRepairOnMachineTest, FormWithoutTheAdminRightRepairsNothingAndEndsTheExchange) {
  // A form issued without the admin right: the reply byte is 0, the error is logged on standard
  // error, the tool exits with 2 and the file keeps its owner and mode.
  platform::AuthorizationExternalForm form = machine_.IssueAuthorization({});
  sim::testing::RunResult r = machine_.Run(
      toolCopy_, {"-b", "-p", toolCopy_}, Header(7, 32, 1) + Bytes(form) + Header(9, 0, 0), 30);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, Reply(std::string(1, '\0')));
  EXPECT_NE(r.err.find(" Mirovane tool log: The command 7 encountered the error "),
            std::string::npos)
      << r.err;
  struct stat st = Stat();
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_mode & 07777, 0775u);
}

TEST_F(SelfRepairOnMachineTest, SelfRepairFlagWithBinaryFlagDoesOnlySelfRepair) {
  platform::AuthorizationExternalForm form = machine_.IssueAuthorization();
  // The request after the form would be answered by the protocol loop.
  sim::testing::RunResult r = machine_.Run(toolCopy_, {"-s", "-b", "-p", toolCopy_},
                                           Bytes(form) + Header(6, 0, 4), 30);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  struct stat st = Stat();
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 04755u);
}

TEST_F(SelfRepairOnMachineTest, UnknownFormGivesStatusTwoAndLeavesTheFile) {
  platform::AuthorizationExternalForm forged{};
  // A form the machine's authority never issued: status 2, no output, and the mode stays 0775.
  forged.fill(0x42);
  sim::testing::RunResult r =
      machine_.Run(toolCopy_, {"-s", "-b", "-p", toolCopy_}, Bytes(forged), 30);
  EXPECT_EQ(r.exit_status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(Stat().st_mode & 07777, 0775u);
}

}  // namespace
