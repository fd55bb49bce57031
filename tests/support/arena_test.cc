// The chunked arena: alignment, reservations kept in one chunk, large requests.
#include "sdk/support/arena.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory_resource>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace orvane {
namespace {

bool Aligned(const void* p, std::size_t align) { return reinterpret_cast<std::uintptr_t>(p) % align == 0; }

TEST(Arena, AllocationsAreAlignedAndApart) {
  struct Case {
    std::size_t bytes, align;
  };
  const Case cases[] = {{1, 1}, {3, 2}, {5, 8}, {1, 16}, {24, 8}, {7, 4}, {100, 16}, {1, 1}};
  Arena arena(64);
  std::vector<std::pair<char*, std::size_t>> got;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    auto* p = static_cast<char*>(arena.allocate(c.bytes, c.align));
    EXPECT_TRUE(Aligned(p, c.align));
    std::memset(p, 0x5a, c.bytes);  // the sanitizers see any overlap or overrun
    for (auto [q, n] : got) EXPECT_TRUE(p + c.bytes <= q || q + n <= p);
    got.emplace_back(p, c.bytes);
  }
  arena.deallocate(got[0].first, got[0].second);  // does nothing, and is allowed
}

TEST(Arena, AReservationIsServedFromOneChunk) {
  Arena arena(256);
  (void)arena.allocate(200, 8);
  ASSERT_EQ(arena.Chunks(), 1u);
  arena.Reserve(128);  // more than what is left: a chunk of its own
  EXPECT_EQ(arena.Chunks(), 2u);
  for (int i = 0; i < 8; ++i) (void)arena.allocate(16, 8);
  EXPECT_EQ(arena.Chunks(), 2u);
  arena.Reserve(100);  // fits in what is left of the chunk
  EXPECT_EQ(arena.Chunks(), 2u);
  arena.Reserve(0);
  EXPECT_EQ(arena.Chunks(), 2u);
}

TEST(Arena, ARequestLargerThanAChunkGetsOneOfItsOwn) {
  Arena arena(64);
  auto* big = static_cast<char*>(arena.allocate(10'000, 16));
  std::memset(big, 1, 10'000);
  EXPECT_EQ(arena.Chunks(), 1u);
  EXPECT_GE(arena.ChunkBytes(), 10'000u);
  auto* small = static_cast<char*>(arena.allocate(8, 8));
  EXPECT_TRUE(small + 8 <= big || big + 10'000 <= small);
}

TEST(Arena, ServesPmrContainers) {
  Arena arena;
  std::pmr::vector<std::pmr::string> v(&arena);
  for (int i = 0; i < 100; ++i) v.emplace_back(std::string(50, static_cast<char>('a' + i % 26)));
  EXPECT_EQ(std::string_view(v[27]), std::string(50, 'b'));
  EXPECT_TRUE(arena.is_equal(arena));
  Arena other;
  EXPECT_FALSE(arena.is_equal(other));
}

}  // namespace
}  // namespace orvane
