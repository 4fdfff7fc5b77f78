#include "support/fakev4l2.h"

#define FUSE_USE_VERSION 35
#include <fuse_lowlevel.h>
#include <poll.h>
#include <fcntl.h>
#include <sys/eventfd.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>

namespace corvane::testing {

namespace {

constexpr fuse_ino_t kDevIno = 2;
constexpr const char* kDevName = "video0";

// The kernel's open reply (struct fuse_open_out). libfuse's fuse_file_info has no bit for
// FOPEN_STREAM, so the reply is built here and sent with fuse_reply_iov.
struct OpenOut {
  // The struct goes to the kernel byte for byte, so the order and widths (8 + 4 + 4 = 16 bytes)
  // must match the kernel's.
  uint64_t fh;
  uint32_t open_flags;
  uint32_t padding;
};
constexpr uint32_t kOpenDirectIo = 1u << 0;     // FOPEN_DIRECT_IO: every write() reaches us
constexpr uint32_t kOpenNonseekable = 1u << 2;  // FOPEN_NONSEEKABLE
constexpr uint32_t kOpenStream = 1u << 4;       // FOPEN_STREAM: each write() starts at offset 0

struct stat AttrOf(fuse_ino_t ino) {
  struct stat st {};
  st.st_ino = ino;
  if (ino == FUSE_ROOT_ID) {
    st.st_mode = S_IFDIR | 0755;
    st.st_nlink = 2;
  } else {
    // A regular file rather than a character device: opening a device node would go to the driver
    // behind its device number and never reach this server.
    st.st_mode = S_IFREG | 0666;
    st.st_nlink = 1;
  }
  return st;
}

}  // namespace

// Handlers are static because libfuse calls plain function pointers. Each request needs exactly
// one reply, since replying frees it; a handler that returns without one must have stored the
// request in held_ or held_opens_.
struct FakeV4l2Ops {
  static FakeV4l2* self(fuse_req_t req) { return static_cast<FakeV4l2*>(fuse_req_userdata(req)); }

  static void lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    if (parent != FUSE_ROOT_ID || std::strcmp(name, kDevName) != 0) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    // The cache timeouts stay 0, so the kernel does not keep the name or attributes and asks
    // again.
    fuse_entry_param e{};
    e.ino = kDevIno;
    e.attr = AttrOf(kDevIno);
    fuse_reply_entry(req, &e);
  }

