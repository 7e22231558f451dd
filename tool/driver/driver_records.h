#pragma once
// The records exchanged with the kernel driver through its user client, shared by the
// tool and the monitor: selectors, object commands and their fixed layouts. Host byte
// order, packed; a BSD name is a 16-byte NUL-terminated field, a state a 64-bit
// VolumeState, reserved bytes are sent as zero.

#include <cstddef>
#include <cstdint>

#include "common/volume_state.h"
#include "framework/mac_types.h"

// The IOKit class of the driver's service.
inline constexpr char kMirovaneDriverClassName[] = "com_mirovane_driver_Mirovane";

enum DriverSelector : uint32_t {
  kDriverSelectorOpen = 0,
  kDriverSelectorClose = 1,
  kDriverSelectorGetVersion = 2,
  kDriverSelectorSetPreferences = 3,
  kDriverSelectorGetBSDNameForVolumeID = 4,
  kDriverSelectorGetVolumeIOCountAndState = 5,
  kDriverSelectorGetDiskIOAndErrorCounts = 6,
  kDriverSelectorClearDiskIOAndErrorCounts = 7,
  kDriverSelectorChangeVolumeNameAndInfo = 8,
  kDriverSelectorSetMirrorPrimaryDisk = 9,
  kDriverSelectorSplitMirrorVolume = 10,
  kDriverSelectorGetDiskVolumeStates = 11,
  kDriverSelectorGetNewVolumeID = 12,
  kDriverSelectorAddSecondaryDisks = 13,
  kDriverSelectorTestForRelatedVolume = 14,
  kDriverSelectorConvertReadOnlySecondary = 15,
  kDriverSelectorSetVolumeOptimization = 16,
  kDriverSelectorObjectCommand = 17,
  kDriverSelectorSetGMTDelta = 18,
  kDriverSelectorSetApplicationActive = 19,
  kDriverSelectorGetVolumeLoadedDiskList = 20,
  kDriverSelectorGetBootPath = 21,
};

// Driver object commands (selector 17).
enum DriverObjectCommandCode : uint32_t {
  kDriverObjectClearVolumeIOCounters = 1,
  kDriverObjectRebuildMirror = 2,
  kDriverObjectCommand3 = 3,
  kDriverObjectRemoveMissingDisks = 4,
  kDriverObjectCancel = 5,
  kDriverObjectConvertToMirror = 6,
  kDriverObjectConvertToNonRAID = 7,
};

inline constexpr uint32_t kDriverBatchCount = 16;   // IDs or names per call of 5, 6, 7
inline constexpr uint32_t kMaxMemberDisks = 16;     // split and add-secondary counts
inline constexpr size_t kDriverBootPathBytes = 512;
inline constexpr size_t kDriverBSDNameBytes = 16;

#pragma pack(push, 1)

using DriverBSDName = char[kDriverBSDNameBytes];

struct DriverPrefsRec {
  Boolean requirePassword;
  Boolean writeErrorsToConsole;
  Boolean recordSoftErrors;
  Boolean saveCountersAtShutdown;
  Boolean saveCountersPeriodically;
  Boolean saveCountersOnlyWhenIdle;
  Boolean useAllDisksForMirrorReads;
  Boolean autostartMirrorRebuilds;
  Boolean animateVolumeIcons;
  Boolean postDialogOnOutOfSync;
  Boolean postDialogOnRebuildDone;
  Boolean postDialogOnMissingSecondary;
  Boolean postDialogOnDiskError;
  Boolean postDialogOnRecoverableDiskError;
  // Zero; a reply to the application's preference question that could not be
  // answered carries the status here (an OSErr, host order) over a record of zeros.
  uint8_t reserved[2];
  int32_t saveCountersPeriod;      // seconds
  int32_t mirrorSecondaryTimeout;  // seconds
};
static_assert(sizeof(DriverPrefsRec) == 24);
static_assert(offsetof(DriverPrefsRec, postDialogOnRecoverableDiskError) == 13);
static_assert(offsetof(DriverPrefsRec, saveCountersPeriod) == 16);
static_assert(offsetof(DriverPrefsRec, mirrorSecondaryTimeout) == 20);

// The defaults every driver starts from.
void SetPreferencesToDefaults(DriverPrefsRec* preferences);

// The versions the application is shown: the installed bundle's, the running
// driver's (selector 2; 0 when none runs) and the application-driver interface version
// recorded in the installed bundle.
struct DriverVersionRec {
  NumVersion installedVersion;
  NumVersion runningVersion;
  NumVersion interfaceVersion;
  // Zero; a reply that could not be answered carries the status here (int32, host
  // order) over a record of zeros.
  uint8_t reserved[4];
};
static_assert(sizeof(DriverVersionRec) == 16);
static_assert(offsetof(DriverVersionRec, runningVersion) == 4);
static_assert(offsetof(DriverVersionRec, interfaceVersion) == 8);
static_assert(offsetof(DriverVersionRec, reserved) == 12);

