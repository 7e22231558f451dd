/*
 * Exercises ActivityRing through the daemon's ring and a client's mapping of its descriptor:
 * entries come back in order with their fields intact, only the newest kCapacity are kept, and
 * concurrent writers in both mappings lose no sequence number. The last test writes into the
 * shared file directly, checking that Since stays within kCapacity whatever the header or slots
 * hold, and that Map refuses files that are not rings.
 */
#include "platform/sim/activity_ring.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace platform::machine {
namespace {

constexpr uint64_t kCapacity = ActivityRing::kCapacity;

TEST(ActivityRingTest, EntriesComeBackInOrderAndOnlyTheLatestAreKept) {
  auto ring = ActivityRing::Create();
  ASSERT_NE(ring, nullptr);
  EXPECT_TRUE(ring->Since(0).empty());
  ring->Record(ActivityKind::kWrite, 65536, 8192);
  ring->Record(ActivityKind::kRead, 1 << 20, 131072);
  ring->Record(ActivityKind::kRead, 512, 512);
  auto all = ring->Since(0);
  ASSERT_EQ(all.size(), 3u);
  struct Expected {
    ActivityKind kind;
    int64_t offset, length;
  } expected[] = {{ActivityKind::kWrite, 65536, 8192}, {ActivityKind::kRead, 1 << 20, 131072}, {ActivityKind::kRead, 512, 512}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(all[i].sequence, i + 1);
    EXPECT_EQ(all[i].kind, expected[i].kind);
    EXPECT_EQ(all[i].offset, expected[i].offset);
    EXPECT_EQ(all[i].length, expected[i].length);
    if (i > 0) {
      EXPECT_GE(all[i].monotonic_ns, all[i - 1].monotonic_ns);
    }
  }
  ASSERT_EQ(ring->Since(2).size(), 1u);
  EXPECT_EQ(ring->Since(2)[0].sequence, 3u);
  EXPECT_TRUE(ring->Since(3).empty());
  EXPECT_TRUE(ring->Since(99).empty());

  for (uint64_t i = 0; i < kCapacity + 10; ++i) ring->Record(ActivityKind::kRead, static_cast<int64_t>(i) * 512, 512);
  all = ring->Since(0);
  ASSERT_EQ(all.size(), kCapacity);
  // 3 + kCapacity + 10 = 4109 entries were recorded and the ring keeps the newest 4096, so the
  // oldest kept is 4109 - 4096 + 1 = 14.
  EXPECT_EQ(all.front().sequence, 3 + 10 + 1u);
  EXPECT_EQ(all.back().sequence, 3 + kCapacity + 10);
  // The loop's last index is kCapacity + 9, which gives offset 4105 * 512.
  EXPECT_EQ(all.back().offset, static_cast<int64_t>(kCapacity + 9) * 512);
}

// Writers in several threads, through the daemon's ring and a client's mapping of it:
// every entry is there once, under consecutive sequence numbers.
TEST(ActivityRingTest, ConcurrentWritersThroughTwoMappingsLoseNothing) {
  auto ring = ActivityRing::Create();
  ASSERT_NE(ring, nullptr);
  auto client = ActivityRing::Map(ring->fd());
  ASSERT_NE(client, nullptr);
  EXPECT_EQ(client->fd(), -1);
  constexpr int kThreads = 4;
  constexpr int kEach = 900;  // kThreads * kEach fits in the ring
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Even threads record through the daemon's ring and odd threads through the client's mapping,
    // so both mappings write into the same file.
    ActivityRing* target = t % 2 == 0 ? ring.get() : client.get();
    threads.emplace_back([target, t] {
      // Offsets t * 1'000'000 + i are all distinct, so the set at the end counts each entry once.
      for (int i = 0; i < kEach; ++i) target->Record(ActivityKind::kWrite, t * 1'000'000 + i, 512);
    });
  }
  // A reader polling meanwhile sees consecutive entries only.
  uint64_t seen = 0;
  bool gap = false;
  // The deadline bounds the loop if some entries never become readable.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (seen < kThreads * kEach && !gap && std::chrono::steady_clock::now() < deadline) {
    for (const ActivityEntry& e : ring->Since(seen)) {
      // A reader that resumes from the last sequence it saw must get seen + 1 next; anything else
      // is a skipped entry.
      gap = gap || e.sequence != seen + 1;
      seen = e.sequence;
    }
  }
  for (std::thread& t : threads) t.join();
  EXPECT_FALSE(gap) << "after entry " << seen;
  EXPECT_EQ(seen, static_cast<uint64_t>(kThreads * kEach));
  std::set<int64_t> offsets;
  // Reads through the other mapping; all 3600 entries are still in the 4096-slot ring.
  for (const ActivityEntry& e : client->Since(0)) offsets.insert(e.offset);
  EXPECT_EQ(offsets.size(), static_cast<size_t>(kThreads * kEach));
}

TEST(ActivityRingTest, ScribbledRingsAreReadWithinTheirBoundsAndForeignFilesAreNotMapped) {
  auto ring = ActivityRing::Create();
  ASSERT_NE(ring, nullptr);
  ring->Record(ActivityKind::kRead, 0, 512);
  ring->Record(ActivityKind::kRead, 512, 512);
  // Another process of the machine writes nonsense into the shared file.
  const size_t bytes = (8 + kCapacity * 5) * sizeof(uint64_t);
  void* raw = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, ring->fd(), 0);
  ASSERT_NE(raw, MAP_FAILED);
  auto* words = static_cast<uint64_t*>(raw);
  // The index is 8 header words, plus slot 1 of 5 words, plus field 4.
  words[8 + 1 * 5 + 4] = 7;  // the second entry's kind
  // A kind other than 0 or 1 fails the sense check, so only the first entry comes back.
  EXPECT_EQ(ring->Since(0).size(), 1u);
  words[1] = UINT64_MAX;  // claimed count
  // The claimed count only sets where reading starts; no more than kCapacity slots are looked at.
  EXPECT_LE(ring->Since(0).size(), kCapacity);
  // No sequence number can be above UINT64_MAX.
  EXPECT_TRUE(ring->Since(UINT64_MAX).empty());
  words[1] = UINT64_MAX - 1;
  ring->Record(ActivityKind::kRead, 0, 512);  // claims the last number
  ring->Record(ActivityKind::kRead, 0, 512);  // the count wrapped: not recorded
  EXPECT_LE(ring->Since(0).size(), kCapacity);
  ::munmap(raw, bytes);

  int plain = ::memfd_create("unsealed", MFD_CLOEXEC);
  ASSERT_GE(plain, 0);
  ASSERT_EQ(::ftruncate(plain, static_cast<off_t>(bytes)), 0);
  // A memfd without seals is refused even though its size matches.
  EXPECT_EQ(ActivityRing::Map(plain), nullptr) << "a file that can shrink under the mapping";
  ::close(plain);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  // A pipe has no size, so it cannot be a ring.
  EXPECT_EQ(ActivityRing::Map(pipe_fds[0]), nullptr);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

}  // namespace
}  // namespace platform::machine
