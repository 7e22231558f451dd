/*
 * Runs the driver verbs: install, the installed and running questions, versions, and reading or
 * setting preferences. Preferences travel as a raw DriverPrefsRec. A table of byte offsets lets
 * get and set handle each field by name. Setting reads the current record, edits fields in place,
 * checks it with ArePreferencesValid, writes it by reinstalling the bundle, and then reads it back
 * to confirm. Install always prefixes the session's authorization external form.
 */
#include "client/app/operations.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "framework/num_version_text.h"
#include "tool/driver/driver_install.h"
#include "tool/driver/driver_records.h"

#include "client/app/operation_support.h"
#include "client/app/texts.h"

namespace mirovane_client {

using client::Bytes;
using client::RefBytes;

namespace {

std::string VersionText(NumVersion v) {
  char text[32];
  // The version is rendered into a 32-byte buffer, and the trailing 0 is passed through to
  // ConvertNumVersionToString.
  ConvertNumVersionToString(v, text, sizeof text, 0);
  return text;
}

// A preference named by its byte offset in DriverPrefsRec, so get and set share one description of
// the record.
struct PreferenceField {
  const char* name;
  size_t offset;
  bool flag;  // a Boolean; else a 32-bit number of seconds
};

// Table order is the printed order, and each name is the key accepted by "set". Fourteen entries
// are one-byte flags; the last two are 32-bit second counts.
constexpr PreferenceField kPreferenceFields[] = {
    {"requirePassword", offsetof(DriverPrefsRec, requirePassword), true},
    {"writeErrorsToConsole", offsetof(DriverPrefsRec, writeErrorsToConsole), true},
    {"recordSoftErrors", offsetof(DriverPrefsRec, recordSoftErrors), true},
    {"saveCountersAtShutdown", offsetof(DriverPrefsRec, saveCountersAtShutdown), true},
    {"saveCountersPeriodically", offsetof(DriverPrefsRec, saveCountersPeriodically), true},
    {"saveCountersOnlyWhenIdle", offsetof(DriverPrefsRec, saveCountersOnlyWhenIdle), true},
    {"useAllDisksForMirrorReads", offsetof(DriverPrefsRec, useAllDisksForMirrorReads), true},
    {"autostartMirrorRebuilds", offsetof(DriverPrefsRec, autostartMirrorRebuilds), true},
    {"animateVolumeIcons", offsetof(DriverPrefsRec, animateVolumeIcons), true},
    {"postDialogOnOutOfSync", offsetof(DriverPrefsRec, postDialogOnOutOfSync), true},
    {"postDialogOnRebuildDone", offsetof(DriverPrefsRec, postDialogOnRebuildDone), true},
    {"postDialogOnMissingSecondary", offsetof(DriverPrefsRec, postDialogOnMissingSecondary), true},
    {"postDialogOnDiskError", offsetof(DriverPrefsRec, postDialogOnDiskError), true},
    {"postDialogOnRecoverableDiskError", offsetof(DriverPrefsRec, postDialogOnRecoverableDiskError), true},
    {"saveCountersPeriod", offsetof(DriverPrefsRec, saveCountersPeriod), false},
    {"mirrorSecondaryTimeout", offsetof(DriverPrefsRec, mirrorSecondaryTimeout), false},
};

int64_t ReadPreference(const DriverPrefsRec& p, const PreferenceField& f) {
  const auto* bytes = reinterpret_cast<const uint8_t*>(&p);
  // A flag is one byte at its offset. A number is copied with memcpy so the offset need not be
  // aligned for int32_t.
  if (f.flag) return bytes[f.offset];
  int32_t value = 0;
  std::memcpy(&value, bytes + f.offset, sizeof value);
  return value;
}

bool GetPreferences(OperationContext& c, DriverPrefsRec* out) {
  std::string reply;
  // A reply of any size other than the record's counts as failure, so a partial record is never
  // used.
  if (!c.session.tool().Request(kCmdGetPreferences, "", sizeof(DriverPrefsRec), &reply) ||
      reply.size() != sizeof(DriverPrefsRec)) {
    return false;
  }
  std::memcpy(out, reply.data(), sizeof *out);
  return true;
}

// Installs the bundle beside the tool onto the startup disk with `preferences`,
// which the running driver also takes at once; 0, or the status of Lost or Fail.
constexpr char kAllowedNumbers[] =
    "saveCountersPeriod is 60, 600, 3600 or 86400 seconds, mirrorSecondaryTimeout 15, 60 or 120";

int Install(OperationContext& c, const DriverPrefsRec& preferences) {
  const platform::AuthorizationExternalForm& form = c.session.form();
  // The payload is the authorization form's bytes followed by the raw preferences record.
  const std::string payload = std::string(reinterpret_cast<const char*>(form.data()), form.size()) + Bytes(preferences);
  std::string reply;
  if (!c.session.tool().Request(kCmdInstallDriver, payload, 1, &reply)) return Lost(c);
  // The tool answers with one byte, and only the value 1 means installed.
  if (reply.size() == 1 && reply[0] == 1) return 0;
  // An unauthenticated session is reported as not authorised rather than as a generic failure.
  return Fail(c, !c.session.authenticated() ? ResultText(kMirovaneErrNotAuthorized)
                                             : "the driver could not be installed");
}

}  // namespace

int DriverInstall(OperationContext& c) {
  DriverPrefsRec preferences{};
  // When nothing can be read, for example because no driver is installed yet, the defaults are
  // installed.
  if (!GetPreferences(c, &preferences)) SetPreferencesToDefaults(&preferences);
  const int status = Install(c, preferences);
  return status != 0 ? status : Say(c, "driver installed");
}

int DriverQuestion(OperationContext& c, ApplicationCommandID command) {
  std::string reply;
  if (!c.session.tool().Request(command, "", 1, &reply)) return Lost(c);
  const bool yes = reply.size() == 1 && reply[0] == 1;
  // Any command other than kCmdIsDriverInstalled is labelled "running", so only those two should
  // reach here.
  if (c.json) return Say(c, nlohmann::json{{command == kCmdIsDriverInstalled ? "installed" : "running", yes}}.dump());
  return Say(c, std::string(command == kCmdIsDriverInstalled ? "installed: " : "running: ") + (yes ? "yes" : "no"));
}

int DriverVersions(OperationContext& c) {
  std::string reply;
  // A missing reply or one of the wrong size is reported as a lost session.
  if (!c.session.tool().Request(kCmdGetDriverVersions, "", sizeof(DriverVersionRec), &reply) ||
      reply.size() != sizeof(DriverVersionRec)) {
    return Lost(c);
  }
  DriverVersionRec v;
  std::memcpy(&v, reply.data(), sizeof v);
  if (c.json) {
    return Say(c, nlohmann::json{{"installed", VersionText(v.installedVersion)},
                                 {"running", VersionText(v.runningVersion)},
                                 {"interface", VersionText(v.interfaceVersion)}}
                      .dump());
  }
  return Say(c, "installed: " + VersionText(v.installedVersion) + "\nrunning: " + VersionText(v.runningVersion) +
                    "\ninterface: " + VersionText(v.interfaceVersion));
}

int DriverPreferencesGet(OperationContext& c) {
  DriverPrefsRec p{};
  if (!GetPreferences(c, &p)) return Fail(c, "the driver's preferences cannot be read");
  nlohmann::json json = nlohmann::json::object();
  for (const PreferenceField& f : kPreferenceFields) {
    const int64_t value = ReadPreference(p, f);
    if (f.flag) {
      json[f.name] = value != 0;
    } else {
      json[f.name] = value;
    }
    // Text mode prints each setting as it goes; JSON mode collects them and prints once at the
    // end.
    if (!c.json) (void)Say(c, std::string(f.name) + "=" + (f.flag ? (value != 0 ? "yes" : "no") : std::to_string(value)));
  }
  if (c.json) return Say(c, json.dump(2));
  return 0;
}

int DriverPreferencesSet(OperationContext& c, const std::vector<std::string>& settings) {
  DriverPrefsRec p{};
  if (!GetPreferences(c, &p)) return Fail(c, "the driver's preferences cannot be read");
  auto* bytes = reinterpret_cast<uint8_t*>(&p);
  for (const std::string& setting : settings) {
    // The setting splits at the first '=', so "a=b=c" gives key "a" and value "b=c".
    const size_t equals = setting.find('=');
    const std::string key = setting.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : setting.substr(equals + 1);
    const auto field = std::find_if(std::begin(kPreferenceFields), std::end(kPreferenceFields),
                                    [&](const PreferenceField& f) { return key == f.name; });
    // A valid key without '=' is also rejected. Any bad setting stops the verb before anything is
    // sent, so earlier settings in the same call are not applied either.
    if (field == std::end(kPreferenceFields) || equals == std::string::npos) {
      return Fail(c, "unknown setting " + setting + " (see: mirovane driver preferences)");
    }
    if (field->flag) {
      // Only the exact words yes and no are accepted.
      if (value != "yes" && value != "no") return Fail(c, key + " is yes or no");
      bytes[field->offset] = value == "yes" ? 1 : 0;
    } else {
      char* end = nullptr;
      const long number = std::strtol(value.c_str(), &end, 10);
      // Base-10 parse. It rejects empty text, trailing characters ("600s" stops at 's'), negative
      // numbers and anything above INT32_MAX. ArePreferencesValid still limits the allowed values
      // afterwards.
      if (value.empty() || *end != '\0' || number < 0 || number > INT32_MAX) return Fail(c, key + " is a number of seconds");
      const int32_t seconds = static_cast<int32_t>(number);
      std::memcpy(bytes + field->offset, &seconds, sizeof seconds);
    }
  }
  // The tool would put a number the driver does not know back to its default: a
  // person is told instead.
  if (!ArePreferencesValid(p)) return Fail(c, kAllowedNumbers);
  // The installed bundle keeps the preferences (what reading them returns); installing
  // it again with the new ones also hands them to the running driver.
  if (int status = Install(c, p); status != 0) return status;
  DriverPrefsRec after{};
  // The read-back must match byte for byte, so a driver that adjusted any field counts as not
  // taking them.
  if (!GetPreferences(c, &after) || std::memcmp(&after, &p, sizeof p) != 0) {
    return Fail(c, "the driver did not take the preferences");
  }
  return Say(c, "preferences set");
}

}  // namespace mirovane_client
