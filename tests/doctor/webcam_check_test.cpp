// The webcam checks against prepared /sys, /proc and /dev trees: the module missing (and why),
// loaded with devices whose exclusive_caps differ, a configured device that is no V4L2 device,
// and who else has it open.
#include "doctor/webcam_check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "doctor/checks.h"
#include "doctor/fake_tree.h"

namespace corvane::doctor {
namespace {

using testing::FakeTree;

// Keeps the order of the checks, so comparing the result with a list pins their number and order
// as well as their names.
std::vector<std::string> Names(const std::vector<Check>& checks) {
  std::vector<std::string> out;
  for (const Check& c : checks) out.push_back(c.name);
  return out;
}

// Rows that put an install step in front wrap that text in std::string first, because two
// character arrays cannot be joined with +.
constexpr char kLoad[] =
    "sudo modprobe v4l2loopback video_nr=10 exclusive_caps=1 card_label=Corvane";

// No row has /sys/module/v4l2loopback, so the module always counts as not loaded; modules.dep and
// the kernel log then decide the reason and the fix. Whether the webcam is needed decides the
// level: the same missing module is kFail in webcam mode and kWarn in display mode.
TEST(WebcamModule, MissingSaysWhyAndHowToLoadIt) {
  struct Case {
    const char* label;
    bool needed;
    const char* modules_dep;  // nullptr: no module list
    const char* kmsg;         // nullptr: no kernel log
    // The last row leaves this false and still expects the mokutil fix: the rejected key in the
    // kernel log is enough without the firmware's word.
    bool secure_boot;
    Level level;
    // Only a part of the found text is compared, while fix has to match in full.
    const char* found_has;
    std::string fix;
  } cases[] = {
      {"installed, webcam mode", true, "updates/dkms/v4l2loopback.ko.xz:\n", nullptr, false,
       Level::kFail, "v4l2loopback is not loaded", kLoad},
      {"installed, display mode", false, "updates/dkms/v4l2loopback.ko.xz:\n", nullptr, false,
       Level::kWarn, "v4l2loopback is not loaded", kLoad},
      {"not installed", true, "kernel/fs/fuse/fuse.ko.xz:\n", nullptr, false, Level::kFail,
       "not installed for the running kernel",
       std::string("sudo apt install v4l2loopback-dkms && ") + kLoad},
      // Cannot tell whether it is installed: installing first costs nothing on Debian.
      {"module list unreadable", true, nullptr, nullptr, false, Level::kFail,
       "whether it is installed cannot be told",
       std::string("sudo apt install v4l2loopback-dkms && ") + kLoad},
      {"refused for its signature", true, "updates/dkms/v4l2loopback.ko.xz:\n",
       "6,100,5000,-;usb 1-1: new device\n"
       " SUBSYSTEM=usb\n"
       "5,101,6000,-;Lockdown: modprobe: unsigned module loading is restricted; see man "
       "kernel_lockdown.7\n",
       true, Level::kFail, "refused it for its signature (Secure Boot)",
       "sudo mokutil --import /var/lib/dkms/mok.pub"},
      {"modprobe's own words in the log", true, "updates/dkms/v4l2loopback.ko.xz:\n",
       "3,7,8,-;modprobe: ERROR: could not insert 'v4l2loopback': Key was rejected by service\n",
       false, Level::kFail, "Key was rejected by service",
       "sudo mokutil --import /var/lib/dkms/mok.pub"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeTree t;
    // Another module's directory makes /sys/module present and readable, so that only v4l2loopback
    // is absent from it.
    t.Dir("/sys/module/fuse");
    t.Dir("/dev");
    // This release names the directory under /lib/modules where the module list is looked for, so
    // it has to agree with the path written below.
    t.Write("/proc/sys/kernel/osrelease", "6.1.0-99-amd64\n");
    t.Write("/etc/os-release", "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n");
    if (c.modules_dep) t.Write("/lib/modules/6.1.0-99-amd64/modules.dep", c.modules_dep);
    if (c.kmsg) t.Write("/dev/kmsg", c.kmsg);
    if (c.secure_boot) {
      // The length is given because the bytes contain zeros, and a plain C string would stop after
      // the first byte. An efivarfs file starts with four bytes of attributes; the variable's
      // value follows, here 1.
      t.Write("/sys/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c",
              std::string("\x06\x00\x00\x00\x01", 5));
    }
    auto checks = CheckWebcam(t.Roots(), {"/dev/video10", c.needed});
    EXPECT_EQ(Names(checks), (std::vector<std::string>{"webcam.module", "webcam.device"}));
    const Check& m = checks[0];
    EXPECT_EQ(m.level, c.level);
    EXPECT_NE(m.found.find(c.found_has), std::string::npos) << m.found;
    EXPECT_EQ(m.fix, c.fix);
    EXPECT_EQ(m.data["secure_boot"], c.secure_boot);
    const Check& d = checks[1];
    EXPECT_EQ(d.level, c.level);
    // The message names the path as the machine would, without the temporary root the tree lives
    // under.
    EXPECT_EQ(d.found, "\"/dev/video10\": No such file or directory");
  }
}

// Two loopback devices where the user set exclusive_caps=1 alone, which reaches only the first;
// a real camera beside them is no loopback device.
void LoadedTree(FakeTree& t, const std::string& video_nr, const std::string& caps,
                const std::vector<std::pair<int, std::string>>& loopback) {
  t.Write("/sys/module/v4l2loopback/version", "0.12.7\n");
  t.Write("/sys/module/v4l2loopback/parameters/video_nr", video_nr + "\n");
  t.Write("/sys/module/v4l2loopback/parameters/exclusive_caps", caps + "\n");
  // The camera gets no max_openers file and does not sit under devices/virtual, unlike the
  // loopback devices below.
  t.Write("/sys/devices/pci0000:00/usb1/video4linux/video0/name", "Integrated Camera\n");
  // The target is relative, as in the real sysfs: from /sys/class/video4linux, two steps up is
  // /sys, so it resolves inside the tree. An absolute target would lead out to the real machine.
  t.Link("/sys/class/video4linux/video0", "../../devices/pci0000:00/usb1/video4linux/video0");
  for (const auto& [n, label] : loopback) {
    const std::string dir = "/sys/devices/virtual/video4linux/video" + std::to_string(n);
    t.Write(dir + "/name", label + "\n");
    t.Write(dir + "/max_openers", "10\n");
    t.Link("/sys/class/video4linux/video" + std::to_string(n),
           "../../devices/virtual/video4linux/video" + std::to_string(n));
  }
  // An empty /proc means no process has anything open; tests that need one add it themselves.
  t.Dir("/proc");
}

// The two parameter lists are read side by side: slot 0 pairs 10 with Y, slot 1 pairs 11 with N.
// One device without exclusive_caps is enough for a warning.
TEST(WebcamDevices, ExclusiveCapsReadPerDevice) {
  FakeTree t;
  LoadedTree(t, "10,11,-1,-1,-1,-1,-1,-1", "Y,N,N,N,N,N,N,N",
             {{10, "Corvane"}, {11, "Dummy video device (0x0001)"}});
  auto checks = CheckWebcam(t.Roots(), {"/dev/video10", true});
  const Check* m = Find(checks, "webcam.module");
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->level, Level::kOk);
  EXPECT_EQ(m->found, "v4l2loopback is loaded (version \"0.12.7\")");
  const Check* d = Find(checks, "webcam.devices");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->level, Level::kWarn);
  EXPECT_EQ(d->found,
            "/dev/video10 \"Corvane\" exclusive_caps=1, "
            "/dev/video11 \"Dummy video device (0x0001)\" exclusive_caps=0");
  // The options are given when the module is loaded, hence the unload first. Each list has one
  // value per loopback device, so that exclusive_caps reaches both, and the generic label of
  // video11 is replaced by Corvane-11.
  EXPECT_EQ(d->fix,
            "sudo modprobe -r v4l2loopback && sudo modprobe v4l2loopback video_nr=10,11 "
            "exclusive_caps=1,1 card_label=Corvane,Corvane-11");
  ASSERT_EQ(d->data["devices"].size(), 2u);
  EXPECT_EQ(d->data["devices"][0]["device"], "/dev/video10");
  EXPECT_EQ(d->data["devices"][0]["exclusive_caps"], true);
  EXPECT_EQ(d->data["devices"][1]["exclusive_caps"], false);
}

// With no numbers to match, the loopback devices take the slots in rising order: video1 gets slot
// 0 (N) and video2 slot 1 (Y). The camera must not use up a slot, or video1 would read Y.
TEST(WebcamDevices, NumbersLeftToTheModuleTakeTheSlotsInOrder) {
  FakeTree t;
  // video_nr=-1 everywhere: the module numbered them itself, first free first (video0 is taken
  // by the camera).
  LoadedTree(t, "-1,-1,-1,-1,-1,-1,-1,-1", "N,Y,N,N,N,N,N,N", {{1, "A"}, {2, "B"}});
  auto checks = CheckWebcam(t.Roots(), {"/dev/video2", true});
  const Check* d = Find(checks, "webcam.devices");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->found, "/dev/video1 \"A\" exclusive_caps=0, /dev/video2 \"B\" exclusive_caps=1");
  EXPECT_EQ(d->fix,
            "sudo modprobe -r v4l2loopback && sudo modprobe v4l2loopback video_nr=1,2 "
            "exclusive_caps=1,1 card_label=A,B");

