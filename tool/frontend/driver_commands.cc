/*
 * Two dispatchers drive the same TDriverInterface. One reads a lowercased console line from a
 * given position, matching each command in a long or short form that may be followed only by
 * blanks, and appends readable text to output. The other decodes a binary payload for a protocol
 * command code and builds the reply. Console matching goes through Match, SkipBlanks and
 * MatchWhole. The protocol path checks the payload size, copies records out of it with memcpy and
 * writes records back with Append. Both return paramErr for an unknown command.
 */
#include "tool/frontend/driver_commands.h"

#include <cstring>

#include "framework/num_version_text.h"
#include "tool/model/app_records.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Returns the first index at or after pos that is not a space or tab, or len when the rest of the
// line is blank.
size_t SkipBlanks(const char* line, size_t len, size_t pos) {
  while (pos < len && IsBlank(line[pos])) ++pos;
  return pos;
}

// Advances pos past `word` when the line continues with it there.
bool Match(const char* line, size_t len, size_t& pos, const char* word) {
  const size_t n = std::strlen(word);
  // The bounds test runs first, so strncmp never reads past len: with pos 8, len 10 and "isr" (n
  // 3), 11 > 10 fails before any compare.
  if (pos + n > len || std::strncmp(line + pos, word, n) != 0) return false;
  pos += n;
  return true;
}

// The word (in either form) followed by nothing but blanks.
bool MatchWhole(const char* line, size_t len, size_t pos, const char* longForm, const char* shortForm) {
  // A short form cannot swallow a longer word, because only blanks may follow: for "isrunning",
  // "isr" matches but "unning" remains, so that form fails.
  for (const char* form : {longForm, shortForm}) {
    size_t at = pos;
    if (Match(line, len, at, form) && SkipBlanks(line, len, at) >= len) return true;
  }
  return false;
}

std::string VersionText(NumVersion version) {
  // The buffer starts zeroed, so the returned text is terminated even if the conversion writes
  // nothing.
  char text[32] = {};
  ConvertNumVersionToString(version, text, sizeof text, 1);
  return text;
}

template <typename T>
void Append(std::string* reply, const T& record) {
  // Appends the record's raw in-memory bytes, padding included, so the reply has exactly the
  // struct's layout and size.
  reply->append(reinterpret_cast<const char*>(&record), sizeof record);
}

}  // namespace

OSErr HandleConsoleDriverCommand(TDriverInterface& driver, const char* toolFolder,
                                 const char* lower, size_t len, size_t pos,
                                 const std::function<void()>& readLine, std::string* output) {
  if (lower == nullptr || output == nullptr) return paramErr;
  if (MatchWhole(lower, len, pos, "install", "in")) {
    // readLine runs before installing when the caller supplies one.
    if (readLine) readLine();
    DriverPrefsRec preferences;
    SetPreferencesToDefaults(&preferences);
    // The console path installs default preferences to kConsoleInstallTarget. The protocol path
    // installs the caller's preferences to "/".
    return driver.InstallDriver(&preferences, kConsoleInstallTarget, 0, toolFolder);
  }
  if (MatchWhole(lower, len, pos, "isinstalled", "isi")) {
    Boolean installed = 0;
    const OSErr result = driver.IsDriverInstalled(&installed);
    if (result == noErr) {
      *output += installed ? "The Mirovane driver is currently installed\n"
                           : "The Mirovane driver is not currently installed\n";
    }
    return result;
  }
  if (MatchWhole(lower, len, pos, "isrunning", "isr")) {
    *output += driver.IsDriverRunning() ? "The Mirovane driver is currently running\n"
                                        : "The Mirovane driver is not currently running\n";
    return noErr;
  }
  if (MatchWhole(lower, len, pos, "getpreferences", "gp")) {
    DriverPrefsRec preferences;
    // Preferences are fetched only for the returned status. Nothing is printed.
    return driver.GetPreferences(&preferences);
  }
  if (MatchWhole(lower, len, pos, "getversion", "gv")) {
    DriverVersionRec versions;
    const OSErr result = driver.GetDriverVersions(&versions);
    if (result == noErr) {
      *output += "The running Mirovane driver version is: ";
      *output += VersionText(versions.runningVersion) + "\n";
      *output += "The installed Mirovane driver version is: ";
      *output += VersionText(versions.installedVersion) + "\n";
      *output += "The application driver interface version is: ";
      *output += VersionText(versions.interfaceVersion) + "\n";
    }
    return result;
  }
  size_t at = pos;
  // Unlike the other commands, this one matches a prefix. The rest of the line after any blanks is
  // the version text, so "sv 1.2" and "setversion1.2" both give "1.2".
  if (Match(lower, len, at, "setversion") || Match(lower, len, at, "sv")) {
    at = SkipBlanks(lower, len, at);
    const std::string text(lower + at, len - at);
    NumVersion version{};
    // Text the converter rejects returns paramErr, and the driver's version is left unchanged.
    if (!ConvertStringToNumVersion(text.c_str(), &version)) return paramErr;
    driver.SetDriverVersion(version);
    return noErr;
  }
  return paramErr;
}

