// The application protocol's disk, volume and list commands: which list a command
// goes to, whether it needs the administrator right, the least payload it must
// carry, and the list reply.
//
// Outcomes that are expected in normal use never end the exchange: a request
// without the right answers 12, a payload too short for its record answers paramErr,
// a stale reference answers 7, a busy object or a driver refusal answers its error,
// each in the reply word with result 0.

#include <cstring>

#include "tool/disks/disk_commands.h"
#include "tool/disks/disk_list.h"
#include "tool/driver/driver_interface.h"
#include "tool/frontend/mv_tool_tool.h"
#include "tool/model/user_event_log.h"
#include "tool/volumes/volume_list.h"

namespace {

// An authorised command's payload starts with this many bytes of authorisation form, which are
// removed before the parameter record is checked.
constexpr uint32_t kAuthorizationBytes = 32;
constexpr uint32_t kRef = sizeof(DriverObjectRef);

enum class Target { kDisks, kVolumes };

// One entry per disk or volume command. target picks the list that handles it, and authorised says
// whether the payload must start with the form.
struct ModelCommandRule {
  uint32_t command;
  Target target;
  bool authorised;
  // Least bytes of the parameter record (reference included) the command reads
  // before looking at any count it holds.
  uint32_t minParams;
};

// A command absent from this table is not a model command. FindRule takes the first match, so a
// duplicate entry would never be used.
constexpr ModelCommandRule kModelCommands[] = {
    {kCmdGetDiskInfo, Target::kDisks, false, kRef},
    {kCmdInitializeDisk, Target::kDisks, true, kRef},
    {kCmdConvertDisk, Target::kDisks, true, kRef},
    {kCmdUpdateStatusRecords, Target::kDisks, true, 4},
    {kCmdZeroDisk, Target::kDisks, true, kRef + 1},
    {kCmdBlinkDisks, Target::kDisks, false, kRef + 4},
    {kCmdStopBlinkingDisks, Target::kDisks, false, 0},
    {kCmdGetPartitionInfo, Target::kDisks, false, kRef},
    {kCmdGetPartitionInfoResult, Target::kDisks, false, kRef},
    {kCmdClearDiskIOCounters, Target::kDisks, false, kRef},
    {kCmdCancelDiskCommand, Target::kDisks, false, kRef},
    {kCmdCreateVolume, Target::kDisks, true, kRef + kNewVolumeRecFixedBytes},
    {kCmdDeleteVolume, Target::kVolumes, true, kRef},
    {kCmdInstallDriverOnVolume, Target::kVolumes, true, kRef + sizeof(DriverPrefsRec)},
    {kCmdUninstallDriverOnVolume, Target::kVolumes, true, kRef},
    {kCmdEraseVolume, Target::kVolumes, true, kRef + 76},
    {kCmdMountVolume, Target::kVolumes, false, kRef},
    {kCmdClearVolumeIOCounters, Target::kVolumes, false, kRef},
    {kCmdConvertToMirror, Target::kVolumes, true, kRef + 4},
    {kCmdConvertToNonRAID, Target::kVolumes, true, kRef},
    {kCmdRebuildVolume, Target::kVolumes, true, kRef},
    {kCmdSetPrimaryDisk, Target::kVolumes, true, kRef + kRef},
    {kCmdSplitMirror, Target::kVolumes, true, kRef + 208},
    {kCmdAddSecondaryDisks, Target::kVolumes, true, kRef + 4},
    {kCmdDriverObjectCommand3, Target::kVolumes, true, kRef},
    {kCmdRemoveMissingSecondaryDisks, Target::kVolumes, true, kRef},
    {kCmdTestForRelatedVolume, Target::kVolumes, false, kRef},
    {kCmdConvertReadOnlySecondary, Target::kVolumes, true, kRef + 12},
    {kCmdSetJournaling, Target::kVolumes, true, kRef + 1},
    {kCmdSetOptimization, Target::kVolumes, true, kRef + 4},
    {kCmdCancelVolumeCommand, Target::kVolumes, true, kRef},
};

const ModelCommandRule* FindRule(uint32_t command) {
  for (const ModelCommandRule& rule : kModelCommands) {
    if (rule.command == command) return &rule;
  }
  return nullptr;
}

}  // namespace

// Membership in kModelCommands alone decides this.
bool TMVToolTool::IsModelCommand(uint32_t command) { return FindRule(command) != nullptr; }

