// Pictures for the test sender: a moving colour-bar pattern and a flat colour, both RGB with
// rows packed. Pure functions, safe on any thread.
#pragma once

#include <cstdint>
#include <vector>

namespace corvane::tools {

using Bytes = std::vector<uint8_t>;

// Frame `index` of a cycle of `cycle` frames: colour bars, a grey ramp, a white block that
// crosses the picture once per cycle, and the index as digits.
Bytes DrawPattern(int width, int height, int index, int cycle);

Bytes DrawSolid(int width, int height, uint8_t r, uint8_t g, uint8_t b);

}  // namespace corvane::tools
