#pragma once
// Copying a volume's folder (a mount point or a shelved folder) to a new folder of the
// machine, without ever following a symbolic link: folders and regular files are
// copied with their permission bits, links are copied as links (their targets
// untouched, wherever they point), anything else (devices, sockets, fifos) is left
// out. Both paths are walked from the machine root one component at a time, and every
// step opens what it found relative to the folder it found it in with O_NOFOLLOW, so a
// link, even one swapped in meanwhile, never leads the copy out of the root.

#include <string>

namespace sim {

// Copies the contents of the folder at machine path `from` ("/Volumes/Data") into the
// new folder at machine path `to` (its parent must exist; it must not), both below
// the host folder `root`. 0, or an errno value: ENOTDIR when a component of either
// path is a link or not a folder, EINVAL for "." or ".." components, EEXIST
// when `to` exists, ELOOP for folders nested deeper than 64, or the error of the step
// that failed (what was copied until then stays).
int CopyFolder(const std::string& root, const std::string& from, const std::string& to);

}  // namespace sim
