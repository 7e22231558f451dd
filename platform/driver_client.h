#pragma once
// The kernel driver's user client: a connection opened on the first registry service
// of a class, and the one primitive the system uses on it, a structured call that
// sends an input record and receives an output record under a selector number.
//
// Results are IOKit return codes (kern_return_t): 0 for success, KERN_FAILURE (5) and
// the kIOReturn... values below otherwise. Any thread may call; a connection may be
// used from several threads at once.

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace platform {

using IOReturn = int32_t;
inline constexpr IOReturn kIOReturnSuccess = 0;
inline constexpr IOReturn kKernFailure = 5;
inline constexpr IOReturn kIOReturnError = static_cast<IOReturn>(0xE00002BCu);
inline constexpr IOReturn kIOReturnNoMemory = static_cast<IOReturn>(0xE00002BDu);
inline constexpr IOReturn kIOReturnNoDevice = static_cast<IOReturn>(0xE00002C0u);
inline constexpr IOReturn kIOReturnBadArgument = static_cast<IOReturn>(0xE00002C2u);
inline constexpr IOReturn kIOReturnUnsupported = static_cast<IOReturn>(0xE00002C7u);
inline constexpr IOReturn kIOReturnNotOpen = static_cast<IOReturn>(0xE00002CDu);
inline constexpr IOReturn kIOReturnBusy = static_cast<IOReturn>(0xE00002D5u);
inline constexpr IOReturn kIOReturnNotFound = static_cast<IOReturn>(0xE00002F0u);

// The largest record either way; a call with more is refused before it is sent.
inline constexpr size_t kMaxDriverRecordBytes = 4096;

class DriverClients {
 public:
  virtual ~DriverClients() = default;
  // Opens a user client of type 0 on the first service of class `class_name`: 0 with
  // *connection (never 0), or kIOReturnNotFound when no such service exists.
  virtual IOReturn Open(std::string_view class_name, uint64_t* connection) = 0;
  // The structured call: `input_size` bytes in; at most *output_size bytes out, and
  // *output_size set to what came back (0 on failure).
  virtual IOReturn Call(uint64_t connection, uint32_t selector, const void* input,
                        size_t input_size, void* output, size_t* output_size) = 0;
  virtual IOReturn Close(uint64_t connection) = 0;
};

}  // namespace platform
