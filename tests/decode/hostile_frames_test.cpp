// The decoder against frames a hostile or broken sender produces: garbage, frames cut short
// anywhere (inside the SOF header too), progressive frames whose scans repeat to burn CPU, and a
// huge frame followed by small ones. One Decoder serves them all, as one serves every stream of
// a run, so what a bad frame leaves behind would show in the good frames after it.
#include <gtest/gtest.h>
#include <time.h>
#include <turbojpeg.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "decode/decoder.h"
#include "decode/must_decoder.h"
#include "support/hostile_jpeg.h"
#include "support/jpeg.h"

namespace corvane::decode {
namespace {

using Bytes = std::vector<uint8_t>;

// flat: one grey all over, so that every AC coefficient is zero and a scan of them costs a few
// bytes however large the frame.
Bytes EncodeWithFlags(int w, int h, int subsamp, int flags, bool flat = false) {
  const Bytes px = flat ? Bytes(size_t(w) * h * 4, 128) : testing::TestPattern(w, h);
  tjhandle c = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Bytes jpeg;
  if (c != nullptr &&
      tjCompress2(c, px.data(), w, 0, h, TJPF_BGRA, &out, &size, subsamp, 75, flags) == 0) {
    jpeg.assign(out, out + size);
  }
  tjFree(out);
  if (c != nullptr) tjDestroy(c);
  return jpeg;
}

// Offset of the first marker FF code at or after `from`, or npos.
size_t FindMarker(const Bytes& j, uint8_t code, size_t from = 0) {
  for (size_t i = from; i + 1 < j.size(); ++i) {
    if (j[i] == 0xFF && j[i + 1] == code) return i;
  }
  return std::string::npos;
}

// One scan: its SOS segment and the entropy-coded data after it, up to the next marker.
Bytes ScanAt(const Bytes& j, size_t sos) {
  size_t end = sos + 2 + (size_t(j[sos + 2]) << 8 | j[sos + 3]);
  while (end + 1 < j.size() &&
         !(j[end] == 0xFF && j[end + 1] != 0x00 && !(j[end + 1] >= 0xD0 && j[end + 1] <= 0xD7))) {
    ++end;
  }
  return Bytes(j.begin() + sos, j.begin() + end);
}

// A progressive frame whose second scan (the first AC scan) is sent `repeats` more times before
// the end: every repetition makes the library walk all the frame's blocks again, so a few
// bytes per scan cost milliseconds each. The repeated scan is out of progression order, which
// the library reports as a warning.
Bytes ProgressiveBomb(int w, int h, int repeats) {
  Bytes j = EncodeWithFlags(w, h, TJSAMP_GRAY, TJFLAG_PROGRESSIVE, /*flat=*/true);
  const size_t first = FindMarker(j, 0xDA);
  const size_t second = FindMarker(j, 0xDA, first + 2);
  if (second == std::string::npos) {
    ADD_FAILURE() << "no second scan";
    return j;
  }
  const Bytes scan = ScanAt(j, second);
  Bytes bomb(j.begin(), j.end() - 2);  // without EOI
  for (int i = 0; i < repeats; ++i) bomb.insert(bomb.end(), scan.begin(), scan.end());
  bomb.push_back(0xFF);
  bomb.push_back(0xD9);
  return bomb;
}

// Processor time the calling thread has used.
std::chrono::nanoseconds ThreadCpuTime() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// Decodes a good frame and checks it is the picture it should be, not leftovers.
void ExpectGood(Decoder& d, const Bytes& good, int w, int h, const std::string& after) {
  auto f = d.Decode(good, 7);
  ASSERT_TRUE(f.ok()) << "good frame after " << after << ": " << f.error().text();
  EXPECT_EQ(f->width, w) << after;
  EXPECT_EQ(f->height, h) << after;
  EXPECT_EQ(f->pix.size(), size_t(w) * h * 4) << after;
  EXPECT_EQ(f->pix[3], 255) << after;
}

// Every call after a failure starts afresh: a stream whose every second frame is bad still
// shows every good one.
TEST(HostileFrames, EveryGoodFrameDecodesWhateverCameBefore) {
  const Bytes good = testing::EncodeTestPattern(64, 48);
  const Bytes garbage(1000, 0x5A);
  const Bytes truncated(good.begin(), good.begin() + good.size() / 2);
  const size_t sof = FindMarker(good, 0xC0);
  ASSERT_NE(sof, std::string::npos);
  const Bytes sof_cut(good.begin(), good.begin() + sof + 6);  // inside the SOF header
  const Bytes no_end(good.begin(), good.end() - 2);           // EOI missing
  const Bytes bomb = ProgressiveBomb(512, 512, 50);
  const Bytes header_only(good.begin(), good.begin() + FindMarker(good, 0xDA));

  struct Bad {
    const char* name;
    const Bytes& bytes;
  } bads[] = {{"garbage", garbage},       {"truncated", truncated},
              {"progressive bomb", bomb}, {"SOF cut 6 bytes in", sof_cut},
              {"EOI missing", no_end},    {"header only", header_only}};

  auto d = MustDecoder();
  ExpectGood(*d, good, 64, 48, "nothing");
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.name);
    EXPECT_FALSE(d->Decode(b.bytes, 1).ok());
    ExpectGood(*d, good, 64, 48, b.name);
    // The same fault twice in a row, then many good frames: none of them may fail.
    EXPECT_FALSE(d->Decode(b.bytes, 1).ok());
    EXPECT_FALSE(d->Decode(b.bytes, 1).ok());
    for (int i = 0; i < 20; ++i) ExpectGood(*d, good, 64, 48, b.name);
  }
}

