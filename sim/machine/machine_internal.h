/*
 * Inline helpers and limits shared by the Machine implementation files. They write error replies,
 * turn registry nodes into integer id properties, strip a /dev prefix from a device name, and read
 * an optional string field with an empty default.
 */
#pragma once
// Helpers shared by the files that implement Machine (machine*.cc); not for
// anyone else.

#include <string>
#include <string_view>
#include <vector>

#include "platform/property.h"
#include "platform/sim/machine_protocol.h"
#include "platform/sim/machine_wire.h"
#include "sim/machine/machine.h"
#include "sim/machine/registry_tree.h"

namespace sim::machine_internal {

namespace m = platform::machine;
namespace wire = platform::wire;
using platform::PropertyArray;
using platform::PropertyData;

inline constexpr int64_t kMaxTransfer = 8 << 20;
inline constexpr size_t kMaxFirmwareValue = 4096;
// 365 * 24 * 3600 is 31,536,000 seconds, a 365-day year.
inline constexpr double kMaxHoldSeconds = 365.0 * 24 * 3600;

// Sets only the status and error keys, and leaves anything already in the body. It returns void,
// so handlers can write "return Fail(...)" to stop at once.
inline void Fail(Reply* reply, int error, std::string text) {
  reply->body[m::kStatus] = Property::Integer(error);
  reply->body[m::kError] = Property::String(std::move(text));
}

inline Property Id(const RegistryNode* node) {
  return Property::Integer(static_cast<int64_t>(node->id));
}

// Keeps the order of the input. An empty vector gives an empty array, not an absent property.
inline Property Ids(const std::vector<RegistryNode*>& nodes) {
  PropertyArray out;
  for (const RegistryNode* n : nodes) out.push_back(Id(n));
  return Property::Array(std::move(out));
}

// "/dev/rdisk2s3", "/dev/disk2s3" or "disk2s3" -> "disk2s3".
inline std::string BsdFromDevice(std::string_view device) {
  // The "/dev/r" test has to come first: "/dev/rdisk2s3" would otherwise match "/dev/" and leave
  // "rdisk2s3".
  if (device.starts_with("/dev/r")) return std::string(device.substr(6));
  if (device.starts_with("/dev/")) return std::string(device.substr(5));
  return std::string(device);
}

// A key that is missing, or whose value GetString does not return as a string, reads as an empty
// string. Callers cannot tell that apart from an explicit "".
inline std::string Text(const PropertyDictionary& d, std::string_view key) {
  const std::string* s = wire::GetString(d, key);
  return s != nullptr ? *s : std::string();
}

}  // namespace sim::machine_internal
