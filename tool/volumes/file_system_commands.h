#pragma once
// The file system commands over the system tools and the action program: formatting
// (newfs_hfs, newfs), mounting, unmounting and renaming (MirovaneAction), journaling
// (diskutil), ownership and permissions (chown, vsdbutil), removing folders (rm), and
// the system version on a mounted volume.
//
// Each step runs one command as a child and counts only when the child exits
// normally with status 0. Every child's standard output is a pipe of its own that
// is drained and dropped, never the tool's: under -b the tool's standard output is
// the application's channel.
//
// Paths handed in are machine paths ("/Volumes/X/"). The machine's tools (newfs_hfs,
// newfs, diskutil, vsdbutil, rm) take them as they are; files are read and owners
// changed here through the resolved path.
//
// Ownership and threads: the object owns copies of the functions it was given and
// nothing else; it keeps no state between calls, so any thread may call it at any
// time. Mount and unmount hold the tool's Disk Arbitration mutex (through the given
// lock functions) from before the child starts until it was waited for; the
// functions given must be callable from any thread.

#include <sys/types.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "framework/mac_types.h"
#include "tool/disks/disk_seams.h"

// What the commands need of the tool, handed in at construction.
struct FileSystemCommandsSetup {
  // The action program's host path ("" while unknown: mount, unmount and rename
  // then fail without running anything). Asked at each use: the tool's folder may
  // change.
  std::function<std::string()> actionProgramPath;
  // The tool's Disk Arbitration mutex.
  std::function<void()> lockDiskArbitration;
  std::function<void()> unlockDiskArbitration;
  // The mount point of the volume with this BSD name ("" when none), as the volume
  // list knows it.
  std::function<std::string(const char* bsdName)> mountPointOf;
  // Who a volume is given to by ChangeVolumeOwnership.
  uid_t ownerUser = ::getuid();
  gid_t ownerGroup = ::getgid();
};

// How often ChangeVolumeOwnership asks for the mount point, one machine second apart.
inline constexpr int kOwnershipMountPointTries = 15;
// The largest version file ReturnSystemVersionOnVolume reads.
inline constexpr size_t kMaxVersionFileSize = 64 * 1024;

class TSystemFileSystemCommands : public TFileSystemCommands {
 public:
  explicit TSystemFileSystemCommands(FileSystemCommandsSetup setup);

  // Formats 0 (HFS Plus) and 1 (case-sensitive HFS Plus) with newfs_hfs, 2 (UFS)
  // with newfs; any other format fails without running anything. The optimization
  // is not used.
  bool CreateFileSystem(const char* bsdName, const char* volumeName, uint32_t format,
                        Boolean journaled, uint32_t optimization) override;
  bool MountVolume(const char* bsdName) override;
  bool UnmountVolume(const char* bsdName) override;
  bool RenameVolume(const char* bsdName, const char* newName) override;
  bool EnableJournaling(const char* mountPoint) override;
  bool DisableJournaling(const char* mountPoint) override;
  bool ChangeVolumeOwnership(const char* bsdName) override;
  bool RemoveDirectory(const char* path) override;
  NumVersion ReturnSystemVersionOnVolume(const char* mountPoint) override;
  // Makes the volume at `path` honour ownership and permissions (vsdbutil -a).
  bool EnableOwnershipAndPermissions(const char* path);

 private:
  // Runs the action program with `arguments` after argument zero.
  bool RunActionProgram(std::vector<std::string> arguments, bool holdDiskArbitration);
  bool RunJournalingCommand(const char* verb, const char* mountPoint);

  FileSystemCommandsSetup fSetup;
};
