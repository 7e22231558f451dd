#include "tool/bootmedia/testing/mkext_python.h"

#include <sys/wait.h>

#include <cstdio>

#include "common/testing/script.h"
#include "platform/testing/temp_dir.h"

namespace bootmedia_testing {

using common_testing::ShellQuote;

std::string RunMKextTool(const std::vector<std::string>& args, int* status) {
  std::string command = "python3 " + ShellQuote(MIROVANE_MKEXT_TOOL_PY);
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  command += " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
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
  return nlohmann::json::parse(out, nullptr, false);
}

std::string InfoPlist(const std::string& identifier, const std::string& version,
                      const std::string& executable) {
  std::string info = "{'CFBundleIdentifier': " + nlohmann::json(identifier).dump() +
                     ", 'CFBundleVersion': " + nlohmann::json(version).dump();
  if (!executable.empty()) info += ", 'CFBundleExecutable': " + nlohmann::json(executable).dump();
  info += "}";
  const std::string command = "python3 -c " +
      ShellQuote("import plistlib,sys; sys.stdout.buffer.write(plistlib.dumps(" + info + "))");
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  (void)::pclose(pipe);  // an empty result shows the failure
  return out;
}

}  // namespace bootmedia_testing
