// Preferences and versions as the tool reads them from the installed bundle (written
// here by Python's plistlib) and sends them to the running driver.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>

#include "tool/driver/driver_install.h"
#include "tool/driver/testing/install_fixture.h"

namespace driver_testing {
namespace {

// Path at which the tests write the bundle; the interface resolves it through the fixture's host,
// and HostPath maps it to the real file.
const char kInstalled[] = "/System/Library/Extensions/Mirovane.kext";

// The record that SetPreferencesToDefaults produces, used as the baseline each case changes.
DriverPrefsRec Defaults() {
  DriverPrefsRec p;
  SetPreferencesToDefaults(&p);
  return p;
}

// Records are compared as raw bytes, so reserved bytes and padding must match too, not only the
// named fields.
std::string Bytes(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }

// An installed bundle whose boot personality holds `preferences` (a Python
// expression; nullptr for none).
std::string BundleWithPreferences(const char* preferences,
                                  const char* personality = "Mirovane_Boot_Status") {
  // With no preferences the personality is an empty dictionary, which GetPreferences treats as a
  // bundle that was never installed.
  const std::string inner =
      preferences != nullptr ? std::string("{'DriverPreferences': ") + preferences + "}" : "{}";
  // Builds Python literal text for WriteBundle. The personality name can be swapped, to test the
  // fallback lookup.
  return std::string("{'CFBundleVersion': '3.2', 'IOKitPersonalities': {'") + personality + "': " +
         inner + "}}";
}

// Builds on the install fixture, which supplies driver_, its fake clients_, WriteBundle, HostPath
// and the installer setup.
class DriverPreferencesTest : public InstallTest {
 protected:
  // Makes the current preferences something other than the defaults.
  DriverPrefsRec MakeCurrentNonDefault() {
    // Differs from the defaults in one Boolean and the timeout. A later GetPreferences that stores
    // the defaults then shows up as a real change.
    DriverPrefsRec p = Defaults();
    p.requirePassword = 1;
    p.mirrorSecondaryTimeout = 120;
    EXPECT_EQ(driver_.SetPreferences(&p), noErr);
    return p;
  }
  void ExpectCurrent(const DriverPrefsRec& want, const char* why) {
    // Current preferences as held by the interface; GetPreferences and SetPreferences both replace
    // them.
    const DriverPrefsRec current = driver_.ReturnPreferences();
    EXPECT_EQ(Bytes(&current, sizeof current), Bytes(&want, sizeof want)) << why;
  }
};

TEST_F(DriverPreferencesTest, DefaultsAreTheDriversOwnAndTheCurrentPreferencesStartWithThem) {
  DriverPrefsRec p;
  // Filled with 0xAB first, so SetPreferencesToDefaults must write every byte, reserved ones
  // included.
  std::memset(&p, 0xAB, sizeof p);
  SetPreferencesToDefaults(&p);
  // Fourteen Boolean bytes, then the first two reserved bytes, which must be zero.
  const uint8_t booleans[16] = {0, 1, 0, 1, 0, 1, 1, 1, 1, 1, 1, 0, 1, 0, 0, 0};
  EXPECT_EQ(Bytes(&p, 16), Bytes(booleans, 16));
  EXPECT_EQ(p.saveCountersPeriod, 3600);
  EXPECT_EQ(p.mirrorSecondaryTimeout, 15);
  EXPECT_TRUE(ArePreferencesValid(p));
  // The constructor starts the current preferences at the defaults.
  ExpectCurrent(p, "constructor");
}

// Unallowed numbers fall back to the defaults: a period of 120, timeouts of 30 and -15. So do
// wrong types: an integer 1 or a string where a Boolean belongs, '600' as a string, 60.0 as a
// real. Numbers beyond 32 bits are rejected by range rather than truncated to 600 or 60. Unknown
// keys are ignored.
TEST_F(DriverPreferencesTest, StoredValuesReplaceTheDefaultsAndOnlyAllowedNumbersAreKept) {
  struct Case {
    const char* stored;  // Python dictionary
    void (*expect)(DriverPrefsRec*);
  } cases[] = {
      {"{}", [](DriverPrefsRec*) {}},
      {"{'SaveCountersPeriod': 120}", [](DriverPrefsRec*) {}},
      {"{'MirrorSecondaryTimeout': 60}", [](DriverPrefsRec* p) { p->mirrorSecondaryTimeout = 60; }},
      {"{'SaveCountersPeriod': 86400, 'MirrorSecondaryTimeout': 120}",
       [](DriverPrefsRec* p) {
         p->saveCountersPeriod = 86400;
         p->mirrorSecondaryTimeout = 120;
       }},
      {"{'SaveCountersPeriod': 60}", [](DriverPrefsRec* p) { p->saveCountersPeriod = 60; }},
      {"{'SaveCountersPeriod': 600}", [](DriverPrefsRec* p) { p->saveCountersPeriod = 600; }},
      {"{'MirrorSecondaryTimeout': 30}", [](DriverPrefsRec*) {}},
      {"{'MirrorSecondaryTimeout': -15}", [](DriverPrefsRec*) {}},
      {"{'RequirePassword': True, 'WriteErrorsToConsole': False, 'PostDialogOnRecoverableDiskError': True}",
       [](DriverPrefsRec* p) {
         p->requirePassword = 1;
         p->writeErrorsToConsole = 0;
         p->postDialogOnRecoverableDiskError = 1;
       }},
      // Values of the wrong type keep the default.
      {"{'RequirePassword': 1, 'AnimateVolumeIcons': 'no'}", [](DriverPrefsRec*) {}},
      {"{'SaveCountersPeriod': '600', 'MirrorSecondaryTimeout': 60.0}", [](DriverPrefsRec*) {}},
      // A number beyond 32 bits is not taken for its low bits.
      {"{'SaveCountersPeriod': 600 + 2**32, 'MirrorSecondaryTimeout': 60 - 2**32}", [](DriverPrefsRec*) {}},
      {"{'Unknown': 5, 'MirrorSecondaryTimeout': 120}",
       [](DriverPrefsRec* p) { p->mirrorSecondaryTimeout = 120; }},
  };
  for (const Case& c : cases) {
    WriteBundle(kInstalled, BundleWithPreferences(c.stored));
    DriverPrefsRec want = Defaults();
    c.expect(&want);
    DriverPrefsRec got;
    // The 0xAB fill proves that GetPreferences overwrites the whole record.
    std::memset(&got, 0xAB, sizeof got);
    ASSERT_EQ(driver_.GetPreferences(&got), noErr) << c.stored;
    EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&want, sizeof want)) << c.stored;
    // Reading the bundle also replaces the current preferences.
    ExpectCurrent(want, c.stored);
  }
}

