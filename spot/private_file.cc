#include "spot/private_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "platform/file_replace.h"

namespace {

// Closes a descriptor when it goes out of scope.
class FileCloser {
 public:
  explicit FileCloser(int fd) : fFD(fd) {}
  ~FileCloser() {
    if (fFD >= 0) ::close(fFD);
  }
  FileCloser(const FileCloser&) = delete;
  FileCloser& operator=(const FileCloser&) = delete;

 private:
  int fFD;
};

}  // namespace

std::optional<std::string> ReadPrivateFile(const std::string& host_path, size_t max_size) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the open.
  const int fd = ::open(host_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  FileCloser closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::nullopt;
  }
  // One byte more than allowed tells a file that is too large from one that fits.
  std::string content;
  content.resize(max_size + 1);
  size_t held = 0;
  while (held < content.size()) {
    const ssize_t n = ::read(fd, content.data() + held, content.size() - held);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    held += static_cast<size_t>(n);
  }
  if (held > max_size) return std::nullopt;
  content.resize(held);
  return content;
}

bool ReplacePrivateFile(const std::string& host_path, const void* data, size_t size) {
  return platform::ReplaceFileAtomically(
             host_path, std::string_view(static_cast<const char*>(data), size), 0600) == 0;
}
