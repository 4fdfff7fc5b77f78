#include "webcam/output.h"

#include <pthread.h>
#include <unistd.h>
#include <signal.h>

#include <algorithm>
#include <string_view>
#include <cerrno>
#include <optional>
#include <utility>

#include "base/log.h"
#include "webcam/pipewire_writer.h"
#include "webcam/watch.h"
#include "webcam/yuyv.h"

namespace corvane::webcam {

using Clock = std::chrono::steady_clock;

Output::Output(OutputOptions opts) : opts_(std::move(opts)) {
  const bool fixed =
      opts_.width > 0 && opts_.height > 0 && opts_.width <= kMaxSide && opts_.height <= kMaxSide;
  if (fixed) {
    width_ = opts_.width;
    height_ = opts_.height;
  }
  thread_ = std::jthread([this, fixed](std::stop_token stop) { Run(std::move(stop), !fixed); });
}

Output::~Output() { Close(); }

bool Output::Failed() const {
  base::MutexLock lock(&mu_);
  return failed_;
}

void Output::SetWaitingFor(std::string sender_name) {
  base::MutexLock lock(&mu_);
  waiting_for_ = std::move(sender_name);
}

void Output::Push(std::span<const uint8_t> bgra, int64_t width, int64_t height) {
  media::Frame frame;
  frame.pix = bgra;
  frame.width = width;
  frame.height = height;
  frame.stride = width * 4;
  Push(frame);
}

std::pair<int64_t, int64_t> Output::Size() const {
  base::MutexLock lock(&mu_);
  return {width_, height_};
}

void Output::Push(const media::Frame& frame) {
  const bool yuv = media::WellFormedYuv(frame);
  if (!yuv && (frame.order != media::PixelOrder::kBgra || !media::WellFormed(frame))) return;
  {
    base::MutexLock lock(&mu_);
    if (failed_ || closed_) return;
    if (yuv && !frame.buffer) return;  // planes come only from the decoder, in its buffers
    if (width_ == 0) {
      // The first frame fixes the format for the Output's life.
      if (frame.width > kMaxSide || frame.height > kMaxSide) return;
      width_ = frame.width;
      height_ = frame.height;
      cv_.notify_all();
    }
  }
  // A camera nobody reads (a PipeWire node without a linked reader) needs no picture.
  if (!wanted_.load()) return;
  media::Frame kept = frame;
  if (!kept.buffer) {
    std::shared_ptr<media::PixelBuffer> copy = copies_.Acquire(frame.pix.size());
    std::copy(frame.pix.begin(), frame.pix.end(), copy->data());
    kept.pix = std::span<const uint8_t>(copy->data(), frame.pix.size());
    kept.buffer = std::move(copy);
  }
  if (slot_.Put(std::move(kept)) && opts_.counters != nullptr) opts_.counters->skipped.Add();
}

void Output::Close() {
  {
    base::MutexLock lock(&mu_);
    closed_ = true;
  }
  // The webcam thread's stop callback cancels a write in progress, so the join is prompt.
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
  slot_.Clear();  // a frame no one will write lets go of its pixels now
  if (writer_) {
    (void)writer_->Close();
    writer_.reset();
    if (opts_.counters != nullptr) {
      opts_.counters->state.Set(int64_t(media::WebcamState::kOff));
    }
  }
}

namespace {

// What the user can do about a camera that could not be opened.
std::string OpenAdvice(const std::string& device) {
  if (device == kPipeWireDevice) {
    return "is PipeWire running (pipewire and wireplumber)? run corvane doctor; the camera is "
           "published as soon as PipeWire is there";
  }
  const std::string_view prefix = "/dev/video";
  std::string number = device.starts_with(prefix) ? device.substr(prefix.size()) : "";
  const bool numbered = !number.empty() && number.size() <= 3 &&
                        number.find_first_not_of("0123456789") == std::string::npos;
  std::string load;
  if (numbered) {
    load = std::string(::geteuid() == 0 ? "" : "sudo ") + "modprobe v4l2loopback video_nr=" +
           number + " card_label=Corvane exclusive_caps=1, or ";
  }
  return load + "run corvane doctor; the webcam starts as soon as the device is there";
}

}  // namespace

// A stream's frame, fitted to the camera's size when the writer asks for it.
class FramePicture : public Picture {
 public:
  // bgra: where a frame in YUV planes is converted for a camera that takes BGRA.
  FramePicture(Fitter& fitter, std::optional<media::Frame>& frame, std::vector<uint8_t>& bgra)
      : fitter_(fitter), frame_(frame), bgra_(bgra) {}
  bool ToYuyv(std::span<uint8_t> out) override {
    if (!frame_) return false;
    // Planes are fitted and packed with no RGB on the way.
    if (frame_->yuv) return fitter_.FitYuvToYuyv(*frame_, out);
    return fitter_.FitToYuyv(frame_->pix, frame_->width, frame_->height, out);
  }
  std::span<const uint8_t> ToBgra() override {
    if (!frame_) return {};
    if (frame_->yuv) {
      bgra_.resize(size_t(frame_->width * frame_->height * 4));
      if (!YuvToBgra(*frame_, bgra_)) return {};
      return fitter_.Fit(bgra_, frame_->width, frame_->height);
    }
    return fitter_.Fit(frame_->pix, frame_->width, frame_->height);
  }
  std::span<const uint8_t> Jpeg() const override {
    if (!frame_ || !frame_->jpeg) return {};
    return std::span<const uint8_t>(frame_->jpeg->data(), frame_->jpeg->size());
  }
  void Done() override { frame_.reset(); }

