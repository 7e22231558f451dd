#include "action/action_main.h"

#include <signal.h>
#include <unistd.h>

#include <new>

#include "action/mv_action_tool.h"
#include "framework/tool.h"

namespace {

// An interrupted operation did not reach its outcome: it ends the program at once
// with the status of an operation that was not done, never with that of success.
void SignalHandler(int /*signal*/) { _exit(1); }

int InstallSignalHandler() {
  struct sigaction action = {};
  action.sa_handler = SignalHandler;
  sigfillset(&action.sa_mask);
  action.sa_flags = 0;
  return sigaction(SIGINT, &action, nullptr);
}

}  // namespace

int MirovaneActionMain(int argc, char** argv, platform::Host& host) {
  if (InstallSignalHandler() != 0) return 2;
  TMVActionTool* tool = new (std::nothrow)
      TMVActionTool(host.disk_arbitration(), host.run_loop(), host.clock());
  if (tool == nullptr) return ExitStatusForResult(memFullErr);
  int status = RunTool(*tool, argc, argv);
  if (tool->ReturnOutcomeStatus() >= 0) status = tool->ReturnOutcomeStatus();
  delete tool;
  return status;
}