OSErr TMVToolTool::ExecuteModelCommand(uint32_t command, uint32_t payloadSize, uint32_t* replyLen) {
  const ModelCommandRule* rule = FindRule(command);
  // These cases end the exchange with paramErr as the function's result, unlike the outcomes that
  // are answered in the reply word.
  if (rule == nullptr || fDiskList == nullptr || fVolumeList == nullptr) return paramErr;
  // Every disk and volume command may answer at least its word; a caller asking
  // for more gets room for it (the partition list, the new volume's identifier).
  const uint32_t capacity = fReplyCapacity > 4 ? fReplyCapacity : 4;
  OSErr result = PrepareReply(capacity, replyLen);
  if (result != noErr) return result;
  *replyLen = 4;
  // Puts the code in the reply word and returns noErr, so the exchange goes on after a refused
  // request.
  auto answer = [&](int32_t word) {
    std::memcpy(fReply.buffer, &word, sizeof(word));
    *replyLen = sizeof(word);
    return noErr;
  };
  const uint8_t* params = fRequest.buffer;
  uint32_t length = payloadSize;
  if (rule->authorised) {
    // For example, a 20-byte payload cannot hold the 32-byte form and is answered with paramErr.
    if (length < kAuthorizationBytes) return answer(paramErr);
    platform::AuthorizationExternalForm form;
    std::memcpy(form.data(), params, form.size());
    if (!Authorize(form)) return answer(kMirovaneErrNotAuthorized);
    // From here length counts only the parameter record, so minParams is checked without the form.
    // For example, a zero-disk request of exactly 32 + kRef bytes leaves kRef, one short of kRef +
    // 1.
    params += kAuthorizationBytes;
    length -= kAuthorizationBytes;
  }
  if (length < rule->minParams) return answer(paramErr);
  TDriverObjectList* list = rule->target == Target::kDisks ? static_cast<TDriverObjectList*>(fDiskList)
                                                          : static_cast<TDriverObjectList*>(fVolumeList);
  // The parameter record is copied: the lists read it as records, and a record in
  // the request buffer need not be aligned for them.
  fCommandParams.assign(params, params + length);
  // An empty payload still yields a pointer to one byte, while length stays 0.
  if (fCommandParams.empty()) fCommandParams.resize(1);
  result = list->HandleCommand(static_cast<ApplicationCommandID>(command),
                               reinterpret_cast<const DriverObjectCmdParamsRec*>(fCommandParams.data()),
                               length, fReply.buffer, capacity, replyLen);
  // A reply length reported above the prepared capacity is cut down to it.
  if (*replyLen > capacity) *replyLen = capacity;
  return result;
}

// Builds the disk, volume, connection and event lists into the outputs, which are cleared first so
// that a failure leaves them null and zero. The volume list stays locked for the whole build; the
// disk list is locked only around each connection list. The driver is connected only while the
// disk and volume records are made.
OSErr TMVToolTool::HandleGetListCommand(DiskVolumeListHeaderRec* header, DiskRec** disks,
                                        VolumeRec** volumes, ConnectionRec** diskConnections,
                                        ConnectionRec** volumeConnections,
                                        MirovaneEventRec** events) {
  *disks = nullptr;
  *volumes = nullptr;
  *diskConnections = nullptr;
  *volumeConnections = nullptr;
  *events = nullptr;
  std::memset(header, 0, sizeof(*header));
  if (fDiskList == nullptr || fVolumeList == nullptr || fEventLog == nullptr) return paramErr;
  fVolumeList->ReapRemovedVolumes();
  fVolumeList->LockList();
  fDriverInterface->ConnectToDriver();
  // Each new connection repeats the active state while the application is active.
  if (fApplicationActive) (void)fDriverInterface->SendApplicationIsActive(true);
  OSErr result = fDiskList->CreateDiskList(header, disks);
  if (result == noErr) result = fVolumeList->CreateVolumeList(header, volumes);
  fDriverInterface->DisconnectFromDriver();
  // Each later step runs only when every earlier one succeeded.
  if (result == noErr) {
    unsigned long count = 0;
    fDiskList->LockList();
    result = fDiskList->CreateConnectionList(&count, diskConnections);
    fDiskList->UnlockList();
    header->diskConnectionCount = static_cast<uint32_t>(count);
  }
  if (result == noErr) {
    unsigned long count = 0;
    fDiskList->LockList();
    result = fVolumeList->CreateConnectionList(&count, volumeConnections);
    fDiskList->UnlockList();
    header->volumeConnectionCount = static_cast<uint32_t>(count);
  }
  if (result == noErr) result = fEventLog->CreateEventList(header, events);
  fVolumeList->UnlockList();
  // Whatever was built is released, and the outputs are reset, so the caller never sees part of a
  // list.
  if (result != noErr) {
    ReleaseDiskVolumeLists();
    std::memset(header, 0, sizeof(*header));
    *disks = nullptr;
    *volumes = nullptr;
    *diskConnections = nullptr;
    *volumeConnections = nullptr;
    *events = nullptr;
    return result;
  }
  // Summed in 64 bits, connection counts included, so large counts cannot wrap before the
  // comparison with kMaxRequestBufferSize.
  const uint64_t total = ListReplyBytes(header->diskCount, header->volumeCount,
                                        uint64_t{header->diskConnectionCount} +
                                            header->volumeConnectionCount,
                                        header->eventCount);
  if (total > kMaxRequestBufferSize) {
    ReleaseDiskVolumeLists();
    return memFullErr;
  }
  header->totalBytes = static_cast<uint32_t>(total);
  return noErr;
}

