#include "tool/volumes/file_system_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "common/run_tool.h"
#include "common/small_file.h"
#include "framework/num_version_text.h"
#include "platform/host.h"
#include "platform/plist.h"

namespace {

constexpr char kNewfsHfs[] = "/sbin/newfs_hfs";
constexpr char kNewfs[] = "/sbin/newfs";
constexpr char kDiskutil[] = "/usr/sbin/diskutil";
constexpr char kVsdbutil[] = "/usr/sbin/vsdbutil";
constexpr char kRm[] = "/bin/rm";
constexpr char kActionArgumentZero[] = "MirovaneAction";
// The BSD name field, terminator included.
constexpr size_t kBsdNameFieldSize = 16;
// The longest version text that is converted.
constexpr size_t kMaxVersionTextLength = 15;

// Formats of VolumeFormat: HFS Plus, case-sensitive HFS Plus, UFS.
constexpr uint32_t kFormatHfsPlus = 0;
constexpr uint32_t kFormatHfsPlusCaseSensitive = 1;
constexpr uint32_t kFormatUfs = 2;

bool IsEmpty(const char* text) { return text == nullptr || text[0] == '\0'; }

// Runs a command with its standard output drained and dropped; true for a normal
// exit with status 0.
bool RunDrained(ToolCommand command) {
  command.discard_output = true;
  return RunTool(command).succeeded();
}

// The host path of a machine path: empty (refused) unless the path is absolute and
// stays inside the machine. An empty path would otherwise become a relative one.
std::string ResolveVolumePath(const char* machinePath) {
  if (IsEmpty(machinePath) || machinePath[0] != '/') return std::string();
  return platform::GetHost().paths().Resolve(machinePath);
}

void CloseQuietly(int fd) {
  if (fd >= 0) (void)::close(fd);  // a descriptor opened for reading: nothing to lose
}

// Opens the folder `name` inside `parent` without following a link. -1 when it is
// not a real folder.
int OpenFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Whether `bsdName` can name a medium: not empty, fits the 16-byte BSD name field
// with its terminator (so a device path is never cut short into another device's),
// and holds no '/'.
bool IsUsableBsdName(const char* bsdName) {
  if (IsEmpty(bsdName)) return false;
  const size_t length = std::strlen(bsdName);
  return length < kBsdNameFieldSize && std::strchr(bsdName, '/') == nullptr;
}

// The host path of a folder the helpers act on, without trailing '/' (so that a
// link there is seen as a link); empty when refused.
std::string ResolveFolder(const char* machinePath) {
  std::string hostPath = ResolveVolumePath(machinePath);
  while (hostPath.size() > 1 && hostPath.back() == '/') hostPath.pop_back();
  return hostPath;
}

}  // namespace

TSystemFileSystemCommands::TSystemFileSystemCommands(FileSystemCommandsSetup setup)
    : fSetup(std::move(setup)) {}

bool TSystemFileSystemCommands::CreateFileSystem(const char* bsdName, const char* volumeName,
                                                 uint32_t format, Boolean journaled,
                                                 uint32_t /*optimization*/) {
  if (!IsUsableBsdName(bsdName) || volumeName == nullptr) return false;
  const std::string device = std::string("/dev/r") + bsdName;
  std::vector<std::string> argv;
  const char* program = kNewfsHfs;
  switch (format) {
    case kFormatHfsPlus:
      argv = journaled ? std::vector<std::string>{"newfs_hfs", "-J", "8MB", "-v", volumeName, device}
                       : std::vector<std::string>{"newfs_hfs", "-v", volumeName, device};
      break;
    case kFormatHfsPlusCaseSensitive:
      argv = journaled ? std::vector<std::string>{"newfs_hfs", "-J", "-s", "-v", volumeName, device}
                       : std::vector<std::string>{"newfs_hfs", "-s", "-v", volumeName, device};
      break;
    case kFormatUfs:
      program = kNewfs;
      argv = {"newfs", "-v", volumeName, device};
      break;
    default:
      return false;  // no tool makes this format
  }
  return RunDrained(MachineToolCommand(program, std::move(argv)));
}

bool TSystemFileSystemCommands::RunActionProgram(std::vector<std::string> arguments,
                                                 bool holdDiskArbitration) {
  const std::string path = fSetup.actionProgramPath ? fSetup.actionProgramPath() : std::string();
  if (path.empty()) return false;
  if (holdDiskArbitration && (!fSetup.lockDiskArbitration || !fSetup.unlockDiskArbitration)) {
    return false;
  }
  ToolCommand command;
  command.path = path;  // a host path: the tool's own folder
  command.argv.push_back(kActionArgumentZero);
  for (std::string& a : arguments) command.argv.push_back(std::move(a));
  if (holdDiskArbitration) fSetup.lockDiskArbitration();
  const bool done = RunDrained(std::move(command));
  if (holdDiskArbitration) fSetup.unlockDiskArbitration();
  return done;
}

