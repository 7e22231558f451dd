// AppleRAID member headers of both forms: what a sound member gives, and every
// hostile number, list and text refused.

#include "tool/disks/apple_raid_header.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "common/apple_raid_uuid.h"
#include "platform/big_endian.h"
#include "tool/disks/testing/apple_raid_writer.h"

namespace mv_test {
namespace {

// Views a string's bytes as the unsigned buffer the readers take; the string keeps the storage, so
// the pointer is good only while it lives and is unchanged.
const uint8_t* Bytes(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The volume ID a reader should report for a set: the UUID text is parsed into its 16 bytes and
// then converted by the same routine that turns a set UUID into an ID, so the test compares
// against an independent derivation.
MVUID SetID(const std::string& uuidText) {
  uint8_t uuid[16];
  EXPECT_TRUE(ConvertAppleRAIDUUIDStringToUUID(uuidText.c_str(), uuid));
  return ConvertAppleRAIDUUID_To_MVUID(uuid);
}

// Head form, where the chunk count is the whole set's: 300 chunks over 3 members is 100 chunks per
// member; 100 × 65536 bytes = 12800 blocks of 512; the set size is 300 × 65536 = 19660800 bytes.
TEST(AppleRAIDHeaderTest, HeadFormGivesTheMemberAndTheSet) {
  AppleRAIDMemberSpec spec;
  spec.level = 0;
  spec.memberCount = 3;
  spec.memberIndex = 2;
  spec.chunkSize = 65536;
  spec.chunkCount = 300;
  spec.sequence = 9;
  spec.setName = "Stripes";
  const std::string h = AppleRAIDHeadHeader(spec);
  AppleRAID_InfoRec info;
  ASSERT_TRUE(ReadAppleRAID_V1_Header(Bytes(h), h.size(), &info));
  // The unary plus turns each packed field into a plain value, since EXPECT_EQ takes its arguments
  // by reference and a packed member may sit at an unaligned offset.
  EXPECT_EQ(+info.volumeID, SetID(spec.setUUID));
  EXPECT_STREQ(info.setName, "Stripes");
  EXPECT_EQ(+info.raidLevel, 0u);
  EXPECT_EQ(+info.memberCount, 3u);
  EXPECT_EQ(+info.memberIndex, 2u);
  EXPECT_EQ(+info.sequenceNumber, 9u);
  EXPECT_EQ(+info.chunkSize, 65536u);
  EXPECT_EQ(+info.chunkCount, 300u);
  EXPECT_EQ(+info.setSize, 300u * 65536);
  EXPECT_EQ(AppleRAIDMemberDataBlocks(info, 512), 100u * 128);
}

// Tail form, where the list gives a member's own chunk count: a stripe of 2 members with 1000
// chunks each reports 2000 chunks for the set and 2000 × 32768 = 65536000 bytes.
TEST(AppleRAIDHeaderTest, TailFormReadsTheKernelsListWithReferences) {
  AppleRAIDMemberSpec spec;
  spec.level = 0;
  spec.levelName = "Stripe";
  spec.chunkSize = 32768;
  spec.chunkCount = 1000;  // a member's own
  spec.memberIndex = 1;
  spec.setName = "Data Set";
  const std::string list = AppleRAIDPList(spec);
  // Guards that the writer's list really uses references and a 64-bit integer, so the test fails
  // loudly rather than passing without exercising the expansion.
  ASSERT_NE(list.find("IDREF"), std::string::npos);
  ASSERT_NE(list.find("size=\"64\""), std::string::npos);
  const std::string h = AppleRAIDTailHeader(spec, list);
  AppleRAID_InfoRec info;
  ASSERT_TRUE(ReadAppleRAID_V2_Header(Bytes(h), h.size(), &info));
  EXPECT_EQ(+info.volumeID, SetID(spec.setUUID));
  EXPECT_STREQ(info.setName, "Data Set");
  EXPECT_EQ(+info.raidLevel, 0u);
  EXPECT_EQ(+info.memberCount, 2u);
  EXPECT_EQ(+info.memberIndex, 1u);
  EXPECT_EQ(+info.chunkCount, 2000u);  // multiplied by the members for a stripe
  EXPECT_EQ(+info.setSize, 2000u * 32768);
  // The example of the description: 64000 blocks of 512 bytes per member.
  EXPECT_EQ(AppleRAIDMemberDataBlocks(info, 512), 64000u);
}

// Level names are matched by their beginning and by case: "Mirrored set" counts as a mirror, while
// "mirror" in lower case and "Concat" give no level and refuse the list.
TEST(AppleRAIDHeaderTest, LevelNamesAreReadByTheirBeginning) {
  struct Case {
    const char* name;
    std::optional<uint32_t> level;
  };
  for (const Case& c : {Case{"Mirror", 1}, Case{"Mirrored set", 1}, Case{"Stripe", 0},
                        Case{"Concat", std::nullopt}, Case{"mirror", std::nullopt},
                        Case{"", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    AppleRAIDMemberSpec spec;
    // The empty case is written as a single space, which must be refused just like an unknown
    // name.
    spec.levelName = c.name[0] ? c.name : " ";
    const std::string list = AppleRAIDPList(spec);
    AppleRAID_InfoRec info;
    EXPECT_EQ(ExtractValuesFromAppleRAID_V2_PList(list.data(), list.size(), &info),
              c.level.has_value());
    if (c.level) {
      EXPECT_EQ(+info.raidLevel, *c.level);
    }
  }
}

// A reference to an element that contains another definition copies the whole element, inner ID
// included, so the output holds the same ID more than once; each copy keeps the definition's ID
// attribute.
TEST(AppleRAIDHeaderTest, IDREFIsReplacedByTheElementItNames) {
  const std::string text =
      "<dict ID=\"0\"><key>a</key><string ID=\"1\">x/y</string><key>b</key><string IDREF=\"1\"/>"
      "<key>c</key><array ID=\"10\"><integer size=\"32\" ID=\"2\">0x5</integer></array>"
      "<key>d</key><array IDREF=\"10\"/></dict>";
  const auto out = RemoveIDREF_FromXML_Buffer(text);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "<dict ID=\"0\"><key>a</key><string ID=\"1\">x/y</string><key>b</key><string "
            "ID=\"1\">x/y</string><key>c</key><array ID=\"10\"><integer size=\"32\" "
            "ID=\"2\">0x5</integer></array><key>d</key><array ID=\"10\"><integer size=\"32\" "
            "ID=\"2\">0x5</integer></array></dict>");
  // A list without references passes through unchanged.
  EXPECT_EQ(RemoveIDREF_FromXML_Buffer("<dict></dict>"), "<dict></dict>");
  // What looks like an identifier in text is text; only a tag defines one.
  EXPECT_EQ(RemoveIDREF_FromXML_Buffer("<dict><string>x ID=\"2\" y</string><integer ID=\"2\">0x5</integer>"
                                       "<integer IDREF=\"2\"/></dict>"),
            "<dict><string>x ID=\"2\" y</string><integer ID=\"2\">0x5</integer><integer ID=\"2\">0x5</integer>"
            "</dict>");
  // A list crafted to make a search walk back over long text for every look-alike
  // (definitions whose text repeats the identifier, then many references): expanded
  // in one walk all the same.
  std::string crafted = "<dict>";
  // Three definitions whose text repeats ID="2" forty times each, then the real definition and 120
  // references, which stays under the 256-substitution limit.
  for (int i = 0; i < 3; ++i) {
    crafted += "<string ID=\"" + std::to_string(i + 3) + "\">";
    for (int k = 0; k < 40; ++k) crafted += " ID=\"2\"";
    crafted += "</string>";
  }
  crafted += "<integer ID=\"2\">0x1</integer>";
  for (int i = 0; i < 120; ++i) crafted += "<integer IDREF=\"2\"/>";
  crafted += "</dict>";
  // The expansion must succeed and leave no reference behind.
  const auto expanded = RemoveIDREF_FromXML_Buffer(crafted);
  ASSERT_TRUE(expanded.has_value());
  EXPECT_EQ(expanded->find("IDREF"), std::string::npos);
}

// Passes both limits: 300 references exceed 256 substitutions, and 300 copies of the 424-byte
// element (15-byte start tag, 400 values, 9-byte end tag) come to 127200 bytes, beyond 65536.
TEST(AppleRAIDHeaderTest, HostileReferencesAreRefused) {
  const std::string many = [] {
    std::string s = "<dict><key>a</key><string ID=\"1\">" + std::string(400, 'v') + "</string>";
    for (int i = 0; i < 300; ++i) s += "<key>k</key><string IDREF=\"1\"/>";
    return s + "</dict>";
  }();
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"self reference", "<dict><array ID=\"1\"><array IDREF=\"1\"/></array></dict>"},
      {"mutual references",
       "<dict><array ID=\"1\"><array IDREF=\"2\"/></array><array ID=\"2\"><array IDREF=\"1\"/></array></dict>"},
      {"no definition", "<dict><string IDREF=\"7\"/></dict>"},
      {"value too long", "<dict><string ID=\"123456789012\">a</string><string IDREF=\"123456789012\"/></dict>"},
      {"reference without quotes", "<dict><string IDREF=1/></dict>"},
      {"reference not closed", "<dict><string ID=\"1\">a</string><string IDREF=\"1\""},
      {"definition not closed", "<dict><string IDREF=\"1\"/><string ID=\"1\">aaaa"},
      {"ID only in text", "<dict><string>ID=\"1\"</string><string IDREF=\"1\"/></dict>"},
      {"too many substitutions or too long", many},
  };
  // Each case must be refused outright, not expanded in part.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(RemoveIDREF_FromXML_Buffer(text).has_value());
  }
}

// Every number a member's data range is computed from is checked; a header that
// fails describes no member.
TEST(AppleRAIDHeaderTest, HostileNumbersAreRefusedInBothForms) {
  // Each case changes one number of an otherwise sound member, so a refusal is owed to that number
  // alone.
  struct Case {
    const char* name;
    std::function<void(AppleRAIDMemberSpec*)> change;
  };
  const std::vector<Case> cases = {
      {"no members", [](AppleRAIDMemberSpec* s) { s->memberCount = 0; s->memberIndex = 0; }},
      {"17 members", [](AppleRAIDMemberSpec* s) { s->memberCount = 17; }},
      {"256 members (an 8-bit field would read 0)", [](AppleRAIDMemberSpec* s) { s->memberCount = 256; }},
      {"index at the count", [](AppleRAIDMemberSpec* s) { s->memberIndex = 2; }},
      {"index far above", [](AppleRAIDMemberSpec* s) { s->memberIndex = 0x80000000u; }},
      {"chunk size 0", [](AppleRAIDMemberSpec* s) { s->chunkSize = 0; }},
      {"chunk size below a block", [](AppleRAIDMemberSpec* s) { s->chunkSize = 256; }},
      {"chunk size not a power of two", [](AppleRAIDMemberSpec* s) { s->chunkSize = 3 * 512; }},
      {"chunk count 0", [](AppleRAIDMemberSpec* s) { s->chunkCount = 0; }},
      {"stripe chunks not whole per member",
       [](AppleRAIDMemberSpec* s) { s->level = 0; s->chunkCount = 65; }},
  };
  // Each reader is given a record full of other values: a refusal leaves it zeroed.
  auto refusedAndZeroed = [](bool accepted, const AppleRAID_InfoRec& info) {
    EXPECT_FALSE(accepted);
    AppleRAID_InfoRec zero;
    std::memset(&zero, 0, sizeof(zero));
    EXPECT_EQ(std::memcmp(&info, &zero, sizeof(info)), 0) << "a refused header left values";
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AppleRAIDMemberSpec spec;
    c.change(&spec);
    AppleRAID_InfoRec info;
    // The record is filled with a pattern first, so a reader that refuses without zeroing it is
    // caught by the comparison.
    std::memset(&info, 0xA5, sizeof(info));
    const std::string head = AppleRAIDHeadHeader(spec);
    refusedAndZeroed(ReadAppleRAID_V1_Header(Bytes(head), head.size(), &info), info);
    // The tail form counts members by its list (at most 16 fit a test's list) and a
    // stripe member's own chunks, which are always whole per member.
    if (spec.memberCount <= 17 && spec.level != 0) {
      std::memset(&info, 0xA5, sizeof(info));
      const std::string tail = AppleRAIDTailHeader(spec, AppleRAIDPList(spec));
      refusedAndZeroed(ReadAppleRAID_V2_Header(Bytes(tail), tail.size(), &info), info);
    }
  }
}

// Offsets are those of the head layout: signature at 0, version at 20, sequence at 24, level at
// 28, name at 48; in the tail form the UUID text sits at 16 for 64 bytes and the list at 152 for
// 3944 bytes.
TEST(AppleRAIDHeaderTest, BrokenHeadersAreRefused) {
  AppleRAIDMemberSpec spec;
  const std::string good = AppleRAIDHeadHeader(spec);
  const std::string goodTail = AppleRAIDTailHeader(spec, AppleRAIDPList(spec));
  struct Case {
    const char* name;
    bool tail;
    std::function<void(std::string*)> change;
  };
  // Setting byte 21 makes the version 0x00020000; level bytes 30 and 31 make 256, which a reader
  // of the low byte alone would see as 0, a valid stripe; the short UUID text is 40 dashes then 24
  // zeros with no terminator; cutting the list at 400 keeps only its first 248 bytes.
  const std::vector<Case> cases = {
      {"signature", false, [](std::string* h) { (*h)[3] = 'x'; }},
      {"version", false, [](std::string* h) { (*h)[21] = 2; }},
      {"sequence 0", false, [](std::string* h) { std::memset(h->data() + 24, 0, 4); }},
      {"level 256", false, [](std::string* h) { (*h)[30] = 1; (*h)[31] = 0; }},
      {"control character in name", false, [](std::string* h) { (*h)[49] = '\n'; }},
      {"tail signature", true, [](std::string* h) { (*h)[0] = 'a'; }},
      {"UUID text not hexadecimal", true, [](std::string* h) { std::memset(h->data() + 16, 'z', 64); }},
      {"UUID text without terminator, too short", true,
       [](std::string* h) { std::memset(h->data() + 16, '0', 64); std::memset(h->data() + 16, '-', 40); }},
      {"list without terminator", true, [](std::string* h) { std::memset(h->data() + 152, '<', 3944); }},
      {"list not a dictionary", true,
       [](std::string* h) { std::memset(h->data() + 152, 0, 3944); std::memcpy(h->data() + 152, "<array/>", 8); }},
      {"list cut short", true, [](std::string* h) { std::memset(h->data() + 400, 0, 3944 - 248); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string h = c.tail ? goodTail : good;
    c.change(&h);
    AppleRAID_InfoRec info;
    EXPECT_FALSE(c.tail ? ReadAppleRAID_V2_Header(Bytes(h), h.size(), &info)
                        : ReadAppleRAID_V1_Header(Bytes(h), h.size(), &info));
  }
  AppleRAID_InfoRec info;
  // A length one byte short is refused even though the buffer holds all 4096 bytes.
  EXPECT_FALSE(ReadAppleRAID_V1_Header(Bytes(good), 4095, &info)) << "a short read";
  EXPECT_TRUE(ReadAppleRAID_V1_Header(Bytes(good), good.size(), &info));
  EXPECT_TRUE(ReadAppleRAID_V2_Header(Bytes(goodTail), goodTail.size(), &info));
  // A name filling its 32-byte field is read up to the field's end, not into the
  // member count after it.
  std::string full = good;
  // The name fills bytes 48 to 79 with no terminator; the member count at 80 must still read as
  // the writer's 2.
  std::memset(full.data() + 48, 'n', 32);
  ASSERT_TRUE(ReadAppleRAID_V1_Header(Bytes(full), full.size(), &info));
  EXPECT_EQ(std::string(info.setName), std::string(32, 'n'));
  EXPECT_EQ(+info.memberCount, 2u);
}

// Each case edits the first occurrence of a fragment of a sound list: names of 63 characters fit
// the 64-byte field with its terminator, 64 do not; non-ASCII text, a string or negative index, a
// sequence number above 32 bits and an overflowing chunk count are refused, while a missing
// sequence number is allowed.
TEST(AppleRAIDHeaderTest, SetNamesAndKeysAreChecked) {
  struct Case {
    const char* name;
    std::string from, to;
    bool ok;
  };
  AppleRAIDMemberSpec spec;
  spec.setName = "Name";
  const std::string list = AppleRAIDPList(spec);
  const std::vector<Case> cases = {
      {"63-character name", ">Name<", ">" + std::string(63, 'n') + "<", true},
      {"64-character name", ">Name<", ">" + std::string(64, 'n') + "<", false},
      {"non-ASCII name", ">Name<", ">N\xC3\xA4me<", false},
      {"index as a string", "<key>AppleRAID-MemberIndex</key><integer size=\"32\" ID=\"5\">0x0</integer>",
       "<key>AppleRAID-MemberIndex</key><string>0</string>", false},
      {"negative index", "<key>AppleRAID-MemberIndex</key><integer size=\"32\" ID=\"5\">0x0</integer>",
       "<key>AppleRAID-MemberIndex</key><integer>-1</integer>", false},
      {"no sequence number", "<key>AppleRAID-SequenceNumber</key>", "<key>Other</key>", true},
      {"sequence above 32 bits", "<integer size=\"32\" ID=\"9\">0x5</integer>",
       "<integer>0x100000000</integer>", false},
      {"chunk count overflowing", "<integer size=\"64\" ID=\"1\">0x40</integer>",
       "<integer>0xffffffffffffffff</integer>", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = list;
    const size_t at = text.find(c.from);
    // Prints the list when the writer's text lacks the fragment, so a changed writer shows why the
    // case could not run.
    ASSERT_NE(at, std::string::npos) << text;
    text.replace(at, c.from.size(), c.to);
    AppleRAID_InfoRec info;
    EXPECT_EQ(ExtractValuesFromAppleRAID_V2_PList(text.data(), text.size(), &info), c.ok);
  }
}

// The header is the last whole 4096 bytes: for 12800 bytes the last multiple of 4096 is 12288, so
// the header starts at 8192; a partition of 4096 bytes holds it at 0.
TEST(AppleRAIDHeaderTest, TailHeaderSitsInTheLastWhole4096Bytes) {
  EXPECT_EQ(AppleRAIDTailHeaderOffset(4095), std::nullopt);
  EXPECT_EQ(AppleRAIDTailHeaderOffset(4096), 0u);
  EXPECT_EQ(AppleRAIDTailHeaderOffset(3 * 4096 + 512), 2u * 4096);
}

// A mirror's own chunk count is used as is: 10 chunks of 512 bytes are 10 blocks of 512.
TEST(AppleRAIDHeaderTest, DataBlocksNeedWholeBlocksAndFitIn32Bits) {
  AppleRAID_InfoRec info{};
  info.raidLevel = 1;
  info.memberCount = 2;
  info.chunkSize = 512;
  info.chunkCount = 10;
  EXPECT_EQ(AppleRAIDMemberDataBlocks(info, 512), 10u);
  // Refused because one chunk is smaller than a block, even though the ten chunks total 5120
  // bytes.
  EXPECT_EQ(AppleRAIDMemberDataBlocks(info, 1024), std::nullopt) << "chunk below the block size";
  info.chunkSize = uint64_t{1} << 30;
  info.chunkCount = 1u << 20;
  // 2^20 chunks of 2^30 bytes are 2^50 bytes, or 2^41 blocks of 512, which no 32-bit block number
  // reaches.
  EXPECT_EQ(AppleRAIDMemberDataBlocks(info, 512), std::nullopt) << "beyond 32-bit blocks";
}

}  // namespace
}  // namespace mv_test
