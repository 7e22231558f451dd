#include <iostream>

#include "platform/host.h"
#include "sim/tools/tools.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("ps")) return 1;
  return sim::tools::Ps({sim::tools::ArgumentsOf(argc, argv), std::cout, std::cerr});
}
