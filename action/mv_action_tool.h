#pragma once
// MirovaneAction's program object: mounts, unmounts or renames one volume through
// Disk Arbitration and keeps the outcome, which becomes the program's exit status
// (0 done, 1 refused, not done, or no answer within the time limit).
//
// Each operation registers a few Disk Arbitration callbacks, sends one request and
// runs the run loop until a callback about the requested BSD name (the target)
// decides the outcome, or until the time limit runs out: the tool holds its Disk
// Arbitration mutex while it waits for this program, so the wait is never endless.
//
// Ownership and threads: one object per process, made and used on the main thread,
// which also runs the run loop; every callback runs there. It borrows the Disk
// Arbitration session, the run loop and the clock, which must outlive it. No locks:
// the time limit's helper thread reaches the object only through work queued on the
// run loop.

#include <cstdint>
#include <string>

#include "framework/args.h"
#include "framework/mac_types.h"
#include "framework/tool.h"
#include "platform/clock.h"
#include "platform/disk_arbitration.h"
#include "platform/run_loop.h"

// How long an operation waits for Disk Arbitration's answer, in machine seconds.
inline constexpr double kActionTimeLimitSeconds = 30.0;
// How long a failed set-up of an unmount waits before it reports the failure.
inline constexpr double kUnmountSetUpFailureSeconds = 10.0;

class TMVActionTool : public TTool {
 public:
  TMVActionTool(platform::DiskArbitration& diskArbitration, platform::RunLoop& runLoop,
                platform::Clock& clock);
  ~TMVActionTool() override;

  // 0 when the command line names exactly one operation (and "-r" its new name),
  // else -50.
  OSErr InitTool() override;
  // The operation's set-up result: 0 once it reached an outcome (see
  // ReturnOutcomeStatus), -108 or -36 when mount or rename could not be set up,
  // -50 without an operation.
  OSErr DoWork() override;
  void ShowHelp() override {}  // the program writes nothing of its own

  OSErr MountVolume(const char* bsdName);
  OSErr UnmountVolume(const char* bsdName);
  OSErr RenameVolume(const char* bsdName, const char* newName);

  // A notification about `bsdName` with Disk Arbitration's error code: it ends the
  // operation (status 0 for no error, 1 otherwise) when it names the target, and is
  // ignored otherwise (also without a name). Only the first outcome counts.
  void HandlePostNotification(const char* bsdName, int32_t errorCode);

  // The exit status the outcome calls for (0 or 1), or -1 before there is one.
  int ReturnOutcomeStatus() const { return fOutcome; }
  const std::string& ReturnTarget() const { return fTarget; }

 private:
  // Where a mount stands: waiting for the volume's mount point; or, after the
  // mount's notifications were complete without it, checking the volume in the
  // replay of every medium that was asked for.
  enum class MountPhase { kWaiting, kChecking };

  void EndOperation(int status);
  // Opens the session with the callbacks already set. 0 or -36.
  OSErr StartSession();
  // Runs the run loop until an outcome or the time limit. 0, or -108 when the time
  // limit cannot be set.
  OSErr WaitForOutcome();
  void HandleMountComplete(uint32_t messageType);
  void HandleMountAppeared(const std::string& bsdName, const std::string& mountPoint);

  // Options, in the order they enter the argument list.
  TStrOption fMountOption{"-m", "", false};
  TStrOption fUnmountOption{"-u", "", false};
  TStrOption fRenameOption{"-r", "", false};
  TStrParam fNewName{"", false};

  platform::DiskArbitration& fDiskArbitration;
  platform::RunLoop& fRunLoop;
  platform::Clock& fClock;

  std::string fTarget;  // the BSD name of the running operation
  int fOutcome = -1;
  MountPhase fMountPhase = MountPhase::kWaiting;
};