 private:
  Fitter& fitter_;
  std::optional<media::Frame>& frame_;
  std::vector<uint8_t>& bgra_;
};

// The placeholder, drawn once per text in both forms.
class StillPicture : public Picture {
 public:
  StillPicture(std::span<const uint8_t> bgra, std::span<const uint8_t> yuyv)
      : bgra_(bgra), yuyv_(yuyv) {}
  bool ToYuyv(std::span<uint8_t> out) override {
    if (out.size() != yuyv_.size()) return false;
    std::copy(yuyv_.begin(), yuyv_.end(), out.begin());
    return true;
  }
  std::span<const uint8_t> ToBgra() override { return bgra_; }

 private:
  std::span<const uint8_t> bgra_;
  std::span<const uint8_t> yuyv_;
};

void Output::SetState(media::WebcamState state) {
  if (opts_.counters != nullptr) opts_.counters->state.Set(int64_t(state));
}

bool Output::IsPipeWire() const { return opts_.device == kPipeWireDevice; }

base::Result<std::unique_ptr<FrameWriter>> Output::OpenWriter(int64_t w, int64_t h) {
  if (IsPipeWire()) {
    wanted_.store(false);  // until a reader streams
    auto wr = PipeWireWriter::Open(w, h, [this](bool reading) { wanted_.store(reading); });
    if (!wr.ok()) return wr.error();
    return std::unique_ptr<FrameWriter>(std::move(*wr));
  }
  wanted_.store(true);
  auto wr = Writer::Open(opts_.device, w, h);
  if (!wr.ok()) return wr.error();
  return std::unique_ptr<FrameWriter>(std::move(*wr));
}

void Output::Run(std::stop_token stop, bool sized_by_frame) {
  // A device may hold this thread in an open or a write that no signal ends. SIGINT and SIGTERM
  // are the program's to handle; handed to this thread, they would wait there with it.
  sigset_t quit;
  sigemptyset(&quit);
  sigaddset(&quit, SIGINT);
  sigaddset(&quit, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &quit, nullptr);
  int64_t w = 0, h = 0;
  {
    base::MutexLock lock(&mu_);
    if (!cv_.wait(mu_, stop, [&]() REQUIRES(mu_) { return width_ > 0; })) return;
    w = width_;
    h = height_;
  }
  // Watching from before the first try, so a device that appears right after it is not missed.
  DeviceWatch watch(IsPipeWire() ? PipeWireWriter::SocketPath() : opts_.device);
  std::string open_error;  // the last open failure logged
  // Until the first open it is the device that failed; after that, one that went away (the
  // line that said so is enough until it is back).
  media::WebcamState missing = media::WebcamState::kFailed;
  bool show_first_frame = sized_by_frame;
  while (!stop.stop_requested()) {
    auto opened = OpenWriter(w, h);
    if (!opened.ok()) {
      {
        // Marked failed before the line is written, so whoever reads the line sees the state.
        base::MutexLock lock(&mu_);
        failed_ = true;
        SetState(missing);
      }
      slot_.Clear();
      // Each change is told once; the same failure after every wake would only repeat it.
      if (opened.error().text() != open_error) {
        open_error = opened.error().text();
        if (missing == media::WebcamState::kFailed) {
          base::Log("corvane: webcam open: " + open_error + "; " + OpenAdvice(opts_.device));
        }
      }
      if (!watch.Wait(stop)) return;
      continue;
    }
    open_error.clear();
    writer_ = std::move(*opened);
    {
      base::MutexLock lock(&mu_);
      failed_ = false;
    }
    base::Logf("corvane: webcam %s opened at %lldx%lld", opts_.device.c_str(),
               static_cast<long long>(w), static_cast<long long>(h));
    if (opts_.counters != nullptr) {
      opts_.counters->width.Set(w);
      opts_.counters->height.Set(h);
    }
    SetState(media::WebcamState::kOpen);
    const int gone = Stream(stop, *writer_, w, h, std::exchange(show_first_frame, false));
    if (gone == 0) return;  // stopped: Close closes the writer after the join
    (void)writer_->Close();
    writer_.reset();
    {
      base::MutexLock lock(&mu_);
      failed_ = true;
      SetState(media::WebcamState::kGone);
    }
    slot_.Clear();
    missing = media::WebcamState::kGone;
    base::Logf("corvane: webcam %s gone (%s); it is opened again when it comes back",
               opts_.device.c_str(), base::Error::Sys(gone).text().c_str());
    // It may be back already (a driver reloaded at once); else the watch says when to look.
  }
}

int Output::Stream(std::stop_token stop, FrameWriter& writer, int64_t w, int64_t h,
                   bool show_first_frame) {
  std::stop_callback cancel(stop, [&writer] { writer.Cancel(); });

  Placeholder placeholder;
  std::vector<uint8_t> placeholder_bgra;
  std::vector<uint8_t> placeholder_yuyv;
  std::string placeholder_text;
  // A camera of a fixed size shows the placeholder at once: an app that opened it before any
  // stream should see a picture, not wait. A camera sized by the first frame has that frame on
  // its way, and shows it first rather than one placeholder before it.
  Clock::time_point last_frame =
      Clock::now() - (show_first_frame ? Clock::duration{} : opts_.idle_after);
  Clock::time_point next_placeholder = Clock::now();

  if (!fitter_) fitter_ = std::make_unique<Fitter>(w, h);
  while (!stop.stop_requested()) {
    const Clock::time_point due = std::max(last_frame + opts_.idle_after, next_placeholder);
    std::optional<media::Frame> frame = slot_.Take(stop, due);
    if (stop.stop_requested()) break;
    if (frame) {
      last_frame = Clock::now();
      // Fitted here, on this thread, so the stream's consumer goes on decoding meanwhile, and
      // only into the form the camera takes (where it can, straight into the camera's memory).
      FramePicture picture(*fitter_, frame, yuv_bgra_);
      int gone = 0;
      if (WriteLogged(writer, picture, &gone) && opts_.counters != nullptr) {
        opts_.counters->written.Add();
      }
      if (gone != 0) return gone;
      continue;
    }
    std::string text;
    {
      base::MutexLock lock(&mu_);
      text = WaitingText(waiting_for_);
    }
    if (placeholder_yuyv.empty() || text != placeholder_text) {
      placeholder_bgra.resize(size_t(w * h * 4));
      placeholder.Render(text, w, h, placeholder_bgra);
      placeholder_yuyv.resize(YuyvSize(w, h));
      BgraToYuyv(placeholder_bgra.data(), placeholder_yuyv.data(), w, h);
      placeholder_text = std::move(text);
    }
    StillPicture still(placeholder_bgra, placeholder_yuyv);
    int gone = 0;
    WriteLogged(writer, still, &gone);
    if (gone != 0) return gone;
    next_placeholder = Clock::now() + opts_.placeholder_period;
  }
  return 0;
}

bool Output::WriteLogged(FrameWriter& writer, Picture& picture, int* gone) {
  const base::Result<bool> st = writer.Put(picture);
  if (st.ok()) return *st;
  if (st.error().sys_errno() == ECANCELED) return false;  // Close is under way
  if (st.error().code() == base::ErrorCode::kInvalidData) return false;  // not a picture
  if (IsGone(st.error().sys_errno())) {
    *gone = st.error().sys_errno();
    return false;
  }
  // A device that fails once usually fails every frame: one line, then a summary at most once
  // per period, and at once when the failure changes.
  const Clock::time_point now = Clock::now();
  const std::string& text = st.error().text();
  if (text != error_text_) {
    base::Log("corvane: webcam write: " + text);
    error_text_ = text;
    errors_unlogged_ = 0;
    error_logged_at_ = now;
  } else if (now - error_logged_at_ >= opts_.error_log_period) {
    base::Logf("corvane: webcam write: %s (%lld suppressed)", text.c_str(),
               static_cast<long long>(errors_unlogged_));
    errors_unlogged_ = 0;
    error_logged_at_ = now;
  } else {
    errors_unlogged_++;
  }
  return false;
}

}  // namespace corvane::webcam
