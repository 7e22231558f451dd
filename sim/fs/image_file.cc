/*
 * Opens and resizes the disk image files of a machine root. OpenMachineImage checks the disks
 * folder with lstat and opens the path without following a final link and without blocking. It
 * then compares the real path, and the device and inode of the opened file, against what was
 * checked. ResizeImage grows a file freely but shrinks it only after HoldsDataFrom finds the part
 * being cut off to be all zeros.
 */
#include "sim/fs/image_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

namespace sim {
namespace {

// realpath with a null buffer allocates its result, and unique_ptr frees it; returns nullopt when
// the path cannot be resolved.
std::optional<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&free)> real(::realpath(path.c_str(), nullptr), &free);
  if (!real) return std::nullopt;
  return std::string(real.get());
}

}  // namespace

int OpenMachineImage(const std::string& root, const std::string& host_path, std::string* error) {
  // The root's own folder: a link in its place could lead anywhere on the host.
  struct stat folder_st {};
  if (::lstat((root + "/disks").c_str(), &folder_st) != 0 || !S_ISDIR(folder_st.st_mode)) {
    *error = root + "/disks is not a folder of the machine's own (missing, or a link)";
    errno = EPERM;
    return -1;
  }
  // O_NOFOLLOW makes the open fail when the last component is a link.
  const int fd = ::open(host_path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) {
    // errno is saved first because building the message may change it.
    const int e = errno;
    *error = "cannot open " + host_path + ": " + std::strerror(e);
    errno = e;
    return -1;
  }
  struct stat st {}, named {};
  std::optional<std::string> folder = RealPath(root + "/disks");
  std::optional<std::string> image = RealPath(host_path);
  int e = 0;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    e = EINVAL;
    *error = host_path + " is not a regular file";
  } else if (!folder || !image || image->rfind(*folder + "/", 0) != 0 ||
             image->find('/', folder->size() + 1) != std::string::npos) {
    e = EPERM;
    *error = host_path + " is not in the machine's disks folder (" + root + "/disks)";
  } else if (::stat(image->c_str(), &named) != 0 || named.st_dev != st.st_dev || named.st_ino != st.st_ino) {
    // What was opened is not the file the checked path names (it was swapped meanwhile).
    e = EPERM;
    *error = host_path + " changed while it was being opened";
  }
  if (e != 0) {
    ::close(fd);
    // errno is set after close, because close may change it.
    errno = e;
    return -1;
  }
  // Non-blocking mattered only for the open (a FIFO planted at the path).
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
}

std::optional<bool> HoldsDataFrom(int fd, off_t from, off_t end) {
  std::vector<char> buffer(1 << 16);
  off_t at = from;
  while (at < end) {
    // SEEK_DATA finds the next data at or after `at`; ENXIO means no data is left, so the rest
    // reads as zeros.
    off_t data = ::lseek(fd, at, SEEK_DATA);
    if (data < 0) return errno == ENXIO ? std::optional<bool>(false) : std::nullopt;
    if (data >= end) return false;
    off_t hole = ::lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > end) hole = end;
    for (off_t p = data; p < hole;) {
      size_t want = static_cast<size_t>(std::min<off_t>(hole - p, static_cast<off_t>(buffer.size())));
      ssize_t got = ::pread(fd, buffer.data(), want, p);
      // Interrupted reads are retried. A zero-length read before the hole counts as unreadable.
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) return std::nullopt;
      if (std::any_of(buffer.begin(), buffer.begin() + got, [](char c) { return c != 0; })) return true;
      p += got;
    }
    at = hole;
  }
  return false;
}

int ResizeImage(int fd, off_t size) {
  struct stat st {};
  if (size < 0) return EINVAL;
  if (::fstat(fd, &st) != 0) return errno;
  // Growing needs no check; when shrinking, only the bytes from the new size to the old size are
  // scanned.
  if (size < st.st_size) {
    std::optional<bool> data = HoldsDataFrom(fd, size, st.st_size);
    if (!data) return EIO;
    if (*data) return EBUSY;
  }
  return ::ftruncate(fd, size) == 0 ? 0 : errno;
}

}  // namespace sim
