// MatroskaFile: one recording on disk, written by libavformat's Matroska muxer through a file
// descriptor of our own, so that a write error keeps its errno and the path can be checked
// against the open file. The video track is V_MJPEG: each block is a received JPEG, its bytes
// unchanged; the audio track is A_PCM/INT/LIT, 48 kHz stereo 16-bit. Timestamps are in
// milliseconds from the file's start and must not go back within a track.
//
// Flush ends the cluster being built and hands everything to the kernel, so a process killed
// after it leaves a file that plays up to there (Matroska needs no index to be read). After any
// failed call the file is broken: Finish and Abandon only release it. Used by one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/bytes.h"
#include "base/fd.h"
#include "base/result.h"

struct AVFormatContext;
struct AVIOContext;
struct AVPacket;

namespace corvane::record {

inline constexpr int kAudioRate = 48000;
inline constexpr int kAudioChannels = 2;

class MatroskaFile {
 public:
  // Writes the header to fd (a new, empty, seekable file at path; owned from here on), with a
  // video track of width x height.
  static base::Result<std::unique_ptr<MatroskaFile>> Create(base::UniqueFd fd, std::string path,
                                                            int64_t width, int64_t height);
  ~MatroskaFile();  // Abandon() unless finished
  MatroskaFile(const MatroskaFile&) = delete;
  MatroskaFile& operator=(const MatroskaFile&) = delete;

  // The muxer keeps a reference to the bytes rather than a copy until it has taken them into
  // its cluster.
  base::Status WriteVideo(std::shared_ptr<const base::Bytes> jpeg, int64_t pts_ms);
  // samples interleaved stereo frames of 16-bit little-endian PCM.
  base::Status WriteAudio(std::span<const int16_t> samples, int64_t pts_ms);
  // Ends the cluster and writes it out; fails also when the path no longer names this file
  // (the folder was removed or the file deleted or replaced), as "No such file or directory".
  base::Status Flush();
  // Writes the index and the durations and closes the file.
  base::Status Finish();
  // Closes the file as it is, for a file whose writes failed: what reached the disk stays.
  void Abandon();

  // Bytes in the file so far.
  int64_t size() const { return size_; }
  const std::string& path() const { return path_; }

 private:
  MatroskaFile(base::UniqueFd fd, std::string path);
  base::Status Write(AVPacket* pkt);
  base::Error Failed(int averror, const char* what) const;
  static int WritePacket(void* opaque, uint8_t* buf, int size);
  static int64_t Seek(void* opaque, int64_t offset, int whence);

  base::UniqueFd fd_;
  const std::string path_;
  AVFormatContext* ctx_ = nullptr;
  AVIOContext* io_ = nullptr;
  AVPacket* pkt_ = nullptr;
  int64_t pos_ = 0;
  int64_t size_ = 0;
  int write_errno_ = 0;  // the first failed write's errno
  bool open_ = false;
};

}  // namespace corvane::record
