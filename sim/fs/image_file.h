#pragma once
// Disk image files as the machine takes them: only regular files inside the root's
// disks folder, and never cut shorter while the part cut off still holds data.

#include <sys/types.h>

#include <optional>
#include <string>

namespace sim {

// Opens the image `host_path` read-write for the machine of `root`: a regular file
// (not reached through a link) whose real folder is <root>/disks, a folder that is not
// itself a link, and the very file that was opened (compared by device and inode). The
// descriptor (close-on-exec), or -1 with *error (and errno) set.
int OpenMachineImage(const std::string& root, const std::string& host_path, std::string* error);

// Whether any byte of `fd` from `from` up to `end` is not zero; holes count as zeros.
// nullopt when the file cannot be read.
std::optional<bool> HoldsDataFrom(int fd, off_t from, off_t end);

// Makes the image open at `fd` `size` bytes long (sparse when it grows). Refuses
// (EBUSY) to cut off a part that holds data. 0, or an errno value.
int ResizeImage(int fd, off_t size);

}  // namespace sim
