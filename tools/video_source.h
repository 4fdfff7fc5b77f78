// The test sender's video: one cycle of encoded pictures that repeats for as long as the run
// lasts. A cycle is the moving pattern, a flat colour, the JPEG files of a folder or, for the
// bad-jpeg fault, one garbage payload. Safe for the producer and every client thread at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/mutex.h"
#include "base/result.h"
#include "base/thread_annotations.h"
#include "tools/options.h"
#include "tools/pattern.h"

namespace corvane::tools {

class VideoCycle {
 public:
  // n pictures, each made by make the first time it is needed and then reused.
  VideoCycle(size_t n, std::function<base::Result<Bytes>(size_t)> make)
      : make_(std::move(make)), size_(n), frames_(n) {}
  // Pictures that are ready already.
  explicit VideoCycle(std::vector<Bytes> ready);

  size_t size() const { return size_; }

  // Picture i of an endless repetition of the cycle.
  base::Result<std::shared_ptr<const Bytes>> Get(uint64_t i);

 private:
  std::function<base::Result<Bytes>(size_t)> make_;
  const size_t size_;  // fixed at construction, so read without the lock
  base::Mutex mu_;
  std::vector<std::shared_ptr<const Bytes>> frames_ GUARDED_BY(mu_);
};

// The cycle the options ask for. The first picture is made at once, so that a bad size or
// encoder shows at start.
base::Result<std::unique_ptr<VideoCycle>> MakeVideoCycle(const Options& options);

// The .jpg/.jpeg files of dir (any case), in name order.
base::Result<std::vector<Bytes>> ReadJpegFolder(const std::string& dir);

}  // namespace corvane::tools
