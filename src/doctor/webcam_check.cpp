/*
 * Examines a v4l2loopback webcam from the module down to the programs that hold the device, and
 * proposes a command for what it finds wrong. CheckWebcam runs the steps in order, since each
 * feeds the next: whether the module is loaded decides if sysfs is searched for devices, that
 * device list supplies alternatives for the fixes, and the DeviceState filled while opening the
 * configured node decides whether and how its writers are judged. Sysfs, procfs and the kernel log
 * are read below the given Roots, while user and group lookups ask the system the program runs on.
 */
#include "doctor/webcam_check.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/videodev2.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>

#include "base/fd.h"
#include "base/quote.h"
#include "base/result.h"
#include "doctor/fix_lines.h"
#include "doctor/procfs.h"

namespace corvane::doctor {
namespace {

constexpr char kModule[] = "v4l2loopback";
// The firmware variable that says whether Secure Boot is on (4 bytes of attributes, then 1/0).
constexpr char kSecureBootVar[] =
    "/firmware/efi/efivars/SecureBoot-8be4df61-93ca-11d2-aa0d-00e098032b8c";
// The key Debian's DKMS signs the modules it builds with (when Secure Boot asks for it).
constexpr char kDkmsKey[] = "/var/lib/dkms/mok.pub";

// One video node that sysfs shows as virtual. exclusive_caps stays nullopt when the module's
// parameter cannot be read or has no slot for this device, which is kept apart from a known false.
struct LoopbackDevice {
  int number = -1;
  std::string node;   // "/dev/video10"
  std::string label;  // the card label, not escaped
  std::optional<bool> exclusive_caps;
};

// The N of "/dev/videoN" or "videoN"; -1 otherwise.
int VideoNumber(std::string_view path) {
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // "video" alone has five characters and carries no number.
  if (!name.starts_with("video") || name.size() == 5) return -1;
  int n = -1;
  auto [p, ec] = std::from_chars(name.data() + 5, name.data() + name.size(), n);
  // The whole rest must be digits: "video1x" stops early at the x, "video-1" parses but is
  // negative, and a number too large for int sets ec; all three give -1.
  if (ec != std::errc() || p != name.data() + name.size() || n < 0) return -1;
  return n;
}

std::string Quoted(std::string_view s) { return base::Quote(s); }

// A label that can stand in a modprobe line as it is: kept; anything else is replaced.
bool PlainLabel(const std::string& s) {
  // A space or comma would break the modprobe line, where commas separate the labels of different
  // devices. The limit of 31 leaves room for the terminating zero in V4L2's 32-byte card field.
  if (s.empty() || s.size() > 31 || s.starts_with("Dummy video device")) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

// The command loads the module with a single device, so every fix that uses it yields just
// /dev/videoN for the given number.
std::string LoadCommand(int video_nr) {
  return std::string("sudo modprobe ") + kModule + " video_nr=" + std::to_string(video_nr) +
         " exclusive_caps=1 card_label=Corvane";
}

// These are lines for a person to read; the two leading spaces mark the commands among them.
std::vector<std::string> PermanentNotes(int video_nr) {
  return {"to load it at every boot:",
          "  echo v4l2loopback | sudo tee /etc/modules-load.d/v4l2loopback.conf",
          "  echo 'options v4l2loopback video_nr=" + std::to_string(video_nr) +
              " exclusive_caps=1 card_label=Corvane' | sudo tee /etc/modprobe.d/v4l2loopback.conf"};
}

// The loopback devices as sysfs describes them, with the module's per-device exclusive_caps.
std::vector<LoopbackDevice> LoopbackDevices(const Roots& roots) {
  std::vector<LoopbackDevice> devs;
  const std::string cls = roots.sys + "/class/video4linux";
  for (const std::string& name : ListDir(cls, 1024)) {
    const int n = VideoNumber(name);
    if (n < 0) continue;
    const std::string dir = cls + "/" + name;
    // max_openers is an attribute only v4l2loopback gives its devices; a link into
    // devices/virtual says the same of a device without a parent bus.
    auto link = ReadLink(dir);
    if (!Exists(dir + "/max_openers") && !(link && link->find("/virtual/") != std::string::npos)) {
      continue;
    }
    devs.push_back({n, "/dev/" + name, ReadValue(dir + "/name").value_or(""), std::nullopt});
  }
  // ListDir sorts names as text, which puts video10 before video2. The slot matching below and
  // OtherDeviceFix both rely on numeric order.
  std::sort(devs.begin(), devs.end(),
            [](const LoopbackDevice& a, const LoopbackDevice& b) { return a.number < b.number; });

  // Both parameters are arrays with one slot per device in the order the module made them: a
  // slot of video_nr names the device's number, or is -1 for "the next free one".
  const std::string params = roots.sys + "/module/" + kModule + "/parameters/";
  auto caps = ReadValue(params + "exclusive_caps");
  // Without the parameter the devices are still returned, each with exclusive_caps unknown.
  if (!caps) return devs;
  std::vector<std::string> cap_slots = Split(*caps, ',');
  std::vector<int> nr_slots;
  if (auto nr = ReadValue(params + "video_nr")) {
    for (const std::string& s : Split(*nr, ',')) nr_slots.push_back(std::atoi(s.c_str()));
  }
  std::vector<bool> taken(devs.size(), false);
  // Ties a device to a slot. The device counts as taken even when the slot lies beyond the end of
  // cap_slots, so the second pass cannot give it another device's value.
  auto assign = [&](size_t dev, size_t slot) {
    taken[dev] = true;
    if (slot < cap_slots.size()) {
      const std::string& v = cap_slots[slot];
      devs[dev].exclusive_caps = v == "Y" || v == "1";
    }
  };
  // First pass: slots that name a number claim the device with that number. With video_nr "10,-1",
  // exclusive_caps "Y,N" and devices 0 and 10, slot 0 gives Y to device 10.
  for (size_t slot = 0; slot < nr_slots.size(); ++slot) {
    for (size_t d = 0; d < devs.size(); ++d) {
      if (!taken[d] && nr_slots[slot] >= 0 && devs[d].number == nr_slots[slot]) assign(d, slot);
    }
  }
  size_t d = 0;
  // Second pass: the remaining slots go to the untaken devices in ascending order. In the same
  // example slot 0 is skipped because it names a number, and slot 1 gives N to device 0.
  for (size_t slot = 0; slot < cap_slots.size() && d < devs.size(); ++slot) {
    if (slot < nr_slots.size() && nr_slots[slot] >= 0) continue;
    while (d < devs.size() && taken[d]) ++d;
    if (d < devs.size()) assign(d, slot);
  }
  return devs;
}

bool SecureBootOn(const Roots& roots) {
  auto v = ReadFile(roots.sys + kSecureBootVar, 64);
  // Index 4 is the first byte after the attributes. A missing, unreadable or shorter variable
  // counts as off, so false also covers machines without EFI.
  return v && v->size() >= 5 && (*v)[4] == 1;
}

// Whether the running kernel has the module installed: true, false, or unknown when the module
// list cannot be read.
std::optional<bool> ModuleInstalled(const Roots& roots) {
  auto release = ReadValue(roots.proc + "/sys/kernel/osrelease");
  // The release becomes one path component below lib_modules; a slash in it would lead to some
  // other directory, so such a value counts as unknown.
  if (!release || release->empty() || release->find('/') != std::string::npos) return std::nullopt;
  auto dep = ReadFile(roots.lib_modules + "/" + *release + "/modules.dep", 16 * 1024 * 1024);
  if (!dep) return std::nullopt;
  // The leading slash makes the match start at a file name, and leaving the end open also accepts
  // compressed modules such as v4l2loopback.ko.xz.
  return dep->find(std::string("/") + kModule + ".ko") != std::string::npos;
}

// Sets *loaded on every path, because CheckWebcam uses it to decide whether to look for devices.
// When the module is absent, the causes are tried from the most specific to the least: a signature
// refusal in the kernel log, then a module that is not installed or cannot be found out about,
// then one that merely needs loading.
Check ModuleCheck(const Roots& roots, const WebcamSettings& s, int video_nr, bool* loaded) {
  Check c;
  c.name = "webcam.module";
  const std::string mod = roots.sys + "/module/" + kModule;
  *loaded = Exists(mod);
  c.data["loaded"] = *loaded;
  if (*loaded) {
    c.found = std::string(kModule) + " is loaded";
    if (auto v = ReadValue(mod + "/version"); v && !v->empty()) {
      c.found += " (version " + Quoted(*v) + ")";
      c.data["version"] = *v;
    }
    return c;
  }
  c.level = s.needed ? Level::kFail : Level::kWarn;
  c.found = std::string(kModule) + " is not loaded";
  const std::vector<std::string> rejected = SignatureRejections(roots);
  const bool secure_boot = SecureBootOn(roots);
  const std::optional<bool> installed = ModuleInstalled(roots);
  c.data["signature_rejected"] = !rejected.empty();
  c.data["kernel_log"] = rejected;
  c.data["secure_boot"] = secure_boot;
  // Three states reach the JSON: true, false, and null for "cannot be told".
  c.data["installed"] = installed ? nlohmann::json(*installed) : nlohmann::json(nullptr);
  // This comes before the installed test and returns early, since neither installing nor loading
  // again helps while the key is not enrolled. back() is the newest refusal, as the list is in log
  // order.
  if (!rejected.empty()) {
    c.found +=
        "; the kernel refused it for its signature (Secure Boot): " + Quoted(rejected.back());
    c.fix = std::string("sudo mokutil --import ") + kDkmsKey;
    c.notes = {
        "Secure Boot loads only modules signed with a key the firmware trusts; DKMS signs",
        "the module it builds with its own key. Give a one-time password here, reboot,",
        "choose \"Enroll MOK\" and enter it; then load the module:", "  " + LoadCommand(video_nr)};
    return c;
  }
  if (!installed || !*installed) {
    // Loading a module that is not there fails; install it first. Where it cannot be told
    // (no modules.dep to read), installing again costs nothing on Debian.
    c.found += installed ? " and not installed for the running kernel"
                         : "; whether it is installed cannot be told";
    if (DebianLike(roots.etc)) {
      c.fix = "sudo apt install v4l2loopback-dkms && " + LoadCommand(video_nr);
      c.notes = {"the package builds the module for your kernel (it needs linux-headers-amd64)"};
    } else {
      c.fix = LoadCommand(video_nr);
      c.notes = {
          "if modprobe finds no module: install v4l2loopback with your distribution's "
          "package manager first (v4l2loopback-dkms, akmod-v4l2loopback, ...)"};
    }
  } else {
    c.fix = LoadCommand(video_nr);
  }
  if (secure_boot) {
    c.notes.push_back("Secure Boot is on: if the load is refused (\"Key was rejected\"), run");
    c.notes.push_back(std::string("  sudo mokutil --import ") + kDkmsKey +
                      " and enrol the key at the next boot");
  }
  for (std::string& n : PermanentNotes(video_nr)) c.notes.push_back(std::move(n));
  return c;
}

// Called only when the module is loaded. Warns when there are no devices or when one is known to
// have exclusive_caps off; an unknown value is shown but does not warn.
Check DevicesCheck(const std::vector<LoopbackDevice>& devs, int video_nr) {
  Check c;
  c.name = "webcam.devices";
  c.data["devices"] = nlohmann::json::array();
  if (devs.empty()) {
    c.level = Level::kWarn;
    c.found = std::string(kModule) + " is loaded but has made no devices";
    c.fix = std::string("sudo modprobe -r ") + kModule + " && " + LoadCommand(video_nr);
    return c;
  }
  std::vector<const LoopbackDevice*> without;
  for (const LoopbackDevice& d : devs) {
    std::string caps = !d.exclusive_caps ? "unknown" : *d.exclusive_caps ? "1" : "0";
    if (!c.found.empty()) c.found += ", ";
    c.found += d.node + " " + Quoted(d.label) + " exclusive_caps=" + caps;
    c.data["devices"].push_back(
        {{"device", d.node},
         {"label", d.label},
         {"exclusive_caps", d.exclusive_caps ? nlohmann::json(*d.exclusive_caps) : nullptr}});
    if (d.exclusive_caps && !*d.exclusive_caps) without.push_back(&d);
  }
  if (without.empty()) return c;
  c.level = Level::kWarn;
  std::string nrs, caps, labels;
  // Reloading the module removes all its devices, so the command has to recreate every one, not
  // just those in without. The three lists must stay parallel: devices 10 "Cam" and 11 "My Cam"
  // with video_nr 10 give video_nr=10,11 exclusive_caps=1,1 card_label=Cam,Corvane-11.
  for (const LoopbackDevice& d : devs) {
    // Taken before nrs grows, so that the same separator serves all three lists in this round.
    const char* sep = nrs.empty() ? "" : ",";
    nrs += sep + std::to_string(d.number);
    caps += std::string(sep) + "1";
    labels += sep + (PlainLabel(d.label)
                         ? d.label
                         : (d.number == video_nr ? std::string("Corvane")
                                                 : "Corvane-" + std::to_string(d.number)));
  }
  c.fix = std::string("sudo modprobe -r ") + kModule + " && sudo modprobe " + kModule +
          " video_nr=" + nrs + " exclusive_caps=" + caps + " card_label=" + labels;
  c.notes = {"browsers and video-call programs list a loopback device as a camera only with",
             "exclusive_caps=1; the parameter takes one value per device, so exclusive_caps=1",
             "alone sets only the first (close the programs using the devices before reloading)"};
  return c;
}

std::string GroupName(gid_t gid) {
  std::string buf(4096, '\0');
  group g{}, *res = nullptr;
  // A group without an entry, or a lookup that fails, falls back to the number, so the caller
  // always has something to show.
  if (getgrgid_r(gid, &g, buf.data(), buf.size(), &res) != 0 || res == nullptr) {
    return std::to_string(gid);
  }
  // gr_name points into buf; the conversion to std::string copies it before buf is destroyed.
  return g.gr_name;
}

// Whether this user is listed in group gid (in the group database), whatever this process has.
bool UserListedInGroup(gid_t gid) {
  std::string buf(16384, '\0');
  passwd pw{}, *res = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) != 0 || res == nullptr) return false;
  // On entry n is the capacity, afterwards the number of groups found. A user in more than 256
  // groups makes the call fail, and the answer is then false.
  int n = 256;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  if (getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) < 0) return false;
  // The search covers n entries only; the rest of the vector is unused zeros, which would
  // otherwise match group 0.
  return std::find(groups.begin(), groups.begin() + n, gid) != groups.begin() + n;
}

