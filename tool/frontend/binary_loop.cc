// The application protocol: 12-byte request headers and payloads on the input,
// length-prefixed replies on the output, one request at a time on the main thread.

#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/time_stamp.h"
#include "tool/bootmedia/cd_modifier.h"
#include "tool/driver/driver_interface.h"
#include "tool/frontend/driver_commands.h"
#include "tool/frontend/mv_tool_tool.h"
#include "tool/frontend/stream_io.h"
#include "tool/model/app_records.h"

namespace {

// The header is read raw from the input in host byte order. The asserts pin its 12-byte layout,
// with fields at offsets 0, 4 and 8, to the wire format.
struct RequestHeader {
  uint32_t command;
  uint32_t payloadSize;
  uint32_t replyCapacity;
};
static_assert(sizeof(RequestHeader) == 12);
static_assert(offsetof(RequestHeader, payloadSize) == 4);
static_assert(offsetof(RequestHeader, replyCapacity) == 8);

constexpr size_t kAuthorizationFormSize = sizeof(platform::AuthorizationExternalForm);
static_assert(kAuthorizationFormSize == 32);

bool IsDiscCommand(uint32_t command) {
  // The range is inclusive: both end commands count as disc commands.
  return command >= kCmdMirovaneCDOperations && command <= kCmdExpandTempDiskImage;
}

// Least payload of the driver commands that read a record; the fixed reply each
// sends when its payload is too short to be read.
struct DriverPayloadRule {
  uint32_t command;
  uint32_t minPayload;
  uint32_t replyBytes;
};
// Install needs the 32-byte authorization form followed by DriverPrefsRec. Its short-payload reply
// is one byte, zero because PrepareReply clears it, while the other two send no reply.
constexpr DriverPayloadRule kDriverPayloads[] = {
    {kCmdInstallDriver, 32 + sizeof(DriverPrefsRec), 1},
    {kCmdSetPreferences, sizeof(DriverPrefsRec), 0},
    {kCmdSetDriverVersion, sizeof(NumVersion), 0},
};

}  // namespace

OSErr TMVToolTool::CheckBufferSize(BufferRec* buf, uint32_t len) {
  // A large enough buffer is kept as is. Otherwise the old one is freed first, so its contents are
  // lost, and a request over kMaxRequestBufferSize leaves the buffer empty with capacity 0.
  if (buf->capacity >= len) return noErr;
  std::free(buf->buffer);
  buf->buffer = nullptr;
  buf->capacity = 0;
  if (len > kMaxRequestBufferSize) return paramErr;
  // Sizes round up to multiples of 4096: 5000 becomes 8192, and 4096 stays 4096.
  uint32_t rounded = (len + 4095u) & ~4095u;  // cannot overflow below the limit
  buf->buffer = static_cast<uint8_t*>(std::malloc(rounded));
  if (buf->buffer == nullptr) return memFullErr;
  buf->capacity = rounded;
  return noErr;
}

OSErr TMVToolTool::PrepareReply(uint32_t len, uint32_t* replyLen) {
  OSErr result = CheckBufferSize(&fReply, len);
  if (result != noErr) return result;
  // Every reply starts zeroed, so a handler that fills only part of it sends zeros in the rest.
  std::memset(fReply.buffer, 0, len);
  *replyLen = len;
  return noErr;
}

