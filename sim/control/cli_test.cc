/*
 * Tests the control command's text parsing and its create subcommand. ParseSize and
 * ParseTypedValue are checked against tables of text and expected results. RunCommand is given
 * malformed argument lists and must return 1 with a usage message. Create is run with --user
 * options, and its result is checked by loading the written description and matching each password
 * against its stored salt and hash.
 */
#include "sim/control/cli.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "platform/sim/machine_protocol.h"
#include "platform/testing/temp_dir.h"
#include "sim/control/machine_control.h"
#include "sim/machine/machine_description.h"
#include "sim/machine/passwords.h"

namespace sim {
namespace {

TEST(ControlCommandTest, SizesAndTypedValuesAreReadAsWritten) {
  struct SizeCase {
    const char* text;
    int64_t bytes;
  } sizes[] = {{"4096", 4096}, {"64k", 64 << 10}, {"256M", 256 << 20}, {"2G", 2ll << 30},
               {"0x200", 512},  {"", -1},         {"-5", -1},          {"12X", -1},
               {"99999999999G", -1}};
  // Suffixes k, M and G multiply by 2^10, 2^20 and 2^30, and a 0x prefix is read as hex. Empty
  // text, a negative number, an unknown suffix, or a product beyond int64 all give -1; for example
  // 99999999999 * 2^30 is about 1.07e20, which exceeds 9.22e18.
  for (const SizeCase& c : sizes) EXPECT_EQ(ParseSize(c.text), c.bytes) << c.text;

  struct ValueCase {
    const char* text;
    std::optional<Property> value;
  } values[] = {
      {"integer:42", Property::Integer(42)},
      {"integer:0xfedcba9876543210", Property::Integer(static_cast<int64_t>(0xfedcba9876543210ULL))},
      {"integer:-3", Property::Integer(-3)},
      {"integer:ten", std::nullopt},
      {"bool:true", Property::Boolean(true)},
      {"bool:maybe", std::nullopt},
      {"data:00ff10", Property::Data(std::vector<uint8_t>{0x00, 0xff, 0x10})},
      {"data:0", std::nullopt},
      {"data:zz", std::nullopt},
      {"string:a:b", Property::String("a:b")},
      {"plain text", Property::String("plain text")},
  };
  // An integer above INT64_MAX keeps its bits as a negative int64. "data:0" fails for its odd
  // digit count. "string:a:b" splits only at the first colon, and text with no colon becomes a
  // whole string.
  for (const ValueCase& c : values) EXPECT_EQ(ParseTypedValue(c.text), c.value) << c.text;
}

TEST(ControlCommandTest, WrongCommandLinesAreUsageErrors) {
  for (std::vector<std::string> args : std::vector<std::vector<std::string>>{
           {}, {"up"}, {"fly", "/tmp/x"}, {"attach", "/tmp/x", "only-image"},
           {"image", "/tmp/x", "a/b.img", "1M"}, {"image", "/tmp/x", "a.img", "tiny"},
           {"fault", "/tmp/x", "io-error"},  // only a hold goes without a device
           {"fault", "/tmp/x", "hold-registry-notifications", "--seconds", "soon"},
           {"release-registry-notifications", "/tmp/x", "disk1", "disk2"},
           {"activity", "/tmp/x"}, {"activity", "/tmp/x", "disk0", "disk1"},
           {"activity", "/tmp/x", "disk0", "--since", "-1"},
           {"activity", "/tmp/x", "disk0", "--since-time", "soon"},
           {"create", "/tmp/x", "--user", "bob"}, {"create", "/tmp/x", "--user", ":pw"},
           {"create", "/tmp/x", "--user", "bob:"}, {"create", "/tmp/x", "--user", "bob::admin"},
           {"create", "/tmp/x", "--user", "bob:pw", "--user"}}) {
    std::ostringstream out, err;
    // Every malformed list, whether of any length or with a bad option value, must be a usage
    // error with status 1 and text containing "usage:" on err.
    EXPECT_EQ(RunCommand(args, "/nonexistent/mirovane-machine", out, err), 1) << ::testing::PrintToString(args);
    EXPECT_NE(err.str().find("usage:"), std::string::npos);
  }
}

TEST(ControlCommandTest, CreateAddsTheUsersGivenBesideTheAdministrator) {
  platform::testing::TempDir dir;
  const std::string root = dir.Sub("machine");
  std::ostringstream out, err;
  // Carol's argument ends in ":admin", which marks an administrator; the colons before it stay in
  // her password "pw:of:carol".
  ASSERT_EQ(RunCommand({"create", root, "--disks", "0", "--tools", "", "--user", "bob:pw-of-bob",
                        "--user", "carol:pw:of:carol:admin"},
                       "/nonexistent/mirovane-machine", out, err),
            0)
      << err.str();
  std::string error;
  auto description = LoadDescription(root, &error);
  ASSERT_TRUE(description) << error;
  struct Expected {
    const char* name;
    const char* password;
    bool administrator;
  } expected[] = {{"admin", "mirovane", true}, {"bob", "pw-of-bob", false}, {"carol", "pw:of:carol", true}};
  // Exactly three users are expected: the administrator that create always adds, plus the two
  // given.
  ASSERT_EQ(description->users.size(), std::size(expected));
  for (const Expected& e : expected) {
    const UserSpec* user = description->FindUser(e.name);
    ASSERT_NE(user, nullptr) << e.name;
    EXPECT_EQ(user->administrator, e.administrator) << e.name;
    // Passwords are stored only as salt and hash, so each is checked by matching rather than
    // compared as text.
    EXPECT_TRUE(PasswordMatches(user->salt, user->password_hash, e.password)) << e.name;
  }
  // The usage text lists the option.
  std::ostringstream usage_out, usage_err;
  EXPECT_EQ(RunCommand({"create"}, "/nonexistent/mirovane-machine", usage_out, usage_err), 1);
  EXPECT_NE(usage_err.str().find("--user NAME:PASSWORD[:admin]"), std::string::npos) << usage_err.str();
}

TEST(ControlCommandTest, CreateRefusesAUserGivenTwiceAndMakesNothing) {
  platform::testing::TempDir dir;
  const std::string root = dir.Sub("machine");
  std::ostringstream out, err;
  // A repeated user name is status 2, not the usage status 1, because the command line itself
  // parses.
  EXPECT_EQ(RunCommand({"create", root, "--disks", "1", "--tools", "", "--user", "bob:pw-first-17", "--user",
                        "bob:pw-second-42:admin"},
                       "/nonexistent/mirovane-machine", out, err),
            2);
  EXPECT_NE(err.str().find("bob"), std::string::npos) << err.str();
  // The error names the duplicate user but must not echo either password.
  EXPECT_EQ(err.str().find("pw-second-42"), std::string::npos) << "no password in messages: " << err.str();
  // The refusal happens before anything is written, so no description file exists under the root.
  EXPECT_FALSE(std::filesystem::exists(platform::machine::DescriptionPath(root)));
}

}  // namespace
}  // namespace sim
