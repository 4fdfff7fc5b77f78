// Writes the binary seed inputs of the fuzzers into DIR/jpeg, DIR/packet and DIR/s16: small
// JPEGs of each kind a sender may produce (baseline 4:2:0, 4:2:2, 4:4:4, grayscale,
// progressive), stream packets carrying them, and audio blocks of every
// format. The text seeds (announcements, configuration files, durations, command lines,
// addresses) are kept by hand in fuzz/corpus.
//
//   make_seeds DIR
#include <sys/stat.h>
#include <turbojpeg.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/packet.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace protocol = corvane::protocol;

// An empty buffer still succeeds and leaves an empty file, since zero bytes written equals zero
// asked for.
bool writeFile(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return false;
  bool ok = std::fwrite(b.data(), 1, b.size(), f) == b.size();
  // The close comes first in the condition so that the file is closed even after a short write; it
  // also flushes, so an error that shows up only then still counts as failure.
  return std::fclose(f) == 0 && ok;
}

// A small picture with gradients and an edge, so every block has some detail.
Bytes pattern(int w, int h) {
  Bytes p(size_t(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* q = &p[(size_t(y) * w + x) * 4];
      // The ramps stop short of 255: at width 16 the last column gets 15 * 255 / 16 = 239.
      q[0] = uint8_t(x * 255 / w);
      q[1] = uint8_t(y * 255 / h);
      // The edge lies at half the width, columns 0-7 against 8-15 for width 16; at width 1 the
      // half is 0, so the single pixel gets 30.
      q[2] = uint8_t(x < w / 2 ? 200 : 30);
      q[3] = 255;
    }
  }
  return p;
}

// Returns an empty vector when the compressor cannot be made or refuses the picture; main takes
// emptiness as the failure sign.
Bytes jpeg(int w, int h, int subsamp, int flags, int quality = 50) {
  tjhandle c = tjInitCompress();
  // Starts null so that the library allocates the output itself, which is why tjFree releases it
  // after the copy into b.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  Bytes b;
  Bytes px = pattern(w, h);
  if (c != nullptr &&
      tjCompress2(c, px.data(), w, 0, h, TJPF_BGRA, &out, &size, subsamp, quality, flags) == 0) {
    b.assign(out, out + size);
  }
  tjFree(out);
  if (c != nullptr) tjDestroy(c);
  return b;
}

Bytes videoPacket(uint64_t ts, const Bytes& payload) {
  Bytes b;
  protocol::ImageHeader img;
  // Indices 0, 5, 10 and 15 are the diagonal of a 4x4 matrix, so this is the identity.
  img.color_matrix[0] = img.color_matrix[5] = img.color_matrix[10] = img.color_matrix[15] = 1.0f;
  img.color_range_max = {1.0f, 1.0f, 1.0f};
  protocol::AppendVideoHeader(&b, ts, static_cast<int32_t>(payload.size()), img);
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

// The header carries the frame count, payload bytes over width times channels: 16 bytes of stereo
// S16 give 4, 20 bytes of mono F32 give 5. The channel count must not be 0.
Bytes audioPacket(uint64_t ts, int32_t format, int32_t channels, const Bytes& payload) {
  Bytes b;
  const int32_t width = format == protocol::kAudioFormatU8    ? 1
                        : format == protocol::kAudioFormatS16 ? 2
                                                             : 4;
  protocol::AppendAudioHeader(
      &b, ts, static_cast<int32_t>(payload.size()),
      protocol::WaveHeader{format, 48000, channels,
                           static_cast<int32_t>(payload.size() / (width * channels))});
  b.insert(b.end(), payload.begin(), payload.end());
  return b;
}

Bytes samples(size_t n) {
  Bytes b(n);
  // The cast wraps modulo 256, giving 11, 48, 85 and so on; the fixed formula makes every run
  // write the same bytes.
  for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 37 + 11);
  return b;
}

