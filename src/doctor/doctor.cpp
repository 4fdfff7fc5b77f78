/*
 * Runs the check groups one after another on the caller's thread, so their waiting times add up,
 * and moves each result into one report.
 */
#include "doctor/doctor.h"

#include "doctor/desktop_check.h"

namespace corvane::doctor {

Report Run(const Settings& settings) {
  Report r;
  for (Check& c : CheckWebcam(settings.roots, settings.webcam)) r.checks.push_back(std::move(c));
  for (Check& c : CheckDiscovery(settings.roots, settings.discovery)) {
    r.checks.push_back(std::move(c));
  }
  r.checks.push_back(CheckSound(settings.audio_needed));
  r.checks.push_back(CheckDisplay(settings.display_needed));
  return r;
}

}  // namespace corvane::doctor
