#include "record/matroska_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/buffer.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
}

namespace corvane::record {
namespace {

// libavformat's write buffer: big enough that a cluster goes out in a few writes.
constexpr int kIoBufferBytes = 256 * 1024;
// A cluster also ends on its own at this age, so a flush that comes late still loses little.
constexpr const char* kClusterTimeLimitMs = "1000";

constexpr int kVideoStream = 0;
constexpr int kAudioStream = 1;

std::string AvText(int averror) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(averror, buf, sizeof buf);
  return buf;
}

}  // namespace

MatroskaFile::MatroskaFile(base::UniqueFd fd, std::string path)
    : fd_(std::move(fd)), path_(std::move(path)) {}

MatroskaFile::~MatroskaFile() { Abandon(); }

base::Result<std::unique_ptr<MatroskaFile>> MatroskaFile::Create(base::UniqueFd fd,
                                                                 std::string path, int64_t width,
                                                                 int64_t height) {
  std::unique_ptr<MatroskaFile> f(new MatroskaFile(std::move(fd), std::move(path)));
  int r = avformat_alloc_output_context2(&f->ctx_, nullptr, "matroska", nullptr);
  if (r < 0 || f->ctx_ == nullptr) return f->Failed(r, "muxer");
  auto* buffer = static_cast<uint8_t*>(av_malloc(kIoBufferBytes));
  if (buffer == nullptr) return f->Failed(AVERROR(ENOMEM), "buffer");
  f->io_ = avio_alloc_context(buffer, kIoBufferBytes, 1, f.get(), nullptr,
                              &MatroskaFile::WritePacket, &MatroskaFile::Seek);
  if (f->io_ == nullptr) {
    av_free(buffer);
    return f->Failed(AVERROR(ENOMEM), "io");
  }
  f->ctx_->pb = f->io_;
  f->ctx_->flags |= AVFMT_FLAG_CUSTOM_IO;

  AVStream* video = avformat_new_stream(f->ctx_, nullptr);
  AVStream* audio = avformat_new_stream(f->ctx_, nullptr);
  if (video == nullptr || audio == nullptr) return f->Failed(AVERROR(ENOMEM), "stream");
  video->time_base = {1, 1000};
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codecpar->codec_id = AV_CODEC_ID_MJPEG;
  video->codecpar->width = static_cast<int>(width);
  video->codecpar->height = static_cast<int>(height);
  audio->time_base = {1, 1000};
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->codecpar->codec_id = AV_CODEC_ID_PCM_S16LE;
  audio->codecpar->sample_rate = kAudioRate;
  av_channel_layout_default(&audio->codecpar->ch_layout, kAudioChannels);
  audio->codecpar->bits_per_coded_sample = 16;
  audio->codecpar->block_align = 2 * kAudioChannels;

  AVDictionary* opts = nullptr;
  av_dict_set(&opts, "cluster_time_limit", kClusterTimeLimitMs, 0);
  // A CRC over every cluster was half the recorder's time per frame; Matroska makes it optional
  // and players do not need it.
  av_dict_set(&opts, "write_crc32", "0", 0);
  r = avformat_write_header(f->ctx_, &opts);
  av_dict_free(&opts);
  if (r < 0) return f->Failed(r, "header");
  f->pkt_ = av_packet_alloc();
  if (f->pkt_ == nullptr) return f->Failed(AVERROR(ENOMEM), "packet");
  f->open_ = true;
  if (auto flushed = f->Flush(); !flushed.ok()) return flushed.error();
  return f;
}

base::Error MatroskaFile::Failed(int averror, const char* what) const {
  // A failed write reports the disk's own reason, which is what the user can act on.
  if (write_errno_ != 0) return base::Error::Sys(write_errno_);
  return base::Error(std::string(what) + ": " + AvText(averror));
}

base::Status MatroskaFile::Write(AVPacket* pkt) {
  if (!open_) return base::Error(base::ErrorCode::kClosed, "recording closed");
  const int r = av_write_frame(ctx_, pkt);
  if (r < 0 || write_errno_ != 0) {
    open_ = false;
    return Failed(r, "write");
  }
  return base::Ok();
}