// The boot personality is tried first; only when it is missing does the status personality supply
// the preferences.
TEST_F(DriverPreferencesTest, TheStatusPersonalityServesWhenTheBootOneIsMissing) {
  WriteBundle(kInstalled, BundleWithPreferences("{'MirrorSecondaryTimeout': 60}", "Mirovane_Status"));
  DriverPrefsRec got;
  ASSERT_EQ(driver_.GetPreferences(&got), noErr);
  EXPECT_EQ(got.mirrorSecondaryTimeout, 60);
}

// First iteration: no bundle at all. Second: a personality without preferences. Third: preferences
// that are an array rather than a dictionary. Each must reset the current preferences to the
// defaults.
TEST_F(DriverPreferencesTest, WithoutAnInstalledBundleOrStoredPreferencesTheDefaultsAreReturned) {
  // Preferences of the wrong type count as missing.
  const char* const bundles[] = {nullptr, "{'IOKitPersonalities': {'Mirovane_Boot_Status': {}}}",
                                 "{'IOKitPersonalities': {'Mirovane_Boot_Status': {'DriverPreferences': [1, 2]}}}"};
  for (const char* installed : bundles) {
    if (installed != nullptr) WriteBundle(kInstalled, installed);
    // Set again in each iteration, so that every case has to reset the preferences on its own.
    MakeCurrentNonDefault();
    DriverPrefsRec got;
    std::memset(&got, 0xAB, sizeof got);
    ASSERT_EQ(driver_.GetPreferences(&got), noErr);
    const DriverPrefsRec defaults = Defaults();
    EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&defaults, sizeof defaults));
    ExpectCurrent(defaults, installed != nullptr ? "bundle without preferences" : "no bundle");
  }
}

