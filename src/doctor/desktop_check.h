// The desktop checks: does a sound server answer (PulseAudio itself or PipeWire's PulseAudio
// service) and which sink is the default; can a window be opened, and through which SDL video
// driver. Each waits a bounded time: a stopped sound server must not hang the doctor.
#pragma once

#include <chrono>

#include "doctor/report.h"

namespace corvane::doctor {

// "sound.server". With `needed` (audio is switched on in the configuration) no answer fails.
Check CheckSound(bool needed, std::chrono::milliseconds limit = std::chrono::seconds(2));

// "display". With `needed` (the configured mode shows a window) no display fails.
Check CheckDisplay(bool needed);

}  // namespace corvane::doctor