// Renders a mode in the style of ls: a character device with 0660 gives "crw-rw----". Other types
// than character device and regular file show as "?".
std::string ModeText(mode_t m) {
  std::string s = S_ISCHR(m) ? "c" : S_ISREG(m) ? "-" : "?";
  const char* rwx = "rwxrwxrwx";
  // The mask moves from the owner's read bit, 0400, down to the others' execute bit, 0001, in step
  // with the letters of rwx.
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

// Suggests the lowest-numbered loopback device other than the configured one. The result is empty
// when there is none, and callers then fall back to a command of their own.
std::string OtherDeviceFix(const std::vector<LoopbackDevice>& devs, const std::string& device) {
  for (const LoopbackDevice& d : devs) {
    if (d.node != device) return "corvane --output " + d.node;
  }
  return {};
}

// What DeviceCheck learned from the open descriptor, carried over to WritersCheck. Both fields
// stay false when the node could not be opened.
struct DeviceState {
  bool opened = false;
  bool capture_only = false;  // answered as a capture device only: a writer is attached
};

// Goes through stat, open and VIDIOC_QUERYCAP and returns at the first that fails, so each message
// names the step that went wrong. The descriptor is local and closes on return, which must happen
// before WritersCheck scans /proc, or the doctor would find itself among the writers.
Check DeviceCheck(const Roots& roots, const WebcamSettings& s,
                  const std::vector<LoopbackDevice>& devs, bool module_loaded, int video_nr,
                  DeviceState* state) {
  Check c;
  c.name = "webcam.device";
  c.data["device"] = s.device;
  Level bad = s.needed ? Level::kFail : Level::kWarn;
  const std::string path = roots.DevicePath(s.device);
  const std::string shown = Quoted(s.device);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) {
    // errno is saved at once, because the calls below may overwrite it.
    int err = errno;
    c.level = bad;
    c.found = shown + ": " + base::Error::Sys(err).text();
    c.data["exists"] = false;
    std::string other = OtherDeviceFix(devs, s.device);
    if (!other.empty()) {
      c.fix = other;
      c.notes = {"or set \"device\" in the configuration file; to make " + shown + " itself:",
                 std::string("  sudo modprobe -r ") + kModule + " && " + LoadCommand(video_nr)};
    } else if (module_loaded) {
      c.fix = std::string("sudo modprobe -r ") + kModule + " && " + LoadCommand(video_nr);
    } else {
      c.fix = LoadCommand(video_nr);
    }
    return c;
  }
  c.data["exists"] = true;
  c.data["owner_group"] = GroupName(st.st_gid);
  c.data["mode"] = ModeText(st.st_mode);

  // Opening read-write tests the access that a writer needs; O_NONBLOCK keeps the open from
  // waiting on the device.
  base::UniqueFd fd(open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.valid()) {
    int err = errno;
    c.level = bad;
    c.data["writable"] = false;
    c.found = "cannot open " + shown + " read-write: " + base::Error::Sys(err).text() + " (group " +
              GroupName(st.st_gid) + ", " + ModeText(st.st_mode) + ")";
    if (err == EACCES || err == EPERM) {
      const std::string group = GroupName(st.st_gid);
      // Joining the group helps only if the group has write permission, and nobody should be told
      // to join root's group (gid 0), so here the node itself is changed instead.
      if (!(st.st_mode & S_IWGRP) || st.st_gid == 0) {
        c.fix = "sudo chmod 0660 " + s.device + " && sudo chgrp video " + s.device;
        c.notes = {
            "udev normally gives video devices to the group video; then: sudo usermod "
            "-aG video $USER"};
      } else if (UserListedInGroup(st.st_gid)) {
        c.fix = "newgrp " + group;
        c.notes = {"you are in group " + group + ", but this session started before you were",
                   "added: log out and back in (newgrp fixes this one terminal only)"};
      } else {
        c.fix = "sudo usermod -aG " + group + " $USER";
        c.notes = {"then log out and back in, so that a new session has the group"};
      }
    }
    return c;
  }
  // Set before the capability query, so that the writers are listed even for a node that turns out
  // not to be a V4L2 device.
  state->opened = true;
  c.data["writable"] = true;

  v4l2_capability cap{};
  if (ioctl(fd.get(), VIDIOC_QUERYCAP, &cap) != 0) {
    int err = errno;
    c.level = bad;
    c.found = shown + " opens read-write but is not a V4L2 device: " + base::Error::Sys(err).text();
    c.fix = OtherDeviceFix(devs, s.device);
    if (c.fix.empty()) c.fix = LoadCommand(video_nr);
    return c;
  }
  // capabilities describes the whole device; when V4L2_CAP_DEVICE_CAPS is set, device_caps holds
  // what this particular node can do, and that is what counts here.
  const uint32_t caps =
      (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
  // driver and card are fixed-size arrays; strnlen keeps the read inside them even if no
  // terminating zero is present.
  const std::string driver(reinterpret_cast<const char*>(cap.driver),
                           strnlen(reinterpret_cast<const char*>(cap.driver), sizeof cap.driver));
  const std::string card(reinterpret_cast<const char*>(cap.card),
                         strnlen(reinterpret_cast<const char*>(cap.card), sizeof cap.card));
  const bool output = caps & (V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_VIDEO_OUTPUT_MPLANE);
  const bool capture = caps & (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_VIDEO_CAPTURE_MPLANE);
  c.data["driver"] = driver;
  c.data["card"] = card;
  c.data["output"] = output;
  c.data["capture"] = capture;
  const std::string what = "(driver " + Quoted(driver) + ", card " + Quoted(card) + ")";
  // Output is enough, even when capture is reported as well: a loopback device without
  // exclusive_caps offers both on one node.
  if (output) {
    c.found = shown + " opens read-write and answers as a video output " + what;
    return c;
  }
  c.level = bad;
  if (capture && driver == "v4l2 loopback") {
    // With exclusive_caps=1 the loopback device turns into a capture device once a program
    // writes to it; the writers check below says who.
    state->capture_only = true;
    c.found = shown + " answers as a camera only: another program is writing to it " + what;
  } else {
    c.found = shown + " is not a video output " + what + (capture ? ": a camera?" : "");
  }
  c.fix = OtherDeviceFix(devs, s.device);
  if (c.fix.empty()) {
    c.fix = module_loaded
                ? std::string("sudo modprobe -r ") + kModule + " && " + LoadCommand(video_nr)
                : LoadCommand(video_nr);
  }
  return c;
}

// Runs only after the device was opened. Finding no writer is normally fine, but when DeviceCheck
// saw a capture-only device it means that the writer belongs to a process this user cannot look
// at.
Check WritersCheck(const Roots& roots, const WebcamSettings& s,
                   const std::vector<LoopbackDevice>& devs, const DeviceState& state) {
  Check c;
  c.name = "webcam.writers";
  std::vector<std::string> targets = {s.device};
  char real[PATH_MAX];
  // Links in /proc/PID/fd show the resolved path, so a configured symbolic link would match
  // nothing without its real target. Resolving makes sense only for the running system's own /dev,
  // not for a prepared tree.
  if (roots.dev == "/dev" && realpath(s.device.c_str(), real) != nullptr && s.device != real) {
    targets.emplace_back(real);
  }
  FdScan scan = FindOpenFiles(roots, targets);
  std::vector<const FdUse*> writers;
  nlohmann::json procs = nlohmann::json::array();
  for (const FdUse& u : scan.uses) {
    // The access mode is a two-bit value, not a set of flags: O_RDWR does not contain O_WRONLY, so
    // both have to be compared.
    const int acc = u.flags & O_ACCMODE;
    const bool writes = acc == O_WRONLY || acc == O_RDWR;
    procs.push_back({{"pid", u.pid}, {"name", u.comm}, {"fd", u.fd}, {"write", writes}});
    // The pointers refer to elements of scan.uses, which must not change while writers is in use.
    if (writes) writers.push_back(&u);
  }
  c.data["processes"] = std::move(procs);
  // False tells a script that the process list may lack entries.
  c.data["complete"] = !scan.incomplete;
  const std::string shown = Quoted(s.device);
  const std::string partly = scan.incomplete ? " (other users' processes could not be read)" : "";
  if (writers.empty()) {
    if (state.capture_only) {
      c.level = s.needed ? Level::kFail : Level::kWarn;
      c.found =
          "another program writes to " + shown + ", but none of those this user can see" + partly;
      c.fix = "sudo fuser -v " + s.device;
      return c;
    }
    c.found = "no other process has " + shown + " open for writing" + partly;
    return c;
  }
  std::string who;
  bool other_corvane = false;
  for (const FdUse* u : writers) {
    if (!who.empty()) who += ", ";
    who += DescribeProcess(*u);
    other_corvane |= u->comm == "corvane";
  }
  // A writer alone only warns, since a program that merely watches may hold the node read-write
  // too. It fails only when the device has already stopped offering output and the webcam is
  // needed.
  c.level = state.capture_only && s.needed ? Level::kFail : Level::kWarn;
  c.found = shown + " is open for writing by " + who + partly;
  c.fix = OtherDeviceFix(devs, s.device);
  // Moving to another device is preferred; ending the first writer is proposed only when no other
  // loopback device exists.
  if (c.fix.empty()) c.fix = "kill " + std::to_string(writers.front()->pid);
  if (other_corvane) c.notes.push_back("another corvane is running and may be writing to it");
  c.notes.push_back("programs that only watch (a browser) open a camera read-write as well;");
  c.notes.push_back("only one program can write the picture");
  return c;
}

}  // namespace

