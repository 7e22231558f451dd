// TCD_Modifier: the requests, their checks, the disc threads and the image command.

#include "tool/bootmedia/cd_modifier.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <utility>

#include "common/run_tool.h"
#include "platform/host.h"
#include "tool/model/mirovane_error.h"
#include "tool/model/user_event_log.h"

// Copies a fixed-size field up to its first NUL; a field with no NUL within size is refused
// instead of read past its end.
bool FieldText(const char* field, size_t size, std::string* text) {
  const void* end = std::memchr(field, '\0', size);
  if (end == nullptr) return false;
  text->assign(field, static_cast<const char*>(end));
  return true;
}

// Needs a leading '/', at least two characters, no control characters or DEL, and every part
// between slashes non-empty and neither "." nor ".."; "/a//b" and a trailing '/' fail because they
// give an empty part.
bool IsPlainAbsolutePath(const std::string& path) {
  if (path.size() < 2 || path[0] != '/') return false;
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = path.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// The root is everything before the third slash: "/Volumes/CD/Apps/X" gives root "/Volumes/CD" and
// appPath "/Apps/X". Fewer than three slashes fails.
bool SplitDiscPath(const std::string& path, std::string* root, std::string* appPath) {
  size_t slash = std::string::npos;
  for (int i = 0, from = 0; i < 3; ++i) {
    slash = path.find('/', static_cast<size_t>(from));
    if (slash == std::string::npos) return false;
    from = static_cast<int>(slash) + 1;
  }
  *root = path.substr(0, slash);
  *appPath = path.substr(slash);
  return true;
}

// Wraps the text in single quotes and turns each ' into '\'' (close, escaped quote, reopen);
// control characters make it fail, leaving quoted partly built.
bool ShellQuoteForScript(const std::string& text, std::string* quoted) {
  quoted->assign("'");
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
    if (c == '\'') {
      quoted->append("'\\''");
    } else {
      quoted->push_back(static_cast<char>(c));
    }
  }
  quoted->push_back('\'');
  return true;
}

// Reads "major.minor" with at most four digits each and ignores anything after the minor:
// "10.4.11" gives 10 and 4, while "12345.1" fails at the fifth digit. The outputs are set only on
// success.
bool ParseMajorMinor(const std::string& text, unsigned* major, unsigned* minor) {
  unsigned values[2] = {0, 0};
  size_t at = 0;
  for (int i = 0; i < 2; ++i) {
    if (i == 1) {
      if (at >= text.size() || text[at] != '.') return false;
      ++at;
    }
    const size_t start = at;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 4) {
      values[i] = values[i] * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start) return false;
  }
  *major = values[0];
  *minor = values[1];
  return true;
}

// Rounds up to whole megabytes: 1,000,000 + 100,000 bytes gives (1,100,000 + 1,048,575) /
// 1,048,576 = 2.
uint64_t ExpandedImageMegabytes(uint64_t currentSize, uint64_t bytesToAdd) {
  constexpr uint64_t kMegabyte = 1048576;
  return (currentSize + bytesToAdd + kMegabyte - 1) / kMegabyte;
}

TCD_Modifier::TCD_Modifier(CDModifierServices services) : services_(std::move(services)) {}

// Waiting here keeps detached disc threads from using the modifier after it is destroyed.
TCD_Modifier::~TCD_Modifier() { WaitForDiscThreads(); }

// running_ counts disc threads started and not yet finished.
void TCD_Modifier::WaitForDiscThreads() {
  std::unique_lock<std::mutex> lock(threads_mutex_);
  threads_done_.wait(lock, [this] { return running_ == 0; });
}

std::string TCD_Modifier::HostPath(const std::string& machinePath) const {
  return platform::GetHost().paths().Resolve(machinePath);
}

// Empty when there is no folder service or the folder is empty; otherwise the folder with exactly
// one slash before the name.
std::string TCD_Modifier::ToolFile(const char* name) const {
  std::string folder = services_.toolFolder ? services_.toolFolder() : std::string();
  if (folder.empty()) return {};
  if (folder.back() != '/') folder += '/';
  return folder + name;
}