// Each list is released only if it exists. Disks, volumes, both connection lists and events are
// all covered.
void TMVToolTool::ReleaseDiskVolumeLists() {
  if (fDiskList) {
    fDiskList->ReleaseDiskList();
    fDiskList->ReleaseConnectionList();
  }
  if (fVolumeList) {
    fVolumeList->ReleaseVolumeList();
    fVolumeList->ReleaseConnectionList();
  }
  if (fEventLog) fEventLog->ReleaseEventList();
}

// A list that does not fit in the reply capacity is answered with its header alone and kept. The
// next request then sends the kept list, without rebuilding it, once its capacity reaches
// totalBytes. The reply is laid out as header, disks, volumes, disk connections, volume
// connections and events.
OSErr TMVToolTool::HandleListCommand(uint32_t* replyLen) {
  if (!fListPending) {
    OSErr result = HandleGetListCommand(&fList.header, &fList.disks, &fList.volumes,
                                        &fList.diskConnections, &fList.volumeConnections,
                                        &fList.events);
    if (result != noErr) return result;
  }
  const uint32_t total = fList.header.totalBytes;
  // The header alone carries totalBytes, from which the caller learns what capacity to ask for
  // next.
  if (fReplyCapacity < total) {
    // Kept whole, events and connection records included, for the next request.
    fListPending = true;
    OSErr result = PrepareReply(sizeof(fList.header), replyLen);
    if (result != noErr) return result;
    std::memcpy(fReply.buffer, &fList.header, sizeof(fList.header));
    return noErr;
  }
  fListPending = false;
  OSErr result = PrepareReply(total, replyLen);
  // The kept list is released and fListPending is already false, so the next request builds a
  // fresh list.
  if (result != noErr) {
    ReleaseDiskVolumeLists();
    return result;
  }
  uint8_t* at = fReply.buffer;
  // A count of 0 copies nothing, so an array that is null with count 0 is never passed to memcpy.
  auto put = [&](const void* data, size_t bytes) {
    if (bytes > 0) std::memcpy(at, data, bytes);
    at += bytes;
  };
  const DiskVolumeListHeaderRec& h = fList.header;
  put(&h, sizeof(h));
  put(fList.disks, sizeof(DiskRec) * h.diskCount);
  put(fList.volumes, sizeof(VolumeRec) * h.volumeCount);
  put(fList.diskConnections, sizeof(ConnectionRec) * h.diskConnectionCount);
  put(fList.volumeConnections, sizeof(ConnectionRec) * h.volumeConnectionCount);
  put(fList.events, sizeof(MirovaneEventRec) * h.eventCount);
  // Every record has been copied into the reply, so the lists can be released here.
  ReleaseDiskVolumeLists();
  return noErr;
}

OSErr TMVToolTool::HandleSetApplicationActive(uint32_t payloadSize) {
  // An empty payload or no driver interface is ignored with noErr. Otherwise the payload's first
  // byte, when nonzero, means active.
  if (payloadSize < 1 || fDriverInterface == nullptr) return noErr;
  const bool active = fRequest.buffer[0] != 0;
  // The driver is told only when the state changes.
  if (active == fApplicationActive) return noErr;
  fApplicationActive = active;
  fDriverInterface->ConnectToDriver();
  (void)fDriverInterface->SendApplicationIsActive(active);
  fDriverInterface->DisconnectFromDriver();
  return noErr;
}
