/*
 * Asks the running sound server what it is and turns the answer into one Check. A single deadline,
 * taken from limit at entry, is handed to both the connection and the question after it, so the
 * two steps share one time budget. Each failure leaves through the no_answer lambda, which fills
 * the Check and returns a copy of it; a successful answer goes on to the test for a default sink.
 */
#include <memory>
#include <string>

#include "audio/pulse_client.h"
#include "base/quote.h"
#include "doctor/command.h"
#include "doctor/desktop_check.h"
#include "doctor/fix_lines.h"

namespace corvane::doctor {
namespace {

std::string StartFix() { return SoundStartFix(DetectSoundSetup()); }

}  // namespace

Check CheckSound(bool needed, std::chrono::milliseconds limit) {
  Check c;
  c.name = "sound.server";
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // Grades only a server that does not answer; a missing default sink further down warns whether
  // needed is set or not.
  const Level bad = needed ? Level::kFail : Level::kWarn;
  auto no_answer = [&](const std::string& why) {
    c.level = bad;
    c.found = "no sound server answers: " + why;
    c.fix = StartFix();
    c.data["answers"] = false;
    c.data["error"] = why;
    return c;
  };
  audio::PulseClientOptions options;
  options.name = "Corvane doctor";
  options.events = false;  // it only asks, once
  // The client never starts a server: the doctor looks at what runs.
  base::Result<std::unique_ptr<audio::PulseClient>> client =
      audio::PulseClient::Connect(std::move(options), deadline);
  if (!client.ok()) {
    if (client.error().code() == base::ErrorCode::kTimedOut) {
      return no_answer("no answer within " + std::to_string(limit.count()) + " ms");
    }
    std::string why = client.error().text();
    // The prefix is nine characters long, and found already says that no server answers, so only
    // the reason is kept.
    if (why.starts_with("connect: ")) why = why.substr(9);
    return no_answer(why);
  }
  base::Result<audio::PulseServerInfo> answer = (*client)->ServerInfo(deadline);
  if (!answer.ok()) {
    // A timeout gets its own sentence with the limit in it; other errors pass their text on.
    if (answer.error().code() != base::ErrorCode::kTimedOut)
      return no_answer(answer.error().text());
    return no_answer("the server did not say what it is within " + std::to_string(limit.count()) +
                     " ms");
  }
  const audio::PulseServerInfo& info = *answer;

  // PipeWire's PulseAudio service names itself "PulseAudio (on PipeWire 0.3.65)".
  const bool pipewire = info.PipeWire();
  const std::string kind = pipewire ? "PipeWire's PulseAudio service" : "PulseAudio";
  c.data["answers"] = true;
  c.data["server"] = pipewire ? "pipewire" : "pulseaudio";
  c.data["server_name"] = info.name;
  c.data["server_version"] = info.version;
  c.data["default_sink"] = info.default_sink;
  c.found = kind + " " + base::Quote(info.name) + " " + info.version + " answers";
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