  // Here a fixed number and an automatic one are mixed. Both slots in use say Y, so the level is
  // kOk, and a label with a space in it is no reason to warn.
  FakeTree all;
  LoadedTree(all, "10,-1,-1,-1,-1,-1,-1,-1", "Y,Y,N,N,N,N,N,N", {{10, "Corvane"}, {1, "x y"}});
  auto ok = CheckWebcam(all.Roots(), {"/dev/video10", true});
  // Find returns a pointer into the vector it is given, so the result of CheckWebcam has to stay
  // in a named variable while d is used.
  d = Find(ok, "webcam.devices");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->level, Level::kOk) << d->found;
}

// The module is loaded and has video11, so the fix is to point the program at that device and not
// to reload the module. With no /dev/video10 there is nothing to look for writers of, and that
// check is left out.
TEST(WebcamDevice, MissingDevicePointsAtAnotherLoopbackDevice) {
  FakeTree t;
  LoadedTree(t, "11,-1,-1,-1,-1,-1,-1,-1", "Y,N,N,N,N,N,N,N", {{11, "Corvane"}});
  auto checks = CheckWebcam(t.Roots(), {"/dev/video10", true});
  const Check* d = Find(checks, "webcam.device");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->level, Level::kFail);
  EXPECT_EQ(d->fix, "corvane --output /dev/video11");
  EXPECT_EQ(Find(checks, "webcam.writers"), nullptr);
}

