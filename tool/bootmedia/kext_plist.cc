// Reading an extension's identity from its property list, as Mac Roman text.

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/plist.h"
#include "tool/bootmedia/mkext_cache.h"

namespace {

// Unicode code points of Mac Roman 0x80-0xFF.
constexpr char32_t kMacRomanHigh[128] = {
    0x00C4, 0x00C5, 0x00C7, 0x00C9, 0x00D1, 0x00D6, 0x00DC, 0x00E1, 0x00E0, 0x00E2, 0x00E4,
    0x00E3, 0x00E5, 0x00E7, 0x00E9, 0x00E8, 0x00EA, 0x00EB, 0x00ED, 0x00EC, 0x00EE, 0x00EF,
    0x00F1, 0x00F3, 0x00F2, 0x00F4, 0x00F6, 0x00F5, 0x00FA, 0x00F9, 0x00FB, 0x00FC, 0x2020,
    0x00B0, 0x00A2, 0x00A3, 0x00A7, 0x2022, 0x00B6, 0x00DF, 0x00AE, 0x00A9, 0x2122, 0x00B4,
    0x00A8, 0x2260, 0x00C6, 0x00D8, 0x221E, 0x00B1, 0x2264, 0x2265, 0x00A5, 0x00B5, 0x2202,
    0x2211, 0x220F, 0x03C0, 0x222B, 0x00AA, 0x00BA, 0x03A9, 0x00E6, 0x00F8, 0x00BF, 0x00A1,
    0x00AC, 0x221A, 0x0192, 0x2248, 0x2206, 0x00AB, 0x00BB, 0x2026, 0x00A0, 0x00C0, 0x00C3,
    0x00D5, 0x0152, 0x0153, 0x2013, 0x2014, 0x201C, 0x201D, 0x2018, 0x2019, 0x00F7, 0x25CA,
    0x00FF, 0x0178, 0x2044, 0x20AC, 0x2039, 0x203A, 0xFB01, 0xFB02, 0x2021, 0x00B7, 0x201A,
    0x201E, 0x2030, 0x00C2, 0x00CA, 0x00C1, 0x00CB, 0x00C8, 0x00CD, 0x00CE, 0x00CF, 0x00CC,
    0x00D3, 0x00D4, 0xF8FF, 0x00D2, 0x00DA, 0x00DB, 0x00D9, 0x0131, 0x02C6, 0x02DC, 0x00AF,
    0x02D8, 0x02D9, 0x02DA, 0x00B8, 0x02DD, 0x02DB, 0x02C7};

// Decodes one UTF-8 sequence at `*p`; false for a malformed one.
bool NextCodePoint(std::string_view text, size_t* p, char32_t* cp) {
  // Expects `*p` to be inside `text`. The lead byte's high bits give the count of continuation
  // bytes and its payload bits; each continuation byte must match 10xxxxxx and adds six bits. For
  // example, C3 A9 gives extra 1 and value 0x03, then (0x03 << 6) | 0x29 = 0xE9, and `*p` advances
  // by 2.
  const auto b0 = static_cast<unsigned char>(text[*p]);
  size_t extra = 0;
  char32_t value = 0;
  if (b0 < 0x80) {
    value = b0;
  } else if ((b0 & 0xE0) == 0xC0) {
    extra = 1;
    value = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    extra = 2;
    value = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0) {
    extra = 3;
    value = b0 & 0x07;
  } else {
    return false;
  }
  // The bytes left from `*p` must number at least extra + 1. A sequence cut off at the end of the
  // text is refused before any byte past the view is read.
  if (text.size() - *p <= extra) return false;
  for (size_t i = 1; i <= extra; ++i) {
    const auto b = static_cast<unsigned char>(text[*p + i]);
    if ((b & 0xC0) != 0x80) return false;
    value = (value << 6) | (b & 0x3F);
  }
  *p += extra + 1;
  *cp = value;
  return true;
}

// The Mac Roman form of UTF-8 text; false when a character has none (or is NUL,
// which a C string cannot carry).
bool ToMacRoman(std::string_view utf8, std::string* out) {
  out->clear();
  for (size_t p = 0; p < utf8.size();) {
    char32_t cp = 0;
    // A malformed sequence or a NUL ends the conversion with false, and `out` keeps whatever was
    // appended so far.
    if (!NextCodePoint(utf8, &p, &cp) || cp == 0) return false;
    if (cp < 0x80) {
      out->push_back(static_cast<char>(cp));
      continue;
    }
    // Linear search of the 128-entry table: a match at index i becomes the byte 0x80 + i, so index
    // 5 gives 0x85. A code point that is not in the table fails the whole string.
    size_t i = 0;
    while (i < 128 && kMacRomanHigh[i] != cp) ++i;
    if (i == 128) return false;
    out->push_back(static_cast<char>(0x80 + i));
  }
  return true;
}

// False when the key is absent, its value is not a string, or the string has no Mac Roman form.
// `out` is only cleared once a string value is found.
bool ReadKey(const platform::Property& dict, std::string_view key, std::string* out) {
  const platform::Property* value = dict.Find(key);
  return value != nullptr && value->AsString() != nullptr && ToMacRoman(*value->AsString(), out);
}

}  // namespace

// Both outputs are optional, and a null one skips its key. The identifier is read first, so a
// failure there leaves `version` untouched. A null buffer, an unparsable list, or a root that is
// not a dictionary all give false.
bool ExtractBundleIdentifierAndVersionFromPList(const uint8_t* xml, size_t len,
                                                std::string* identifier, std::string* version) {
  if (xml == nullptr) return false;
  const std::optional<platform::Property> plist =
      platform::ParseXmlPropertyList(std::string_view(reinterpret_cast<const char*>(xml), len));
  if (!plist || !plist->is_dictionary()) return false;
  if (identifier != nullptr && !ReadKey(*plist, "CFBundleIdentifier", identifier)) return false;
  if (version != nullptr && !ReadKey(*plist, "CFBundleVersion", version)) return false;
  return true;
}
