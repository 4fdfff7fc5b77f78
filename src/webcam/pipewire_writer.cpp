// The platform edge of the PipeWire camera: libpipewire's stream API.
#include "webcam/pipewire_writer.h"

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>
#include <turbojpeg.h>

#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

namespace corvane::webcam {

namespace {

constexpr int kMinBuffers = 2;
constexpr int kMaxBuffers = 8;
constexpr int kDefaultBuffers = 4;

void InitPipeWire() {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
}

}  // namespace

// PipeWire links these hooks into its own listener lists by address, so they must stay put until
// the stream and the core are gone; hooks_ is freed only after the destructor's Close.
struct PipeWireWriter::Hooks {
  spa_hook core{};
  spa_hook stream{};
};

// PipeWire calls these with the loop's lock held, which is why they may set mjpg_ and buffer_size_
// without locking. data is the writer given when the listeners were added.
struct PipeWireWriter::Callbacks {
  static void CoreError(void* data, uint32_t id, int /*seq*/, int res, const char* /*message*/) {
    auto* self = static_cast<PipeWireWriter*>(data);
    // The daemon ending (EPIPE) leaves the core unusable; so does a refused node.
    if (id == PW_ID_CORE || res == -EPIPE) Break(self);
  }

  static void StateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                           const char* /*error*/) {
    auto* self = static_cast<PipeWireWriter*>(data);
    const bool streaming = state == PW_STREAM_STATE_STREAMING;
    // Only a change is reported: paused to paused calls nothing, streaming to error calls
    // on_reader_(false) before Break. The lock is held meanwhile, so time spent in the callback
    // holds up Put.
    if (self->streaming_.exchange(streaming) != streaming && self->on_reader_) {
      self->on_reader_(streaming);
    }
    if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
      Break(self);
      return;
    }
    // Paused means the daemon took the node and no reader is running, enough to end Open's wait;
    // connecting falls through without settling, so Open goes on waiting.
    if (state == PW_STREAM_STATE_PAUSED || streaming) Settle(self);
  }

  static void ParamChanged(void* data, uint32_t id, const spa_pod* param) {
    auto* self = static_cast<PipeWireWriter*>(data);
    if (id != SPA_PARAM_Format || param == nullptr) return;
    // The reader chose among what the node offered; one size, so only the buffers are left to
    // settle. Each holds one whole frame: YUY2's size, or the largest JPEG of it.
    uint32_t media_type = 0, media_subtype = 0;
    if (spa_format_parse(param, &media_type, &media_subtype) < 0) return;
    self->mjpg_ = media_subtype == SPA_MEDIA_SUBTYPE_mjpg;
    // YUY2 takes two bytes a pixel: 1280 x 720 gives a stride of 2560 and a size of 1843200. The
    // largest size Open admits, 16384 x 16384, gives 536870912, which still fits in int32_t. JPEG
    // data has no rows of fixed length, hence stride 0.
    const int32_t stride = self->mjpg_ ? 0 : int32_t(self->w_ * 2);
    const int32_t size =
        self->mjpg_ ? int32_t(tjBufSize(int(self->w_), int(self->h_), TJSAMP_422))
                    : int32_t(self->h_) * int32_t(self->w_ * 2);
    self->buffer_size_ = uint32_t(size);
    uint8_t buf[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
    const spa_pod* params[2];
    params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
        SPA_POD_CHOICE_RANGE_Int(kDefaultBuffers, kMinBuffers, kMaxBuffers),
        SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(size),
        SPA_PARAM_BUFFERS_stride, SPA_POD_Int(stride), SPA_PARAM_BUFFERS_dataType,
        SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr))));
    params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
        &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
        SPA_POD_Id(SPA_META_Header), SPA_PARAM_META_size,
        SPA_POD_Int(sizeof(struct spa_meta_header))));
    pw_stream_update_params(self->stream_, params, 2);
  }

  // broken_ goes first: whoever sees settled_ set by a failure then also sees broken_, so Open
  // cannot take a refused node for an accepted one.
  static void Break(PipeWireWriter* self) {
    self->broken_.store(true);
    Settle(self);
  }
  // Wakes Open out of its timed wait. The flag is set before the signal because the woken thread
  // tests it; false means the loop thread does not wait for the woken one to accept.
  static void Settle(PipeWireWriter* self) {
    self->settled_.store(true);
    pw_thread_loop_signal(self->loop_, false);
  }
};

