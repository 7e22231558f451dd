#pragma once
// Fixture of the installation, version and preference tests: a fake host (the
// machine root in its own temporary folder) with an extensions folder, a fake driver
// behind the user client, a tool folder of its own holding a source bundle whose
// property list Python's plistlib writes, and the system tools the installation runs:
// cp, mv, rm, chmod and touch are the host's own behind a wrapper that logs each
// call; chown, vsdbutil and ps are scripts (chown and vsdbutil only log, so the tests
// need no privilege; ps lists what the test says). A process standing in for kextd
// can be started; it ends on its own after a while.
//
// Logged calls read "<name> <arguments>" with the machine root left out of the
// paths, the tool folder written "TOOL" and an installation's private staging folder
// "STAGE".

#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>
#include <vector>

#include "platform/testing/fake_host.h"
#include "platform/testing/temp_dir.h"
#include "tool/driver/driver_interface.h"
#include "tool/driver/testing/fake_driver_clients.h"

namespace driver_testing {

// The Info.plist of a source bundle as a Python expression for plistlib: the
// driver's two personalities and a few keys an installation must leave alone.
extern const char kSourceBundleInfo[];

// Members are public so that tables of cases can prepare a fixture.
class InstallTest : public ::testing::Test {
 public:
  InstallTest();
  ~InstallTest() override;

  // Writes `python_info` (a Python expression) with plistlib as the property list of
  // the bundle at machine path `bundle` ("" for the tool folder's source bundle).
  // `host_bundle` variants take a host path.
  void WriteBundle(const std::string& bundle, const std::string& python_info);
  void WriteHostBundle(const std::string& host_bundle, const std::string& python_info);

  // Replaces the system tool at `machine_path` by a script that logs its call as
  // `name` and then runs `body`.
  void ReplaceTool(const std::string& machine_path, const std::string& name, const std::string& body);
  // The logged calls, in order; and those whose line starts with `name` + " ".
  std::vector<std::string> Calls() const;
  std::vector<std::string> CallsOf(const std::string& name) const;

  // ps lists exactly `listing` (lines "pid tty state time command").
  void ListProcesses(const std::string& listing);
  // Starts a process standing in for kextd and makes ps list it. Its pid.
  pid_t StartKextd();
  // How the kextd stand-in ended: the signal that ended it (it is ended with SIGTERM
  // first when still running, so SIGTERM means no other signal came).
  int StopKextd();

  // Runs python3 with `script` and `args`; its standard output. *status: its exit
  // status.
  static std::string Python(const std::string& script, const std::vector<std::string>& args,
                            int* status);
  // The property list at `host_path` summarised by plistlib: one line per key path,
  // "a/b/c <type> <value>", sorted.
  static std::string Summary(const std::string& host_path);

  std::string HostPath(const std::string& machine_path) { return host_.Resolve(machine_path); }
  static bool Exists(const std::string& host_path);

  platform::testing::FakeHost host_;
  FakeDriverClients clients_;
  platform::testing::TempDir tool_dir_;
  std::string tool_folder_;  // the tool's folder, ending in "/"
  std::string log_;          // the calls of the system tools
  // Shell lines that place every absolute argument under the machine root, for a
  // replaced file tool that goes on to run the host's own.
  std::string to_host_;
  TDriverInterface driver_;
  pid_t kextd_ = 0;
};

}  // namespace driver_testing
