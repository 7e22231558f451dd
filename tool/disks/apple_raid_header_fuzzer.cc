// Feeds arbitrary bytes to the AppleRAID header readers, the property-list reader
// and the ID/IDREF expansion, and checks what conversion relies on: a member that
// is accepted has numbers inside their limits and a terminated name, a refused one
// leaves nothing behind, and the expansion stays within its size bound.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "tool/disks/apple_raid_header.h"

namespace {

void Check(bool condition) {
  if (!condition) std::abort();
}

void CheckInfo(bool ok, const AppleRAID_InfoRec& info) {
  if (!ok) {
    static const AppleRAID_InfoRec kZero{};
    Check(std::memcmp(&info, &kZero, sizeof(info)) == 0);
    return;
  }
  Check(ValidAppleRAIDInfo(info));
  Check(std::memchr(info.setName, '\0', sizeof(info.setName)) != nullptr);
  for (uint32_t block : {512u, 1024u, 4096u}) {
    if (auto blocks = AppleRAIDMemberDataBlocks(info, block)) Check(*blocks >= 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The first byte picks the path; the rest is the input.
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 3;
  ++data;
  --size;
  AppleRAID_InfoRec info;
  if (mode == 0) {
    // A whole header of each form (short inputs padded with zeros, as a sector is).
    uint8_t header[kAppleRAIDHeaderBytes] = {};
    std::memcpy(header, data, std::min(size, sizeof(header)));
    CheckInfo(ReadAppleRAID_V1_Header(header, sizeof(header), &info), info);
    // Give the tail form a signature so that the list is reached.
    std::memcpy(header, kAppleRAIDSignature, sizeof(kAppleRAIDSignature));
    CheckInfo(ReadAppleRAID_V2_Header(header, sizeof(header), &info), info);
  } else if (mode == 1) {
    const size_t n = std::min(size, kAppleRAIDPListBytes);
    CheckInfo(ExtractValuesFromAppleRAID_V2_PList(reinterpret_cast<const char*>(data), n, &info),
              info);
  } else {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (auto out = RemoveIDREF_FromXML_Buffer(text)) {
      Check(out->size() <= kMaxExpandedPListBytes);
      Check(out->find("IDREF") == std::string::npos);
    }
  }
  return 0;
}
