#include "config/user_dirs.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace corvane::config {

namespace {

// A user-dirs.dirs file is a few hundred bytes; a bigger one is not read whole.
constexpr std::streamsize kUserDirsLimit = 64 * 1024;

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The value of one `KEY="..."` line, or empty when the line is something else.
std::string ParseLine(std::string_view line, std::string_view key, const std::string& home) {
  line = TrimLeft(line);
  if (!line.starts_with(key)) return {};
  line = TrimLeft(line.substr(key.size()));
  if (!line.starts_with('=')) return {};
  line = TrimLeft(line.substr(1));
  if (!line.starts_with('"')) return {};
  line.remove_prefix(1);
  std::string out;
  constexpr std::string_view kHome = "$HOME";
  if (line.starts_with(kHome) &&
      (line.size() == kHome.size() || line[kHome.size()] == '/' || line[kHome.size()] == '"')) {
    out = home;
    line.remove_prefix(kHome.size());
  } else if (!line.starts_with('/')) {
    return {};  // relative paths and other variables are not the file's form
  }
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    if (c == '"') return out;
    if (c == '\\' && i + 1 < line.size()) c = line[++i];
    out.push_back(c);
  }
  return {};  // no closing quote
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  // sysconf returns -1 when the system states no size, hence the fallback.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    return found->pw_dir;
  }
  return {};
}

}  // namespace

std::string PicturesDirFromUserDirs(std::string_view user_dirs, const std::string& home) {
  return UserDirFromUserDirs(user_dirs, "XDG_PICTURES_DIR", home);
}

std::string UserDirFromUserDirs(std::string_view user_dirs, std::string_view key,
                                const std::string& home) {
  std::string dir;
  while (!user_dirs.empty()) {
    size_t nl = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, nl);
    user_dirs.remove_prefix(nl == std::string_view::npos ? user_dirs.size() : nl + 1);
    // The file is read as a shell would: a later line wins.
    if (std::string v = ParseLine(line, key, home); !v.empty()) dir = std::move(v);
  }
  return dir;
}

std::string UserDirsPath(const char* xdg_config_home, const std::string& home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    return std::string(xdg_config_home) + "/user-dirs.dirs";
  }
  return home + "/.config/user-dirs.dirs";
}

namespace {

// The folder `key` names in this process's user-dirs.dirs, else `fallback` in the home folder.
base::Result<std::string> UserDir(std::string_view key, const char* fallback) {
  std::string home = HomeDir();
  if (home.empty()) return base::Error("config: no home folder");
  std::ifstream in(UserDirsPath(std::getenv("XDG_CONFIG_HOME"), home), std::ios::binary);
  if (in) {
    std::string text(static_cast<size_t>(kUserDirsLimit), '\0');
    in.read(text.data(), kUserDirsLimit);
    text.resize(static_cast<size_t>(in.gcount()));
    if (std::string dir = UserDirFromUserDirs(text, key, home); !dir.empty()) return dir;
  }
  return home + "/" + fallback;
}

}  // namespace

base::Result<std::string> PicturesDir() { return UserDir("XDG_PICTURES_DIR", "Pictures"); }

base::Result<std::string> VideosDir() { return UserDir("XDG_VIDEOS_DIR", "Videos"); }

}  // namespace corvane::config
