// The installed bundle as the tool reads it: whether it is there, its versions and
// the preferences in its property list; and the current preferences, sent to the
// running driver.

#include <sys/stat.h>

#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "framework/num_version_text.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "tool/driver/driver_install.h"
#include "tool/driver/driver_interface.h"

namespace {

using platform::Property;
using platform::PropertyDictionary;

// The fourteen Booleans lie at the start of the record, one byte each, in this order.
constexpr const char* kBooleanKeys[] = {
    "RequirePassword",          "WriteErrorsToConsole",      "RecordSoftErrors",
    "SaveCountersAtShutdown",   "SaveCountersPeriodically",  "SaveCountersOnlyWhenIdle",
    "UseAllDisksForMirrorReads", "AutostartMirrorRebuilds",  "AnimateVolumeIcons",
    "PostDialogOnOutOfSync",    "PostDialogOnRebuildDone",   "PostDialogOnMissingSecondary",
    "PostDialogOnDiskError",    "PostDialogOnRecoverableDiskError"};
static_assert(std::size(kBooleanKeys) == offsetof(DriverPrefsRec, reserved));
static_assert(offsetof(DriverPrefsRec, requirePassword) == 0);

constexpr char kSaveCountersPeriodKey[] = "SaveCountersPeriod";
constexpr char kMirrorSecondaryTimeoutKey[] = "MirrorSecondaryTimeout";
constexpr int32_t kDefaultSaveCountersPeriod = 3600;
constexpr int32_t kDefaultMirrorSecondaryTimeout = 15;

bool IsAllowedPeriod(int32_t seconds) {
  return seconds == 60 || seconds == 600 || seconds == 3600 || seconds == 86400;
}

bool IsAllowedTimeout(int32_t seconds) { return seconds == 15 || seconds == 60 || seconds == 120; }

// A number of the dictionary that fits 32 bits, or nullopt.
std::optional<int32_t> Int32Of(const Property& dictionary, const char* key) {
  const Property* value = dictionary.Find(key);
  if (value == nullptr) return std::nullopt;
  const std::optional<int64_t> n = value->AsInteger();
  if (!n || *n < std::numeric_limits<int32_t>::min() ||
      *n > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*n);
}

// The installed bundle's information dictionary: nullopt without a bundle; an empty
// dictionary when its property list is missing or unreadable.
std::optional<Property> ReadInstalledInfo(TDriverInterface& driver) {
  const std::optional<std::string> bundle = driver.CreateDriverBundleURLRef();
  if (!bundle) return std::nullopt;
  std::optional<Property> info = platform::ReadXmlPropertyListFile(*bundle + kBundleInfoPlist);
  if (!info || !info->is_dictionary()) return Property::Dictionary({});
  return info;
}

// A version string of the dictionary (at most 31 characters) as a NumVersion; zero
// when absent or not a version.
NumVersion VersionOf(const Property& dictionary, const char* key) {
  NumVersion version{};
  const Property* value = dictionary.Find(key);
  if (value == nullptr || value->AsString() == nullptr) return version;
  const std::string text = value->AsString()->substr(0, 31);
  if (!ConvertStringToNumVersion(text.c_str(), &version)) return NumVersion{};
  return version;
}

}  // namespace

bool ArePreferencesValid(const DriverPrefsRec& preferences) {
  return IsAllowedPeriod(preferences.saveCountersPeriod) &&
         IsAllowedTimeout(preferences.mirrorSecondaryTimeout);
}

DriverPrefsRec NormalizePreferences(const DriverPrefsRec& preferences) {
  DriverPrefsRec normal = preferences;
  auto* bytes = reinterpret_cast<uint8_t*>(&normal);
  for (size_t i = 0; i < std::size(kBooleanKeys); ++i) bytes[i] = bytes[i] != 0 ? 1 : 0;
  std::memset(normal.reserved, 0, sizeof normal.reserved);
  if (!IsAllowedPeriod(normal.saveCountersPeriod)) normal.saveCountersPeriod = kDefaultSaveCountersPeriod;
  if (!IsAllowedTimeout(normal.mirrorSecondaryTimeout)) {
    normal.mirrorSecondaryTimeout = kDefaultMirrorSecondaryTimeout;
  }
  return normal;
}

Property MakePreferencesDictionary(const DriverPrefsRec& preferences) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&preferences);
  PropertyDictionary dictionary;
  for (size_t i = 0; i < std::size(kBooleanKeys); ++i) {
    dictionary[kBooleanKeys[i]] = Property::Boolean(bytes[i] != 0);
  }
  dictionary[kSaveCountersPeriodKey] = Property::Integer(preferences.saveCountersPeriod);
  dictionary[kMirrorSecondaryTimeoutKey] = Property::Integer(preferences.mirrorSecondaryTimeout);
  return Property::Dictionary(std::move(dictionary));
}

