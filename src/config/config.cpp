#include "config/config.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "base/cidr.h"
#include "base/duration.h"
#include "base/fd.h"
#include "base/strings.h"

namespace corvane::config {
namespace {

using base::Error;
using Json = nlohmann::json;

// Finds the field a key names: an exact match first, otherwise one that differs only in
// ASCII letter case. Returns -1 for keys that name no field.
int MatchKey(const std::string& key, const std::vector<std::string_view>& names) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == key) return static_cast<int>(i);
  }
  for (size_t i = 0; i < names.size(); ++i) {
    if (base::EqualFoldAscii(names[i], key)) return static_cast<int>(i);
  }
  return -1;
}

enum class Kind { kString, kBool, kInt, kWindow, kStringList };

struct Field {
  std::string_view key;
  Kind kind;
};

const std::vector<std::string_view> kTopKeys = {
    "mode", "device",    "window", "audio",        "sender",        "connect",
    "webcam_size", "no_window", "mic", "record", "record_split", "decode_threads", "allow",
    "av_offset_ms", "low_latency"};
const std::vector<std::string_view> kWindowKeys = {"width", "height", "fullscreen"};

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kString: return "a string";
    case Kind::kBool: return "a boolean";
    case Kind::kInt: return "an integer";
    case Kind::kWindow: return "an object";
    case Kind::kStringList: return "a list of strings";
  }
  return "";
}

// Decodes in document order, so a repeated key takes its last value, and sees the exact
// kind of every number, so 1.0 or 1e3 for an integer field is refused.
constexpr size_t kMaxListItems = 256;

class ConfigSax : public Json::json_sax_t {
 public:
  ConfigSax(Config* cfg, Loaded* loaded) : cfg_(cfg), loaded_(loaded) {}

  std::optional<Error> error;

