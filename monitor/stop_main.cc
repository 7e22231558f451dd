/*
 * MirovaneMonitorStop's entry point: stops every running monitor, after the machine check passes.
 */
#include "monitor/monitor_main.h"
#include "platform/host.h"

int main() {
  if (!platform::RequireMachine("MirovaneMonitorStop")) return 2;
  return MirovaneMonitorStopMain(platform::GetHost());
}