  static void getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID && ino != kDevIno) {
      fuse_reply_err(req, ENOENT);
      return;
    }
    struct stat st = AttrOf(ino);
    fuse_reply_attr(req, &st, 0);
  }

  static void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kDevIno) {
      fuse_reply_err(req, EISDIR);
      return;
    }
    FakeV4l2* f = self(req);
    // A held open gets no files_ entry, so it counts in Opens() but not for WaitAllClosed(). The
    // callback runs after mu_ is released, so it may call the accessors, which lock it.
    if (f->opts_.stall_open) {
      {
        std::lock_guard lock(f->mu_);
        f->opens_++;
        f->held_opens_.push_back(req);
      }
      if (f->opts_.on_stall) f->opts_.on_stall();
      return;
    }
    OpenOut out{};
    {
      std::lock_guard lock(f->mu_);
      out.fh = f->nextFh_++;
      // The entry exists before the reply goes out, so once the program's open() returns,
      // WaitAllClosed() already sees the file.
      f->files_[out.fh] = {};
      f->opens_++;
      f->lastOpenFlags_ = fi->flags;
    }
    out.open_flags = kOpenDirectIo | kOpenNonseekable | kOpenStream;
    iovec iov{&out, sizeof out};
    fuse_reply_iov(req, &iov, 1);
  }

  // Runs on the server thread, inside the processing of the kernel's interrupt request (or at
  // once when the write was interrupted before it was held); the answer waits until that
  // processing is over.
  static void interrupt(fuse_req_t req, void* data) {
    static_cast<FakeV4l2*>(data)->interrupted_.push_back(req);
  }

  static void write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off,
                    fuse_file_info* fi) {
    FakeV4l2* f = self(req);
    if (f->opts_.write_errno != 0) {
      fuse_reply_err(req, f->opts_.write_errno);
      return;
    }
    // One write() may arrive as several calls. If a 614400-byte frame came in pieces of 131072,
    // four full pieces and one of 90112 would add up in lastWrite_, and only the last would
    // complete the frame.
    size_t take = size;
    bool complete = false;
    {
      std::unique_lock lock(f->mu_);
      // Checked only at offset 0, so a write already under way is never held halfway. With
      // stall_after_frames = 2, two frames pass and the next write is held; with 0 the very first
      // is. A held write does not count in writes_.
      if (f->opts_.stall_after_frames >= 0 && off == 0 &&
          f->frames_ >= uint64_t(f->opts_.stall_after_frames)) {
        f->held_.push_back(req);
        // Unlocked before the callback, which may call accessors that take this non-recursive
        // mutex.
        lock.unlock();
        f->cv_.notify_all();
        if (f->opts_.on_stall) f->opts_.on_stall();
        fuse_req_interrupt_func(req, interrupt, f);
        return;
      }
      FakeV4l2::File& file = f->files_[fi->fh];
      if (off == 0) {
        f->writes_++;
        f->lastWrite_.clear();
        file.accepted_now = 0;
      }
      // Lowers take to what a budget leaves, and to 0 when the budget is used up. With
      // accept_bytes = 1000 and 900 bytes taken, a 300-byte piece yields 100 and later ones 0.
      // When both limits are set, the smaller result wins.
      auto limit = [&](int64_t budget) {
        take = size_t(std::clamp<int64_t>(budget, 0, int64_t(take)));
      };
      if (f->opts_.accept_bytes >= 0) limit(f->opts_.accept_bytes - file.accepted);
      if (f->opts_.max_per_write >= 0) limit(f->opts_.max_per_write - file.accepted_now);
      file.accepted += int64_t(take);
      file.accepted_now += int64_t(take);
      f->lastWrite_.insert(f->lastWrite_.end(), buf, buf + take);
      // A size of 0 means no format was set on this file, so nothing counts as a frame. Requiring
      // take > 0 keeps a fully refused piece that follows a complete frame from counting it again.
      if (file.sizeimage != 0 && take > 0 && f->lastWrite_.size() == file.sizeimage) {
        f->frames_++;
        complete = true;
        file.producer = true;
        f->streaming_ = true;
      }
    }
    // Only this thread changes lastWrite_, so reading it here without the lock is safe.
    if (complete && f->opts_.on_frame) f->opts_.on_frame(f->lastWrite_);
    if (complete) f->cv_.notify_all();
    // The reply comes after on_frame, so the writer stays blocked in write() until the callback
    // returns. A take below size shows up there as a short write.
    fuse_reply_write(req, take);
  }

  static void ioctl(fuse_req_t req, fuse_ino_t, unsigned int cmd, void*, fuse_file_info* fi,
                    unsigned flags, const void* in, size_t in_size, size_t out_size) {
    FakeV4l2* f = self(req);
    // A 32-bit caller may lay out these structs differently from the ones used here, so its
    // requests are refused.
    if (flags & FUSE_IOCTL_COMPAT) {
      fuse_reply_err(req, ENOSYS);
      return;
    }
    if (cmd == VIDIOC_QUERYCAP) {
      if (f->opts_.querycap_errno != 0) {
        fuse_reply_err(req, f->opts_.querycap_errno);
        return;
      }
      v4l2_capability cap{};
      std::strncpy(reinterpret_cast<char*>(cap.driver), "fakev4l2", sizeof cap.driver - 1);
      std::strncpy(reinterpret_cast<char*>(cap.card), "Fake V4L2 output", sizeof cap.card - 1);
      std::strncpy(reinterpret_cast<char*>(cap.bus_info), "platform:fakev4l2",
                   sizeof cap.bus_info - 1);
      cap.version = 0x060000;
      uint32_t caps = V4L2_CAP_READWRITE;
      // In this mode the answer depends on streaming_, which the server thread sets on a whole
      // frame and clears when a producer's file is released; the capture and output options are
      // ignored.
      if (f->opts_.caps == FakeCaps::kExclusive) {
        std::lock_guard lock(f->mu_);
        caps |= f->streaming_ ? V4L2_CAP_VIDEO_CAPTURE : V4L2_CAP_VIDEO_OUTPUT;
      } else {
        if (f->opts_.capture) caps |= V4L2_CAP_VIDEO_CAPTURE;
        if (f->opts_.output) caps |= V4L2_CAP_VIDEO_OUTPUT;
      }
      if (!f->opts_.device_caps) {
        cap.capabilities = caps;
      } else if (f->opts_.caps == FakeCaps::kExclusive) {
        cap.device_caps = caps;
        cap.capabilities = caps | V4L2_CAP_DEVICE_CAPS;
      } else {
        cap.device_caps = caps;
        // The whole-driver word claims everything, so only device_caps tells the switches apart.
        cap.capabilities = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE |
                           V4L2_CAP_DEVICE_CAPS;
      }
      fuse_reply_ioctl(req, 0, &cap, std::min(out_size, sizeof cap));
      return;
    }
    if (cmd == VIDIOC_S_FMT) {
      if (f->opts_.sfmt_errno != 0) {
        fuse_reply_err(req, f->opts_.sfmt_errno);
        return;
      }
      if (in_size != sizeof(v4l2_format)) {
        fuse_reply_err(req, EINVAL);
        return;
      }
      v4l2_format fmt;
      std::memcpy(&fmt, in, sizeof fmt);
      {
        std::lock_guard lock(f->mu_);
        // Stored before the width is changed below, so LastFormat() returns the request and not
        // the answer.
        f->lastFormat_ = fmt;
        f->formatsSet_++;
      }
      // Signed 64-bit arithmetic lets the delta be negative. Asking for 640x480 with a delta of 16
      // gives width 656, 1312 bytes per line and an image size of 629760. Two bytes per pixel are
      // assumed whatever pixel format was requested.
      fmt.fmt.pix.width = uint32_t(int64_t(fmt.fmt.pix.width) + f->opts_.sfmt_width_delta);
      fmt.fmt.pix.bytesperline = fmt.fmt.pix.width * 2;
      fmt.fmt.pix.sizeimage = fmt.fmt.pix.bytesperline * fmt.fmt.pix.height;
      {
        std::lock_guard lock(f->mu_);
        // Kept per open file and set before the reply, so the first write after the ioctl is
        // already measured against the answered size.
        f->files_[fi->fh].sizeimage = fmt.fmt.pix.sizeimage;
      }
      fuse_reply_ioctl(req, 0, &fmt, std::min(out_size, sizeof fmt));
      return;
    }
    // ENOTTY is the usual errno for an ioctl that a device does not implement.
    fuse_reply_err(req, ENOTTY);
  }

  // Lists the one device, so that a shell or a glob in the mount directory finds it.
  static void readdir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info*) {
    if (ino != FUSE_ROOT_ID) {
      fuse_reply_err(req, ENOTDIR);
      return;
    }
    char buf[512];
    size_t used = 0;
    const std::pair<const char*, fuse_ino_t> entries[] = {
        {".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}, {kDevName, kDevIno}};
    // Each entry carries the offset of the one after it, which the kernel passes back to continue.
    // An offset of 2 resumes at the device; 3 skips the loop, and the empty reply marks the end of
    // the directory.
    for (off_t i = off; i < off_t(std::size(entries)); i++) {
      struct stat st = AttrOf(entries[i].second);
      const size_t n = fuse_add_direntry(req, buf + used, std::min(size, sizeof buf) - used,
                                         entries[i].first, &st, i + 1);
      // fuse_add_direntry returns the space an entry needs even when it did not fit and was not
      // written, so the size is checked before used advances.
      if (used + n > std::min(size, sizeof buf)) break;
      used += n;
    }
    fuse_reply_buf(req, buf, used);
  }

  // Sent on each close() of a descriptor, so possibly several times per open with duplicated
  // descriptors; the state is therefore dropped in release, which comes once.
  static void flush(fuse_req_t req, fuse_ino_t, fuse_file_info*) { fuse_reply_err(req, 0); }

  static void release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    FakeV4l2* f = self(req);
    {
      std::lock_guard lock(f->mu_);
      // The producer gone, an exclusive-caps device is an output again.
      if (f->files_[fi->fh].producer) f->streaming_ = false;
      // The format and the accepted byte count go with the entry, so a file opened again starts
      // with a full accept_bytes budget.
      f->files_.erase(fi->fh);
    }
    f->cv_.notify_all();
    fuse_reply_err(req, 0);
  }
};

