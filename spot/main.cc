#include <unistd.h>

#include "platform/host.h"
#include "spot/spot_main.h"

// The watcher speaks only through its records: a refusal goes to standard error.
int main() {
  if (!platform::RequireMachine("MirovaneSpot")) return 1;
  return MirovaneSpotMain(STDOUT_FILENO);
}