// Only the outcome is logged, as no error or not found; without an event log nothing happens.
void TCD_Modifier::LogEvent(ApplicationCommandID command, bool ok) {
  if (services_.eventLog == nullptr) return;
  services_.eventLog->AddEvent(command, nullptr, nullptr,
                               ok ? kMirovaneNoError : kMirovaneErrNotFound, 0, nullptr);
}

OSErr TCD_Modifier::HandleExpandTempDiskImageFile(const ExpandTempDiskImageRec* request) {
  if (request == nullptr) return paramErr;
  const std::string image = HostPath(kTempDiskImage);
  // The image is the application's: a regular file of the tool's own real or
  // effective user, never reached through a link.
  struct stat st {};
  // lstat sees a link itself, which is not a regular file, so a link is refused.
  if (::lstat(image.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      (st.st_uid != ::getuid() && st.st_uid != ::geteuid())) {
    return paramErr;
  }
  const uint64_t megabytes = ExpandedImageMegabytes(static_cast<uint64_t>(st.st_size), request->bytesToAdd);
  // Small images are capped at kMaxSmallImageMegabytes unless the request asks for a large one.
  if (request->largeImage == 0 && megabytes > kMaxSmallImageMegabytes) return paramErr;
  char sizeText[32];
  // The size goes to hdiutil in megabytes, e.g. "2m".
  std::snprintf(sizeText, sizeof sizeText, "%llum", static_cast<unsigned long long>(megabytes));
  ToolCommand command = MachineToolCommand("/usr/bin/hdiutil", {"hdiutil", "resize", "-size", sizeText,
                                                                 kTempDiskImage});
  command.as_root = true;
  command.discard_output = true;
  const ToolResult result = RunTool(command);
  // A tool that did not exit normally gives paramErr; a non-zero exit code is returned as the
  // status itself.
  if (result.outcome != ToolOutcome::kExited) return paramErr;
  if (result.exit_code != 0) return static_cast<OSErr>(result.exit_code);

  // Zeros up to the next multiple of 2048 bytes.
  const int fd = ::open(image.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return paramErr;
  OSErr status = noErr;
  struct stat now {};
  // O_NOFOLLOW refuses a link, and fstat checks the file actually opened is regular.
  if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode)) status = paramErr;
  if (status == noErr) {
    const uint64_t size = static_cast<uint64_t>(now.st_size);
    // A size of 5000 leaves 904 over 2048, so 1144 zero bytes are written; 4096 needs none.
    const size_t pad = static_cast<size_t>((2048 - size % 2048) % 2048);
    static const char kZeros[2048] = {};
    if (pad != 0 && ::pwrite(fd, kZeros, pad, static_cast<off_t>(size)) != static_cast<ssize_t>(pad)) {
      status = paramErr;
    }
  }
  // A failing close is reported only when nothing failed before it.
  if (::close(fd) != 0 && status == noErr) status = paramErr;
  return status;
}

// One disc thread's start: the modifier, the copy of the request and what runs it.
struct TCD_Modifier::ThreadStart {
  TCD_Modifier* modifier;
  void* request;
  void (*run)(TCD_Modifier*, void*);
  void (*release)(void*);
};

// Runs the job under disc_mutex_, so disc jobs run one at a time, then frees the request copy and
// the start, and only then lowers running_ and wakes WaitForDiscThreads.
void* TCD_Modifier::ThreadEntry(void* raw) {
  ThreadStart* start = static_cast<ThreadStart*>(raw);
  TCD_Modifier* modifier = start->modifier;
  {
    std::lock_guard<std::mutex> serial(modifier->disc_mutex_);
    start->run(modifier, start->request);
  }
  start->release(start->request);
  delete start;
  std::lock_guard<std::mutex> lock(modifier->threads_mutex_);
  --modifier->running_;
  modifier->threads_done_.notify_all();
  return nullptr;
}

OSErr TCD_Modifier::StartDiscThread(ApplicationCommandID /*command*/, void* request,
                                    void (*run)(TCD_Modifier*, void*), void (*release)(void*)) {
  // From here on this method owns the request: every failure path releases it, so callers never
  // free it.
  auto* start = new (std::nothrow) ThreadStart{this, request, run, release};
  if (start == nullptr) {
    release(request);
    return paramErr;
  }
  {
    std::lock_guard<std::mutex> lock(threads_mutex_);
    // Counted before the thread exists, so a waiter cannot see zero while it starts.
    ++running_;
  }
  pthread_t thread;
  // On failure the copy, the start and the count are all undone.
  if (pthread_create(&thread, nullptr, &TCD_Modifier::ThreadEntry, start) != 0) {
    release(request);
    delete start;
    std::lock_guard<std::mutex> lock(threads_mutex_);
    --running_;
    threads_done_.notify_all();
    return paramErr;
  }
  // The thread owns its start; it is waited for through the count, never joined.
  return pthread_detach(thread) == 0 ? noErr : paramErr;
}

