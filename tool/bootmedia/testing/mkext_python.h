#pragma once
// The tests' own writer and reader of extension caches (testing/mkext_tool.py, Python
// with its own LZSS and zlib's Adler-32), reached from C++ tests.

#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace bootmedia_testing {

// Runs the script with `args`; its standard output and error. *status: exit status.
std::string RunMKextTool(const std::vector<std::string>& args, int* status);

// Writes the cache `spec` describes (see the script) to `path`; false on failure.
bool WriteCacheWithPython(const std::string& path, const nlohmann::json& spec,
                          std::string* output = nullptr);

// The cache at `path` as the script reads it; a null value when it calls it invalid
// (*output then holds its reason).
nlohmann::json ReadCacheWithPython(const std::string& path, std::string* output = nullptr);

// A property list with this identifier and version, as plistlib writes it.
std::string InfoPlist(const std::string& identifier, const std::string& version,
                      const std::string& executable = "");

}  // namespace bootmedia_testing