Bytes floatSamples() {  // 0, 0.5, -1, 1.5 (clipped), NaN as little-endian floats
  return {0, 0, 0, 0, 0, 0, 0, 0x3F, 0, 0, 0x80, 0xBF, 0, 0, 0xC0, 0x3F, 0, 0, 0xC0, 0x7F};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_seeds DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  // The empty suffix makes DIR itself before its subdirectories. Results are ignored because the
  // directories may already exist; a missing one shows up when a file in it cannot be opened.
  for (const char* sub : {"", "/jpeg", "/packet", "/s16"}) mkdir((dir + sub).c_str(), 0755);

  struct Named {
    const char* name;
    Bytes bytes;
  };
  const Bytes baseline = jpeg(16, 16, TJSAMP_420, 0);
  // 17x9 and 1x1 do not fill whole coding blocks, so the encoder has to pad their edges.
  const std::vector<Named> jpegs = {
      {"baseline-420-16x16.jpg", baseline},
      {"baseline-422-24x8.jpg", jpeg(24, 8, TJSAMP_422, 0)},
      {"baseline-444-8x8.jpg", jpeg(8, 8, TJSAMP_444, 0)},
      {"gray-16x16.jpg", jpeg(16, 16, TJSAMP_GRAY, 0)},
      {"progressive-420-16x16.jpg", jpeg(16, 16, TJSAMP_420, TJFLAG_PROGRESSIVE)},
      {"progressive-444-8x8.jpg", jpeg(8, 8, TJSAMP_444, TJFLAG_PROGRESSIVE)},
      {"progressive-gray-8x8.jpg", jpeg(8, 8, TJSAMP_GRAY, TJFLAG_PROGRESSIVE)},
      {"baseline-1x1.jpg", jpeg(1, 1, TJSAMP_444, 0)},
      {"odd-17x9.jpg", jpeg(17, 9, TJSAMP_420, 0, 90)},
  };
  bool ok = true;
  for (const Named& j : jpegs) {
    // After the first failure nothing more is written, here or in the later loops. Baseline is in
    // this list, so the emptiness check also covers the packets built from it.
    ok = ok && !j.bytes.empty() && writeFile(dir + "/jpeg/" + j.name, j.bytes);
  }

  Bytes both = videoPacket(1, baseline);
  const Bytes wave = audioPacket(2, protocol::kAudioFormatS16, 2, samples(16));
  both.insert(both.end(), wave.begin(), wave.end());
  Bytes unknown;
  protocol::AppendFixedHeader(&unknown, {'j', 'p', 'e', 'g'}, 3, 0);
  const std::vector<Named> packets = {
      {"video.bin", videoPacket(1, baseline)},
      {"audio-s16.bin", wave},
      {"audio-f32.bin", audioPacket(4, protocol::kAudioFormatF32, 1, floatSamples())},
      {"video-then-audio.bin", both},
      {"empty-video.bin", videoPacket(5, {})},
      {"unknown-tag.bin", unknown},
  };
  for (const Named& p : packets) ok = ok && writeFile(dir + "/packet/" + p.name, p.bytes);

  // The s16 fuzzer reads blocks of four header bytes (format code, channel count + 1, an index
  // into its table of rates, the sample bytes / 16) followed by the samples; several blocks make
  // one input, as a stream's blocks go through one converter.
  auto block = [](uint8_t format, uint8_t channels, uint8_t rate_index, Bytes pcm) {
    // The length byte counts units of 16, so a remainder is cut off: the 20 bytes of floatSamples
    // become 16 and lose the NaN. The byte holds at most 255 units, or 4080 sample bytes.
    pcm.resize(pcm.size() / 16 * 16);
    // The channel count is stored one higher because the fuzzer subtracts 1 after its modulo: 2 is
    // written as 3 and read back as 2.
    pcm.insert(pcm.begin(), {format, static_cast<uint8_t>(channels + 1), rate_index,
                             static_cast<uint8_t>(pcm.size() / 16)});
    return pcm;
  };
  auto join = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // Rate indices point into the fuzzer's kRates: 0 is 48000, 1 is 44100 and 2 is 8000. The
  // rate-change seed thus goes 44100, 8000, 48000, which resets the resampler's filter and then
  // bypasses it.
  const std::vector<Named> blocks = {
      {"u8.bin", block(protocol::kAudioFormatU8, 2, 0, samples(32))},
      {"s16.bin", block(protocol::kAudioFormatS16, 2, 0, samples(64))},
      {"s16-mono-44100.bin", block(protocol::kAudioFormatS16, 1, 1, samples(64))},
      {"s32-6ch.bin", block(protocol::kAudioFormatS32, 6, 0, samples(96))},
      {"f32.bin", block(protocol::kAudioFormatF32, 2, 0, floatSamples())},
      {"unknown.bin", block(5, 2, 0, samples(16))},
      {"rate-change.bin", join({block(protocol::kAudioFormatS16, 2, 1, samples(64)),
                                block(protocol::kAudioFormatS16, 2, 2, samples(64)),
                                block(protocol::kAudioFormatS16, 2, 0, samples(64))})},
  };
  for (const Named& b : blocks) ok = ok && writeFile(dir + "/s16/" + b.name, b.bytes);

  if (!ok) {
    std::fprintf(stderr, "make_seeds: could not write the seeds under %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
