#pragma once
// A new, empty, private temporary file beside a path, made exclusively
// (never an existing file, never through a link) and close-on-exec.

#include <string>

namespace platform {

// The descriptor (mode 0600) with its path in *temp_path, or -1 with errno set.
int CreateExclusiveTemp(const std::string& beside, std::string* temp_path);

// The same for the entry `beside` of the folder open as `folder`; the new entry's name
// in *temp_name.
int CreateExclusiveTempAt(int folder, const std::string& beside, std::string* temp_name);

}  // namespace platform
