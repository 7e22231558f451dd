#pragma once
// Reading a small regular file whole: never through a link at its place, never a
// device, FIFO or folder (the open does not wait on a FIFO), never more than a limit
// the caller names. For property lists and version files on volumes that anyone may
// have written. Plain functions; any thread.

#include <sys/stat.h>

#include <cstddef>
#include <string>

enum class SmallFile { kRead, kMissing, kRefused };

// Reads `name` in the open folder `folder` (AT_FDCWD for a path) into *text.
// kMissing when there is no such file, kRefused when it is not a regular file, is
// larger than `limit` bytes, or cannot be read.
// *info (when given) receives the file's status as it was opened.
SmallFile ReadSmallFileAt(int folder, const char* name, size_t limit, std::string* text,
                          struct stat* info = nullptr);

// The same for a host path; true when it was read.
bool ReadSmallFile(const std::string& hostPath, size_t limit, std::string* text);
