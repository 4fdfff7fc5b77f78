/*
 * Runs a helper program without a shell and collects its standard output and error, mixed in one
 * string. FindProgram turns the name into a path, then RunCommand spawns it and reads a pipe until
 * end of file, the deadline or the size cap. Once the spawn has succeeded, control always reaches
 * waitpid, so the child is reaped however the reading ended.
 */
#include "doctor/command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/fd.h"
#include "doctor/system.h"

extern char** environ;

namespace corvane::doctor {

std::string FindProgram(const std::string& name) {
  if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0 ? name : "";
  const char* env = std::getenv("PATH");
  std::string path = env ? env : "/usr/bin:/bin";
  // Added last, so the caller's own PATH wins and the system tools are still found when it omits
  // these folders.
  path += ":/usr/sbin:/sbin";
  for (const std::string& dir : Split(path, ':')) {
    if (dir.empty()) continue;
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
  }
  return "";
}

base::Result<CommandOutput> RunCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit, size_t max_bytes) {
  if (argv.empty()) return base::Error("doctor: empty command");
  const std::string prog = FindProgram(argv[0]);
  if (prog.empty()) return base::Error(argv[0] + ": not found");

  int fds[2];
  // Close-on-exec keeps the original pipe ends out of the new program; the copies made by dup2 as
  // 1 and 2 stay open there.
  if (pipe2(fds, O_CLOEXEC) != 0) return base::Error::Sys(errno, "pipe");
  base::UniqueFd rd(fds[0]), wr(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 1);
  posix_spawn_file_actions_adddup2(&actions, wr.get(), 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int err = posix_spawn(&pid, prog.c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (err != 0) return base::Error::Sys(err, prog);
  wr.Reset();  // the child holds the only write end now: its exit ends our reads

  CommandOutput out;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[8192];
  for (;;) {
    // Worked out afresh on each pass, so neither signals nor a trickle of output extend the
    // deadline. Less than 1 ms left rounds down to 0 and counts as timed out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      out.timed_out = true;
      break;
    }
    pollfd p{rd.get(), POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      out.timed_out = r == 0;
      break;
    }
    ssize_t n = read(rd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The subtraction cannot wrap, as the loop ends once the cap is reached. With a cap of 10000
    // and two full reads, 8192 bytes are kept, then 1808.
    size_t keep = std::min(static_cast<size_t>(n), max_bytes - out.output.size());
    out.output.append(buf, keep);
    if (out.output.size() >= max_bytes) break;  // enough: the rest is not read
  }
  rd.Reset();
  // Comes before waitpid, which would otherwise wait for as long as the child cares to run. The
  // pid is still ours, since an unreaped child's number is not reused.
  if (out.timed_out || out.output.size() >= max_bytes) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // Death by a signal gives -1, including the SIGKILL above.
  out.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return out;
}

}  // namespace corvane::doctor
