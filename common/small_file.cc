/*
 * Opens a name inside a folder without following a final link, checks through fstat of that same
 * descriptor that it is a regular file within the limit, then reads it in 8 KiB chunks. ENOENT
 * alone gives kMissing; every other failure gives kRefused with *text emptied. ReadSmallFile
 * applies this to a path through AT_FDCWD.
 */
#include "common/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

SmallFile ReadSmallFileAt(int folder, const char* name, size_t limit, std::string* text,
                          struct stat* info) {
  text->clear();
  // O_NONBLOCK makes opening a FIFO return at once; S_ISREG then refuses it.
  const int fd = ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? SmallFile::kMissing : SmallFile::kRefused;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
  if (ok && info != nullptr) *info = st;
  if (ok) text->reserve(static_cast<size_t>(st.st_size));
  char buffer[8192];
  while (ok) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) ok = false;
    if (got <= 0) break;
    text->append(buffer, static_cast<size_t>(got));
    // A file of exactly `limit` bytes is still accepted.
    ok = text->size() <= limit;  // a file that grew while it was read
  }
  (void)::close(fd);  // read-only: nothing to lose
  if (!ok) text->clear();
  return ok ? SmallFile::kRead : SmallFile::kRefused;
}

bool ReadSmallFile(const std::string& hostPath, size_t limit, std::string* text) {
  return ReadSmallFileAt(AT_FDCWD, hostPath.c_str(), limit, text) == SmallFile::kRead;
}