base::Status MatroskaFile::WriteVideo(std::shared_ptr<const base::Bytes> jpeg, int64_t pts_ms) {
  av_packet_unref(pkt_);
  // The packet holds a reference to the received bytes: a muxer that keeps the packet takes a
  // reference too, where a packet without one would be copied.
  auto* keep = new std::shared_ptr<const base::Bytes>(std::move(jpeg));
  auto* data = const_cast<uint8_t*>((*keep)->data());
  const int size = static_cast<int>((*keep)->size());
  pkt_->buf = av_buffer_create(
      data, static_cast<size_t>(size),
      [](void* opaque, uint8_t*) {
        delete static_cast<std::shared_ptr<const base::Bytes>*>(opaque);
      },
      keep, AV_BUFFER_FLAG_READONLY);
  if (pkt_->buf == nullptr) {
    delete keep;
    return Failed(AVERROR(ENOMEM), "packet");
  }
  pkt_->data = data;
  pkt_->size = size;
  pkt_->pts = pkt_->dts = pts_ms;
  pkt_->stream_index = kVideoStream;
  pkt_->flags = AV_PKT_FLAG_KEY;
  base::Status written = Write(pkt_);
  av_packet_unref(pkt_);
  return written;
}

base::Status MatroskaFile::WriteAudio(std::span<const int16_t> samples, int64_t pts_ms) {
  av_packet_unref(pkt_);
  pkt_->data = reinterpret_cast<uint8_t*>(const_cast<int16_t*>(samples.data()));
  pkt_->size = static_cast<int>(samples.size_bytes());
  pkt_->pts = pkt_->dts = pts_ms;
  pkt_->duration = static_cast<int64_t>(samples.size() / kAudioChannels) * 1000 / kAudioRate;
  pkt_->stream_index = kAudioStream;
  pkt_->flags = AV_PKT_FLAG_KEY;
  return Write(pkt_);
}

base::Status MatroskaFile::Flush() {
  if (!open_) return base::Error(base::ErrorCode::kClosed, "recording closed");
  // A null packet makes the Matroska muxer end its cluster; avio_flush then writes it out.
  const int r = av_write_frame(ctx_, nullptr);
  avio_flush(io_);
  if (r < 0 || write_errno_ != 0 || io_->error < 0) {
    open_ = false;
    return Failed(r < 0 ? r : io_->error, "flush");
  }
  // Writing into a file whose folder is gone succeeds and keeps nothing: the file must still
  // be the one the path names.
  struct stat named {};
  struct stat open_file {};
  if (::stat(path_.c_str(), &named) != 0 || ::fstat(fd_.get(), &open_file) != 0 ||
      named.st_ino != open_file.st_ino || named.st_dev != open_file.st_dev) {
    open_ = false;
    return base::Error::Sys(ENOENT);
  }
  return base::Ok();
}

base::Status MatroskaFile::Finish() {
  if (ctx_ == nullptr) return base::Error(base::ErrorCode::kClosed, "recording closed");
  base::Status result = base::Ok();
  if (open_) {
    const int r = av_write_trailer(ctx_);
    avio_flush(io_);
    if (r < 0 || write_errno_ != 0 || io_->error < 0) result = Failed(r, "trailer");
  } else {
    result = base::Error(base::ErrorCode::kClosed, "recording closed");
  }
  open_ = false;
  const int errno_before = errno;
  if (fd_.Reset() != 0 && result.ok()) result = base::Error::Sys(errno);
  errno = errno_before;
  Abandon();
  return result;
}

void MatroskaFile::Abandon() {
  open_ = false;
  av_packet_free(&pkt_);
  if (ctx_ != nullptr) {
    avformat_free_context(ctx_);
    ctx_ = nullptr;
  }
  if (io_ != nullptr) {
    av_freep(&io_->buffer);
    avio_context_free(&io_);
  }
  fd_.Reset();
}

int MatroskaFile::WritePacket(void* opaque, uint8_t* buf, int size) {
  auto* f = static_cast<MatroskaFile*>(opaque);
  if (f->write_errno_ != 0) return AVERROR(f->write_errno_);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(f->fd_.get(), buf + done, static_cast<size_t>(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A short write of 0 on a regular file means the disk is full.
      f->write_errno_ = n < 0 ? errno : ENOSPC;
      return AVERROR(f->write_errno_);
    }
    done += static_cast<int>(n);
  }
  f->pos_ += size;
  if (f->pos_ > f->size_) f->size_ = f->pos_;
  return size;
}

int64_t MatroskaFile::Seek(void* opaque, int64_t offset, int whence) {
  auto* f = static_cast<MatroskaFile*>(opaque);
  if ((whence & AVSEEK_SIZE) != 0) return f->size_;
  const off_t r = ::lseek(f->fd_.get(), static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
  if (r < 0) return AVERROR(errno);
  f->pos_ = r;
  return r;
}

}  // namespace corvane::record
