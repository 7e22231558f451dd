/*
 * Copies a folder tree below a root into another folder there, working through directory
 * descriptors so that no symbolic link on the way is followed. CopyFolder opens the source and
 * makes the target with OpenBelow, and CopyContents then walks the entries recursively. Regular
 * files are copied byte for byte, links are made again with the same target text, and subfolders
 * are made and entered; other kinds of entry are skipped. The first error stops the walk and comes
 * back as an errno value, and whatever was already copied stays.
 */
#include "sim/machine/folder_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace sim {
namespace {

// Folders nested more than 64 levels below the starting folder make the copy fail with ELOOP.
constexpr int kMaxDepth = 64;
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Closes its descriptor on every return path. Copying is deleted so that one descriptor is never
// closed twice.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int CopyFile(int from_dir, int to_dir, const char* name, mode_t mode) {
  // O_NONBLOCK keeps the open from waiting if the name has become a FIFO since it was listed; the
  // fstat check below then skips it.
  Fd in(::openat(from_dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (in.get() < 0) return errno;
  struct stat st{};
  if (::fstat(in.get(), &st) != 0) return errno;
  if (!S_ISREG(st.st_mode)) return 0;  // replaced by something else meanwhile
  // O_EXCL fails with EEXIST when the target already holds the name, so nothing there is
  // overwritten.
  Fd out(::openat(to_dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode & 07777));
  if (out.get() < 0) return errno;
  std::vector<char> buffer(1 << 16);
  for (;;) {
    ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return 0;
    // A write may take fewer bytes than asked, so the loop sends the rest until the whole chunk is
    // out.
    for (ssize_t done = 0; done < n;) {
      ssize_t put = ::write(out.get(), buffer.data() + done, static_cast<size_t>(n - done));
      if (put < 0 && errno == EINTR) continue;
      if (put < 0) return errno;
      done += put;
    }
  }
}

int CopyLink(int from_dir, int to_dir, const char* name) {
  char target[PATH_MAX];
  ssize_t n = ::readlinkat(from_dir, name, target, sizeof target);
  if (n < 0) return errno;
  // A result that fills the whole buffer may be cut short, so it is refused rather than copied
  // truncated.
  if (static_cast<size_t>(n) >= sizeof target) return ENAMETOOLONG;
  target[n] = '\0';
  return ::symlinkat(target, to_dir, name) == 0 ? 0 : errno;
}

// Copies what folder `from_dir` holds into folder `to_dir`; both descriptors stay open.
int CopyContents(int from_dir, int to_dir, int depth) {
  if (depth > kMaxDepth) return ELOOP;
  // Reopening "." gives fdopendir a descriptor of its own, which closedir then closes. from_dir
  // stays open for the fstatat and openat calls below.
  int listing = ::openat(from_dir, ".", kDirectoryFlags);
  if (listing < 0) return errno;
  DIR* dir = ::fdopendir(listing);
  if (dir == nullptr) {
    int e = errno;
    ::close(listing);
    return e;
  }
  int result = 0;
  while (result == 0) {
    // errno is cleared so a null from readdir can be told apart: 0 means the end of the listing,
    // and anything else is an error.
    errno = 0;
    const dirent* entry = ::readdir(dir);
    if (entry == nullptr) {
      result = errno;
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(from_dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) result = errno;  // gone meanwhile: nothing to copy
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      result = CopyFile(from_dir, to_dir, name.c_str(), st.st_mode);
    } else if (S_ISLNK(st.st_mode)) {
      result = CopyLink(from_dir, to_dir, name.c_str());
    } else if (S_ISDIR(st.st_mode)) {
      Fd sub_from(::openat(from_dir, name.c_str(), kDirectoryFlags));
      if (sub_from.get() < 0) {
        result = errno;
        break;
      }
      // The new folder gets 0700 added so its entries can be created inside it, even when the
      // source folder is read-only.
      if (::mkdirat(to_dir, name.c_str(), (st.st_mode & 07777) | 0700) != 0) {
        result = errno;
        break;
      }
      Fd sub_to(::openat(to_dir, name.c_str(), kDirectoryFlags));
      if (sub_to.get() < 0) {
        result = errno;
        break;
      }
      result = CopyContents(sub_from.get(), sub_to.get(), depth + 1);
      // The source folder's exact mode is applied only after its contents are in, and only if
      // copying them succeeded.
      if (result == 0 && ::fchmod(sub_to.get(), st.st_mode & 07777) != 0) result = errno;
    }
  }
  ::closedir(dir);
  return result;
}

// Opens the folder at machine path `path` (below `root_fd`) one component at a time,
// following no link; with `make_last`, makes the last component first.
int OpenBelow(int root_fd, const std::string& path, bool make_last, int* fd) {
  std::vector<std::string> components;
  // Splits on "/" and drops empty components, so "/a//b/" gives "a" and "b".
  for (size_t at = 0; at < path.size();) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (end > at) components.push_back(path.substr(at, end - at));
    at = end + 1;
  }
  if (components.empty()) return EINVAL;
  // A duplicate lets the loop close each folder it passes without ever closing root_fd.
  int current = ::fcntl(root_fd, F_DUPFD_CLOEXEC, 0);
  if (current < 0) return errno;
  for (size_t i = 0; i < components.size(); ++i) {
    // "." and ".." are refused, so the path cannot climb above the root.
    if (components[i] == "." || components[i] == "..") {
      ::close(current);
      return EINVAL;
    }
    // Only the last component is made, and an existing one fails with EEXIST, so the target folder
    // must not exist yet.
    if (make_last && i + 1 == components.size() && ::mkdirat(current, components[i].c_str(), 0700) != 0) {
      int e = errno;
      ::close(current);
      return e;
    }
    int next = ::openat(current, components[i].c_str(), kDirectoryFlags);
    int e = errno;
    ::close(current);
    if (next < 0) return e;
    current = next;
  }
  *fd = current;
  return 0;
}

}  // namespace

int CopyFolder(const std::string& root, const std::string& from, const std::string& to) {
  Fd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (root_fd.get() < 0) return errno;
  int fd = -1;
  if (int e = OpenBelow(root_fd.get(), from, false, &fd); e != 0) return e;
  Fd source(fd);
  struct stat st{};
  if (::fstat(source.get(), &st) != 0) return errno;
  if (int e = OpenBelow(root_fd.get(), to, true, &fd); e != 0) return e;
  Fd target(fd);
  int result = CopyContents(source.get(), target.get(), 0);
  // The target takes the source folder's mode last. A chmod error is reported only when the copy
  // itself succeeded.
  if (::fchmod(target.get(), st.st_mode & 07777) != 0 && result == 0) result = errno;
  return result;
}

}  // namespace sim
