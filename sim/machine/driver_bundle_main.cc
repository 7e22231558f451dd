// mirovane-driver-bundle FOLDER: writes the driver's stand-in bundle into FOLDER (made
// when missing), as the build stages it beside MirovaneTool.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "sim/machine/driver_bundle.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: mirovane-driver-bundle FOLDER\n");
    return 1;
  }
  const std::string folder = argv[1];
  if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(folder.c_str());
    return 1;
  }
  std::string error;
  if (sim::WriteDriverBundle(folder, &error) != 0) {
    std::fprintf(stderr, "mirovane-driver-bundle: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
