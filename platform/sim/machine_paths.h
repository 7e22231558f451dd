#pragma once
// Paths of the simulated machine: absolute machine paths live under the machine root
// named by MIROVANE_MACHINE, and nothing outside it is ever reached. Without a root
// (unset, empty, relative or the host's own "/", however spelt: "//", "/.", "/./")
// and for a path with a ".." component, Resolve gives the empty path, which every
// file call refuses.

#include <string>

#include "platform/paths.h"

namespace platform {

class MachinePaths : public Paths {
 public:
  // `root` without a trailing '/'; an empty or relative root, or one naming "/", is no root.
  explicit MachinePaths(std::string root);
  // The root from MIROVANE_MACHINE (no root when unset).
  static MachinePaths FromEnvironment();

  std::string Resolve(std::string_view machine_path) override;
  std::string MachineRoot() override { return root_; }
  // Read-only when the host's file system is, or when the path lies on the machine's
  // startup volume (outside /Volumes/) and the switch RootReadOnlyPath is set.
  bool IsReadOnly(std::string_view machine_path) override;

 private:
  std::string root_;
};

// Whether `path` has a ".." component, which could lead out of the root.
bool LeavesItsFolder(std::string_view path);

}  // namespace platform
