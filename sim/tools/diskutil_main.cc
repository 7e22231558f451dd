#include <iostream>

#include "platform/host.h"
#include "sim/tools/tools.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("diskutil")) return 1;
  return sim::tools::Diskutil({sim::tools::ArgumentsOf(argc, argv), std::cout, std::cerr});
}
