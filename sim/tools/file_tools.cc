#include "sim/tools/file_tools.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <cstring>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/child_process.h"
#include "platform/host.h"

namespace sim::tools {
namespace {

enum class Follow {
  kParentOnly,  // the operand itself is acted on, not what a link there names
  kOperand,     // a link at the operand is followed by the tool
};

struct FileToolSpec {
  const char* name;
  int leading_words;  // operands before the paths that are not paths (mode, owner)
  int min_paths;
  // The option letters taken: none of them takes an argument, so no path can come in
  // through an option (--target-directory=, -r FILE, ...).
  const char* options;
};

constexpr FileToolSpec kSpecs[] = {
    {"cp", 0, 2, "fpPrR"}, {"mv", 0, 2, "f"},      {"rm", 0, 1, "frR"},
    {"chmod", 1, 1, "fR"}, {"chown", 1, 1, "fhR"}, {"touch", 0, 1, ""},
};

bool AreOptionsTaken(const std::string& word, const char* taken) {
  for (size_t i = 1; i < word.size(); ++i) {
    if (std::strchr(taken, word[i]) == nullptr) return false;
  }
  return true;
}


std::string BaseName(std::string_view path) {
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The canonical host path of `host_path`, or empty when it cannot be found.
std::string Canonical(const std::string& host_path) {
  char buffer[PATH_MAX];
  if (::realpath(host_path.c_str(), buffer) == nullptr) return {};
  return buffer;
}

bool IsWithin(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::string ParentOf(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : p.substr(0, slash);
}

// Whether the host path stays inside the (canonical) root: its folder always, and
// the operand itself when the tool follows a link there. Missing files are fine.
bool StaysInside(const std::string& host_path, const std::string& root, Follow follow) {
  const std::string parent = Canonical(ParentOf(host_path));
  if (parent.empty()) return true;  // no folder: the tool fails by itself
  if (!IsWithin(parent, root)) return false;
  if (follow == Follow::kParentOnly) return true;
  struct stat st {};
  if (::lstat(host_path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return true;
  const std::string target = Canonical(host_path);
  return target.empty() || IsWithin(target, root);
}

// Links below `folder` (the destination cp copies into) that lead out of the root:
// cp writes through a link it finds there. Bounded in depth and count.
bool HoldsLinkLeavingRoot(const std::string& folder, const std::string& root) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, std::filesystem::directory_options::none, ec);
  size_t seen = 0;
  for (; !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (++seen > 100000 || it.depth() > 64) return true;  // too much to vouch for
    if (!it->is_symlink(ec)) continue;
    const std::string target = Canonical(it->path().string());
    if (!target.empty() && !IsWithin(target, root)) return true;
  }
  return false;
}

// The host's own tool of that name.
std::string HostTool(const std::string& name) {
  for (const char* folder : {"/bin/", "/usr/bin/", "/usr/sbin/", "/sbin/"}) {
    const std::string candidate = folder + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

int RunHostTool(const std::string& name, std::vector<std::string> argv, std::ostream& err) {
  platform::ChildSpec spec;
  spec.path = HostTool(name);
  if (spec.path.empty()) {
    err << name << ": not available on this machine\n";
    return kExitFailure;
  }
  spec.argv = std::move(argv);
  const pid_t pid = platform::SpawnChild(spec);
  if (pid < 0) {
    err << name << ": cannot start\n";
    return kExitFailure;
  }
  const platform::ChildResult result = platform::WaitForChild(pid);
  return result.outcome == platform::ChildOutcome::kExited ? result.exit_code : kExitFailure;
}

}  // namespace

int FileTool(const ToolCall& call) {
  if (call.argv.empty()) return kExitUsage;
  const std::string name = BaseName(call.argv[0]);
  const FileToolSpec* spec = nullptr;
  for (const FileToolSpec& s : kSpecs) {
    if (name == s.name) spec = &s;
  }
  if (spec == nullptr) {
    call.err << name << ": not a file tool of this machine\n";
    return kExitUsage;
  }
  // Options come first, as the system's tools take them; "--" ends them.
  std::vector<std::string> options;
  size_t i = 1;
  for (; i < call.argv.size(); ++i) {
    const std::string& word = call.argv[i];
    if (word == "--") {
      ++i;
      break;
    }
    if (word.size() < 2 || word[0] != '-') break;
    if (word[1] == '-' || !AreOptionsTaken(word, spec->options)) {
      call.err << name << ": " << word << ": not an option this machine's " << name << " takes\n";
      return kExitUsage;
    }
    options.push_back(word);
  }
  std::vector<std::string> words;
  for (int n = 0; n < spec->leading_words && i < call.argv.size(); ++n) words.push_back(call.argv[i++]);
  const std::vector<std::string> paths(call.argv.begin() + static_cast<ptrdiff_t>(i), call.argv.end());
  if (static_cast<int>(words.size()) < spec->leading_words ||
      static_cast<int>(paths.size()) < spec->min_paths) {
    call.err << "usage: " << name << " [options] " << (spec->leading_words ? "what " : "") << "path...\n";
    return kExitUsage;
  }

  const std::string root = Canonical(platform::GetHost().paths().MachineRoot());
  if (root.empty()) {
    call.err << name << ": no machine root\n";
    return kExitFailure;
  }
  std::vector<std::string> host_paths;
  for (size_t k = 0; k < paths.size(); ++k) {
    const std::string& path = paths[k];
    // rm and mv act on a link itself; mv's destination and every other operand are
    // followed when they are links.
    const bool last = k + 1 == paths.size();
    const Follow follow =
        name == "rm" || (name == "mv" && !last) ? Follow::kParentOnly : Follow::kOperand;
    const std::string host = path.empty() || path[0] != '/' ? std::string() : HostPath(path);
    if (host.empty() || !StaysInside(host, root, follow)) {
      call.err << name << ": " << path << ": not a path of this machine\n";
      return kExitFailure;
    }
    host_paths.push_back(host);
  }

  if (name == "cp") {
    struct stat st {};
    const std::string& destination = host_paths.back();
    if (::stat(destination.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && HoldsLinkLeavingRoot(destination, root)) {
      call.err << "cp: " << paths.back() << ": holds a link out of this machine\n";
      return kExitFailure;
    }
  }

  if (name == "chown" && ::geteuid() != 0) {
    for (size_t k = 0; k < host_paths.size(); ++k) {
      struct stat st {};
      if (::lstat(host_paths[k].c_str(), &st) != 0) {
        call.err << "chown: " << paths[k] << ": No such file or directory\n";
        return kExitFailure;
      }
    }
    std::error_code ignored;  // a folder that cannot be made fails the append below
    std::filesystem::create_directories(ParentOf(HostPath(kOwnerRecord)), ignored);
    bool recursive = false;
    for (const std::string& o : options) recursive = recursive || o.find('R') != std::string::npos;
    for (const std::string& path : paths) {
      if (!AppendMachineLog(kOwnerRecord, words[0] + "\t" + path + (recursive ? "\t-R" : ""))) {
        call.err << "chown: cannot record the owner of " << path << "\n";
        return kExitFailure;
      }
    }
    return kExitSuccess;
  }

  std::vector<std::string> argv = {name};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.push_back("--");
  argv.insert(argv.end(), words.begin(), words.end());
  argv.insert(argv.end(), host_paths.begin(), host_paths.end());
  return RunHostTool(name, std::move(argv), call.err);
}

}  // namespace sim::tools
