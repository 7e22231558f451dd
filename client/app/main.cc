/*
 * Exits with status 2 on the wrong machine; otherwise runs the client on stdout and stderr.
 */
#include <cstdio>

#include "client/app/app.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  if (!platform::RequireMachine("mirovane")) return 2;
  return mirovane_client::RunClient(argc, argv, platform::GetHost(), MIROVANE_DEFAULT_TOOL_FOLDER, stdout, stderr);
}