// path_ is built from the member dir_, not the parameter, which has been moved from by then. This
// relies on dir_ being declared before path_.
FakeV4l2::FakeV4l2(FakeV4l2Options opts, std::string dir, bool own_dir)
    : opts_(std::move(opts)),
      dir_(std::move(dir)),
      path_(dir_ + "/" + kDevName),
      ownDir_(own_dir) {}

base::Result<std::unique_ptr<FakeV4l2>> FakeV4l2::Start(FakeV4l2Options opts,
                                                        std::string mount_dir) {
  bool own_dir = false;
  if (mount_dir.empty()) {
    char tmpl[] = "/tmp/fakev4l2-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return base::Error::Sys(errno, "mkdtemp");
    mount_dir = tmpl;
    own_dir = true;
  }
  // From here on the destructor undoes whatever was done.
  std::unique_ptr<FakeV4l2> f(new FakeV4l2(std::move(opts), std::move(mount_dir), own_dir));

  f->stop_ = base::UniqueFd(eventfd(0, EFD_CLOEXEC));
  if (!f->stop_.valid()) return base::Error::Sys(errno, "eventfd");

  static const fuse_lowlevel_ops kOps = [] {
    fuse_lowlevel_ops o{};
    o.lookup = FakeV4l2Ops::lookup;
    o.getattr = FakeV4l2Ops::getattr;
    o.open = FakeV4l2Ops::open;
    o.write = FakeV4l2Ops::write;
    o.ioctl = FakeV4l2Ops::ioctl;
    o.readdir = FakeV4l2Ops::readdir;
    o.flush = FakeV4l2Ops::flush;
    o.release = FakeV4l2Ops::release;
    return o;
  }();
  char arg0[] = "fakev4l2";
  char* argv[] = {arg0, nullptr};
  fuse_args args = FUSE_ARGS_INIT(1, argv);
  f->se_ = fuse_session_new(&args, &kOps, sizeof kOps, f.get());
  fuse_opt_free_args(&args);  // option parsing may have copied argv
  if (f->se_ == nullptr) return base::Error("fakev4l2: fuse_session_new failed");
  if (fuse_session_mount(f->se_, f->dir_.c_str()) != 0) {
    return base::Error("fakev4l2: cannot mount " + f->dir_ + " (needs root and /dev/fuse)");
  }
  f->mounted_ = true;
  f->server_ = std::jthread([p = f.get()] { p->serve(); });
  f->StartWatchdog();  // it looks at the mount, which only the server thread can answer
  return f;
}

