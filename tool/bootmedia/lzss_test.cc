/*
 * Checks the LZSS compressor and decoder against each other and against a byte-by-byte ring
 * decoder. Inputs compressed by compress_lzss must come back unchanged from both decoders.
 * Repetitive input must shrink below fixed ratios. Empty input and output buffers that are too
 * small are refused. Decoding stops at the destination bound (setting the overflow flag) or at
 * truncated input. Random streams must decode identically with both decoders. Compress and
 * Decompress size the buffers and trim them to what was written.
 */
#include "tool/bootmedia/lzss.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// The ring decoder as the format describes it, byte by byte: the reference the fast
// decoder is compared with. Ring slots 4078-4095 start as 0.
Bytes RingDecode(const Bytes& src) {
  uint8_t ring[4096];
  std::memset(ring, ' ', 4078);
  // The last 18 slots start at zero, matching what decompress_lzss yields for unwritten slots, so
  // arbitrary streams decode the same way.
  std::memset(ring + 4078, 0, 18);
  size_t r = 4078;
  Bytes out;
  size_t i = 0;
  while (i < src.size()) {
    unsigned flags = src[i++];
    for (int item = 0; item < 8; ++item, flags >>= 1) {
      if (flags & 1) {
        if (i >= src.size()) return out;
        const uint8_t c = src[i++];
        out.push_back(c);
        ring[r] = c;
        r = (r + 1) & 4095;
      } else {
        // A reference needs two bytes; i + 1 >= size means at most one is left.
        if (i + 1 >= src.size()) return out;
        // For example, bytes 0x34 0x5F give position 0x500 | 0x34 = 0x534 and length 0xF + 3 = 18.
        const size_t pos = src[i] | ((src[i + 1] & 0xF0u) << 4);
        const size_t len = (src[i + 1] & 0x0Fu) + 3;
        i += 2;
        for (size_t k = 0; k < len; ++k) {
          // Copying one byte at a time through the ring lets a reference overlap the bytes it is
          // producing, as a run does.
          const uint8_t c = ring[(pos + k) & 4095];
          out.push_back(c);
          ring[r] = c;
          r = (r + 1) & 4095;
        }
      }
    }
  }
  return out;
}

