/*
 * Checks the driver's console subcommands and protocol commands against a scripted driver
 * interface, with no real driver behind them. ScriptedDriver returns whatever answers and statuses
 * a test sets, and it records each preferences record, version and installation it is handed, so a
 * test can check both the text or reply bytes and what reached the driver. Console feeds a
 * subcommand as if its group word had already been read, and it counts the extra lines asked for.
 * DriverProtocolTest::Run passes a payload with a callback that records each authorisation form
 * and grants or refuses it according to grant_.
 */
#include "tool/frontend/driver_commands.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tool/model/app_records.h"

namespace {

// A driver interface whose answers the test sets; it records what it was asked.
class ScriptedDriver : public TDriverInterface {
 public:
  // Sets installed_answer whatever installed_status is, so a test can pair any answer with any
  // status.
  OSErr IsDriverInstalled(Boolean* installed) override {
    *installed = installed_answer;
    return installed_status;
  }
  Boolean IsDriverRunning() override { return running; }
  // Counts each call and copies `stored` out only on noErr, so after a failure the caller sees
  // only what it put into the record itself; the all-zero failure replies checked below depend on
  // this.
  OSErr GetPreferences(DriverPrefsRec* preferences) override {
    ++get_preferences_calls;
    if (get_preferences_status == noErr) *preferences = stored;
    return get_preferences_status;
  }
  // Records the record even when set_preferences_status refuses it, so a refused call still adds
  // an entry to `set`.
  OSErr SetPreferences(const DriverPrefsRec* preferences) override {
    set.push_back(*preferences);
    return set_preferences_status;
  }
  // As with GetPreferences, `versions` is copied out only on noErr.
  OSErr GetDriverVersions(DriverVersionRec* out) override {
    if (versions_status == noErr) *out = versions;
    return versions_status;
  }
  void SetDriverVersion(NumVersion version) override { set_versions.push_back(version); }
  OSErr TouchExtensionsFolder() override {
    ++touches;
    return touch_status;
  }
  // Target and tool folder are copied into strings, so the recorded installation outlives the
  // caller's pointers.
  OSErr InstallDriver(const DriverPrefsRec* preferences, const char* target, Boolean installerSupport,
                      const char* toolFolder) override {
    installs.push_back({*preferences, target, installerSupport, toolFolder});
    return install_status;
  }

