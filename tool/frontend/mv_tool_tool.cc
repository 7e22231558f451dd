#include "tool/frontend/mv_tool_tool.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "platform/file_references.h"
#include "platform/host.h"
#include "tool/bootmedia/boot_path_restorer.h"
#include "tool/bootmedia/boot_volumes.h"
#include "tool/bootmedia/cd_modifier.h"
#include "tool/disks/disk_list.h"
#include "tool/driver/driver_interface.h"
#include "tool/driver/driver_records.h"
#include "common/remove_tree.h"
#include "tool/model/mvuid.h"
#include "tool/model/user_event_log.h"
#include "tool/volumes/file_system_commands.h"
#include "tool/volumes/volume.h"
#include "tool/volumes/volume_list.h"

TMVToolTool* TMVToolTool::gMVToolPtr = nullptr;

namespace {

// The leftover of boot disc preparation, removed at every start.
constexpr char kKextsScratchFolder[] = "/tmp/Mirovane_Kexts";

// Paths are built in 1024-byte buffers throughout the tool.
constexpr size_t kMaxPathLength = 1023;

}  // namespace

TMVToolTool::TMVToolTool() { gMVToolPtr = this; }

TMVToolTool::~TMVToolTool() {
  KillSpot();
  DeleteModelObjects();
  std::free(fSpotBuffer);
  std::free(fRequest.buffer);
  std::free(fReply.buffer);
  if (fSpotPipe[0] >= 0) ::close(fSpotPipe[0]);
  if (fDiskArbMutexReady) pthread_mutex_destroy(&fDiskArbMutex);
  if (gMVToolPtr == this) gMVToolPtr = nullptr;
}

OSErr TMVToolTool::InitTool() {
  OSErr result = noErr;
  fToolPathname = fToolPathOption.ReturnString();

  // The tool's directory is the working directory at start (or what command 4 sets).
  std::vector<char> cwd(32);
  while (::getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE || cwd.size() > 65536) return paramErr;
    cwd.resize(cwd.size() + 32);
  }
  {
    std::lock_guard<std::mutex> lock(fPathnameMutex);
    fPathname = cwd.data();
    if (fPathname.empty() || fPathname.back() != '/') fPathname += '/';
  }
  fActionPathname = fPathname + kActionProgramName;

  if (fSelfRepairFlag.ReturnFlag()) {
    result = PerformSelfRepair();
  } else {
    result = CreateModelObjects();
    if (result == noErr) {
      fSpotBuffer = static_cast<uint8_t*>(std::calloc(1, kSpotBufferSize));
      if (fSpotBuffer == nullptr) result = memFullErr;
    }
    if (result == noErr) {
      if (pthread_mutex_init(&fDiskArbMutex, nullptr) != 0) {
        result = memFullErr;
      } else {
        fDiskArbMutexReady = true;
      }
    }
  }

  if (result == noErr) {
    // A folder that cannot be removed is no reason to refuse to start.
    (void)RemoveDirectoryTree(platform::GetHost().paths().Resolve(kKextsScratchFolder));
  }
  return result;
}

OSErr TMVToolTool::CreateModelObjects() {
  OSErr result = noErr;
  // Each step creates one model object and calls its Initialize(); a failed
  // allocation gives -108 and an Initialize error is returned as it is.
  fServices.host = &platform::GetHost();
  if (result == noErr) {
    fDriverInterface = new (std::nothrow) TDriverInterface();
    result = fDriverInterface == nullptr ? memFullErr : fDriverInterface->Initialize();
  }
  if (result == noErr) {
    FileSystemCommandsSetup setup;
    setup.actionProgramPath = [this] { return ReturnTrustedActionPathname(); };
    setup.lockDiskArbitration = [this] { LockDiskArbMutex(); };
    setup.unlockDiskArbitration = [this] { UnlockDiskArbMutex(); };
    setup.mountPointOf = [this](const char* bsdName) {
      return fVolumeList != nullptr ? fVolumeList->ReturnMountPoint(bsdName) : std::string();
    };
    fFileSystem.reset(new (std::nothrow) TSystemFileSystemCommands(std::move(setup)));
    if (!fFileSystem) result = memFullErr;
  }
  fServices.driver = fDriverInterface;
  fServices.fileSystem = fFileSystem.get();
  if (result == noErr) {
    fDiskList = new (std::nothrow) TDiskList(fServices);
    result = fDiskList == nullptr ? memFullErr : fDiskList->Initialize();
  }
  if (result == noErr) {
    fVolumeList = new (std::nothrow) TVolumeList(fServices);
    result = fVolumeList == nullptr ? memFullErr : fVolumeList->Initialize();
    // Installing the driver on a volume takes the bundle from the tool's folder.
    if (result == noErr) fVolumeList->SetToolFolderSource([this] { return ToolFolderCopy(); });
  }
  if (result == noErr) {
    fEventLog = new (std::nothrow) TUserEventLog();
    result = fEventLog == nullptr ? memFullErr : fEventLog->Initialize();
  }
  if (result == noErr) {
    CDModifierServices discs;
    discs.driver = fDriverInterface;
    discs.eventLog = fEventLog;
    discs.fileSystem = fFileSystem.get();
    discs.toolFolder = [this] { return ToolFolderCopy(); };
    discs.isMountPoint = [this](const std::string& root) { return IsMountPointOfVolume(root); };
    discs.isVolumeRoot = &TMVToolTool::IsRootOfMountedVolume;
    discs.ownerUser = ::getuid();
    discs.ownerGroup = ::getgid();
    fCDModifier = new (std::nothrow) TCD_Modifier(std::move(discs));
    result = fCDModifier == nullptr ? memFullErr : fCDModifier->Initialize();
  }
  if (result == noErr) {
    // The restorer sees volumes only through the list, looked up by name each time.
    fBootVolumes.reset(new (std::nothrow) TVolumeListBootVolumes(*fVolumeList));
    if (fBootVolumes) fBootPathRestorer = new (std::nothrow) TBootPathRestorer(*fServices.host, *fBootVolumes);
    // A firmware without a usable boot device leaves the restorer inactive, not the
    // tool unable to start.
    result = fBootPathRestorer == nullptr ? memFullErr : fBootPathRestorer->Initialize();
  }
  // Complete before the first disk or volume exists: each takes a copy.
  fServices.bootPath = fBootPathRestorer;
  fServices.eventLog = fEventLog;
  fServices.volumes = fVolumeList;
  fServices.disks = fDiskList;
  fServices.volumeList = fVolumeList;
  fServices.diskList = fDiskList;
  return result;
}