struct VolumeIOCountAndStateRec {
  uint64_t ioRequests;
  uint64_t ioErrors;
  VolumeState state;
  uint32_t progress;  // of the driver's own operation; 100 when idle
  uint32_t mirrorRefCount;
};
static_assert(sizeof(VolumeIOCountAndStateRec) == 32);
static_assert(offsetof(VolumeIOCountAndStateRec, state) == 16);
static_assert(offsetof(VolumeIOCountAndStateRec, progress) == 24);
static_assert(offsetof(VolumeIOCountAndStateRec, mirrorRefCount) == 28);

struct DiskIOAndErrorCountRec {
  uint64_t ioRequests;
  uint64_t ioErrors;
};
static_assert(sizeof(DiskIOAndErrorCountRec) == 16);

struct DriverVolumeCountsRequest {  // selector 5
  uint32_t count;
  MVUID volumeIDs[kDriverBatchCount];
};
static_assert(sizeof(DriverVolumeCountsRequest) == 132);
static_assert(offsetof(DriverVolumeCountsRequest, volumeIDs) == 4);

struct DriverDiskCountsRequest {  // selectors 6 and 7
  uint32_t count;
  DriverBSDName bsdNames[kDriverBatchCount];
};
static_assert(sizeof(DriverDiskCountsRequest) == 260);

struct DriverVolumeLoadedDiskListRec {  // selector 20
  uint32_t unused;
  DriverBSDName bsdNames[kMaxMemberDisks];
};
static_assert(sizeof(DriverVolumeLoadedDiskListRec) == 260);
static_assert(offsetof(DriverVolumeLoadedDiskListRec, bsdNames) == 4);

enum : uint32_t { kChangeVolumeNameOnly = 0, kChangeVolumeNameFormatAndOptimization = 1 };

struct DriverChangeVolumeNameAndInfoInputRect {  // selector 8
  MVUID volumeID;
  char volumeName[64];
  uint32_t whatToChange;
  uint32_t format;        // VolumeFormat
  uint32_t optimization;  // VolumeOptimization
  uint8_t reserved[4];
};
static_assert(sizeof(DriverChangeVolumeNameAndInfoInputRect) == 88);
static_assert(offsetof(DriverChangeVolumeNameAndInfoInputRect, whatToChange) == 72);
static_assert(offsetof(DriverChangeVolumeNameAndInfoInputRect, optimization) == 80);

struct DriverSetMirrorPrimaryDiskRecord {  // selector 9
  MVUID volumeID;
  DriverBSDName bsdName;
};
static_assert(sizeof(DriverSetMirrorPrimaryDiskRecord) == 24);

struct DriverSplitMirrorRec {  // selector 10
  MVUID volumeID;
  MVUID newVolumeID;
  uint32_t keepAsMirror;
  uint32_t diskCount;  // 1-16
  DriverBSDName bsdNames[kMaxMemberDisks];
};
static_assert(sizeof(DriverSplitMirrorRec) == 280);
static_assert(offsetof(DriverSplitMirrorRec, keepAsMirror) == 16);
static_assert(offsetof(DriverSplitMirrorRec, bsdNames) == 24);

struct DriverGetDiskVolumeStateInputRec {  // selector 11
  MVUID volumeID;
  DriverBSDName bsdNames[kMaxMemberDisks];  // by member slot; empty where no disk
};
static_assert(sizeof(DriverGetDiskVolumeStateInputRec) == 264);

struct DriverGetDiskVolumeStateOutputRec {
  VolumeState states[kMaxMemberDisks];
};
static_assert(sizeof(DriverGetDiskVolumeStateOutputRec) == 128);

struct DriverAddSecondaryDisksRec {  // selector 13
  MVUID volumeID;
  uint32_t memberCount;  // after the addition
  uint8_t reserved[4];
};
static_assert(sizeof(DriverAddSecondaryDisksRec) == 16);

struct DriverConvertReadOnlySecondaryInputRec {  // selector 15
  MVUID volumeID;
  uint32_t splitOff;
  uint32_t option;  // passed through from the application
  uint32_t convertToNonRAID;
  uint8_t reserved[4];
};
static_assert(sizeof(DriverConvertReadOnlySecondaryInputRec) == 24);
static_assert(offsetof(DriverConvertReadOnlySecondaryInputRec, convertToNonRAID) == 16);

struct DriverConvertReadOnlySecondaryOutputRec {
  MVUID volumeID;
  uint8_t memberIndex;
  uint8_t reserved[7];
};
static_assert(sizeof(DriverConvertReadOnlySecondaryOutputRec) == 16);

struct DriverSetVolumeOptimizationRec {  // selector 16
  MVUID volumeID;
  uint32_t optimization;
  uint8_t reserved[4];
};
static_assert(sizeof(DriverSetVolumeOptimizationRec) == 16);

struct DriverObjectCommand {  // selector 17
  MVUID volumeID;
  uint32_t command;  // DriverObjectCommandCode
  uint32_t parameter;
};
static_assert(sizeof(DriverObjectCommand) == 16);
static_assert(offsetof(DriverObjectCommand, parameter) == 12);

#pragma pack(pop)

// Copies `name` into a 16-byte BSD name field, NUL-padded; a name that does not fit
// with its terminator leaves the field empty (a cut name would name another disk).
void SetDriverBSDName(DriverBSDName field, const char* name);