  struct Install {
    DriverPrefsRec preferences;
    std::string target;
    Boolean installerSupport;
    std::string toolFolder;
  };
  Boolean installed_answer = 0;
  OSErr installed_status = noErr;
  Boolean running = 0;
  DriverPrefsRec stored{};
  OSErr get_preferences_status = noErr;
  int get_preferences_calls = 0;
  std::vector<DriverPrefsRec> set;
  OSErr set_preferences_status = noErr;
  DriverVersionRec versions{};
  OSErr versions_status = noErr;
  std::vector<NumVersion> set_versions;
  int touches = 0;
  OSErr touch_status = noErr;
  std::vector<Install> installs;
  OSErr install_status = noErr;
};

constexpr char kToolFolder[] = "/Applications/Mirovane.app/Contents/Resources/";

// Raw bytes of an object, so records are compared byte for byte instead of field by field.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

struct ConsoleAnswer {
  OSErr result;
  std::string output;
  int lines_read;
};

// Passes pos 0 and the subcommand alone, which stands for a line whose group word is already
// consumed. Each readLine call only bumps lines_read, so a test sees how many extra lines a
// subcommand asked for.
ConsoleAnswer Console(ScriptedDriver& driver, const std::string& lower) {
  ConsoleAnswer answer{0, "", 0};
  answer.result = HandleConsoleDriverCommand(driver, kToolFolder, lower.c_str(), lower.size(), 0,
                                             [&] { ++answer.lines_read; }, &answer.output);
  return answer;
}

// Short forms are exactly "isi", "isr", "gp" and "gv"; a longer prefix such as "isinst" is unknown
// and gets paramErr with no output. Trailing blanks and tabs are accepted but other trailing text
// is not, and a leading blank fails because the subcommand must follow the group word directly. A
// successful "gp" writes nothing.
TEST(ConsoleDriverCommandTest, SubcommandsAndTheirAnswers) {
  ScriptedDriver driver;
  driver.installed_answer = 1;
  driver.running = 0;
  struct Case {
    const char* sub;
    OSErr result;
    const char* output;
  } cases[] = {
      {"isi", noErr, "The Mirovane driver is currently installed\n"},
      {"isinstalled", noErr, "The Mirovane driver is currently installed\n"},
      {"isinstalled \t", noErr, "The Mirovane driver is currently installed\n"},
      {"isinst", paramErr, ""},
      {"isr", noErr, "The Mirovane driver is not currently running\n"},
      {"isrunning", noErr, "The Mirovane driver is not currently running\n"},
      {"isrunning now", paramErr, ""},
      {"gp", noErr, ""},
      {"getpreferences", noErr, ""},
      {"gv x", paramErr, ""},
      {"", paramErr, ""},
      {"foo", paramErr, ""},
      {" isi", paramErr, ""},  // the subcommand follows the group word directly
  };
  for (const Case& c : cases) {
    ConsoleAnswer answer = Console(driver, c.sub);
    EXPECT_EQ(answer.result, c.result) << c.sub;
    EXPECT_EQ(answer.output, c.output) << c.sub;
  }
  // Flips both flags to show each text follows its own answer, then checks that none of these
  // subcommands installed anything or set a version.
  driver.installed_answer = 0;
  driver.running = 1;
  EXPECT_EQ(Console(driver, "isi").output, "The Mirovane driver is not currently installed\n");
  EXPECT_EQ(Console(driver, "isr").output, "The Mirovane driver is currently running\n");
  EXPECT_TRUE(driver.installs.empty());
  EXPECT_TRUE(driver.set_versions.empty());
}

// installedVersion {0x02, 0x13, beta, 3} prints "2.1.3 b3": major 2, then the two nibbles of 0x13
// as 1 and 3, then a blank and the stage letter with its release. {0x01, 0x00, final, 0} prints
// "1.0", showing neither a zero third digit nor a final stage. A failing GetDriverVersions passes
// its status on and writes nothing.
TEST(ConsoleDriverCommandTest, GetVersionWritesTheThreeVersionsWithABlankBeforeTheStage) {
  ScriptedDriver driver;
  driver.versions.runningVersion = {0x01, 0x00, finalStage, 0};
  driver.versions.installedVersion = {0x02, 0x13, betaStage, 3};
  driver.versions.interfaceVersion = {0x01, 0x20, finalStage, 0};
  for (const char* word : {"gv", "getversion"}) {
    const ConsoleAnswer answer = Console(driver, word);
    EXPECT_EQ(answer.result, noErr);
    EXPECT_EQ(answer.output,
              "The running Mirovane driver version is: 1.0\n"
              "The installed Mirovane driver version is: 2.1.3 b3\n"
              "The application driver interface version is: 1.2\n");
  }
  driver.versions_status = paramErr;
  const ConsoleAnswer failed = Console(driver, "gv");
  EXPECT_EQ(failed.result, paramErr);
  EXPECT_EQ(failed.output, "");
}

// "2.1b3" packs as {0x02, 0x10, beta, 3}, with the minor digit in the high nibble of the second
// byte. The first four lines parse, and the fourth shows that a blank between version and stage
// gives the same bytes. "sv" alone, a non-number and a letter before the digits are paramErr and
// never reach SetDriverVersion, hence exactly 4 recorded versions.
TEST(ConsoleDriverCommandTest, SetVersionTakesTheRestOfTheLineAsAVersion) {
  ScriptedDriver driver;
  struct Case {
    const char* line;
    OSErr result;
  } cases[] = {
      {"sv 2.1b3", noErr},
      {"setversion   2.1b3", noErr},
      {"sv\t1.0", noErr},
      {"sv 2.1 b3", noErr},
      {"sv", paramErr},
      {"sv banana", paramErr},
      {"setversion x2.1", paramErr},
  };
  for (const Case& c : cases) EXPECT_EQ(Console(driver, c.line).result, c.result) << c.line;
  ASSERT_EQ(driver.set_versions.size(), 4u);
  const NumVersion want{0x02, 0x10, betaStage, 3};
  EXPECT_EQ(Bytes(&driver.set_versions[0], 4), Bytes(&want, 4));
  EXPECT_EQ(Bytes(&driver.set_versions[3], 4), Bytes(&want, 4));
}

// Every spelling, trailing blanks included, reads exactly one extra line before installing. The
// installation gets default preferences, the root target, installer support off and the tool
// folder handed in.
TEST(ConsoleDriverCommandTest, InstallReadsOneMoreLineAndInstallsTheDefaultsOntoTheRunningSystem) {
  ScriptedDriver driver;
  for (const char* word : {"in", "install", "install  "}) {
    const ConsoleAnswer answer = Console(driver, word);
    EXPECT_EQ(answer.result, noErr) << word;
    EXPECT_EQ(answer.lines_read, 1) << word;
  }
  ASSERT_EQ(driver.installs.size(), 3u);
  DriverPrefsRec defaults;
  SetPreferencesToDefaults(&defaults);
  const ScriptedDriver::Install& install = driver.installs[0];
  EXPECT_EQ(Bytes(&install.preferences, sizeof defaults), Bytes(&defaults, sizeof defaults));
  EXPECT_EQ(install.target, "/");
  EXPECT_EQ(install.installerSupport, 0);
  EXPECT_EQ(install.toolFolder, kToolFolder);

  // The installation's status is the command's.
  driver.install_status = 1;
  // The status 1 comes back unchanged. "installed" is an unknown word, and the count of 4 shows it
  // never reached InstallDriver.
  EXPECT_EQ(Console(driver, "in").result, 1);
  EXPECT_EQ(Console(driver, "installed").result, paramErr);
  EXPECT_EQ(driver.installs.size(), 4u);
}

// Exactly one GetPreferences call is made, and its failure status becomes the result with no text.
TEST(ConsoleDriverCommandTest, GetPreferencesWritesNothingAndPassesTheStatusOn) {
  ScriptedDriver driver;
  driver.get_preferences_status = paramErr;
  const ConsoleAnswer answer = Console(driver, "gp");
  EXPECT_EQ(answer.result, paramErr);
  EXPECT_EQ(answer.output, "");
  EXPECT_EQ(driver.get_preferences_calls, 1);
}

struct Exchange {
  OSErr result;
  std::string reply;
};

class DriverProtocolTest : public ::testing::Test {
 protected:
  // The reply starts as "unset" so a test can tell that the command itself cleared it, since
  // commands without a reply must leave it empty. The callback records each form and answers with
  // grant_.
  Exchange Run(uint32_t command, const std::string& payload = "") {
    Exchange e{0, "unset"};
    e.result = ExecuteDriverProtocolCommand(
        driver_, kToolFolder,
        [&](const platform::AuthorizationExternalForm& form) {
          forms_.push_back(form);
          return grant_;
        },
        command, reinterpret_cast<const uint8_t*>(payload.data()), static_cast<uint32_t>(payload.size()),
        &e.reply);
    return e;
  }
  // An authorisation form of 32 'A' bytes, placed before the record in an install payload.
  static std::string Form() { return std::string(32, 'A'); }

