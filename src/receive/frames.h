// The records the receiver puts on its queues. The payload buffer is the one ReadPacket read
// into; it moves with the frame, never copied.
#pragma once

#include <cstdint>
#include <vector>

#include "protocol/packet.h"

namespace corvane::receive {

struct VideoFrame {
  std::vector<uint8_t> JPEG;
  uint64_t Timestamp = 0;
  protocol::ImageHeader Image;
};

struct AudioFrame {
  std::vector<uint8_t> PCM;
  int32_t Format = 0;
  int32_t SampleRate = 0;
  int32_t Speakers = 0;
  int32_t Frames = 0;
  uint64_t Timestamp = 0;
};

}  // namespace corvane::receive
