/*
 * Wraps the host's kernel driver client for the tool. A use-counted connection is opened and
 * closed under `mutex_`, and the handle is stored atomically in `connection_`. Every call funnels
 * through SendCommandToDriver. CallExact adds a connect/disconnect bracket and accepts only a
 * reply of exactly the record's size. Batch splits the count selectors into rounds of
 * kDriverBatchCount entries, using member request and reply buffers that are reused on every call;
 * the volume selector has its own pair and the other selectors share the disk pair.
 */
#include "tool/driver/driver_interface.h"

#include <sys/statvfs.h>

#include <algorithm>
#include <cstring>

#include "platform/host.h"

namespace {

// Fetched from the host on every use; this file keeps no client state of its own.
platform::DriverClients& Clients() { return platform::GetHost().driver_clients(); }

// A 16-byte name as read from a reply: terminated in its last byte whatever came.
void TerminateName(char* name) { name[kDriverBSDNameBytes - 1] = '\0'; }

}  // namespace

TDriverInterface::TDriverInterface() {
  // If the mutex cannot be initialised, `mutex_ready_` stays false and the connection methods do
  // nothing. Calls then see no connection: SendCommandToDriver returns kKernFailure and CallExact
  // returns paramErr.
  SetPreferencesToDefaults(&preferences_);
  mutex_ready_ = pthread_mutex_init(&mutex_, nullptr) == 0;
}

TDriverInterface::~TDriverInterface() {
  // The tool ends with its brackets closed; a connection still open goes with it.
  const uint64_t connection = connection_.exchange(0);
  if (connection != 0) (void)Clients().Close(connection);
  // Only a mutex that was successfully initialised is destroyed.
  if (mutex_ready_) pthread_mutex_destroy(&mutex_);
}

OSErr TDriverInterface::Initialize() {
  root_read_only_ = platform::GetHost().paths().IsReadOnly("/") ? 1 : 0;
  return noErr;
}

void TDriverInterface::ConnectToDriver() {
  if (!mutex_ready_) return;
  pthread_mutex_lock(&mutex_);
  // The count rises even when the open below fails, so the caller's matching DisconnectFromDriver
  // still balances it.
  ++use_count_;
  // Only the first bracket, or one following a failed open, tries to open.
  if (connection_.load() == 0) {
    uint64_t connection = 0;
    if (Clients().Open(kMirovaneDriverClassName, &connection) == platform::kIOReturnSuccess &&
        connection != 0) {
      // Stored before the open announcement because SendCommandToDriver fails with kKernFailure
      // while the handle is 0. A handle of 0 is refused above because 0 means unconnected.
      connection_.store(connection);
      // The open announcement's own result is not examined.
      (void)SendCommandToDriver(kDriverSelectorOpen, nullptr, 0, nullptr, nullptr);
    }
  }
  pthread_mutex_unlock(&mutex_);
}

void TDriverInterface::DisconnectFromDriver() {
  if (!mutex_ready_) return;
  pthread_mutex_lock(&mutex_);
  // An unmatched disconnect changes nothing: the count never goes below zero.
  if (use_count_ > 0 && --use_count_ == 0 && connection_.load() != 0) {
    (void)SendCommandToDriver(kDriverSelectorClose, nullptr, 0, nullptr, nullptr);
    (void)Clients().Close(connection_.exchange(0));
  }
  pthread_mutex_unlock(&mutex_);
}

int32_t TDriverInterface::ReturnUseCount() {
  // An unusable mutex means nothing was ever counted.
  if (!mutex_ready_) return 0;
  pthread_mutex_lock(&mutex_);
  const int32_t count = use_count_;
  pthread_mutex_unlock(&mutex_);
  return count;
}

