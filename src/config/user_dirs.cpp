/*
 * Works out the pictures folder in three steps: find the home folder, read the start of
 * user-dirs.dirs, and take the value from its text. When the file cannot be opened or no line
 * yields a value, the result is the home folder plus "/Pictures". Only HomeDir and PicturesDir
 * look at the process or the disk; the other functions depend on their arguments alone.
 */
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

// The value of one `XDG_PICTURES_DIR="..."` line, or empty when the line is something else.
std::string ParseLine(std::string_view line, const std::string& home) {
  constexpr std::string_view kKey = "XDG_PICTURES_DIR";
  line = TrimLeft(line);
  if (!line.starts_with(kKey)) return {};
  line = TrimLeft(line.substr(kKey.size()));
  if (!line.starts_with('=')) return {};
  line = TrimLeft(line.substr(1));
  if (!line.starts_with('"')) return {};
  line.remove_prefix(1);
  std::string out;
  constexpr std::string_view kHome = "$HOME";
  // The character after $HOME must end the name, so "$HOMEWORK/x" is refused rather than read as
  // the home folder. With home "/home/u", "$HOME/Pictures" starts out as "/home/u" and the loop
  // below appends "/Pictures".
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
    // An escaped quote is taken here, after the test for the closing one, so it joins the value
    // instead of ending it.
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
  std::string dir;
  while (!user_dirs.empty()) {
    size_t nl = user_dirs.find('\n');
    std::string_view line = user_dirs.substr(0, nl);
    // The last line may lack a newline; npos + 1 would wrap to 0, remove nothing and loop for
    // ever.
    user_dirs.remove_prefix(nl == std::string_view::npos ? user_dirs.size() : nl + 1);
    // The file is read as a shell would: a later line wins.
    if (std::string v = ParseLine(line, home); !v.empty()) dir = std::move(v);
  }
  return dir;
}

std::string UserDirsPath(const char* xdg_config_home, const std::string& home) {
  if (xdg_config_home != nullptr && xdg_config_home[0] == '/') {
    return std::string(xdg_config_home) + "/user-dirs.dirs";
  }
  return home + "/.config/user-dirs.dirs";
}

base::Result<std::string> PicturesDir() {
  std::string home = HomeDir();
  if (home.empty()) return base::Error("config: no home folder");
  std::ifstream in(UserDirsPath(std::getenv("XDG_CONFIG_HOME"), home), std::ios::binary);
  if (in) {
    std::string text(static_cast<size_t>(kUserDirsLimit), '\0');
    in.read(text.data(), kUserDirsLimit);
    // A file shorter than the limit sets the stream's fail state, yet gcount still tells how much
    // arrived. A value cut off at the limit has no closing quote, so ParseLine drops it.
    text.resize(static_cast<size_t>(in.gcount()));
    if (std::string dir = PicturesDirFromUserDirs(text, home); !dir.empty()) return dir;
  }
  return home + "/Pictures";
}

}  // namespace corvane::config
