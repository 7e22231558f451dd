// TCD_Modifier: the disc threads and their steps.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "common/folder_below.h"
#include "common/remove_tree.h"
#include "common/run_tool.h"
#include "common/small_file.h"
#include "platform/file_replace.h"
#include "platform/host.h"
#include "platform/plist.h"
#include "tool/bootmedia/cd_modifier.h"
#include "tool/bootmedia/mkext_cache.h"
#include "tool/driver/driver_install.h"
#include "tool/driver/driver_interface.h"
#include "tool/driver/driver_records.h"
#include "tool/volumes/file_system_commands.h"

namespace {

// Largest script fragment, postflight script and wrapper read.
constexpr size_t kMaxScriptSize = 1 << 20;
// The limit handed to ReadSmallFile when AddMVBlessTool reads the wrapper from the tool's folder;
// scripts and the postflight use the smaller one above.
constexpr size_t kMaxWrapperSize = 16 << 20;

// lstat, not stat: a link at the path counts as present even when its target is gone. The staging
// folder's link is therefore found and removed, not followed.
bool Exists(const std::string& hostPath) {
  struct stat st {};
  return ::lstat(hostPath.c_str(), &st) == 0;
}

// Everything on a disc is reached from its root one folder at a time: a disc holding
// `System -> ../../System` must never lead to this machine's own files.
FolderFd OpenOnDisc(const std::string& rootHost, std::string_view below) {
  // The root itself is opened without following a link, then `below` is walked from it; a root
  // that cannot be opened gives an empty FolderFd, which every caller treats as failure.
  const FolderFd root = OpenFolderNoFollow(rootHost);
  return root ? OpenFolderBelow(root.get(), below) : FolderFd();
}

// Written as root: a file taken over keeps its permissions, never set-user or set-group
// identity.
mode_t WithoutIdentityBits(mode_t mode) { return mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID); }

