/*
 * Connects to the user's sound server through libpulse, asks it what it is and turns the answer
 * into one Check. CheckSound drives the main loop itself on the calling thread: RunUntil turns it
 * until the context settles and again until OnServerInfo has filled a ServerInfo. Both waits share
 * one deadline, so the check cannot wait much longer than its limit. Failures on the way leave
 * through one lambda, which adds the command from StartFix.
 */
#include <pulse/context.h>
#include <pulse/error.h>
#include <pulse/introspect.h>
#include <pulse/mainloop.h>

#include <memory>
#include <string>

#include "base/quote.h"
#include "doctor/command.h"
#include "doctor/desktop_check.h"

namespace corvane::doctor {
namespace {

struct ServerInfo {
  bool done = false;
  std::string name, version, default_sink;
};

// The strings belong to the library and are copied here. A failed query comes with a null info;
// done is set even then, so that the wait ends, with the names left empty.
void OnServerInfo(pa_context*, const pa_server_info* info, void* user) {
  auto* out = static_cast<ServerInfo*>(user);
  if (info != nullptr) {
    out->name = info->server_name ? info->server_name : "";
    out->version = info->server_version ? info->server_version : "";
    out->default_sink = info->default_sink_name ? info->default_sink_name : "";
  }
  out->done = true;
}

// Runs the main loop until `done` or the deadline; false on the deadline or a loop error.
template <typename Done>
bool RunUntil(pa_mainloop* loop, std::chrono::steady_clock::time_point deadline, Done done) {
  while (!done()) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    // The deadline is absolute: with a limit of 2000 ms, a connection that took 1500 leaves 500
    // for the query.
    if (left.count() <= 0) return false;
    // One turn of the loop: prepare takes the longest sleep in microseconds, poll sleeps, and
    // dispatch runs the callbacks that can make done() true.
    if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 ||
        pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0) {
      return false;
    }
  }
  return true;
}

// Chooses by what is installed. PipeWire wins when both servers are there, and installing a
// package is the last resort.
std::string StartFix() {
  if (!FindProgram("pipewire-pulse").empty()) {
    return "systemctl --user restart pipewire pipewire-pulse wireplumber";
  }
  if (!FindProgram("pulseaudio").empty()) return "pulseaudio --start";
  return "sudo apt install pipewire-pulse wireplumber";
}

}  // namespace

Check CheckSound(bool needed, std::chrono::milliseconds limit) {
  Check c;
  c.name = "sound.server";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Declared before the context so that it is destroyed after it, since the context works through
  // this loop's API.
  std::unique_ptr<pa_mainloop, decltype(&pa_mainloop_free)> loop(pa_mainloop_new(),
                                                                 pa_mainloop_free);
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "Corvane doctor");
  std::unique_ptr<pa_context, decltype(&pa_context_unref)> ctx(
      pa_context_new_with_proplist(pa_mainloop_get_api(loop.get()), "Corvane doctor", props),
      pa_context_unref);
  // The context has its own copy of the properties by now.
  pa_proplist_free(props);
  const Level bad = needed ? Level::kFail : Level::kWarn;
  auto no_answer = [&](const std::string& why) {
    c.level = bad;
    c.found = "no sound server answers: " + why;
    c.fix = StartFix();
    c.data["answers"] = false;
    c.data["error"] = why;
    return c;
  };
  // No autospawn: the doctor looks at what runs, it does not start a server.
  if (!ctx || pa_context_connect(ctx.get(), nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
    return no_answer(ctx ? pa_strerror(pa_context_errno(ctx.get())) : "out of memory");
  }
  bool settled = RunUntil(loop.get(), deadline, [&] {
    pa_context_state_t st = pa_context_get_state(ctx.get());
    // A failed or terminated context also ends the wait, so a refused connection is reported at
    // once with its own error and not as a timeout.
    return st == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(st);
  });
  if (!settled) {
    pa_context_disconnect(ctx.get());
    return no_answer("no answer within " + std::to_string(limit.count()) + " ms");
  }
  if (pa_context_get_state(ctx.get()) != PA_CONTEXT_READY) {
    return no_answer(pa_strerror(pa_context_errno(ctx.get())));
  }
  // OnServerInfo writes here from inside dispatch, so this must outlive the second wait.
  ServerInfo info;
  std::unique_ptr<pa_operation, decltype(&pa_operation_unref)> op(
      pa_context_get_server_info(ctx.get(), OnServerInfo, &info), pa_operation_unref);
  if (!op || !RunUntil(loop.get(), deadline, [&] { return info.done; })) {
    pa_context_disconnect(ctx.get());
    return no_answer("the server did not say what it is within " + std::to_string(limit.count()) +
                     " ms");
  }
  pa_context_disconnect(ctx.get());

  // PipeWire's PulseAudio service names itself "PulseAudio (on PipeWire 0.3.65)".
  const bool pipewire = info.name.find("PipeWire") != std::string::npos;
  const std::string kind = pipewire ? "PipeWire's PulseAudio service" : "PulseAudio";
  c.data["answers"] = true;
  c.data["server"] = pipewire ? "pipewire" : "pulseaudio";
  c.data["server_name"] = info.name;
  c.data["server_version"] = info.version;
  c.data["default_sink"] = info.default_sink;
  c.found = kind + " " + base::Quote(info.name) + " " + info.version + " answers";
  // A server without a default sink does answer, so this is a warning even when sound is needed.
  if (info.default_sink.empty()) {
    c.level = Level::kWarn;
    c.found += ", but there is no default sink";
    c.fix = "pactl list short sinks";
    c.notes = {"then choose one: pactl set-default-sink NAME"};
    return c;
  }
  c.found += "; default sink " + base::Quote(info.default_sink);
  return c;
}

}  // namespace corvane::doctor
