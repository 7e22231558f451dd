/*
 * Runs the tests' Python cache tool through python3, with the script path placed before the
 * caller's arguments, and gathers its output and exit status. WriteCacheWithPython saves the JSON
 * spec to a file beside the target, runs "write", and deletes the spec whether or not the run
 * worked. ReadCacheWithPython runs "read" and parses the output as JSON. InfoPlist builds a Python
 * dict literal and has plistlib serialize it.
 */
#include "tool/bootmedia/testing/mkext_python.h"

#include "common/testing/script.h"
#include "platform/testing/temp_dir.h"

namespace bootmedia_testing {

std::string RunMKextTool(const std::vector<std::string>& args, int* status) {
  std::vector<std::string> all = {MIROVANE_MKEXT_TOOL_PY};
  all.insert(all.end(), args.begin(), args.end());
  return common_testing::RunCommand("python3", all, status);
}

bool WriteCacheWithPython(const std::string& path, const nlohmann::json& spec, std::string* output) {
  const std::string specPath = path + ".spec.json";
  if (!platform::testing::WriteFile(specPath, spec.dump())) return false;
  int status = -1;
  const std::string out = RunMKextTool({"write", path, specPath}, &status);
  (void)::remove(specPath.c_str());  // only the cache is wanted
  if (output != nullptr) *output = out;
  return status == 0;
}

nlohmann::json ReadCacheWithPython(const std::string& path, std::string* output) {
  int status = -1;
  const std::string out = RunMKextTool({"read", path}, &status);
  if (output != nullptr) *output = out;
  if (status != 0) return nullptr;
  // With exceptions turned off, output that is not JSON gives a discarded value rather than null.
  return nlohmann::json::parse(out, nullptr, false);
}

std::string InfoPlist(const std::string& identifier, const std::string& version,
                      const std::string& executable) {
  std::string info = "{'CFBundleIdentifier': " + nlohmann::json(identifier).dump() +
                     ", 'CFBundleVersion': " + nlohmann::json(version).dump();
  if (!executable.empty()) info += ", 'CFBundleExecutable': " + nlohmann::json(executable).dump();
  info += "}";
  int status = -1;
  std::string out = common_testing::RunCommand(
      "python3", {"-c", "import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(" + info + "))"}, &status);
  if (status != 0) out.clear();  // an empty result shows the failure
  return out;
}

}  // namespace bootmedia_testing