OSErr TMVToolTool::ExecuteCommand(uint32_t command, uint32_t payloadSize, uint32_t* replyLen,
                                  bool* quit) {
  const uint8_t* payload = fRequest.buffer;
  switch (command) {
    case kCmdTest:
      return HandleTestCommand(payload, payloadSize, replyLen);
    case kCmdRestart: {
      // The one-byte reply is prepared before the restart handler runs.
      OSErr result = PrepareReply(1, replyLen);
      return result != noErr ? result : HandleRestartCommand();
    }
    // These answer nothing: replyLen stays 0 and the loop writes no reply.
    case kCmdGetEvents:
    case kCmdGetVolumePartitions:
      return noErr;
    case kCmdSetPathname:
      // The directory must be a terminated string inside the payload.
      if (payloadSize == 0 || std::memchr(payload, '\0', payloadSize) == nullptr) return paramErr;
      return HandleSetPathnameCommand(reinterpret_cast<const char*>(payload));
    case kCmdGetProcessID: {
      OSErr result = PrepareReply(sizeof(int32_t), replyLen);
      if (result != noErr) return result;
      // Sent as four bytes in host byte order.
      int32_t pid = static_cast<int32_t>(::getpid());
      std::memcpy(fReply.buffer, &pid, sizeof pid);
      return noErr;
    }
    case kCmdSelfRepair: {
      if (payloadSize < kAuthorizationFormSize) return paramErr;
      OSErr result = PrepareReply(1, replyLen);
      if (result != noErr) return result;
      platform::AuthorizationExternalForm form;
      // Only the first 32 bytes of the payload are read; any extra bytes are ignored.
      std::memcpy(form.data(), payload, form.size());
      result = HandleSelfRepair(form);
      // The reply byte is 1 on success and 0 otherwise; an error result also ends the loop.
      fReply.buffer[0] = result == noErr ? 1 : 0;
      return result;
    }
    case kCmdQuit:
      *quit = true;
      return noErr;
    case kCmdCreateSystemLogFile:
      return HandleCreateSystemLogFile();
    case kCmdStartSpot:
      return HandleStartSpotCommand();
    case kCmdGetList:
      return HandleListCommand(replyLen);
    case kCmdSetApplicationActive:
      return HandleSetApplicationActive(payloadSize);
    case kCmdUninstall:
      return HandleUninstallMirovane();
    default:
      // Command ranges are tried in this order: driver, model, then disc.
      if (IsDriverProtocolCommand(command)) return ExecuteDriverCommand(command, payloadSize, replyLen);
      if (IsModelCommand(command)) return ExecuteModelCommand(command, payloadSize, replyLen);
      if (IsDiscCommand(command)) return ExecuteDiscCommand(command, payloadSize, replyLen);
      return paramErr;  // an unassigned command
  }
}

OSErr TMVToolTool::ExecuteDiscCommand(uint32_t command, uint32_t payloadSize, uint32_t* replyLen) {
  // Every disc command answers four bytes, zero unless the image command says more.
  if (fCDModifier == nullptr) return paramErr;
  OSErr result = PrepareReply(sizeof(int32_t), replyLen);
  if (result != noErr) return result;
  const uint8_t* payload = fRequest.buffer;
  // A payload too short for its record is refused: the disc operations log their
  // failure, the image command answers -50.
  switch (command) {
    case kCmdMirovaneCDOperations: {
      const bool whole = payloadSize >= sizeof(RootOperationsForMirovane_CD_Rec);
      return fCDModifier->HandlePerformMirovane_CD_OperationsCommand(
          whole ? reinterpret_cast<const RootOperationsForMirovane_CD_Rec*>(payload) : nullptr);
    }
    case kCmdInstallCDOperations:
    case kCmdUtilityCDOperations: {
      const auto* request = payloadSize >= sizeof(RootOperationsForModifying_CD_Rec)
                                ? reinterpret_cast<const RootOperationsForModifying_CD_Rec*>(payload)
                                : nullptr;
      return command == kCmdInstallCDOperations
                 ? fCDModifier->HandlePerformMacOSX_Install_CD_OperationsCommand(request)
                 : fCDModifier->HandlePerformUtility_CD_OperationsCommand(request);
    }
    default: {
      int32_t status = paramErr;
      if (payloadSize >= sizeof(ExpandTempDiskImageRec)) {
        ExpandTempDiskImageRec request;
        std::memcpy(&request, payload, sizeof request);
        status = fCDModifier->HandleExpandTempDiskImageFile(&request);
      }
      std::memcpy(fReply.buffer, &status, sizeof status);
      // Returns noErr whatever the status, so a failed expansion is reported in the reply and does
      // not end the loop.
      return noErr;
    }
  }
}

