#include <string>
#include <vector>

#include "bless/bless_wrapper.h"
#include "platform/host.h"

int main(int argc, char** argv) {
  // Without a machine there is no bless_orig to hand the call to.
  if (!platform::RequireMachine("bless")) return 1;
  return MirovaneBlessMain(std::vector<std::string>(argv, argv + argc));
}
