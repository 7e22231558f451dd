/*
 * Builds the installation tests' world on a fake host. It has a tool folder holding a source
 * bundle written by a Python plistlib script, and a log to which every replaced system tool
 * appends a normalised line. Shell wrappers run the host's file tools on paths moved under the
 * machine root, ps is scripted, and a sleeping child process stands in for kextd. Python also
 * summarises property lists into sorted key-path lines for comparison.
 */
#include "tool/driver/testing/install_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <sstream>

#include "common/testing/script.h"
#include "platform/child_process.h"

namespace driver_testing {

using common_testing::ShellQuote;
using common_testing::WriteShellScript;

const char kSourceBundleInfo[] = R"({
  'CFBundleIdentifier': 'com.mirovane.driver.Mirovane',
  'CFBundleVersion': '3.2',
  'CFBundleExecutable': 'Mirovane',
  'OSBundleLibraries': {'com.apple.iokit.IOStorageFamily': '1.1'},
  'Checksums': [1, 'two', True],
  'Signature': b'\x00\x01\xfe',
  'IOKitPersonalities': {
    'Mirovane_Boot_Status': {'IOClass': 'com_mirovane_driver_Mirovane', 'IOProbeScore': 1000},
    'Mirovane_Status': {'IOClass': 'com_mirovane_driver_Mirovane', 'IOProbeScore': 500},
  },
})";

namespace {

constexpr char kWriteBundle[] = R"(
import os, plistlib, sys
bundle, info = sys.argv[1], eval(sys.argv[2])
os.makedirs(bundle + '/Contents/MacOS', exist_ok=True)
with open(bundle + '/Contents/Info.plist', 'wb') as f:
    plistlib.dump(info, f)
with open(bundle + '/Contents/MacOS/Mirovane', 'w') as f:
    f.write('driver')
)";

// bool is tested before int because Python's bool is a subclass of int. Lists are not descended
// into and print in their str form, bytes print as hex, and sorting makes the output independent
// of key order.
constexpr char kSummarise[] = R"(
import plistlib, sys
def walk(path, value, out):
    if isinstance(value, dict):
        for key in value:
            walk(path + [key], value[key], out)
        return
    if isinstance(value, bool): kind = 'bool'
    elif isinstance(value, int): kind = 'int'
    elif isinstance(value, str): kind = 'str'
    elif isinstance(value, bytes): kind, value = 'data', value.hex()
    elif isinstance(value, list): kind = 'array'
    else: kind = type(value).__name__
    out.append('/'.join(path) + ' ' + kind + ' ' + str(value))
with open(sys.argv[1], 'rb') as f:
    top = plistlib.load(f)
out = []
walk([], top, out)
print('\n'.join(sorted(out)))
)";

}  // namespace

InstallTest::InstallTest() {
  host_.SetDriverClients(&clients_);
  tool_folder_ = tool_dir_.path() + "/";
  log_ = tool_dir_.Sub("calls.log");
  // The fake host makes the machine's /tmp, /Volumes and extensions folder.
  EXPECT_TRUE(Exists(HostPath("/System/Library/Extensions")));
  EXPECT_TRUE(Exists(HostPath("/tmp")));
  // Writes the source bundle into the tool folder, so tool_folder_ must already be set here.
  WriteBundle("", kSourceBundleInfo);
  // The machine's file tools take machine paths: every absolute argument is placed
  // under the root before the host's tool runs.
  to_host_ = "for a do shift; case \"$a\" in /*) set -- \"$@\" " +
                              ShellQuote(host_.root()) + "\"$a\";; *) set -- \"$@\" \"$a\";; esac; done\n";
  // The loop rotates the argument list: each original argument is shifted off and appended back,
  // prefixed with the root when absolute. So "cp /tmp/a b" runs as cp <root>/tmp/a b, with b
  // untouched.
  const std::string& to_host = to_host_;
  const struct {
    const char* path;
    const char* name;
    std::string body;
  } tools[] = {
      {"/bin/cp", "cp", to_host + "exec /bin/cp \"$@\""},
      {"/bin/mv", "mv", to_host + "exec /bin/mv \"$@\""},
      {"/bin/rm", "rm", to_host + "exec /bin/rm \"$@\""},
      {"/bin/chmod", "chmod", to_host + "exec /bin/chmod \"$@\""},
      {"/usr/bin/touch", "touch", to_host + "exec /usr/bin/touch \"$@\""},
      {"/usr/sbin/chown", "chown", "exit 0"},
      {"/usr/sbin/vsdbutil", "vsdbutil", "exit 0"},
  };
  // chown and vsdbutil only log and exit 0; the other five log and then exec the host's tool on
  // rewritten paths.
  for (const auto& tool : tools) ReplaceTool(tool.path, tool.name, tool.body);
  // Until StartKextd, ps lists nothing.
  ListProcesses("");
}