TEST(WebcamDevice, NotAV4l2DeviceAndWhoHasItOpen) {
  FakeTree t;
  LoadedTree(t, "10,-1,-1,-1,-1,-1,-1,-1", "Y,N,N,N,N,N,N,N", {{10, "Corvane"}});
  t.Write("/dev/video10", "", 0666);  // opens read-write, answers no V4L2 ioctl
  // A writer, a reader, and a writer whose name is hostile; the real pid numbers do not matter.
  auto proc = [&](int pid, const std::string& comm, int fd, const std::string& target,
                  const std::string& flags) {
    const std::string base = "/proc/" + std::to_string(pid);
    t.Write(base + "/comm", comm + "\n");
    // The link holds the plain device path, as /proc shows it, so it is matched against the
    // configured name and not against the file's place in the tree.
    t.Link(base + "/fd/" + std::to_string(fd), target);
    // The flags are octal and their lowest two bits are the access mode: 0100002 ends in 2, read
    // and write; 0100001 in 1, write only; 02100000 in 0, read only.
    t.Write(base + "/fdinfo/" + std::to_string(fd),
            "pos:\t0\nflags:\t" + flags + "\nmnt_id:\t25\n");
  };
  proc(4242, "obs", 31, "/dev/video10", "0100002");
  proc(4343, "firefox", 12, "/dev/video10", "02100000");
  proc(4444, "evil\x1b[2J", 5, "/dev/video10", "0100001");
  proc(4545, "vlc", 9, "/dev/video11", "0100002");
  auto checks = CheckWebcam(t.Roots(), {"/dev/video10", true});
  const Check* d = Find(checks, "webcam.device");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->level, Level::kFail);
  // The prepared file is a regular one, so the open succeeds and the first V4L2 ioctl fails with
  // ENOTTY, whose text this is.
  EXPECT_EQ(d->found,
            "\"/dev/video10\" opens read-write but is not a V4L2 device: Inappropriate ioctl for "
            "device");
  const Check* w = Find(checks, "webcam.writers");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->level, Level::kWarn);
  // Only the two writers are named. The name with an escape byte is quoted and the byte written
  // out as \x1b, so it cannot act on a terminal.
  EXPECT_EQ(w->found,
            "\"/dev/video10\" is open for writing by pid 4242 (obs), pid 4444 (\"evil\\x1b[2J\")");
  // The reader is kept in the data with write set to false, while vlc is absent because it has
  // video11 open: three of the four processes.
  ASSERT_EQ(w->data["processes"].size(), 3u);
  EXPECT_EQ(w->data["processes"][1]["name"], "firefox");
  EXPECT_EQ(w->data["processes"][1]["write"], false);
}

TEST(WebcamDevice, NobodyElseHasItOpen) {
  FakeTree t;
  LoadedTree(t, "10,-1,-1,-1,-1,-1,-1,-1", "Y,N,N,N,N,N,N,N", {{10, "Corvane"}});
  // The device file has to exist, since the writers check is not made for a missing device.
  t.Write("/dev/video10", "", 0666);
  t.Write("/proc/77/comm", "bash\n");
  // This process has only a terminal open, so its link target alone rules it out.
  t.Link("/proc/77/fd/0", "/dev/pts/0");
  auto checks = CheckWebcam(t.Roots(), {"/dev/video10", false});
  const Check* w = Find(checks, "webcam.writers");
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->level, Level::kOk);
  EXPECT_EQ(w->found, "no other process has \"/dev/video10\" open for writing");
}

}  // namespace
}  // namespace corvane::doctor
