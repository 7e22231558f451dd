// The activity of a whole disk: the transfers that reached its image, through its raw
// devices (those clients make straight to the image included) and through the
// driver's data path to RAID members.
#include <cerrno>
#include <cmath>

#include "sim/machine/machine.h"
#include "sim/machine/machine_internal.h"

namespace sim {

using namespace machine_internal;
using platform::machine::ActivityEntry;
using platform::machine::ActivityKind;

// Returns the image transfers of a whole, non-RAID disk with sequence numbers after `since`. The
// reply's "last" is the highest sequence seen, including entries that since_time filtered out, so
// the client can pass it back. For example, with since 10, entries 11 to 14, and 11 and 12 before
// since_time, the reply holds 13 and 14 and last is 14. With no new entries, last equals since.
void Machine::MachineActivity(uint64_t, const PropertyDictionary& request, Reply* reply) {
  const std::string bsd = BsdFromDevice(Text(request, "bsd"));
  Medium* medium = FindMedium(bsd);
  if (medium == nullptr || medium->raid() || !medium->whole()) {
    return Fail(reply, ENOENT, "no disk " + bsd + " (a whole disk such as disk2 is needed)");
  }
  if (!medium->disk->activity) return Fail(reply, ENODEV, bsd + " keeps no activity record");
  // A negative or missing `since` counts as 0.
  const int64_t since = std::max<int64_t>(0, wire::GetInteger(request, "since").value_or(0));
  std::optional<double> since_time;
  if (auto it = request.find("since_time"); it != request.end()) {
    since_time = it->second.AsReal();
    // An integer is accepted as well as a real.
    if (auto whole = it->second.AsInteger()) since_time = static_cast<double>(*whole);
    if (!since_time || !std::isfinite(*since_time)) return Fail(reply, EINVAL, "since_time must be a number");
  }
  PropertyArray entries;
  uint64_t last = static_cast<uint64_t>(since);
  for (const ActivityEntry& e : medium->disk->activity->Since(static_cast<uint64_t>(since))) {
    last = e.sequence;
    const double time = env_.TimeAt(e.monotonic_ns);
    // An entry stamped exactly at since_time is dropped too.
    if (since_time && !(time > *since_time)) continue;
    entries.push_back(Property::Dictionary(
        {{"seq", Property::Integer(static_cast<int64_t>(e.sequence))},
         {"time", Property::Real(time)},
         {"kind", Property::String(e.kind == ActivityKind::kWrite ? "write" : "read")},
         {"offset", Property::Integer(e.offset)},
         {"length", Property::Integer(e.length)}}));
  }
  reply->body["entries"] = Property::Array(std::move(entries));
  reply->body["last"] = Property::Integer(static_cast<int64_t>(last));
}

}  // namespace sim
