// hdiutil resize -size SIZE IMAGE: makes the image file SIZE bytes long (whole
// 512-byte sectors, sparse when growing). Shrinking is refused while the part cut
// off still holds data: the image's contents are not moved, so cutting them off
// would lose them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/host.h"
#include "sim/fs/image_file.h"
#include "sim/tools/tools.h"

namespace sim::tools {
namespace {

constexpr char kUsage[] = "usage: hdiutil resize -size <size>[b|k|m|g|t] image";

}  // namespace

int Hdiutil(const ToolCall& call) {
  const auto& argv = call.argv;
  if (argv.size() < 2 || argv[1] != "resize") {
    call.err << "hdiutil: " << (argv.size() < 2 ? "no verb given" : "unknown verb " + argv[1]) << "\n"
             << kUsage << "\n";
    return kExitUsage;
  }
  std::optional<uint64_t> size;
  std::string image;
  for (size_t i = 2; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (arg == "-size" && i + 1 < argv.size()) {
      size = ParseByteCount(argv[++i], 0);
      if (!size) {
        call.err << "hdiutil: resize: bad size " << argv[i] << "\n" << kUsage << "\n";
        return kExitUsage;
      }
    } else if (!arg.empty() && arg[0] != '-' && image.empty()) {
      image = arg;
    } else {
      call.err << "hdiutil: resize: unexpected argument " << arg << "\n" << kUsage << "\n";
      return kExitUsage;
    }
  }
  if (!size || image.empty()) {
    call.err << "hdiutil: resize: " << (size ? "no image given" : "no size given") << "\n" << kUsage << "\n";
    return kExitUsage;
  }
  const uint64_t bytes = (*size + 511) / 512 * 512;

  int fd = ::open(HostPath(image).c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  struct stat st{};
  int error = fd < 0 ? errno : (::fstat(fd, &st) != 0 ? errno : (S_ISREG(st.st_mode) ? 0 : EINVAL));
  if (error != 0) {
    if (fd >= 0) ::close(fd);
    call.err << "hdiutil: resize: " << image << ": " << std::strerror(error) << "\n";
    return kExitFailure;
  }
  error = ResizeImage(fd, static_cast<off_t>(bytes));
  ::close(fd);
  if (error == EBUSY) {
    call.err << "hdiutil: resize: " << image << ": the image holds data beyond the new size\n";
    return kExitFailure;
  }
  if (error != 0) {
    call.err << "hdiutil: resize: " << image << ": " << std::strerror(error) << "\n";
    return kExitFailure;
  }
  return kExitSuccess;
}

}  // namespace sim::tools
