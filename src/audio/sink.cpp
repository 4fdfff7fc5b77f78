#include "audio/sink.h"

#include <bit>
#include <chrono>
#include <cmath>

#include "base/log.h"
#include "protocol/packet.h"

namespace corvane::audio {

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

int16_t FloatToS16(float f) {
  double x = f;
  if (std::isnan(x)) return 0;
  if (x >= 1.0) return 32767;
  if (x <= -1.0) return -32768;
  return static_cast<int16_t>(32767.0 * x);  // truncates toward zero
}

}  // namespace

base::Result<S16LE> ToS16LE(const media::AudioFrame& frame) {
  const std::vector<uint8_t>& in = frame.pcm;
  S16LE out;
  switch (frame.format) {
    case protocol::kAudioFormatU8:
      out.converted.resize(in.size() * 2);
      for (size_t i = 0; i < in.size(); ++i) {
        out.converted[2 * i] = 0;
        out.converted[2 * i + 1] = static_cast<uint8_t>(in[i] ^ 0x80);  // (b - 128) as a byte
      }
      return out;
    case protocol::kAudioFormatS16:
      out.borrowed = in;
      out.is_borrowed = true;
      return out;
    case protocol::kAudioFormatS32: {
      size_t n = in.size() / 4;
      out.converted.resize(n * 2);
      for (size_t i = 0; i < n; ++i) {  // the upper half of each sample, sign included
        out.converted[2 * i] = in[4 * i + 2];
        out.converted[2 * i + 1] = in[4 * i + 3];
      }
      return out;
    }
    case protocol::kAudioFormatF32: {
      size_t n = in.size() / 4;
      out.converted.resize(n * 2);
      for (size_t i = 0; i < n; ++i) {
        auto s = static_cast<uint16_t>(FloatToS16(std::bit_cast<float>(Le32(&in[4 * i]))));
        out.converted[2 * i] = static_cast<uint8_t>(s & 0xff);
        out.converted[2 * i + 1] = static_cast<uint8_t>(s >> 8);
      }
      return out;
    }
    default:
      // The wording users know for a refused sample format; the code is what callers test.
      return base::Error(base::ErrorCode::kUnsupported, "unexpected EOF");
  }
}

Sink::~Sink() { (void)Close(); }

void Sink::SetEnabled(bool on) {
  std::lock_guard lock(mu_);
  enabled_ = on;
  if (player_) {
    if (on) {
      player_->Play();
    } else {
      player_->Pause();
    }
  }
}

bool Sink::Enabled() const { return enabled_; }

base::Status Sink::WriteFrame(const media::AudioFrame& frame) {
  std::lock_guard lock(mu_);
  if (!enabled_ || frame.sample_rate <= 0 || frame.speakers <= 0 || closed_) return base::Ok();
  if (base::Status st = Init(); !st.ok()) return st;
  if (!player_ || frame.sample_rate != rate_ || frame.speakers != channels_) {
    if (base::Status st = RebuildLocked(frame.sample_rate, frame.speakers); !st.ok()) return st;
  }
  base::Result<S16LE> pcm = ToS16LE(frame);
  if (!pcm.ok()) return pcm.error();

  // A device that has stopped taking data (a suspended or vanished sound server) must not hold
  // the consumer and this lock for ever: allow the block's own playing time plus one second.
  std::span<const uint8_t> bytes = pcm->bytes();
  auto playing = std::chrono::microseconds(static_cast<int64_t>(bytes.size()) * 1'000'000 /
                                           kOutputBytesPerSecond);
  auto deadline = std::chrono::steady_clock::now() + playing + std::chrono::seconds(1);
  if (base::Status st = writer_->Write(bytes, deadline); !st.ok()) {
    base::Logf("audio: write to player: %s", st.error().text().c_str());
  }
  return base::Ok();
}

base::Status Sink::Init() {
  if (!once_) {
    once_ = true;
    base::Result<Context*> ctx = Context::Get();
    if (ctx.ok()) {
      ctx_ = *ctx;
    } else {
      init_err_ = ctx.error();
    }
  }
  if (init_err_) return *init_err_;
  return base::Ok();
}

base::Status Sink::RebuildLocked(int64_t rate, int64_t channels) {
  if (reader_) reader_->CloseRead();
  if (writer_) writer_->CloseWrite();
  // Close the previous device instead of leaving it open: an open SDL device keeps streaming
  // silence to the sound server, so each rate change would leave one more playback behind.
  player_.reset();

  auto pipe = std::make_shared<Pipe>(kPlayerBufferBytes);
  reader_ = pipe;
  writer_ = pipe;
  rate_ = rate;
  channels_ = channels;

  base::Result<std::unique_ptr<Player>> player = ctx_->OpenPlayer(reader_);
  // Without a player the next block tries again.
  if (!player.ok()) return player.error();
  player_ = std::move(*player);
  if (enabled_) player_->Play();
  return base::Ok();
}

base::Status Sink::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  if (reader_) {
    reader_->CloseRead();
    reader_.reset();
  }
  if (writer_) {
    writer_->CloseWrite();
    writer_.reset();
  }
  player_.reset();
  ctx_ = nullptr;
  return base::Ok();
}

}  // namespace corvane::audio
