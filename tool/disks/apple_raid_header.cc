// Reading AppleRAID member headers of both forms; see apple_raid_header.h.

#include "tool/disks/apple_raid_header.h"

#include <cstring>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "common/apple_raid_uuid.h"
#include "platform/plist.h"

namespace {

// The text of a field: up to its first NUL, never past its width.
std::string_view FieldText(const char* field, size_t width) {
  // Without a NUL the whole width is the text, so a field filled to the edge is read without
  // running past it.
  const void* nul = std::memchr(field, '\0', width);
  return std::string_view(field, nul ? static_cast<size_t>(static_cast<const char*>(nul) - field)
                                     : width);
}

bool SignatureMatches(const char* field) {
  return std::memcmp(field, kAppleRAIDSignature, sizeof(kAppleRAIDSignature)) == 0;
}

bool IsPowerOfTwo(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

// Set names are shown and stored as NUL-terminated text of at most 63 characters,
// printable ASCII only.
bool CopySetName(std::string_view name, AppleRAID_InfoRec* info) {
  // The size check leaves room for the NUL, so a name that fills the whole field is refused.
  if (name.size() >= sizeof(info->setName)) return false;
  for (char c : name) {
    // Bytes are compared unsigned, so any byte of 0x80 or above fails the upper bound instead of
    // passing as a negative char.
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  // The field is zeroed first, so the bytes after the name are all NUL and the stored text is
  // terminated.
  std::memset(info->setName, 0, sizeof(info->setName));
  std::memcpy(info->setName, name.data(), name.size());
  return true;
}

std::optional<uint64_t> NonNegative(const platform::Property* p) {
  if (p == nullptr) return std::nullopt;
  const std::optional<int64_t> v = p->AsInteger();
  // Missing keys, non-integers and negative values all read as absent, and each caller treats that
  // as a failure or an unset field.
  if (!v || *v < 0) return std::nullopt;
  return static_cast<uint64_t>(*v);
}

// The element name of the tag opening at `start` ("<string ID=..." gives "string").
std::string_view ElementName(std::string_view text, size_t start) {
  // Scans from after '<' up to a blank, '>' or '/', so "<br/>" gives "br" and "</x>" gives an
  // empty name.
  size_t end = start + 1;
  while (end < text.size() && text[end] != ' ' && text[end] != '>' && text[end] != '/' &&
         text[end] != '\t' && text[end] != '\n' && text[end] != '\r') {
    ++end;
  }
  return text.substr(start + 1, end - start - 1);
}

// The quoted value of attribute `name` of one tag ("<integer ID=\"3\">" and "ID"
// give "3"): the name must follow a blank, and the value be quoted and at most ten
// characters long.
std::optional<std::string_view> AttributeValue(std::string_view tag, std::string_view name) {
  // Each occurrence of the name is tried in turn, so a search for "ID" in "<string IDREF=\"a\">"
  // skips the match inside IDREF, because no '=' follows it.
  for (size_t at = tag.find(name); at != std::string_view::npos; at = tag.find(name, at + 1)) {
    const char before = at > 0 ? tag[at - 1] : '\0';
    if (before != ' ' && before != '\t' && before != '\n' && before != '\r') continue;
    const size_t quote = at + name.size() + 1;
    if (quote >= tag.size() || tag[at + name.size()] != '=' || tag[quote] != '"') continue;
    const size_t end = tag.find('"', quote + 1);
    // An overlong or unterminated value ends the search for this tag instead of trying later
    // occurrences.
    if (end == std::string_view::npos || end - quote - 1 > 10) return std::nullopt;
    return tag.substr(quote + 1, end - quote - 1);
  }
  return std::nullopt;
}

// The last position of the element opening at `start`: the '>' of "/>" for an
// empty element, else the '>' of its closing tag, counting nested elements of the
// same name.
std::optional<size_t> ElementEnd(std::string_view text, size_t start) {
  const std::string_view name = ElementName(text, start);
  if (name.empty()) return std::nullopt;
  const size_t tagEnd = text.find('>', start);
  if (tagEnd == std::string_view::npos) return std::nullopt;
  // A tag closed by "/>" has no content, so its own '>' is the last position.
  if (text[tagEnd - 1] == '/') return tagEnd;
  // Depth counts open elements of the same name, and other names are skipped, so
  // "<dict><dict/></dict>" ends at the outer closing tag.
  int depth = 1;
  size_t at = tagEnd + 1;
  while (at < text.size()) {
    const size_t open = text.find('<', at);
    if (open == std::string_view::npos || open + 1 >= text.size()) return std::nullopt;
    const bool closing = text[open + 1] == '/';
    // For a closing tag the name is read one character later, past the '/'.
    const size_t nameAt = open + (closing ? 1 : 0);
    const size_t close = text.find('>', open);
    if (close == std::string_view::npos) return std::nullopt;
    if (ElementName(text, nameAt) == name) {
      if (closing) {
        if (--depth == 0) return close;
      } else if (text[close - 1] != '/') {
        ++depth;
      }
    }
    at = close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::optional<uint64_t> AppleRAIDTailHeaderOffset(uint64_t partitionBytes) {
  // The tail header sits in the last whole header-sized block: with blocks of H bytes, 3.5H rounds
  // down to 3H, which puts the header at 2H. Anything under H has no tail header.
  const uint64_t whole = partitionBytes / kAppleRAIDHeaderBytes * kAppleRAIDHeaderBytes;
  if (whole < kAppleRAIDHeaderBytes) return std::nullopt;
  return whole - kAppleRAIDHeaderBytes;
}

bool ValidAppleRAIDInfo(const AppleRAID_InfoRec& info) {
  // Level 0 is a stripe and 1 a mirror, as the readers below assign them. The chunk size must be a
  // power of two within the limits.
  if (info.raidLevel > 1) return false;
  if (info.memberCount < 1 || info.memberCount > kAppleRAIDMaxMembers) return false;
  if (info.memberIndex >= info.memberCount) return false;
  if (!IsPowerOfTwo(info.chunkSize) || info.chunkSize < kAppleRAIDMinChunk ||
      info.chunkSize > kAppleRAIDMaxChunk) {
    return false;
  }
  if (info.raidLevel == 0) {
    // A stripe's chunkCount covers the whole set and must split evenly: 3 members with 6 chunks
    // pass, but with 7 they fail.
    if (info.chunkCount < info.memberCount || info.chunkCount % info.memberCount != 0) return false;
  } else if (info.chunkCount < 1) {
    return false;
  }
  return true;
}

std::optional<uint32_t> AppleRAIDMemberDataBlocks(const AppleRAID_InfoRec& info,
                                                  uint32_t blockSize) {
  if (!ValidAppleRAIDInfo(info) || blockSize == 0) return std::nullopt;
  if (info.chunkSize % blockSize != 0) return std::nullopt;
  // A stripe member holds its share of the chunks and a mirror member holds all of them. A
  // 2-member stripe of 8 chunks of 32768 bytes with 512-byte blocks gives 4 × 64 = 256 blocks.
  const uint64_t chunks = info.raidLevel == 0 ? info.chunkCount / info.memberCount : info.chunkCount;
  const uint64_t perChunk = info.chunkSize / blockSize;
  // The product must fit the 32-bit result, so the chunk count is checked against the largest
  // value that keeps it in range.
  if (chunks == 0 || chunks > std::numeric_limits<uint32_t>::max() / perChunk) return std::nullopt;
  const uint64_t blocks = chunks * perChunk;
  if (blocks < 1) return std::nullopt;
  return static_cast<uint32_t>(blocks);
}

bool ReadAppleRAID_V1_Header(const uint8_t* bytes, size_t length, AppleRAID_InfoRec* info) {
  if (info == nullptr) return false;
  // The output is cleared before any check, so a caller sees an all-zero record after any failure.
  std::memset(info, 0, sizeof(*info));
  if (bytes == nullptr || length < kAppleRAIDHeaderBytes) return false;
  AppleRAIDHeader h;
  std::memcpy(&h, bytes, sizeof(h));
  if (!SignatureMatches(h.signature) || h.headerVersion.get() != kAppleRAIDHeaderVersion ||
      h.sequenceNumber.get() == 0) {
    return false;
  }
  const uint32_t level = h.raidLevel.get();
  if (level != 0 && level != 1) return false;  // 256 (concatenated) and others: not taken
  AppleRAID_InfoRec r;
  std::memset(&r, 0, sizeof(r));
  r.volumeID = ConvertAppleRAIDUUID_To_MVUID(h.setUUID);
  // The set name must pass the same length and character rules as the V2 list's name.
  if (!CopySetName(FieldText(h.setName, sizeof(h.setName)), &r)) return false;
  r.raidLevel = level;
  r.memberCount = h.memberCount.get();
  r.memberIndex = h.memberIndex.get();
  r.sequenceNumber = h.sequenceNumber.get();
  r.chunkSize = h.chunkSize.get();
  r.chunkCount = h.chunkCount.get();
  r.setSize = r.chunkSize * r.chunkCount;  // both below 2^32: no overflow
  if (!ValidAppleRAIDInfo(r)) return false;
  *info = r;
  return true;
}

bool ReadAppleRAID_V2_Header(const uint8_t* bytes, size_t length, AppleRAID_InfoRec* info) {
  if (info == nullptr) return false;
  std::memset(info, 0, sizeof(*info));
  if (bytes == nullptr || length < kAppleRAIDHeaderBytes) return false;
  AppleRAIDHeaderV2 h;
  std::memcpy(&h, bytes, sizeof(h));
  if (!SignatureMatches(h.signature)) return false;
  AppleRAID_InfoRec r;
  std::memset(&r, 0, sizeof(r));
  // Level, members, index, sequence, chunk values and name come from the embedded XML list. The
  // UUID comes from the text field, and the set size straight from the header.
  if (!ExtractValuesFromAppleRAID_V2_PList(h.plist, sizeof(h.plist), &r)) return false;
  const std::string uuidText(FieldText(h.setUUIDText, sizeof(h.setUUIDText)));
  uint8_t uuid[16];
  if (!ConvertAppleRAIDUUIDStringToUUID(uuidText.c_str(), uuid)) return false;
  r.volumeID = ConvertAppleRAIDUUID_To_MVUID(uuid);
  r.setSize = h.setSize.get();
  *info = r;
  return true;
}

bool ExtractValuesFromAppleRAID_V2_PList(const char* text, size_t length, AppleRAID_InfoRec* info) {
  if (info == nullptr) return false;
  std::memset(info, 0, sizeof(*info));
  if (text == nullptr) return false;
  // The list text ends at its first NUL, and IDREF references are replaced by copies of their
  // definitions before parsing.
  const std::optional<std::string> expanded = RemoveIDREF_FromXML_Buffer(FieldText(text, length));
  if (!expanded) return false;
  const std::optional<platform::Property> list = platform::ParseXmlPropertyList(*expanded);
  if (!list || !list->is_dictionary()) return false;

  AppleRAID_InfoRec r;
  std::memset(&r, 0, sizeof(r));
  const platform::Property* level = list->Find("AppleRAID-LevelName");
  if (level == nullptr || level->AsString() == nullptr) return false;
  // Only the prefix is compared, so any level name beginning with "Stripe" or "Mirror" is taken.
  if (level->AsString()->starts_with("Stripe")) {
    r.raidLevel = 0;
  } else if (level->AsString()->starts_with("Mirror")) {
    r.raidLevel = 1;
  } else {
    return false;
  }
  const platform::Property* members = list->Find("AppleRAID-Members");
  if (members == nullptr || members->AsArray() == nullptr) return false;
  const size_t count = members->AsArray()->size();
  if (count < 1 || count > kAppleRAIDMaxMembers) return false;
  r.memberCount = static_cast<uint32_t>(count);
  const std::optional<uint64_t> index = NonNegative(list->Find("AppleRAID-MemberIndex"));
  if (!index || *index >= r.memberCount) return false;
  r.memberIndex = static_cast<uint32_t>(*index);
  // The sequence number is optional and stays 0 when the key is missing, but a present value must
  // be a non-negative integer that fits 32 bits.
  if (const platform::Property* seq = list->Find("AppleRAID-SequenceNumber")) {
    const std::optional<uint64_t> s = NonNegative(seq);
    if (!s || *s > std::numeric_limits<uint32_t>::max()) return false;
    r.sequenceNumber = static_cast<uint32_t>(*s);
  }
  const std::optional<uint64_t> chunkSize = NonNegative(list->Find("AppleRAID-ChunkSize"));
  if (!chunkSize) return false;
  r.chunkSize = *chunkSize;
  const std::optional<uint64_t> chunkCount = NonNegative(list->Find("AppleRAID-ChunkCount"));
  if (!chunkCount) return false;
  r.chunkCount = *chunkCount;
  if (r.raidLevel == 0) {
    // The list gives a stripe member's own chunks.
    if (r.chunkCount > std::numeric_limits<uint64_t>::max() / r.memberCount) return false;
    r.chunkCount *= r.memberCount;
  }
  const platform::Property* name = list->Find("AppleRAID-SetName");
  if (name == nullptr || name->AsString() == nullptr || !CopySetName(*name->AsString(), &r)) {
    return false;
  }
  if (!ValidAppleRAIDInfo(r)) return false;
  *info = r;
  return true;
}

std::optional<std::string> PerformIDREF_Substitution(std::string_view text, size_t refStart,
                                                     size_t refEnd, size_t defStart,
                                                     size_t defEnd) {
  if (refStart > refEnd || refEnd >= text.size() || defStart > defEnd || defEnd >= text.size()) {
    return std::nullopt;
  }
  const size_t definition = defEnd - defStart + 1;
  // The reference span is dropped and the definition span put in its place: 20 bytes of text with
  // a reference at 5..9 and a definition at 12..15 give 5 + 4 + 10 = 19 bytes.
  const size_t size = refStart + definition + (text.size() - refEnd - 1);
  if (size > kMaxExpandedPListBytes) return std::nullopt;
  std::string out;
  out.reserve(size);
  out.append(text.substr(0, refStart));
  out.append(text.substr(defStart, definition));
  out.append(text.substr(refEnd + 1));
  return out;
}

std::optional<std::string> RemoveIDREF_FromXML_Buffer(std::string_view input) {
  if (input.size() > kMaxExpandedPListBytes) return std::nullopt;
  // One walk over the tags finds the definitions (by their ID, the first one counts)
  // and the references in order; the text is then built once. Definitions may not
  // hold references, so nothing expanded needs expanding again, and the work stays
  // linear in what is written.
  struct Span {
    size_t start;
    size_t end;  // last position
  };
  std::map<std::string, Span, std::less<>> definitions;
  std::vector<std::pair<Span, std::string>> references;
  // Setting open to close at the end of each pass resumes the search after the tag, so a '<'
  // inside a tag is not taken as a new tag.
  for (size_t open = input.find('<'); open != std::string_view::npos; open = input.find('<', open + 1)) {
    const size_t close = input.find('>', open);
    if (close == std::string_view::npos) break;
    const std::string_view tag = input.substr(open, close - open + 1);
    // IDREF is tested before ID, so a referencing tag is never also recorded as a definition.
    if (const std::optional<std::string_view> ref = AttributeValue(tag, "IDREF")) {
      // The number of references is capped, and going past the cap fails the whole expansion.
      if (references.size() >= static_cast<size_t>(kMaxIDREFSubstitutions)) return std::nullopt;
      references.push_back({{open, close}, std::string(*ref)});
    } else if (const std::optional<std::string_view> id = AttributeValue(tag, "ID")) {
      // Only the first definition of an ID is kept; later ones with the same ID stay in place as
      // plain text.
      if (definitions.find(*id) == definitions.end()) {
        const std::optional<size_t> end = ElementEnd(input, open);
        if (!end) return std::nullopt;
        definitions.emplace(std::string(*id), Span{open, *end});
      }
    }
    open = close;
  }
  if (references.empty()) {
    // A reference the walk could not read (an unterminated tag) is no plain text.
    if (input.find("IDREF") != std::string_view::npos) return std::nullopt;
    return std::string(input);
  }
  std::string out;
  size_t copied = 0;
  for (const auto& [span, id] : references) {
    const auto definition = definitions.find(id);
    // An unknown ID fails the expansion. Each reference must also begin after the end of the
    // previous one, since the text between them is copied in order.
    if (definition == definitions.end() || span.start < copied) return std::nullopt;
    const std::string_view text =
        input.substr(definition->second.start, definition->second.end - definition->second.start + 1);
    // A definition that refers to anything could refer to itself and grow forever.
    if (text.find("IDREF") != std::string_view::npos) return std::nullopt;
    // The size is checked before each append, so the output never exceeds the cap, even partway
    // through.
    if (out.size() + (span.start - copied) + text.size() > kMaxExpandedPListBytes) return std::nullopt;
    out.append(input.substr(copied, span.start - copied));
    out.append(text);
    copied = span.end + 1;
  }
  // The text after the last reference is held to the same cap.
  if (out.size() + (input.size() - copied) > kMaxExpandedPListBytes) return std::nullopt;
  out.append(input.substr(copied));
  return out;
}
