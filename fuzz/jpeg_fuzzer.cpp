// The JPEG decoder wrapper on arbitrary frames. One Decoder serves every input, as one serves
// every stream of a run, so state left behind by a bad frame is exercised too. A decoded frame
// must be exactly as large as it says, and every byte of it readable.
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
  auto f = dec->Decode({data, size}, 42);
  if (!f.ok()) return 0;
  FUZZ_CHECK(f->width > 0 && f->height > 0);
  FUZZ_CHECK(f->stride == f->width * 4);
  FUZZ_CHECK(f->pix.size() == static_cast<size_t>(f->width * f->height * 4));
  FUZZ_CHECK(f->timestamp == 42);
  FUZZ_CHECK(f->pix[3] == 255 && f->pix[f->pix.size() - 1] == 255);  // opaque alpha
  return 0;
}
