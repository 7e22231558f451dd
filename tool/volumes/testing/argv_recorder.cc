// A stand-in for any system tool in unit tests: appends one line to the file named
// by MIROVANE_ARGV_LOG — the path it was started by, "|", then every argument
// (argument zero included) in brackets — writes a line on its standard output, and
// exits with MIROVANE_ARGV_EXIT (0 when unset).
#include <sys/auxv.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const char* log = std::getenv("MIROVANE_ARGV_LOG");
  if (log == nullptr) return 3;
  const char* started = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
  std::string line = started != nullptr ? started : "?";
  line += "|";
  for (int i = 0; i < argc; ++i) line += "[" + std::string(argv[i]) + "]";
  line += "\n";
  std::FILE* out = std::fopen(log, "a");
  if (out == nullptr) return 3;
  const bool written = std::fputs(line.c_str(), out) >= 0;
  if (std::fclose(out) != 0 || !written) return 3;
  std::puts("output of a system tool that nobody should see");
  const char* status = std::getenv("MIROVANE_ARGV_EXIT");
  return status != nullptr ? std::atoi(status) : 0;
}
