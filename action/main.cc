/*
 * Exits with 2 when there is no machine, else runs MirovaneActionMain on the process's host.
 */
#include "action/action_main.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("MirovaneAction")) return 2;
  return MirovaneActionMain(argc, argv, platform::GetHost());
}
