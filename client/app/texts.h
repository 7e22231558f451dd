#pragma once
// Words for people: result codes, disk and volume states, buses, levels, formats,
// optimisations and member states, as the client prints them. Plain functions; any
// thread.

#include <cstdint>
#include <string>

#include "common/volume_state.h"

namespace mirovane_client {

// The words for a reply word or an event's error ("not authorised", ...); unknown
// codes give "error N".
std::string ResultText(int32_t code);
std::string DiskStateText(uint32_t state);
// What a volume is doing or lacks, from its state word: "mounting", "rebuilding",
// "degraded", ..., or "ready".
std::string VolumeStateText(VolumeState state);
// A member disk's state in a mirror or stripe: "primary", "secondary", "rebuilding",
// "out of sync", "failed", "missing", or "member".
std::string MemberStateText(VolumeState state);
std::string BusText(uint32_t busType);
std::string LevelText(int32_t level);
std::string FormatText(uint32_t format);
std::string OptimizationText(uint32_t optimization);
// Sizes as the tool's console prints them ("500 GB", "50.5 GB").
std::string SizeText(uint64_t bytes);

}  // namespace mirovane_client
