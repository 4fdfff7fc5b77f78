// The JPEG decoder wrapper on arbitrary frames. One Decoder serves every input, as one serves
// every stream of a run, so state left behind by a bad frame is exercised too. A frame that the
// marker walk accepts must end within its bytes; a decoded frame must be exactly as large as it
// says at the scale asked for, and every byte of it readable. The scale, and whether the YUV
// path runs too, follow the input's length, so that every path sees every kind of input.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "check.h"
#include "decode/decoder.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::unique_ptr<decode::Decoder> dec = [] {
    auto d = decode::Decoder::Create();
    FUZZ_CHECK(d.ok());
    return std::move(d.value());
  }();
  const std::span<const uint8_t> jpeg(data, size);
  auto layout = decode::CheckFrame(jpeg);
  if (!layout.ok()) return 0;
  FUZZ_CHECK(layout->end >= 4 && layout->end <= size);
  FUZZ_CHECK(layout->width > 0 && layout->height > 0 && layout->scans > 0);

  constexpr decode::Scale kScales[] = {decode::Scale::kFull, decode::Scale::kHalf,
                                       decode::Scale::kQuarter, decode::Scale::kEighth};
  const decode::Scale scale = kScales[size % 4];
  auto f = dec->Decode(jpeg, 42, media::PixelOrder::kBgra, scale);
  if (f.ok()) {
    FUZZ_CHECK(f->width == decode::ScaledSize(layout->width, scale));
    FUZZ_CHECK(f->height == decode::ScaledSize(layout->height, scale));
    FUZZ_CHECK(f->stride == f->width * 4);
    FUZZ_CHECK(f->pix.size() == static_cast<size_t>(f->width * f->height * 4));
    FUZZ_CHECK(f->timestamp == 42);
    FUZZ_CHECK(f->pix[3] == 255 && f->pix[f->pix.size() - 1] == 255);  // opaque alpha
  }
  if (size % 8 < 4) return 0;
  auto yuv = dec->DecodeYuv(jpeg, 42, scale);
  if (!yuv.ok()) return 0;
  FUZZ_CHECK(yuv->width == decode::ScaledSize(layout->width, scale));
  FUZZ_CHECK(media::WellFormedYuv(*yuv));
  // The ends of each plane are readable (the sanitizers check the reads).
  volatile uint8_t ends = yuv->yuv->y.front() ^ yuv->yuv->y.back() ^ yuv->yuv->u.back() ^
                          yuv->yuv->v.front() ^ yuv->yuv->v.back();
  (void)ends;
  return 0;
}
