#pragma once
// File references on the simulated machine. The daemon names every mounted volume
// with an identity taken from its file system (its kind and the fingerprint of its
// header: what a later format changes and a conversion keeps), listed with the
// machine's volumes; a reference is that identity and the folder's place below the
// volume's mount point. Folders are looked at under the machine root, never through
// a link. Thread-safe.

#include <string>
#include <string_view>
#include <vector>

#include "platform/file_references.h"
#include "platform/sim/machine_connection.h"
#include "platform/sim/machine_paths.h"

namespace platform {

class MachineFileReferences : public FileReferences {
 public:
  MachineFileReferences(MachineConnection& connection, MachinePaths& paths)
      : connection_(connection), paths_(paths) {}
  int MakeReference(std::string_view machine_path, FileReference* out) override;
  int ResolveAlias(const FileAlias& alias, FileReference* out) override;

 private:
  struct MountedVolume {
    std::string mount_point;
    std::string identity;
  };
  // The mounted volumes; 0 or the connection's error.
  int ListMounted(std::vector<MountedVolume>* out);
  // Whether `relative` below the machine path `mount_point` is a folder reached
  // without any link.
  bool IsRealFolder(const std::string& mount_point, const std::string& relative);

  MachineConnection& connection_;
  MachinePaths& paths_;
};

// Splits a machine path into its components; false for a path that is not absolute or
// has "." or ".." components (empty components, from doubled or trailing '/', drop).
bool SplitMachinePath(std::string_view path, std::vector<std::string>* components);

}  // namespace platform
