#include "monitor/monitor_tool.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <new>

#include "common/process_lookup.h"
#include "monitor/boot_path_maintainer.h"
#include "platform/driver_client.h"
#include "tool/driver/driver_records.h"

TMVMonTool* TMVMonTool::gToolPtr = nullptr;

namespace {

// Seconds between two looks for a logged-in user.
constexpr double kLoginPollSeconds = 1.0;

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
    const pid_t older = Get_ProcessID(kMonitorProcessName);
    if (older > 0) (void)::kill(older, SIGINT);  // it may have ended meanwhile
    (void)::flock(fd, LOCK_UN);
  }
  if (fd >= 0) ::close(fd);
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
