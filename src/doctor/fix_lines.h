// Fix lines that work on the machine that prints them. The checks write their commands as a
// user with sudo would type them; AsThisUser rewrites each for who runs the doctor (root needs
// no sudo; without sudo, su -c runs it as root), and the helpers below pick the command that
// fits what is installed and running (the sound server's units, a user manager, nmcli).
#pragma once

#include <string>
#include <vector>

namespace corvane::doctor {

struct Privilege {
  bool root = false;  // the doctor runs as root
  bool sudo = false;  // sudo is installed
};

// The doctor's own: its effective user and whether sudo is on PATH.
Privilege DetectPrivilege();

// cmd with each "sudo " that starts one of its commands (at the start after any indent, after
// "&& ", "|| ", "| ", "; " or a note's ": ") dropped for root, or, without sudo, that command
// wrapped in su -c '...' (to the next separator).
std::string AsThisUser(const std::string& cmd, const Privilege& who);

// What there is to start a sound server with.
struct SoundSetup {
  bool pipewire_pulse = false;  // PipeWire's PulseAudio service is installed
  bool pulseaudio = false;      // PulseAudio itself is installed
  bool user_manager = false;    // a systemd user manager runs for this user
};
SoundSetup DetectSoundSetup();
// The one command that starts (or restarts) the sound server this machine has, or installs one.
std::string SoundStartFix(const SoundSetup& s);

// Brings networking up: nmcli where NetworkManager's tool is installed, else the link of the
// first interface that is down (loopback last), else the loopback link.
std::string NetworkOnFix(bool have_nmcli, const std::vector<std::string>& down_interfaces);

// Whether /etc/os-release (under etc_root) names Debian or a distribution built on it.
bool DebianLike(const std::string& etc_root);

}  // namespace corvane::doctor
