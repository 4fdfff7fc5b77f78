#include "doctor/fix_lines.h"

#include <unistd.h>

#include <cstdlib>

#include "doctor/command.h"
#include "doctor/system.h"

namespace corvane::doctor {

namespace {

// s as one word for a shell, in single quotes.
std::string SingleQuoted(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// What may stand before a command: the shell's separators, and ": " in a note's prose ("then:
// sudo usermod ...").
constexpr const char* kSeparators[] = {" && ", " || ", " | ", "; ", ": "};

}  // namespace

Privilege DetectPrivilege() { return {geteuid() == 0, !FindProgram("sudo").empty()}; }

std::string AsThisUser(const std::string& cmd, const Privilege& who) {
  if (!who.root && who.sudo) return cmd;
  std::string out;
  size_t i = 0;
  while (i <= cmd.size()) {
    // The next command runs from i to the next separator.
    size_t end = cmd.size(), sep_len = 0;
    for (const char* sep : kSeparators) {
      const size_t at = cmd.find(sep, i);
      if (at != std::string::npos && at < end) {
        end = at;
        sep_len = std::string(sep).size();
      }
    }
    std::string part = cmd.substr(i, end - i);
    const size_t indent = part.find_first_not_of(' ');
    if (indent != std::string::npos && part.compare(indent, 5, "sudo ") == 0) {
      std::string rest = part.substr(indent + 5);
      if (!who.root) rest = "su -c " + SingleQuoted(rest);
      part = part.substr(0, indent) + rest;
    }
    out += part;
    if (sep_len == 0) break;
    out += cmd.substr(end, sep_len);
    i = end + sep_len;
  }
  return out;
}

SoundSetup DetectSoundSetup() {
  SoundSetup s;
  s.pipewire_pulse = !FindProgram("pipewire-pulse").empty();
  s.pulseaudio = !FindProgram("pulseaudio").empty();
  // The user manager listens on its private socket in the user's runtime folder.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string dir = runtime != nullptr && *runtime == '/'
                              ? std::string(runtime)
                              : "/run/user/" + std::to_string(getuid());
  s.user_manager = Exists(dir + "/systemd/private");
  return s;
}

std::string SoundStartFix(const SoundSetup& s) {
  if (s.pipewire_pulse) {
    if (s.user_manager) return "systemctl --user restart pipewire pipewire-pulse wireplumber";
    // No user manager to start them: by hand, in the background, for this session.
    return "pipewire & pipewire-pulse & wireplumber &";
  }
  if (s.pulseaudio) {
    if (s.user_manager) return "systemctl --user restart pulseaudio.service pulseaudio.socket";
    return "pulseaudio --start";
  }
  return "sudo apt install pipewire-pulse wireplumber";
}

std::string NetworkOnFix(bool have_nmcli, const std::vector<std::string>& down_interfaces) {
  if (have_nmcli) return "nmcli networking on";
  for (const std::string& name : down_interfaces) {
    if (name != "lo") return "sudo ip link set " + name + " up";
  }
  return "sudo ip link set lo up";
}

bool DebianLike(const std::string& etc_root) {
  auto text = ReadFile(etc_root + "/os-release");
  if (!text) return false;
  for (const std::string& line : Split(*text, '\n')) {
    if (!line.starts_with("ID=") && !line.starts_with("ID_LIKE=")) continue;
    std::string value = line.substr(line.find('=') + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    for (const std::string& id : Split(value, ' ')) {
      if (id == "debian" || id == "ubuntu") return true;
    }
  }
  return false;
}

}  // namespace corvane::doctor
