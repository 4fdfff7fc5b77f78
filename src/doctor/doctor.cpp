/*
 * Gathers the results of the checks into one report, then makes a single pass over the finished
 * list to fit its commands to the user, so a check pushed after that pass would keep its sudo
 * wording.
 */
#include "doctor/doctor.h"

#include "doctor/desktop_check.h"
#include "doctor/pipewire_check.h"

namespace corvane::doctor {

void AdaptFixLines(Report* report, const Privilege& who) {
  for (Check& c : report->checks) {
    c.fix = AsThisUser(c.fix, who);
    for (std::string& n : c.notes) n = AsThisUser(n, who);
    if (c.data.contains("findings")) {
      for (auto& f : c.data["findings"]) {
        if (f.contains("fix") && f["fix"].is_string()) f["fix"] = AsThisUser(f["fix"], who);
      }
    }
  }
}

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
  // value_or takes its argument already evaluated, so DetectPrivilege runs even when the settings
  // name a privilege.
  AdaptFixLines(&r, settings.privilege.value_or(DetectPrivilege()));
  return r;
}

}  // namespace corvane::doctor