namespace {

const pw_core_events kCoreEvents = [] {
  pw_core_events e{};
  e.version = PW_VERSION_CORE_EVENTS;
  e.error = &PipeWireWriter::Callbacks::CoreError;
  return e;
}();

const pw_stream_events kStreamEvents = [] {
  pw_stream_events e{};
  e.version = PW_VERSION_STREAM_EVENTS;
  e.state_changed = &PipeWireWriter::Callbacks::StateChanged;
  e.param_changed = &PipeWireWriter::Callbacks::ParamChanged;
  return e;
}();

// The loop's lock for one scope.
class LoopLock {
 public:
  explicit LoopLock(pw_thread_loop* l) : l_(l) { pw_thread_loop_lock(l_); }
  ~LoopLock() { pw_thread_loop_unlock(l_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pw_thread_loop* l_;
};

}  // namespace

PipeWireWriter::PipeWireWriter(int64_t w, int64_t h, std::function<void(bool)> on_reader)
    : w_(w), h_(h), on_reader_(std::move(on_reader)), hooks_(std::make_unique<Hooks>()) {}

PipeWireWriter::~PipeWireWriter() { (void)Close(); }

// Takes the first directory variable that is set and not empty, without checking that a socket is
// there. With PIPEWIRE_REMOTE unset and only XDG_RUNTIME_DIR=/run/user/1000 set, the result is
// /run/user/1000/pipewire-0; an absolute remote is returned as it is.
std::string PipeWireWriter::SocketPath() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
  if (name.starts_with("/")) return name;
  for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "USERPROFILE"}) {
    const char* dir = std::getenv(var);
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + name;
  }
  return "/run/pipewire/" + name;
}

base::Result<std::unique_ptr<PipeWireWriter>> PipeWireWriter::Open(
    int64_t width, int64_t height, std::function<void(bool)> on_reader) {
  // The sizes the format carries as 32-bit fields, and a whole frame in one buffer.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) {
    return base::Error(base::ErrorCode::kInvalidArgument, "pipewire: unusable camera size");
  }
  // YUY2 pairs pixels: an odd width is offered one pixel wider, as its YUYV frames are laid out.
  width = (width + 1) / 2 * 2;
  InitPipeWire();
  std::unique_ptr<PipeWireWriter> wr(new PipeWireWriter(width, height, std::move(on_reader)));
  wr->loop_ = pw_thread_loop_new("corvane-camera", nullptr);
  if (wr->loop_ == nullptr) return base::Error::Sys(errno, "pipewire: loop");
  wr->context_ = pw_context_new(pw_thread_loop_get_loop(wr->loop_), nullptr, 0);
  if (wr->context_ == nullptr) return base::Error::Sys(errno, "pipewire: context");
  if (pw_thread_loop_start(wr->loop_) < 0) return base::Error("pipewire: loop did not start");

  // Declared after wr, so an early return unlocks before the destructor runs Close, which has to
  // join the loop thread without the lock held.
  LoopLock lock(wr->loop_);
  wr->core_ = pw_context_connect(wr->context_, nullptr, 0);
  if (wr->core_ == nullptr) return base::Error::Sys(errno, "pipewire: connect " + SocketPath());
  pw_core_add_listener(wr->core_, &wr->hooks_->core, &kCoreEvents, wr.get());

  pw_properties* props = pw_properties_new(
      PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY, "Capture", PW_KEY_MEDIA_ROLE, "Camera",
      PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_NODE_NAME, kPipeWireNodeName,
      PW_KEY_NODE_DESCRIPTION, kPipeWireNodeDescription, PW_KEY_APP_NAME, "Corvane", nullptr);
  wr->stream_ = pw_stream_new(wr->core_, kPipeWireNodeName, props);  // takes props
  if (wr->stream_ == nullptr) return base::Error::Sys(errno, "pipewire: stream");
  pw_stream_add_listener(wr->stream_, &wr->hooks_->stream, &kStreamEvents, wr.get());

  uint8_t buf[1024];
  spa_pod_builder b = SPA_POD_BUILDER_INIT(buf, sizeof buf);
  // The size is a single value and not a choice, so a reader takes it as it is or does not link;
  // only the rate is a range, 30 by default within 0 to 240.
  spa_rectangle size = SPA_RECTANGLE(uint32_t(width), uint32_t(height));
  spa_fraction rate = SPA_FRACTION(30, 1);
  spa_fraction min_rate = SPA_FRACTION(0, 1);
  spa_fraction max_rate = SPA_FRACTION(240, 1);
  // YUY2 first, the format a reader that takes either gets.
  const spa_pod* params[2];
  params[0] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
      SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_YUY2), SPA_FORMAT_VIDEO_size,
      SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate,
      SPA_POD_CHOICE_RANGE_Fraction(&rate, &min_rate, &max_rate)));
  params[1] = static_cast<const spa_pod*>(spa_pod_builder_add_object(
      &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
      SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype,
      SPA_POD_Id(SPA_MEDIA_SUBTYPE_mjpg), SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size),
      SPA_FORMAT_VIDEO_framerate, SPA_POD_CHOICE_RANGE_Fraction(&rate, &min_rate, &max_rate)));
  // DRIVER lets the node set the pace, each frame started by Queue's trigger; MAP_BUFFERS gives
  // MemFd buffers the mapped address that Dequeue insists on.
  const int res = pw_stream_connect(
      wr->stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
      static_cast<pw_stream_flags>(PW_STREAM_FLAG_DRIVER | PW_STREAM_FLAG_MAP_BUFFERS), params, 2);
  if (res < 0) return base::Error::Sys(-res, "pipewire: connect the camera");
  // The node exists once the daemon has answered; a bounded wait, as a daemon that accepts a
  // connection and never answers must not hold the webcam thread for ever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // The wait gives up the loop's lock while it sleeps, so the callbacks can run and settle. Each
  // wake-up tests settled_ again. The time left is cut to whole seconds, 4.9 s to 4, so waiting
  // ends a little before the deadline.
  while (!wr->settled_.load()) {
    const auto left = std::chrono::duration_cast<std::chrono::seconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || pw_thread_loop_timed_wait(wr->loop_, int(left.count())) != 0) break;
  }
  if (!wr->settled_.load()) return base::Error::Sys(ETIMEDOUT, "pipewire: publish the camera");
  wr->compressor_ = tjInitCompress();
  wr->decompressor_ = tjInitDecompress();
  if (wr->compressor_ == nullptr || wr->decompressor_ == nullptr) {
    return base::Error("pipewire: JPEG encoder: " + std::string(tjGetErrorStr2(nullptr)));
  }
  if (wr->broken_.load()) return base::Error::Sys(EPIPE, "pipewire: the daemon refused the camera");
  return wr;
}

