#include "platform/file_replace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace

int ReplaceFileAtomically(const std::string& host_path, std::string_view content, mode_t mode) {
  return ReplaceFileAtomically(host_path, content, mode, nullptr);
}

int ReplaceFileAtomically(const std::string& host_path, std::string_view content, mode_t mode,
                          const struct timespec times[2]) {
  if (host_path.empty() || host_path.back() == '/') return EINVAL;
  const size_t slash = host_path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : host_path.substr(0, slash + 1);
  const std::string name = slash == std::string::npos ? host_path : host_path.substr(slash + 1);
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  const int error = ReplaceFileAtomicallyAt(fd, name.c_str(), content, mode, times);
  (void)::close(fd);  // opened for reading: nothing to lose
  return error;
}

int ReplaceFileAtomicallyAt(int folder, const char* name, std::string_view content, mode_t mode,
                            const struct timespec times[2]) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr) return EINVAL;
  std::string temp_name;
  const int fd = CreateExclusiveTempAt(folder, name, &temp_name);
  if (fd < 0) return errno;
  int error = ::fchmod(fd, mode) != 0 ? errno : 0;
  if (error == 0) error = WriteAll(fd, content);
  if (error == 0 && times != nullptr && ::futimens(fd, times) != 0) error = errno;
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && ::renameat(folder, temp_name.c_str(), folder, name) != 0) error = errno;
  if (error != 0) {
    // The temporary file is ours; the entry itself was never touched.
    (void)::unlinkat(folder, temp_name.c_str(), 0);
    return error;
  }
  // Makes the rename itself durable. A folder that cannot be synced still holds either
  // the old file or the new one, so its result is not reported.
  (void)::fsync(folder);
  return 0;
}

}  // namespace platform
