// The extension cache's LZSS on executable-like input: compression and expansion
// throughput, and how compression's cost grows with the input.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <vector>

#include "tool/bootmedia/lzss.h"

namespace {

// Code-like bytes: 32-bit words from a small vocabulary of opcodes with varying fields,
// runs of zeros, repeated symbol names, some noise.
std::vector<uint8_t> ExecutableLike(size_t size) {
  // The fixed seed makes every call with the same size yield the same bytes, so BM_Decompress
  // expands exactly the input that BM_Compress packs at that size.
  std::mt19937 rng(1);
  std::vector<uint8_t> out;
  static const char* const kStrings[] = {"com.mirovane.driver", "IOService", "_IOLog",
                                         "IOBlockStorageDriver", "__TEXT", "__DATA"};
  while (out.size() < size) {
    // Of the 16 values of kind, 11 give a four-byte word, 2 a zero run, 2 a string and 1 a single
    // random byte.
    const unsigned kind = rng() % 16;
    if (kind < 11) {
      const uint32_t op = (0x38000000u + (rng() % 24) * 0x04000000u) | (rng() % 8) << 21 |
                          (rng() % 4) << 16 | (rng() % 64);
      // The shifts 24, 16, 8 and 0 push the word most significant byte first.
      for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(op >> s));
    } else if (kind < 13) {
      // Zero runs are 4 to 31 bytes long.
      out.insert(out.end(), 4 + rng() % 28, 0);
    } else if (kind < 15) {
      const char* s = kStrings[rng() % 6];
      // The +1 keeps each string's terminating zero in the output.
      out.insert(out.end(), s, s + std::strlen(s) + 1);
    } else {
      out.push_back(static_cast<uint8_t>(rng()));
    }
  }
  // The last chunk can run past `size`, by up to 30 bytes for a zero run, so the vector is cut
  // back to exactly `size`.
  out.resize(size);
  return out;
}

void BM_Compress(benchmark::State& state) {
  const std::vector<uint8_t> input = ExecutableLike(static_cast<size_t>(state.range(0)));
  // The output buffer is 9/8 of the input plus 16 bytes, for example 73744 bytes for a 64 KiB
  // input.
  std::vector<uint8_t> out(input.size() * 9 / 8 + 16);
  size_t packed = 0;
  for (auto _ : state) {
    uint8_t* end = compress_lzss(out.data(), out.size(), input.data(), input.size());
    benchmark::DoNotOptimize(end);
    // Every iteration packs the same input, so the size kept from the last one gives the ratio.
    packed = static_cast<size_t>(end - out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
  // A ratio below 1 means the output is smaller than the input; 32 KiB packed from 64 KiB gives
  // 0.5.
  state.counters["ratio"] = static_cast<double>(packed) / static_cast<double>(input.size());
}
// Multiplier 4 gives sizes of 64 KiB, 256 KiB, 1 MiB and 4 MiB, which show how the cost grows.
BENCHMARK(BM_Compress)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state) {
  const std::vector<uint8_t> input = ExecutableLike(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> packed(input.size() * 9 / 8 + 16);
  // The input is compressed once, outside the timed loop, and `packed` is cut to the end the call
  // returns.
  packed.resize(static_cast<size_t>(
      compress_lzss(packed.data(), packed.size(), input.data(), input.size()) - packed.data()));
  std::vector<uint8_t> out(input.size());
  for (auto _ : state) {
    benchmark::DoNotOptimize(decompress_lzss(out.data(), out.size(), packed.data(), packed.size()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Decompress)->RangeMultiplier(4)->Range(64 << 10, 4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
