/*
 * Walks a JPEG marker by marker, without decoding a pixel, and fills in a JpegLayout on the way.
 * InspectJpeg steps over segments by their length fields, hands the frame header to
 * ReadFrameHeader and, after a scan header, lets EntropyEnd search for the next marker, since
 * coded data carries no length. A layout is returned only once an EOI is reached with a frame
 * header and at least one scan before it.
 */
#include "decode/inspect.h"

#include <algorithm>
#include <cstring>

namespace corvane::decode {

namespace {

base::Error Invalid(const char* what) {
  return base::Error(base::ErrorCode::kInvalidData, std::string("jpeg: ") + what);
}

uint32_t Be16(const uint8_t* p) { return uint32_t{p[0]} << 8 | p[1]; }

// The offset of the marker that ends the entropy-coded data starting at `from`: the first FF
// that is not stuffing (FF 00), a restart marker (FF D0..D7) or a fill byte before a marker.
// size() when the data runs to the end.
size_t EntropyEnd(std::span<const uint8_t> j, size_t from) {
  size_t i = from;
  while (i < j.size()) {
    const void* ff = std::memchr(j.data() + i, 0xFF, j.size() - i);
    if (ff == nullptr) return j.size();
    i = static_cast<size_t>(static_cast<const uint8_t*>(ff) - j.data());
    // An FF as the very last byte has nothing after it to tell a marker from stuffing, so the data
    // counts as running to the end.
    if (i + 1 >= j.size()) return j.size();
    const uint8_t next = j[i + 1];
    if (next == 0x00 || (next >= 0xD0 && next <= 0xD7)) {
      i += 2;
    } else if (next == 0xFF) {
      i += 1;  // fill: the marker is the last FF of the run
    } else {
      return i;
    }
  }
  return j.size();
}

// Reads an SOF segment's body (after its length field).
base::Status ReadFrameHeader(const uint8_t* p, size_t len, JpegLayout* out) {
  if (len < 6) return Invalid("bad frame header");
  out->height = int(Be16(p + 1));
  out->width = int(Be16(p + 3));
  out->components = p[5];
  if (out->width == 0 || out->height == 0) return Invalid("bad frame header");
  if (out->components < 1 || out->components > 4) return Invalid("bad frame header");
  // Three bytes per component follow the six fixed ones, so three components need 15; this is
  // tested before the loops below read them.
  if (len < 6 + size_t(3) * out->components) return Invalid("bad frame header");
  int hmax = 1, vmax = 1;
  for (int c = 0; c < out->components; ++c) {
    const uint8_t hv = p[6 + 3 * c + 1];
    const int h = hv >> 4, v = hv & 15;
    if (h < 1 || h > 4 || v < 1 || v > 4) return Invalid("bad frame header");
    hmax = std::max(hmax, h);
    vmax = std::max(vmax, v);
  }
  out->blocks = 0;
  for (int c = 0; c < out->components; ++c) {
    const uint8_t hv = p[6 + 3 * c + 1];
    // A component's side is the picture's times its sampling factor over the largest one, rounded
    // up, then rounded up again to blocks of 8. At 1920 x 1080 in 4:2:0, luma has 240 x 135 =
    // 32400 blocks and each chroma plane (960 x 540) has 120 x 68 = 8160: 48720 in all.
    const uint64_t cw = (uint64_t(out->width) * (hv >> 4) + hmax - 1) / hmax;
    const uint64_t ch = (uint64_t(out->height) * (hv & 15) + vmax - 1) / vmax;
    out->blocks += ((cw + 7) / 8) * ((ch + 7) / 8);
  }
  return {};
}

}  // namespace

base::Result<JpegLayout> InspectJpeg(std::span<const uint8_t> jpeg) {
  if (jpeg.size() < 2 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) return Invalid("not a JPEG image");
  JpegLayout out;
  bool have_frame = false;
  size_t i = 2;
  while (true) {
    // Fill bytes may stand before any marker.
    while (i < jpeg.size() && jpeg[i] == 0xFF && i + 1 < jpeg.size() && jpeg[i + 1] == 0xFF) ++i;
    if (i + 1 >= jpeg.size()) return Invalid("no end of image");
    if (jpeg[i] != 0xFF) return Invalid("bytes between segments");
    const uint8_t m = jpeg[i + 1];
    if (m == 0xD9) {
      if (out.scans == 0) return Invalid("no scan");
      out.end = i + 2;
      break;
    }
    if (m == 0xD8 || m == 0x00) return Invalid("misplaced marker");
    if (m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // no length field
      i += 2;
      continue;
    }
    if (i + 4 > jpeg.size()) return Invalid("segment runs past the end");
    const size_t len = Be16(&jpeg[i + 2]);
    if (len < 2 || i + 2 + len > jpeg.size()) return Invalid("segment runs past the end");
    const uint8_t* body = &jpeg[i + 4];
    const size_t body_len = len - 2;
    // C4, C8 and CC lie inside the SOF range but are not frame headers (C4 defines Huffman
    // tables), so they are stepped over by length like other segments.
    const bool sof = m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
    if (sof) {
      if (have_frame) return Invalid("second frame header");
      if (m >= 0xC9) {
        return base::Error(base::ErrorCode::kUnsupported, "jpeg: arithmetic coding not supported");
      }
      if (m != 0xC0 && m != 0xC1 && m != 0xC2) {
        return base::Error(base::ErrorCode::kUnsupported,
                           "jpeg: lossless or hierarchical coding not supported");
      }
      if (auto st = ReadFrameHeader(body, body_len, &out); !st.ok()) return st.error();
      out.progressive = m == 0xC2;
      have_frame = true;
      i += 2 + len;
    } else if (m == 0xDA) {
      if (!have_frame) return Invalid("scan before the frame header");
      ++out.scans;
      const size_t data = i + 2 + len;
      // i lands on the marker that ended the data, or on size(), which the next turn reports as a
      // missing end of image.
      i = EntropyEnd(jpeg, data);
      out.entropy_bytes += i - data;
    } else {
      i += 2 + len;
    }
  }
  return out;
}

}  // namespace corvane::decode
