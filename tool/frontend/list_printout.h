#pragma once
// The console's readable list of disks and volumes ("gl"): one block per disk (bus
// and position, sizes, vendor text, identity, driver counters), then one per volume
// (name, format, size and, for volumes of this system, level, optimisation and
// counters). Connections and events are part of the list but not printed.
//
// Text fields are read within their widths whether or not they hold a terminator.
// Plain functions of their arguments; any thread.

#include <string>

#include "tool/model/app_records.h"

// The printout of a list as built for the application: `header`'s counts say how many
// records each array holds (an array may be null when its count is 0).
std::string FormatDiskVolumeList(const DiskVolumeListHeaderRec* header, const DiskRec* disks,
                                 const VolumeRec* volumes, const ConnectionRec* diskConnections,
                                 const ConnectionRec* volumeConnections,
                                 const MirovaneEventRec* events);

// Writes FormatDiskVolumeList's text to `fd`. True when all of it was written.
bool PrintDiskVolumeList(const DiskVolumeListHeaderRec* header, const DiskRec* disks,
                         const VolumeRec* volumes, const ConnectionRec* diskConnections,
                         const ConnectionRec* volumeConnections, const MirovaneEventRec* events,
                         int fd);