  bool null() override { return Scalar("null", [] { return true; }); }
  bool boolean(bool v) override {
    return Scalar("boolean", [&] {
      if (target_kind_ != Kind::kBool) return false;
      *bool_target_ = v;
      return true;
    });
  }
  bool number_integer(number_integer_t v) override { return Int(v, true); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Int(0, false);
    }
    return Int(static_cast<int64_t>(v), true);
  }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar("number", [] { return false; });
  }
  bool string(string_t& v) override {
    if (in_list_ && skip_depth_ == 0) {
      // More ranges than any LAN needs; past them the file is not a configuration a person wrote.
      if (list_target_->size() >= kMaxListItems) return TypeError("string");
      list_target_->push_back(v);
      return true;
    }
    return Scalar("string", [&] {
      if (target_kind_ != Kind::kString) return false;
      *string_target_ = v;
      return true;
    });
  }
  bool binary(binary_t&) override { return Scalar("binary", [] { return false; }); }

  bool start_object(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return true;
    if (skip_depth_ > 0) return true;
    if (depth_ == 2 && have_target_ && target_kind_ == Kind::kWindow) {
      in_window_ = true;
      have_target_ = false;
      return true;
    }
    if (!have_target_) {  // an unknown key's object value: skip it whole
      skip_depth_ = depth_;
      return true;
    }
    return TypeError("object");
  }
  bool end_object() override {
    if (skip_depth_ == depth_) skip_depth_ = 0;
    if (depth_ == 2 && in_window_) in_window_ = false;
    --depth_;
    have_target_ = false;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    if (depth_ == 1) return TypeError("array");
    if (skip_depth_ > 0) return true;
    if (depth_ == 2 && have_target_ && target_kind_ == Kind::kStringList && !in_list_) {
      in_list_ = true;
      list_target_->clear();
      return true;
    }
    if (!have_target_) {
      skip_depth_ = depth_;
      return true;
    }
    return TypeError("array");
  }
  bool end_array() override {
    if (skip_depth_ == depth_) skip_depth_ = 0;
    if (in_list_ && depth_ == 2) in_list_ = false;
    --depth_;
    have_target_ = false;
    return true;
  }
  bool key(string_t& k) override {
    if (skip_depth_ > 0) return true;
    have_target_ = false;
    key_ = k;
    if (depth_ == 1) {
      switch (MatchKey(k, kTopKeys)) {
        case 0: SetString(&cfg_->mode); break;
        case 1: SetString(&cfg_->device); break;
        case 2: have_target_ = true, target_kind_ = Kind::kWindow; break;
        case 3: SetBool(&cfg_->audio); break;
        case 4: SetString(&cfg_->sender); break;
        case 5: SetString(&cfg_->connect); break;
        case 6: SetString(&cfg_->webcam_size); break;
        case 7: SetBool(&cfg_->no_window); break;
        case 8: SetBool(&cfg_->mic); break;
        case 9: SetString(&cfg_->record); break;
        case 10: SetString(&cfg_->record_split); break;
        case 11: SetInt(&cfg_->decode_threads); break;
        case 12: SetList(&cfg_->allow); break;
        case 13: SetInt(&cfg_->av_offset_ms); break;
        case 14: SetBool(&cfg_->low_latency); break;
        default:
          Unknown(k);
          break;
      }
    } else if (depth_ == 2 && in_window_) {
      key_ = "window." + k;
      switch (MatchKey(k, kWindowKeys)) {
        case 0: SetInt(&cfg_->window.width); break;
        case 1: SetInt(&cfg_->window.height); break;
        case 2: SetBool(&cfg_->window.fullscreen); break;
        default:
          Unknown(key_);
          break;
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    std::string what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto p = what.find("] "); p != std::string::npos) what = what.substr(p + 2);
    (void)position;
    error = Error("json: " + what);
    return false;
  }

 private:
  // Kept once per name, and only a few: the file may hold thousands.
  void Unknown(const std::string& name) {
    auto& keys = loaded_->unknown_keys;
    if (std::find(keys.begin(), keys.end(), name) != keys.end()) return;
    ++loaded_->unknown_key_count;
    if (keys.size() < kMaxUnknownKeys) keys.push_back(name);
  }

  void SetString(std::string* t) { have_target_ = true, target_kind_ = Kind::kString, string_target_ = t; }
  void SetList(std::vector<std::string>* t) {
    have_target_ = true, target_kind_ = Kind::kStringList, list_target_ = t;
  }
  void SetBool(bool* t) { have_target_ = true, target_kind_ = Kind::kBool, bool_target_ = t; }
  void SetInt(int64_t* t) { have_target_ = true, target_kind_ = Kind::kInt, int_target_ = t; }

  bool Int(int64_t v, bool in_range) {
    return Scalar("number", [&] {
      if (target_kind_ != Kind::kInt) return false;
      if (!in_range) return false;
      *int_target_ = v;
      return true;
    });
  }

  // A scalar value: the document itself (refused: it must be an object), an ignored key's
  // value, or a field's value, which `assign` stores (false when the kind does not fit).
  template <typename F>
  bool Scalar(const char* json_kind, F assign) {
    if (depth_ == 0) return TypeError(json_kind);
    if (skip_depth_ > 0 || !have_target_) return true;
    have_target_ = false;
    if (std::string_view(json_kind) == "null") return true;  // null leaves the field alone
    if (!assign()) return TypeError(json_kind);
    return true;
  }

  bool TypeError(const char* json_kind) {
    if (depth_ <= 1 && key_.empty()) {
      error = Error(std::string("json: cannot read a JSON ") + json_kind +
                    " as the configuration object");
    } else {
      error = Error(std::string("json: cannot use a JSON ") + json_kind + " as " +
                    KindName(target_kind_) + " for key \"" + key_ + "\"");
    }
    return false;
  }

  Config* cfg_;
  Loaded* loaded_;
  int depth_ = 0;
  int skip_depth_ = 0;  // depth of the unknown key's container being skipped, 0 when none
  bool in_window_ = false;
  bool have_target_ = false;
  Kind target_kind_ = Kind::kString;
  std::string* string_target_ = nullptr;
  bool* bool_target_ = nullptr;
  int64_t* int_target_ = nullptr;
  std::vector<std::string>* list_target_ = nullptr;
  bool in_list_ = false;  // inside the array of a list field
  std::string key_;
};

// A configuration file is a few hundred bytes; this is far beyond any real one and still small
// enough to hold and parse at once.
constexpr off_t kMaxFileBytes = off_t{1} << 20;

base::Result<std::string> ReadFile(const std::string& path) {
  // O_NONBLOCK so that opening a FIFO with no writer returns at once instead of blocking;
  // regular files ignore it.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd.valid()) return Error::Sys(errno, "open " + path);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error::Sys(errno, "stat " + path);
  // A directory keeps the system's own reading error.
  if (S_ISDIR(st.st_mode)) return Error::Sys(EISDIR, "read " + path);
  // A device, FIFO or socket could block for ever or never end (/dev/zero).
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  if (st.st_size > kMaxFileBytes) return Error("read " + path + ": larger than 1 MiB");
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::Sys(errno, "read " + path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    // The file may grow while it is read.
    if (data.size() > static_cast<size_t>(kMaxFileBytes)) {
      return Error("read " + path + ": larger than 1 MiB");
    }
  }
  return data;
}

