// TMKextCacheBuffer's file side: loading a cache, reading an extension bundle, and
// writing the cache back with the times the start-up firmware checks.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "common/small_file.h"
#include "platform/file_replace.h"
#include "platform/plist.h"
#include "tool/bootmedia/mkext_cache.h"

namespace {

// An open folder, closed with the object.
class Folder {
 public:
  Folder(int at, const char* name)
      : fd_(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~Folder() {
    if (fd_ >= 0) (void)::close(fd_);  // read-only: nothing to lose
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The executable named by a bundle's property list: "" when it names none, false when
// the name is not a plain file name.
bool ExecutableName(const std::string& plist, std::string* name) {
  name->clear();
  const std::optional<platform::Property> info = platform::ParseXmlPropertyList(plist);
  if (!info || !info->is_dictionary()) return false;
  const platform::Property* value = info->Find("CFBundleExecutable");
  if (value == nullptr) return true;
  if (value->AsString() == nullptr) return false;
  *name = *value->AsString();
  return !name->empty() && *name != "." && *name != ".." && name->find('/') == std::string::npos &&
         name->find('\0') == std::string::npos;
}

uint32_t Seconds(const struct stat& st) { return static_cast<uint32_t>(st.st_mtim.tv_sec); }

}  // namespace

bool TMKextCacheBuffer::InitWithPathname(const std::string& path) {
  return InitAt(AT_FDCWD, path.c_str());
}

bool TMKextCacheBuffer::InitAt(int folder, const char* name) {
  buffer_.reset();
  length_ = 0;
  std::string bytes;
  if (ReadSmallFileAt(folder, name, kMaxMKextCacheSize, &bytes) != SmallFile::kRead) return false;
  return Adopt(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool TMKextCacheBuffer::AddMKextToCacheWithPathname(const std::string& path) {
  std::string bytes;
  return buffer_ && ReadSmallFile(path, kMaxMKextCacheSize, &bytes) &&
         AddMKextToCacheWithBuffer(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

bool TMKextCacheBuffer::AddKextToCacheWithPathname(const std::string& kextPath) {
  if (kextPath.empty()) return false;
  return AddKextToCacheAt(AT_FDCWD, WithoutTrailingSlashes(kextPath).c_str());
}

bool TMKextCacheBuffer::AddKextToCacheAt(int folder, const char* name) {
  if (!buffer_) return false;
  // Nothing inside the bundle is reached through a link.
  const Folder bundle(folder, name);
  if (!bundle.ok()) return false;
  const Folder contents(bundle.fd(), "Contents");
  if (!contents.ok()) return false;
  std::string plist;
  struct stat plistStat {};
  if (ReadSmallFileAt(contents.fd(), "Info.plist", kMaxMKextPartSize, &plist, &plistStat) !=
      SmallFile::kRead) {
    return false;
  }
  // The executable is the one the bundle names, not whichever file a folder listing
  // gives first.
  std::string executable;
  if (!ExecutableName(plist, &executable)) return false;
  std::string module;
  struct stat moduleStat {};
  if (!executable.empty()) {
    const Folder macos(contents.fd(), "MacOS");
    if (!macos.ok() || ReadSmallFileAt(macos.fd(), executable.c_str(), kMaxMKextPartSize, &module,
                                       &moduleStat) != SmallFile::kRead) {
      return false;
    }
  }
  return AddKextToCacheWithBuffers(reinterpret_cast<const uint8_t*>(plist.data()), plist.size(),
                                   Seconds(plistStat),
                                   reinterpret_cast<const uint8_t*>(module.data()), module.size(),
                                   module.empty() ? 0 : Seconds(moduleStat));
}

bool TMKextCacheBuffer::WriteCacheToPathname(const std::string& path) const {
  if (path.empty() || path.back() == '/' || path.size() > 1023) return false;
  const size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  const Folder folder(AT_FDCWD, parent.c_str());
  return folder.ok() && WriteCacheAt(folder.fd(), path.c_str() + (slash == std::string::npos ? 0 : slash + 1));
}

bool TMKextCacheBuffer::WriteCacheAt(int folder, const char* name) const {
  constexpr size_t kSuffix = 6;  // ".mkext"
  const std::string cacheName = name != nullptr ? name : "";
  if (!buffer_ || cacheName.size() <= kSuffix || cacheName.find('/') != std::string::npos) return false;
  const Folder extensions(folder, cacheName.substr(0, cacheName.size() - kSuffix).c_str());
  struct stat folderStat {};
  if (!extensions.ok() || ::fstat(extensions.fd(), &folderStat) != 0) return false;
  // The cache is rewritten, never created: what lies at the path must be a file.
  struct stat old {};
  if (::fstatat(folder, cacheName.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(old.st_mode)) return false;
  struct timespec times[2];
  times[0] = folderStat.st_atim;
  times[1].tv_sec = folderStat.st_mtim.tv_sec + 1;
  times[1].tv_nsec = folderStat.st_mtim.tv_nsec / 1000 * 1000;
  const std::string_view content(reinterpret_cast<const char*>(buffer_.get()), length_);
  // Written as root: the new file takes no set-user or set-group identity.
  const mode_t mode = old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  return platform::ReplaceFileAtomicallyAt(folder, cacheName.c_str(), content, mode, times) == 0;
}
