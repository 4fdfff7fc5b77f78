#include "base/queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "base/signal.h"
#include "base/waker.h"

namespace corvane::base {
namespace {

using namespace std::chrono_literals;

TEST(Queue, OfferDropsTheNewestWhenFull) {
  Queue<int> q(4);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(q.Offer(i), i < 4);
  EXPECT_EQ(q.Size(), 4u);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(q.TryTake(), i);
  EXPECT_EQ(q.TryTake(), std::nullopt);
  q.Close();
  EXPECT_FALSE(q.Offer(9));
  EXPECT_TRUE(q.Ready());
}

TEST(Queue, TakeNewestDropsEveryOlderItem) {
  struct Case {
    std::vector<int> queued;
    std::optional<int> want;
    size_t dropped;
  };
  for (const Case& c : {Case{{}, std::nullopt, 0}, Case{{7}, 7, 0}, Case{{1, 2, 3, 4}, 4, 3}}) {
    Queue<int> q(4);
    for (int v : c.queued) ASSERT_TRUE(q.Offer(v));
    size_t dropped = 5;  // added to, not reset: the caller keeps a running count
    EXPECT_EQ(q.TakeNewest(&dropped), c.want);
    EXPECT_EQ(dropped, 5 + c.dropped);
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_TRUE(q.Offer(9));  // room again for new items
  }
}

// Two queues drawing on one budget: an item that would pass it is dropped though its queue has
// room, and every way an item leaves (taken, dropped by TakeNewest, left in a destroyed queue)
// gives its bytes back.
TEST(Queue, SharedByteBudgetBoundsBothQueues) {
  using Item = std::vector<char>;
  ByteBudget budget(100);
  auto weigh = [](const Item& v) { return v.size(); };
  Queue<Item> a(8, &budget, weigh);
  {
    Queue<Item> b(8, &budget, weigh);
    EXPECT_TRUE(a.Offer(Item(40)));
    EXPECT_TRUE(b.Offer(Item(50)));
    EXPECT_FALSE(a.Offer(Item(11)));  // 101 bytes
    EXPECT_TRUE(a.Offer(Item(10)));
    EXPECT_TRUE(b.Offer(Item()));      // weighs nothing
    EXPECT_FALSE(b.Offer(Item(101)));  // more than the whole budget
    EXPECT_EQ(budget.Used(), 100u);
    EXPECT_EQ(a.TryTake()->size(), 40u);
    EXPECT_EQ(budget.Used(), 60u);
    size_t dropped = 0;
    EXPECT_EQ(b.TakeNewest(&dropped)->size(), 0u);
    EXPECT_EQ(dropped, 1u);
    EXPECT_EQ(budget.Used(), 10u);
    EXPECT_TRUE(b.Offer(Item(90)));
  }
  EXPECT_EQ(budget.Used(), 10u);  // b went with its 90 bytes
}

TEST(Signal, CloseIsOnceAndSeenByAllWaiters) {
  Signal s;
  std::atomic<int> woken{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < 4; ++i)
      waiters.emplace_back([&] {
        s.Wait();
        ++woken;
      });
    EXPECT_FALSE(s.WaitFor(20ms));
    s.Close();
    s.Close();
  }
  EXPECT_EQ(woken, 4);
  EXPECT_TRUE(s.IsClosed());
}

// A consumer blocked on two queues and a signal wakes for whichever becomes ready, without
// polling, and sees the deadline when nothing comes.
TEST(Selector, WakesForAnySourceAndTheDeadline) {
  Queue<int> a(4), b(4);
  Signal stop;
  Selector sel({&a, &b, &stop});

  auto t0 = Clock::now();
  EXPECT_EQ(sel.Wait(t0 + 50ms), 3u);
  EXPECT_GE(Clock::now() - t0, 50ms);

  std::jthread producer([&] {
    std::this_thread::sleep_for(30ms);
    b.Offer(7);
  });
  EXPECT_EQ(sel.Wait(), 1u);
  EXPECT_EQ(b.TryTake(), 7);

  std::jthread closer([&] {
    std::this_thread::sleep_for(30ms);
    stop.Close();
  });
  EXPECT_EQ(sel.Wait(), 2u);
}

// With several sources ready, each is chosen some of the time: none has priority.
TEST(Selector, PicksAmongReadySourcesAtRandom) {
  Queue<int> a(1), b(1);
  Signal stop;
  stop.Close();
  a.Offer(1);
  b.Offer(2);
  Selector sel({&a, &b, &stop});
  std::map<size_t, int> seen;
  for (int i = 0; i < 300; ++i) ++seen[sel.Wait(Clock::now() - 1s)];
  for (size_t k = 0; k <= 3; ++k) EXPECT_GT(seen[k], 20) << k;
}

// Many producers and one selecting consumer: every accepted item arrives exactly once.
TEST(Selector, NoItemIsLostUnderContention) {
  Queue<int> a(4), b(16);
  Signal done;
  std::atomic<int> accepted{0};
  std::vector<int> got;
  std::jthread consumer([&] {
    Selector sel({&a, &b, &done});
    for (;;) {
      size_t i = sel.Wait();
      if (i == 0) {
        if (auto v = a.TryTake()) got.push_back(*v);
      } else if (i == 1) {
        if (auto v = b.TryTake()) got.push_back(*v);
      } else {
        while (auto v = a.TryTake()) got.push_back(*v);
        while (auto v = b.TryTake()) got.push_back(*v);
        return;
      }
    }
  });
  {
    std::vector<std::jthread> producers;
    for (int p = 0; p < 4; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < 2000; ++i) {
          if ((p % 2 ? a : b).Offer(p * 10000 + i)) ++accepted;
          if (i % 100 == 0) std::this_thread::yield();
        }
      });
    }
  }
  done.Close();
  consumer.join();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(std::adjacent_find(got.begin(), got.end()), got.end());
  EXPECT_EQ(static_cast<int>(got.size()), accepted.load());
}

TEST(Ticker, SkipsMissedTicks) {
  Ticker t(10ms);
  auto first = t.Due();
  std::this_thread::sleep_for(35ms);
  t.Advance();
  EXPECT_GT(t.Due(), Clock::now());
  EXPECT_LE(t.Due(), Clock::now() + 10ms);
  EXPECT_EQ((t.Due() - first) % 10ms, 0ms);
}

}  // namespace
}  // namespace corvane::base
