/*
 * Helpers through which tests write shell scripts and run command lines with popen. RunCommand
 * uses ShellQuote to build its line from a program and its arguments.
 */
#include "common/testing/script.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>

#include "platform/testing/temp_dir.h"

namespace common_testing {

bool WriteShellScript(const std::string& path, const std::string& body) {
  // The shebang plus a final newline makes the body a complete script.
  if (!platform::testing::WriteFile(path, "#!/bin/sh\n" + body + "\n")) return false;
  return ::chmod(path.c_str(), 0755) == 0;
}

// Wraps the text in single quotes. An embedded quote closes the quoting, adds an escaped quote and
// reopens it: it's becomes 'it'\''s'.
std::string ShellQuote(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

std::string RunCommand(const std::string& program, const std::vector<std::string>& args, int* status) {
  std::string command = ShellQuote(program);
  for (const std::string& arg : args) command += " " + ShellQuote(arg);
  command += " 2>&1";
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  // The output is read to its end before pclose, so the child never blocks on a full pipe.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int raw = ::pclose(pipe);
  *status = raw != -1 && WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::optional<std::string> RunShell(const std::string& command, bool with_errors) {
  // Standard error goes either into the captured output or to /dev/null.
  FILE* pipe = ::popen((command + (with_errors ? " 2>&1" : " 2>/dev/null")).c_str(), "r");
  if (pipe == nullptr) return std::nullopt;
  std::string out;
  char buffer[4096];
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

// command -v exits with a nonzero status when it finds nothing, so RunShell returns nullopt.
bool HaveTool(const char* name) { return RunShell(std::string("command -v ") + name).has_value(); }

}  // namespace common_testing