bool TSystemFileSystemCommands::MountVolume(const char* bsdName) {
  if (!IsUsableBsdName(bsdName)) return false;
  return RunActionProgram({"-m", bsdName}, true);
}

bool TSystemFileSystemCommands::UnmountVolume(const char* bsdName) {
  if (!IsUsableBsdName(bsdName)) return false;
  return RunActionProgram({"-u", bsdName}, true);
}

bool TSystemFileSystemCommands::RenameVolume(const char* bsdName, const char* newName) {
  if (!IsUsableBsdName(bsdName) || newName == nullptr) return false;
  return RunActionProgram({"-r", bsdName, newName}, false);
}

bool TSystemFileSystemCommands::RunJournalingCommand(const char* verb, const char* mountPoint) {
  if (ResolveVolumePath(mountPoint).empty()) return false;
  ToolCommand command = MachineToolCommand(kDiskutil, {"diskutil", verb, mountPoint});
  command.as_root = true;
  return RunDrained(std::move(command));
}

bool TSystemFileSystemCommands::EnableJournaling(const char* mountPoint) {
  return RunJournalingCommand("enableJournal", mountPoint);
}

bool TSystemFileSystemCommands::DisableJournaling(const char* mountPoint) {
  return RunJournalingCommand("disableJournal", mountPoint);
}

bool TSystemFileSystemCommands::EnableOwnershipAndPermissions(const char* path) {
  if (ResolveVolumePath(path).empty()) return false;
  ToolCommand command = MachineToolCommand(kVsdbutil, {"vsdbutil", "-a", path});
  command.as_root = true;
  return RunDrained(std::move(command));
}

bool TSystemFileSystemCommands::RemoveDirectory(const char* path) {
  // The machine's rm takes the machine path; it is never given the whole machine.
  const std::string hostPath = ResolveFolder(path);
  if (hostPath.empty() || hostPath == platform::GetHost().paths().MachineRoot()) return false;
  return RunDrained(MachineToolCommand(kRm, {"rm", "-rf", path}));
}

bool TSystemFileSystemCommands::ChangeVolumeOwnership(const char* bsdName) {
  if (!IsUsableBsdName(bsdName) || !fSetup.mountPointOf) return false;
  std::string mountPoint;
  for (int tries = 1; mountPoint.empty() && tries <= kOwnershipMountPointTries; ++tries) {
    mountPoint = fSetup.mountPointOf(bsdName);
    if (mountPoint.empty() && tries < kOwnershipMountPointTries) platform::GetHost().clock().Sleep(1);
  }
  // The folder itself, never what a link there points to.
  const std::string hostPath = ResolveFolder(mountPoint.c_str());
  if (hostPath.empty()) return false;
  const int fd = ::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool changed = ::fchown(fd, fSetup.ownerUser, fSetup.ownerGroup) == 0;
  CloseQuietly(fd);
  return changed;
}

NumVersion TSystemFileSystemCommands::ReturnSystemVersionOnVolume(const char* mountPoint) {
  NumVersion version{};
  const std::string volume = ResolveFolder(mountPoint);
  if (volume.empty()) return version;
  // Folder by folder, so that no link leads out of the volume.
  int folder = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  for (const char* name : {"System", "Library", "CoreServices"}) {
    if (folder < 0) break;
    const int next = OpenFolderAt(folder, name);
    CloseQuietly(folder);
    folder = next;
  }
  if (folder < 0) return version;
  std::string text;
  SmallFile read = ReadSmallFileAt(folder, "SystemVersion.plist", kMaxVersionFileSize, &text);
  if (read == SmallFile::kMissing) read = ReadSmallFileAt(folder, "ServerVersion.plist", kMaxVersionFileSize, &text);
  CloseQuietly(folder);
  if (read != SmallFile::kRead) return version;

  const std::optional<platform::Property> plist = platform::ParseXmlPropertyList(text);
  const platform::Property* product = plist ? plist->Find("ProductVersion") : nullptr;
  const std::string* productText = product != nullptr ? product->AsString() : nullptr;
  if (productText == nullptr) return version;
  const std::string shortened = productText->substr(0, kMaxVersionTextLength);
  NumVersion parsed{};
  if (ConvertStringToNumVersion(shortened.c_str(), &parsed)) version = parsed;
  return version;
}
