// The test sender's video: one cycle of encoded pictures that repeats for as long as the run
// lasts. A cycle is the moving pattern, a flat colour, the JPEG files of a folder or, for the
// bad-jpeg fault, one garbage payload. Safe for the producer and every client thread at once.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/options.h"
#include "tools/pattern.h"

namespace corvane::tools {

class VideoCycle {
 public:
  // n pictures, each made by make the first time it is needed and then reused.
  VideoCycle(size_t n, std::function<base::Result<Bytes>(size_t)> make)
      : make_(std::move(make)), frames_(n) {}
  // Pictures that are ready already.
  explicit VideoCycle(std::vector<Bytes> ready);

  size_t size() const { return frames_.size(); }

  // Picture i of an endless repetition of the cycle.
  base::Result<std::shared_ptr<const Bytes>> Get(uint64_t i);

 private:
  std::function<base::Result<Bytes>(size_t)> make_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const Bytes>> frames_;  // guarded by mu_
};

// The cycle the options ask for. The first picture is made at once, so that a bad size or
// encoder shows at start.
base::Result<std::unique_ptr<VideoCycle>> MakeVideoCycle(const Options& options);

// The .jpg/.jpeg files of dir (any case), in name order.
base::Result<std::vector<Bytes>> ReadJpegFolder(const std::string& dir);

}  // namespace corvane::tools