// Carries one buffer from Dequeue to Queue. In between it is out of circulation, so each
// successful Dequeue needs its Queue, or the stream runs out of buffers after a few frames.
struct PipeWireWriter::Slot {
  pw_buffer* buffer = nullptr;
  std::span<uint8_t> memory;
};

bool PipeWireWriter::Dequeue(Slot* slot) {
  pw_buffer* b = pw_stream_dequeue_buffer(stream_);
  if (b == nullptr) return false;  // the reader still holds every buffer
  spa_data& d = b->buffer->datas[0];
  if (d.data == nullptr || d.maxsize < buffer_size_) {
    pw_stream_queue_buffer(stream_, b);  // not of the negotiated size: sent back empty
    return false;
  }
  slot->buffer = b;
  slot->memory = std::span<uint8_t>(static_cast<uint8_t*>(d.data), d.maxsize);
  return true;
}

void PipeWireWriter::Queue(Slot* slot, uint32_t bytes) {
  spa_buffer* buf = slot->buffer->buffer;
  spa_data& d = buf->datas[0];
  d.chunk->offset = 0;
  d.chunk->size = bytes;
  d.chunk->stride = mjpg_ ? 0 : int32_t(w_ * 2);
  // A picture that could not be made still goes back, as zero bytes marked corrupted: the buffer
  // returns to circulation and the reader can tell there is nothing to show.
  d.chunk->flags = bytes == 0 ? SPA_CHUNK_FLAG_CORRUPTED : 0;
  // The header is there only when it was negotiated for the buffers. pts is steady-clock time in
  // nanoseconds, and seq counts only frames that carry a header.
  if (auto* h = static_cast<spa_meta_header*>(
          spa_buffer_find_meta_data(buf, SPA_META_Header, sizeof(spa_meta_header)))) {
    h->flags = 0;
    h->offset = 0;
    h->pts = std::chrono::duration_cast<std::chrono::nanoseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count();
    h->seq = sequence_++;
    h->dts_offset = 0;
  }
  pw_stream_queue_buffer(stream_, slot->buffer);
  pw_stream_trigger_process(stream_);
}

base::Status PipeWireWriter::Write(std::span<const uint8_t> yuyv) {
  // A picture that is already YUYV; an MJPG reader gets it encoded.
  class Yuyv : public Picture {
   public:
    explicit Yuyv(std::span<const uint8_t> p) : p_(p) {}
    bool ToYuyv(std::span<uint8_t> out) override {
      if (out.size() < p_.size()) return false;
      std::memcpy(out.data(), p_.data(), p_.size());
      return true;
    }
    std::span<const uint8_t> ToBgra() override { return {}; }

   private:
    std::span<const uint8_t> p_;
  } picture(yuyv);
  // w_ is already even here, so a picture 641 pixels wide and 480 high must arrive as 642 x 480 x
  // 2 = 616320 bytes.
  if (yuyv.size() != size_t(w_ * h_ * 2)) return base::Error("webcam: frame buffer too small");
  base::Result<bool> put = Put(picture);
  if (!put.ok()) return put.error();
  return base::Ok();
}

