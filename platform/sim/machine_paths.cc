/*
 * Maps machine paths onto the host under one root folder. The constructor strips trailing slashes
 * and clears a root that is empty, relative, names "/" or has a ".." component; Resolve then
 * refuses every absolute path. IsReadOnly resolves first, then asks the host file system and the
 * root-read-only switch file.
 */
#include "platform/sim/machine_paths.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdlib>

#include "platform/sim/machine_protocol.h"

namespace platform {

bool LeavesItsFolder(std::string_view path) {
  size_t start = 0;
  // Only an exact ".." component counts; "a..b" passes.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

namespace {

// Whether `path` names the host's own "/": it has no component but "." (or none).
bool NamesTheHostRoot(std::string_view path) {
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view component = path.substr(start, end - start);
    if (!component.empty() && component != ".") return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

MachinePaths::MachinePaths(std::string root) : root_(std::move(root)) {
  while (root_.size() > 1 && root_.back() == '/') root_.pop_back();
  if (root_.empty() || root_.front() != '/' || NamesTheHostRoot(root_) || LeavesItsFolder(root_)) root_.clear();
}

MachinePaths MachinePaths::FromEnvironment() {
  const char* root = std::getenv("MIROVANE_MACHINE");
  return MachinePaths(root != nullptr ? root : "");
}

std::string MachinePaths::Resolve(std::string_view machine_path) {
  if (machine_path.empty() || machine_path.front() != '/') return std::string(machine_path);
  if (root_.empty() || LeavesItsFolder(machine_path)) return std::string();
  return root_ + std::string(machine_path);
}

bool MachinePaths::IsReadOnly(std::string_view machine_path) {
  const std::string host = Resolve(machine_path);
  // Refused paths and empty input both resolve to empty, which is tested first so that front() is
  // never read on an empty path; relative paths are never read-only.
  if (host.empty() || machine_path.front() != '/') return false;
  struct statvfs fs {};
  if (::statvfs(host.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0) return true;
  // Only paths with something after "/Volumes/" count as lying on a mounted volume; all others are
  // subject to the startup volume's switch.
  const bool onVolume = machine_path.size() > 9 && machine_path.substr(0, 9) == "/Volumes/";
  struct stat st {};
  return !onVolume && ::stat(machine::RootReadOnlyPath(root_).c_str(), &st) == 0;
}

}  // namespace platform
