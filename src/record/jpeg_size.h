// The size a JPEG declares in its frame header, read from the bytes as received (a sender's, so
// hostile): the markers are walked with every length checked against the end, and the walk stops
// at the first scan. The recorder's track header takes the picture's own size, whatever scale it
// was decoded at.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

namespace corvane::record {

// {width, height}, or nullopt when no frame header comes before the first scan.
std::optional<std::pair<int64_t, int64_t>> JpegSize(std::span<const uint8_t> jpeg);

}  // namespace corvane::record
