// Feeds arbitrary bytes to the extension cache as a loaded cache and edits it: every
// cache taken must stay a valid cache through finding, adding and removing, and
// expansion never writes past its bound. Inputs whose first byte is even get a right
// header (magic, signature, version, length, checksum) so that the checks behind the
// header are reached.
#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/big_endian.h"
#include "tool/bootmedia/lzss.h"
#include "tool/bootmedia/mkext_cache.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

constexpr char kPlist[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
    "<key>CFBundleIdentifier</key><string>com.mirovane.driver.Mirovane</string>"
    "<key>CFBundleVersion</key><string>1.0</string></dict></plist>\n";

void CheckLoaded(const TMKextCacheBuffer& cache) {
  size_t len = 0;
  const uint8_t* data = cache.GetBufferAndSize(&len);
  Check(data != nullptr && ValidateMKextCache(data, len, 0));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Expansion with a small bound.
  {
    std::vector<uint8_t> out(64);
    bool overflow = false;
    const size_t n = decompress_lzss(out.data(), out.size(), data, size, &overflow);
    Check(n <= out.size());
    Check(!overflow || n == out.size());
  }
  std::vector<uint8_t> bytes(data, data + size);
  if (size >= 32 && (data[0] & 1) == 0) {
    StoreBe32(&bytes[0], kMKextMagic);
    StoreBe32(&bytes[4], kMKextSignature);
    StoreBe32(&bytes[8], static_cast<uint32_t>(size));
    StoreBe32(&bytes[16], kMKextVersion);
    StoreBe32(&bytes[24], kMKextCPUPowerPC);
    StoreBe32(&bytes[12], static_cast<uint32_t>(adler32(adler32(0, nullptr, 0), &bytes[16],
                                                        static_cast<uInt>(size - 16))));
  }
  TMKextCacheBuffer cache;
  if (!cache.InitWithBuffer(bytes.data(), bytes.size())) {
    size_t len = 1;
    Check(cache.GetBufferAndSize(&len) == nullptr && len == 0);
    return 0;
  }
  CheckLoaded(cache);
  const uint32_t count = cache.ReturnExtensionCount();
  std::string version;
  size_t index = 0;
  if (cache.FindMKextWithBundleIdentifier("com.mirovane.driver.Mirovane", &version, &index)) {
    Check(index < count);
  }
  const uint8_t module[] = {0x7C, 0x08, 0x02, 0xA6, 0x7C, 0x08, 0x02, 0xA6, 0x4E, 0x80, 0x00, 0x20};
  if (cache.AddKextToCacheWithBuffers(reinterpret_cast<const uint8_t*>(kPlist), sizeof kPlist - 1, 1,
                                      module, sizeof module, 2)) {
    CheckLoaded(cache);
    Check(cache.FindMKextWithBundleIdentifier("com.mirovane.driver.Mirovane", &version, &index));
    Check(version == "1.0" && index + 1 == cache.ReturnExtensionCount());
    Check(cache.RemoveMKextFromCache("com.mirovane.driver.Mirovane"));
    CheckLoaded(cache);
    Check(!cache.FindMKextWithBundleIdentifier("com.mirovane.driver.Mirovane", nullptr, nullptr));
  }
  return 0;
}
