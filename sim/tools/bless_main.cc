#include <iostream>

#include "platform/host.h"
#include "sim/tools/tools.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("bless")) return 1;
  return sim::tools::Bless({sim::tools::ArgumentsOf(argc, argv), std::cout, std::cerr});
}
