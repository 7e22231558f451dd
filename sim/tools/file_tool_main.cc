/*
 * Runs the machine file tool (cp, mv, rm, chmod, chown or touch) that argv[0] names.
 */
#include <iostream>

#include "platform/host.h"
#include "sim/tools/file_tools.h"

int main(int argc, char** argv) {
  // argv[0] picks the tool, so it also labels the machine check; the fallback covers an empty
  // argv.
  if (!platform::RequireMachine(argc > 0 ? argv[0] : "file tool")) return 1;
  return sim::tools::FileTool({sim::tools::ArgumentsOf(argc, argv), std::cout, std::cerr});
}
