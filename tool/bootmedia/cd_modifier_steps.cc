// TCD_Modifier: the disc threads and their steps.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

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
constexpr size_t kMaxWrapperSize = 16 << 20;

bool IsRegularFileNoLink(const std::string& hostPath, struct stat* st) {
  return ::lstat(hostPath.c_str(), st) == 0 && S_ISREG(st->st_mode);
}

bool Exists(const std::string& hostPath) {
  struct stat st {};
  return ::lstat(hostPath.c_str(), &st) == 0;
}

}  // namespace

bool TCD_Modifier::IsNewSystem(const std::string& root) {
  std::string text;
  const std::string folder = HostPath(root) + "/System/Library/CoreServices/";
  if (!ReadSmallFile(folder + "SystemVersion.plist", kMaxVersionFileSize, &text) &&
      !ReadSmallFile(folder + "ServerVersion.plist", kMaxVersionFileSize, &text)) {
    return false;
  }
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

bool TCD_Modifier::TakeOwnership(const std::string& root) {
  if (services_.fileSystem == nullptr) return false;
  // Whether vsdbutil could switch ownership on is seen by what follows.
  (void)services_.fileSystem->EnableOwnershipAndPermissions(root.c_str());
  return ::lchown(HostPath(root).c_str(), services_.ownerUser, services_.ownerGroup) == 0;
}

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
  const std::string target = HostPath(root) + "/etc/rc.launchapp";
  return platform::ReplaceFileAtomically(target, before + quoted + after, 0755) == 0 ? noErr : paramErr;
}

bool TCD_Modifier::ModifyInstallerPostflightFile(const std::string& root) {
  const std::string postflight = HostPath(root) + "/" + kDiscPostflightBelowRoot;
  struct stat st {};
  std::string text;
  std::string insert;
  if (!IsRegularFileNoLink(postflight, &st) || !ReadSmallFile(postflight, kMaxScriptSize, &text) ||
      text.empty() || !ReadSmallFile(ToolFile("script4"), kMaxScriptSize, &insert) || insert.empty()) {
    return false;
  }
  const size_t newline = text.find('\n');
  if (newline == std::string::npos) return false;
  text.insert(newline + 1, insert);
  return platform::ReplaceFileAtomically(postflight, text, st.st_mode & 07777) == 0;
}

bool TCD_Modifier::AddMVBlessTool(const std::string& root) {
  if (IsNewSystem(root)) return true;
  const std::string sbin = HostPath(root) + "/usr/sbin/";
  const std::string bless = sbin + "bless";
  const std::string original = sbin + "bless_orig";
  std::string wrapper;
  // The wrapper is read before anything on the disc changes.
  if (!ReadSmallFile(ToolFile("MirovaneBless"), kMaxWrapperSize, &wrapper) || wrapper.empty()) return false;
  struct stat st {};
  if (!Exists(original)) {
    // The system's own tool is kept, the first time only.
    if (!IsRegularFileNoLink(bless, &st) || ::rename(bless.c_str(), original.c_str()) != 0) return false;
  }
  return platform::ReplaceFileAtomically(bless, wrapper, 0555) == 0;
}

bool TCD_Modifier::BlessVolume(const std::string& root, const std::string& label) {
  if (root.empty()) return false;  // an empty label is bless's to judge
  return RunSystemTool("/usr/sbin/bless",
                       {"bless", "-folder", root + "/System/Library/CoreServices/", "-label", label},
                       /*discard_output=*/true);
}

OSErr TCD_Modifier::CreateNewMKextCache(const std::string& root, const std::string& kextHostPath) {
  std::string cachePath = HostPath(root);
  if (cachePath.empty() || cachePath.back() != '/') cachePath += '/';
  cachePath += kDiscCacheBelowRoot;
  TMKextCacheBuffer cache;
  if (!cache.InitWithPathname(cachePath) || !cache.AddKextToCacheWithPathname(kextHostPath) ||
      !cache.WriteCacheToPathname(cachePath)) {
    return paramErr;
  }
  return noErr;
}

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
  if (longSecondaryTimeout) preferences.mirrorSecondaryTimeout = 120;
  return preferences;
}

}  // namespace

