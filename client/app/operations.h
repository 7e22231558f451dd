#pragma once
// The client's verbs over a started session (list_, disk_, volume_ and
// driver_operations.cc): each sends its command, waits for the
// outcome unless told not to, and prints what a person needs. Each returns the exit
// status: 0 on success, 1 when the operation failed or was refused, 2 when the
// tool could not be reached.
//
// Used by one thread at a time.

#include <cstdio>
#include <string>
#include <vector>

#include "client/app/session.h"

namespace mirovane_client {

struct OperationContext {
  Session& session;
  std::FILE* out;
  std::FILE* err;
  ProgressView& progress;
  bool wait = true;
  bool json = false;
};

struct VolumeSpec {
  int32_t level = 1;             // VolumeRAIDLevel
  std::string name;
  uint64_t bytes = 0;            // 0: as large as the disks allow
  uint32_t chunk = 65536;
  uint32_t format = 0;           // VolumeFormat
  bool journaled = true;
  uint32_t optimization = 0;     // VolumeOptimization
};

int ListOperation(OperationContext& c);
int WatchOperation(OperationContext& c, double seconds);
int EventsOperation(OperationContext& c);

int InitializeDisks(OperationContext& c, const std::vector<std::string>& disks);
int ConvertDisk(OperationContext& c, const std::string& disk);
int ZeroDisk(OperationContext& c, const std::string& disk, bool quick);
int BlinkDisks(OperationContext& c, const std::vector<std::string>& disks);
int StopBlinking(OperationContext& c);
int ShowPartitions(OperationContext& c, const std::string& disk);
int UpdateStatusRecords(OperationContext& c, const std::vector<std::string>& disks);
int ClearCounters(OperationContext& c, const std::string& object);
int CancelOperation(OperationContext& c, const std::string& object);

int CreateVolume(OperationContext& c, const VolumeSpec& spec, const std::vector<std::string>& disks);
int DeleteVolume(OperationContext& c, const std::string& volume);
int EraseVolume(OperationContext& c, const std::string& volume, const VolumeSpec& spec);
int MountVolume(OperationContext& c, const std::string& volume);
int AddMembers(OperationContext& c, ApplicationCommandID command, const std::string& volume,
               const std::vector<std::string>& disks);
int SimpleVolumeCommand(OperationContext& c, ApplicationCommandID command, const std::string& volume);
int SetPrimary(OperationContext& c, const std::string& volume, const std::string& disk);
int SplitMirror(OperationContext& c, const std::string& volume, const std::vector<std::string>& disks,
                const std::string& newName, bool keepAsMirror);
int SetJournaling(OperationContext& c, const std::string& volume, bool on);
int SetOptimization(OperationContext& c, const std::string& volume, uint32_t optimization);

int DriverInstall(OperationContext& c);
int DriverQuestion(OperationContext& c, ApplicationCommandID command);  // 21 installed, 23 running
int DriverVersions(OperationContext& c);
int DriverPreferencesGet(OperationContext& c);
int DriverPreferencesSet(OperationContext& c, const std::vector<std::string>& settings);

}  // namespace mirovane_client