bool IsDriverProtocolCommand(uint32_t command) {
  // Relies on the driver command codes forming one contiguous range from kCmdInstallDriver to
  // kCmdSetDriverVersion.
  return command >= kCmdInstallDriver && command <= kCmdSetDriverVersion;
}

OSErr ExecuteDriverProtocolCommand(TDriverInterface& driver, const char* toolFolder,
                                   const AuthorizeFunction& authorize, uint32_t command,
                                   const uint8_t* payload, uint32_t payloadSize,
                                   std::string* reply) {
  if (reply == nullptr) return paramErr;
  reply->clear();
  // A record the payload does not hold is never read past its end.
  auto holds = [&](size_t bytes) { return payload != nullptr && payloadSize >= bytes; };
  switch (command) {
    case kCmdInstallDriver: {
      constexpr size_t kForm = sizeof(platform::AuthorizationExternalForm);
      // The reply byte is set before the size check, so a short payload still leaves a single 0
      // byte in the reply.
      reply->assign(1, '\0');
      if (!holds(kForm + sizeof(DriverPrefsRec))) return paramErr;
      platform::AuthorizationExternalForm form;
      // The payload holds the authorization external form followed directly by a DriverPrefsRec.
      std::memcpy(form.data(), payload, kForm);
      DriverPrefsRec preferences;
      std::memcpy(&preferences, payload + kForm, sizeof preferences);
      // The outcome travels in the reply; the exchange goes on either way.
      if (authorize && authorize(form) &&
          driver.InstallDriver(&preferences, "/", 0, toolFolder) == noErr) {
        (*reply)[0] = 1;
      }
      return noErr;
    }
    case kCmdIsDriverInstalled: {
      reply->assign(1, '\0');
      Boolean installed = 0;
      const OSErr result = driver.IsDriverInstalled(&installed);
      (*reply)[0] = static_cast<char>(result == noErr && installed ? 1 : 0);
      return result;
    }
    case kCmdTouchExtensionsFolder:
      // The four-byte reply is always zero, whatever TouchExtensionsFolder returns.
      reply->assign(4, '\0');
      return driver.TouchExtensionsFolder();
    case kCmdIsDriverRunning:
      reply->assign(1, static_cast<char>(driver.IsDriverRunning() ? 1 : 0));
      return noErr;
    case kCmdGetPreferences: {
      // A bundle that is not the driver's is the reader's problem, not the session's:
      // the status travels in the record's reserved bytes, which are zero otherwise.
      DriverPrefsRec preferences{};
      const OSErr result = driver.GetPreferences(&preferences);
      if (result != noErr) {
        preferences = DriverPrefsRec{};
        // Copies the OSErr at its own size into reserved, after clearing the whole record so no
        // partial data is sent.
        std::memcpy(preferences.reserved, &result, sizeof result);
      }
      reply->clear();
      Append(reply, preferences);
      return noErr;
    }
    case kCmdSetPreferences: {
      if (!holds(sizeof(DriverPrefsRec))) return paramErr;
      DriverPrefsRec preferences;
      std::memcpy(&preferences, payload, sizeof preferences);
      return driver.SetPreferences(&preferences);
    }
    case kCmdGetDriverVersions: {
      // As for the preferences: the status in the reserved word, the session goes on.
      DriverVersionRec versions{};
      const OSErr result = driver.GetDriverVersions(&versions);
      if (result != noErr) {
        versions = DriverVersionRec{};
        // Widening to int32_t writes exactly four status bytes into reserved, whatever the size of
        // OSErr.
        const int32_t status = result;
        std::memcpy(versions.reserved, &status, sizeof status);
      }
      reply->clear();
      Append(reply, versions);
      return noErr;
    }
    case kCmdSetDriverVersion: {
      if (!holds(sizeof(NumVersion))) return paramErr;
      NumVersion version;
      std::memcpy(&version, payload, sizeof version);
      // Only the payload length is checked. The NumVersion is passed on as received.
      driver.SetDriverVersion(version);
      return noErr;
    }
    default:
      return paramErr;
  }
}
