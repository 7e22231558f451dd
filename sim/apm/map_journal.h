#pragma once
// The undo record a program leaves in the map partition while it rewrites a map in
// place, as the machine recognises it (written from the layout, independent of the
// program's own engine). While the record is valid the disk is in the middle of a
// change: the map and status area on it may be half written, and the status copy the
// record names must stay as it is, so the driver neither reads the disk afresh nor
// writes its status area.
//
// Layout (big-endian): the header lies in the last block of the map partition (map
// block capacity - 1, capacity = the map entry's length in blocks, at most 512): the
// eight bytes "MVMAPJNL", version (4, = 1), entry count n (4), block size (4),
// capacity (4), status offset (8), status hash (8), entries hash (8), header hash (8,
// FNV-1a 64 of the 48 bytes before it). The n blocks before it hold the copied
// entries, each signed "MJ", whose first 512 bytes hash (FNV-1a 64, chained) to the
// entries hash; 2n + 1 <= capacity and n <= 64.

#include <cstddef>
#include <cstdint>

#include "sim/apm/apm_reader.h"

namespace sim {

inline constexpr char kMapJournalMagic[8] = {'M', 'V', 'M', 'A', 'P', 'J', 'N', 'L'};
inline constexpr uint64_t kFnv1a64Basis = 0xcbf29ce484222325ull;

uint64_t Fnv1a64(const void* data, size_t length, uint64_t hash = kFnv1a64Basis);

// Whether the disk of `map` carries a valid undo record of an unfinished map change.
bool HasUnfinishedMapChange(const DiskReader& read, uint64_t disk_size, const ApmMap& map);

}  // namespace sim
