// The decode pool with its real decoders and threads: frames numbered by colour go in, and the
// pictures that come out are checked to be those frames, in order, none twice, with 1, 2 and 3
// decoders; under overload only the newest waiting frame is decoded; a run's end waits for no
// decode.
#include "decode/pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/waker.h"
#include "support/hostile_jpeg.h"
#include "support/jpeg.h"

namespace corvane::decode {
namespace {

using namespace std::chrono_literals;

// The colour that numbers frame n, and back: far enough apart that JPEG's error never blurs
// two numbers together.
uint8_t Level(int n) { return uint8_t(8 + 4 * n); }
int Number(uint8_t level) { return (int(level) - 8 + 2) / 4; }

// A picture whose top-left 16 x 16 pixels carry frame n's colour; every other frame is larger,
// so that a later frame is often done before an earlier one.
base::Bytes NumberedJpeg(int n) {
  const int w = n % 2 ? 64 : 960, h = n % 2 ? 48 : 540;
  std::vector<uint8_t> px = testing::TestPattern(w, h);
  for (int y = 0; y < 16; ++y) {
    for (int x = 0; x < 16; ++x) {
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      p[0] = p[1] = p[2] = Level(n);
    }
  }
  const auto jpeg = testing::EncodeJpeg(px, w, h, TJSAMP_444, 95);
  return base::Bytes(jpeg.begin(), jpeg.end());
}

int NumberOf(const media::Frame& f) { return Number(f.pix[size_t(8 * f.stride + 8 * 4)]); }

DecodePool::Job JobFor(const base::Bytes& jpeg, uint64_t ts) {
  DecodePool::Job job;
  job.frame.jpeg = jpeg;
  job.frame.timestamp = ts;
  return job;
}

std::unique_ptr<DecodePool> MustPool(int threads) {
  auto p = DecodePool::Create(threads);
  EXPECT_TRUE(p.ok()) << p.error().text();
  return std::move(p).value();
}

// Waits for the pool's next result, as a stream's consumer does, through a Selector.
DecodePool::Decoded Next(DecodePool& pool) {
  base::Selector sel({&pool});
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (true) {
    if (auto r = pool.TakeResult()) return std::move(*r);
    if (sel.Wait(deadline) != 0) {
      ADD_FAILURE() << "no result within 30 s";
      return {};
    }
  }
}

TEST(DecodePool, FramesComeOutInOrderNoneTwiceWithOneTwoAndThreeDecoders) {
  constexpr int kFrames = 40;
  std::vector<base::Bytes> jpegs;
  for (int i = 0; i < kFrames; ++i) jpegs.push_back(NumberedJpeg(i));
  for (int threads : {1, 2, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " decoders");
    auto pool = MustPool(threads);
    EXPECT_EQ(pool->threads_started(), threads);
    pool->Begin();
    // Two frames in flight for each decoder before the first result is taken, as a stream that
    // the decoders only just keep up with.
    int submitted = 0, replaced = 0, last = -1, results = 0;
    std::vector<bool> workers(size_t(threads), false);
    auto take = [&] {
      DecodePool::Decoded r = Next(*pool);
      ASSERT_TRUE(r.frame.ok()) << r.frame.error().text();
      const int n = NumberOf(*r.frame);
      EXPECT_EQ(uint64_t(n), r.frame->timestamp) << "the picture is its own frame's";
      EXPECT_GT(n, last) << "in order, none twice";
      last = n;
      ++results;
      ASSERT_GE(r.worker, 0);
      workers[size_t(r.worker)] = true;
      EXPECT_EQ(r.source_width, n % 2 ? 64 : 960);
    };
    while (submitted < kFrames) {
      replaced += int(pool->Submit(JobFor(jpegs[size_t(submitted)], uint64_t(submitted))));
      ++submitted;
      if (submitted > threads) take();
    }
    while (results + replaced < kFrames) take();
    EXPECT_EQ(last, kFrames - 1) << "the last frame is always decoded";
    EXPECT_FALSE(pool->Ready());
    for (int i = 0; i < threads; ++i) EXPECT_TRUE(workers[size_t(i)]) << "decoder " << i;
    pool->End();
  }
}

// Frames arrive while every decoder is busy and no result is taken: each new one replaces the
// one waiting, so what comes out is the frames the decoders had begun and then the newest.
TEST(DecodePool, NewestWinsUnderOverloadWithSeveralDecoders) {
  constexpr int kThreads = 3, kFrames = 30;
  auto pool = MustPool(kThreads);
  pool->Begin();
  size_t replaced = 0;
  for (int i = 0; i < kFrames; ++i) replaced += pool->Submit(JobFor(NumberedJpeg(i), i));
  EXPECT_EQ(replaced, size_t(kFrames - kThreads - 1));
  std::vector<int> got;
  for (int i = 0; i < kThreads + 1; ++i) {
    DecodePool::Decoded r = Next(*pool);
    ASSERT_TRUE(r.frame.ok());
    got.push_back(NumberOf(*r.frame));
  }
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, kFrames - 1}));
  EXPECT_FALSE(pool->Ready());
  pool->End();
}

