#include "webcam/writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/fakev4l2.h"

namespace corvane::webcam {
namespace {

using namespace std::chrono_literals;
using testing::FakeV4l2;
using testing::FakeV4l2Options;

// A failed start is recorded as a non-fatal failure and gives null, so each caller has to assert
// on the pointer before using it.
std::unique_ptr<FakeV4l2> MustFake(FakeV4l2Options opts = {}) {
  auto f = FakeV4l2::Start(std::move(opts));
  EXPECT_TRUE(f.ok()) << f.error().text();
  return f.ok() ? std::move(f).value() : nullptr;
}

// The same seed gives the same frame on every run, so a mismatch can be reproduced. Alpha is
// random too, which makes a converter that lets it leak into the output fail.
std::vector<uint8_t> RandomBgra(int64_t w, int64_t h, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(size_t(w * h * 4));
  for (auto& b : v) b = uint8_t(rng());
  return v;
}

// One BGRA frame through the device as the output thread sends it: converted to YUYV, then one
// Write.
base::Status WriteBgra(Writer& w, std::span<const uint8_t> pix, int64_t width, int64_t height) {
  std::vector<uint8_t> yuyv(YuyvSize(width, height));
  BgraToYuyv(pix.data(), yuyv.data(), width, height);
  return w.Write(yuyv);
}

// The scalar converter is the yardstick, so the comparison holds whichever kernel the writer ends
// up using.
std::vector<uint8_t> ReferenceYuyv(const std::vector<uint8_t>& bgra, int64_t w, int64_t h) {
  std::vector<uint8_t> out(YuyvSize(w, h));
  BgraToYuyvScalar(bgra.data(), out.data(), w, h);
  return out;
}

// The fake is running but its path is not the one opened; zero opens shows that the failure came
// from the path itself.
TEST(WriterOpen, MissingPathFailsAtOpen) {
  auto fake = MustFake();
  ASSERT_TRUE(fake);
  const std::string path = fake->Path() + "-missing";
  auto w = Writer::Open(path, 64, 48);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), "open " + path + ": No such file or directory");
  EXPECT_EQ(fake->Opens(), 0u);
}

// A regular file opens without trouble but has no V4L2 ioctls, so the first one fails with ENOTTY.
// The error is the bare errno text, without the path that an open failure carries.
TEST(WriterOpen, RegularFileFailsAtQueryCap) {
  char path[] = "/tmp/webcam-regular-XXXXXX";
  // mkstemp writes the chosen name into path, which is why path is a mutable array. Only the name
  // is needed, so the descriptor is closed at once.
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  auto w = Writer::Open(path, 64, 48);
  // Removed before the assertions, since a failing ASSERT returns from the test and would leave
  // the file behind.
  unlink(path);
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.error().text(), std::strerror(ENOTTY));
}

