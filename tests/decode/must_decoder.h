// Test helper shared by the decoder's tests: a decoder, or a failed test.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "decode/decoder.h"

namespace corvane::decode {

inline std::unique_ptr<Decoder> MustDecoder() {
  auto d = Decoder::Create();
  EXPECT_TRUE(d.ok()) << d.error().text();
  return std::move(d).value();
}

}  // namespace corvane::decode
