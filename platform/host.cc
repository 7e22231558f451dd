/*
 * Keeps one process-wide installed host pointer and falls back to the default host when none is
 * installed; machine paths are checked by stat after resolving them.
 */
#include "platform/host.h"

#include <sys/stat.h>

namespace platform {
namespace {
Host* g_installed = nullptr;
}  // namespace

Host& GetHost() { return g_installed != nullptr ? *g_installed : DefaultHost(); }

Host* InstallHost(Host* host) {
  Host* previous = g_installed;
  g_installed = host;
  return previous;
}

bool MachinePathExists(Host& host, std::string_view machine_path) {
  const std::string path = host.paths().Resolve(machine_path);
  struct stat info;
  return !path.empty() && ::stat(path.c_str(), &info) == 0;
}

}  // namespace platform
