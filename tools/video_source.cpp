/*
 * Supplies the repeating pictures from the first source the options name: junk bytes for the
 * fault, then a folder, then drawn pictures. Junk and folder files are in memory before the first
 * Get, while drawn pictures are encoded on first use and kept. Callers share ownership of the
 * immutable bytes, so they can use them after the lock is released.
 */
#include "tools/video_source.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "tools/jpeg_encoder.h"

namespace corvane::tools {

VideoCycle::VideoCycle(std::vector<Bytes> ready) : size_(ready.size()) {
  for (Bytes& b : ready) frames_.push_back(std::make_shared<const Bytes>(std::move(b)));
}

base::Result<std::shared_ptr<const Bytes>> VideoCycle::Get(uint64_t i) {
  base::MutexLock lock(&mu_);
  auto& slot = frames_[i % frames_.size()];
  if (!slot) {
    // Runs under mu_, so two threads never encode the same picture or enter the encoder together.
    // A failure leaves the slot null, and the next Get for it tries again.
    base::Result<Bytes> b = make_(i % frames_.size());
    if (!b.ok()) return b.error();
    slot = std::make_shared<const Bytes>(std::move(b.value()));
  }
  return slot;
}

base::Result<std::vector<Bytes>> ReadJpegFolder(const std::string& dir) {
  std::vector<std::filesystem::path> paths;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    std::string ext = e.path().extension().string();
    std::transform(ext.begin(), ext.end(), ext.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (e.is_regular_file() && (ext == ".jpg" || ext == ".jpeg")) paths.push_back(e.path());
  }
  if (ec) return base::Error::Sys(ec.value(), dir);
  // Get takes i modulo the picture count, so an empty cycle must not be built.
  if (paths.empty()) return base::Error("no .jpg files in " + dir);
  // Directory order is unspecified; names compare as text, so 10.jpg comes before 2.jpg.
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> files;
  for (const auto& p : paths) {
    std::ifstream f(p, std::ios::binary);
    Bytes b((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    if (!f.good() && !f.eof()) return base::Error("cannot read " + p.string());
    files.push_back(std::move(b));
  }
  return files;
}

base::Result<std::unique_ptr<VideoCycle>> MakeVideoCycle(const Options& o) {
  if (o.fault == Fault::kBadJpeg) {
    Bytes junk(4096);
    for (size_t i = 0; i < junk.size(); ++i) junk[i] = static_cast<uint8_t>(i * 7 + 3);
    return std::make_unique<VideoCycle>(std::vector<Bytes>{junk});
  }
  if (!o.jpeg_dir.empty()) {
    base::Result<std::vector<Bytes>> files = ReadJpegFolder(o.jpeg_dir);
    if (!files.ok()) return files.error();
    return std::make_unique<VideoCycle>(std::move(*files));
  }
  base::Result<JpegEncoder> enc = JpegEncoder::Create();
  if (!enc.ok()) return enc.error();
  // std::function needs a copyable callable, so the lambda holds the encoder through a shared_ptr.
  auto encoder = std::make_shared<JpegEncoder>(std::move(enc.value()));
  const size_t cycle = o.solid ? 1 : 60;
  auto video = std::make_unique<VideoCycle>(
      cycle, [encoder, cycle, solid = o.solid, w = o.width, h = o.height, quality = o.quality,
              subsamp = o.subsamp](size_t i) {
        // Dereferences solid, so call it only with a colour set; 0x336699 with shift 8 gives 0x66.
        auto channel = [&](int shift) { return static_cast<uint8_t>(*solid >> shift & 0xff); };
        Bytes rgb = solid ? DrawSolid(w, h, channel(16), channel(8), channel(0))
                          : DrawPattern(w, h, static_cast<int>(i), static_cast<int>(cycle));
        return encoder->Encode(rgb, w, h, quality, subsamp);
      });
  if (auto first = video->Get(0); !first.ok()) return first.error();
  return video;
}

}  // namespace corvane::tools
