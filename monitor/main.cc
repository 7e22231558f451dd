/*
 * Starts the monitor on the host, or exits with status 2 first.
 */
#include "monitor/monitor_main.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("MirovaneMonitor")) return 2;
  return MirovaneMonitorMain(argc, argv, platform::GetHost());
}