// Each case makes one step of Open fail after the device has been opened. The result w is still in
// scope during the wait for closing, so the descriptor has to be released by the failing Open
// itself and not by a later destructor.
TEST(WriterOpen, DeviceRefusalsCloseTheFile) {
  struct Case {
    std::string name;
    FakeV4l2Options opts;
    int64_t width = 64;
    std::string error;
  };
  const std::string not_output =
      "webcam: device is not a read/write video output (is v4l2loopback loaded?)";
  std::vector<Case> cases(8);
  cases[0] = {"querycap fails", {}, 64, std::strerror(EIO)};
  cases[0].opts.querycap_errno = EIO;
  cases[1] = {"no output capability, older driver", {}, 64, not_output};
  cases[1].opts.output = false;
  cases[1].opts.device_caps = false;
  cases[2] = {"no output capability", {}, 64, not_output};
  cases[2].opts.output = false;
  cases[3] = {"s_fmt fails", {}, 64, std::strerror(EINVAL)};
  cases[3].opts.sfmt_errno = EINVAL;
  // The width is odd on purpose: 63 plus a delta of 1 is 64, which is also the width YuyvSize pads
  // 63 to. The driver's answer therefore has to be compared with the requested width, not the
  // padded one.
  cases[4] = {"driver changes width", {}, 63, "webcam: device did not accept resolution"};
  cases[4].opts.sfmt_width_delta = 1;
  // Sizes the format's 32-bit fields cannot carry.
  cases[5] = {"zero width", {}, 0, "webcam: device did not accept resolution"};
  // Narrowed to 32 bits, 1 << 32 becomes 0, so a check made only after narrowing would compare the
  // wrong number.
  cases[6] = {
      "width beyond 32 bits", {}, int64_t{1} << 32, "webcam: device did not accept resolution"};
  // The whole-driver word is not the device's when V4L2_CAP_DEVICE_CAPS says device_caps is.
  cases[7] = {"output only in the driver's word", {}, 64, not_output};
  // Capture stays on and output is off, so accepting this device would mean that the wrong
  // capability word was read.
  cases[7].opts.output = false;
  cases[7].opts.capture = true;
  for (const auto& c : cases) {
    auto fake = MustFake(c.opts);
    ASSERT_TRUE(fake) << c.name;
    auto w = Writer::Open(fake->Path(), c.width, 48);
    ASSERT_FALSE(w.ok()) << c.name;
    EXPECT_EQ(w.error().text(), c.error) << c.name;
    // One open in every case, the bad widths included: the size is refused after the device is
    // opened, not before.
    EXPECT_EQ(fake->Opens(), 1u) << c.name;
    EXPECT_TRUE(fake->WaitAllClosed(10s)) << c.name << ": the device was left open";
    EXPECT_EQ(fake->Writes(), 0u) << c.name;
  }
}

// v4l2loopback reports output alone before a producer streams when loaded with exclusive caps,
// both always without; an older driver fills only the whole-driver word.
TEST(WriterOpen, AcceptsEveryOutputCapsMode) {
  struct Case {
    std::string name;
    FakeV4l2Options opts;
  };
  std::vector<Case> cases(4);
  cases[0].name = "all caps";
  cases[1].name = "exclusive caps";
  cases[1].opts.caps = testing::FakeCaps::kExclusive;
  cases[2].name = "output without capture";
  cases[2].opts.capture = false;
  cases[3].name = "older driver without device_caps";
  cases[3].opts.device_caps = false;
  for (const auto& c : cases) {
    auto fake = MustFake(c.opts);
    ASSERT_TRUE(fake) << c.name;
    auto w = Writer::Open(fake->Path(), 64, 48);
    ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().text();
    ASSERT_TRUE(WriteBgra(**w, RandomBgra(64, 48, 5), 64, 48).ok()) << c.name;
    EXPECT_EQ(fake->Frames(), 1u) << c.name;
  }
}

// What a reader or a second producer sees of an exclusive-caps device: capture while a producer
// streams, so a second corvane cannot take the device over; output again once it has closed.
TEST(WriterOpen, ExclusiveCapsFollowTheProducer) {
  FakeV4l2Options opts;
  opts.caps = testing::FakeCaps::kExclusive;
  auto fake = MustFake(opts);
  ASSERT_TRUE(fake);
  auto query_caps = [&] {
    base::UniqueFd fd(::open(fake->Path().c_str(), O_RDWR | O_CLOEXEC));
    v4l2_capability cap{};
    EXPECT_EQ(::ioctl(fd.get(), VIDIOC_QUERYCAP, &cap), 0);
    return cap.device_caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT);
  };
  auto w = Writer::Open(fake->Path(), 64, 48);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ(query_caps(), uint32_t{V4L2_CAP_VIDEO_OUTPUT});
  ASSERT_TRUE(WriteBgra(**w, RandomBgra(64, 48, 6), 64, 48).ok());
  EXPECT_EQ(query_caps(), uint32_t{V4L2_CAP_VIDEO_CAPTURE});
  auto second = Writer::Open(fake->Path(), 64, 48);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().text(),
            "webcam: device is not a read/write video output (is v4l2loopback loaded?)");
  ASSERT_TRUE((*w)->Close().ok());
  ASSERT_TRUE(fake->WaitAllClosed(10s));
  EXPECT_EQ(query_caps(), uint32_t{V4L2_CAP_VIDEO_OUTPUT});
  EXPECT_TRUE(Writer::Open(fake->Path(), 64, 48).ok());
}

