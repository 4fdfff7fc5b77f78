// The PipeWire camera's check: does a PipeWire daemon answer, is WirePlumber (the session
// manager that links a camera to its readers) connected to it, and is the desktop portal that
// sandboxed apps and browsers reach cameras through installed. Waits a bounded time: a daemon
// that accepts the connection and never answers must not hang the doctor.
#pragma once

#include <chrono>
#include <string>

#include "doctor/report.h"

namespace corvane::doctor {

// "webcam.pipewire". With `needed` (the configured webcam is the PipeWire camera) no daemon or
// no WirePlumber fails; a missing portal only warns. services_dir is where D-Bus looks for the
// session services a program may start (the portal's among them).
Check CheckPipeWire(bool needed, std::chrono::milliseconds limit = std::chrono::seconds(2),
                    const std::string& services_dir = "/usr/share/dbus-1/services");

}  // namespace corvane::doctor