// By default the second decoder starts only when a frame arrives while the first is busy.
TEST(DecodePool, DefaultStartsDecodersAsTheFrameRateNeedsThem) {
  auto pool = MustPool(0);
  EXPECT_EQ(pool->threads_started(), 1);
  EXPECT_EQ(DecodePool::DefaultMaxThreads(2), 1);
  EXPECT_EQ(DecodePool::DefaultMaxThreads(1), 1);
  EXPECT_EQ(DecodePool::DefaultMaxThreads(16), 3);
  pool->Begin();
  const base::Bytes small = NumberedJpeg(1);
  for (int i = 0; i < 5; ++i) {
    pool->Submit(JobFor(small, i));
    DecodePool::Decoded r = Next(*pool);
  }
  EXPECT_EQ(pool->threads_started(), 1) << "one decoder keeps up with frames one at a time";
  pool->Submit(JobFor(small, 10));
  pool->Submit(JobFor(small, 11));
  EXPECT_EQ(pool->threads_started(), std::min(2, pool->max_threads()));
  pool->End();
  EXPECT_FALSE(DecodePool::Create(-1).ok());
  EXPECT_FALSE(DecodePool::Create(DecodePool::kMaxThreads + 1).ok());
}

// End drops what was not taken and does not wait for a decode in progress; the next run gets
// only its own frames. A refused frame comes out as an error in its place.
TEST(DecodePool, EndWaitsForNoDecodeAndRunsDoNotMix) {
  auto pool = MustPool(1);
  pool->Begin();
  const auto big = testing::EncodeTestPattern(3840, 2160);
  pool->Submit(JobFor(base::Bytes(big.begin(), big.end()), 100));
  pool->Submit(JobFor(NumberedJpeg(1), 101));  // waits for the one decoder
  pool->End();
  EXPECT_FALSE(pool->Ready());

  pool->Begin();
  const auto bomb = testing::ValidProgression499(8192);
  pool->Submit(JobFor(base::Bytes(bomb.begin(), bomb.end()), 200));
  DecodePool::Decoded refused = Next(*pool);
  EXPECT_FALSE(refused.frame.ok());
  EXPECT_EQ(refused.frame.error().text(), "jpeg: too many scans for its size");
  pool->Submit(JobFor(NumberedJpeg(3), 3));
  DecodePool::Decoded r = Next(*pool);
  ASSERT_TRUE(r.frame.ok());
  EXPECT_EQ(r.frame->timestamp, 3u);
  EXPECT_EQ(NumberOf(*r.frame), 3);
  EXPECT_FALSE(pool->Ready());
  pool->End();
}

// Decoded at the size asked for, with the sender's size alongside and the padding after the
// EOI cut from the frame kept for a screenshot.
TEST(DecodePool, DecodesAtTheSizeNeededAndKeepsTheImageOnly) {
  auto pool = MustPool(1);
  pool->Begin();
  const auto jpeg = testing::EncodeTestPattern(1920, 1080);
  base::Bytes padded(jpeg.begin(), jpeg.end());
  padded.resize(padded.size() + 4096, 0);
  DecodePool::Job job = JobFor(padded, 1);
  job.need_width = 1280;
  job.need_height = 720;
  job.order = media::PixelOrder::kRgba;
  pool->Submit(std::move(job));
  DecodePool::Decoded r = Next(*pool);
  ASSERT_TRUE(r.frame.ok());
  EXPECT_EQ(r.frame->width, 1920) << "half would be 960 wide, less than the 1280 needed";
  EXPECT_EQ(r.source_width, 1920);
  EXPECT_EQ(r.frame->order, media::PixelOrder::kRgba);
  ASSERT_NE(r.frame->jpeg, nullptr);
  EXPECT_EQ(r.frame->jpeg->size(), jpeg.size());
  job = JobFor(padded, 2);
  job.need_width = 900;
  job.need_height = 500;
  pool->Submit(std::move(job));
  r = Next(*pool);
  ASSERT_TRUE(r.frame.ok());
  EXPECT_EQ(r.frame->width, 960);
  EXPECT_EQ(r.frame->height, 540);
  EXPECT_EQ(r.source_height, 1080);
  pool->End();
}

}  // namespace
}  // namespace corvane::decode
