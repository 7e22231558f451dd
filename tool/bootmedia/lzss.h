#pragma once
// The LZSS stream of kernel extension caches: a 4096-byte ring whose first 4078 bytes
// start as blanks and whose writing starts at position 4078; a flag byte before every
// eight items, least significant bit first (set: one literal byte; clear: a two-byte
// reference, the low 8 bits of the ring position, then the position's upper 4 bits in
// the high nibble and the length minus 3 in the low nibble); matches of 3 to 18 bytes.
//
// The compressor finds matches with hash chains over the window, so its cost grows
// linearly with the input. It refers only to blanks of the initial ring and to bytes
// it has already written, never to ring positions 4078-4095 before they are written,
// whose initial content readers do not agree on. Plain functions; any thread.

#include <cstddef>
#include <cstdint>

namespace lzss {

inline constexpr size_t kRingSize = 4096;
inline constexpr size_t kMaxMatch = 18;
inline constexpr size_t kMinMatch = 3;
inline constexpr size_t kRingStart = kRingSize - kMaxMatch;  // 4078

}  // namespace lzss

// Compresses `srcLen` bytes into `dst` (at most `dstLen` bytes). The end of what was
// written, or nullptr when the output does not fit in `dstLen` or the input is empty.
uint8_t* compress_lzss(uint8_t* dst, size_t dstLen, const uint8_t* src, size_t srcLen);

// Expands `srcLen` bytes of a stream into `dst`, producing at most `dstLen` bytes, and
// stops at the end of the input. The number of bytes produced. When the stream holds
// more than `dstLen` bytes, *overflow (when given) is set and exactly `dstLen` bytes
// are produced; otherwise it is cleared.
size_t decompress_lzss(uint8_t* dst, size_t dstLen, const uint8_t* src, size_t srcLen,
                       bool* overflow = nullptr);