// Collects up to four of the latest kernel log lines that report a refused module signature,
// oldest first. The list is empty both when nothing matches and when the log cannot be opened, so
// an empty result does not prove that no refusal happened.
std::vector<std::string> SignatureRejections(const Roots& roots) {
  static const char* const kSigns[] = {
      "Key was rejected",
      "Loading of unsigned module is rejected",
      "Loading of module with unavailable key is rejected",
      "unsigned module loading is restricted",
  };
  std::vector<std::string> found;
  base::UniqueFd fd(open((roots.dev + "/kmsg").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return found;
  // /dev/kmsg gives one record per read and EAGAIN at the end; a plain file gives its bytes.
  std::string pending;
  size_t total = 0;
  char buf[8192];
  auto take = [&](std::string_view line) {
    if (line.empty() || line[0] == ' ') return;  // a record's KEY=value continuation
    size_t semi = line.find(';');
    // Drops the record header only if everything before the semicolon looks like one:
    // "4,1200,53000,-;Loading of" becomes "Loading of", while a plain line such as "foo; bar"
    // stays whole.
    if (semi != std::string_view::npos &&
        line.substr(0, semi).find_first_not_of("0123456789,-+cx") == std::string_view::npos) {
      line.remove_prefix(semi + 1);
    }
    for (const char* sign : kSigns) {
      if (line.find(sign) == std::string_view::npos) continue;
      // Dropping the oldest keeps the newest at the back, where ModuleCheck takes the line it
      // quotes.
      if (found.size() == 4) found.erase(found.begin());
      found.emplace_back(line.substr(0, 200));
      // A line that contains several of the signs is still added once.
      break;
    }
  };
  // Stops after about 8 MiB, so that a log growing during the read, or an endless file in its
  // place, cannot hold the doctor.
  while (total < (8u << 20)) {
    ssize_t n = read(fd.get(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EPIPE)) continue;  // EPIPE: a record overwritten
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    pending.append(buf, static_cast<size_t>(n));
    size_t start = 0;
    // Hands on each complete line and keeps the rest for the next read: "abc\nde" passes "abc" and
    // leaves "de" pending, so a line split between two reads is still matched whole.
    for (size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      take(std::string_view(pending).substr(start, nl - start));
    }
    pending.erase(0, start);
    if (pending.size() > 65536) pending.clear();  // no newline in sight: not a log
  }
  // A plain file may end without a newline; an empty rest is ignored by take.
  take(pending);
  return found;
}

// Returns two to four checks: module and device are there in every case, devices only when the
// module is loaded, writers only when the node could be opened.
std::vector<Check> CheckWebcam(const Roots& roots, const WebcamSettings& settings) {
  const int n = VideoNumber(settings.device);
  // The number goes into the suggested modprobe lines; a device path that does not end in videoN,
  // such as a named link, gets 10.
  const int video_nr = n >= 0 ? n : 10;
  std::vector<Check> checks;
  bool loaded = false;
  checks.push_back(ModuleCheck(roots, settings, video_nr, &loaded));
  std::vector<LoopbackDevice> devs;
  if (loaded) {
    devs = LoopbackDevices(roots);
    checks.push_back(DevicesCheck(devs, video_nr));
  }
  DeviceState state;
  checks.push_back(DeviceCheck(roots, settings, devs, loaded, video_nr, &state));
  if (state.opened) checks.push_back(WritersCheck(roots, settings, devs, state));
  return checks;
}

}  // namespace corvane::doctor
