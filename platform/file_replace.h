#pragma once
// Replacing a file as a whole: the one helper for files that must be either their
// old or their new content, never half of each, and must not be redirected by
// what someone left at the path.
//
// A new file is made beside the path (exclusively, never following a link, with the
// given mode), filled, flushed and renamed over the path, and the folder is synced so
// that the rename itself lasts. What lies at the path is never opened: a planted link
// is replaced, not followed. Any thread may call it.

#include <sys/types.h>
#include <time.h>

#include <string>
#include <string_view>

namespace platform {

// 0, or an errno value; on failure the path is unchanged and no temporary file is
// left behind.
int ReplaceFileAtomically(const std::string& host_path, std::string_view content, mode_t mode);

// The same, with the new file's access and modification times (times[0], times[1], as
// futimens takes them) set before it takes the path's place, so that the path never
// shows the new content with other times.
int ReplaceFileAtomically(const std::string& host_path, std::string_view content, mode_t mode,
                          const struct timespec times[2]);

// The same for the entry `name` of the folder open as `folder` (not closed): the new
// file is made in that folder and renamed over the entry inside it, so no link on the
// way to the folder is ever followed. `times` may be null.
int ReplaceFileAtomicallyAt(int folder, const char* name, std::string_view content, mode_t mode,
                            const struct timespec times[2]);

}  // namespace platform