namespace {

template <typename Rec>
Rec* CopyOf(const Rec* request) {
  Rec* copy = new (std::nothrow) Rec;
  if (copy != nullptr) std::memcpy(copy, request, sizeof(Rec));
  return copy;
}

template <typename Rec>
void Release(void* request) {
  delete static_cast<Rec*>(request);
}

}  // namespace

OSErr TCD_Modifier::HandlePerformMirovane_CD_OperationsCommand(
    const RootOperationsForMirovane_CD_Rec* request) {
  std::string path;
  std::string label;
  std::string root;
  std::string appPath;
  // The application must lie inside the disc: the path has no "." or ".." parts.
  const bool acceptable = request != nullptr && FieldText(request->path, sizeof request->path, &path) &&
                          FieldText(request->label, sizeof request->label, &label) &&
                          IsPlainAbsolutePath(path) && SplitDiscPath(path, &root, &appPath) &&
                          IsPlainAbsolutePath(root) && services_.isMountPoint && services_.isMountPoint(root);
  // A refused request is answered with noErr; the failure shows only as an event.
  if (!acceptable) {
    LogEvent(kCmdMirovaneCDOperations, false);
    return noErr;
  }
  auto* copy = CopyOf(request);
  // An allocation failure returns paramErr and logs no event.
  if (copy == nullptr) return paramErr;
  return StartDiscThread(
      kCmdMirovaneCDOperations, copy,
      [](TCD_Modifier* m, void* r) {
        m->PerformMirovane_CD_OperationsThread(*static_cast<RootOperationsForMirovane_CD_Rec*>(r));
      },
      &Release<RootOperationsForMirovane_CD_Rec>);
}

namespace {

bool AcceptableModifyingRequest(const RootOperationsForModifying_CD_Rec* request,
                                const std::function<bool(const std::string&)>& isMountPoint) {
  std::string root;
  std::string label;
  return request != nullptr && FieldText(request->root, sizeof request->root, &root) &&
         FieldText(request->label, sizeof request->label, &label) && IsPlainAbsolutePath(root) &&
         isMountPoint && isMountPoint(root);
}

}  // namespace

OSErr TCD_Modifier::HandlePerformMacOSX_Install_CD_OperationsCommand(
    const RootOperationsForModifying_CD_Rec* request) {
  // Same pattern as the disc operations above: refuse with an event and noErr, or run a copy on a
  // disc thread.
  if (!AcceptableModifyingRequest(request, services_.isMountPoint)) {
    LogEvent(kCmdInstallCDOperations, false);
    return noErr;
  }
  auto* copy = CopyOf(request);
  if (copy == nullptr) return paramErr;
  return StartDiscThread(
      kCmdInstallCDOperations, copy,
      [](TCD_Modifier* m, void* r) {
        m->PerformMacOSX_Install_CD_OperationsThread(*static_cast<RootOperationsForModifying_CD_Rec*>(r));
      },
      &Release<RootOperationsForModifying_CD_Rec>);
}

OSErr TCD_Modifier::HandlePerformUtility_CD_OperationsCommand(
    const RootOperationsForModifying_CD_Rec* request) {
  // Same pattern as the install command, with its own command ID in the event and thread.
  if (!AcceptableModifyingRequest(request, services_.isMountPoint)) {
    LogEvent(kCmdUtilityCDOperations, false);
    return noErr;
  }
  auto* copy = CopyOf(request);
  if (copy == nullptr) return paramErr;
  return StartDiscThread(
      kCmdUtilityCDOperations, copy,
      [](TCD_Modifier* m, void* r) {
        m->PerformUtility_CD_OperationsThread(*static_cast<RootOperationsForModifying_CD_Rec*>(r));
      },
      &Release<RootOperationsForModifying_CD_Rec>);
}
