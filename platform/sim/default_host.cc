// The default host of the simulated machine: the machine named by MIROVANE_MACHINE,
// its clock run at MIROVANE_TIME_SCALE. Machine services are answered by the
// machine's daemon; while no daemon runs they fail as a missing service would.

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/host.h"
#include "platform/sim/machine_host.h"
#include "platform/sim/scaled_clock.h"

namespace platform {

Host& DefaultHost() {
  // Never destroyed: services may be used from exit paths and signal handlers.
  static MachineHost* host = [] {
    const char* root = std::getenv("MIROVANE_MACHINE");
    return new MachineHost(root != nullptr ? root : "", ScaledClock::ScaleFromEnvironment());
  }();
  return *host;
}

int CheckMachine(std::string* why) {
  const char* root = std::getenv("MIROVANE_MACHINE");
  if (root == nullptr || *root == '\0') {
    *why = "no machine: MIROVANE_MACHINE is not set";
    return EINVAL;
  }
  MachinePaths paths(root);
  if (paths.MachineRoot().empty()) {
    *why = std::string("MIROVANE_MACHINE (") + root +
           ") is not a machine root: it must be an absolute folder other than /, without ..";
    return EINVAL;
  }
  struct stat st {};
  if (::stat(root, &st) != 0 || !S_ISDIR(st.st_mode)) {
    *why = std::string("no machine at ") + root + ": not a folder";
    return ENOENT;
  }
  return 0;
}

bool RequireMachine(const char* program) {
  std::string why;
  if (CheckMachine(&why) == 0) return true;
  std::fprintf(stderr, "%s: %s\n", program, why.c_str());
  return false;
}

}  // namespace platform
