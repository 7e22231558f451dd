// The ps stand-in: the processes of this machine only, so that a lookup by name never
// finds (and a program never signals) a process of another machine on the same host.
// A process is the machine's when it is the daemon that holds the root's lock or one
// of its descendants (the startup items and what they start), or when its environment
// names this machine root (programs run on the machine from outside, as tests and the
// control side run them).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/host.h"
#include "platform/sim/machine_connection.h"
#include "sim/tools/tools.h"

namespace sim::tools {
namespace {

struct ProcessEntry {
  pid_t pid = 0;
  pid_t parent = 0;
  char state = '?';
  unsigned long long ticks = 0;  // user and system time
  std::string name;              // from stat, for a process without a command line
  std::string command;           // its arguments, separated by spaces
  std::string machine;           // MIROVANE_MACHINE of its environment, when readable
};

std::string ReadAll(const std::string& path, size_t limit) {
  std::ifstream in(path, std::ios::binary);
  std::string text(limit, '\0');
  in.read(text.data(), static_cast<std::streamsize>(limit));
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::optional<ProcessEntry> ReadProcess(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid);
  const std::string stat = ReadAll(folder + "/stat", 4096);
  // "pid (name) state parent ... utime(14) stime(15)": the name may hold anything.
  const size_t open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry p;
  p.pid = pid;
  p.name = stat.substr(open + 1, close - open - 1);
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  unsigned long long field = 0, utime = 0, stime = 0;
  if (!(rest >> state >> p.parent)) return std::nullopt;
  for (int i = 5; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = field;
    if (i == 15) stime = field;
  }
  p.state = state.empty() ? '?' : state[0];
  p.ticks = utime + stime;
  std::string args = ReadAll(folder + "/cmdline", 4096);
  while (!args.empty() && args.back() == '\0') args.pop_back();
  for (char& c : args) c = c == '\0' ? ' ' : c;
  p.command = args;
  const std::string environment = ReadAll(folder + "/environ", 1 << 16);
  constexpr std::string_view kKey = "MIROVANE_MACHINE=";
  for (size_t at = 0; at < environment.size();) {
    size_t end = environment.find('\0', at);
    if (end == std::string::npos) end = environment.size();
    std::string_view entry(environment.data() + at, end - at);
    if (entry.starts_with(kKey)) p.machine = WithoutTrailingSlashes(std::string(entry.substr(kKey.size())));
    at = end + 1;
  }
  return p;
}

std::vector<ProcessEntry> AllProcesses() {
  std::vector<ProcessEntry> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (end == entry->d_name || *end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    if (auto p = ReadProcess(static_cast<pid_t>(pid))) out.push_back(std::move(*p));
  }
  ::closedir(proc);
  return out;
}

bool OptionsOk(const std::vector<std::string>& argv) {
  for (size_t i = 1; i < argv.size(); ++i) {
    const std::string& a = argv[i];
    const size_t from = !a.empty() && a[0] == '-' ? 1 : 0;
    if (a.size() <= from) return false;
    for (size_t j = from; j < a.size(); ++j) {
      if (!std::isalpha(static_cast<unsigned char>(a[j]))) return false;
    }
  }
  return true;
}

}  // namespace

int Ps(const ToolCall& call) {
  if (!OptionsOk(call.argv)) {
    call.err << "usage: ps [axww]\n";
    return kExitUsage;
  }
  const std::string root = WithoutTrailingSlashes(platform::GetHost().paths().MachineRoot());
  if (root.empty()) {
    call.err << "ps: no machine\n";
    return kExitFailure;
  }
  const std::vector<ProcessEntry> all = AllProcesses();
  std::set<pid_t> ours;
  if (const pid_t daemon = platform::MachineRootOwner(root); daemon > 0) {
    std::multimap<pid_t, pid_t> children;
    for (const ProcessEntry& p : all) children.emplace(p.parent, p.pid);
    std::vector<pid_t> todo = {daemon};
    while (!todo.empty()) {
      const pid_t next = todo.back();
      todo.pop_back();
      if (!ours.insert(next).second) continue;
      auto [first, last] = children.equal_range(next);
      for (auto it = first; it != last; ++it) todo.push_back(it->second);
    }
  }
  const long ticks_per_second = std::max(1L, ::sysconf(_SC_CLK_TCK));
  call.out << "  PID   TT  STAT      TIME COMMAND\n";
  for (const ProcessEntry& p : all) {
    if (ours.count(p.pid) == 0 && p.machine != root) continue;
    const unsigned long long hundredths = p.ticks * 100 / static_cast<unsigned long long>(ticks_per_second);
    char line[96];
    std::snprintf(line, sizeof line, "%5d   ??  %-4c %3llu:%02llu.%02llu ", static_cast<int>(p.pid), p.state,
                  hundredths / 6000, hundredths / 100 % 60, hundredths % 100);
    call.out << line << (p.command.empty() ? "(" + p.name + ")" : p.command) << "\n";
  }
  return kExitSuccess;
}

}  // namespace sim::tools