// Lexical clean of a slash-separated path: no empty or "." elements, ".." resolved where it can be.
std::string CleanPath(const std::string& p) {
  bool abs = !p.empty() && p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(e);
      }
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace

Config Default() { return Config{}; }

base::Status Config::Validate() const {
  if (mode != "display" && mode != "webcam" && mode != "both") {
    return Error("mode must be display, webcam, or both");
  }
  if (UsesWebcam() && device.empty()) return Error("device required in webcam/both mode");
  if (!webcam_size.empty() && !ParseWebcamSize(webcam_size).ok()) {
    return Error("webcam_size must be WIDTHxHEIGHT, each 16 to 16384");
  }
  for (const std::string& range : allow) {
    if (auto c = base::ParseCidr(range); !c.ok()) {
      return Error("allow: " + c.error().text() + ", want ADDRESS/BITS such as 10.77.0.0/24");
    }
  }
  if (!record_split.empty()) {
    auto split = base::ParseDuration(record_split);
    if (!split.ok() || *split < std::chrono::seconds(1)) {
      return Error("record_split must be a duration of at least 1s, such as 30m");
    }
  }
  if (decode_threads < 0 || decode_threads > kMaxDecodeThreads) {
    return Error("decode_threads must be 0 (automatic) to 16");
  }
  if (av_offset_ms < -kMaxAvOffsetMs || av_offset_ms > kMaxAvOffsetMs) {
    return Error("av_offset_ms must be -1000 to 1000");
  }
  return base::Ok();
}

bool ParseDecodeThreads(std::string_view text, int64_t* n) {
  if (text.empty() || text.size() > 2) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < 1 || v > kMaxDecodeThreads) return false;
  *n = v;
  return true;
}

base::Result<std::pair<int64_t, int64_t>> ParseWebcamSize(std::string_view text) {
  int64_t side[2] = {0, 0};
  size_t i = 0;
  for (int k = 0; k < 2; k++) {
    if (k == 1) {
      if (i >= text.size() || text[i] != 'x') return Error("want WIDTHxHEIGHT");
      i++;
    }
    const size_t start = i;
    // Six digits at most: more than any allowed side has, and nothing can overflow.
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 6) {
      side[k] = side[k] * 10 + (text[i++] - '0');
    }
    if (i == start) return Error("want WIDTHxHEIGHT");
  }
  if (i != text.size()) return Error("want WIDTHxHEIGHT");
  for (int64_t v : side) {
    if (v < kMinWebcamSide || v > kMaxWebcamSide) return Error("each side must be 16 to 16384");
  }
  return std::pair<int64_t, int64_t>{(side[0] + 1) / 2 * 2, side[1]};
}

base::Result<Loaded> Load(const std::string& path, IfMissing if_missing) {
  Loaded loaded;
  if (path.empty()) return loaded;
  auto data = ReadFile(path);
  if (!data.ok()) {
    if (data.error().sys_errno() == ENOENT && if_missing == IfMissing::kDefaults) return loaded;
    return data.error();
  }
  loaded.found = true;
  // The JSON reader stops at a NUL byte as if the input ended there, which would let data
  // after it through unchecked.
  if (auto nul = data->find('\0'); nul != std::string::npos) {
    return Error("json: invalid character NUL at byte " + std::to_string(nul));
  }
  ConfigSax sax(&loaded.config, &loaded);
  bool ok = Json::sax_parse(*data, &sax, Json::input_format_t::json, /*strict=*/true);
  if (!ok || sax.error) return sax.error.value_or(Error("json: invalid configuration"));
  if (auto st = loaded.config.Validate(); !st.ok()) return st.error();
  return loaded;
}

base::Result<Config> LoadFrom(const std::string& path) {
  auto loaded = Load(path, IfMissing::kDefaults);
  if (!loaded.ok()) return loaded.error();
  return std::move(loaded->config);
}

std::string DefaultPathFrom(const char* xdg, const char* home) {
  std::string dir;
  if (xdg != nullptr && xdg[0] == '/') {
    dir = xdg;
  } else if (home != nullptr && *home != '\0') {
    dir = std::string(home) + "/.config";
  } else {
    return "";
  }
  return CleanPath(dir + "/corvane/config.json");
}

std::string DefaultPath() {
  const char* home = std::getenv("HOME");
  std::string pw_home;
  if (home == nullptr || *home == '\0') {
    // A service started without HOME still has a home folder in the password database.
    struct passwd pw {};
    struct passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && found->pw_dir[0] == '/') {
      pw_home = found->pw_dir;
      home = pw_home.c_str();
    }
  }
  return DefaultPathFrom(std::getenv("XDG_CONFIG_HOME"), home);
}

}  // namespace corvane::config
