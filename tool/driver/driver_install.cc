// Installing the driver's bundle: the bundle is copied into a private staging folder,
// its property list gets the preferences and versions, it is given to root, and it
// then replaces the bundle installed in the target's extensions folder by two renames
// in that folder; kextd is told when the running system got a new driver.
//
// The system tools are given machine paths, as the machine's own tools take them; the
// tool's own folder is a host path, so the bundle is copied from it here.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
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
#include "tool/driver/staging_folder.h"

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


// Removes whatever lies at the machine path: a link itself, never what it names.
OSErr RemoveAt(const std::string& machinePath) {
  if (!Exists(platform::GetHost().paths().Resolve(machinePath))) return noErr;
  return RunStatus("/bin/rm", {"rm", "-rf", machinePath});
}

// Copies the tool's own bundle (a host folder the tool found itself) to the staging
// place: links inside it are copied as links, never followed. A failure has the
// status cp would have ended with.
OSErr CopySourceBundle(const std::string& source, const std::string& stagedHost) {
  struct stat st {};
  if (stagedHost.empty() || ::lstat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return 1;
  std::error_code ec;
  std::filesystem::copy(source, stagedHost,
                        std::filesystem::copy_options::recursive |
                            std::filesystem::copy_options::copy_symlinks,
                        ec);
  return ec ? 1 : noErr;
}

// A volume's extensions folder, made when the volume has none yet; fnfErr when the
// volume itself is not there.
OSErr MakeExtensionsFolder(const std::string& folderHost) {
  if (IsDirectory(folderHost)) return noErr;
  const std::string volume = std::filesystem::path(folderHost).parent_path().parent_path().parent_path();
  if (!IsDirectory(volume)) return fnfErr;
  std::error_code ec;
  std::filesystem::create_directories(folderHost, ec);
  return ec || !IsDirectory(folderHost) ? fnfErr : noErr;
}

}  // namespace

OSErr TDriverInterface::TouchExtensionsFolder() {
  return RunStatus("/usr/bin/touch", {"touch", kExtensionsFolder});
}

OSErr TDriverInterface::InstallDriver(const DriverPrefsRec* preferences, const char* target,
                                      Boolean installerSupport, const char* toolFolder) {
  if (toolFolder == nullptr || toolFolder[0] == '\0') return paramErr;
  if (preferences == nullptr || target == nullptr || target[0] == '\0') return paramErr;
  const DriverPrefsRec chosen = NormalizePreferences(*preferences);

  const std::string targetPath = target;
  const bool rootTarget = targetPath == "/";
  const bool tmpTarget = targetPath.compare(0, 4, "/tmp") == 0;
  std::string destination = targetPath;
  if (!tmpTarget) {
    if (destination.back() != '/') destination += '/';
    destination += kExtensionsBelowMountPoint;
  }
  destination = WithoutTrailingSlashes(destination);
  const std::string installed = destination + "/" + kDriverBundleName;
  std::string source = toolFolder;
  if (source.back() != '/') source += '/';
  source += kDriverBundleName;
  if (installed.size() >= kInstallPathLimit || source.size() >= kInstallPathLimit) return paramErr;
  if (targetPath[0] != '/') return paramErr;

  platform::Paths& paths = platform::GetHost().paths();
  const InstallPlaces places{
      .destination = destination,
      .installed = installed,
      .incoming = destination + "/" + kIncomingBundleName,
      .outgoing = destination + "/" + kOutgoingBundleName,
  };
  for (const std::string* path : {&places.destination, &places.installed, &targetPath}) {
    if (paths.Resolve(*path).empty()) return paramErr;  // it would leave the machine
  }

  std::lock_guard<std::mutex> lock(install_mutex_);
  OSErr status = noErr;
  // The running driver gets the preferences at once.
  if (rootTarget) status = SetPreferences(&chosen);
  if (status == noErr && !rootTarget && !tmpTarget) EnableOwnershipAndPermissions(targetPath);

  // The new bundle is made whole in a folder no one else can reach before anything
  // installed is touched.
  StagingFolder staging;
  if (status == noErr) status = staging.Make();
  const std::string staged = staging.machine_path() + "/" + kDriverBundleName;
  if (status == noErr) status = CopySourceBundle(source, paths.Resolve(staged));
  if (status == noErr) {
    status = EditStagedInfo(paths.Resolve(staged) + kBundleInfoPlist, chosen, ReturnDriverVersion(),
                            installerSupport != 0);
  }
  if (status == noErr) status = RunStatus("/usr/sbin/chown", {"chown", "-Rf", "0:0", staged});
  if (status == noErr) status = RunStatus("/bin/chmod", {"chmod", "-R", "go-w,u+w", staged});
  // What lies at the fixed paths (left by an earlier installation, or put there by
  // anyone: /tmp is everybody's) goes, links themselves rather than what they name.
  if (status == noErr) status = RemoveAt(kStagedDriverBundle);
  if (status == noErr) status = RemoveAt(kOldDriverBundle);
  if (status != noErr) return status;

  if (root_read_only_ && rootTarget) {
    // A machine running from a disc loads the driver from the fixed staging path. A
    // rename within /tmp never follows a link put there since.
    if (::rename(paths.Resolve(staged).c_str(), paths.Resolve(kStagedDriverBundle).c_str()) != 0) {
      return paramErr;
    }
    return noErr;
  }
  if (tmpTarget) return InstallIntoTmpFolder(staged, places);
  return InstallOntoVolume(staged, places, rootTarget);
}