// The odd width separates the two sizes in the format: width stays the 1281 asked for, while
// sizeimage counts rows padded to 1282 pixels, 1282 * 720 * 2 = 1846080 bytes.
TEST(WriterOpen, SetsYuyvFormatOnAReadWriteDescriptor) {
  auto fake = MustFake();
  ASSERT_TRUE(fake);
  auto w = Writer::Open(fake->Path(), 1281, 720);
  ASSERT_TRUE(w.ok()) << w.error().text();
  EXPECT_EQ((*w)->Path(), fake->Path());
  // O_ACCMODE masks out the other open flags, such as O_CLOEXEC, and leaves the access mode.
  EXPECT_EQ(fake->LastOpenFlags() & O_ACCMODE, O_RDWR);
  auto fmt = fake->LastFormat();
  ASSERT_TRUE(fmt.has_value());
  EXPECT_EQ(fmt->type, uint32_t{V4L2_BUF_TYPE_VIDEO_OUTPUT});
  EXPECT_EQ(fmt->fmt.pix.width, 1281u);
  EXPECT_EQ(fmt->fmt.pix.height, 720u);
  EXPECT_EQ(fmt->fmt.pix.pixelformat, 0x56595559u);  // "YUYV"
  EXPECT_EQ(fmt->fmt.pix.field, uint32_t{V4L2_FIELD_ANY});
  EXPECT_EQ(fmt->fmt.pix.bytesperline, 0u);
  EXPECT_EQ(fmt->fmt.pix.sizeimage, 1282u * 720 * 2);
  EXPECT_EQ(fmt->fmt.pix.colorspace, uint32_t{V4L2_COLORSPACE_SMPTE170M});
  EXPECT_EQ(fmt->fmt.pix.flags, 0u);
}

TEST(WriterWrite, FrameArrivesWholeInOneWrite) {
  auto fake = MustFake();
  ASSERT_TRUE(fake);
  // 4 MiB of YUYV: the kernel hands it to the device in several pieces.
  const int64_t kWidth = 1920, kHeight = 1080;
  auto w = Writer::Open(fake->Path(), kWidth, kHeight);
  ASSERT_TRUE(w.ok()) << w.error().text();
  for (uint32_t i = 1; i <= 2; i++) {
    auto pix = RandomBgra(kWidth, kHeight, i);
    pix.resize(pix.size() + 100, 0xEE);  // bytes past the frame are ignored
    ASSERT_TRUE(WriteBgra(**w, pix, kWidth, kHeight).ok());
    pix.resize(size_t(kWidth * kHeight * 4));
    EXPECT_EQ(fake->Writes(), i);
    EXPECT_EQ(fake->Frames(), i);
    EXPECT_TRUE(fake->LastWrite() == ReferenceYuyv(pix, kWidth, kHeight)) << "frame " << i;
  }
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_TRUE(fake->WaitAllClosed(10s));
}

TEST(WriterWrite, RefusedFramesWriteNothing) {
  auto fake = MustFake();
  ASSERT_TRUE(fake);
  auto w = Writer::Open(fake->Path(), 5, 3);
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_EQ((*w)->FrameBytes(), YuyvSize(5, 3));
  // Frames of another size (the odd width is stored as 6): a row short, a pixel pair wider, a
  // row taller, nothing.
  for (size_t bytes : {YuyvSize(5, 2), YuyvSize(8, 3), YuyvSize(5, 4), size_t{0}}) {
    std::vector<uint8_t> yuyv(bytes);
    auto st = (*w)->Write(yuyv);
    ASSERT_FALSE(st.ok()) << bytes;
    EXPECT_EQ(st.error().text(), "webcam: frame buffer too small") << bytes;
  }
  EXPECT_EQ(fake->Writes(), 0u);

  // The writer is still good for a proper frame.
  const auto good = RandomBgra(5, 3, 2);
  ASSERT_TRUE(WriteBgra(**w, good, 5, 3).ok());
  EXPECT_EQ(fake->LastWrite(), ReferenceYuyv(good, 5, 3));
}