OSErr TMVToolTool::ExecuteDriverCommand(uint32_t command, uint32_t payloadSize, uint32_t* replyLen) {
  if (fDriverInterface == nullptr) return paramErr;
  for (const DriverPayloadRule& rule : kDriverPayloads) {
    // A well-framed request whose payload is too short is refused in its reply,
    // not by ending the exchange.
    if (rule.command == command && payloadSize < rule.minPayload) {
      return rule.replyBytes > 0 ? PrepareReply(rule.replyBytes, replyLen) : noErr;
    }
  }
  std::string reply;
  // Runs the shared driver protocol; authorization succeeds when Authorize returns nonzero.
  const OSErr result = ExecuteDriverProtocolCommand(
      *fDriverInterface, ReturnPathname(),
      [this](const platform::AuthorizationExternalForm& form) { return Authorize(form) != 0; },
      command, fRequest.buffer, payloadSize, &reply);
  // An empty reply sends nothing. A nonempty one is sent even when result is an error, which then
  // ends the loop.
  if (!reply.empty()) {
    const OSErr prepared = PrepareReply(static_cast<uint32_t>(reply.size()), replyLen);
    if (prepared != noErr) return prepared;
    std::memcpy(fReply.buffer, reply.data(), reply.size());
  }
  return result;
}

void TMVToolTool::WriteLogLine(uint32_t command, OSErr result) {
  char line[512];
  int n = std::snprintf(line, sizeof line,
                        "%s Mirovane tool log: The command %lu encountered the error %d.\n",
                        TimeStamp(), static_cast<unsigned long>(command), static_cast<int>(result));
  // n is the length snprintf wanted, which can exceed the buffer; strlen gives what actually fits,
  // at most 511 bytes.
  if (n > 0) (void)WriteFully(fErrorFD, line, std::strlen(line));
}

OSErr TMVToolTool::RunBinaryWorkLoop() {
  // Framework messages went through stdio; replies go straight to the descriptor.
  (void)std::fflush(stdout);
  OSErr result = noErr;
  bool quit = false;
  uint32_t command = 0;
  while (result == noErr && !quit) {
    command = 0;  // not known until the whole header is in
    RequestHeader header;
    ReadOutcome got = ReadFully(fInputFD, &header, sizeof header);
    if (got == ReadOutcome::kEndOfInput) break;  // the application has gone: a clean end
    if (got != ReadOutcome::kComplete) {
      result = ioErr;
      break;
    }
    command = header.command;

    // Spot events are handled once per request, after the header and before its payload is read.
    result = HandleSpotEvents();
    // A buffer is replaced only when it is too small. A failure to replace it ends the loop with
    // that error before the payload is read.
    if (result == noErr && header.payloadSize > fRequest.capacity) {
      result = CheckBufferSize(&fRequest, header.payloadSize);
    }
    if (result == noErr && header.replyCapacity > fReply.capacity) {
      result = CheckBufferSize(&fReply, header.replyCapacity);
    }
    if (result != noErr) break;

    if (header.payloadSize > 0 &&
        ReadFully(fInputFD, fRequest.buffer, header.payloadSize) != ReadOutcome::kComplete) {
      result = ioErr;
      break;
    }

    uint32_t replyLen = 0;
    // Handlers can see the capacity the application offered for this request's reply.
    fReplyCapacity = header.replyCapacity;
    result = ExecuteCommand(command, header.payloadSize, &replyLen, &quit);
    if (replyLen != 0) {
      // Each reply is its four-byte length in host byte order, followed by that many bytes.
      bool written = WriteFully(fOutputFD, &replyLen, sizeof replyLen) &&
                     WriteFully(fOutputFD, fReply.buffer, replyLen);
      // A failed write becomes ioErr only when the command succeeded, so a command's own error is
      // kept.
      if (!written && result == noErr) result = ioErr;
    }
  }
  // The log names the failing command, or 0 when its header never arrived whole; a clean end of
  // input logs nothing.
  if (result != noErr) WriteLogLine(command, result);
  return result;
}