platform::IOReturn TDriverInterface::SendCommandToDriver(uint32_t selector, const void* input,
                                                         size_t inputSize, void* output,
                                                         size_t* outputSize) {
  // Read once, so the check and the call use the same handle.
  const uint64_t connection = connection_.load();
  if (connection == 0) {
    // Without a connection the caller is told no output bytes arrived.
    if (outputSize != nullptr) *outputSize = 0;
    return platform::kKernFailure;
  }
  // Callers without output still hand the client a size slot, holding 0.
  size_t none = 0;
  return Clients().Call(connection, selector, input, inputSize, output,
                        outputSize != nullptr ? outputSize : &none);
}

OSErr TDriverInterface::CallExact(uint32_t selector, const void* input, size_t inputSize,
                                  void* output, size_t outputSize) {
  ConnectToDriver();
  // In/out: starts as the expected size and comes back as the size the driver wrote. If 8 bytes
  // are expected and 6 come back, the result is paramErr with all 8 zeroed.
  size_t got = outputSize;
  const platform::IOReturn result =
      SendCommandToDriver(selector, input, inputSize, outputSize > 0 ? output : nullptr, &got);
  DisconnectFromDriver();
  if (result == platform::kIOReturnSuccess && got == outputSize) return noErr;
  // A short or refused reply must not leave stale bytes for the caller to use.
  if (outputSize > 0) std::memset(output, 0, outputSize);
  return paramErr;
}

Boolean TDriverInterface::IsDriverRunning() {
  const NumVersion version = GetRunningDriverVersion();
  // Any non-zero field counts as running. A failed call yields an all-zero version and so false.
  return (version.majorRev | version.minorAndBugRev | version.stage | version.nonRelRev) != 0;
}

NumVersion TDriverInterface::GetRunningDriverVersion() {
  NumVersion version{};
  if (CallExact(kDriverSelectorGetVersion, nullptr, 0, &version, sizeof version) != noErr) {
    // A fresh zero record, although CallExact has already zeroed the output on failure.
    return NumVersion{};
  }
  return version;
}

OSErr TDriverInterface::GetBSDNameForVolumeID(MVUID volumeID, char bsdName[kDriverBSDNameBytes]) {
  // The answer is judged by the name alone: empty on any failure.
  (void)CallExact(kDriverSelectorGetBSDNameForVolumeID, &volumeID, sizeof volumeID, bsdName,
                  kDriverBSDNameBytes);
  // Also applied after a successful reply, since the driver may fill every byte of the name.
  TerminateName(bsdName);
  return noErr;
}

OSErr TDriverInterface::Batch(uint32_t selector, const void* entries, size_t entryBytes,
                              void* records, size_t recordBytes, uint32_t count) {
  // Any selector other than the volume one, including the clear selector, uses the disk buffers.
  const bool volumes = selector == kDriverSelectorGetVolumeIOCountAndState;
  void* request = volumes ? static_cast<void*>(&volume_request_) : static_cast<void*>(&disk_request_);
  const size_t requestBytes = volumes ? sizeof volume_request_ : sizeof disk_request_;
  void* reply = volumes ? static_cast<void*>(volume_reply_) : static_cast<void*>(disk_reply_);
  const size_t replyBytes = volumes ? sizeof volume_reply_ : sizeof disk_reply_;
  const bool wantsReply = records != nullptr;
  const auto* in = static_cast<const uint8_t*>(entries);
  auto* out = static_cast<uint8_t*>(records);
  for (uint32_t done = 0; done < count;) {
    // With a batch count of 16, 40 entries go as 16, 16 and 8.
    const uint32_t n = std::min(count - done, kDriverBatchCount);
    // Cleared every round, so the tails of the request and reply carry nothing from the previous
    // round.
    std::memset(request, 0, requestBytes);
    std::memset(reply, 0, replyBytes);
    // The request layout is the entry count word followed directly by the entries of this round.
    std::memcpy(request, &n, sizeof n);
    std::memcpy(static_cast<uint8_t*>(request) + sizeof n, in + size_t{done} * entryBytes,
                size_t{n} * entryBytes);
    // A reply must fill the whole reply buffer whatever `n` is; a call without records expects
    // zero bytes back.
    size_t got = wantsReply ? replyBytes : 0;
    const platform::IOReturn result = SendCommandToDriver(selector, request, requestBytes,
                                                          wantsReply ? reply : nullptr, &got);
    // Rounds already finished keep their copied records; later ones are not sent.
    if (result != platform::kIOReturnSuccess || got != (wantsReply ? replyBytes : 0)) return paramErr;
    if (wantsReply) {
      // Only the first `n` records of the reply belong to this round.
      std::memcpy(out + size_t{done} * recordBytes, reply, size_t{n} * recordBytes);
    }
    done += n;
  }
  return noErr;
}

