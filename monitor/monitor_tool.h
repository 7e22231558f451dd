#pragma once
// MirovaneMonitor's program object: waits for a logged-in user, tells the driver the
// local time offset, stops an older monitor, starts the boot path maintainer and then
// answers Disk Arbitration's offers of unrecognised disks for as long as it lives.
//
// Ownership and threads: one object per process (gToolPtr), made on the main thread,
// which runs InitTool and then the run loop, where every Disk Arbitration callback
// arrives. The maintainer's thread (owned through `maintainer_`) shares only the
// driver connection: `connection_mutex_` guards the connection handle and its use
// count; SendCommandToDriver runs without it, between a Connect and a Disconnect.
// The object borrows the host's services, which outlive it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "framework/mac_types.h"
#include "framework/tool.h"
#include "platform/host.h"

class TBootPathMaintainer;

// Sends SIGINT to every other running monitor, one after the other, each waited for
// (a bounded time) before the next is looked for.
void StopRunningMonitors(platform::Clock& clock);

// Where a monitor that is about to stop another one takes its lock (a private file,
// opened without following links).
inline constexpr char kMonitorLockPath[] = "/var/run/MirovaneMonitor.lock";
inline constexpr char kMonitorProcessName[] = "MirovaneMonitor";
inline constexpr char kLoginProcessName[] = "SystemUIServer";

// Disk Arbitration's claim: the kinds of unrecognised media the monitor takes, and
// its priority among the clients that claim them.
inline constexpr uint32_t kMonitorUnrecognizedMask = 0x3C0F;
inline constexpr int32_t kMonitorClaimPriority = 20;

class TMVMonTool : public TTool {
 public:
  explicit TMVMonTool(platform::Host& host);
  ~TMVMonTool() override;

  // 0, or -108 / -50 when the maintainer cannot be made or started.
  OSErr InitTool() override;
  // Runs Disk Arbitration's run loop; never returns.
  OSErr DoWork() override;
  void ShowHelp() override {}  // the program writes nothing of its own

  void SendGMTDeltaToDriver();
  void ConnectToDriver();
  void DisconnectFromDriver();
  // The driver's answer (an IOKit code); 5 without an open connection. *outputSize
  // is what may come back and becomes what did (0 when `outputSize` is null).
  int32_t SendCommandToDriver(uint32_t selector, const void* input, size_t inputSize, void* output,
                              size_t* outputSize);
  // 1 when Disk Arbitration could not be set up, 0 when its run loop ended.
  int SetupDiskArbCallBack();
  // A BSD name names a partition unless a 'k' comes after its last 's' ("disk0s3"
  // yes, "disk0" no; a name with neither letter counts as a partition).
  static Boolean DeviceIsPartition(const char* bsdName);
  // Disk Arbitration's offer of an unrecognised disk: names that do not begin with
  // 'd' are not answered; others go to HandleUnrecognizedDisk.
  void HandleUnrecognizedDiskCallBack(const char* bsdName);
  // Answers an offer: claimed when it is a partition, declined otherwise.
  void HandleUnrecognizedDisk(const char* bsdName);
  // Stops a monitor that was running before this one (under kMonitorLockPath, so
  // that of two monitors starting together exactly one remains).
  void StopOlderMonitor();

  TBootPathMaintainer* ReturnBootPathMaintainerPtr() { return maintainer_.get(); }
  platform::Host& host() { return host_; }
  int32_t ReturnUseCount();

  static TMVMonTool* gToolPtr;

 private:
  platform::Host& host_;
  std::mutex connection_mutex_;
  uint64_t connection_ = 0;  // guarded by connection_mutex_
  int32_t use_count_ = 0;    // guarded by connection_mutex_
  std::unique_ptr<TBootPathMaintainer> maintainer_;
};
