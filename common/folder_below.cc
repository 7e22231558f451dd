/*
 * Opens folders one component at a time with openat and O_NOFOLLOW, so a link anywhere on the path
 * makes the open fail instead of being followed. Each component's device is compared with the
 * starting folder's. FolderFd owns every descriptor, so an early return closes whatever was opened
 * so far.
 */
#include "common/folder_below.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace {

bool PlainName(std::string_view name) { return !name.empty() && name != "." && name != ".."; }

int OpenFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace

FolderFd::~FolderFd() {
  if (fd_ >= 0) (void)::close(fd_);  // folders are opened for reading: nothing to lose
}

FolderFd& FolderFd::operator=(FolderFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) (void)::close(fd_);  // as above
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FolderFd OpenFolderNoFollow(const std::string& hostPath) {
  return FolderFd(::open(hostPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

FolderFd OpenFolderBelow(int root, std::string_view relative) {
  struct stat rootStat {};
  if (::fstat(root, &rootStat) != 0) return FolderFd();
  // Reopening root as "." means the result never shares root's descriptor; a relative of ""
  // therefore returns a fresh descriptor of root itself.
  FolderFd folder(OpenFolderAt(root, "."));
  while (folder && !relative.empty()) {
    const size_t slash = relative.find('/');
    const std::string_view part = relative.substr(0, slash);
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // "System/" yields the part "System" with nothing after its slash, which is a trailing slash
    // and is refused here; a leading "/" or a "//" yields an empty part, which PlainName refuses.
    if (!PlainName(part) || (slash != std::string_view::npos && relative.empty())) {
      errno = EINVAL;
      return FolderFd();
    }
    const std::string name(part);
    FolderFd next(OpenFolderAt(folder.get(), name.c_str()));
    struct stat st {};
    // When openat failed, next is empty and openat's errno stays set; moving next into folder then
    // ends the loop and returns it.
    if (next && (::fstat(next.get(), &st) != 0 || st.st_dev != rootStat.st_dev)) {
      errno = EXDEV;
      return FolderFd();
    }
    folder = std::move(next);
  }
  return folder;
}

bool SplitBelowPath(std::string_view relative, std::string* folder, std::string* name) {
  const size_t slash = relative.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
  const std::string_view first = slash == std::string_view::npos ? std::string_view() : relative.substr(0, slash);
  if (!PlainName(last)) return false;
  for (size_t start = 0; start < first.size();) {
    size_t end = first.find('/', start);
    if (end == std::string_view::npos) end = first.size();
    if (!PlainName(first.substr(start, end - start))) return false;
    start = end + 1;
  }
  // The loop above never sees a slash at the end of first: "usr//bless" gives first "usr/", whose
  // only segment is "usr". A slash at 0 means a leading "/".
  if (slash == 0 || (!first.empty() && first.back() == '/')) return false;
  folder->assign(first);
  name->assign(last);
  return true;
}