  ScriptedDriver driver_;
  bool grant_ = true;
  std::vector<platform::AuthorizationExternalForm> forms_;
};

// Scans 0-99: only 20 through 27 count as driver commands, and the neighbours 19 and 28 are
// refused with paramErr.
TEST_F(DriverProtocolTest, OnlyCommands20To27AreTheDrivers) {
  for (uint32_t command = 0; command < 100; ++command) {
    EXPECT_EQ(IsDriverProtocolCommand(command), command >= 20 && command <= 27) << command;
  }
  EXPECT_EQ(Run(19).result, paramErr);
  EXPECT_EQ(Run(28).result, paramErr);
}

// The payload is the 32-byte form followed by a whole preferences record. Byte 31 being 'A' shows
// the entire form reached the authorize callback, and the timeout of 60 shows the record passed
// through unchanged.
TEST_F(DriverProtocolTest, InstallDriverNeedsTheAdministratorRightAndReportsInItsReply) {
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  preferences.mirrorSecondaryTimeout = 60;
  const std::string payload = Form() + Bytes(&preferences, sizeof preferences);

  Exchange e = Run(kCmdInstallDriver, payload);
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(e.reply, std::string(1, '\1'));
  ASSERT_EQ(driver_.installs.size(), 1u);
  EXPECT_EQ(driver_.installs[0].target, "/");
  EXPECT_EQ(driver_.installs[0].toolFolder, kToolFolder);
  EXPECT_EQ(driver_.installs[0].preferences.mirrorSecondaryTimeout, 60);
  ASSERT_EQ(forms_.size(), 1u);
  EXPECT_EQ(forms_[0][31], 'A');

  // A failed installation and a refused right both answer 0 and the exchange goes on.
  driver_.install_status = 1;
  // Install status 1 gives reply 0 with noErr. A refused right also answers 0 and never calls
  // InstallDriver, so the count is 2 after three runs.
  e = Run(kCmdInstallDriver, payload);
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(e.reply, std::string(1, '\0'));
  grant_ = false;
  e = Run(kCmdInstallDriver, payload);
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(e.reply, std::string(1, '\0'));
  EXPECT_EQ(driver_.installs.size(), 2u);

  // A payload without the whole record is refused unread.
  grant_ = true;
  // One byte short of form plus record: paramErr comes before any authorisation or installation.
  e = Run(kCmdInstallDriver, payload.substr(0, payload.size() - 1));
  EXPECT_EQ(e.result, paramErr);
  EXPECT_EQ(driver_.installs.size(), 2u);
}

// Each question answers with a fixed-size reply: one byte of 1 or 0 for installed and running,
// four zero bytes after a successful touch, and the raw preferences and versions records.
TEST_F(DriverProtocolTest, QueriesAnswerWithTheirFixedReplies) {
  driver_.installed_answer = 1;
  driver_.running = 1;
  SetPreferencesToDefaults(&driver_.stored);
  driver_.versions.installedVersion = {0x03, 0x20, finalStage, 0};
  driver_.versions.runningVersion = {0x01, 0x00, finalStage, 0};
  driver_.versions.interfaceVersion = {0x01, 0x20, finalStage, 0};

  EXPECT_EQ(Run(kCmdIsDriverInstalled).reply, std::string(1, '\1'));
  EXPECT_EQ(Run(kCmdIsDriverRunning).reply, std::string(1, '\1'));
  Exchange touch = Run(kCmdTouchExtensionsFolder);
  EXPECT_EQ(touch.result, noErr);
  EXPECT_EQ(touch.reply, std::string(4, '\0'));
  EXPECT_EQ(driver_.touches, 1);
  EXPECT_EQ(Run(kCmdGetPreferences).reply, Bytes(&driver_.stored, sizeof driver_.stored));
  EXPECT_EQ(Run(kCmdGetDriverVersions).reply, Bytes(&driver_.versions, sizeof driver_.versions));

  driver_.installed_answer = 0;
  driver_.running = 0;
  EXPECT_EQ(Run(kCmdIsDriverInstalled).reply, std::string(1, '\0'));
  EXPECT_EQ(Run(kCmdIsDriverRunning).reply, std::string(1, '\0'));
}

// A touch failing with 5 still sends its four zero bytes, and 5 becomes the result that ends the
// exchange.
TEST_F(DriverProtocolTest, AFailedTouchEndsTheExchangeWithItsZeroedReply) {
  driver_.touch_status = 5;
  const Exchange e = Run(kCmdTouchExtensionsFolder);
  EXPECT_EQ(e.result, 5);
  EXPECT_EQ(e.reply, std::string(4, '\0'));
}

// A bundle that is not the driver's must not end the application's session: the
// status comes back in the record's reserved bytes, over zeros.
TEST_F(DriverProtocolTest, UnanswerableQuestionsCarryTheirStatusInTheReplyAndTheSessionGoesOn) {
  // stored and versions hold values that must not show up. The expected replies are all zeros
  // apart from the status: a 2-byte OSErr in the preferences record's reserved bytes, and the same
  // status widened to 4 bytes in the versions record's.
  driver_.get_preferences_status = paramErr;
  SetPreferencesToDefaults(&driver_.stored);
  driver_.versions_status = paramErr;
  driver_.versions.installedVersion = {0x03, 0x20, finalStage, 0};

  const Exchange preferences = Run(kCmdGetPreferences);
  EXPECT_EQ(preferences.result, noErr);
  DriverPrefsRec expected_preferences{};
  const OSErr status = paramErr;
  std::memcpy(expected_preferences.reserved, &status, sizeof status);
  EXPECT_EQ(preferences.reply, Bytes(&expected_preferences, sizeof expected_preferences));

  const Exchange versions = Run(kCmdGetDriverVersions);
  EXPECT_EQ(versions.result, noErr);
  DriverVersionRec expected_versions{};
  const int32_t wide = paramErr;
  std::memcpy(expected_versions.reserved, &wide, sizeof wide);
  EXPECT_EQ(versions.reply, Bytes(&expected_versions, sizeof expected_versions));
}

// Setters reply with nothing, and "unset" turning into empty shows the reply was cleared. A
// refused SetPreferences ends the exchange with its status, yet the record still reached the
// driver, which is why `set` ends at 2.
TEST_F(DriverProtocolTest, SettersTakeTheirRecordsAndHaveNoReply) {
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  preferences.saveCountersPeriod = 600;
  Exchange e = Run(kCmdSetPreferences, Bytes(&preferences, sizeof preferences));
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(e.reply, "");
  ASSERT_EQ(driver_.set.size(), 1u);
  EXPECT_EQ(driver_.set[0].saveCountersPeriod, 600);
  // A refused record ends the exchange.
  driver_.set_preferences_status = paramErr;
  EXPECT_EQ(Run(kCmdSetPreferences, Bytes(&preferences, sizeof preferences)).result, paramErr);

  const NumVersion version{0x02, 0x10, betaStage, 3};
  e = Run(kCmdSetDriverVersion, Bytes(&version, sizeof version));
  EXPECT_EQ(e.result, noErr);
  EXPECT_EQ(e.reply, "");
  ASSERT_EQ(driver_.set_versions.size(), 1u);
  EXPECT_EQ(Bytes(&driver_.set_versions[0], 4), Bytes(&version, 4));

  // Payloads too short for their records are refused unread.
  EXPECT_EQ(Run(kCmdSetPreferences, std::string(23, '\0')).result, paramErr);
  EXPECT_EQ(Run(kCmdSetDriverVersion, std::string(3, '\0')).result, paramErr);
  EXPECT_EQ(driver_.set.size(), 2u);
  EXPECT_EQ(driver_.set_versions.size(), 1u);
}

}  // namespace
