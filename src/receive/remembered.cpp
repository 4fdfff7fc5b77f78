/*
 * Keeps a table of senders in memory under one mutex and mirrors it to a JSON file from a
 * background thread. The constructor loads the file, and Remember updates the table at once,
 * counts the change and wakes the writer. The writer copies the table, folds in what the file
 * holds by then, replaces the file through a temporary one and brings the result back into the
 * table. Two counters tie this together: changes_ moves with each accepted Remember and written_
 * follows after each write attempt, so Flush and the destructor can tell whether anything is
 * pending.
 */
#include "receive/remembered.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string_view>

#include "base/fd.h"
#include "base/log.h"
#include "base/quote.h"
#include "receive/discover.h"

namespace corvane::receive {
namespace {

// Bounds warned_ for the whole run; once it is full, FirstWarning answers false even for a new
// pair.
constexpr size_t kMaxWarnings = 1024;

// Cuts s to at most n bytes without splitting a UTF-8 sequence.
std::string Cut(std::string s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  // If s[n] is a continuation byte, the cut would fall inside a character, so n has moved back to
  // its lead byte. "aé" is 61 C3 A9: cut to 2, s[2] is A9, n drops to 1 and "a" is left.
  s.resize(n);
  return s;
}

// The kind of error matters to the constructor: a failed system call leaves the file alone, while
// kInvalidData (not a regular file, too large) lets it be replaced.
base::Result<std::string> ReadSmallFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO at this path would hang until someone opened its other end;
  // this way the open returns and the S_ISREG test refuses it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return base::Error::Sys(errno, "open " + path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::Error::Sys(errno, "stat " + path);
  if (!S_ISREG(st.st_mode)) return base::Error(base::ErrorCode::kInvalidData, "not a regular file");
  std::string data;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::Sys(errno, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // Tested after each chunk, so a huge file costs at most the limit plus one 16 KiB buffer.
    if (data.size() > kMaxFileBytes) {
      return base::Error(base::ErrorCode::kInvalidData, "larger than 256 KiB");
    }
  }
  return data;
}

bool WriteAll(int fd, const std::string& s) {
  for (size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

// mkdir -p for the folder of path, private to the user as the state folder should be.
void MakeParents(const std::string& path) {
  // The search starts at 1 to pass over a leading slash: "/a/b/f" makes "/a" and "/a/b", never
  // "f". Results are ignored because a folder usually exists already; a real failure shows when
  // the temporary file is opened.
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    ::mkdir(path.substr(0, slash).c_str(), 0700);
  }
}

base::Status WriteAtomically(const std::string& path, const std::string& text) {
  MakeParents(path);
  // The temporary file sits beside the target because rename cannot cross file systems, and the
  // process id keeps two running processes from writing into the same one.
  const std::string tmp = path + "." + std::to_string(::getpid()) + ".tmp";
  base::UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::Error::Sys(errno, "open " + tmp);
  // The data reaches the disk before the name does, so a crash or a power cut at any moment
  // leaves either the old file or the new one, never a cut one.
  if (!WriteAll(fd.get(), text) || ::fsync(fd.get()) != 0) {
    // The error is built before unlink, which may change errno.
    base::Error e = base::Error::Sys(errno, "write " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  fd.Reset();
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    base::Error e = base::Error::Sys(errno, "rename " + tmp);
    ::unlink(tmp.c_str());
    return e;
  }
  // The rename itself is durable only once the folder is synced. A bare file name has no slash, so
  // rfind + 1 wraps to 0, dir is empty and "." is opened.
  const std::string dir = path.substr(0, path.rfind('/') + 1);
  base::UniqueFd d(::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.valid()) ::fsync(d.get());
  return base::Ok();
}

// Temporary files of writers that were killed before their rename ("senders.json.PID.tmp" of
// a PID no longer running) would otherwise stay for ever; a running writer's are left alone.
void RemoveStaleTemporaries(const std::string& path) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  const std::string base = path.substr(slash + 1) + ".";
  struct Closer {
    void operator()(DIR* p) const { closedir(p); }
  };
  std::unique_ptr<DIR, Closer> d(opendir(dir.c_str()));
  if (!d) return;
  while (const dirent* e = readdir(d.get())) {
    std::string_view n(e->d_name);
    if (!n.starts_with(base) || !n.ends_with(".tmp")) continue;
    // The 4 is the length of ".tmp". For "senders.json.tmp" the dot is shared by both tests and
    // the length wraps to a huge value; substr then yields "tmp", which the digit test refuses.
    std::string_view pid = n.substr(base.size(), n.size() - base.size() - 4);
    // At most nine digits keeps the number within stol and a 32-bit pid_t.
    if (pid.empty() || pid.size() > 9 || pid.find_first_not_of("0123456789") != pid.npos) continue;
    const pid_t p = static_cast<pid_t>(std::stol(std::string(pid)));
    // Signal 0 only probes. ESRCH means no such process; EPERM means it runs under another user,
    // so its file stays.
    if (::kill(p, 0) != 0 && errno == ESRCH) ::unlink((dir + "/" + std::string(n)).c_str());
  }
}

// Merges e into entries (by name), keeping them most recent first and within the bound.
void Put(std::vector<RememberedSender>* entries, RememberedSender e) {
  auto it = std::find_if(entries->begin(), entries->end(),
                         [&](const RememberedSender& o) { return o.name == e.name; });
  if (it != entries->end()) {
    // The other fields come from e, but the earliest first_seen survives, so moving to a new
    // address does not reset it.
    e.first_seen = std::min(it->first_seen, e.first_seen);
    entries->erase(it);
  }
  // Inserted in front before a stable sort, so e comes first among entries with an equal
  // last_seen, and the resize below drops the oldest.
  entries->insert(entries->begin(), std::move(e));
  std::stable_sort(entries->begin(), entries->end(),
                   [](const RememberedSender& a, const RememberedSender& b) {
                     return a.last_seen > b.last_seen;
                   });
  if (entries->size() > kMaxRemembered) entries->resize(kMaxRemembered);
}

}  // namespace

media::Sender RememberedSender::ToSender() const {
  media::Sender s;
  s.name = name;
  s.address = address;
  s.port = port;
  s.version = version;
  s.remembered_only = true;
  return s;
}

std::string DefaultMemoryPath() {
  const char* state = std::getenv("XDG_STATE_HOME");
  // A relative or empty value is passed over, so the file never depends on the working directory.
  if (state != nullptr && state[0] == '/') return std::string(state) + "/corvane/senders.json";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') {
    return std::string(home) + "/.local/state/corvane/senders.json";
  }
  return "";
}

