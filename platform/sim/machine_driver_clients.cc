/*
 * Forwards the driver user-client operations (open, call, close) to the machine's daemon as
 * driver.open, driver.call and driver.close requests over the shared MachineConnection, and turns
 * each reply into an IOReturn. ResultOf reads the driver's answer from the reply's "result"
 * integer, and a reply without one gives kIOReturnError. Open reports a missing daemon or root as
 * kIOReturnNotFound; any other failed request becomes kIOReturnNoDevice.
 */
#include "platform/sim/machine_driver_clients.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/sim/machine_messages.h"
#include "platform/sim/machine_protocol.h"

namespace platform {
namespace {

// The driver's answer, or kIOReturnNoDevice when the machine could not be asked.
IOReturn ResultOf(int status, const PropertyDictionary& reply) {
  // Any nonzero status, whether a transport error or the daemon's own errno for the request, is
  // reported as kIOReturnNoDevice; "result" is read only from a reply whose status is 0.
  if (status != 0) return kIOReturnNoDevice;
  auto result = wire::GetInteger(reply, "result");
  return result ? static_cast<IOReturn>(*result) : kIOReturnError;
}

}  // namespace

IOReturn MachineDriverClients::Open(std::string_view class_name, uint64_t* connection) {
  *connection = 0;
  PropertyDictionary reply;
  int status = connection_.Call(
      machine::MakeRequest(machine::kDriverOpen, {{"class", Property::String(class_name)}}), &reply);
  // Call gives ENOENT or ECONNREFUSED when no daemon runs or no machine root is set, so the class
  // counts as not found rather than as a missing device.
  const IOReturn result = status == ENOENT || status == ECONNREFUSED ? kIOReturnNotFound
                                                                     : ResultOf(status, reply);
  if (result != kIOReturnSuccess) return result;
  auto handle = wire::GetInteger(reply, "connection");
  // Only a positive handle is accepted; zero stays the value *connection holds after every
  // failure.
  if (!handle || *handle <= 0) return kIOReturnError;
  *connection = static_cast<uint64_t>(*handle);
  return kIOReturnSuccess;
}

IOReturn MachineDriverClients::Call(uint64_t connection, uint32_t selector, const void* input,
                                    size_t input_size, void* output, size_t* output_size) {
  // On entry *output_size is the buffer's capacity, and a null output_size means a capacity of 0;
  // it is reset at once so that every failure reports no output.
  const size_t capacity = output_size != nullptr ? *output_size : 0;
  if (output_size != nullptr) *output_size = 0;
  // Sizes above kMaxDriverRecordBytes, or a nonzero size with a null buffer, are refused before
  // anything is sent.
  if (input_size > kMaxDriverRecordBytes || capacity > kMaxDriverRecordBytes ||
      (input_size > 0 && input == nullptr) || (capacity > 0 && output == nullptr)) {
    return kIOReturnBadArgument;
  }
  const auto* in = static_cast<const uint8_t*>(input);
  PropertyDictionary reply;
  int status = connection_.Call(
      machine::MakeRequest(machine::kDriverCall,
                           {{"connection", Property::Integer(static_cast<int64_t>(connection))},
                            {"selector", Property::Integer(selector)},
                            {"input", Property::Data(in, input_size)},
                            {"capacity", Property::Integer(static_cast<int64_t>(capacity))}}),
      &reply);
  const IOReturn result = ResultOf(status, reply);
  if (result != kIOReturnSuccess) return result;
  // The driver never answers with more than was offered; whatever it sent is bounded
  // here again before it is copied.
  if (const PropertyData* out = wire::GetData(reply, "output")) {
    // Example: with a capacity of 16 and a 20-byte "output", 16 bytes are copied and 16 is
    // reported. A reply without "output" still succeeds, with *output_size left at 0.
    const size_t n = std::min(out->size(), capacity);
    if (n > 0) std::memcpy(output, out->data(), n);
    if (output_size != nullptr) *output_size = n;
  }
  return kIOReturnSuccess;
}

IOReturn MachineDriverClients::Close(uint64_t connection) {
  PropertyDictionary reply;
  int status = connection_.Call(
      machine::MakeRequest(machine::kDriverClose,
                           {{"connection", Property::Integer(static_cast<int64_t>(connection))}}),
      &reply);
  return ResultOf(status, reply);
}

}  // namespace platform
