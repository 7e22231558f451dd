#include "monitor/monitor_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "common/process_lookup.h"
#include "monitor/boot_path_maintainer.h"
#include "platform/driver_client.h"
#include "tool/driver/driver_records.h"

TMVMonTool* TMVMonTool::gToolPtr = nullptr;

namespace {

// Seconds between two looks for a logged-in user.
constexpr double kLoginPollSeconds = 1.0;
// How many monitors one start stops at most, and how long it waits for each to end.
constexpr size_t kMaxMonitorsStopped = 16;
constexpr int kMonitorEndChecks = 40;
constexpr double kMonitorEndCheckSeconds = 0.05;

}  // namespace

TMVMonTool::TMVMonTool(platform::Host& host) : host_(host) {}

TMVMonTool::~TMVMonTool() = default;

OSErr TMVMonTool::InitTool() {
  gToolPtr = this;
  while (Get_ProcessID(kLoginProcessName) <= 0) host_.clock().Sleep(kLoginPollSeconds);
  SendGMTDeltaToDriver();
  StopOlderMonitor();
  maintainer_.reset(new (std::nothrow) TBootPathMaintainer(*this));
  if (!maintainer_) return memFullErr;
  return maintainer_->Init();
}

OSErr TMVMonTool::DoWork() {
  (void)SetupDiskArbCallBack();  // only returns when Disk Arbitration is gone
  for (;;) host_.clock().Sleep(1.0);
}

void TMVMonTool::StopOlderMonitor() {
  // Two monitors starting together would each find and stop the other. The one that
  // holds the lock stops the other, which is waiting for the lock or not there yet
  // (then it stops this one when its turn comes): exactly one remains.
  const std::string path = host_.paths().Resolve(kMonitorLockPath);
  const int fd = path.empty() ? -1 : ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st {};
  const bool lockable = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
  // Without the lock no one is signalled: stopping nobody is safe, stopping each
  // other is not.
  if (lockable && ::flock(fd, LOCK_EX) == 0) {
    StopRunningMonitors(host_.clock());
    (void)::flock(fd, LOCK_UN);
  }
  if (fd >= 0) ::close(fd);
}

void StopRunningMonitors(platform::Clock& clock) {
  // The lookup names one process at a time: each is stopped and waited for before the
  // next is looked for. One that does not go (or stays listed, not yet reaped by its
  // parent) ends the search rather than being signalled for ever.
  std::vector<pid_t> signalled;
  for (size_t round = 0; round < kMaxMonitorsStopped; ++round) {
    const pid_t monitor = Get_ProcessID(kMonitorProcessName);
    if (monitor <= 0 || std::find(signalled.begin(), signalled.end(), monitor) != signalled.end()) return;
    signalled.push_back(monitor);
    (void)::kill(monitor, SIGINT);  // it may have ended meanwhile
    for (int wait = 0; wait < kMonitorEndChecks; ++wait) {
      if (::kill(monitor, 0) != 0 || Get_ProcessID(kMonitorProcessName) != monitor) break;
      clock.Sleep(kMonitorEndCheckSeconds);
    }
  }
}

void TMVMonTool::SendGMTDeltaToDriver() {
  platform::Clock& clock = host_.clock();
  const int32_t delta = clock.SecondsFromGMT(clock.AbsoluteTime());
  ConnectToDriver();
  (void)SendCommandToDriver(kDriverSelectorSetGMTDelta, &delta, sizeof delta, nullptr, nullptr);
  DisconnectFromDriver();
}

void TMVMonTool::ConnectToDriver() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  ++use_count_;
  if (connection_ != 0) return;
  uint64_t connection = 0;
  // A driver that is not loaded leaves the connection closed; every call then gets 5.
  if (host_.driver_clients().Open(kMirovaneDriverClassName, &connection) != platform::kIOReturnSuccess) return;
  connection_ = connection;
  size_t none = 0;
  (void)host_.driver_clients().Call(connection_, kDriverSelectorOpen, nullptr, 0, nullptr, &none);
}

void TMVMonTool::DisconnectFromDriver() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  if (use_count_ > 0) --use_count_;
  if (use_count_ != 0 || connection_ == 0) return;
  size_t none = 0;
  (void)host_.driver_clients().Call(connection_, kDriverSelectorClose, nullptr, 0, nullptr, &none);
  (void)host_.driver_clients().Close(connection_);
  connection_ = 0;
}

int32_t TMVMonTool::ReturnUseCount() {
  std::lock_guard<std::mutex> lock(connection_mutex_);
  return use_count_;
}

int32_t TMVMonTool::SendCommandToDriver(uint32_t selector, const void* input, size_t inputSize, void* output,
                                        size_t* outputSize) {
  uint64_t connection = 0;
  {
    std::lock_guard<std::mutex> lock(connection_mutex_);
    connection = connection_;
  }
  size_t none = 0;
  size_t* size = outputSize != nullptr ? outputSize : &none;
  if (connection == 0) {
    *size = 0;
    return platform::kKernFailure;
  }
  return host_.driver_clients().Call(connection, selector, input, inputSize, output, size);
}

int TMVMonTool::SetupDiskArbCallBack() {
  platform::DiskArbitration& da = host_.disk_arbitration();
  if (da.Start() != 0) return 1;
  (void)da.UpdateClientFlags();
  (void)da.ClientHandlesUnrecognizedDisks(kMonitorUnrecognizedMask, kMonitorClaimPriority);
  da.OnUnrecognizedDisk(
      [this](const platform::UnrecognizedDisk& disk) { HandleUnrecognizedDiskCallBack(disk.bsd_name.c_str()); });
  return host_.run_loop().Run() == 0 ? 0 : 1;
}

Boolean TMVMonTool::DeviceIsPartition(const char* bsdName) {
  if (bsdName == nullptr) return false;
  for (size_t i = std::strlen(bsdName); i > 0; --i) {
    const char c = bsdName[i - 1];
    if (c == 's') return true;
    if (c == 'k') return false;
  }
  return true;
}

void TMVMonTool::HandleUnrecognizedDiskCallBack(const char* bsdName) {
  if (bsdName != nullptr && bsdName[0] == 'd') HandleUnrecognizedDisk(bsdName);
}

void TMVMonTool::HandleUnrecognizedDisk(const char* bsdName) {
  (void)host_.disk_arbitration().ClientWillHandleUnrecognizedDisk(bsdName, DeviceIsPartition(bsdName) ? 1 : 0);
}
