// Installing the driver's bundle: the bundle is copied into a private staging folder,
// its property list gets the preferences and versions, it is given to root, and it
// then replaces the bundle installed in the target's extensions folder by two renames
// in that folder (reached without following a link); kextd is told when the running
// system got a new driver. A failure after the swap puts the old bundle back.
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
#include "common/remove_tree.h"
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



// A descriptor closed when the object goes.
class UniqueFd {
 public:
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() {
    if (fd_ >= 0) (void)::close(fd_);  // opened for reading only: nothing to lose
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

int OpenFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// The extensions folder below the mount point `mountHost` (host path), made where
// missing; -1 when a component is a link or not a folder, or the volume is not there.
int OpenExtensionsFolder(const std::string& mountHost) {
  int folder = ::open(mountHost.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (const char* name : {"System", "Library", "Extensions"}) {
    if (folder < 0) return -1;
    int next = OpenFolderAt(folder, name);
    if (next < 0 && errno == ENOENT && ::mkdirat(folder, name, 0755) == 0) next = OpenFolderAt(folder, name);
    (void)::close(folder);
    folder = next;
  }
  return folder;
}

// Moves the bundle at machine path `from` (in the staging folder) to `name` in the
// folder open as `folder`, replacing what is there; across volumes the machine's mv
// copies it to `toMachinePath`.
OSErr MoveIntoFolder(const std::string& from, int folder, const char* name, const std::string& toMachinePath) {
  const std::string fromHost = platform::GetHost().paths().Resolve(from);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!RemoveDirectoryTreeAt(folder, name)) return paramErr;
    if (::renameat(AT_FDCWD, fromHost.c_str(), folder, name) == 0) return noErr;
    if (errno == EXDEV) return RunStatus("/bin/mv", {"mv", from, toMachinePath});
    // Something was put there between the removal and the rename: once more.
  }
  return paramErr;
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
  // anyone: /tmp is everybody's) goes, links themselves rather than what they name;
  // except the bundle a machine running from a disc has loaded, which is replaced below.
  const bool keepStaged = root_read_only_ && rootTarget;
  if (status == noErr && !keepStaged) status = RemoveAt(kStagedDriverBundle);
  if (status == noErr) status = RemoveAt(kOldDriverBundle);
  if (status != noErr) return status;

  if (keepStaged) return ReplaceStagedBundle(staging);
  if (tmpTarget) return InstallIntoTmpFolder(staging, places);
  return InstallOntoVolume(staging, targetPath, places, rootTarget);
}

OSErr TDriverInterface::ReplaceStagedBundle(const StagingFolder& staging) {
  // A machine running from a disc loads the driver from the fixed staging path. The
  // bundle there goes aside first and comes back should the new one not take its
  // place; renames within /tmp never follow a link put there meanwhile.
  platform::Paths& paths = platform::GetHost().paths();
  const std::string fixed = paths.Resolve(kStagedDriverBundle);
  const std::string previous = paths.Resolve(staging.machine_path() + "/Previous.kext");
  const bool hadPrevious = Exists(fixed);
  if (hadPrevious && ::rename(fixed.c_str(), previous.c_str()) != 0) return paramErr;
  if (::rename(paths.Resolve(staging.machine_path() + "/" + kDriverBundleName).c_str(), fixed.c_str()) != 0) {
    if (hadPrevious) (void)::rename(previous.c_str(), fixed.c_str());  // best effort: nothing else to do
    return paramErr;
  }
  return noErr;
}

OSErr TDriverInterface::InstallIntoTmpFolder(const StagingFolder& staging, const InstallPlaces& places) {
  platform::Paths& paths = platform::GetHost().paths();
  // Into the folder itself, never through a link: a move onto a folder that does not
  // exist would have renamed the bundle into that folder's place.
  const UniqueFd folder(::open(paths.Resolve(places.destination).c_str(),
                               O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return fnfErr;
  const std::string staged = staging.machine_path() + "/" + kDriverBundleName;
  OSErr status = MoveIntoFolder(staged, folder.get(), kDriverBundleName, places.installed);
  if (status == noErr) status = RunStatus("/usr/bin/touch", {"touch", places.destination});
  if (status == noErr && !root_read_only_ && Get_ProcessID("kextd") <= 0) status = paramErr;
  return status;
}

OSErr TDriverInterface::InstallOntoVolume(const StagingFolder& staging, const std::string& target,
                                          const InstallPlaces& places, bool rootTarget) {
  platform::Paths& paths = platform::GetHost().paths();
  // The extensions folder, made where missing, is walked to one component at a time
  // and never through a link (a volume's folder linked to the running system's would
  // otherwise take the bundle there); the swap is done relative to it.
  const UniqueFd extensions(OpenExtensionsFolder(paths.Resolve(WithoutTrailingSlashes(target))));
  if (!extensions) return fnfErr;
  const int folder = extensions.get();
  if (!RemoveDirectoryTreeAt(folder, kIncomingBundleName) || !RemoveDirectoryTreeAt(folder, kOutgoingBundleName)) {
    return paramErr;
  }
  OSErr status = MoveIntoFolder(staging.machine_path() + "/" + kDriverBundleName, folder, kIncomingBundleName,
                                places.incoming);
  if (status != noErr) return status;

  struct stat st {};
  const bool hadOld = ::fstatat(folder, kDriverBundleName, &st, AT_SYMLINK_NOFOLLOW) == 0;
  if (hadOld && ::renameat(folder, kDriverBundleName, folder, kOutgoingBundleName) != 0) {
    (void)RemoveDirectoryTreeAt(folder, kIncomingBundleName);  // best effort: a leftover goes next time
    return paramErr;
  }
  if (::renameat(folder, kIncomingBundleName, folder, kDriverBundleName) != 0) {
    if (hadOld) (void)::renameat(folder, kOutgoingBundleName, folder, kDriverBundleName);  // best effort
    (void)RemoveDirectoryTreeAt(folder, kIncomingBundleName);
    return paramErr;
  }
  status = RunStatus("/usr/bin/touch", {"touch", places.destination});
  if (status == noErr && !root_read_only_) {
    const pid_t kextd = Get_ProcessID("kextd");
    if (kextd <= 0) status = paramErr;
    if (status == noErr && rootTarget && ::kill(kextd, SIGHUP) != 0) status = paramErr;
  }
  if (status != noErr) {
    // The installation failed after the swap: the bundle that was there goes back,
    // so the machine starts with the driver it had.
    if (::renameat(folder, kDriverBundleName, folder, kIncomingBundleName) == 0) {
      (void)RemoveDirectoryTreeAt(folder, kIncomingBundleName);  // best effort
    }
    if (hadOld) (void)::renameat(folder, kOutgoingBundleName, folder, kDriverBundleName);
    (void)Run("/usr/bin/touch", {"touch", places.destination});  // best effort
    return status;
  }
  if (hadOld) KeepOldBundle(staging, folder, places);
  return noErr;
}

void TDriverInterface::KeepOldBundle(const StagingFolder& staging, int extensions, const InstallPlaces& places) {
  // Kept for the person who wants it back, at the fixed path; it must not stay among
  // the extensions. It reaches the private folder first and the fixed path by a
  // rename, which replaces a link put there rather than following it.
  platform::Paths& paths = platform::GetHost().paths();
  const std::string kept = staging.machine_path() + "/OldMirovane.kext";
  const std::string keptHost = paths.Resolve(kept);
  if (::renameat(extensions, kOutgoingBundleName, AT_FDCWD, keptHost.c_str()) != 0) {
    (void)Run("/bin/mv", {"mv", "-f", places.outgoing, kept});  // another volume: copied across
  }
  const std::string fixed = paths.Resolve(kOldDriverBundle);
  if (Exists(keptHost) && ::rename(keptHost.c_str(), fixed.c_str()) != 0 &&
      RemoveDirectoryTree(fixed)) {
    (void)::rename(keptHost.c_str(), fixed.c_str());  // a second try; the staging folder goes otherwise
  }
  (void)RemoveDirectoryTreeAt(extensions, kOutgoingBundleName);
}