// Code-like bytes: 32-bit words from a small vocabulary of opcodes with varying
// fields, runs of zeros, repeated strings, some noise.
Bytes ExecutableLike(size_t size, uint32_t seed) {
  std::mt19937 rng(seed);
  Bytes out;
  static const char* const kStrings[] = {"com.mirovane.driver", "IOService", "_IOLog",
                                         "IOBlockStorageDriver", "__TEXT", "__DATA"};
  while (out.size() < size) {
    // Kinds 0-10 give an opcode word (11 in 16), 11-12 a zero run of 4-31 bytes, 13-14 a string
    // with its terminator, and 15 one random byte.
    const unsigned kind = rng() % 16;
    if (kind < 11) {
      const uint32_t op = (0x38000000u + (rng() % 24) * 0x04000000u) | (rng() % 8) << 21 |
                          (rng() % 4) << 16 | (rng() % 64);
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(op >> s));
    } else if (kind < 13) {
      out.insert(out.end(), 4 + rng() % 28, 0);
    } else if (kind < 15) {
      const char* s = kStrings[rng() % 6];
      out.insert(out.end(), s, s + std::strlen(s) + 1);
    } else {
      out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  // The last item can run past `size`, so the result is cut back to it.
  out.resize(size);
  return out;
}

Bytes Compress(const Bytes& in) {
  // Room for an all-literal stream, one flag per eight bytes: 1000 input bytes need 1125, and the
  // buffer holds 1141. An empty result means compress_lzss refused.
  Bytes out(in.size() * 9 / 8 + 16);
  uint8_t* end = compress_lzss(out.data(), out.size(), in.data(), in.size());
  if (end == nullptr) return {};
  out.resize(static_cast<size_t>(end - out.data()));
  return out;
}

Bytes Decompress(const Bytes& in, size_t bound, bool* overflow) {
  Bytes out(bound);
  out.resize(decompress_lzss(out.data(), out.size(), in.data(), in.size(), overflow));
  return out;
}

struct RoundTripCase {
  const char* name;
  Bytes input;
};

TEST(LzssTest, CompressedStreamsExpandToTheInputWithBothDecoders) {
  std::mt19937 rng(7);
  Bytes random(70000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  const std::string blanks(5000, ' ');
  const std::string text = "   leading blanks match the initial ring, then text text text";
  const RoundTripCase cases[] = {
      {"one byte", Bytes{0x41}},
      {"two bytes", Bytes{' ', ' '}},
      {"blanks longer than the initial ring", Bytes(blanks.begin(), blanks.end())},
      {"text starting with blanks", Bytes(text.begin(), text.end())},
      {"zeros", Bytes(100000, 0)},
      {"random", random},
      {"executable-like", ExecutableLike(300000, 1)},
      {"period of 4078", [] {
         // Five copies of a 4078-byte block put each repeat exactly at the farthest distance a
         // reference may reach.
         Bytes b = ExecutableLike(4078, 2);
         Bytes r;
         for (int i = 0; i < 5; ++i) r.insert(r.end(), b.begin(), b.end());
         return r;
       }()},
  };
  for (const RoundTripCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes packed = Compress(c.input);
    ASSERT_FALSE(packed.empty());
    // Starting true shows that the decoder clears the flag itself.
    bool overflow = true;
    EXPECT_EQ(Decompress(packed, c.input.size(), &overflow), c.input);
    EXPECT_FALSE(overflow);
    EXPECT_EQ(RingDecode(packed), c.input);
  }
}

TEST(LzssTest, RepetitiveInputCompressesWell) {
  const Bytes zeros(100000, 0);
  EXPECT_LT(Compress(zeros).size(), zeros.size() / 8);
  const Bytes code = ExecutableLike(1 << 20, 3);
  EXPECT_LT(Compress(code).size(), code.size() * 3 / 4);
}

TEST(LzssTest, CompressionRefusesEmptyInputAndOutputThatDoesNotFit) {
  uint8_t dst[64];
  const uint8_t src[1] = {1};
  EXPECT_EQ(compress_lzss(dst, sizeof dst, src, 0), nullptr);
  std::mt19937 rng(9);
  Bytes random(1000);
  for (auto& b : random) b = static_cast<uint8_t>(rng());
  Bytes small(random.size());
  // 1000 random bytes are mostly literals, needing about 1125 bytes, so a 1000-byte buffer cannot
  // hold them.
  EXPECT_EQ(compress_lzss(small.data(), small.size(), random.data(), random.size()), nullptr);
  // Two bytes hold a flag byte plus one literal, so the end returned is dst + 2.
  EXPECT_EQ(compress_lzss(dst, 1, src, 1), nullptr);  // flag byte but no room for the literal
  EXPECT_EQ(compress_lzss(dst, 2, src, 1), dst + 2);
}

TEST(LzssTest, DecompressionStopsAtTheDestinationBound) {
  // Every item a reference of 18 bytes into the initial blanks: 16 input bytes per 144
  // output bytes plus one flag, about 8.5 times.
  Bytes bomb;
  // Each group is a zero flag byte and eight references 00 0F (position 0, length 18), all reading
  // blanks: 1000 × 8 × 18 = 144000 output bytes.
  for (int group = 0; group < 1000; ++group) {
    bomb.push_back(0x00);
    for (int item = 0; item < 8; ++item) {
      bomb.push_back(0x00);
      bomb.push_back(0x0F);
    }
  }
  bool overflow = false;
  const Bytes out = Decompress(bomb, 4000, &overflow);
  EXPECT_TRUE(overflow);
  ASSERT_EQ(out.size(), 4000u);
  EXPECT_EQ(out, Bytes(4000, ' '));
  // Exactly the expanded size fits without overflow.
  const Bytes all = Decompress(bomb, 144000, &overflow);
  EXPECT_FALSE(overflow);
  EXPECT_EQ(all.size(), 144000u);
  // A literal past the bound overflows too.
  const Bytes literals = {0xFF, 'a', 'b', 'c'};
  // Flag 0xFF makes a, b and c literals; the third finds the bound of 2 reached.
  EXPECT_EQ(Decompress(literals, 2, &overflow), (Bytes{'a', 'b'}));
  EXPECT_TRUE(overflow);
}

TEST(LzssTest, DecompressionStopsAtTheEndOfTruncatedInput) {
  bool overflow = true;
  // Flag byte only; a reference missing its second byte; a literal missing.
  EXPECT_TRUE(Decompress(Bytes{0xFF}, 16, &overflow).empty());
  // Item 0 is the literal x, and item 1 is a reference with only one of its two bytes, so decoding
  // ends there without overflow.
  EXPECT_EQ(Decompress(Bytes{0x01, 'x', 0x00}, 16, &overflow), Bytes{'x'});
  EXPECT_FALSE(overflow);
  EXPECT_TRUE(Decompress(Bytes{}, 16, &overflow).empty());
}

TEST(LzssTest, ArbitraryStreamsDecodeAsTheRingDecoderDoes) {
  std::mt19937 rng(11);
  for (int round = 0; round < 300; ++round) {
    Bytes stream(1 + rng() % 3000);
    for (auto& b : stream) b = static_cast<uint8_t>(rng());
    const Bytes expected = RingDecode(stream);
    bool overflow = true;
    // Five spare bytes keep the bound above the ring decoder's output, so the flag must come back
    // false.
    ASSERT_EQ(Decompress(stream, expected.size() + 5, &overflow), expected) << "round " << round;
    EXPECT_FALSE(overflow);
  }
}

}  // namespace
