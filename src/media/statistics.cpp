/*
 * Turns running counters into periodic snapshots of totals, rates, means and peaks. StatsSampler
 * copies the counters into a timed point, keeps a short history of points, and derives the rates
 * from the difference between the newest point and the oldest one kept. Statistics holds the
 * stream's description and the last published snapshot under one mutex. Sample returns its
 * snapshot without publishing it, so the caller passes it to Publish.
 */
#include "media/statistics.h"

#include <algorithm>
#include <utility>

namespace corvane::media {

// kOff leaves the switch for the last return, which also answers for a value outside the
// enumerators. Without a default label, compilers that check enum switches can report a new
// enumerator that has no case.
const char* WebcamStateText(WebcamState s) {
  switch (s) {
    case WebcamState::kOpen:
      return "open";
    case WebcamState::kFailed:
      return "failed";
    case WebcamState::kGone:
      return "gone";
    case WebcamState::kOff:
      break;
  }
  return "off";
}

const char* MicrophoneStateText(MicrophoneState s) {
  switch (s) {
    case MicrophoneState::kOn:
      return "on";
    case MicrophoneState::kGone:
      return "gone";
    case MicrophoneState::kOff:
      break;
  }
  return "off";
}

const char* SpeakersStateText(SpeakersState s) {
  switch (s) {
    case SpeakersState::kStarting:
      return "starting";
    case SpeakersState::kPlaying:
      return "playing";
    case SpeakersState::kGone:
      return "gone";
    case SpeakersState::kOff:
      break;
  }
  return "off";
}

void Statistics::SetStream(StreamInfo info) {
  base::MutexLock lock(&mu_);
  stream_ = std::move(info);
}

StreamInfo Statistics::Stream() const {
  base::MutexLock lock(&mu_);
  return stream_;
}

void Statistics::Publish(const StatsSnapshot& s) {
  base::MutexLock lock(&mu_);
  latest_ = s;
  // Stored while the lock is held, so a reader that sees this sequence and then calls Latest waits
  // for the lock and gets this snapshot or a newer one.
  latest_sequence_.store(s.sequence, std::memory_order_release);
}

StatsSnapshot Statistics::Latest() const {
  base::MutexLock lock(&mu_);
  return latest_;
}

StatsSampler::StatsSampler(Statistics* stats, StatsClock::duration window)
    : stats_(stats), window_(window) {}

// The history and the sequence number are changed here without a lock, so calls on one sampler
// must not overlap. On the first call the base and the newest point are the same: totals are
// filled in, but rates and means come out as 0.
StatsSnapshot StatsSampler::Sample(StatsClock::time_point now) {
  Statistics& st = *stats_;
  Point p;
  p.at = now;
  // Downstream first: a frame is counted by the receiver before any later stage can count
  // it, so read in this order the totals never show more frames shown or dropped than
  // received.
  auto& t = p.totals;
  t[kWebcamWritten] = st.webcam.written.Load();
  t[kMicrophoneBlocks] = st.microphone.written_blocks.Load();
  t[kWebcamSkipped] = st.webcam.skipped.Load();
  t[kShown] = st.display.shown.Load();
  t[kLatencyNs] = st.display.latency_ns.Load();
  t[kReplaced] = st.display.dropped_replaced.Load();
  t[kDecoded] = st.decode.decoded.Load();
  t[kDecodeNs] = st.decode.decode_ns.Load();
  t[kUndecodable] = st.decode.dropped_undecodable.Load();
  t[kStale] = st.decode.dropped_stale.Load();
  t[kPlayedBlocks] = st.audio.played_blocks.Load();
  t[kUnderruns] = st.audio.underruns.Load();
  t[kQueueFull] = st.receive.dropped_queue_full.Load();
  t[kVideoFrames] = st.receive.video_frames.Load();
  t[kVideoBytes] = st.receive.video_bytes.Load();
  t[kAudioBlocks] = st.receive.audio_blocks.Load();
  t[kAudioBytes] = st.receive.audio_bytes.Load();
  p.decode_ns_peak = st.decode.decode_ns_peak.Take();
  p.latency_ns_peak = st.display.latency_ns_peak.Take();
  points_.push_back(p);
  // Keep as the base the newest point that is about one window old: a tenth of a window
  // early still counts, so that a sampler woken a little late or early keeps spans of one
  // window rather than jumping between one and one and a half.
  const auto oldest = now - window_ + window_ / 10;
  while (points_.size() > 2 && points_[1].at <= oldest) points_.pop_front();

  const Point& base = points_.front();
  const Point& cur = points_.back();
  auto delta = [&](Total which) { return cur.totals[which] - base.totals[which]; };
  int64_t decode_peak = 0, latency_peak = 0;
  // The base's own peak belongs to the interval before the span.
  for (size_t i = points_.size() > 1 ? 1 : 0; i < points_.size(); ++i) {
    decode_peak = std::max(decode_peak, points_[i].decode_ns_peak);
    latency_peak = std::max(latency_peak, points_[i].latency_ns_peak);
  }

  StatsSnapshot s;
  s.sequence = ++sequence_;
  // The measured time between the two points, not the nominal window, so a late sample does not
  // inflate the rates.
  s.span_s = std::chrono::duration<double>(cur.at - base.at).count();
  s.stream = st.Stream();
  s.width = st.decode.width.Load();
  s.height = st.decode.height.Load();

  s.dropped_queue_full = cur.totals[kQueueFull];
  s.dropped_undecodable = cur.totals[kUndecodable];
  s.dropped_stale = cur.totals[kStale];
  s.dropped_replaced = cur.totals[kReplaced];
  s.received = cur.totals[kVideoFrames];
  s.shown = cur.totals[kShown];
  s.dropped = s.dropped_queue_full + s.dropped_undecodable + s.dropped_stale + s.dropped_replaced;

  const double span = s.span_s;
  // The guards cover the first sample, whose span is 0, and spans in which nothing was counted.
  auto per_s = [span](uint64_t n) { return span > 0 ? static_cast<double>(n) / span : 0.0; };
  auto mean = [](uint64_t sum, uint64_t n) {
    return n > 0 ? static_cast<double>(sum) / static_cast<double>(n) : 0.0;
  };
  s.received_per_s = per_s(delta(kVideoFrames));
  s.shown_per_s = per_s(delta(kShown));
  s.dropped_per_s =
      per_s(delta(kQueueFull) + delta(kUndecodable) + delta(kStale) + delta(kReplaced));
  // Bytes per second to megabits: 2,500,000 bytes over 1 s give 20.
  s.bitrate_mbit_s = per_s(delta(kVideoBytes) + delta(kAudioBytes)) * 8 / 1e6;
  s.jpeg_bytes_mean = mean(delta(kVideoBytes), delta(kVideoFrames));
  // Undecodable frames count as decodes here, so the mean is taken over failed attempts as well as
  // successful ones.
  const uint64_t decodes = delta(kDecoded) + delta(kUndecodable);
  s.decode_ms_mean = mean(delta(kDecodeNs), decodes) / 1e6;
  s.decode_ms_max = static_cast<double>(decode_peak) / 1e6;
  s.latency_ms_mean = mean(delta(kLatencyNs), delta(kShown)) / 1e6;
  s.latency_ms_max = static_cast<double>(latency_peak) / 1e6;

  // States and levels such as this one are read now rather than taken from the point, so they may
  // be slightly newer than the totals beside them.
  s.audio_on = st.audio.on.Load() != 0;
  s.audio_blocks_per_s = per_s(delta(kAudioBlocks));
  s.audio_played_per_s = per_s(delta(kPlayedBlocks));
  s.audio_buffered_ms = st.audio.buffered_ms.Load();
  s.audio_underruns = cur.totals[kUnderruns];
  s.speakers = static_cast<SpeakersState>(st.audio.speakers.Load());
  s.audio_latency_ms = static_cast<double>(st.audio.latency_us.Load()) / 1000;
  s.audio_target_ms = static_cast<double>(st.audio.target_us.Load()) / 1000;
  s.audio_drift_ppm = st.audio.drift_ppm.Load();
  s.video_delay_ms = static_cast<double>(st.audio.video_delay_us.Load()) / 1000;
  s.av_offset_ms = st.audio.av_offset_ms.Load();

  s.webcam = static_cast<WebcamState>(st.webcam.state.Load());
  s.webcam_written = cur.totals[kWebcamWritten];
  s.webcam_skipped = cur.totals[kWebcamSkipped];
  s.webcam_written_per_s = per_s(delta(kWebcamWritten));
  s.webcam_width = st.webcam.width.Load();
  s.webcam_height = st.webcam.height.Load();
  s.microphone = static_cast<MicrophoneState>(st.microphone.state.Load());
  s.microphone_blocks_per_s = per_s(delta(kMicrophoneBlocks));

  s.recording = st.record.on.Load() != 0;
  if (s.recording) {
    const StatsClock::time_point started{std::chrono::nanoseconds(st.record.started_ns.Load())};
    // now was passed in by the caller and may lie before a recording that has just started; the
    // clamp keeps the elapsed time from going negative.
    s.record_elapsed_s = std::max(0.0, std::chrono::duration<double>(now - started).count());
    s.record_bytes = st.record.bytes.Load();
  }
  // Read whether or not a recording is on, unlike the elapsed time and the bytes, which keep their
  // defaults when it is off.
  s.record_frames = st.record.frames.Load();
  s.record_dropped = st.record.dropped.Load();
  return s;
}

}  // namespace corvane::media
