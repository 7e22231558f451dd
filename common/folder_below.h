#pragma once
// Opening a folder below another one name at a time, never following a link and never
// leaving the volume of the folder started from: for writing as root on a volume that
// anyone may have prepared, where `System -> /System` must not lead to this machine's
// own files. Plain functions; any thread.

#include <string>
#include <string_view>

// An open folder (or file) descriptor, closed with the object; -1 when none.
class FolderFd {
 public:
  FolderFd() = default;
  explicit FolderFd(int fd) : fd_(fd) {}
  ~FolderFd();
  FolderFd(FolderFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FolderFd& operator=(FolderFd&& other) noexcept;
  FolderFd(const FolderFd&) = delete;
  FolderFd& operator=(const FolderFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// The folder at `hostPath` itself, refused when its last component is a link.
FolderFd OpenFolderNoFollow(const std::string& hostPath);

// The folder `relative` ("a/b/c": plain names, no empty, "." or ".." part; "" is the
// folder itself, opened anew) below the folder open as `root`. Each component is
// opened without following a link and must be a folder on `root`'s device. Empty
// (errno set) otherwise: ELOOP or ENOTDIR for a link, EXDEV for another volume, EINVAL
// for a name that is not plain.
FolderFd OpenFolderBelow(int root, std::string_view relative);

// Splits "a/b/name" into its folder "a/b" and its last name; false when the path has
// an empty, "." or ".." part.
bool SplitBelowPath(std::string_view relative, std::string* folder, std::string* name);