void FakeV4l2::StartWatchdog() {
  // The kernel's control files for FUSE connections; mounting them again only says EBUSY.
  ::mount("fusectl", "/sys/fs/fuse/connections", "fusectl", 0, nullptr);
  struct stat st {};
  if (::stat(dir_.c_str(), &st) != 0) return;
  // Prepared before the fork: the child of a process with threads may only make plain calls.
  const std::string abort_path =
      "/sys/fs/fuse/connections/" + std::to_string(minor(st.st_dev)) + "/abort";
  const char* dir = dir_.c_str();
  const pid_t parent = ::getpid();
  sigset_t wake, old;
  sigemptyset(&wake);
  sigaddset(&wake, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &wake, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The signal comes when the thread that made this child ends: in an ordinary run the
    // destructor kills the child first, so it means the process is going down. A group of its
    // own keeps it out of a kill aimed at the test's group (a time limit's), which it must
    // outlive to do its work.
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGUSR2);
    if (::getppid() == parent) {
      int sig = 0;
      while (sigwait(&wake, &sig) != 0) {
      }
    }
    const int fd = ::open(abort_path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      (void)!::write(fd, "1", 1);
      ::close(fd);
    }
    ::umount2(dir, MNT_DETACH);  // an aborted mount would stay behind, answering nothing
    ::_exit(0);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid > 0) watchdog_ = pid;
}