std::string EncodeMemory(const std::vector<RememberedSender>& entries) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const RememberedSender& e : entries) {
    nlohmann::ordered_json j;
    j["name"] = e.name;
    j["address"] = e.address;
    j["port"] = e.port;
    j["version"] = e.version;
    j["first_seen"] = e.first_seen;
    j["last_seen"] = e.last_seen;
    list.push_back(std::move(j));
  }
  nlohmann::ordered_json doc;
  doc["senders"] = std::move(list);
  // With the replace handler, a name that is not valid UTF-8 gets replacement characters; the
  // default handler would throw.
  return doc.dump(1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

base::Result<std::vector<RememberedSender>> DecodeMemory(const std::string& text) {
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return base::Error(base::ErrorCode::kInvalidData, "not JSON");
  if (!doc.is_object() || !doc.contains("senders") || !doc["senders"].is_array()) {
    return base::Error(base::ErrorCode::kInvalidData, "no \"senders\" list");
  }
  std::vector<RememberedSender> out;
  for (const auto& j : doc["senders"]) {
    if (!j.is_object()) return base::Error(base::ErrorCode::kInvalidData, "an entry is no object");
    // A missing field or one of the wrong type reads as empty or 0 instead of failing the file;
    // for an address or a port that makes the check below skip the entry.
    auto str = [&](const char* k) {
      return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
    };
    auto num = [&](const char* k) -> int64_t {
      return j.contains(k) && j[k].is_number_integer() ? j[k].get<int64_t>() : 0;
    };
    RememberedSender e;
    e.name = Cut(str("name"), kMaxNameBytes);
    e.address = str("address");
    e.port = num("port");
    e.version = Cut(str("version"), kMaxVersionBytes);
    e.first_seen = num("first_seen");
    e.last_seen = num("last_seen");
    // Entries no announcement could have made are skipped, not believed.
    if (e.address.empty() || e.address.size() > kMaxAddressBytes || e.port < 1 || e.port > 65535) {
      continue;
    }
    // Going through Put restores order, bound and unique names whatever the file's order; of two
    // entries with one name, the later in the file stays.
    Put(&out, std::move(e));
  }
  return out;
}

SenderMemory::SenderMemory(std::string path, bool repair) : path_(std::move(path)) {
  if (path_.empty()) return;
  if (repair) RemoveStaleTemporaries(path_);
  base::Result<std::string> text = ReadSmallFile(path_);
  if (!text.ok()) {
    if (text.error().sys_errno() == ENOENT) return;
    // Unreadable for a reason of the system (permissions): left alone, and not written over.
    if (text.error().code() == base::ErrorCode::kSystem) {
      problem_ = text.error().text();
      if (repair) base::Logf("receive: remembered senders: %s", problem_.c_str());
      return;
    }
  }
  // A read error that gets here is kInvalidData, and is handled just like text that does not
  // decode.
  base::Result<std::vector<RememberedSender>> decoded =
      text.ok() ? DecodeMemory(*text) : base::Result<std::vector<RememberedSender>>(text.error());
  if (decoded.ok()) {
    base::MutexLock lock(&mu_);
    entries_ = std::move(*decoded);
    return;
  }
  if (!repair) {
    problem_ = decoded.error().text();
    return;
  }
  base::Status st = WriteAtomically(path_, EncodeMemory({}));
  base::Logf("receive: remembered senders: %s unreadable (%s); %s", base::Quote(path_).c_str(),
             decoded.error().text().c_str(),
             st.ok() ? "replaced by an empty list" : st.error().text().c_str());
}

std::vector<RememberedSender> SenderMemory::List() const {
  base::MutexLock lock(&mu_);
  return entries_;
}

std::optional<RememberedSender> SenderMemory::Find(const std::string& name) const {
  base::MutexLock lock(&mu_);
  for (const RememberedSender& e : entries_) {
    if (e.name == name) return e;
  }
  return std::nullopt;
}

// request_stop runs WriterTask's stop callback on this thread, and that takes mu_, so mu_ must not
// be held here.
SenderMemory::~SenderMemory() {
  writer_.request_stop();
  if (writer_.joinable()) writer_.join();
}

void SenderMemory::Remember(const media::Sender& s, int64_t now_unix) {
  RememberedSender e;
  e.name = Cut(s.name, kMaxNameBytes);
  e.address = s.address;
  e.port = s.port;
  e.version = Cut(s.version, kMaxVersionBytes);
  e.first_seen = now_unix;
  e.last_seen = now_unix;
  // An overlong address is refused, not cut like a name: a shortened one would point somewhere
  // else.
  if (e.address.empty() || e.address.size() > kMaxAddressBytes) return;
  base::MutexLock lock(&mu_);
  Put(&entries_, std::move(e));
  ++changes_;
  if (path_.empty()) {
    // With no file there is nothing to wait for, so Flush returns at once.
    written_ = changes_;
    return;
  }
  // Tested under mu_, so concurrent first calls start one writer.
  if (!writer_.joinable()) {
    writer_ = std::jthread([this](std::stop_token stop) { WriterTask(stop); });
  }
  // The writer and Flush callers wait on the same condition, so waking just one could wake the
  // wrong one.
  cv_.notify_all();
}

void SenderMemory::Flush() {
  base::MutexLock lock(&mu_);
  while (written_ != changes_) cv_.wait(mu_);
}

void SenderMemory::WriterTask(const std::stop_token& stop) {
  // Taken under the lock, so that the writer is either before its test or already waiting.
  std::stop_callback wake(stop, [this] {
    base::MutexLock lock(&mu_);
    cv_.notify_all();
  });
  for (;;) {
    {
      // The lock ends with this block because WriteOnce takes it again. Changes made during a
      // write are gathered into the next one.
      base::MutexLock lock(&mu_);
      while (written_ == changes_ && !stop.stop_requested()) cv_.wait(mu_);
      // A stop still writes what is pending: the last stream's sender must not be lost.
      if (written_ == changes_) return;
    }
    WriteOnce();
  }
}

void SenderMemory::WriteOnce() {
  std::vector<RememberedSender> snapshot;
  uint64_t upto = 0;
  {
    base::MutexLock lock(&mu_);
    snapshot = entries_;
    // If changes_ is 3 here and a Remember makes it 4 during the write, written_ becomes 3 and the
    // writer goes round again.
    upto = changes_;
  }
  // Another corvane may have remembered senders since this one read the file.
  std::vector<RememberedSender> theirs;
  if (base::Result<std::string> text = ReadSmallFile(path_); text.ok()) {
    if (auto decoded = DecodeMemory(*text); decoded.ok()) theirs = std::move(*decoded);
  }
  auto merge = [](std::vector<RememberedSender>* into, const std::vector<RememberedSender>& from) {
    for (const RememberedSender& o : from) {
      auto mine = std::find_if(into->begin(), into->end(),
                               [&](const RememberedSender& x) { return x.name == o.name; });
      // The newer last_seen wins and a tie keeps ours: ours at 100 yields to theirs at 120, ours
      // at 120 stays.
      if (mine == into->end() || mine->last_seen < o.last_seen) Put(into, o);
    }
  };
  merge(&snapshot, theirs);
  base::Status st = WriteAtomically(path_, EncodeMemory(snapshot));
  {
    base::MutexLock lock(&mu_);
    // Merged, not replaced by the snapshot, which would lose a Remember made during the write.
    merge(&entries_, theirs);
    // Advanced after a failed write too, or Flush would wait for ever and the writer would spin;
    // the next Remember brings the next attempt.
    written_ = upto;
  }
  cv_.notify_all();
  if (!st.ok() && !write_failed_) {
    write_failed_ = true;
    base::Logf("receive: remembered senders: %s", st.error().text().c_str());
  }
}

bool SenderMemory::FirstWarning(const std::string& name, const std::string& address) {
  base::MutexLock lock(&mu_);
  if (warned_.size() >= kMaxWarnings) return false;
  // The newline keeps "ab" with "c" apart from "a" with "bc"; second is true only when the pair
  // was not yet in the set.
  return warned_.insert(name + '\n' + address).second;
}

}  // namespace corvane::receive
