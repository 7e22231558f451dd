#include <iostream>

#include "platform/host.h"
#include "sim/tools/service_process.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("SystemUIServer")) return 1;
  // Blocked so that sigwait, not the default action, takes hangup, terminate and interrupt.
  sim::tools::BlockServiceSignals();
  return sim::tools::SystemUiServer({sim::tools::ArgumentsOf(argc, argv), std::cout, std::cerr});
}
