// The records the receiver puts on its queues and the pipeline takes off them. The payload
// buffer is the one the packet reader read into; it moves with the frame, never copied.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace corvane::media {

// The colour description a sender attaches to each picture. Carried along, not applied.
struct ColorInfo {
  std::array<float, 16> matrix{};
  std::array<float, 3> range_min{};
  std::array<float, 3> range_max{};
};

struct VideoFrame {
  base::Bytes jpeg;
  uint64_t timestamp = 0;
  ColorInfo color;
  // When the packet's last byte was read off the connection: the start of the frame's age.
  std::chrono::steady_clock::time_point read_end{};
};

struct AudioFrame {
  base::Bytes pcm;
  int32_t format = 0;  // 1 unsigned 8-bit, 2 signed 16-bit, 3 signed 32-bit, 4 float 32-bit
  int32_t sample_rate = 0;
  int32_t speakers = 0;
  int32_t frames = 0;
  uint64_t timestamp = 0;
  // When the packet's last byte was read off the connection, as for VideoFrame; unset for a
  // block made elsewhere (tests, tools).
  std::chrono::steady_clock::time_point read_end{};
};

}  // namespace corvane::media