InstallTest::~InstallTest() {
  if (kextd_ > 0 && !platform::ChildHasEnded(kextd_)) {
    ::kill(kextd_, SIGKILL);
    (void)platform::WaitForChild(kextd_);
  }
}

void InstallTest::WriteBundle(const std::string& bundle, const std::string& python_info) {
  // An empty bundle means the source bundle in the tool folder; any other path is a machine path
  // resolved under the root.
  WriteHostBundle(bundle.empty() ? tool_folder_ + "Mirovane.kext" : HostPath(bundle), python_info);
}

void InstallTest::WriteHostBundle(const std::string& host_bundle, const std::string& python_info) {
  int status = -1;
  const std::string out = Python(kWriteBundle, {host_bundle, python_info}, &status);
  ASSERT_EQ(status, 0) << out;
}

void InstallTest::ReplaceTool(const std::string& machine_path, const std::string& name,
                              const std::string& body) {
  const std::string path = HostPath(machine_path);
  (void)::unlink(path.c_str());  // never write through what lies there
  // sed first strips the machine root, then writes the tool folder as TOOL and any staging folder
  // path with its six-character suffix as STAGE, so logged lines do not vary between runs.
  const std::string log_line = "printf '%s\\n' " + ShellQuote(name) + "\" $*\" | sed -e " +
                               ShellQuote("s|" + host_.root() + "||g") + " -e " +
                               ShellQuote("s|" + tool_dir_.path() + "|TOOL|g") + " -e " +
                               ShellQuote("s|/tmp/Mirovane\\.install\\.[A-Za-z0-9]\\{6\\}|STAGE|g") + " >> " +
                               ShellQuote(log_) + "\n";
  ASSERT_TRUE(WriteShellScript(path, log_line + body));
}

std::vector<std::string> InstallTest::Calls() const {
  std::vector<std::string> calls;
  std::istringstream lines(platform::testing::ReadFile(log_));
  for (std::string line; std::getline(lines, line);) calls.push_back(line);
  return calls;
}

std::vector<std::string> InstallTest::CallsOf(const std::string& name) const {
  std::vector<std::string> calls;
  for (const std::string& call : Calls()) {
    // This is a prefix test on name plus a space, so CallsOf("cp") does not pick up a line
    // starting "cpio".
    if (call.rfind(name + " ", 0) == 0) calls.push_back(call);
  }
  return calls;
}

void InstallTest::ListProcesses(const std::string& listing) {
  const std::string file = tool_dir_.Sub("processes");
  ASSERT_TRUE(platform::testing::WriteFile(file, listing));
  // The ps script is rewritten on each call and simply prints the listing file.
  ReplaceTool("/bin/ps", "ps", "cat " + ShellQuote(file));
}

pid_t InstallTest::StartKextd() {
  platform::ChildSpec spec;
  spec.path = "/bin/sleep";
  spec.argv = {"sleep", "30"};  // bounds the test should no signal come
  kextd_ = platform::SpawnChild(spec);
  EXPECT_GT(kextd_, 0);
  ListProcesses("  PID TT  STAT      TIME COMMAND\n    1 ??  Ss     0:00.10 /sbin/launchd\n  " +
                std::to_string(kextd_) + " ??  Ss     0:00.02 /usr/sbin/kextd\n");
  return kextd_;
}

int InstallTest::StopKextd() {
  if (kextd_ <= 0) return 0;
  platform::ChildResult result;
  // When the child has already ended, the result recorded for it is used and no signal is sent.
  if (!platform::ChildHasEnded(kextd_, &result)) {
    ::kill(kextd_, SIGTERM);
    result = platform::WaitForChild(kextd_);
  }
  // Clearing the pid makes a second call return 0 and makes the destructor skip the kill.
  kextd_ = 0;
  return result.outcome == platform::ChildOutcome::kSignaled ? result.signal : 0;
}

std::string InstallTest::Python(const std::string& script, const std::vector<std::string>& args,
                                int* status) {
  // With -c, sys.argv[0] is '-c', so the first of args is sys.argv[1] in the script.
  std::vector<std::string> all = {"-c", script};
  all.insert(all.end(), args.begin(), args.end());
  return common_testing::RunCommand("python3", all, status);
}

std::string InstallTest::Summary(const std::string& host_path) {
  int status = -1;
  std::string out = Python(kSummarise, {host_path}, &status);
  EXPECT_EQ(status, 0) << out;
  return out;
}

bool InstallTest::Exists(const std::string& host_path) {
  struct stat st {};
  // Uses lstat, so a dangling symbolic link still counts as existing.
  return ::lstat(host_path.c_str(), &st) == 0;
}

}  // namespace driver_testing