// None of these has a dictionary personality under either name, so GetPreferences fails. It must
// leave the caller's record untouched (still 0xAB) and keep the current preferences.
TEST_F(DriverPreferencesTest, ABundleThatIsNotTheDriversChangesNothing) {
  const char* const bundles[] = {
      "{'CFBundleVersion': '3.2'}",
      "{'IOKitPersonalities': {'Other': {}}}",
      "{'IOKitPersonalities': 'Mirovane_Boot_Status'}",
      "{'IOKitPersonalities': {'Mirovane_Boot_Status': 5}}",
  };
  const DriverPrefsRec current = MakeCurrentNonDefault();
  for (const char* bundle : bundles) {
    WriteBundle(kInstalled, bundle);
    DriverPrefsRec got;
    std::memset(&got, 0xAB, sizeof got);
    EXPECT_EQ(driver_.GetPreferences(&got), paramErr) << bundle;
    EXPECT_EQ(got.saveCountersPeriod, static_cast<int32_t>(0xABABABAB)) << bundle;
    ExpectCurrent(current, bundle);
  }
  // A bundle folder without a property list is no driver's either.
  ASSERT_EQ(::unlink(HostPath(std::string(kInstalled) + "/Contents/Info.plist").c_str()), 0);
  DriverPrefsRec got;
  EXPECT_EQ(driver_.GetPreferences(&got), paramErr);
  EXPECT_EQ(driver_.GetPreferences(nullptr), paramErr);
}

TEST_F(DriverPreferencesTest, SetPreferencesStoresAndSendsTheRecordNormalised) {
  DriverPrefsRec p = Defaults();
  p.animateVolumeIcons = 0;
  p.saveCountersPeriod = 600;
  p.mirrorSecondaryTimeout = 60;
  // Reserved bytes are always zeroed before storing and sending, so the expected bytes reset this
  // one.
  p.reserved[0] = 0xFF;  // sent as zero
  ASSERT_EQ(driver_.SetPreferences(&p), noErr);
  const auto sent = clients_.CallsOf(kDriverSelectorSetPreferences);
  ASSERT_EQ(sent.size(), 1u);
  p.reserved[0] = 0;
  // The exact record bytes go to the driver, and the same record becomes current.
  EXPECT_EQ(sent[0].input, Bytes(&p, sizeof p));
  ExpectCurrent(p, "after SetPreferences");

  // Numbers the driver does not know become their defaults; a Boolean is 0 or 1.
  struct Case {
    int32_t period;
    int32_t timeout;
    int32_t sent_period;
    int32_t sent_timeout;
  } cases[] = {{0, 15, 3600, 15},     {3601, 15, 3600, 15}, {-3600, 120, 3600, 120}, {60, 0, 60, 15},
               {3600, 16, 3600, 15}, {600, -1, 600, 15},   {86400, 121, 86400, 15}};
  for (const Case& c : cases) {
    DriverPrefsRec bad = Defaults();
    // Any nonzero Boolean byte is normalised to 1.
    bad.requirePassword = 7;
    bad.saveCountersPeriod = c.period;
    bad.mirrorSecondaryTimeout = c.timeout;
    EXPECT_EQ(ArePreferencesValid(bad), c.period == c.sent_period && c.timeout == c.sent_timeout);
    EXPECT_EQ(driver_.SetPreferences(&bad), noErr) << c.period << " " << c.timeout;
    DriverPrefsRec expected = Defaults();
    expected.requirePassword = 1;
    expected.saveCountersPeriod = c.sent_period;
    expected.mirrorSecondaryTimeout = c.sent_timeout;
    EXPECT_EQ(clients_.CallsOf(kDriverSelectorSetPreferences).back().input, Bytes(&expected, sizeof expected))
        << c.period << " " << c.timeout;
    ExpectCurrent(expected, "normalised");
  }
  const size_t sends = clients_.CallsOf(kDriverSelectorSetPreferences).size();
  // A null record is refused before anything is sent.
  EXPECT_EQ(driver_.SetPreferences(nullptr), paramErr);
  EXPECT_EQ(clients_.CallsOf(kDriverSelectorSetPreferences).size(), sends);

  // No driver running: the preferences are kept all the same.
  clients_.SetNoDriver(true);
  const DriverPrefsRec defaults = Defaults();
  EXPECT_EQ(driver_.SetPreferences(&defaults), noErr);
  ExpectCurrent(defaults, "no driver");
}

TEST_F(DriverPreferencesTest, InstalledPreferencesReadBackAsInstalled) {
  StartKextd();
  DriverPrefsRec p = Defaults();
  p.recordSoftErrors = 1;
  p.postDialogOnDiskError = 0;
  p.saveCountersPeriod = 60;
  p.mirrorSecondaryTimeout = 120;
  // Installing writes p into the bundle; the current preferences are then changed, so the read
  // below must come from the bundle.
  ASSERT_EQ(driver_.InstallDriver(&p, "/", 0, tool_folder_.c_str()), noErr);
  MakeCurrentNonDefault();
  DriverPrefsRec got;
  ASSERT_EQ(driver_.GetPreferences(&got), noErr);
  EXPECT_EQ(Bytes(&got, sizeof got), Bytes(&p, sizeof p));
}

