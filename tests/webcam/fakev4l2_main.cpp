// fakev4l2: serves a fake V4L2 output device at MOUNTDIR/video0 until SIGTERM or SIGINT, for
// whole-program tests on machines without V4L2. With --record DIR it keeps, after each frame:
//   DIR/last.yuyv  the last whole frame's bytes      DIR/frames  frames so far, in decimal
//   DIR/format     "WIDTHxHEIGHT FOURCC SIZEIMAGE" of the last VIDIOC_S_FMT request
//   DIR/setups     "OPENS FORMATS": the device's opens and VIDIOC_S_FMT requests so far
// and, each time a write or an open starts being held (--stall-after, --stall-open), DIR/stalls:
// how many so far.
// Files are replaced by rename, so a reader never sees half of one. Needs root and /dev/fuse.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "support/fakev4l2.h"

namespace {

const char kUsage[] =
    "usage: fakev4l2 MOUNTDIR [--record DIR] [--exclusive-caps] [--no-capture] [--no-output]\n"
    "         [--querycap-errno N] [--sfmt-errno N] [--sfmt-width-delta N]\n"
    "         [--write-errno N] [--accept-bytes N] [--max-per-write N] [--stall-after N]\n"
    "         [--stall-open]\n";

[[noreturn]] void Usage() {
  std::fputs(kUsage, stderr);
  std::exit(2);
}

void ReplaceFile(const std::string& path, const void* data, size_t size) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(static_cast<const char*>(data), std::streamsize(size));
    if (!out) return;
  }
  std::rename(tmp.c_str(), path.c_str());
}

void ReplaceText(const std::string& path, const std::string& text) {
  ReplaceFile(path, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') Usage();
  const std::string mount_dir = argv[1];
  corvane::testing::FakeV4l2Options opts;
  std::string record;
  for (int i = 2; i < argc; i++) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    auto number = [&]() -> long long {
      const std::string v = next();
      char* end = nullptr;
      const long long n = std::strtoll(v.c_str(), &end, 10);
      if (v.empty() || *end != '\0') Usage();
      return n;
    };
    if (a == "--record")
      record = next();
    else if (a == "--exclusive-caps")
      opts.caps = corvane::testing::FakeCaps::kExclusive;
    else if (a == "--stall-after")
      opts.stall_after_frames = number();
    else if (a == "--stall-open")
      opts.stall_open = true;
    else if (a == "--no-capture")
      opts.capture = false;
    else if (a == "--no-output")
      opts.output = false;
    else if (a == "--querycap-errno")
      opts.querycap_errno = int(number());
    else if (a == "--sfmt-errno")
      opts.sfmt_errno = int(number());
    else if (a == "--sfmt-width-delta")
      opts.sfmt_width_delta = number();
    else if (a == "--write-errno")
      opts.write_errno = int(number());
    else if (a == "--accept-bytes")
      opts.accept_bytes = number();
    else if (a == "--max-per-write")
      opts.max_per_write = number();
    else
      Usage();
  }

  uint64_t frames = 0;
  corvane::testing::FakeV4l2* fake_ptr = nullptr;
  if (!record.empty()) {
    if (mkdir(record.c_str(), 0755) != 0 && errno != EEXIST) {
      std::fprintf(stderr, "fakev4l2: mkdir %s: %s\n", record.c_str(), std::strerror(errno));
      return 1;
    }
    ReplaceText(record + "/frames", "0\n");
    opts.on_stall = [record, stalls = uint64_t{0}]() mutable {
      ReplaceText(record + "/stalls", std::to_string(++stalls) + "\n");
    };
    opts.on_frame = [&](std::span<const uint8_t> frame) {
      frames++;
      if (fake_ptr != nullptr) {
        if (auto fmt = fake_ptr->LastFormat()) {
          const uint32_t fourcc = fmt->fmt.pix.pixelformat;
          char cc[5] = {char(fourcc), char(fourcc >> 8), char(fourcc >> 16), char(fourcc >> 24), 0};
          ReplaceText(record + "/format", std::to_string(fmt->fmt.pix.width) + "x" +
                                              std::to_string(fmt->fmt.pix.height) + " " + cc + " " +
                                              std::to_string(fmt->fmt.pix.sizeimage) + "\n");
        }
      }
      if (fake_ptr != nullptr) {
        ReplaceText(record + "/setups", std::to_string(fake_ptr->Opens()) + " " +
                                            std::to_string(fake_ptr->FormatsSet()) + "\n");
      }
      ReplaceFile(record + "/last.yuyv", frame.data(), frame.size());
      ReplaceText(record + "/frames", std::to_string(frames) + "\n");
    };
  }

  // The server thread inherits this mask, so the signals wait for sigwait below.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  auto fake = corvane::testing::FakeV4l2::Start(std::move(opts), mount_dir);
  if (!fake.ok()) {
    std::fprintf(stderr, "fakev4l2: %s\n", fake.error().text().c_str());
    return 1;
  }
  fake_ptr = fake->get();
  std::printf("fakev4l2: serving %s\n", (*fake)->Path().c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  fake->reset();  // stops the server and unmounts
  return 0;
}
