#pragma once
// TCD_Modifier: prepares copies of system discs so that they start up with this
// system's driver — a stand-alone disc that starts an application at boot, a system
// install disc, a utility disc — and enlarges the application's temporary disc image.
//
// The requests come from the application and the tool runs as root, so they are
// checked before anything is touched: a disc's root must be the mount point of a
// mounted volume other than "/", paths carry no "." or ".." components, texts are
// terminated inside their fields. Nothing at a fixed path is followed as a link: files
// on the disc are replaced whole (a new file beside the old one, renamed over it), the
// launcher script is written on the disc itself, and the staging folder is made fresh
// and private.
//
// Threads: the Handle... calls come from the main thread. Each disc operation runs on
// a thread of its own and logs one event at its end; `disc_mutex_` is held by a disc
// thread for its whole operation, so operations never share the staging paths (the
// driver's installations are serialised by the driver interface itself). The destructor
// waits for every disc thread started (`threads_mutex_` and `threads_done_` guard the
// count); the services must outlive the modifier.

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "framework/mac_types.h"
#include "tool/model/app_records.h"

class TDriverInterface;
class TUserEventLog;
class TSystemFileSystemCommands;

struct ExpandTempDiskImageRec {
  uint32_t largeImage;  // non-zero allows more than 700 MB
  uint32_t bytesToAdd;
};
static_assert(sizeof(ExpandTempDiskImageRec) == 8);
static_assert(offsetof(ExpandTempDiskImageRec, bytesToAdd) == 4);

struct RootOperationsForMirovane_CD_Rec {
  uint32_t unused;
  uint32_t variant;      // non-zero: remove the product folder; 0: trim the disc
  char path[1024];       // mount point, then the application's path on the disc
  char label[1024];      // volume label for blessing
};
static_assert(sizeof(RootOperationsForMirovane_CD_Rec) == 2056);
static_assert(offsetof(RootOperationsForMirovane_CD_Rec, variant) == 4);
static_assert(offsetof(RootOperationsForMirovane_CD_Rec, path) == 8);
static_assert(offsetof(RootOperationsForMirovane_CD_Rec, label) == 1032);

struct RootOperationsForModifying_CD_Rec {
  char root[1024];   // mount point, without a trailing "/"
  char label[1024];
};
static_assert(sizeof(RootOperationsForModifying_CD_Rec) == 2048);
static_assert(offsetof(RootOperationsForModifying_CD_Rec, label) == 1024);

// Fixed machine paths.
inline constexpr char kTempDiskImage[] = "/tmp/Mirovane_TempImage.dmg";
inline constexpr char kKextsStagingFolder[] = "/tmp/Mirovane_Kexts";
inline constexpr char kDiscCacheBelowRoot[] = "System/Library/Extensions.mkext";
inline constexpr char kDiscPostflightBelowRoot[] =
    "System/Installation/Packages/OSInstall.mpkg/Contents/Resources/postflight";
// Largest image without the large-image flag, in megabytes.
inline constexpr uint64_t kMaxSmallImageMegabytes = 700;

// What the modifier works with; every member is set before the first request.
struct CDModifierServices {
  TDriverInterface* driver = nullptr;
  TUserEventLog* eventLog = nullptr;
  TSystemFileSystemCommands* fileSystem = nullptr;
  // The tool's folder (host path ending in "/"), holding script1-script4,
  // MirovaneBless and the driver bundle.
  std::function<std::string()> toolFolder;
  // Whether this machine path (no trailing "/") is the mount point of a volume that
  // is mounted now.
  std::function<bool(const std::string&)> isMountPoint;
  // Whether this machine path is, now, the root folder of a mounted volume other than
  // "/"; called by the disc threads, so any thread may call it. Checked again once a
  // thread holds the disc lock: a disc may have gone while an earlier one was worked on.
  std::function<bool(const std::string&)> isVolumeRoot;
  // Who the disc's root is given to: the tool's real user and group.
  uid_t ownerUser = 0;
  gid_t ownerGroup = 0;
};

class TCD_Modifier {
 public:
  explicit TCD_Modifier(CDModifierServices services);
  ~TCD_Modifier();  // waits for the disc threads
  TCD_Modifier(const TCD_Modifier&) = delete;
  TCD_Modifier& operator=(const TCD_Modifier&) = delete;