DriverPrefsRec ReadPreferencesDictionary(const Property& dictionary) {
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  auto* bytes = reinterpret_cast<uint8_t*>(&preferences);
  for (size_t i = 0; i < std::size(kBooleanKeys); ++i) {
    const Property* value = dictionary.Find(kBooleanKeys[i]);
    if (value != nullptr && value->is_boolean()) bytes[i] = *value->AsBoolean() ? 1 : 0;
  }
  if (std::optional<int32_t> n = Int32Of(dictionary, kSaveCountersPeriodKey)) {
    preferences.saveCountersPeriod = *n;
  }
  if (std::optional<int32_t> n = Int32Of(dictionary, kMirrorSecondaryTimeoutKey)) {
    preferences.mirrorSecondaryTimeout = *n;
  }
  if (!IsAllowedPeriod(preferences.saveCountersPeriod)) {
    preferences.saveCountersPeriod = kDefaultSaveCountersPeriod;
  }
  if (!IsAllowedTimeout(preferences.mirrorSecondaryTimeout)) {
    preferences.mirrorSecondaryTimeout = kDefaultMirrorSecondaryTimeout;
  }
  return preferences;
}

const Property* FindDriverPersonality(const Property& info) {
  const Property* personalities = info.Find(kPersonalitiesKey);
  if (personalities == nullptr || !personalities->is_dictionary()) return nullptr;
  for (const char* key : {kBootPersonalityKey, kStatusPersonalityKey}) {
    const Property* personality = personalities->Find(key);
    if (personality != nullptr && personality->is_dictionary()) return personality;
  }
  return nullptr;
}

DriverPrefsRec TDriverInterface::ReturnPreferences() const {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  return preferences_;
}

void TDriverInterface::StorePreferences(const DriverPrefsRec& preferences) {
  std::lock_guard<std::mutex> lock(settings_mutex_);
  preferences_ = preferences;
}

std::optional<std::string> TDriverInterface::CreateDriverBundleURLRef() {
  std::string path = platform::GetHost().paths().Resolve(kInstalledDriverBundle);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  return path;
}

OSErr TDriverInterface::IsDriverInstalled(Boolean* installed) {
  if (installed == nullptr) return paramErr;
  *installed = CreateDriverBundleURLRef().has_value() ? 1 : 0;
  return noErr;
}

void TDriverInterface::SetDriverVersion(NumVersion version) { StoreDriverVersion(version); }

OSErr TDriverInterface::GetDriverVersions(DriverVersionRec* versions) {
  if (versions == nullptr) return paramErr;
  std::memset(versions, 0, sizeof *versions);
  const std::optional<Property> info = ReadInstalledInfo(*this);
  if (!info) return noErr;  // no installed bundle: every version stays zero
  if (FindDriverPersonality(*info) == nullptr) return paramErr;
  versions->installedVersion = VersionOf(*info, kBundleVersionKey);
  versions->interfaceVersion = VersionOf(*info, kDriverInterfaceVersionKey);
  versions->runningVersion = GetRunningDriverVersion();
  return noErr;
}

OSErr TDriverInterface::GetPreferences(DriverPrefsRec* preferences) {
  if (preferences == nullptr) return paramErr;
  DriverPrefsRec found;
  SetPreferencesToDefaults(&found);
  if (const std::optional<Property> info = ReadInstalledInfo(*this)) {
    const Property* personality = FindDriverPersonality(*info);
    if (personality == nullptr) return paramErr;
    // A bundle that never went through an installation carries no preferences yet:
    // the driver then runs with the defaults, and so they are reported.
    // A value of another type counts as missing, as a key of the wrong type does.
    const Property* stored = personality->Find(kDriverPreferencesKey);
    if (stored != nullptr && stored->is_dictionary()) found = ReadPreferencesDictionary(*stored);
  }
  StorePreferences(found);
  *preferences = found;
  return noErr;
}

OSErr TDriverInterface::SetPreferences(const DriverPrefsRec* preferences) {
  if (preferences == nullptr) return paramErr;
  const DriverPrefsRec sent = NormalizePreferences(*preferences);
  StorePreferences(sent);
  // The driver's answer is not examined: a driver that is not running takes the
  // preferences from the bundle when it loads.
  (void)SendPreferences(sent);
  return noErr;
}