// Repeated scans are refused at the first one that breaks the progression, instead of after
// the library has decoded every one of them; the good frame after it is unharmed.
TEST(HostileFrames, ProgressiveBombStopsEarly) {
  const Bytes bomb = ProgressiveBomb(4096, 4096, 3000);
  ASSERT_LT(bomb.size(), 200u * 1024);
  auto d = MustDecoder();
  // The work done is the decoding thread's processor time: unlike the time on the clock, it does
  // not grow while a loaded machine leaves the thread waiting for a processor.
  const auto t0 = ThreadCpuTime();
  auto f = d->Decode(bomb, 1);
  const auto took = ThreadCpuTime() - t0;
  EXPECT_FALSE(f.ok());
  // Decoding all 3000 scans takes about ten seconds; stopping at the first bad one, about 0.2 s
  // (under a second with the sanitizers).
  EXPECT_LT(took, std::chrono::seconds(3));
  ExpectGood(*d, testing::EncodeTestPattern(32, 32), 32, 32, "the bomb");
}

// A huge frame that decodes sizes the pool's buffers: while they are that much larger than the
// frames after it, each small frame gets a buffer of its own size, so the large one cannot
// travel on with a small frame; once the frames have stayed small the pool shrinks back.
TEST(HostileFrames, HugeBufferIsNotLentAndShrinksBack) {
  const Bytes small = testing::EncodeTestPattern(64, 64);
  const Bytes huge = EncodeWithFlags(4096, 4096, TJSAMP_GRAY, 0, /*flat=*/true);
  auto d = MustDecoder();
  ASSERT_TRUE(d->Decode(huge, 1).ok());
  EXPECT_EQ(d->buffer_size(), size_t{4096} * 4096 * 4);
  for (int i = 0; i < 63; ++i) {
    auto f = d->Decode(small, 1);
    ASSERT_TRUE(f.ok());
    ASSERT_NE(f->buffer, nullptr);
    EXPECT_EQ(f->buffer->size(), 64u * 64 * 4) << "frame " << i;
  }
  auto f = d->Decode(small, 1);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(d->buffer_size(), 64u * 64 * 4);
  ASSERT_NE(f->buffer, nullptr);
  EXPECT_EQ(f->buffer->data(), f->pix.data());
  EXPECT_EQ(f->buffer->size(), 64u * 64 * 4);
}

// Resident memory of this process, from /proc/self/status.
size_t ResidentBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return size_t(std::stoull(line.substr(6))) * 1024;
  }
  ADD_FAILURE() << "no VmRSS in /proc/self/status";
  return 0;
}

// SOI, a baseline frame header declaring w x h pixels of one component, and a scan header: 25
// bytes that the library's header reader accepts.
Bytes HeaderOnly(uint16_t w, uint16_t h) {
  return {0xFF, 0xD8,                                                  // SOI
          0xFF, 0xC0, 0x00, 0x0B, 0x08, uint8_t(h >> 8), uint8_t(h),  // SOF0, 8 bits, height
          uint8_t(w >> 8), uint8_t(w), 0x01, 0x01, 0x11, 0x00,        // width, 1 component
          0xFF, 0xDA, 0x00, 0x08, 0x01, 0x01, 0x00, 0x00, 0x3F, 0x00};  // SOS
}