TEST_F(DriverPreferencesTest, VersionsComeFromTheInstalledBundleAndTheRunningDriver) {
  // The four reply bytes must come back unchanged as the running version.
  clients_.SetResponder(kDriverSelectorGetVersion, [](const std::string&, std::string* out) {
    *out = std::string("\x01\x00\x80\x00", 4);
    return platform::kIOReturnSuccess;
  });
  struct Case {
    const char* interface;  // Python value of "DriverInterfaceVersion"; nullptr: absent
    NumVersion want;
  } cases[] = {
      {"'1.2'", {0x01, 0x20, finalStage, 0}},
      {"'10.4 b7'", {0x10, 0x40, betaStage, 7}},
      {"'2.1.3d12'", {0x02, 0x13, developStage, 12}},
      {"'not a version'", {}},
      {"12", {}},
      {nullptr, {}},
  };
  for (const Case& c : cases) {
    const std::string interface =
        c.interface != nullptr ? std::string("'DriverInterfaceVersion': ") + c.interface + ", " : "";
    WriteBundle(kInstalled, "{" + interface +
                                "'CFBundleVersion': '3.2', 'IOKitPersonalities': {'Mirovane_Status': {}}}");
    DriverVersionRec versions;
    // The 0xFF fill proves that every field is written, since the expected record starts from
    // zero.
    std::memset(&versions, 0xFF, sizeof versions);
    ASSERT_EQ(driver_.GetDriverVersions(&versions), noErr) << interface;
    DriverVersionRec want{};
    want.installedVersion = {0x03, 0x20, finalStage, 0};
    want.runningVersion = {0x01, 0x00, finalStage, 0};
    want.interfaceVersion = c.want;
    EXPECT_EQ(Bytes(&versions, sizeof versions), Bytes(&want, sizeof want)) << interface;
  }

  // No driver running: its version is zero.
  clients_.SetNoDriver(true);
  DriverVersionRec versions;
  ASSERT_EQ(driver_.GetDriverVersions(&versions), noErr);
  EXPECT_EQ(versions.runningVersion.majorRev | versions.runningVersion.stage, 0);
  EXPECT_EQ(versions.installedVersion.majorRev, 0x03);
}

TEST_F(DriverPreferencesTest, VersionsWithoutABundleAreZeroAndOfAForeignBundleRefused) {
  DriverVersionRec versions;
  std::memset(&versions, 0xFF, sizeof versions);
  // Without a bundle the call returns noErr before asking the driver, so every version stays zero.
  ASSERT_EQ(driver_.GetDriverVersions(&versions), noErr);
  const DriverVersionRec zero{};
  EXPECT_EQ(Bytes(&versions, sizeof versions), Bytes(&zero, sizeof zero));
  EXPECT_TRUE(clients_.calls().empty()) << "the running driver is not asked without a bundle";

  // A bundle whose personalities dictionary is empty is not the driver's, so the call reports
  // paramErr.
  WriteBundle(kInstalled, "{'CFBundleVersion': '3.2', 'IOKitPersonalities': {}}");
  EXPECT_EQ(driver_.GetDriverVersions(&versions), paramErr);
  EXPECT_EQ(driver_.GetDriverVersions(nullptr), paramErr);
}

TEST_F(DriverPreferencesTest, TheBundleIsInstalledWhenSomethingLiesAtItsPath) {
  // Starts at 7, so reading 0 proves that the call wrote the flag.
  Boolean installed = 7;
  ASSERT_EQ(driver_.IsDriverInstalled(&installed), noErr);
  EXPECT_EQ(installed, 0);
  EXPECT_FALSE(driver_.CreateDriverBundleURLRef().has_value());
  // An empty directory is enough: installation is judged only by stat succeeding on the resolved
  // path.
  ASSERT_EQ(::mkdir(HostPath(kInstalled).c_str(), 0755), 0);
  ASSERT_EQ(driver_.IsDriverInstalled(&installed), noErr);
  EXPECT_EQ(installed, 1);
  EXPECT_EQ(driver_.CreateDriverBundleURLRef(), HostPath(kInstalled));
  EXPECT_EQ(driver_.IsDriverInstalled(nullptr), paramErr);
}

}  // namespace
}  // namespace driver_testing