void TCD_Modifier::PerformMirovane_CD_OperationsThread(const RootOperationsForMirovane_CD_Rec& request) {
  std::string path;
  std::string label;
  std::string root;
  std::string appPath;
  bool ok = FieldText(request.path, sizeof request.path, &path) &&
            FieldText(request.label, sizeof request.label, &label) && SplitDiscPath(path, &root, &appPath);
  ok = ok && TakeOwnership(root);
  if (ok) {
    // Either may be missing; neither matters.
    if (!services_.fileSystem->RemoveDirectory((root + "/Welcome to Mac OS X").c_str())) {
      (void)services_.fileSystem->RemoveDirectory((root + "/Welcome to Mac OS X Server").c_str());
    }
  }
  if (ok && request.variant != 0) {
    ok = RemoveMirovaneDirectory(root);
  } else if (ok) {
    ok = services_.fileSystem->RemoveDirectory((root + "/Applications").c_str()) &&
         services_.fileSystem->RemoveDirectory((root + "/System/Installation/Packages/MediaFiles.pkg").c_str());
    if (ok) {
      // The machine's cp takes machine paths.
      const ToolResult copied = RunTool(MachineToolCommand(
          "/bin/cp", {"cp", "-r", "/System/Library/Frameworks/QuickTime.framework",
                      root + "/System/Library/Frameworks"}));
      ok = copied.outcome != ToolOutcome::kNotStarted;
    }
  }
  // The removals above must not have taken the application with them.
  ok = ok && Exists(HostPath(root) + appPath);
  if (ok) {
    std::string script;
    ok = ReadSmallFile(ToolFile("script1"), kMaxScriptSize, &script) &&
         platform::ReplaceFileAtomically(HostPath(root) + "/etc/rc.cdrom.postWS", script, 0755) == 0;
  }
  ok = ok && CreateRC_LaunchAppFile(root, appPath) == noErr;
  if (ok) {
    const DriverPrefsRec preferences = DiscPreferences(true);
    const std::string tool = ToolFile("");
    ok = services_.driver != nullptr &&
         services_.driver->InstallDriver(&preferences, (root + "/").c_str(), false, tool.c_str()) == noErr;
  }
  ok = ok && CreateNewMKextCache(root, HostPath(root + "/System/Library/Extensions/" + kDriverBundleName)) == noErr;
  ok = ok && BlessVolume(root, label);
  LogEvent(kCmdMirovaneCDOperations, ok);
}

void TCD_Modifier::PerformMacOSX_Install_CD_OperationsThread(const RootOperationsForModifying_CD_Rec& request) {
  std::string root;
  std::string label;
  bool ok = FieldText(request.root, sizeof request.root, &root) &&
            FieldText(request.label, sizeof request.label, &label);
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
    if (Exists(staging)) ok = services_.fileSystem->RemoveDirectory(kKextsStagingFolder);
    ok = ok && ::mkdir(staging.c_str(), 0700) == 0;
  }
  if (ok) {
    ok = services_.driver != nullptr &&
         services_.driver->InstallDriver(&preferences, kKextsStagingFolder, !newSystem, tool.c_str()) == noErr;
  }
  ok = ok && CreateNewMKextCache(root, staging + "/" + kDriverBundleName) == noErr;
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
  ok = ok && TakeOwnership(root);
  if (ok) {
    const DriverPrefsRec preferences = DiscPreferences(false);
    const std::string tool = ToolFile("");
    ok = services_.driver != nullptr &&
         services_.driver->InstallDriver(&preferences, (root + "/").c_str(), false, tool.c_str()) == noErr;
  }
  ok = ok && CreateNewMKextCache(root, HostPath(root + "/System/Library/Extensions/" + kDriverBundleName)) == noErr;
  ok = ok && BlessVolume(root, label);
  LogEvent(kCmdUtilityCDOperations, ok);
}