TEST(WriterWrite, DeviceWriteFailures) {
  const auto pix = RandomBgra(64, 48, 3);
  const size_t size = YuyvSize(64, 48);
  struct Case {
    std::string name;
    FakeV4l2Options opts;
    std::string error;  // empty: the write error naming the device
  };
  std::vector<Case> cases(3);
  cases[0] = {"write error", {}, ""};
  cases[0].opts.write_errno = EIO;
  // Half a frame taken, then nothing: the writer asks for the rest once and gives up.
  cases[1] = {"device takes half", {}, "webcam: short write"};
  cases[1].opts.accept_bytes = int64_t(size / 2);
  cases[2] = {"device takes nothing", {}, "webcam: short write"};
  cases[2].opts.accept_bytes = 0;
  for (const auto& c : cases) {
    auto fake = MustFake(c.opts);
    ASSERT_TRUE(fake) << c.name;
    auto w = Writer::Open(fake->Path(), 64, 48);
    ASSERT_TRUE(w.ok()) << c.name << ": " << w.error().text();
    const std::string want =
        c.error.empty() ? "write " + fake->Path() + ": " + std::strerror(EIO) : c.error;
    // The writer stays usable after a failure; the next frame fails the same way.
    for (int i = 0; i < 2; i++) {
      auto st = WriteBgra(**w, pix, 64, 48);
      ASSERT_FALSE(st.ok()) << c.name;
      EXPECT_EQ(st.error().text(), want) << c.name;
    }
    EXPECT_EQ(fake->Frames(), 0u) << c.name;
    EXPECT_TRUE((*w)->Close().ok()) << c.name;
    EXPECT_TRUE(fake->WaitAllClosed(10s)) << c.name;
  }
}

TEST(WriterWrite, PartlyTakenFrameIsFinishedWithTheRemainder) {
  const auto pix = RandomBgra(64, 48, 4);
  const auto want = ReferenceYuyv(pix, 64, 48);
  FakeV4l2Options opts;
  opts.max_per_write = int64_t(want.size() / 4 * 3);
  auto fake = MustFake(opts);
  ASSERT_TRUE(fake);
  auto w = Writer::Open(fake->Path(), 64, 48);
  ASSERT_TRUE(w.ok()) << w.error().text();
  ASSERT_TRUE(WriteBgra(**w, pix, 64, 48).ok());
  EXPECT_EQ(fake->Writes(), 2u);
  EXPECT_EQ(fake->LastWrite(),
            std::vector<uint8_t>(want.begin() + want.size() / 4 * 3, want.end()));
}

}  // namespace
}  // namespace corvane::webcam

namespace corvane::webcam {
namespace {

// A device that holds a write unanswered: Cancel from another thread gets the writer back, and
// a Write after Cancel fails at once instead of reaching the device.
TEST(WriterCancel, EndsAWriteHeldByAStalledDevice) {
  FakeV4l2Options opts;
  opts.stall_after_frames = 1;
  auto fake = MustFake(opts);
  ASSERT_TRUE(fake);
  auto w = Writer::Open(fake->Path(), 640, 480);
  ASSERT_TRUE(w.ok()) << w.error().text();
  const auto pix = RandomBgra(640, 480, 7);
  ASSERT_TRUE(WriteBgra(**w, pix, 640, 480).ok());

  std::promise<base::Status> result;
  std::jthread writer([&] { result.set_value(WriteBgra(**w, pix, 640, 480)); });
  ASSERT_TRUE(fake->WaitStalled(10s));
  auto done = result.get_future();
  EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout) << "the stall did not hold";
  (*w)->Cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << "Cancel left the write blocked";
  const base::Status st = done.get();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().sys_errno(), ECANCELED);
  writer.join();
  EXPECT_EQ(fake->Interrupted(), 1u);

  const uint64_t writes = fake->Writes();
  EXPECT_FALSE(WriteBgra(**w, pix, 640, 480).ok());
  EXPECT_EQ(fake->Writes(), writes);
  EXPECT_TRUE((*w)->Close().ok());
  EXPECT_TRUE(fake->WaitAllClosed(10s));
}

}  // namespace
}  // namespace corvane::webcam
