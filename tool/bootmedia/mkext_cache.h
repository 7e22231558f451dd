#pragma once
// TMKextCacheBuffer: a kernel extension cache file held in memory as one block, with
// the operations a disc's preparation needs: load and validate, find, remove and add
// an extension, write back dated one second after the extensions folder beside it.
//
// A cache comes from a disc the user chose and the tool runs as root, so nothing in it
// is trusted: a cache is taken only when it is valid as a whole (see ValidateMKextCache)
// and every change rebuilds the block from its parts, laid out one extension after the
// other behind the table, with length, count and checksum consistent.
//
// The object owns its block; it is used by one thread at a time. Paths are host paths
// (callers resolve machine paths through the platform first).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tool/bootmedia/mkext_format.h"

// Largest cache file taken, and largest part (expanded or stored) of one extension.
inline constexpr uint64_t kMaxMKextCacheSize = 256ull << 20;
inline constexpr uint64_t kMaxMKextPartSize = 64ull << 20;

// Whether `data` is a whole valid cache of exactly `len` bytes: header of 32 bytes
// with magic, signature, version 0x01008000, CPU type -1 or 18 and length `len`; the
// entry table inside the file; each present part inside the data area behind the
// table, no larger than kMaxMKextPartSize, overlapping no other part; the checksum
// right; and, when `count` is not 0, exactly `count` extensions.
bool ValidateMKextCache(const uint8_t* data, size_t len, uint32_t count);

// Adler-32 of bytes 16 to `len` of a block of `len` >= 16 bytes.
uint32_t CalculateMKextChecksum(const uint8_t* data, size_t len);

// The bundle identifier and version (each asked for when not null) of an XML property
// list, as Mac Roman text. False when it is not a property list dictionary, a key asked
// for is missing or not a string, or its text has no Mac Roman form.
bool ExtractBundleIdentifierAndVersionFromPList(const uint8_t* xml, size_t len,
                                                std::string* identifier, std::string* version);

class TMKextCacheBuffer {
 public:
  TMKextCacheBuffer() = default;
  TMKextCacheBuffer(const TMKextCacheBuffer&) = delete;
  TMKextCacheBuffer& operator=(const TMKextCacheBuffer&) = delete;

  // Loads the regular file at `path` (never through a link) and keeps it when it is a
  // valid cache. What was loaded before is discarded either way.
  bool InitWithPathname(const std::string& path);
  // The same for the entry `name` of the folder open as `folder`.
  bool InitAt(int folder, const char* name);
  // Keeps a copy of `data` when it is a valid cache; discards what was loaded before.
  bool InitWithBuffer(const uint8_t* data, size_t len);

  // The block and its length (nullptr and 0 when nothing is loaded).
  const uint8_t* GetBufferAndSize(size_t* len) const;
  uint32_t ReturnExtensionCount() const;

  // Adds the extension bundle at `kextPath`: its Contents/Info.plist and the executable
  // its CFBundleExecutable names in Contents/MacOS (none when the key is absent), with
  // the files' modification times.
  bool AddKextToCacheWithPathname(const std::string& kextPath);
  // The same for the bundle `name` in the folder open as `folder`.
  bool AddKextToCacheAt(int folder, const char* name);
  // Adds an extension from its expanded property list and executable (moduleLen 0: an
  // extension without executable), replacing every extension with the same bundle
  // identifier. A part that compression does not shrink is stored as it is.
  bool AddKextToCacheWithBuffers(const uint8_t* plist, size_t plistLen, uint32_t plistTime,
                                 const uint8_t* module, size_t moduleLen, uint32_t moduleTime);
  // Adds the one extension of a single-extension cache, its parts as they are stored.
  bool AddMKextToCacheWithPathname(const std::string& path);
  bool AddMKextToCacheWithBuffer(const uint8_t* mkext, size_t len);

  // Removes every extension with this bundle identifier; true also when there is none.
  bool RemoveMKextFromCache(std::string_view bundleIdentifier);
  // The first extension in table order whose property list names this identifier;
  // entries whose property list cannot be read are passed over.
  bool FindMKextWithBundleIdentifier(std::string_view bundleIdentifier, std::string* version,
                                     size_t* index) const;

  // Replaces the existing regular file at `path` as a whole (a new file beside it,
  // synced and renamed over it; a link at the path is refused, never followed nor
  // replaced), with access time the extensions folder's (the path without its last six
  // characters, "Extensions.mkext" giving "Extensions") and modification time one second
  // after the folder's, to the microsecond. The new file keeps the old one's permissions
  // without set-user or set-group identity. The old file is intact when this fails.
  bool WriteCacheToPathname(const std::string& path) const;
  // The same for the entry `name` of the folder open as `folder`, the extensions folder
  // being that folder's entry `name` without its last six characters (never a link).
  bool WriteCacheAt(int folder, const char* name) const;

 private:
  // One extension of a block being built: its entry (offsets are assigned) and where
  // its stored parts' bytes lie.
  struct Source {
    mkext_kext entry;
    const uint8_t* plist;
    const uint8_t* module;
  };

  const mkext_header* Header() const;
  const mkext_kext* Entry(size_t index) const;
  // The extension at `index`'s identifier and version; false when its property list
  // cannot be read.
  bool ReadEntryIdentity(size_t index, std::string* identifier, std::string* version) const;
  // The loaded extensions except those named `dropIdentifier` (none when empty).
  std::vector<Source> SourcesWithout(std::string_view dropIdentifier) const;
  // Builds a new block of the loaded header's kind from `sources` and replaces the
  // loaded one with it. False (nothing changed) when it would exceed the cache limits
  // or cannot be allocated.
  bool Rebuild(const std::vector<Source>& sources);
  bool Adopt(const uint8_t* data, size_t len);

  std::unique_ptr<uint8_t[]> buffer_;
  size_t length_ = 0;
};