// A 25-byte frame declaring 16384 x 16384 used to get (and zero) a 1 GiB buffer before its
// decode failed, kept for 64 frames after it; with the EOI added, or a few bytes of data too, it
// is refused as well. Interleaved with good frames, as a hostile sender would send it, it does
// not raise resident memory by more than 32 MiB (the good frames' buffers and the allocator's
// slack; the buffer it asked for is 1024 MiB).
TEST(HostileFrames, HeaderOnlyFrameDoesNotPinMemory) {
  const Bytes header = HeaderOnly(16384, 16384);
  ASSERT_EQ(header.size(), 25u);
  Bytes with_end = header;
  with_end.insert(with_end.end(), {0x12, 0x34, 0x56, 0xFF, 0xD9});
  const Bytes good = testing::EncodeTestPattern(320, 240);
  auto d = MustDecoder();
  ExpectGood(*d, good, 320, 240, "nothing");
  const size_t before = ResidentBytes();
  for (int i = 0; i < 20; ++i) {
    EXPECT_FALSE(d->Decode(header, 1).ok());
    EXPECT_FALSE(d->Decode(with_end, 1).ok());
    ExpectGood(*d, good, 320, 240, "the header-only frame");
  }
  const size_t after = ResidentBytes();
  EXPECT_LT(after, before + (size_t{32} << 20))
      << "resident " << (before >> 20) << " MiB before, " << (after >> 20) << " MiB after";
  EXPECT_EQ(d->buffer_size(), 320u * 240 * 4);
}

// A valid progression of 499 scans passes the library's limit of 500 and raises no warning;
// decoded, it cost 8.4 s at 8192 x 8192 (192 KB). It is refused by its scan count before any
// of that work, and the good frame after it decodes at once. The same progression on a small
// frame, where 499 scans cost little, decodes: the generator writes a valid progression.
TEST(HostileFrames, ValidProgressionOfManyScansIsRefusedAtItsSize) {
  const Bytes small = testing::ValidProgression499(128);
  const Bytes bomb = testing::ValidProgression499(8192);
  auto layout = CheckFrame(bomb);
  ASSERT_FALSE(layout.ok());
  EXPECT_EQ(layout.error().text(), "jpeg: too many scans for its size");
  EXPECT_LT(bomb.size(), 256u * 1024);

  auto d = MustDecoder();
  auto f = d->Decode(small, 1);
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->width, 128);
  EXPECT_NEAR(f->pix[0], 128, 2) << "flat grey";

  const Bytes good = testing::EncodeTestPattern(1920, 1080);
  const auto t0 = ThreadCpuTime();
  EXPECT_FALSE(d->Decode(bomb, 2).ok());
  ExpectGood(*d, good, 1920, 1080, "the 499-scan frame");
  EXPECT_LT(ThreadCpuTime() - t0, std::chrono::seconds(1));
  EXPECT_EQ(d->buffer_size(), 1920u * 1080 * 4) << "nothing was allocated for the refused frame";
}

// After one huge frame the buffer stays while small frames are few, then shrinks to the largest
// of them; a stream that goes back and forth between sizes keeps its buffer.
TEST(HostileFrames, BufferShrinksBackWhenFramesStaySmall) {
  const Bytes big = testing::EncodeTestPattern(1920, 1080);
  const Bytes small = testing::EncodeTestPattern(320, 240);
  const Bytes medium = testing::EncodeTestPattern(640, 480);
  auto d = MustDecoder();
  ASSERT_TRUE(d->Decode(big, 1).ok());
  for (int i = 0; i < 63; ++i) ASSERT_TRUE(d->Decode(i % 2 ? small : medium, 1).ok());
  EXPECT_EQ(d->buffer_size(), 1920u * 1080 * 4);
  ExpectGood(*d, small, 320, 240, "63 small frames");
  EXPECT_EQ(d->buffer_size(), 640u * 480 * 4) << "shrinks to the largest of the small frames";
  ExpectGood(*d, medium, 640, 480, "the shrink");

  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(d->Decode(i % 2 ? small : big, 1).ok());
    EXPECT_EQ(d->buffer_size(), 1920u * 1080 * 4) << "frame " << i;
  }
}

}  // namespace
}  // namespace corvane::decode
