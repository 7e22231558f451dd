/*
 * Finds the whole-disk raw device behind a partition's raw device name, and reads the device path
 * stored in that disk's location partition. ReadLocationPartition opens the disk read-only and
 * checks that block 1 is the map's own entry. It then walks entries from block 2, up to a count
 * clamped by the map's entry count, its block count and kMaxMapEntries. It reads at most
 * kMaxDevicePathBytes of the partition it finds and keeps the text only if IsUsableDevicePath
 * accepts it. Any failed seek, short read or wrong signature ends the call with none.
 */
#include "bless/location_partition.h"

#include <cstring>
#include <memory>

#include "platform/host.h"
#include "platform/raw_device.h"

namespace {

// The number of leading ASCII digits; 0 for an empty text or one that starts with anything else.
size_t Digits(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && text[n] >= '0' && text[n] <= '9') ++n;
  return n;
}

// Reads exactly one map block at block `index`.
bool ReadMapBlock(platform::RawDevice& device, uint64_t index, LocationMapEntryRec* entry) {
  // Callers pass index at most kMaxMapEntries (256), so the product stays far below any overflow.
  const int64_t offset = static_cast<int64_t>(index * kMapBlockBytes);
  if (device.Seek(offset) != offset) return false;
  return device.Read(entry, sizeof *entry) == static_cast<ssize_t>(sizeof *entry);
}

bool HasType(const LocationMapEntryRec& entry, const char* type, size_t bytesWithNul) {
  // The comparison includes the terminating NUL, so a type that only starts with the wanted name
  // (e.g. "Apple_partition_mapX") does not match.
  return std::memcmp(entry.type, type, bytesWithNul) == 0;
}

}  // namespace

std::optional<std::string> WholeDiskOfPartition(std::string_view nodePath) {
  constexpr std::string_view kPrefix = "/dev/rdisk";
  if (!nodePath.starts_with(kPrefix)) return std::nullopt;
  std::string_view rest = nodePath.substr(kPrefix.size());
  const size_t disk = Digits(rest);
  // Example "/dev/rdisk10s12": rest is "10s12", disk is 2 and rest[2] is 's'. "/dev/rdisk4" fails
  // here because disk equals rest.size().
  if (disk == 0 || disk >= rest.size() || rest[disk] != 's') return std::nullopt;
  const size_t partition = Digits(rest.substr(disk + 1));
  // Partition digits must run to the end: for "10s12" that is 2 + 1 + 2 == 5, while "4s3x" leaves
  // one byte over.
  if (partition == 0 || disk + 1 + partition != rest.size()) return std::nullopt;
  return std::string(nodePath.substr(0, kPrefix.size() + disk));
}

bool IsUsableDevicePath(std::string_view text) {
  if (text.empty() || text.size() >= kMaxDevicePathBytes) return false;
  for (char c : text) {
    if (c <= ' ' || c > '~') return false;
  }
  return true;
}

std::optional<std::string> ReadLocationPartition(const std::string& wholeDiskPath) {
  std::unique_ptr<platform::RawDevice> device =
      platform::GetHost().raw_devices().Open(wholeDiskPath, platform::kBsdOpenReadOnly);
  if (!device) return std::nullopt;

  LocationMapEntryRec entry{};
  if (!ReadMapBlock(*device, 1, &entry) || entry.signature.get() != kMapEntrySignature ||
      !HasType(entry, kMapPartitionType, sizeof kMapPartitionType)) {
    return std::nullopt;
  }
  // The map ends at its own entry count and within its own partition.
  uint32_t entries = entry.mapEntryCount.get();
  // Entry 1 counts itself, so entries bounds the highest block index walked. With count 3 and
  // blockCount 2, only block 2 is read.
  if (entries > entry.blockCount.get()) entries = entry.blockCount.get();
  if (entries > kMaxMapEntries) entries = kMaxMapEntries;

  bool found = false;
  for (uint32_t index = 2; index <= entries && !found; ++index) {
    if (!ReadMapBlock(*device, index, &entry) || entry.signature.get() != kMapEntrySignature) {
      return std::nullopt;
    }
    found = HasType(entry, kLocationPartitionType, sizeof kLocationPartitionType);
  }
  // When the loop ends without a match, entry holds the last block read, so found alone decides. A
  // zero-block partition has no text.
  if (!found || entry.blockCount.get() == 0) return std::nullopt;

  const uint64_t start = uint64_t{entry.startBlock.get()} * kMapBlockBytes;
  const uint64_t length = uint64_t{entry.blockCount.get()} * kMapBlockBytes;
  // wanted is min(length, 1024). A 1-block partition gives 512, and a huge one gives 1024.
  const size_t wanted = length < kMaxDevicePathBytes ? static_cast<size_t>(length) : kMaxDevicePathBytes;
  if (device->Seek(static_cast<int64_t>(start)) != static_cast<int64_t>(start)) return std::nullopt;
  char content[kMaxDevicePathBytes];
  if (device->Read(content, wanted) != static_cast<ssize_t>(wanted)) return std::nullopt;

  // The text ends at its NUL; a text that runs past what was read would be cut, and a
  // cut path names another device.
  const void* nul = std::memchr(content, '\0', wanted);
  // With no NUL, the text is kept only if the whole partition was read, e.g. 512 of 512 bytes. A
  // 2048-byte partition read to 1024 is refused.
  if (nul == nullptr && wanted < length) return std::nullopt;
  // A whole 1024-byte read with no NUL yields 1024 bytes, which IsUsableDevicePath then refuses
  // for reaching kMaxDevicePathBytes.
  const size_t textLength = nul != nullptr ? static_cast<size_t>(static_cast<const char*>(nul) - content) : wanted;
  std::string text(content, textLength);
  if (!IsUsableDevicePath(text)) return std::nullopt;
  return text;
}
