// The watcher channel: MirovaneSpot runs as a child writing fixed-size records to a
// pipe; before each request or console line the tool drains the pipe, reassembles
// records received in pieces, and hands each event to the disk or the volume list.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/child_process.h"
#include "platform/timed_wait.h"
#include "tool/disks/disk_list.h"
#include "tool/frontend/mv_tool_tool.h"
#include "tool/volumes/volume_list.h"

namespace {

constexpr char kSpotProgramName[] = "MirovaneSpot";

}  // namespace

bool TMVToolTool::HelperFolderIsTrusted() const {
  // A tool running as its own user may start whatever its user could start.
  if (fIdentity.real == fIdentity.effective) return true;
  // Set-user-ID: the folder command 4 names must not be one anyone else controls.
  struct stat info;
  if (fPathname.empty() || ::stat(fPathname.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return false;
  }
  return info.st_uid == 0 && (info.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

std::string TMVToolTool::ReturnTrustedActionPathname() const {
  return HelperFolderIsTrusted() ? fActionPathname : std::string();
}

void TMVToolTool::CloseSpotChannel() {
  if (fSpotPipe[0] >= 0) ::close(fSpotPipe[0]);
  fSpotPipe[0] = -1;
  fSpotRecordCount = 0;
  fSpotPartialBytes = 0;
  fSpotRunning = false;
  fSpotPid = 0;
}

OSErr TMVToolTool::HandleStartSpotCommand() {
  if (fSpotRunning) {
    // One watcher at a time: while it runs, starting it again changes nothing. One
    // whose output has closed is finished, whether or not it has exited yet.
    pollfd p = {fSpotPipe[0], POLLIN, 0};
    const bool outputClosed = fSpotPipe[0] < 0 || (::poll(&p, 1, 0) > 0 && (p.revents & POLLHUP) != 0);
    bool reaped = false;
    if (!outputClosed) {
      if (!platform::ChildHasEnded(fSpotPid)) return noErr;
      reaped = true;
    }
    if (!reaped && fSpotPid > 0) {
      ::kill(fSpotPid, SIGKILL);
      (void)platform::WaitForChild(fSpotPid);
    }
    // Its pipe and whatever partial record it left go with it.
    CloseSpotChannel();
  }
  if (fPathname.empty()) return paramErr;
  if (!HelperFolderIsTrusted()) return paramErr;
  const std::string path = fPathname + kSpotProgramName;
  // A program that cannot be started is reported now, not taken for a watcher.
  struct stat info;
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || ::access(path.c_str(), X_OK) != 0) {
    return fnfErr;
  }
  if (fSpotBuffer == nullptr) return memFullErr;
  int fds[2];
  // Both ends close-on-exec: no other child of the tool ever holds the channel.
  if (platform::MakePipe(fds, /*nonblocking_read=*/true) != 0) return memFullErr;
  platform::ChildSpec spec;
  spec.path = path;
  spec.argv = {kSpotProgramName};
  spec.stdout_fd = fds[1];
  const pid_t pid = platform::SpawnChild(spec);
  ::close(fds[1]);
  if (pid <= 0) {
    ::close(fds[0]);
    return 1;
  }
  fSpotPipe[0] = fds[0];
  fSpotPid = pid;
  fSpotRecordCount = 0;
  fSpotPartialBytes = 0;
  fSpotRunning = true;
  return noErr;
}

OSErr TMVToolTool::ReadSpotEvents() {
  const uint32_t room =
      (kSpotBufferRecords - fSpotRecordCount) * static_cast<uint32_t>(kSpotEventRecSize) - fSpotPartialBytes;
  if (room == 0) return noErr;
  uint8_t* at = fSpotBuffer + fSpotRecordCount * kSpotEventRecSize + fSpotPartialBytes;
  ssize_t got;
  do {
    got = ::read(fSpotPipe[0], at, room);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? noErr : paramErr;
  if (got == 0) {
    // The watcher closed its output: it has ended. A later start replaces it.
    return noErr;
  }
  const uint32_t total = static_cast<uint32_t>(got) + fSpotPartialBytes;
  fSpotRecordCount += total / static_cast<uint32_t>(kSpotEventRecSize);
  fSpotPartialBytes = total % static_cast<uint32_t>(kSpotEventRecSize);
  return noErr;
}

void TMVToolTool::DispatchSpotEvent(const uint8_t* bytes) {
  SpotEventRec event;
  // Records of unknown types (and malformed ones) are skipped.
  if (!ParseSpotEventRec(bytes, kSpotEventRecSize, &event)) return;
  switch (event.eventType) {
    case kSpotVolumeAppeared:
      if (fVolumeList) fVolumeList->HandleVolumeAppearedEvent(event);
      break;
    case kSpotVolumeChanged:
      if (fVolumeList) fVolumeList->HandleVolumeChangedEvent(event);
      break;
    case kSpotDiskAppeared:
      if (fDiskList) fDiskList->HandleDiskAppearedEvent(event);
      break;
    case kSpotDiskDisappeared:
      if (fDiskList) fDiskList->HandleDiskDisappearedEvent(event);
      if (fVolumeList) fVolumeList->HandleDiskDisappearedEvent(event);
      break;
  }
}

OSErr TMVToolTool::HandleSpotEvents() {
  if (!fSpotRunning || fSpotPipe[0] < 0) return noErr;
  OSErr result = noErr;
  bool handled = false;
  for (;;) {
    result = ReadSpotEvents();
    if (result != noErr || fSpotRecordCount == 0) break;
    for (uint32_t i = 0; i < fSpotRecordCount; ++i) DispatchSpotEvent(fSpotBuffer + i * kSpotEventRecSize);
    std::memmove(fSpotBuffer, fSpotBuffer + fSpotRecordCount * kSpotEventRecSize, fSpotPartialBytes);
    fSpotRecordCount = 0;
    handled = true;
  }
  if (result == noErr && handled) UpdateAllConnections();
  return result;
}

void TMVToolTool::UpdateAllConnections() {
  if (fVolumeList == nullptr || fDiskList == nullptr) return;
  // One order for every connection update: the volume list, then the disk list.
  fVolumeList->LockList();
  fDiskList->LockList();
  for (TDriverObject* disk : fDiskList->ReturnArrayPtr()) disk->UpdateConnectionRecs();
  for (TDriverObject* volume : fVolumeList->ReturnArrayPtr()) volume->UpdateConnectionRecs();
  fDiskList->UnlockList();
  fVolumeList->UnlockList();
  // Volumes whose last member went while they were busy go once they are idle.
  fVolumeList->ReapRemovedVolumes();
}

bool TMVToolTool::WaitForSpotOutputForTesting(double seconds, bool writerGone) {
  if (fSpotPipe[0] < 0) return false;
  const double deadline = platform::MonotonicSeconds() + seconds;
  for (;;) {
    const double left = deadline - platform::MonotonicSeconds();
    if (left <= 0) return false;
    pollfd p = {fSpotPipe[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left * 1000) + 1) < 0 && errno != EINTR) return false;
    if (!writerGone && (p.revents & (POLLIN | POLLHUP)) != 0) return true;
    if ((p.revents & POLLHUP) != 0) return true;
    // Bytes are there but the writer is still at work: it ends soon.
    if ((p.revents & POLLIN) != 0) {
      const timespec pause = {0, 1000000};
      ::nanosleep(&pause, nullptr);
    }
  }
}

void TMVToolTool::KillSpot() {
  if (fSpotRunning && fSpotPid > 0) ::kill(fSpotPid, SIGTERM);
}
