// The frame pool's sharing and sizing, and the latest-wins slot's drop rule.
#include "media/frame_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <thread>

#include "media/latest_slot.h"

namespace corvane::media {
namespace {

using namespace std::chrono_literals;

// A buffer is handed out again only once every holder let go of it; buffers then go round
// without new allocations.
TEST(FramePool, AHeldBufferIsNeverHandedOutAndFreeOnesGoRound) {
  FramePool pool;
  auto held = pool.Acquire(1000);
  std::set<const PixelBuffer*> seen;
  for (int i = 0; i < 50; ++i) {
    auto b = pool.Acquire(1000);
    EXPECT_NE(b.get(), held.get());
    seen.insert(b.get());
  }
  EXPECT_EQ(seen.size(), 1u);
  EXPECT_EQ(pool.Allocations(), 2u);
  const PixelBuffer* was = held.get();
  held.reset();
  auto a = pool.Acquire(1000), b = pool.Acquire(1000);
  EXPECT_TRUE(a.get() == was || b.get() == was);
  EXPECT_EQ(pool.Allocations(), 2u);
}

// Sized by the largest frame; frames of a similar size share its buffers; after a run of frames
// far smaller it shrinks to the largest of them, and a buffer of the old size that comes back
// is freed rather than kept.
TEST(FramePool, SizedByTheLargestFrameAndShrinksAfterARunOfSmallOnes) {
  FramePool pool;
  std::weak_ptr<PixelBuffer> big;
  {
    auto b = pool.Acquire(4000);
    big = b;
    EXPECT_EQ(b->size(), 4000u);
    auto similar = pool.Acquire(3000);
    EXPECT_EQ(similar->size(), 4000u) << "a similar frame gets a full-size buffer";
  }
  EXPECT_EQ(pool.BufferSize(), 4000u);
  for (int i = 0; i < FramePool::kShrinkAfter - 1; ++i) {
    auto s = pool.Acquire(i % 2 ? 500 : 900);
    EXPECT_EQ(s->size(), i % 2 ? 500u : 900u) << "a far smaller frame gets its own size";
  }
  EXPECT_EQ(pool.BufferSize(), 4000u);
  auto last = pool.Acquire(600);
  EXPECT_EQ(pool.BufferSize(), 900u);
  EXPECT_EQ(last->size(), 900u);
  EXPECT_TRUE(big.expired());
}

// Buffers outlive the pool that made them.
TEST(FramePool, BuffersOutliveThePool) {
  std::shared_ptr<PixelBuffer> b;
  {
    FramePool pool;
    b = pool.Acquire(64);
  }
  b->data()[63] = 7;
  EXPECT_EQ(b->data()[63], 7);
}

TEST(LatestSlot, TheNewestWinsAndAReplacedValueIsReported) {
  LatestSlot<int> slot;
  EXPECT_FALSE(slot.TryTake());
  EXPECT_FALSE(slot.Put(1));
  EXPECT_TRUE(slot.Put(2)) << "1 was not taken";
  EXPECT_TRUE(slot.Full());
  EXPECT_EQ(slot.TryTake(), 2);
  EXPECT_FALSE(slot.TryTake()) << "a take empties the slot";
  EXPECT_FALSE(slot.Clear());
  slot.Put(3);
  EXPECT_TRUE(slot.Clear());
  EXPECT_FALSE(slot.Full());
}

TEST(LatestSlot, TakeWaitsForAValueTheDeadlineOrTheStop) {
  LatestSlot<int> slot;
  std::stop_source never;
  EXPECT_FALSE(slot.Take(never.get_token(), std::chrono::steady_clock::now() + 10ms));
  std::jthread producer([&] { slot.Put(5); });
  EXPECT_EQ(slot.Take(never.get_token(), std::chrono::steady_clock::now() + 60s), 5);
  producer.join();
  std::stop_source stop;
  std::jthread stopper([&] { stop.request_stop(); });
  EXPECT_FALSE(slot.Take(stop.get_token(), std::chrono::steady_clock::now() + 60s));
}

}  // namespace
}  // namespace corvane::media
