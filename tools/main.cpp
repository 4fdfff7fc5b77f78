// corvane-send: a test and demo sender. Serves the packet stream on a TCP port to every client
// that connects and announces itself by multicast when asked; fault modes make the misbehaving
// peers the viewer must survive. The main thread reads the command line, accepts clients and
// waits for SIGINT/SIGTERM, the end of the frames or the end of --duration; then it takes the
// server down and the announcements with it.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.h"
#include "base/log.h"
#include "base/version.h"
#include "tools/announcer.h"
#include "tools/options.h"
#include "tools/server.h"

namespace corvane::tools {
namespace {

using Clock = std::chrono::steady_clock;

int Main(int argc, char** argv) {
  CommandLine cl = ParseCommandLine(std::vector<std::string>(argv + 1, argv + argc));
  switch (cl.outcome) {
    case base::FlagSet::Outcome::kOk:
      break;
    case base::FlagSet::Outcome::kHelp:
      std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
      return 0;
    case base::FlagSet::Outcome::kError:
      std::fprintf(stderr, "corvane-send: %s\n%.*s", cl.error.c_str(),
                   static_cast<int>(kUsage.size()), kUsage.data());
      return 2;
  }
  if (cl.version) {
    const std::string line = "corvane-send " + std::string(base::Version()) + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    return 0;
  }
  const Options& opt = cl.options;

  // Signals arrive through a descriptor on the main thread; every thread started later
  // inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);
  base::UniqueFd sigfd(signalfd(-1, &set, SFD_CLOEXEC));

  base::Result<std::unique_ptr<Server>> created = Server::Create(opt);
  if (!created.ok()) {
    base::Logf("corvane-send: %s", created.error().text().c_str());
    return 1;
  }
  Server& server = **created;
  base::Log(server.Describe());
  server.Start();
  std::optional<Announcer> announcer;
  if (opt.announce) {
    announcer.emplace(AnnouncementBody(opt, server.port()), opt.announce_if, opt.announce_interval);
  }

  const auto deadline = opt.duration ? Clock::now() + *opt.duration : Clock::time_point::max();
  bool drain = true;
  for (;;) {
    int timeout = -1;
    if (opt.duration) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) break;
      timeout = static_cast<int>(std::min<int64_t>(left, INT32_MAX));
    }
    pollfd p[3] = {{server.listen_fd(), POLLIN, 0},
                   {sigfd.get(), POLLIN, 0},
                   {server.finished_fd(), POLLIN, 0}};
    int n = poll(p, 3, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (p[1].revents != 0) {
      signalfd_siginfo si{};
      [[maybe_unused]] ssize_t r = read(sigfd.get(), &si, sizeof si);
      base::Logf("corvane-send: %s, stopping", strsignal(static_cast<int>(si.ssi_signo)));
      drain = false;
      break;
    }
    if (p[2].revents != 0) {
      base::Log("corvane-send: all frames sent, stopping");
      break;
    }
    if (p[0].revents != 0) server.Accept();
  }
  // The announcements go on while the last packets drain, as a sender does until it is gone.
  server.Stop(drain);
  return 0;
}

}  // namespace
}  // namespace corvane::tools

int main(int argc, char** argv) { return corvane::tools::Main(argc, argv); }
