#include "monitor/monitor_main.h"

#include <signal.h>
#include <unistd.h>

#include <new>

#include "common/process_lookup.h"
#include "framework/tool.h"
#include "monitor/monitor_tool.h"

namespace {

// Only what is async-signal-safe: the monitor keeps nothing that must be saved.
void SignalHandler(int /*signal*/) { _exit(0); }

int InstallSignalHandler() {
  struct sigaction action = {};
  action.sa_handler = SignalHandler;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int MirovaneMonitorMain(int argc, char** argv, platform::Host& host) {
  if (InstallSignalHandler() != 0) return ExitStatusForResult(paramErr);
  TMVMonTool* tool = new (std::nothrow) TMVMonTool(host);
  if (tool == nullptr) return ExitStatusForResult(memFullErr);
  const int status = RunTool(*tool, argc, argv);
  delete tool;
  return status;
}

int MirovaneMonitorStopMain(platform::Host& host) {
  StopRunningMonitors(host.clock());  // none running is no failure
  return 0;
}
