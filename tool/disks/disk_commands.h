#pragma once
// The parameter records of disk commands: what the application sends (host byte
// order, packed) and what a disk keeps for its helper thread. Handles (the barrier,
// the blink buffer) never travel in these records: the application cannot be
// trusted with them and they do not fit 4 bytes on every host. The 4-byte fields
// where the application's records once carried them are kept for the layout and
// never read.

#include <cstddef>
#include <cstdint>

#include "tool/disks/disk_layout.h"
#include "tool/model/app_records.h"

inline constexpr uint32_t kMaxVolumeMembers = 16;

#pragma pack(push, 1)

// Command 50's data, after the target's reference.
struct NewVolumeRec {
  MVUID volumeID;          // filled in by the disk list
  uint32_t syncRecord;     // never read
  int32_t raidLevel;       // VolumeRAIDLevel
  uint32_t format;         // VolumeFormat
  uint8_t journaled;
  uint8_t pad[3];
  uint32_t optimization;   // VolumeOptimization
  char volumeName[64];
  uint64_t volumeBytes;
  uint32_t chunkSize;
  uint32_t memberCount;
  DriverObjectRef members[1];  // memberCount of them
};
static_assert(offsetof(NewVolumeRec, syncRecord) == 8);
static_assert(offsetof(NewVolumeRec, raidLevel) == 12);
static_assert(offsetof(NewVolumeRec, format) == 16);
static_assert(offsetof(NewVolumeRec, journaled) == 20);
static_assert(offsetof(NewVolumeRec, optimization) == 24);
static_assert(offsetof(NewVolumeRec, volumeName) == 28);
static_assert(offsetof(NewVolumeRec, volumeBytes) == 92);
static_assert(offsetof(NewVolumeRec, chunkSize) == 100);
static_assert(offsetof(NewVolumeRec, memberCount) == 104);
static_assert(offsetof(NewVolumeRec, members) == 108);
inline constexpr uint32_t kNewVolumeRecFixedBytes = offsetof(NewVolumeRec, members);

// A disk's share of a new volume, kept in its helper record.
struct NewVolumePartitionRec {
  VolumePartitionStatusRec status;
  uint8_t journaled;
  uint8_t pad[3];
  uint32_t syncRecord;  // never read
};
static_assert(sizeof(NewVolumePartitionRec) == 216);
static_assert(offsetof(NewVolumePartitionRec, journaled) == 208);
static_assert(offsetof(NewVolumePartitionRec, syncRecord) == 212);

// The volume's reference, as a volume hands it to each member disk.
struct VolumeDiskActionRec {
  DriverObjectRef volume;
  uint32_t syncRecord;  // never read
};
static_assert(sizeof(VolumeDiskActionRec) == 12);

struct ZeroDiskHelperThreadRec {
  uint8_t quick;
};

// Command 35's data, after an unused reference: n, then n references.
struct DriverObjectRefArrayRec {
  uint32_t count;
  DriverObjectRef refs[1];
};
static_assert(offsetof(DriverObjectRefArrayRec, refs) == 4);

// Command 33's whole parameter record: n, then n references.
struct UpdateStatusRecCmdParamsRec {
  uint32_t count;
  DriverObjectRef refs[1];
};
static_assert(offsetof(UpdateStatusRecCmdParamsRec, refs) == 4);

#pragma pack(pop)