OSErr TDriverInterface::GetVolumeIOCountAndState(const MVUID* volumeIDs,
                                                 VolumeIOCountAndStateRec* records, uint32_t count) {
  // A zero count skips the pointer checks and the loop and returns noErr.
  if (count > 0 && (volumeIDs == nullptr || records == nullptr)) return paramErr;
  // Zeroed first so records in rounds after a failure read as zero. Nothing here connects: without
  // a caller's bracket the first round fails and the result is paramErr.
  if (count > 0) std::memset(records, 0, size_t{count} * sizeof *records);
  return Batch(kDriverSelectorGetVolumeIOCountAndState, volumeIDs, sizeof(MVUID), records,
               sizeof *records, count);
}

OSErr TDriverInterface::GetDiskIOAndErrorCounts(const DriverBSDName* bsdNames,
                                                DiskIOAndErrorCountRec* records, uint32_t count) {
  if (count > 0 && (bsdNames == nullptr || records == nullptr)) return paramErr;
  if (count > 0) std::memset(records, 0, size_t{count} * sizeof *records);
  return Batch(kDriverSelectorGetDiskIOAndErrorCounts, bsdNames, sizeof(DriverBSDName), records,
               sizeof *records, count);
}

OSErr TDriverInterface::ClearDiskIOAndErrorCounts(const DriverBSDName* bsdNames, uint32_t count) {
  // Nothing to clear: no connection is made.
  if (count == 0 || bsdNames == nullptr) return noErr;
  // Batch does not connect, so the bracket is opened here.
  ConnectToDriver();
  // A refusal only ends the loop: clearing counters is reported as done either way.
  (void)Batch(kDriverSelectorClearDiskIOAndErrorCounts, bsdNames, sizeof(DriverBSDName), nullptr, 0,
              count);
  DisconnectFromDriver();
  return noErr;
}

OSErr TDriverInterface::SendApplicationIsActive(Boolean active) {
  const uint32_t word = active ? 1 : 0;
  size_t none = 0;
  // Sent on whatever connection exists. Without one, kKernFailure becomes paramErr.
  return SendCommandToDriver(kDriverSelectorSetApplicationActive, &word, sizeof word, nullptr,
                             &none) == platform::kIOReturnSuccess
             ? noErr
             : paramErr;
}

OSErr TDriverInterface::SendPreferences(const DriverPrefsRec& preferences) {
  (void)CallExact(kDriverSelectorSetPreferences, &preferences, sizeof preferences, nullptr, 0);
  // Always noErr, even when the driver refused or is absent.
  return noErr;
}

OSErr TDriverInterface::ChangeVolumeNameAndInfo(MVUID volumeID, const char* name,
                                                uint32_t whatToChange, uint32_t format,
                                                uint32_t optimization) {
  DriverChangeVolumeNameAndInfoInputRect request{};
  request.volumeID = volumeID;
  // The record is zeroed, so copying at most size minus one bytes leaves a terminator; longer
  // names are cut. A null name leaves the name empty.
  if (name != nullptr) std::strncpy(request.volumeName, name, sizeof request.volumeName - 1);
  request.whatToChange = whatToChange;
  request.format = format;
  request.optimization = optimization;
  return CallExact(kDriverSelectorChangeVolumeNameAndInfo, &request, sizeof request, nullptr, 0);
}

