// Installing the driver's bundle: a staging copy in /tmp gets the preferences and
// versions in its property list, the bundle installed before is moved aside, and the
// staging copy is moved into the target's extensions folder; kextd is told when the
// running system got a new driver.
//
// The system tools take host paths (they are the machine's links to the host's own
// tools); vsdbutil is the machine's stand-in and takes the mount point as the machine
// names it.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "common/process_lookup.h"
#include "common/run_tool.h"
#include "common/small_file.h"
#include "framework/num_version_text.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "tool/driver/driver_install.h"
#include "tool/driver/driver_interface.h"

namespace {

using platform::Property;
using platform::PropertyDictionary;

// The largest property list of a bundle the tool reads.
constexpr size_t kMaxInfoPlistBytes = 4u << 20;

// A command's status: its exit code; `notStarted` when no child could be started;
// -50 when it was killed by a signal or could not be waited for.
OSErr StatusOf(const ToolResult& result, OSErr notStarted) {
  switch (result.outcome) {
    case ToolOutcome::kExited:
      return static_cast<OSErr>(result.exit_code);
    case ToolOutcome::kNotStarted:
      return notStarted;
    case ToolOutcome::kSignaled:
    case ToolOutcome::kWaitFailed:
      break;
  }
  return paramErr;
}

// Runs a system tool (machine path) with its output discarded.
ToolResult Run(std::string_view tool, std::vector<std::string> argv, bool asRoot = false) {
  ToolCommand command = MachineToolCommand(tool, std::move(argv));
  command.discard_output = true;
  command.as_root = asRoot;
  return RunTool(command);
}

OSErr RunStatus(std::string_view tool, std::vector<std::string> argv, OSErr notStarted = paramErr) {
  return StatusOf(Run(tool, std::move(argv)), notStarted);
}

bool Exists(const std::string& hostPath) {
  struct stat st {};
  return ::lstat(hostPath.c_str(), &st) == 0;
}

bool IsDirectory(const std::string& hostPath) {
  struct stat st {};
  return ::stat(hostPath.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// Ownership on the volume at `mountPoint`; the outcome is not examined.
void EnableOwnershipAndPermissions(const std::string& mountPoint) {
  (void)Run("/usr/sbin/vsdbutil", {"vsdbutil", "-a", mountPoint}, /*asRoot=*/true);
}

bool RemoveDirectory(const std::string& hostPath) {
  return Run("/bin/rm", {"rm", "-rf", hostPath}).succeeded();
}

std::string VersionText(NumVersion version) {
  char text[32];
  ConvertNumVersionToString(version, text, sizeof text, 0);
  return text;
}

// Writes the versions, the installer flag and the preferences into the staging
// copy's property list. Keys not named here stay as the bundle has them.
OSErr EditStagedInfo(const std::string& plistHostPath, const DriverPrefsRec& preferences,
                     NumVersion driverVersion, bool installerSupport) {
  std::string text;
  if (!ReadSmallFile(plistHostPath, kMaxInfoPlistBytes, &text)) return fnfErr;
  const std::optional<Property> parsed = platform::ParseXmlPropertyList(text);
  if (!parsed || !parsed->is_dictionary()) return memFullErr;
  PropertyDictionary info = *parsed->AsDictionary();
  const Property* personalitiesValue = parsed->Find(kPersonalitiesKey);
  if (personalitiesValue == nullptr || !personalitiesValue->is_dictionary()) return memFullErr;
  PropertyDictionary personalities = *personalitiesValue->AsDictionary();
  const Property* personalityValue = personalitiesValue->Find(kBootPersonalityKey);
  if (personalityValue == nullptr || !personalityValue->is_dictionary()) return memFullErr;
  PropertyDictionary personality = *personalityValue->AsDictionary();

  info[kDriverInterfaceVersionKey] = Property::String(VersionText(kDriverInterfaceVersion));
  personality[kDriverVersionKey] = Property::String(VersionText(driverVersion));
  if (installerSupport) personality[kInstallerSupportKey] = Property::Boolean(true);
  personality[kDriverPreferencesKey] = MakePreferencesDictionary(preferences);
  personalities[kBootPersonalityKey] = Property::Dictionary(std::move(personality));
  info[kPersonalitiesKey] = Property::Dictionary(std::move(personalities));
  if (!platform::WriteXmlPropertyListFile(plistHostPath, Property::Dictionary(std::move(info)))) {
    return memFullErr;
  }
  return noErr;
}

}  // namespace

OSErr TDriverInterface::TouchExtensionsFolder() {
  const std::string folder = platform::GetHost().paths().Resolve(kExtensionsFolder);
  return RunStatus("/usr/bin/touch", {"touch", folder});
}

OSErr TDriverInterface::InstallDriver(const DriverPrefsRec* preferences, const char* target,
                                      Boolean installerSupport, const char* toolFolder) {
  if (toolFolder == nullptr || toolFolder[0] == '\0') return paramErr;
  if (preferences == nullptr || target == nullptr || target[0] == '\0') return paramErr;
  const DriverPrefsRec chosen = *preferences;
  // Numbers the driver does not know are refused before anything is touched.
  if (!ArePreferencesValid(chosen)) return paramErr;

  const std::string targetPath = target;
  const bool rootTarget = targetPath == "/";
  const bool tmpTarget = targetPath.compare(0, 4, "/tmp") == 0;
  std::string destination = targetPath;
  if (!tmpTarget) {
    if (destination.back() != '/') destination += '/';
    destination += kExtensionsBelowMountPoint;
  }
  const std::string installed = destination + "/" + kDriverBundleName;
  std::string source = toolFolder;
  if (source.back() != '/') source += '/';
  source += kDriverBundleName;
  if (installed.size() >= kInstallPathLimit || source.size() >= kInstallPathLimit) return paramErr;

  platform::Paths& paths = platform::GetHost().paths();
  const std::string staged = paths.Resolve(kStagedDriverBundle);
  const std::string old = paths.Resolve(kOldDriverBundle);
  const std::string destinationHost = paths.Resolve(destination);
  const std::string installedHost = paths.Resolve(installed);
  if (staged.empty() || old.empty() || destinationHost.empty()) return paramErr;
  // A "/tmp" target whose folder is the staging folder itself: the staged bundle is
  // already where it belongs.
  const bool stagedInPlace =
      WithoutTrailingSlashes(destinationHost) == WithoutTrailingSlashes(paths.Resolve("/tmp"));

  std::lock_guard<std::mutex> lock(install_mutex_);
  OSErr status = noErr;
  // The running driver gets the preferences at once.
  if (rootTarget) status = SetPreferences(&chosen);
  if (status == noErr && !rootTarget && !tmpTarget) EnableOwnershipAndPermissions(targetPath);
  // What an earlier installation that stopped part way left at the staging path (or
  // anything else put there) would take the new copy inside it and be installed in
  // its place: it goes first.
  if (status == noErr && Exists(staged)) status = RunStatus("/bin/rm", {"rm", "-rf", staged});
  if (status == noErr) status = RunStatus("/bin/cp", {"cp", "-rf", source, staged}, /*notStarted=*/1);
  if (status == noErr) {
    status = EditStagedInfo(staged + kBundleInfoPlist, chosen, ReturnDriverVersion(), installerSupport != 0);
  }
  if (status == noErr && Exists(old)) (void)RemoveDirectory(old);  // mv -f below replaces what stays
  if (status == noErr && !tmpTarget && Exists(installedHost)) {
    // Its exit status is not examined: a bundle left in the way makes the move into
    // place below fail.
    const ToolResult moved = Run("/bin/mv", {"mv", "-f", installedHost, old});
    if (moved.outcome == ToolOutcome::kNotStarted) status = paramErr;
  }
  if (status == noErr) status = RunStatus("/usr/sbin/chown", {"chown", "-Rf", "0:0", staged});
  if (status == noErr) status = RunStatus("/bin/chmod", {"chmod", "-R", "go-w,u+w", staged});
  // A machine running from a disc loads the driver from the staging copy.
  const bool keepStaged = root_read_only_ && rootTarget;
  if (status == noErr && !keepStaged && !stagedInPlace) {
    // mv onto a folder that does not exist would rename the bundle into that folder's
    // place and report success.
    if (!IsDirectory(destinationHost)) status = fnfErr;
    if (status == noErr) status = RunStatus("/bin/mv", {"mv", staged, destinationHost});
  }
  if (status == noErr && !keepStaged) status = RunStatus("/usr/bin/touch", {"touch", destinationHost});
  pid_t kextd = 0;
  if (status == noErr && !root_read_only_) {
    kextd = Get_ProcessID("kextd");
    if (kextd <= 0) status = paramErr;
  }
  if (status == noErr && rootTarget && !root_read_only_ && ::kill(kextd, SIGHUP) != 0) status = paramErr;
  return status;
}
