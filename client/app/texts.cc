/*
 * Turns the tool's numeric codes into the short English words the client prints. Result codes,
 * disk states, buses, RAID levels, formats and optimisations go through switches that fall back to
 * a number. Volume and member states are tested against state predicates in a fixed order, so the
 * first condition that matches names the state. SizeText reuses the tool's console size formatter
 * and then narrows its spacing.
 */
#include "client/app/texts.h"

#include <string>

#include "common/spot_event.h"
#include "framework/mac_types.h"
#include "tool/disks/disk_state.h"
#include "tool/frontend/size_text.h"
#include "tool/model/mirovane_error.h"

namespace mirovane_client {

// Besides the tool's own error codes, this maps two completion codes and the generic paramErr and
// memFullErr. Any other value falls to the default, so -12345 gives "error -12345".
std::string ResultText(int32_t code) {
  switch (code) {
    case kMirovaneNoError: return "done";
    case kMirovaneErrNotFound: return "not found: the disk or volume is gone, or holds nothing to work on";
    case kMirovaneErrUnmountFailed: return "a volume on the disk could not be unmounted";
    case kMirovaneErrVolumeUnmountFailed: return "the volume could not be unmounted";
    case kMirovaneErrReadFailed: return "a read from the disk failed";
    case kMirovaneErrWriteFailed: return "a write to the disk failed";
    case kMirovaneErrNotAuthorized: return "not authorised";
    case kMirovaneErrNoSpace: return "not enough free space on the disks";
    case kMirovaneErrNotRelated: return "the volumes are not related";
    case kMirovaneErrFileSystemFailed: return "the file system could not be made";
    case kMirovaneErrNoSpaceForStatus: return "no room for the status records";
    case kMirovaneErrStripeInPlace: return "a stripe cannot be made in place";
    case kMirovaneErrAppleRAIDMirrorOutOfDate: return "the mirror is out of date";
    case kMirovaneErrConversionFailed: return "the conversion failed";
    case kMirovaneErrJournalingOnFailed: return "journaling could not be switched on";
    case kMirovaneErrJournalingOffFailed: return "journaling could not be switched off";
    case kMirovanePartitionInfoReady: return "the partition list is ready";
    case kMirovaneZeroComplete: return "zeroing complete";
    case paramErr: return "refused: the disk or volume is busy, or the request does not fit it";
    case memFullErr: return "the tool ran out of memory";
    default: return "error " + std::to_string(code);
  }
}

// A state without a case, such as 99, gives "state 99".
std::string DiskStateText(uint32_t state) {
  switch (state) {
    case kDiskIdle: return "idle";
    case kDiskUnmountingVolumes: return "unmounting volumes";
    case kDiskZeroing: return "zeroing";
    case kDiskDeletingVolumePartitions: return "deleting volume partitions";
    case kDiskClearingScratch: return "clearing scratch";
    case kDiskBlinking: return "blinking";
    case kDiskReadingInfo: return "reading";
    case kDiskConverting: return "converting";
    case kDiskFinishing: return "finishing";
    case kDiskCreatingVolumePartition: return "creating volume partition";
    case kDiskDeletingVolumePartition: return "deleting volume partition";
    case kDiskAddingSecondary: return "adding secondary";
    case kDiskCreatingFileSystem: return "creating file system";
    case kDiskUpdatingStatusRecords: return "updating status records";
    default: return "state " + std::to_string(state);
  }
}

std::string VolumeStateText(VolumeState state) {
  // Order decides the word when several predicates hold. Named transitions come first, then any
  // other transition as "busy", then mirror and stripe health. A mirror that is both mounting and
  // rebuilding therefore reads "mounting".
  if (IsVolumeCreatingFileSystem(&state)) return "creating file system";
  if (IsVolumeMounting(&state)) return "mounting";
  if (IsVolumeUnmounting(&state)) return "unmounting";
  if (IsVolumeEnablingJournaling(&state)) return "enabling journaling";
  if (IsVolumeDisablingJournaling(&state)) return "disabling journaling";
  if (IsVolumeSplitMirror(&state)) return "splitting";
  if (IsVolumeInTransition(&state)) return "busy";
  if (IsMirrorRebuilding(&state)) return "rebuilding";
  if (IsMirrorFailed(&state)) return "failed";
  if (IsMissingStripeDisk(&state)) return "missing a member";
  // The singular and plural missing-secondary predicates both read "degraded". They rank below a
  // missing stripe member and above out of sync.
  if (IsMirrorMissingSecondaryDisk(&state) || IsMirrorMissingSecondaryDisks(&state)) return "degraded";
  if (IsMirrorOutOfSync(&state)) return "out of sync";
  if (IsMirrorWaitingForDisks(&state)) return "waiting for disks";
  return "ready";
}

// Health is tested before role, so a failed primary reads "failed", not "primary". A state that
// matches none of the five predicates reads "member".
std::string MemberStateText(VolumeState state) {
  if (IsMirrorFailed(&state)) return "failed";
  if (IsMirrorRebuilding(&state)) return "rebuilding";
  if (IsMirrorOutOfSync(&state)) return "out of sync";
  if (IsMirrorPrimaryDisk(&state)) return "primary";
  if (IsMirrorSecondaryDisk(&state)) return "secondary";
  return "member";
}

std::string BusText(uint32_t busType) {
  switch (busType) {
    case kBusTypeATA: return "ATA";
    case kBusTypeFireWire: return "FireWire";
    case kBusTypeSCSI: return "SCSI";
    case kBusTypeUSB: return "USB";
    default: return "unknown";
  }
}

std::string LevelText(int32_t level) {
  switch (level) {
    case kRAIDLevelStripe: return "stripe";
    case kRAIDLevelMirror: return "mirror";
    case kRAIDLevelParity: return "raid4";
    case kRAIDLevelDistributedParity: return "raid5";
    case kRAIDLevelStripedMirrors: return "raid10";
    case kRAIDLevelNone: return "non-RAID";
    default: return "level " + std::to_string(level);
  }
}

std::string FormatText(uint32_t format) {
  switch (format) {
    case kVolumeFormatHFSPlus: return "HFS+";
    case kVolumeFormatHFSX: return "HFSX";
    case kVolumeFormatUFS: return "UFS";
    case kVolumeFormatMSDOS: return "MS-DOS";
    case kVolumeFormatUnknown: return "unknown";
    default: return "format " + std::to_string(format);
  }
}

std::string OptimizationText(uint32_t optimization) {
  switch (optimization) {
    case kOptimizationWorkstation: return "workstation";
    case kOptimizationServer: return "server";
    case kOptimizationDigitalVideo: return "video";
    case kOptimizationDigitalAudio: return "audio";
    // Unlike the other fallbacks, an unknown optimisation gives the bare number, for example "7".
    default: return std::to_string(optimization);
  }
}

std::string SizeText(uint64_t bytes) {
  char text[32] = {};
  ConvertUInt64ToSizeString(bytes, text, sizeof text);
  std::string out(text);
  // The console's double blank before a unit after a fraction is for its columns.
  for (size_t at = out.find("  "); at != std::string::npos; at = out.find("  ")) out.erase(at, 1);
  return out;
}

}  // namespace mirovane_client
