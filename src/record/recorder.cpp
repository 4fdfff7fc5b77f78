#include "record/recorder.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <optional>

#include "base/log.h"
#include "record/jpeg_size.h"
#include "record/matroska_file.h"
#include "record/pcm.h"

namespace corvane::record {
namespace {

// How long a written cluster may wait in memory: half the second a crash may lose, so a flush
// a little late still keeps the promise.
constexpr auto kFlushPeriod = std::chrono::milliseconds(500);
// Audio timestamps count samples from the block that started the run, so that the sound plays
// without the jitter of the arrivals; a block arriving this much later than the count says
// (a pause, a sender switch) starts a new run at its arrival.
constexpr int64_t kAudioGapMs = 300;
// Items, apart from the bound in bytes: many tiny audio blocks must not grow the queue without
// end either.
constexpr size_t kMaxItems = 4096;
// Auto-named files that exist already are not replaced: a suffix up to this is tried.
constexpr int kMaxNameTries = 100;

int64_t Ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// "corvane-YYYYmmdd-HHMMSS" for now, in local time.
std::string StampName() {
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "corvane-%Y%m%d-%H%M%S", &tm);
  return buf;
}

// path with "-N" before its extension: "a/b.mkv" -> "a/b-2.mkv".
std::string Numbered(const std::string& path, int n) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  const bool has_ext = dot != std::string::npos && (slash == std::string::npos || dot > slash + 1);
  const std::string suffix = "-" + std::to_string(n);
  if (!has_ext) return path + suffix;
  return path.substr(0, dot) + suffix + path.substr(dot);
}

// The recording's length as the stop line gives it, to a tenth of a second.
std::string LengthText(Clock::duration d) {
  const auto tenths = std::chrono::duration_cast<std::chrono::milliseconds>(d).count() / 100;
  return base::FormatDuration(std::chrono::milliseconds(tenths * 100));
}

}  // namespace

struct Recorder::Item {
  enum class Kind { kStart, kStop, kVideo, kAudio };
  Kind kind = Kind::kStop;
  uint64_t generation = 0;  // kStart
  std::string path;         // kStart; empty for a file in the folder
  std::shared_ptr<const base::Bytes> jpeg;
  int64_t width = 0, height = 0;
  media::AudioFrame audio;
  Clock::time_point arrival{};
  size_t weight = 0;  // payload bytes against the queue's bound
};

