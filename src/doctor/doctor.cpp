#include "doctor/doctor.h"

#include "doctor/desktop_check.h"
#include "doctor/pipewire_check.h"

namespace corvane::doctor {

Report Run(const Settings& settings) {
  Report r;
  // The loopback device's checks have nothing to say about a PipeWire camera.
  if (!settings.pipewire_needed) {
    for (Check& c : CheckWebcam(settings.roots, settings.webcam)) r.checks.push_back(std::move(c));
  }
  r.checks.push_back(CheckPipeWire(settings.pipewire_needed));
  for (Check& c : CheckDiscovery(settings.roots, settings.discovery)) {
    r.checks.push_back(std::move(c));
  }
  r.checks.push_back(CheckSound(settings.audio_needed));
  r.checks.push_back(CheckDisplay(settings.display_needed));
  return r;
}

}  // namespace corvane::doctor
