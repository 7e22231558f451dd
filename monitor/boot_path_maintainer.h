#pragma once
// The boot path maintainer: a detached thread that asks the driver every 5 machine
// seconds which partition the firmware should start from and, when the driver names
// one, writes it to "boot-device" through nvram. The driver answers with an empty
// text while the firmware agrees with it.
//
// Ownership and threads: owned by the monitor's program object; its thread reaches
// the object through TMVMonTool::gToolPtr, which is set before the thread starts and
// never changes. The monitor ends with _exit, so the thread is never joined.

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <string>

#include "framework/mac_types.h"

class TMVMonTool;

inline constexpr double kBootPathPollSeconds = 5.0;
inline constexpr size_t kBootPathReplyBytes = 512;

class TBootPathMaintainer {
 public:
  // `setBootPath` writes the firmware (SetBootPath by default; tests record).
  explicit TBootPathMaintainer(TMVMonTool& tool,
                               std::function<Boolean(const char*)> setBootPath = nullptr);

  // Starts the detached thread. 0, or -50 when it cannot be made or detached.
  OSErr Init();
  // The thread body: passes for ever.
  [[noreturn]] void BootPathMaintainerThread();
  // One pass: asks the driver and writes what it names. The path written, or "" when
  // the driver named none (or could not be asked).
  std::string RunOnePass();

 private:
  TMVMonTool& tool_;
  std::function<Boolean(const char*)> set_boot_path_;
  pthread_t thread_{};
};
