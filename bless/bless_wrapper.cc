#include "bless/bless_wrapper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "bless/location_partition.h"
#include "common/run_tool.h"
#include "platform/host.h"

namespace {

constexpr char kSetBootOption[] = "-setboot";
constexpr char kFolderOption[] = "-folder";
// bless_orig is a program, not a disc's worth of data; a larger file is not copied.
constexpr off_t kMaxBlessToolBytes = 64 << 20;

// What the Disk Arbitration lookup shares with its callbacks, which the session keeps
// after the lookup returned; guarded by `mutex`.
struct MountPointLookup {
  std::mutex mutex;
  std::condition_variable finished_changed;
  std::string mountPoint;
  std::string nodePath;  // set on a match
  bool finished = false;
};

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// For each disk Disk Arbitration reports: a disk mounted at the wanted mount point
// gives its raw device and ends the wait.
void DiskAppearedCompleteCallBack(MountPointLookup& lookup, platform::RunLoop& loop,
                                  const platform::DiskAppearedComplete& disk) {
  if (disk.mount_point.empty() || disk.bsd_name.empty()) return;
  {
    std::lock_guard<std::mutex> lock(lookup.mutex);
    if (lookup.finished || WithoutTrailingSlashes(disk.mount_point) != lookup.mountPoint) return;
    lookup.nodePath = "/dev/r" + disk.bsd_name;
    lookup.finished = true;
  }
  lookup.finished_changed.notify_all();
  loop.Stop();
}

void CloseQuietly(int fd) {
  if (fd >= 0) (void)::close(fd);  // nothing to do about a failed close of a folder or a read
}

// Opens the folder `name` in `parent` without following a link at its place.
int OpenRealFolderAt(int parent, const char* name) {
  return ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

bool WriteAll(int fd, const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// bless_orig's bytes and permission bits: a regular file at its place, no link.
bool ReadOriginalBlessTool(std::string* bytes, mode_t* mode) {
  const std::string path = platform::GetHost().paths().Resolve(kOriginalBlessTool);
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= kMaxBlessToolBytes;
  *mode = st.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
  bytes->clear();
  char buffer[65536];
  while (ok) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    bytes->append(buffer, static_cast<size_t>(n));
    ok = bytes->size() <= static_cast<size_t>(kMaxBlessToolBytes);
  }
  CloseQuietly(fd);
  return ok;
}

// Writes `bytes` as "bless" in the open folder `sbin`: a new file beside it, synced,
// renamed over it. On failure the folder is as it was.
bool ReplaceBlessAt(int sbin, const std::string& bytes, mode_t mode) {
  static std::atomic<unsigned> counter{0};
  std::string name;
  int fd = -1;
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    name = ".bless." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    fd = ::openat(sbin, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0 && errno != EEXIST) return false;
  }
  if (fd < 0) return false;
  bool ok = WriteAll(fd, bytes) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  if (ok) ok = ::renameat(sbin, name.c_str(), sbin, "bless") == 0;
  if (!ok) {
    (void)::unlinkat(sbin, name.c_str(), 0);  // the new file only; best effort on a failed copy
    return false;
  }
  (void)::fsync(sbin);  // the rename is done; a folder that cannot be synced keeps it all the same
  return true;
}

bool IsPlainAbsolutePath(std::string_view path) {
  if (!path.starts_with('/')) return false;
  size_t begin = 1;
  while (begin <= path.size()) {
    size_t end = path.find('/', begin);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(begin, end - begin);
    // An empty last component is a trailing '/'.
    if ((part.empty() && end != path.size()) || part == "." || part == "..") return false;
    begin = end + 1;
  }
  return true;
}

}  // namespace

int CaseInsensitiveStrCmp(const char* first, const char* second) {
  for (;; ++first, ++second) {
    signed char a = static_cast<signed char>(*first);
    signed char b = static_cast<signed char>(*second);
    if (a >= 'A' && a <= 'Z') a = static_cast<signed char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<signed char>(b - 'A' + 'a');
    if (a != b) return a > b ? 1 : -1;
    if (a == '\0') return 0;
  }
}

int CallOriginalBlessTool(const std::vector<std::string>& argv) {
  ToolCommand command = MachineToolCommand(kOriginalBlessTool, argv);
  // A process started without any argument still hands the tool its name.
  if (command.argv.empty()) command.argv.push_back("bless");
  const ToolResult result = RunTool(command);
  return result.outcome == ToolOutcome::kExited ? result.exit_code : 1;
}

bool IsCallSettingBootDevice(const std::vector<std::string>& argv) {
  for (const std::string& word : argv) {
    if (CaseInsensitiveStrCmp(word.c_str(), kSetBootOption) == 0) return true;
  }
  return false;
}

