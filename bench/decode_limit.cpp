// The decoder's limit for the whole-program benchmark: one thread calling tjDecompress2 to BGRA
// in a loop over the same JPEG files the test sender serves, nothing else. What corvane does per
// frame is measured against this: frames per second and CPU time per frame.
//
//   decode_limit --write DIR WxH N   writes N camera-like JPEGs (4:2:0, quality 80) into DIR
//   decode_limit DIR SECONDS         decodes DIR's files round robin for SECONDS and prints
//                                    "limit fps F cpu_ms_per_frame C frames N"
#include <turbojpeg.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "support/jpeg.h"

namespace {

using Bytes = std::vector<uint8_t>;

int Usage() {
  std::fputs("usage: decode_limit --write DIR WxH N | decode_limit DIR SECONDS\n", stderr);
  return 2;
}

double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Frames that differ from each other as a moving camera picture does: the pattern shifted by a
// few pixels per frame, so no two JPEGs are the same bytes.
int Write(const std::string& dir, int w, int h, int n) {
  std::filesystem::create_directories(dir);
  const Bytes base = corvane::testing::TestPattern(w + n * 4, h);
  for (int i = 0; i < n; ++i) {
    Bytes frame(size_t(w) * h * 4);
    for (int y = 0; y < h; ++y) {
      const uint8_t* src = &base[(size_t(y) * (w + n * 4) + size_t(i) * 4) * 4];
      std::copy(src, src + size_t(w) * 4, &frame[size_t(y) * w * 4]);
    }
    Bytes jpeg = corvane::testing::EncodeJpeg(frame, w, h, TJSAMP_420, 80);
    if (jpeg.empty()) return 1;
    char name[32];
    std::snprintf(name, sizeof name, "/%04d.jpg", i);
    std::ofstream(dir + name, std::ios::binary)
        .write(reinterpret_cast<const char*>(jpeg.data()), std::streamsize(jpeg.size()));
  }
  return 0;
}

int Measure(const std::string& dir, double seconds) {
  std::vector<std::filesystem::path> paths;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().extension() == ".jpg") paths.push_back(e.path());
  }
  std::sort(paths.begin(), paths.end());
  std::vector<Bytes> files;
  for (const auto& p : paths) {
    std::ifstream f(p, std::ios::binary);
    files.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  if (files.empty()) return Usage();
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, ss = 0;
  tjDecompressHeader2(h, files[0].data(), static_cast<unsigned long>(files[0].size()), &w, &ht,
                      &ss);
  Bytes out(size_t(w) * ht * 4);
  using Clock = std::chrono::steady_clock;
  const auto t0 = Clock::now();
  const double c0 = ThreadCpuSeconds();
  long frames = 0;
  while (std::chrono::duration<double>(Clock::now() - t0).count() < seconds) {
    const Bytes& j = files[size_t(frames) % files.size()];
    if (tjDecompress2(h, j.data(), static_cast<unsigned long>(j.size()), out.data(), w, 0, ht,
                      TJPF_BGRA, 0) != 0) {
      std::fprintf(stderr, "decode_limit: %s\n", tjGetErrorStr2(h));
      return 1;
    }
    ++frames;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = ThreadCpuSeconds() - c0;
  tjDestroy(h);
  std::printf("limit fps %.1f cpu_ms_per_frame %.2f frames %ld\n", double(frames) / wall,
              cpu * 1e3 / double(frames), frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--write") {
    int w = 0, h = 0;
    if (std::sscanf(argv[3], "%dx%d", &w, &h) != 2 || w <= 0 || h <= 0) return Usage();
    return Write(argv[2], w, h, std::atoi(argv[4]));
  }
  if (argc == 3) return Measure(argv[1], std::atof(argv[2]));
  return Usage();
}
