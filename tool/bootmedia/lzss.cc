#include "tool/bootmedia/lzss.h"

#include <cstring>
#include <memory>
#include <vector>

using lzss::kMaxMatch;
using lzss::kMinMatch;
using lzss::kRingSize;
using lzss::kRingStart;

namespace {

// Positions are counted in a virtual stream: the 4078 initial blanks at 0-4077, then
// the input from 4078 on; a position's ring slot is the position modulo 4096.
constexpr size_t kRingMask = kRingSize - 1;
// The farthest a reference reaches back. Ring slots 4078-4095 hold no known byte until
// they are written, so a reference never reaches past the initial blanks; and it never
// names the slot being written.
constexpr int64_t kMaxDistance = static_cast<int64_t>(kRingStart);
// Candidates looked at per position: enough for the repetitions of code and tables,
// few enough that the cost per byte stays bounded.
constexpr int kMaxChain = 48;
constexpr unsigned kHashBits = 15;
// Inputs whose positions no longer fit the chains' 32-bit entries are refused.
constexpr size_t kMaxInput = size_t{1} << 30;

inline uint32_t Hash3(const uint8_t* p) {
  const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  return (v * 2654435761u) >> (32 - kHashBits);
}

// Writes items behind a flag byte per eight, checking the room left.
class ItemWriter {
 public:
  ItemWriter(uint8_t* dst, size_t len) : out_(dst), end_(dst + len) {}

  bool Literal(uint8_t byte) {
    if (!StartItem(1)) return false;
    *flags_ |= static_cast<uint8_t>(1u << bit_);
    *out_++ = byte;
    ++bit_;
    return true;
  }
  bool Reference(size_t ring, size_t length) {
    if (!StartItem(2)) return false;
    *out_++ = static_cast<uint8_t>(ring & 0xFF);
    *out_++ = static_cast<uint8_t>(((ring >> 4) & 0xF0) | (length - kMinMatch));
    ++bit_;
    return true;
  }
  uint8_t* end() const { return out_; }

 private:
  bool StartItem(size_t bytes) {
    if (bit_ == 8) {
      if (out_ == end_) return false;
      flags_ = out_++;
      *flags_ = 0;
      bit_ = 0;
    }
    if (static_cast<size_t>(end_ - out_) < bytes) return false;
    return true;
  }

  uint8_t* out_;
  uint8_t* const end_;
  uint8_t* flags_ = nullptr;
  unsigned bit_ = 8;
};

}  // namespace

uint8_t* compress_lzss(uint8_t* dst, size_t dstLen, const uint8_t* src, size_t srcLen) {
  if (dst == nullptr || src == nullptr || srcLen == 0 || srcLen > kMaxInput) return nullptr;
  // The virtual stream in one piece, so that matches may run from the blanks into the
  // input.
  const size_t total = kRingStart + srcLen;
  std::unique_ptr<uint8_t[]> stream(new (std::nothrow) uint8_t[total]);
  std::unique_ptr<int32_t[]> head(new (std::nothrow) int32_t[size_t{1} << kHashBits]);
  std::unique_ptr<int32_t[]> prev(new (std::nothrow) int32_t[kRingSize]);
  if (!stream || !head || !prev) return nullptr;
  uint8_t* const v = stream.get();
  std::memset(v, ' ', kRingStart);
  std::memcpy(v + kRingStart, src, srcLen);
  std::fill(head.get(), head.get() + (size_t{1} << kHashBits), -1);

  auto insert = [&](size_t p) {
    if (p + 2 >= total) return;  // no three bytes start here
    const uint32_t h = Hash3(v + p);
    prev[p & kRingMask] = head[h];
    head[h] = static_cast<int32_t>(p);
  };
  // Only the last blanks matter: a reference reaches back kMaxDistance, and the
  // nearest candidate of a run of blanks is as good as any farther one.
  for (size_t p = kRingStart - kMaxMatch; p < kRingStart; ++p) insert(p);

  ItemWriter out(dst, dstLen);
  size_t pos = kRingStart;
  while (pos < total) {
    const size_t max_len = std::min(kMaxMatch, total - pos);
    size_t best = 0;
    size_t best_pos = 0;
    if (max_len >= kMinMatch) {
      const int64_t limit = static_cast<int64_t>(pos) - kMaxDistance;
      int32_t c = head[Hash3(v + pos)];
      for (int chain = kMaxChain; c >= 0 && c >= limit && chain > 0; --chain) {
        const size_t cand = static_cast<size_t>(c);
        if (v[cand + best] == v[pos + best]) {
          size_t len = 0;
          while (len < max_len && v[cand + len] == v[pos + len]) ++len;
          if (len > best) {
            best = len;
            best_pos = cand;
            if (len == max_len) break;
          }
        }
        const int32_t next = prev[cand & kRingMask];
        if (next >= c) break;  // a slot reused by a later position: the chain ends
        c = next;
      }
    }
    if (best >= kMinMatch) {
      if (!out.Reference(best_pos & kRingMask, best)) return nullptr;
    } else {
      best = 1;
      if (!out.Literal(v[pos])) return nullptr;
    }
    for (size_t i = 0; i < best; ++i) insert(pos + i);
    pos += best;
  }
  return out.end();
}

size_t decompress_lzss(uint8_t* dst, size_t dstLen, const uint8_t* src, size_t srcLen,
                       bool* overflow) {
  if (overflow != nullptr) *overflow = false;
  const uint8_t* in = src;
  const uint8_t* const in_end = src + srcLen;
  size_t out = 0;
  auto full = [&]() {
    if (overflow != nullptr) *overflow = true;
    return dstLen;
  };
  while (in < in_end) {
    unsigned flags = *in++;
    for (int item = 0; item < 8; ++item, flags >>= 1) {
      if (flags & 1) {
        if (in == in_end) return out;
        if (out == dstLen) return full();
        dst[out++] = *in++;
        continue;
      }
      if (in_end - in < 2) return out;
      const size_t ring = in[0] | ((size_t{in[1]} & 0xF0) << 4);
      const size_t length = (in[1] & 0x0F) + kMinMatch;
      in += 2;
      // The slot last written with the byte at virtual position `cur - distance`.
      const size_t cur_slot = (out + kRingStart) & kRingMask;
      size_t distance = (cur_slot - ring) & kRingMask;
      if (distance == 0) distance = kRingSize;
      const size_t room = dstLen - out;
      const size_t n = length <= room ? length : room;
      if (distance <= out) {
        const uint8_t* from = dst + out - distance;
        if (distance >= n) {
          std::memcpy(dst + out, from, n);
        } else {
          for (size_t k = 0; k < n; ++k) dst[out + k] = from[k];
        }
      } else {
        // The reference starts in the initial ring: blanks, or slots 4078-4095 not
        // yet written (zero here), then possibly bytes already produced.
        const int64_t first = static_cast<int64_t>(out) + static_cast<int64_t>(kRingStart) -
                              static_cast<int64_t>(distance);
        for (size_t k = 0; k < n; ++k) {
          const int64_t p = first + static_cast<int64_t>(k);
          uint8_t byte = 0;
          if (p >= static_cast<int64_t>(kRingStart)) {
            byte = dst[static_cast<size_t>(p) - kRingStart];
          } else if (p >= 0) {
            byte = ' ';
          }
          dst[out + k] = byte;
        }
      }
      out += n;
      if (n < length) return full();
    }
  }
  return out;
}
