#include "sim/tools/service_process.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/host.h"
#include "platform/sim/machine_connection.h"
#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"

namespace sim::tools {
namespace {

constexpr char kKextdLog[] = "/var/log/kextd.log";

// Asks the machine to load the driver if its bundle is installed now; what the
// machine answered, for the log.
std::string RescanExtensions() {
  platform::MachineConnection connection(platform::GetHost().paths().MachineRoot());
  platform::PropertyDictionary reply;
  const int status = connection.Call(platform::machine::MakeRequest(platform::machine::kDriverRescan), &reply);
  if (status != 0) return "rescan failed (" + std::to_string(status) + ")";
  return platform::wire::GetBoolean(reply, "loaded").value_or(false) ? "driver loaded" : "no driver";
}

sigset_t ServiceSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

}  // namespace

void BlockServiceSignals() {
  sigset_t set = ServiceSignals();
  (void)pthread_sigmask(SIG_BLOCK, &set, nullptr);  // cannot fail with a valid set
}

void WaitForTermination(const std::function<void()>& on_hangup) {
  sigset_t set = ServiceSignals();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    if (signal == SIGHUP) {
      on_hangup();
      continue;
    }
    return;
  }
}

int Kextd(const ToolCall& call) {
  std::string tag = "kextd[" + std::to_string(::getpid()) + "]: ";
  if (!AppendMachineLog(kKextdLog, tag + "started")) {
    call.err << "kextd: cannot write " << kKextdLog << " (is MIROVANE_MACHINE set?)\n";
    return kExitFailure;
  }
  int hangups = 0;
  bool logged = true;
  WaitForTermination([&] {
    // The extensions are looked at before the line is written: who waits for the
    // line knows the driver's state is settled.
    const std::string outcome = RescanExtensions();
    logged = AppendMachineLog(kKextdLog, tag + "SIGHUP " + std::to_string(++hangups) + ": " + outcome) && logged;
  });
  logged = AppendMachineLog(kKextdLog, tag + "stopped") && logged;
  if (!logged) call.err << "kextd: some lines of " << kKextdLog << " could not be written\n";
  return kExitSuccess;
}

int SystemUiServer(const ToolCall&) {
  // Only for those who wait for it to be up; it runs without a log as well.
  (void)AppendMachineLog("/var/log/SystemUIServer.log",
                         "SystemUIServer[" + std::to_string(::getpid()) + "]: started");
  WaitForTermination([] {});
  return kExitSuccess;
}

}  // namespace sim::tools