std::optional<std::string> GetMountPointForBootDevice(const std::vector<std::string>& argv) {
  for (size_t i = 0; i < argv.size(); ++i) {
    if (CaseInsensitiveStrCmp(argv[i].c_str(), kFolderOption) != 0) continue;
    if (i + 1 >= argv.size()) return std::nullopt;
    const std::string& folder = argv[i + 1];
    if (!IsPlainAbsolutePath(folder)) return std::nullopt;
    size_t slash = std::string::npos;
    for (int seen = 0; seen < 3; ++seen) {
      slash = folder.find('/', slash == std::string::npos ? 0 : slash + 1);
      if (slash == std::string::npos) return std::nullopt;
    }
    return folder.substr(0, slash);
  }
  return std::nullopt;
}

bool CopyOriginalBlessToolToVolume(const std::string& mountPoint) {
  if (!IsPlainAbsolutePath(mountPoint) || mountPoint == "/") return false;
  const std::string volume = platform::GetHost().paths().Resolve(mountPoint);
  const int root = ::open(volume.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  const int usr = root >= 0 ? OpenRealFolderAt(root, "usr") : -1;
  const int sbin = usr >= 0 ? OpenRealFolderAt(usr, "sbin") : -1;
  CloseQuietly(usr);
  CloseQuietly(root);
  if (sbin < 0) return false;

  // A volume without a bless of its own is left alone.
  struct stat target {};
  bool ok = ::fstatat(sbin, "bless", &target, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(target.st_mode);
  std::string bytes;
  mode_t mode = 0;
  ok = ok && ReadOriginalBlessTool(&bytes, &mode) && ReplaceBlessAt(sbin, bytes, mode);
  CloseQuietly(sbin);
  return ok;
}

std::optional<std::string> GetBSDNodePathWithVolumeMountpoint(const std::string& mountPoint) {
  platform::Host& host = platform::GetHost();
  platform::DiskArbitration& da = host.disk_arbitration();
  platform::RunLoop& loop = host.run_loop();

  auto lookup = std::make_shared<MountPointLookup>();
  lookup->mountPoint = WithoutTrailingSlashes(mountPoint);
  da.OnDiskAppearedComplete([lookup, &loop](const platform::DiskAppearedComplete& disk) {
    DiskAppearedCompleteCallBack(*lookup, loop, disk);
  });
  // Every volume has been reported: the mount point is not among them.
  da.OnNotificationComplete([lookup, &loop](uint32_t type) {
    if (type != platform::kDiskArbNotifyDiskAppeared) return;
    {
      std::lock_guard<std::mutex> lock(lookup->mutex);
      if (lookup->finished) return;
      lookup->finished = true;
    }
    lookup->finished_changed.notify_all();
    loop.Stop();
  });
  if (da.Start() != 0 || da.UpdateClientFlags() != 0) return std::nullopt;

  // Stop() before Run() starts would be forgotten; queued work is not, so the time
  // limit stops the loop through Perform.
  const double realSeconds = host.clock().ToRealSeconds(kDiskArbitrationWaitSeconds);
  std::thread limit([lookup, &loop, realSeconds] {
    std::unique_lock<std::mutex> lock(lookup->mutex);
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(realSeconds));
    if (lookup->finished_changed.wait_until(lock, deadline, [&] { return lookup->finished; })) return;
    lookup->finished = true;
    lock.unlock();
    loop.Perform([&loop] { loop.Stop(); });
  });
  const int run = loop.Run();
  {
    std::lock_guard<std::mutex> lock(lookup->mutex);
    lookup->finished = true;
  }
  lookup->finished_changed.notify_all();
  limit.join();
  std::lock_guard<std::mutex> lock(lookup->mutex);
  if (run != 0 || lookup->nodePath.empty()) return std::nullopt;
  return lookup->nodePath;
}

std::optional<std::string> GetBootPathWithBSDNode(const std::string& nodePath) {
  const std::optional<std::string> wholeDisk = WholeDiskOfPartition(nodePath);
  if (!wholeDisk) return std::nullopt;
  return ReadLocationPartition(*wholeDisk);
}

bool SetBootDevice(const std::string& bootPath) {
  if (!IsUsableDevicePath(bootPath)) return false;
  const std::string argument = std::string(kBoot_Device_Option) + "=" + bootPath + kTBXI_Path;
  return RunSystemTool(kNvramTool, {"nvram", argument});
}

int MirovaneBlessMain(const std::vector<std::string>& argv) {
  const int status = CallOriginalBlessTool(argv);
  if (status != 0 || !IsCallSettingBootDevice(argv)) return status;
  const std::optional<std::string> mountPoint = GetMountPointForBootDevice(argv);
  if (!mountPoint || !CopyOriginalBlessToolToVolume(*mountPoint)) return status;
  const std::optional<std::string> nodePath = GetBSDNodePathWithVolumeMountpoint(*mountPoint);
  if (!nodePath) return status;
  const std::optional<std::string> bootPath = GetBootPathWithBSDNode(*nodePath);
  if (!bootPath) return status;
  (void)SetBootDevice(*bootPath);  // the firmware is left as it is when nvram fails
  return status;
}
