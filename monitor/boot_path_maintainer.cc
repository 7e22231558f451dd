/*
 * Runs the maintainer's passes on a detached thread that reaches the object through the program's
 * global tool pointer. Each pass connects to the driver, asks it for the boot path, disconnects,
 * and hands any non-empty answer to the setter.
 */
#include "monitor/boot_path_maintainer.h"

#include <cstring>

#include "common/boot_path.h"
#include "monitor/monitor_tool.h"
#include "tool/driver/driver_records.h"

namespace {

// The thread gets no argument; a missing tool or maintainer simply ends it.
void* BootPathMaintainerThreadGlue(void*) {
  if (TMVMonTool* tool = TMVMonTool::gToolPtr) {
    if (TBootPathMaintainer* maintainer = tool->ReturnBootPathMaintainerPtr()) {
      maintainer->BootPathMaintainerThread();
    }
  }
  return nullptr;
}

}  // namespace

TBootPathMaintainer::TBootPathMaintainer(TMVMonTool& tool, std::function<Boolean(const char*)> setBootPath)
    : tool_(tool), set_boot_path_(setBootPath ? std::move(setBootPath) : SetBootPath) {}

OSErr TBootPathMaintainer::Init() {
  if (pthread_create(&thread_, nullptr, BootPathMaintainerThreadGlue, nullptr) != 0) return paramErr;
  if (pthread_detach(thread_) != 0) return paramErr;
  return noErr;
}

std::string TBootPathMaintainer::RunOnePass() {
  // One byte more than is offered: the answer always ends within the buffer.
  char buffer[kBootPathReplyBytes + 1] = {};
  size_t size = kBootPathReplyBytes;
  tool_.ConnectToDriver();
  const int32_t result =
      tool_.SendCommandToDriver(kDriverSelectorGetBootPath, nullptr, 0, buffer, &size);
  tool_.DisconnectFromDriver();
  if (result != 0) return {};
  // Terminates at the reported size, capped at 512; for a reported size of 512 the terminator goes
  // into the extra byte at buffer[512].
  buffer[size < kBootPathReplyBytes ? size : kBootPathReplyBytes] = '\0';
  // An empty answer means the firmware already agrees with the driver.
  if (buffer[0] == '\0') return {};
  // Not examined: a path the driver still names is written again on a later pass.
  (void)set_boot_path_(buffer);
  return buffer;
}

void TBootPathMaintainer::BootPathMaintainerThread() {
  for (;;) {
    (void)RunOnePass();
    tool_.host().clock().Sleep(kBootPathPollSeconds);
  }
}
