// `corvane doctor`: looks at the machine for what corvane needs (the webcam device, discovery on
// the network, the sound server, the display) and says, per check, what it found and one fix.
// Run once on the calling thread; it changes nothing on the machine and sends nothing.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "doctor/discovery_check.h"
#include "doctor/fix_lines.h"
#include "doctor/report.h"
#include "doctor/system.h"
#include "doctor/webcam_check.h"

namespace corvane::doctor {

struct Settings {
  Roots roots;
  WebcamSettings webcam;
  DiscoverySettings discovery;
  bool pipewire_needed = false;  // the configured webcam is the PipeWire camera
  bool audio_needed = false;   // audio is on in the configuration
  bool display_needed = true;  // the configured mode shows a window
  // Who runs the doctor, for the fix lines; the calling process's when unset.
  std::optional<Privilege> privilege;
};

// Every check, in the order webcam (the loopback device's, then PipeWire's), discovery, sound,
// display.
Report Run(const Settings& settings);

// The commands of every check's fix and notes (and of the firewall findings in its data) as
// who can run them.
void AdaptFixLines(Report* report, const Privilege& who);

}  // namespace corvane::doctor
