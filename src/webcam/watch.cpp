#include "webcam/watch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace corvane::webcam {

namespace {

std::string DirectoryOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Reads every queued event; whether one was about `name` (or the queue overflowed, which may
// have lost one that was).
bool DrainFor(int fd, const std::string& name) {
  alignas(inotify_event) std::array<char, 4096> buf;
  bool seen = false;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n <= 0) return seen;
    for (ssize_t at = 0; at + ssize_t(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf.data() + at, sizeof ev);
      if ((ev.mask & IN_Q_OVERFLOW) != 0) seen = true;
      if (ev.len > 0) {
        const char* entry = buf.data() + at + sizeof(inotify_event);
        if (name == std::string(entry, ::strnlen(entry, ev.len))) seen = true;
      }
      at += ssize_t(sizeof(inotify_event) + ev.len);
    }
  }
}

}  // namespace

DeviceWatch::DeviceWatch(const std::string& path)
    : name_(NameOf(path)),
      inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
      mounts_(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC)),
      stop_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
  // A directory that does not exist yet cannot be watched; the mount table still can.
  if (inotify_.valid() &&
      ::inotify_add_watch(inotify_.get(), DirectoryOf(path).c_str(),
                          IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_ONLYDIR) < 0) {
    inotify_.Reset();
  }
  if (mounts_.valid()) {
    // The first poll reports the table as changed; from here on only real changes count.
    pollfd p{mounts_.get(), POLLPRI, 0};
    (void)::poll(&p, 1, 0);
  }
}

bool DeviceWatch::Wait(std::stop_token stop) {
  if (!stop_.valid()) return false;  // no way to be stopped: not waiting at all
  std::stop_callback wake(stop, [this] {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof one);
  });
  for (;;) {
    if (stop.stop_requested()) return false;
    std::array<pollfd, 3> fds{{{stop_.get(), POLLIN, 0},
                               {inotify_.get(), POLLIN, 0},
                               {mounts_.get(), POLLPRI, 0}}};
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[0].revents != 0) return false;
    bool changed = false;
    // Other entries of the directory (every other device in /dev) come and go as well.
    if (fds[1].revents != 0 && DrainFor(inotify_.get(), name_)) changed = true;
    // poll itself takes note of the change it reports.
    if ((fds[2].revents & (POLLPRI | POLLERR)) != 0) changed = true;
    if (changed) return true;
  }
}

}  // namespace corvane::webcam