void FakeV4l2::serve() {
  // Starts empty; libfuse allocates the memory on the first receive and reuses it in later rounds,
  // so it is freed once, after the loop.
  fuse_buf buf{};
  const int fuse_fd = fuse_session_fd(se_);
  for (;;) {
    pollfd fds[2] = {{fuse_fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    // A killed opener gives no sign to a FUSE server (the kernel sends one interrupt per
    // request, and an ordinary signal may have used it up), so held opens are looked at often.
    bool holding_opens = false;
    {
      std::lock_guard lock(mu_);
      holding_opens = !held_opens_.empty();
    }
    // Wakes every 50 ms only while opens are held; otherwise it sleeps until a request or the stop
    // event arrives.
    const int r_poll = poll(fds, 2, holding_opens ? 50 : -1);
    if (holding_opens) AnswerKilledOpens();
    if (r_poll == 0) continue;
    if (r_poll < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the FUSE descriptor, so a stop wins even when requests are waiting.
    if (fds[1].revents != 0) break;
    const int r = fuse_session_receive_buf(se_, &buf);
    if (r == -EINTR || r == -EAGAIN) continue;
    if (r <= 0) break;  // unmounted from outside, or the connection was aborted
    fuse_session_process_buf(se_, &buf);
    AnswerInterrupted();
  }
  std::free(buf.mem);
}

// Whether the thread has SIGKILL pending, as every thread of a process that is ending has.
static bool BeingKilled(pid_t tid) {
  std::ifstream status("/proc/" + std::to_string(tid) + "/status");
  std::string line;
  // The status file shows pending signals as a hex mask with signal n at bit n - 1. SIGKILL is 9,
  // so the bit is 0x100.
  constexpr unsigned long long kKill = 1ULL << (SIGKILL - 1);
  while (std::getline(status, line)) {
    // SigPnd covers this thread and ShdPnd the whole process; a kill may be pending in either.
    // Both labels are 7 characters long, which is where the number is cut off.
    if (line.rfind("SigPnd:", 0) == 0 || line.rfind("ShdPnd:", 0) == 0) {
      if (std::stoull(line.substr(7), nullptr, 16) & kKill) return true;
    }
  }
  return !status.is_open() && errno == ENOENT;  // gone already
}

// Requests leave held_opens_ before they are answered. A reply frees the request, so one left in
// the list would be answered again by the destructor.
void FakeV4l2::AnswerKilledOpens() {
  std::vector<fuse_req*> answer;
  {
    std::lock_guard lock(mu_);
    for (auto it = held_opens_.begin(); it != held_opens_.end();) {
      if (BeingKilled(fuse_req_ctx(*it)->pid)) {
        answer.push_back(*it);
        it = held_opens_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (fuse_req* req : answer) fuse_reply_err(req, EINTR);
}

void FakeV4l2::AnswerInterrupted() {
  for (fuse_req* req : interrupted_) {
    {
      std::lock_guard lock(mu_);
      auto it = std::find(held_.begin(), held_.end(), req);
      if (it == held_.end()) continue;  // answered already
      held_.erase(it);
      // Counted before the reply, so a writer that sees EINTR already finds itself in
      // Interrupted().
      interruptedCount_++;
    }
    cv_.notify_all();
    fuse_reply_err(req, EINTR);
  }
  interrupted_.clear();
}

FakeV4l2::~FakeV4l2() {
  if (watchdog_ > 0) {
    ::kill(watchdog_, SIGKILL);
    ::waitpid(watchdog_, nullptr, 0);
  }
  if (server_.joinable()) {
    const uint64_t one = 1;
    if (::write(stop_.get(), &one, sizeof one) < 0) {
      // Cannot happen for an eventfd below its limit; joining would then hang, so say why.
      std::perror("fakev4l2: eventfd write");
    }
    server_.join();
  }
  // With the server stopped, nothing else answers the held writes; a writer still waiting in
  // one gets an error instead of the unmount's abort.
  for (fuse_req* req : held_) fuse_reply_err(req, EIO);
  held_.clear();
  for (fuse_req* req : held_opens_) fuse_reply_err(req, EIO);
  held_opens_.clear();
  if (se_ != nullptr) {
    // Unmounting with the server stopped cannot deadlock: libfuse closes the device first.
    if (mounted_) fuse_session_unmount(se_);
    fuse_session_destroy(se_);
  }
  if (ownDir_) ::rmdir(dir_.c_str());
}

uint64_t FakeV4l2::Writes() const {
  std::lock_guard lock(mu_);
  return writes_;
}

uint64_t FakeV4l2::Frames() const {
  std::lock_guard lock(mu_);
  return frames_;
}

bool FakeV4l2::WaitFrames(uint64_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is tested before waiting, so frames that arrived before the call count and n = 0
  // returns true at once.
  return cv_.wait_for(lock, timeout, [&] { return frames_ >= n; });
}

std::vector<uint8_t> FakeV4l2::LastWrite() const {
  std::lock_guard lock(mu_);
  // Returns a copy made under the lock, so later writes do not change what the caller holds.
  return lastWrite_;
}

std::optional<v4l2_format> FakeV4l2::LastFormat() const {
  std::lock_guard lock(mu_);
  // Empty until the first format request gets past the errno and size checks.
  return lastFormat_;
}

uint64_t FakeV4l2::Opens() const {
  std::lock_guard lock(mu_);
  return opens_;
}

uint64_t FakeV4l2::FormatsSet() const {
  std::lock_guard lock(mu_);
  return formatsSet_;
}

uint64_t FakeV4l2::Stalled() const {
  std::lock_guard lock(mu_);
  // Counts held writes only; opens held by stall_open are not included.
  return held_.size();
}

bool FakeV4l2::WaitStalled(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return !held_.empty(); });
}

uint64_t FakeV4l2::Interrupted() const {
  std::lock_guard lock(mu_);
  return interruptedCount_;
}

int FakeV4l2::LastOpenFlags() const {
  std::lock_guard lock(mu_);
  return lastOpenFlags_;
}

bool FakeV4l2::WaitAllClosed(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Also true when nothing has been opened yet, so call it after the open whose release is
  // awaited.
  return cv_.wait_for(lock, timeout, [&] { return files_.empty(); });
}

}  // namespace corvane::testing
