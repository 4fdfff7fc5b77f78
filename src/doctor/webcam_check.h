// The webcam checks: is the v4l2loopback module loaded (and if not, did the kernel refuse it for
// its signature), which video devices are loopback devices with which label and exclusive_caps,
// and can this user open the configured device read-write as a video output that nobody else
// is writing to. Reads the trees of `roots` and opens the configured device; changes nothing.
#pragma once

#include <string>
#include <vector>

#include "doctor/report.h"
#include "doctor/system.h"

namespace corvane::doctor {

struct WebcamSettings {
  std::string device = "/dev/video10";  // the configured output device, as the system names it
  bool needed = false;  // the configured mode writes to the webcam: problems fail, not warn
};

// Checks "webcam.module", "webcam.devices" (module loaded only), "webcam.device" and
// "webcam.writers" (device opened only), in that order.
std::vector<Check> CheckWebcam(const Roots& roots, const WebcamSettings& settings);

// The kernel log lines that tell of a module refused for its signature, at most a few; the log
// is read from roots.dev + "/kmsg" (empty when it cannot be read).
std::vector<std::string> SignatureRejections(const Roots& roots);

}  // namespace corvane::doctor