OSErr TDriverInterface::SetMirrorPrimaryDisk(MVUID volumeID, const char* bsdName) {
  DriverSetMirrorPrimaryDiskRecord request{};
  request.volumeID = volumeID;
  SetDriverBSDName(request.bsdName, bsdName);
  // An empty name is refused before any connection is made.
  if (request.bsdName[0] == '\0') return paramErr;
  return CallExact(kDriverSelectorSetMirrorPrimaryDisk, &request, sizeof request, nullptr, 0);
}

OSErr TDriverInterface::SplitMirrorVolume(const DriverSplitMirrorRec& request) {
  // Checked before connecting, so a bad count never reaches the driver.
  if (request.diskCount == 0 || request.diskCount > kMaxMemberDisks) return paramErr;
  return CallExact(kDriverSelectorSplitMirrorVolume, &request, sizeof request, nullptr, 0);
}

OSErr TDriverInterface::AddSecondaryDisks(MVUID volumeID, uint32_t memberCount) {
  if (memberCount == 0 || memberCount > kMaxMemberDisks) return paramErr;
  DriverAddSecondaryDisksRec request{};
  request.volumeID = volumeID;
  request.memberCount = memberCount;
  return CallExact(kDriverSelectorAddSecondaryDisks, &request, sizeof request, nullptr, 0);
}

OSErr TDriverInterface::SetVolumeOptimization(MVUID volumeID, uint32_t optimization) {
  DriverSetVolumeOptimizationRec request{};
  request.volumeID = volumeID;
  request.optimization = optimization;
  return CallExact(kDriverSelectorSetVolumeOptimization, &request, sizeof request, nullptr, 0);
}

OSErr TDriverInterface::SendDriverObjectCommand(MVUID volumeID, uint32_t command, uint32_t parameter) {
  DriverObjectCommand request{};
  request.volumeID = volumeID;
  request.command = command;
  request.parameter = parameter;
  // The command and parameter go to the driver as given; nothing is checked here.
  return CallExact(kDriverSelectorObjectCommand, &request, sizeof request, nullptr, 0);
}

OSErr TDriverInterface::GetDiskVolumeStates(const DriverGetDiskVolumeStateInputRec& request,
                                            DriverGetDiskVolumeStateOutputRec* reply) {
  // A null reply is refused before connecting.
  if (reply == nullptr) return paramErr;
  return CallExact(kDriverSelectorGetDiskVolumeStates, &request, sizeof request, reply, sizeof *reply);
}

OSErr TDriverInterface::GetNewVolumeID(MVUID volumeID, MVUID* newVolumeID) {
  if (newVolumeID == nullptr) return paramErr;
  return CallExact(kDriverSelectorGetNewVolumeID, &volumeID, sizeof volumeID, newVolumeID,
                   sizeof *newVolumeID);
}

OSErr TDriverInterface::TestForRelatedVolume(MVUID volumeID, Boolean* related) {
  if (related == nullptr) return paramErr;
  uint32_t answer = 0;
  const OSErr err =
      CallExact(kDriverSelectorTestForRelatedVolume, &volumeID, sizeof volumeID, &answer, sizeof answer);
  *related = err == noErr && answer != 0 ? 1 : 0;
  return err;
}

OSErr TDriverInterface::ConvertReadOnlySecondary(const DriverConvertReadOnlySecondaryInputRec& request,
                                                 DriverConvertReadOnlySecondaryOutputRec* reply) {
  if (reply == nullptr) return paramErr;
  return CallExact(kDriverSelectorConvertReadOnlySecondary, &request, sizeof request, reply,
                   sizeof *reply);
}

OSErr TDriverInterface::GetVolumeLoadedDiskList(MVUID volumeID, DriverVolumeLoadedDiskListRec* reply) {
  if (reply == nullptr) return paramErr;
  const OSErr err = CallExact(kDriverSelectorGetVolumeLoadedDiskList, &volumeID, sizeof volumeID,
                              reply, sizeof *reply);
  // Every name is terminated, including after a failure, when CallExact has already zeroed them.
  for (DriverBSDName& name : reply->bsdNames) TerminateName(name);
  return err;
}
