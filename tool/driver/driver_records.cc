/*
 * Fills the driver preferences record with its defaults and copies disk names into fixed 16-byte
 * BSD name fields, zeroing each record or field first so that its reserved and spare bytes go out
 * as zero.
 */
#include "tool/driver/driver_records.h"

#include <cstring>

void SetPreferencesToDefaults(DriverPrefsRec* p) {
  if (p == nullptr) return;
  std::memset(p, 0, sizeof *p);
  p->requirePassword = 0;
  p->writeErrorsToConsole = 1;
  p->recordSoftErrors = 0;
  p->saveCountersAtShutdown = 1;
  p->saveCountersPeriodically = 0;
  p->saveCountersOnlyWhenIdle = 1;
  p->useAllDisksForMirrorReads = 1;
  p->autostartMirrorRebuilds = 1;
  p->animateVolumeIcons = 1;
  p->postDialogOnOutOfSync = 1;
  p->postDialogOnRebuildDone = 1;
  p->postDialogOnMissingSecondary = 0;
  p->postDialogOnDiskError = 1;
  p->postDialogOnRecoverableDiskError = 0;
  p->saveCountersPeriod = 3600;
  p->mirrorSecondaryTimeout = 15;
}

void SetDriverBSDName(DriverBSDName field, const char* name) {
  std::memset(field, 0, kDriverBSDNameBytes);
  if (name == nullptr) return;
  const size_t n = std::strlen(name);
  // The name must leave room for its terminator, so a 16-character name is refused and the field
  // stays all zeros.
  if (n < kDriverBSDNameBytes) std::memcpy(field, name, n);
}
