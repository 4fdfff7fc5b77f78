// Fix lines made for the machine that prints them: sudo only where it exists and is needed, the
// sound server's own units or commands, networking brought up without a tool that is missing.
#include "doctor/fix_lines.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "doctor/doctor.h"

namespace corvane::doctor {
namespace {

// Every row runs one command line through three privileges. The user with sudo gets it back
// unchanged and root gets it without sudo. Where sudo does not exist, each sudo command is wrapped
// in its own su -c '...', which ends at && so that a chain keeps its steps: "sudo a && sudo b"
// becomes "su -c 'a' && su -c 'b'".
TEST(AsThisUser, SudoOnlyWhereItIsNeededAndThere) {
  const Privilege user{.root = false, .sudo = true};
  const Privilege root{.root = true, .sudo = false};
  const Privilege no_sudo{.root = false, .sudo = false};
  struct Case {
    std::string cmd, as_user, as_root, without_sudo;
  } cases[] = {
      {"sudo modprobe v4l2loopback video_nr=10", "sudo modprobe v4l2loopback video_nr=10",
       "modprobe v4l2loopback video_nr=10", "su -c 'modprobe v4l2loopback video_nr=10'"},
      {"sudo modprobe -r v4l2loopback && sudo modprobe v4l2loopback card_label=Corvane",
       "sudo modprobe -r v4l2loopback && sudo modprobe v4l2loopback card_label=Corvane",
       "modprobe -r v4l2loopback && modprobe v4l2loopback card_label=Corvane",
       "su -c 'modprobe -r v4l2loopback' && su -c 'modprobe v4l2loopback card_label=Corvane'"},
      {"  echo 'options v4l2loopback card_label=Corvane' | sudo tee /etc/modprobe.d/x.conf",
       "  echo 'options v4l2loopback card_label=Corvane' | sudo tee /etc/modprobe.d/x.conf",
       "  echo 'options v4l2loopback card_label=Corvane' | tee /etc/modprobe.d/x.conf",
       "  echo 'options v4l2loopback card_label=Corvane' | su -c 'tee /etc/modprobe.d/x.conf'"},
      {"'eth0' has multicast switched off: sudo ip link set eth0 multicast on",
       "'eth0' has multicast switched off: sudo ip link set eth0 multicast on",
       "'eth0' has multicast switched off: ip link set eth0 multicast on",
       "'eth0' has multicast switched off: su -c 'ip link set eth0 multicast on'"},
      {"newgrp video", "newgrp video", "newgrp video", "newgrp video"},
      {"pseudo sudo", "pseudo sudo", "pseudo sudo", "pseudo sudo"},
      {"", "", "", ""},
  };
  // The rows also fix what must survive: leading spaces, the part before a pipe, and a sentence
  // that ends in a colon before its command. "pseudo sudo" and the empty string come back as they
  // went in under all three privileges.
  for (const auto& c : cases) {
    EXPECT_EQ(AsThisUser(c.cmd, user), c.as_user) << c.cmd;
    EXPECT_EQ(AsThisUser(c.cmd, root), c.as_root) << c.cmd;
    EXPECT_EQ(AsThisUser(c.cmd, no_sudo), c.without_sudo) << c.cmd;
  }
}

// The whole report goes through it: fixes, notes and the firewall findings' fixes.
TEST(AsThisUser, AppliesToEveryLineOfTheReport) {
  Report r;
  Check c;
  c.fix = "sudo mokutil --import /var/lib/dkms/mok.pub";
  c.notes = {"then: sudo usermod -aG video $USER"};
  // The outer braces list the array's elements, the next pair makes an object and the innermost is
  // its key and value. One pair fewer would make the element an array of two strings, with no
  // "fix" key to look up.
  c.data["findings"] = nlohmann::json::array({{{"fix", "sudo ufw allow 9999/udp"}}});
  r.checks.push_back(c);
  // The report is changed in place. Here sudo is there as well, and root alone is enough to have
  // it dropped.
  AdaptFixLines(&r, {.root = true, .sudo = true});
  EXPECT_EQ(r.checks[0].fix, "mokutil --import /var/lib/dkms/mok.pub");
  EXPECT_EQ(r.checks[0].notes[0], "then: usermod -aG video $USER");
  EXPECT_EQ(r.checks[0].data["findings"][0]["fix"], "ufw allow 9999/udp");
}

// The installed server picks the commands, and the user manager picks between systemctl units and
// starting the programs directly. With neither server the answer is an install line, which still
// carries sudo for AsThisUser to adapt.
TEST(SoundStartFix, TheServerThisMachineHas) {
  struct Case {
    SoundSetup s;
    std::string fix;
  } cases[] = {
      {{.pipewire_pulse = true, .pulseaudio = false, .user_manager = true},
       "systemctl --user restart pipewire pipewire-pulse wireplumber"},
      {{.pipewire_pulse = true, .pulseaudio = false, .user_manager = false},
       "pipewire & pipewire-pulse & wireplumber &"},
      {{.pipewire_pulse = false, .pulseaudio = true, .user_manager = true},
       "systemctl --user restart pulseaudio.service pulseaudio.socket"},
      {{.pipewire_pulse = false, .pulseaudio = true, .user_manager = false},
       "pulseaudio --start"},
      {{.pipewire_pulse = false, .pulseaudio = false, .user_manager = true},
       "sudo apt install pipewire-pulse wireplumber"},
  };
  for (const auto& c : cases) EXPECT_EQ(SoundStartFix(c.s), c.fix);
}

// Without nmcli the first interface other than lo is brought up, so {"lo", "eth0", "wlan0"} gives
// eth0. An empty list falls back to lo.
TEST(NetworkOnFix, NmcliOnlyWhereItIsInstalled) {
  EXPECT_EQ(NetworkOnFix(true, {"eth0"}), "nmcli networking on");
  EXPECT_EQ(NetworkOnFix(false, {"lo", "eth0", "wlan0"}), "sudo ip link set eth0 up");
  EXPECT_EQ(NetworkOnFix(false, {}), "sudo ip link set lo up");
}

TEST(DebianLike, ReadsOsRelease) {
  // The pid in the name keeps test processes running at the same time out of each other's
  // directory.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("corvane-os-release-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"ID=debian\n", true},
      {"NAME=\"Ubuntu\"\nID=ubuntu\nID_LIKE=debian\n", true},
      {"ID=linuxmint\nID_LIKE=\"ubuntu debian\"\n", true},
      {"ID=fedora\n", false},
      {"ID=arch\nID_LIKE=\n", false},
  };
  for (const auto& c : cases) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // DebianLike reads it. Opening it truncates the file, so nothing of the row before is left.
    std::ofstream(dir / "os-release") << c.text;
    EXPECT_EQ(DebianLike(dir.string()), c.want) << c.text;
  }
  // With the directory there but no os-release in it, the answer has to be false and not an error.
  std::filesystem::remove(dir / "os-release");
  EXPECT_FALSE(DebianLike(dir.string()));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::doctor
