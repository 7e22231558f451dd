/*
 * Builds the readable listing of disks and then volumes from list records, and writes it to a file
 * descriptor. FormatDiskVolumeList walks the disk array and then the volume array, appending one
 * block per entry through helpers that turn codes into fixed texts and turn sizes and counters
 * into digits. PrintDiskVolumeList formats the whole text first and then writes it with one
 * WriteFully call. Bus, format, level and optimization codes outside the known ones print nothing
 * rather than failing.
 */
#include "tool/frontend/list_printout.h"

#include <cstring>

#include "framework/number_text.h"
#include "tool/frontend/size_text.h"
#include "tool/frontend/stream_io.h"

namespace {

// A text field of `width` bytes, up to its first NUL.
std::string Field(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

// The zeroed buffer keeps the result terminated even if the conversion writes nothing.
std::string Size(uint64_t bytes) {
  char text[32] = {};
  ConvertUInt64ToSizeString(bytes, text, sizeof text);
  return text;
}

std::string Counter(uint64_t value) {
  char text[32] = {};
  ConvertUInt64ToString(value, text, sizeof text, 1);
  return text;
}

// Ends an entry with a blank line, which separates consecutive blocks.
void AppendCounters(std::string* out, uint64_t requests, uint64_t errors) {
  *out += "    io requests: " + Counter(requests) + "\n";
  *out += "    io errors: " + Counter(errors) + "\n\n";
}

// The texts carry the indent and a trailing blank, so the caller appends "bus ..." directly. An
// unknown code gives empty text, and the line then starts with "bus" and no indent.
const char* BusText(uint32_t busType) {
  switch (busType) {
    case kBusTypeATA: return "    ATA ";
    case kBusTypeFireWire: return "    FireWire ";
    case kBusTypeSCSI: return "    SCSI ";
    case kBusTypeUSB: return "    USB ";
    case kBusTypeUnknown: return "    Unknown ";
    default: return "";
  }
}

// HFS Plus and HFSX share one text.
const char* FormatText(uint32_t format) {
  switch (format) {
    case kVolumeFormatHFSPlus:
    case kVolumeFormatHFSX: return "    Volume Format: HFS \n";
    case kVolumeFormatUFS: return "    Volume Format: UFS\n";
    case kVolumeFormatMSDOS: return "    Volume Format: MS DOS\n";
    case kVolumeFormatUnknown: return "    Volume Format: unknown\n";
    default: return "";
  }
}

// The RAID level is also printed under the "Volume Format" label, after the file-system line.
const char* LevelText(int32_t level) {
  switch (level) {
    case kRAIDLevelStripe: return "    Volume Format: Stripe - RAID0\n";
    case kRAIDLevelMirror: return "    Volume Format: Mirror - RAID1\n";
    case kRAIDLevelParity: return "    Volume Format: Stripe with Parity - RAID4\n";
    case kRAIDLevelDistributedParity: return "    Volume Format: Stripe with Distributed Parity - RAID5\n";
    case kRAIDLevelStripedMirrors: return "    Volume Format: Striped Mirrors - RAID1 + 0\n";
    case kRAIDLevelNone: return "    Volume Format: non-RAID\n";
    default: return "";
  }
}

const char* OptimizationText(uint32_t optimization) {
  switch (optimization) {
    case kOptimizationWorkstation: return "    Volume Optimized for Workstation\n";
    case kOptimizationServer: return "    Volume Optimized for Server\n";
    case kOptimizationDigitalVideo: return "    Volume Optimized for Digital Video\n";
    case kOptimizationDigitalAudio: return "    Volume Optimized for Digital Audio\n";
    default: return "";
  }
}

// A multi-LUN ATA disk on bus 0, id 1, LUN 2 gives "    ATA bus 0, id 1, LUN 2". The identity is
// labelled WWN when wwnFlag is set, GUID for FireWire and USB, and SN otherwise; an empty identity
// prints "?".
void AppendDisk(std::string* out, uint32_t index, const DiskRec& disk) {
  const uint32_t busType = disk.ident.busType;
  *out += "Disk # " + std::to_string(index) + ":\n";
  *out += BusText(busType);
  *out += "bus " + std::to_string(disk.ident.busNumber) + ", id " + std::to_string(disk.ident.id);
  if (disk.multiLUNFlag) *out += ", LUN " + std::to_string(disk.ident.lun);
  *out += "\n";
  *out += "    size: " + Size(disk.totalBytes) + ", free: " + Size(disk.freeBytes) + "\n";
  *out += "    " + Field(disk.vendorProductRevision, sizeof disk.vendorProductRevision) + "\n";
  if (disk.wwnFlag) {
    *out += "    WWN: ";
  } else if (busType == kBusTypeFireWire || busType == kBusTypeUSB) {
    *out += "    GUID: ";
  } else {
    *out += "    SN: ";
  }
  const std::string identity = Field(disk.identity, sizeof disk.identity);
  *out += identity.empty() ? "?\n" : identity + "\n";
  AppendCounters(out, disk.ioRequests, disk.ioErrors);
}

void AppendVolume(std::string* out, uint32_t index, const VolumeRec& volume) {
  *out += "Volume # " + std::to_string(index) + ":\n";
  *out += "    Volume Name: " + Field(volume.volumeName, sizeof volume.volumeName) + "\n";
  *out += FormatText(volume.format);
  *out += "    size: " + Size(volume.totalBytes) + "\n";
  // Volumes outside the driver's control stop after their size, with no level, optimization or
  // counters, and close their own block with a blank line.
  if (!volume.isMirovane) {
    *out += "    Volume not controlled by Mirovane.\n\n";
    return;
  }
  *out += "    Volume controlled by Mirovane.\n";
  *out += LevelText(volume.raidLevel);
  *out += OptimizationText(volume.optimization);
  AppendCounters(out, volume.ioRequests, volume.ioErrors);
}

}  // namespace

std::string FormatDiskVolumeList(const DiskVolumeListHeaderRec* header, const DiskRec* disks,
                                 const VolumeRec* volumes, const ConnectionRec* /*diskConnections*/,
                                 const ConnectionRec* /*volumeConnections*/,
                                 const MirovaneEventRec* /*events*/) {
  std::string out;
  // A null header or null array counts as zero entries, so the output is then just the volume
  // heading. Otherwise the header's counts are used as they are, and each array must hold at least
  // that many records.
  const uint32_t diskCount = header != nullptr && disks != nullptr ? header->diskCount : 0;
  const uint32_t volumeCount = header != nullptr && volumes != nullptr ? header->volumeCount : 0;
  for (uint32_t i = 0; i < diskCount; ++i) AppendDisk(&out, i, disks[i]);
  out += "\nList of availabled volumes:\n\n";
  for (uint32_t i = 0; i < volumeCount; ++i) AppendVolume(&out, i, volumes[i]);
  return out;
}

bool PrintDiskVolumeList(const DiskVolumeListHeaderRec* header, const DiskRec* disks,
                         const VolumeRec* volumes, const ConnectionRec* diskConnections,
                         const ConnectionRec* volumeConnections, const MirovaneEventRec* events,
                         int fd) {
  const std::string text =
      FormatDiskVolumeList(header, disks, volumes, diskConnections, volumeConnections, events);
  // The result is WriteFully's, since formatting itself has no failure path.
  return WriteFully(fd, text.data(), text.size());
}