base::Result<bool> PipeWireWriter::Put(Picture& picture) {
  // Cancellation is reported ahead of a broken daemon, and nothing resets either flag, so once one
  // is set each later Put fails. streaming_ is read before locking, so a camera nobody watches
  // costs no conversion.
  if (cancelled_.load()) return base::Error::Sys(ECANCELED, "pipewire");
  if (broken_.load()) return base::Error::Sys(EPIPE, "pipewire");
  if (!streaming_.load()) return false;  // no reader: nothing is made
  LoopLock lock(loop_);
  Slot slot;
  if (!Dequeue(&slot)) return false;
  uint32_t bytes = 0;
  if (!mjpg_) {
    // Dequeue has checked that the buffer holds buffer_size_ bytes, which for YUY2 is this same
    // size, so first(size) stays inside it.
    const size_t size = size_t(w_ * h_ * 2);
    if (picture.ToYuyv(slot.memory.first(size))) bytes = uint32_t(size);
  } else {
    bytes = PutJpeg(picture, slot.memory);
  }
  picture.Done();
  Queue(&slot, bytes);
  return bytes > 0;
}

uint32_t PipeWireWriter::PutJpeg(Picture& picture, std::span<uint8_t> out) {
  auto* dec = static_cast<tjhandle>(decompressor_);
  auto* enc = static_cast<tjhandle>(compressor_);
  // The sender's JPEG goes as it came when it already is a frame of the node's size: no
  // decode or encode of the reader's, and the sender's quality kept.
  const std::span<const uint8_t> jpeg = picture.Jpeg();
  // A JPEG that is larger than the buffer, has an unreadable header or has other dimensions falls
  // through to ToBgra and is encoded anew.
  if (!jpeg.empty() && jpeg.size() <= out.size() && jpeg.size() <= ULONG_MAX) {
    int jw = 0, jh = 0, sub = 0, space = 0;
    if (tjDecompressHeader3(dec, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &jw, &jh,
                            &sub, &space) == 0 &&
        jw == w_ && jh == h_) {
      std::memcpy(out.data(), jpeg.data(), jpeg.size());
      return uint32_t(jpeg.size());
    }
  }
  const std::span<const uint8_t> bgra = picture.ToBgra();
  if (bgra.size() < size_t(w_ * h_ * 4)) return 0;
  unsigned char* dst = out.data();
  unsigned long size = static_cast<unsigned long>(out.size());
  constexpr int kQuality = 85;
  // NOREALLOC makes libturbojpeg write into the stream's own buffer and not swap it for one it
  // allocates. That needs room for the worst case, which ParamChanged requested with tjBufSize for
  // the same 4:2:2 sampling; the two must change together. BGRX ignores the alpha byte.
  if (tjCompress2(enc, bgra.data(), int(w_), int(w_ * 4), int(h_), TJPF_BGRX, &dst, &size,
                  TJSAMP_422, kQuality, TJFLAG_NOREALLOC) != 0 ||
      dst != out.data()) {
    return 0;
  }
  return uint32_t(size);
}

// Only raises a flag: the next Put returns ECANCELED, while one already past that check finishes
// its frame.
void PipeWireWriter::Cancel() { cancelled_.store(true); }

// A null loop_ marks a closed writer, so a second call, such as the destructor's after an explicit
// Close, does nothing. The other null checks serve an Open that failed halfway.
base::Status PipeWireWriter::Close() {
  if (loop_ == nullptr) return base::Ok();
  {
    LoopLock lock(loop_);
    if (stream_ != nullptr) {
      pw_stream_destroy(stream_);
      stream_ = nullptr;
    }
    if (core_ != nullptr) {
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
  }
  // Stopping joins the loop thread, which may need the lock to finish, so the lock's scope ends
  // above. The context goes after that, when no callback can still run, and before the loop it was
  // created on.
  pw_thread_loop_stop(loop_);
  if (context_ != nullptr) {
    pw_context_destroy(context_);
    context_ = nullptr;
  }
  pw_thread_loop_destroy(loop_);
  loop_ = nullptr;
  if (compressor_ != nullptr) tjDestroy(static_cast<tjhandle>(std::exchange(compressor_, nullptr)));
  if (decompressor_ != nullptr) {
    tjDestroy(static_cast<tjhandle>(std::exchange(decompressor_, nullptr)));
  }
  return base::Ok();
}

}  // namespace corvane::webcam