// The recording in progress, on the recorder's thread only.
class Recorder::Writer {
 public:
  Writer(const RecorderOptions& opts, Recorder* owner) : opts_(opts), owner_(owner) {}
  ~Writer() { Stop(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  void Handle(Item& item) {
    switch (item.kind) {
      case Item::Kind::kStart:
        Stop();
        Begin(std::move(item.path), item.generation);
        break;
      case Item::Kind::kStop:
        Stop();
        break;
      case Item::Kind::kVideo:
        Video(item);
        break;
      case Item::Kind::kAudio:
        Audio(item);
        break;
    }
  }

  // When the cluster in memory must go to the disk; far away when there is none.
  Clock::time_point FlushDue() const {
    return file_ && dirty_ ? last_flush_ + kFlushPeriod : Clock::now() + std::chrono::hours(1);
  }

  void FlushIfDue(Clock::time_point now) {
    if (!file_ || !dirty_ || now < last_flush_ + kFlushPeriod) return;
    last_flush_ = now;
    dirty_ = false;
    if (auto flushed = file_->Flush(); !flushed.ok()) Fail(flushed.error());
  }

  // Ends the recording normally, if one is in progress.
  void Stop() {
    if (!active_) return;
    EndFile();
    active_ = false;
    SetOn(false);
  }

 private:
  void Begin(std::string path, uint64_t generation) {
    generation_ = generation;
    active_ = true;
    part_ = 1;
    named_ = !path.empty();
    base_path_ = std::move(path);
    if (!OpenNext()) return;
    SetOn(true);
  }

  // Opens the next file of the recording, waiting for its first frame; false (and the
  // recording failed) when it cannot be made.
  bool OpenNext() {
    base::UniqueFd fd;
    std::string path;
    if (named_) {
      path = part_ == 1 ? base_path_ : Numbered(base_path_, part_);
      fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    } else {
      // The folder is made when missing (a fresh home has no ~/Videos); its parent is not.
      (void)::mkdir(opts_.folder.c_str(), 0755);
      const std::string stem = opts_.folder + "/" + StampName();
      for (int n = 1; n <= kMaxNameTries && !fd.valid(); ++n) {
        path = n == 1 ? stem + ".mkv" : stem + "-" + std::to_string(n) + ".mkv";
        fd.Reset(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
        if (!fd.valid() && errno != EEXIST) break;
      }
    }
    if (!fd.valid()) {
      path_ = path;
      Fail(base::Error::Sys(errno));
      return false;
    }
    path_ = std::move(path);
    fd_ = std::move(fd);
    frames_ = 0;
    base::Log("corvane: recording to " + path_);
    return true;
  }

  void Video(const Item& item) {
    if (!active_ || !item.jpeg) return;
    // The picture's own size, as its frame header gives it. A payload without one is no
    // picture (a broken or hostile sender) and is left out.
    auto size = JpegSize(*item.jpeg);
    if (!size && item.width > 0 && item.height > 0) size = std::pair{item.width, item.height};
    if (!size) return;
    if (file_ && opts_.split.count() > 0 && item.arrival - file_start_ >= opts_.split) {
      EndFile();
      ++part_;
      if (!OpenNext()) return;
    }
    if (!file_) {
      if (!fd_.valid()) return;
      auto made = MatroskaFile::Create(std::move(fd_), path_, size->first, size->second);
      if (!made.ok()) {
        Fail(made.error());
        return;
      }
      file_ = std::move(*made);
      file_start_ = item.arrival;
      last_video_ms_ = -1;
      last_audio_ms_ = -1;
      audio_run_ = false;
      last_flush_ = Clock::now();
      if (opts_.counters != nullptr) {
        opts_.counters->started_ns.Set(
            std::chrono::duration_cast<std::chrono::nanoseconds>(item.arrival.time_since_epoch())
                .count());
      }
    }
    const int64_t pts = std::max(last_video_ms_ + 1, Ms(item.arrival - file_start_));
    if (auto written = file_->WriteVideo(item.jpeg, pts); !written.ok()) {
      Fail(written.error());
      return;
    }
    last_video_ms_ = pts;
    last_frame_ = item.arrival;
    ++frames_;
    dirty_ = true;
    if (opts_.counters != nullptr) {
      opts_.counters->frames.Add();
      opts_.counters->bytes.Set(file_->size());
    }
  }

  void Audio(const Item& item) {
    if (!file_) return;  // before the file's first frame
    auto samples = pcm_.Convert(item.audio);
    if (!samples.ok() || samples->empty()) return;  // a hostile block is left out, not fatal
    const int64_t arrival_ms = Ms(item.arrival - file_start_);
    int64_t pts = run_start_ms_ + run_samples_ * 1000 / kAudioRate;
    if (!audio_run_ || arrival_ms - pts > kAudioGapMs) {
      run_start_ms_ = std::max({arrival_ms, pts, int64_t{0}});
      run_samples_ = 0;
      audio_run_ = true;
      pts = run_start_ms_;
    }
    pts = std::max(pts, last_audio_ms_ + 1);
    if (auto written = file_->WriteAudio(*samples, pts); !written.ok()) {
      Fail(written.error());
      return;
    }
    last_audio_ms_ = pts;
    run_samples_ += static_cast<int64_t>(samples->size() / kAudioChannels);
    dirty_ = true;
    if (opts_.counters != nullptr) opts_.counters->bytes.Set(file_->size());
  }

  // Finishes the current file (or removes it when no frame reached it) and says so.
  void EndFile() {
    if (file_) {
      base::Status done = file_->Finish();
      file_.reset();
      if (!done.ok()) {
        Report(done.error());
        return;
      }
      base::Log("corvane: recording stopped: " + path_ + " (" + std::to_string(frames_) +
                " frames, " + LengthText(last_frame_ - file_start_) + ")");
    } else if (fd_.valid()) {
      fd_.Reset();
      ::unlink(path_.c_str());
      base::Log("corvane: recording stopped: " + path_ + " (0 frames, 0s)");
    }
  }

  // A write failed: what reached the disk stays, the recording ends with one line.
  void Fail(const base::Error& err) {
    if (file_) {
      file_->Abandon();
      file_.reset();
    }
    fd_.Reset();
    active_ = false;
    SetOn(false);
    // Before the line: whoever reads it finds the recording over.
    owner_->Ended(generation_);
    Report(err);
  }

  void Report(const base::Error& err) {
    base::Log("corvane: recording stopped: " + path_ + ": " + err.text());
  }

  void SetOn(bool on) {
    if (opts_.counters == nullptr) return;
    if (on) {
      opts_.counters->started_ns.Set(
          std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
              .count());
      opts_.counters->bytes.Set(0);
    }
    opts_.counters->on.Set(on ? 1 : 0);
  }

  const RecorderOptions& opts_;
  Recorder* const owner_;
  bool active_ = false;  // between a start and its stop or failure
  uint64_t generation_ = 0;
  bool named_ = false;  // the user named the file
  std::string base_path_;
  int part_ = 1;
  std::string path_;
  base::UniqueFd fd_;  // opened, waiting for the first frame to write the header
  std::unique_ptr<MatroskaFile> file_;
  Clock::time_point file_start_{}, last_frame_{}, last_flush_{};
  bool dirty_ = false;  // written since the last flush
  int64_t frames_ = 0;
  int64_t last_video_ms_ = -1, last_audio_ms_ = -1;
  bool audio_run_ = false;
  int64_t run_start_ms_ = 0, run_samples_ = 0;
  PcmConverter pcm_;
};

Recorder::Recorder(RecorderOptions opts) : opts_(std::move(opts)) {
  thread_ = std::jthread([this](std::stop_token stop) { Run(stop); });
}

Recorder::~Recorder() { Close(); }

void Recorder::Close() {
  Stop();
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
  }
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void Recorder::Start(std::string path) {
  {
    base::MutexLock lock(&mu_);
    if (closed_ || recording_.load(std::memory_order_relaxed)) return;
    recording_.store(true, std::memory_order_release);
    Item item;
    item.kind = Item::Kind::kStart;
    item.generation = ++generation_;
    item.path = std::move(path);
    items_.push_back(std::move(item));
    ++offered_;
  }
  cv_.notify_all();
}

void Recorder::Stop() {
  {
    base::MutexLock lock(&mu_);
    if (!recording_.load(std::memory_order_relaxed)) return;
    recording_.store(false, std::memory_order_release);
    Item item;
    item.kind = Item::Kind::kStop;
    items_.push_back(std::move(item));
    ++offered_;
  }
  cv_.notify_all();
}

void Recorder::Toggle() {
  bool on = false;
  {
    base::MutexLock lock(&mu_);
    on = recording_.load(std::memory_order_relaxed);
  }
  // Between the look and the call another thread may toggle too; either way one of the two
  // requests wins and the recorder stays consistent.
  if (on) {
    Stop();
  } else {
    Start();
  }
}

void Recorder::Ended(uint64_t generation) {
  base::MutexLock lock(&mu_);
  if (generation == generation_) recording_.store(false, std::memory_order_release);
}

bool Recorder::Offer(Item item) {
  {
    base::MutexLock lock(&mu_);
    if (!recording_.load(std::memory_order_relaxed)) return false;
    if (items_.size() >= kMaxItems || queued_bytes_ + item.weight > opts_.queue_bytes) {
      if (opts_.counters != nullptr) opts_.counters->dropped.Add();
      return false;
    }
    queued_bytes_ += item.weight;
    items_.push_back(std::move(item));
    ++offered_;
  }
  cv_.notify_all();
  return true;
}

void Recorder::PushVideo(std::shared_ptr<const base::Bytes> jpeg, int64_t width, int64_t height,
                         Clock::time_point arrival) {
  if (!recording() || !jpeg) return;
  Item item;
  item.kind = Item::Kind::kVideo;
  item.weight = jpeg->size();
  item.jpeg = std::move(jpeg);
  item.width = width;
  item.height = height;
  item.arrival = arrival;
  (void)Offer(std::move(item));
}

void Recorder::PushAudio(const media::AudioFrame& block, Clock::time_point arrival) {
  if (!recording()) return;
  Item item;
  item.kind = Item::Kind::kAudio;
  item.audio.pcm = block.pcm;
  item.audio.format = block.format;
  item.audio.sample_rate = block.sample_rate;
  item.audio.speakers = block.speakers;
  item.audio.frames = block.frames;
  item.audio.timestamp = block.timestamp;
  item.weight = block.pcm.size();
  item.arrival = arrival;
  (void)Offer(std::move(item));
}

void Recorder::Drain() {
  base::MutexLock lock(&mu_);
  const uint64_t target = offered_;
  while (handled_ < target) cv_.wait(mu_);
}

void Recorder::Run(const std::stop_token& stop) {
  // A slow disk may hold this thread in a write; SIGINT and SIGTERM are the program's to
  // handle, and handed to this thread they would wait here with it.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  // Named, so that top and the benchmark can tell its CPU time from the rest.
  pthread_setname_np(pthread_self(), "recorder");

  Writer writer(opts_, this);
  for (;;) {
    std::optional<Item> item;
    {
      base::MutexLock lock(&mu_);
      // The stop ends the wait, not the work: what is queued is still written.
      cv_.wait_until(mu_, stop, writer.FlushDue(), [&]() REQUIRES(mu_) { return !items_.empty(); });
      if (!items_.empty()) {
        item = std::move(items_.front());
        items_.pop_front();
        queued_bytes_ -= item->weight;
      } else if (stop.stop_requested()) {
        break;
      }
    }
    if (item) {
      writer.Handle(*item);
      item.reset();  // the frame's bytes go back before the writer is counted done with it
      {
        base::MutexLock lock(&mu_);
        ++handled_;
      }
      cv_.notify_all();
    }
    writer.FlushIfDue(Clock::now());
  }
  writer.Stop();
}

}  // namespace corvane::record