bool TMVToolTool::IsMountPointOfVolume(const std::string& root) {
  if (fVolumeList == nullptr || root.empty() || root == "/") return false;
  const std::string mountPoint = root.back() == '/' ? root : root + "/";
  const uint32_t count = fVolumeList->ReturnVolumeCount();
  for (uint32_t i = 0; i < count; ++i) {
    TVolume* volume = fVolumeList->ReturnVolumeAtIndex(i);
    if (volume != nullptr && volume->ReturnMountPointText() == mountPoint) return true;
  }
  // Discs are ejectable media, which the watcher never reports: the list holds no
  // volume of theirs. The root folder of any mounted volume other than "/" counts
  // too (found without following a link).
  return IsRootOfMountedVolume(root);
}

bool TMVToolTool::IsRootOfMountedVolume(const std::string& root) {
  if (root.empty() || root == "/") return false;
  platform::FileReference reference;
  if (platform::GetHost().file_references().MakeReference(root, &reference) != 0) return false;
  platform::FileReference system;
  const bool onSystem = platform::GetHost().file_references().MakeReference("/", &system) == 0 &&
                        system.volume == reference.volume;
  return reference.path.empty() && !onSystem;
}

void TMVToolTool::DeleteModelObjects() {
  // Disc threads use the driver interface, the event log and the file system
  // commands: they end first.
  delete fCDModifier;
  fCDModifier = nullptr;
  // Every helper thread of both lists ends before either list goes: a disk thread
  // finishes its volume's operation through the volume list, and the last thread
  // of a barrier may belong to either.
  if (fDiskList) fDiskList->CancelAllDisks();
  if (fVolumeList) fVolumeList->CancelAllVolumes();
  if (fDiskList) fDiskList->CancelAllDisks();
  delete fDiskList;
  fDiskList = nullptr;
  delete fVolumeList;
  fVolumeList = nullptr;
  // Disks' conversion threads and the volume list's mounts reach the restorer: it
  // goes once both lists are gone.
  fServices.bootPath = nullptr;
  delete fBootPathRestorer;
  fBootPathRestorer = nullptr;
  fBootVolumes.reset();
  delete fEventLog;
  fEventLog = nullptr;
  fFileSystem.reset();
  delete fDriverInterface;
  fDriverInterface = nullptr;
}

OSErr TMVToolTool::DoWork() {
  if (fSelfRepairDone) return noErr;
  if (fBinaryFlag.ReturnFlag()) return RunBinaryWorkLoop();
  if (fFirstWord.WasFound() && std::strcmp(fFirstWord.ReturnValue(), "driverinstall") == 0) {
    if (fSecondWord.WasFound() && fDriverInterface != nullptr) {
      DriverPrefsRec prefs;
      SetPreferencesToDefaults(&prefs);
      prefs.mirrorSecondaryTimeout = 120;
      // The one-shot installation reports nothing: its result is not the tool's.
      (void)fDriverInterface->InstallDriver(&prefs, "/tmp", 0, ReturnPathname());
    }
    return noErr;
  }
  return RunAsciiWorkLoop();
}

MVUID TMVToolTool::GetNewMVUID() { return ::GetNewMVUID(); }

void TMVToolTool::LockDiskArbMutex() {
  if (fDiskArbMutexReady) pthread_mutex_lock(&fDiskArbMutex);
}

bool TMVToolTool::TryLockDiskArbMutex() {
  return fDiskArbMutexReady && pthread_mutex_trylock(&fDiskArbMutex) == 0;
}

void TMVToolTool::UnlockDiskArbMutex() {
  if (fDiskArbMutexReady) pthread_mutex_unlock(&fDiskArbMutex);
}

Boolean TMVToolTool::Authorize(const platform::AuthorizationExternalForm& form) {
  return platform::GetHost().authority().HoldsRight(form, platform::kRightAdmin, fToolPathname);
}

OSErr TMVToolTool::HandleSetPathnameCommand(const char* path) {
  if (path == nullptr || *path == '\0') return paramErr;
  std::string directory = path;
  // The directory must end in "/"; one that does not is completed rather than
  // glued to the program names.
  if (directory.back() != '/') directory += '/';
  if (directory.size() + std::strlen(kActionProgramName) > kMaxPathLength) return paramErr;
  {
    std::lock_guard<std::mutex> lock(fPathnameMutex);
    fPathname = directory;
  }
  fActionPathname = directory + kActionProgramName;
  return noErr;
}

std::string TMVToolTool::ToolFolderCopy() const {
  std::lock_guard<std::mutex> lock(fPathnameMutex);
  return fPathname;
}

OSErr TMVToolTool::HandleTestCommand(const void* data, uint32_t len, uint32_t* replyLen) {
  OSErr result = CheckBufferSize(&fReply, len);
  if (result != noErr) return result;
  if (len > 0) std::memcpy(fReply.buffer, data, len);
  *replyLen = len;
  return noErr;
}
