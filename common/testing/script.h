#pragma once
// Small shell scripts standing in for system tools in unit tests.

#include <optional>
#include <string>
#include <vector>

namespace common_testing {

// Writes an executable "#!/bin/sh" script with `body` to `path` (parents are made).
// False when it cannot be written.
bool WriteShellScript(const std::string& path, const std::string& body);

// Quotes `text` for a shell command line.
std::string ShellQuote(const std::string& text);

// Runs `program` with `args` (each quoted) through the shell, standard error joined to
// standard output; that output. *status: its exit status, -1 when it did not exit.
std::string RunCommand(const std::string& program, const std::vector<std::string>& args, int* status);

// Runs a shell command line; its standard output (with standard error when
// `with_errors`), or nullopt when it did not exit with status 0.
std::optional<std::string> RunShell(const std::string& command, bool with_errors = true);

// Whether the shell finds the program `name`.
bool HaveTool(const char* name);

}  // namespace common_testing
