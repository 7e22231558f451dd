#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/sim/exclusive_temp.h"

namespace platform {
namespace {

int WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n < 0 ? errno : EIO;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// Makes the rename itself durable. A folder that cannot be synced still holds either
// the old file or the new one, so its result is not reported.
void SyncFolder(const std::string& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

int ReplaceFileAtomically(const std::string& host_path, std::string_view content, mode_t mode) {
  return ReplaceFileAtomically(host_path, content, mode, nullptr);
}

int ReplaceFileAtomically(const std::string& host_path, std::string_view content, mode_t mode,
                          const struct timespec times[2]) {
  if (host_path.empty() || host_path.back() == '/') return EINVAL;
  const size_t slash = host_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : host_path.substr(0, slash + 1);
  std::string temp_path;
  const int fd = CreateExclusiveTemp(host_path, &temp_path);
  if (fd < 0) return errno;
  int error = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (error == 0) error = WriteAll(fd, content);
  if (error == 0 && times != nullptr && ::futimens(fd, times) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temp_path.c_str(), host_path.c_str()) != 0) error = errno;
  if (error != 0) {
    // The temporary file is ours; the path itself was never touched.
    (void)::unlink(temp_path.c_str());
    return error;
  }
  SyncFolder(folder);
  return 0;
}

}  // namespace platform