  OSErr Initialize() { return noErr; }

  // Synchronous: the resize's status (its exit code; -50 when it could not run or a
  // check failed).
  OSErr HandleExpandTempDiskImageFile(const ExpandTempDiskImageRec* request);
  // Start a disc thread on a copy of the request. A request that fails its checks
  // starts nothing and logs the operation's event with error 7; -50 only when no
  // thread can be started.
  OSErr HandlePerformMirovane_CD_OperationsCommand(const RootOperationsForMirovane_CD_Rec* request);
  OSErr HandlePerformMacOSX_Install_CD_OperationsCommand(const RootOperationsForModifying_CD_Rec* request);
  OSErr HandlePerformUtility_CD_OperationsCommand(const RootOperationsForModifying_CD_Rec* request);

  // Waits until no disc thread runs.
  void WaitForDiscThreads();

  // The steps, each on a disc's root (a machine path without trailing "/").
  // Writes the disc's /etc/rc.launchapp: script2, the application path quoted for
  // the shell, script3. -50 on failure (also for a path with control characters).
  OSErr CreateRC_LaunchAppFile(const std::string& root, const std::string& appPath);
  bool ModifyInstallerPostflightFile(const std::string& root);
  bool AddMVBlessTool(const std::string& root);
  bool BlessVolume(const std::string& root, const std::string& label);
  // Puts the bundle at `kextHostPath` into the disc's cache. 0, or -50.
  OSErr CreateNewMKextCache(const std::string& root, const std::string& kextHostPath);
  // Puts the bundle the driver installed in the disc's own extensions folder into the
  // disc's cache. 0, or -50.
  OSErr AddDiscDriverToCache(const std::string& root);
  bool RemoveMirovaneDirectory(const std::string& root);

  // The bodies of the disc threads (public for tests); each logs its event.
  void PerformMirovane_CD_OperationsThread(const RootOperationsForMirovane_CD_Rec& request);
  void PerformMacOSX_Install_CD_OperationsThread(const RootOperationsForModifying_CD_Rec& request);
  void PerformUtility_CD_OperationsThread(const RootOperationsForModifying_CD_Rec& request);

  // Whether the system on the disc is 10.4 or later, by its major and minor version.
  bool IsNewSystem(const std::string& root);

 private:
  struct ThreadStart;
  static void* ThreadEntry(void* start);
  OSErr StartDiscThread(ApplicationCommandID command, void* request, void (*run)(TCD_Modifier*, void*),
                        void (*release)(void*));
  void LogEvent(ApplicationCommandID command, bool ok);
  // Shared first steps: ownership and permissions on, the root given to the user.
  bool TakeOwnership(const std::string& root);
  bool StillAVolumeRoot(const std::string& root) const;
  std::string HostPath(const std::string& machinePath) const;
  std::string ToolFile(const char* name) const;

  CDModifierServices services_;
  std::mutex disc_mutex_;  // held by a disc thread for its whole operation
  std::mutex threads_mutex_;
  std::condition_variable threads_done_;
  int running_ = 0;  // disc threads started and not yet ended
};

// Checks of a request's texts (plain functions, any thread).
// The text of a field if it is terminated inside it.
bool FieldText(const char* field, size_t size, std::string* text);
// Whether `path` is absolute, has no empty, "." or ".." component and no control
// character, and is not "/".
bool IsPlainAbsolutePath(const std::string& path);
// Splits the stand-alone disc's path at its third "/": the root before it, the
// application's path from it. False with fewer than three "/".
bool SplitDiscPath(const std::string& path, std::string* root, std::string* appPath);
// `text` quoted for a POSIX shell; false when it holds a control character.
bool ShellQuoteForScript(const std::string& text, std::string* quoted);
// The major and minor version in a product version text ("10.4.11" gives 10 and 4).
bool ParseMajorMinor(const std::string& text, unsigned* major, unsigned* minor);
// The new size in megabytes of an image of `currentSize` bytes growing by `bytesToAdd`
// (rounded up to whole megabytes).
uint64_t ExpandedImageMegabytes(uint64_t currentSize, uint64_t bytesToAdd);