// Whether `relative` (a path below the disc's root) names an entry on the disc.
bool ExistsOnDisc(const std::string& rootHost, const std::string& relative) {
  // `relative` is split into its folder and last name. Only the folder is walked on the disc; the
  // name is checked with AT_SYMLINK_NOFOLLOW, so a dangling link still counts as an entry. A path
  // that cannot be split reads as missing.
  std::string folderPath;
  std::string name;
  if (!SplitBelowPath(relative, &folderPath, &name)) return false;
  const FolderFd folder = OpenOnDisc(rootHost, folderPath);
  struct stat st {};
  return folder && ::fstatat(folder.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Replaces the file `relative` below the disc's root.
bool ReplaceOnDisc(const std::string& rootHost, const std::string& relative, const std::string& content,
                   mode_t mode) {
  // Same split as ExistsOnDisc; the new content replaces the last name inside the folder opened on
  // the disc, with `mode` as given by the caller.
  std::string folderPath;
  std::string name;
  if (!SplitBelowPath(relative, &folderPath, &name)) return false;
  const FolderFd folder = OpenOnDisc(rootHost, folderPath);
  return folder && platform::ReplaceFileAtomicallyAt(folder.get(), name.c_str(), content, mode, nullptr) == 0;
}

}  // namespace

// Any failure reads as an older system: no folder, no readable version file, no ProductVersion
// string or an unparsable one. ServerVersion.plist is tried only when SystemVersion.plist is
// missing, not when reading it fails. Versions compare as numbers: "10.3.9" gives false, "10.4.11"
// gives true and "10.10.1" gives true.
bool TCD_Modifier::IsNewSystem(const std::string& root) {
  std::string text;
  const FolderFd folder = OpenOnDisc(HostPath(root), "System/Library/CoreServices");
  if (!folder) return false;
  SmallFile read = ReadSmallFileAt(folder.get(), "SystemVersion.plist", kMaxVersionFileSize, &text);
  if (read == SmallFile::kMissing) {
    read = ReadSmallFileAt(folder.get(), "ServerVersion.plist", kMaxVersionFileSize, &text);
  }
  if (read != SmallFile::kRead) return false;
  const std::optional<platform::Property> plist = platform::ParseXmlPropertyList(text);
  const platform::Property* product = plist ? plist->Find("ProductVersion") : nullptr;
  unsigned major = 0;
  unsigned minor = 0;
  if (product == nullptr || product->AsString() == nullptr ||
      !ParseMajorMinor(*product->AsString(), &major, &minor)) {
    return false;
  }
  return major > 10 || (major == 10 && minor >= 4);
}

// False when no callback was supplied, so a modifier without one refuses every disc.
bool TCD_Modifier::StillAVolumeRoot(const std::string& root) const {
  return services_.isVolumeRoot && services_.isVolumeRoot(root);
}

bool TCD_Modifier::TakeOwnership(const std::string& root) {
  if (services_.fileSystem == nullptr) return false;
  // Whether vsdbutil could switch ownership on is seen by what follows.
  (void)services_.fileSystem->EnableOwnershipAndPermissions(root.c_str());
  // lchown acts on the root entry itself, never on what a link there points to.
  return ::lchown(HostPath(root).c_str(), services_.ownerUser, services_.ownerGroup) == 0;
}

// Both fragments are read and the path is quoted before anything is written, so a failure leaves
// the disc untouched. The launcher is script2, the quoted path, then script3.
OSErr TCD_Modifier::CreateRC_LaunchAppFile(const std::string& root, const std::string& appPath) {
  std::string before;
  std::string after;
  std::string quoted;
  if (!ReadSmallFile(ToolFile("script2"), kMaxScriptSize, &before) ||
      !ReadSmallFile(ToolFile("script3"), kMaxScriptSize, &after) ||
      !ShellQuoteForScript(appPath, &quoted)) {
    return paramErr;
  }
  // Written on the disc itself, never through a shared file in /tmp.
  return ReplaceOnDisc(HostPath(root), "etc/rc.launchapp", before + quoted + after, 0755) ? noErr : paramErr;
}

// The postflight must be non-empty and contain a newline. script4 is inserted right after its
// first line: "#!/bin/sh\necho installing\n" becomes "#!/bin/sh\n" + script4 + "echo
// installing\n". The rewrite keeps the old mode without the identity bits.
bool TCD_Modifier::ModifyInstallerPostflightFile(const std::string& root) {
  std::string folderPath;
  std::string name;
  if (!SplitBelowPath(kDiscPostflightBelowRoot, &folderPath, &name)) return false;
  const FolderFd folder = OpenOnDisc(HostPath(root), folderPath);
  struct stat st {};
  std::string text;
  std::string insert;
  if (!folder || ReadSmallFileAt(folder.get(), name.c_str(), kMaxScriptSize, &text, &st) != SmallFile::kRead ||
      text.empty() || !ReadSmallFile(ToolFile("script4"), kMaxScriptSize, &insert) || insert.empty()) {
    return false;
  }
  const size_t newline = text.find('\n');
  if (newline == std::string::npos) return false;
  text.insert(newline + 1, insert);
  return platform::ReplaceFileAtomicallyAt(folder.get(), name.c_str(), text, WithoutIdentityBits(st.st_mode),
                                           nullptr) == 0;
}

bool TCD_Modifier::AddMVBlessTool(const std::string& root) {
  // On 10.4 and later the system's bless stays, and this step counts as done.
  if (IsNewSystem(root)) return true;
  std::string wrapper;
  // The wrapper is read before anything on the disc changes.
  if (!ReadSmallFile(ToolFile("MirovaneBless"), kMaxWrapperSize, &wrapper) || wrapper.empty()) return false;
  const FolderFd sbin = OpenOnDisc(HostPath(root), "usr/sbin");
  if (!sbin) return false;
  struct stat st {};
  // Only a missing bless_orig leads to renaming. A second run finds the earlier copy and just
  // rewrites bless, so the system's own tool is never overwritten by the wrapper. A bless that is
  // missing or not a regular file fails before anything changes.
  if (::fstatat(sbin.get(), "bless_orig", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    // The system's own tool is kept, the first time only.
    if (::fstatat(sbin.get(), "bless", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        ::renameat(sbin.get(), "bless", sbin.get(), "bless_orig") != 0) {
      return false;
    }
  }
  // The wrapper replaces bless read-only and executable, whether or not the rename just happened.
  return platform::ReplaceFileAtomicallyAt(sbin.get(), "bless", wrapper, 0555, nullptr) == 0;
}

bool TCD_Modifier::BlessVolume(const std::string& root, const std::string& label) {
  // The root is checked only for being empty; the label is passed on as it is.
  if (root.empty()) return false;  // an empty label is bless's to judge
  // The folder named must be the disc's own.
  if (!OpenOnDisc(HostPath(root), "System/Library/CoreServices")) return false;
  // bless receives the machine path with a trailing "/"; the true/false of RunSystemTool is the
  // step's result.
  return RunSystemTool("/usr/sbin/bless",
                       {"bless", "-folder", root + "/System/Library/CoreServices/", "-label", label},
                       /*discard_output=*/true);
}

// The cache at System/Library/Extensions.mkext is loaded by InitAt, gains the bundle at the host
// path and is written back under the same name. Any step failing gives paramErr; a disc without a
// cache file makes the install-disc operation fail here.
OSErr TCD_Modifier::CreateNewMKextCache(const std::string& root, const std::string& kextHostPath) {
  std::string folderPath;
  std::string name;
  if (!SplitBelowPath(kDiscCacheBelowRoot, &folderPath, &name)) return paramErr;
  const FolderFd folder = OpenOnDisc(HostPath(root), folderPath);
  TMKextCacheBuffer cache;
  if (!folder || !cache.InitAt(folder.get(), name.c_str()) || !cache.AddKextToCacheWithPathname(kextHostPath) ||
      !cache.WriteCacheAt(folder.get(), name.c_str())) {
    return paramErr;
  }
  return noErr;
}

OSErr TCD_Modifier::AddDiscDriverToCache(const std::string& root) {
  std::string folderPath;
  std::string name;
  if (!SplitBelowPath(kDiscCacheBelowRoot, &folderPath, &name)) return paramErr;
  const FolderFd folder = OpenOnDisc(HostPath(root), folderPath);
  // The bundle is read through the Extensions folder opened below the disc's System/Library, so it
  // is the copy InstallDriver put on this disc.
  const FolderFd extensions = folder ? OpenFolderBelow(folder.get(), "Extensions") : FolderFd();
  TMKextCacheBuffer cache;
  if (!extensions || !cache.InitAt(folder.get(), name.c_str()) ||
      !cache.AddKextToCacheAt(extensions.get(), kDriverBundleName) || !cache.WriteCacheAt(folder.get(), name.c_str())) {
    return paramErr;
  }
  return noErr;
}

// Only the first entry of the root whose name contains that text is removed; readdir order decides
// which when there are several. No such entry, or a failed removal, gives false.
bool TCD_Modifier::RemoveMirovaneDirectory(const std::string& root) {
  if (services_.fileSystem == nullptr) return false;
  DIR* dir = ::opendir(HostPath(root).c_str());
  if (dir == nullptr) return false;
  std::string found;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strstr(entry->d_name, "Mirovane") != nullptr) {
      found = entry->d_name;
      break;
    }
  }
  ::closedir(dir);
  return !found.empty() && services_.fileSystem->RemoveDirectory((root + "/" + found).c_str());
}

namespace {

DriverPrefsRec DiscPreferences(bool longSecondaryTimeout) {
  DriverPrefsRec preferences;
  SetPreferencesToDefaults(&preferences);
  // Only the stand-alone disc asks for this; the others keep the default timeout (the tests expect
  // "timeout=120" for it).
  if (longSecondaryTimeout) preferences.mirrorSecondaryTimeout = 120;
  return preferences;
}

}  // namespace

// Each step runs only if all earlier ones succeeded, and one event is logged at the end. The order
// is: field checks and split, volume-root recheck and ownership, the welcome folder, the variant's
// removals, a check that the application survived, the two scripts, driver, cache and bless.
void TCD_Modifier::PerformMirovane_CD_OperationsThread(const RootOperationsForMirovane_CD_Rec& request) {
  std::string path;
  std::string label;
  std::string root;
  std::string appPath;
  bool ok = FieldText(request.path, sizeof request.path, &path) &&
            FieldText(request.label, sizeof request.label, &label) && SplitDiscPath(path, &root, &appPath);
  ok = ok && StillAVolumeRoot(root) && TakeOwnership(root);
  if (ok) {
    // Either may be missing; neither matters.
    if (!services_.fileSystem->RemoveDirectory((root + "/Welcome to Mac OS X").c_str())) {
      (void)services_.fileSystem->RemoveDirectory((root + "/Welcome to Mac OS X Server").c_str());
    }
  }
  if (ok && request.variant != 0) {
    ok = RemoveMirovaneDirectory(root);
  } else if (ok) {
    const FolderFd packages = OpenOnDisc(HostPath(root), "System/Installation/Packages");
    // A disc without the packages folder has nothing to remove there; one whose folder
    // cannot be opened (a link) fails.
    const bool packagesMissing = !packages && errno == ENOENT;
    ok = services_.fileSystem->RemoveDirectory((root + "/Applications").c_str()) &&
         (packagesMissing || (packages && RemoveDirectoryTreeAt(packages.get(), "MediaFiles.pkg")));
    // The copy's destination must be the disc's own folder.
    ok = ok && OpenOnDisc(HostPath(root), "System/Library/Frameworks");
    if (ok) {
      // The machine's cp takes machine paths.
      const ToolResult copied = RunTool(MachineToolCommand(
          "/bin/cp", {"cp", "-r", "/System/Library/Frameworks/QuickTime.framework",
                      root + "/System/Library/Frameworks"}));
      // Only a copy that could not start fails; a cp exit status is not checked.
      ok = copied.outcome != ToolOutcome::kNotStarted;
    }
  }
  // The removals above must not have taken the application with them.
  ok = ok && ExistsOnDisc(HostPath(root), appPath.substr(1));
  if (ok) {
    std::string script;
    ok = ReadSmallFile(ToolFile("script1"), kMaxScriptSize, &script) &&
         ReplaceOnDisc(HostPath(root), "etc/rc.cdrom.postWS", script, 0755);
  }
  ok = ok && CreateRC_LaunchAppFile(root, appPath) == noErr;
  if (ok) {
    const DriverPrefsRec preferences = DiscPreferences(true);
    const std::string tool = ToolFile("");
    ok = services_.driver != nullptr &&
         services_.driver->InstallDriver(&preferences, (root + "/").c_str(), false, tool.c_str()) == noErr;
  }
  ok = ok && AddDiscDriverToCache(root) == noErr;
  ok = ok && BlessVolume(root, label);
  LogEvent(kCmdMirovaneCDOperations, ok);
}

void TCD_Modifier::PerformMacOSX_Install_CD_OperationsThread(const RootOperationsForModifying_CD_Rec& request) {
  std::string root;
  std::string label;
  bool ok = FieldText(request.root, sizeof request.root, &root) &&
            FieldText(request.label, sizeof request.label, &label);
  ok = ok && StillAVolumeRoot(root);
  // Read before TakeOwnership, and false when the earlier checks failed. It decides whether the
  // disc gets the driver itself, the postflight and the wrapper.
  const bool newSystem = ok && IsNewSystem(root);
  ok = ok && TakeOwnership(root);
  const DriverPrefsRec preferences = DiscPreferences(false);
  const std::string tool = ToolFile("");
  if (ok && !newSystem) {
    ok = services_.driver != nullptr &&
         services_.driver->InstallDriver(&preferences, (root + "/").c_str(), false, tool.c_str()) == noErr;
  }
  // A fresh, private staging folder: whatever an earlier run or anyone else left at
  // its path goes first, and the folder is made anew (never an existing one).
  const std::string staging = HostPath(kKextsStagingFolder);
  if (ok) {
    // The removal goes through the file-system service by machine path. With something still at
    // the path, mkdir with 0700 fails, so an existing folder is never reused.
    if (Exists(staging)) ok = services_.fileSystem->RemoveDirectory(kKextsStagingFolder);
    ok = ok && ::mkdir(staging.c_str(), 0700) == 0;
  }
  if (ok) {
    ok = services_.driver != nullptr &&
         services_.driver->InstallDriver(&preferences, kKextsStagingFolder, !newSystem, tool.c_str()) == noErr;
  }
  ok = ok && CreateNewMKextCache(root, staging + "/" + kDriverBundleName) == noErr;
  // Both run only before 10.4; the postflight comes first, so a failure there leaves bless
  // untouched.
  if (ok && !newSystem) ok = ModifyInstallerPostflightFile(root) && AddMVBlessTool(root);
  ok = ok && BlessVolume(root, label);
  // The staging folder goes whatever happened.
  if (Exists(staging)) (void)services_.fileSystem->RemoveDirectory(kKextsStagingFolder);
  LogEvent(kCmdInstallCDOperations, ok);
}

void TCD_Modifier::PerformUtility_CD_OperationsThread(const RootOperationsForModifying_CD_Rec& request) {
  std::string root;
  std::string label;
  bool ok = FieldText(request.root, sizeof request.root, &root) &&
            FieldText(request.label, sizeof request.label, &label);
  // The disc is rechecked, then taken over; after that come the driver on the disc, the cache and
  // bless, each only if the previous step succeeded.
  ok = ok && StillAVolumeRoot(root) && TakeOwnership(root);
  if (ok) {
    const DriverPrefsRec preferences = DiscPreferences(false);
    const std::string tool = ToolFile("");
    ok = services_.driver != nullptr &&
         services_.driver->InstallDriver(&preferences, (root + "/").c_str(), false, tool.c_str()) == noErr;
  }
  ok = ok && AddDiscDriverToCache(root) == noErr;
  ok = ok && BlessVolume(root, label);
  LogEvent(kCmdUtilityCDOperations, ok);
}
