#include "action/mv_action_tool.h"

#include "action/time_limit.h"

namespace {

// The error a rename's change notification stands for when it did not take effect.
constexpr int32_t kChangeNotDone = -1;

}  // namespace

TMVActionTool::TMVActionTool(platform::DiskArbitration& diskArbitration,
                             platform::RunLoop& runLoop, platform::Clock& clock)
    : fDiskArbitration(diskArbitration), fRunLoop(runLoop), fClock(clock) {}

TMVActionTool::~TMVActionTool() = default;

OSErr TMVActionTool::InitTool() {
  int operations = 0;
  for (const TStrOption* option : {&fMountOption, &fUnmountOption, &fRenameOption}) {
    if (option->WasFound()) ++operations;
  }
  if (fRenameOption.WasFound() && !fNewName.WasFound()) return paramErr;
  return operations == 1 ? noErr : paramErr;
}

OSErr TMVActionTool::DoWork() {
  if (fMountOption.WasFound()) return MountVolume(fMountOption.ReturnString());
  if (fUnmountOption.WasFound()) return UnmountVolume(fUnmountOption.ReturnString());
  if (fRenameOption.WasFound()) {
    return RenameVolume(fRenameOption.ReturnString(), fNewName.ReturnValue());
  }
  return paramErr;
}

void TMVActionTool::EndOperation(int status) {
  if (fOutcome >= 0) return;  // the first outcome stands
  fOutcome = status;
  fRunLoop.Stop();
}

void TMVActionTool::HandlePostNotification(const char* bsdName, int32_t errorCode) {
  // A notification without a name says nothing about the target.
  if (bsdName == nullptr || fTarget != bsdName) return;
  EndOperation(errorCode == 0 ? 0 : 1);
}

OSErr TMVActionTool::StartSession() { return fDiskArbitration.Start() == 0 ? noErr : ioErr; }

OSErr TMVActionTool::WaitForOutcome() {
  OSErr result = noErr;
  TTimeLimit limit(fRunLoop, fClock);
  // Run() forgets a Stop() made before it started, so an outcome that is already
  // there is not waited for.
  if (fOutcome < 0) {
    if (limit.Start(kActionTimeLimitSeconds, [this] { EndOperation(1); }) != 0) {
      result = memFullErr;
    } else if (fRunLoop.Run() != 0) {
      EndOperation(1);  // the loop broke down: no answer will come
    }
  }
  limit.Cancel();
  // A loop that ended without an answer is no success.
  if (result == noErr && fOutcome < 0) fOutcome = 1;
  return result;
}

// ---------------------------------------------------------------------------------
// Mounting. The volume is mounted when Disk Arbitration reports it with a mount
// point. The mount's notifications being complete is not enough: when they come
// without that report, every medium is asked for again and the target's entry in
// that replay decides; a replay without the target means there is no such volume.

OSErr TMVActionTool::MountVolume(const char* bsdName) {
  fTarget = bsdName != nullptr ? bsdName : "";
  fMountPhase = MountPhase::kWaiting;
  fDiskArbitration.OnNotificationComplete([this](uint32_t type) { HandleMountComplete(type); });
  fDiskArbitration.OnDiskAppearedWithMountpoint([this](const platform::DiskAppearedWithMountpoint& d) {
    HandleMountAppeared(d.bsd_name, d.mount_point);
  });
  fDiskArbitration.OnDiskAppearedComplete([this](const platform::DiskAppearedComplete& d) {
    HandleMountAppeared(d.bsd_name, d.mount_point);
  });
  OSErr result = StartSession();
  if (result == noErr && fDiskArbitration.RequestMount(fTarget) != 0) result = ioErr;
  if (result == noErr) result = WaitForOutcome();
  fDiskArbitration.OnNotificationComplete(nullptr);
  fDiskArbitration.OnDiskAppearedWithMountpoint(nullptr);
  fDiskArbitration.OnDiskAppearedComplete(nullptr);
  return result;
}

void TMVActionTool::HandleMountAppeared(const std::string& bsdName, const std::string& mountPoint) {
  if (bsdName != fTarget) return;
  if (!mountPoint.empty()) {
    HandlePostNotification(bsdName.c_str(), 0);
  } else if (fMountPhase == MountPhase::kChecking) {
    EndOperation(1);  // reported without a mount point after the mount was done
  }
}

void TMVActionTool::HandleMountComplete(uint32_t messageType) {
  if (messageType == platform::kDiskArbNotifyMount && fMountPhase == MountPhase::kWaiting) {
    fMountPhase = MountPhase::kChecking;
    if (fDiskArbitration.UpdateClientFlags() != 0) EndOperation(1);
  } else if (messageType == platform::kDiskArbNotifyDiskAppeared &&
             fMountPhase == MountPhase::kChecking) {
    EndOperation(1);  // the replay is over and the target was not in it
  }
}

// ---------------------------------------------------------------------------------
// Unmounting. Only the target's post-notification counts. While it waits, the
// program is a session like any other and is asked about every unmount and eject:
// it agrees at once, so that it never holds anybody up.

OSErr TMVActionTool::UnmountVolume(const char* bsdName) {
  fTarget = bsdName != nullptr ? bsdName : "";
  platform::DiskArbitration& da = fDiskArbitration;
  da.OnUnmountPre([&da](const std::string& bsd, uint32_t) {
    // Unanswered, the request only waits for Disk Arbitration's own limit.
    (void)da.UnmountPreNotifyAck(bsd, 0);
  });
  da.OnUnmountPost([this](const std::string& bsd, int32_t error, int32_t) {
    HandlePostNotification(bsd.c_str(), error);
  });
  da.OnEjectPre([&da](const std::string& bsd, uint32_t) {
    (void)da.EjectPreNotifyAck(bsd, 0);  // as above
  });
  da.OnEjectPost([](const std::string&, int32_t, int32_t) {});
  OSErr result = StartSession();
  if (result == noErr && da.RequestUnmount(fTarget, platform::kDiskArbUnmountOneVolume) != 0) {
    result = ioErr;
  }
  if (result == noErr) result = WaitForOutcome();
  da.OnUnmountPre(nullptr);
  da.OnUnmountPost(nullptr);
  da.OnEjectPre(nullptr);
  da.OnEjectPost(nullptr);
  if (result != noErr) {
    // An unmount that could not be set up is reported as refused, after a pause.
    fClock.Sleep(kUnmountSetUpFailureSeconds);
    EndOperation(1);
  }
  return noErr;
}

// ---------------------------------------------------------------------------------
// Renaming. Only the target's change notification counts, and only its success
// field says whether the name changed.

OSErr TMVActionTool::RenameVolume(const char* bsdName, const char* newName) {
  fTarget = bsdName != nullptr ? bsdName : "";
  fDiskArbitration.OnDiskChanged([this](const platform::DiskChanged& d) {
    HandlePostNotification(d.bsd_name.c_str(), d.success != 0 ? 0 : kChangeNotDone);
  });
  OSErr result = StartSession();
  if (result == noErr &&
      fDiskArbitration.RequestDiskChange(fTarget, newName != nullptr ? newName : "", 0) != 0) {
    result = ioErr;
  }
  if (result == noErr) result = WaitForOutcome();
  fDiskArbitration.OnDiskChanged(nullptr);
  return result;
}