OSErr TDriverInterface::InstallIntoTmpFolder(const std::string& staged, const InstallPlaces& places) {
  platform::Paths& paths = platform::GetHost().paths();
  // mv onto a folder that does not exist would rename the bundle into that folder's
  // place and report success.
  if (!IsDirectory(paths.Resolve(places.destination))) return fnfErr;
  OSErr status = RemoveAt(places.installed);
  if (status == noErr) status = RunStatus("/bin/mv", {"mv", staged, places.destination});
  if (status == noErr) status = RunStatus("/usr/bin/touch", {"touch", places.destination});
  if (status == noErr && !root_read_only_ && Get_ProcessID("kextd") <= 0) status = paramErr;
  return status;
}

OSErr TDriverInterface::InstallOntoVolume(const std::string& staged, const InstallPlaces& places,
                                          bool rootTarget) {
  platform::Paths& paths = platform::GetHost().paths();
  const std::string installedHost = paths.Resolve(places.installed);
  const std::string incomingHost = paths.Resolve(places.incoming);
  const std::string outgoingHost = paths.Resolve(places.outgoing);
  OSErr status = MakeExtensionsFolder(paths.Resolve(places.destination));
  if (status == noErr) status = RemoveAt(places.incoming);
  if (status == noErr) status = RemoveAt(places.outgoing);
  // Into the destination folder under a name of its own first (the staging folder may
  // lie on another volume); the swap below is then two renames in one folder.
  if (status == noErr) status = RunStatus("/bin/mv", {"mv", staged, places.incoming});
  if (status != noErr) return status;

  const bool hadOld = Exists(installedHost);
  if (hadOld && ::rename(installedHost.c_str(), outgoingHost.c_str()) != 0) return paramErr;
  if (::rename(incomingHost.c_str(), installedHost.c_str()) != 0) {
    if (hadOld) (void)::rename(outgoingHost.c_str(), installedHost.c_str());  // best effort
    return paramErr;
  }
  status = RunStatus("/usr/bin/touch", {"touch", places.destination});
  pid_t kextd = 0;
  if (status == noErr && !root_read_only_) {
    kextd = Get_ProcessID("kextd");
    if (kextd <= 0) status = paramErr;
  }
  if (status != noErr) {
    // The installation failed after the swap: the bundle that was there goes back,
    // so the machine starts with the driver it had.
    if (::rename(installedHost.c_str(), incomingHost.c_str()) == 0) (void)RemoveAt(places.incoming);
    if (hadOld) (void)::rename(outgoingHost.c_str(), installedHost.c_str());
    (void)Run("/usr/bin/touch", {"touch", places.destination});  // best effort
    return status;
  }
  if (hadOld) {
    // Kept for the person who wants it back; it must not stay among the extensions.
    (void)Run("/bin/mv", {"mv", "-f", places.outgoing, kOldDriverBundle});
    if (Exists(outgoingHost)) (void)RemoveAt(places.outgoing);
  }
  if (rootTarget && !root_read_only_ && ::kill(kextd, SIGHUP) != 0) status = paramErr;
  return status;
}
