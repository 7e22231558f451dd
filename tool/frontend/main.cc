/*
 * Runs the tool only once RequireMachine accepts the machine, exiting with 2 otherwise.
 */
#include "platform/host.h"
#include "tool/frontend/tool_main.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("MirovaneTool")) return 2;
  return MirovaneToolMain(argc, argv);
}
