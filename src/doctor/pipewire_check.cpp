/*
 * Makes one short-lived connection to the PipeWire daemon and turns what it hears into a single
 * check. Look runs a private main loop whose callbacks fill a Seen, and the loop ends on the
 * daemon's reply, a core error or a timer, whichever comes first. CheckPipeWire then judges in
 * order of dependence: daemon, WirePlumber, portal, returning at the first one that is missing.
 * SocketPath and StartFix only word the message and the command; they do not affect the
 * connection.
 */
#include "doctor/pipewire_check.h"

#include <pipewire/pipewire.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "base/quote.h"
#include "doctor/command.h"

namespace corvane::doctor {
namespace {

constexpr const char* kPortalService = "org.freedesktop.portal.Desktop.service";

// What one look at the daemon found.
struct Seen {
  // loop and core are valid only while Look runs; both are null in the Seen it returns.
  pw_main_loop* loop = nullptr;
  pw_core* core = nullptr;
  // The number pw_core_sync returned, by which OnCoreDone knows its own reply.
  int sync = 0;
  bool answered = false;
  bool wireplumber = false;
  std::string version;
  // A positive errno value; it stays 0 on a timeout, which is how CheckPipeWire tells silence from
  // a failure.
  int error = 0;
};

void OnCoreInfo(void* data, const pw_core_info* info) {
  auto* s = static_cast<Seen*>(data);
  if (info != nullptr && info->version != nullptr) s->version = info->version;
}

void OnCoreDone(void* data, uint32_t id, int seq) {
  auto* s = static_cast<Seen*>(data);
  if (id == PW_ID_CORE && seq == s->sync) {
    s->answered = true;
    pw_main_loop_quit(s->loop);
  }
}

void OnCoreError(void* data, uint32_t id, int /*seq*/, int res, const char* /*message*/) {
  auto* s = static_cast<Seen*>(data);
  // Errors on objects other than the core do not end the look. PipeWire passes a negative errno,
  // so -EPIPE is stored as EPIPE, ready for strerror.
  if (id == PW_ID_CORE) {
    s->error = -res;
    pw_main_loop_quit(s->loop);
  }
}

void OnGlobal(void* data, uint32_t /*id*/, uint32_t /*permissions*/, const char* type,
              uint32_t /*version*/, const spa_dict* props) {
  auto* s = static_cast<Seen*>(data);
  // WirePlumber is recognised as a connected client by its application name, so an installed but
  // stopped one does not count.
  if (type == nullptr || std::strcmp(type, PW_TYPE_INTERFACE_Client) != 0) return;
  const char* app = props != nullptr ? spa_dict_lookup(props, PW_KEY_APP_NAME) : nullptr;
  if (app != nullptr && std::strcmp(app, "WirePlumber") == 0) s->wireplumber = true;
}

void OnTimeout(void* data, uint64_t /*expirations*/) {
  pw_main_loop_quit(static_cast<Seen*>(data)->loop);
}

// Connects, lists the clients and waits for the daemon to have answered everything asked.
Seen Look(std::chrono::milliseconds limit) {
  static std::once_flag once;
  std::call_once(once, [] { pw_init(nullptr, nullptr); });
  Seen s;
  s.loop = pw_main_loop_new(nullptr);
  if (s.loop == nullptr) {
    s.error = errno;
    return s;
  }
  pw_loop* loop = pw_main_loop_get_loop(s.loop);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  if (context != nullptr) s.core = pw_context_connect(context, nullptr, 0);
  if (s.core == nullptr) {
    // A failed context lands here too, since core is then still null. The fallback keeps error
    // nonzero, or the failure would be reported as a timeout.
    s.error = errno != 0 ? errno : ECONNREFUSED;
  } else {
    static const pw_core_events kCoreEvents = [] {
      pw_core_events e{};
      e.version = PW_VERSION_CORE_EVENTS;
      e.info = OnCoreInfo;
      e.done = OnCoreDone;
      e.error = OnCoreError;
      return e;
    }();
    static const pw_registry_events kRegistryEvents = [] {
      pw_registry_events e{};
      e.version = PW_VERSION_REGISTRY_EVENTS;
      e.global = OnGlobal;
      return e;
    }();
    spa_hook core_hook{}, registry_hook{};
    pw_core_add_listener(s.core, &core_hook, &kCoreEvents, &s);
    pw_registry* registry = pw_core_get_registry(s.core, PW_VERSION_REGISTRY, 0);
    pw_registry_add_listener(registry, &registry_hook, &kRegistryEvents, &s);
    // Requests are answered in order, so asking for the sync after the registry means its reply
    // arrives once the existing clients have been listed. Callbacks run only inside
    // pw_main_loop_run, so sync is set before OnCoreDone compares it.
    s.sync = pw_core_sync(s.core, PW_ID_CORE, 0);
    spa_source* timer = pw_loop_add_timer(loop, OnTimeout, &s);
    timespec after{};
    // Split into seconds and nanoseconds: 2500 ms gives 2 s and 500000000 ns. The null interval
    // makes the timer fire once, and false makes the time relative to now.
    after.tv_sec = limit.count() / 1000;
    after.tv_nsec = (limit.count() % 1000) * 1000000;
    pw_loop_update_timer(loop, timer, &after, nullptr, false);
    pw_main_loop_run(s.loop);
    // Teardown goes from the inside out: the hooks live on this stack frame and must be unlinked
    // before it ends, and the loop goes last because the context and timer use it.
    pw_loop_destroy_source(loop, timer);
    spa_hook_remove(&registry_hook);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    spa_hook_remove(&core_hook);
    pw_core_disconnect(s.core);
    s.core = nullptr;
  }
  if (context != nullptr) pw_context_destroy(context);
  pw_main_loop_destroy(s.loop);
  s.loop = nullptr;
  return s;
}

// Where libpipewire looks for the daemon, to name it in the line.
std::string SocketPath() {
  // An absolute PIPEWIRE_REMOTE is used as it is; another name is joined to the first runtime
  // folder set. With only XDG_RUNTIME_DIR=/run/user/1000 this gives /run/user/1000/pipewire-0.
  const char* remote = std::getenv("PIPEWIRE_REMOTE");
  std::string name = remote != nullptr && *remote != '\0' ? remote : "pipewire-0";
  if (name.starts_with("/")) return name;
  for (const char* var : {"PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR"}) {
    const char* dir = std::getenv(var);
    if (dir != nullptr && *dir != '\0') return std::string(dir) + "/" + name;
  }
  return "/run/pipewire/" + name;
}

std::string AsRoot() { return ::geteuid() == 0 ? "" : "sudo "; }

// How to get a daemon and its session manager running on this machine.
std::string StartFix(bool need_daemon) {
  if (FindProgram("pipewire").empty() || FindProgram("wireplumber").empty()) {
    return AsRoot() + "apt install pipewire wireplumber";
  }
  const bool user_manager =
      !FindProgram("systemctl").empty() &&
      std::filesystem::exists("/run/user/" + std::to_string(::getuid()) + "/systemd");
  if (user_manager) {
    return need_daemon ? "systemctl --user start pipewire wireplumber"
                       : "systemctl --user start wireplumber";
  }
  // The pause gives the daemon time to open its socket before wireplumber tries to connect.
  return need_daemon ? "pipewire & sleep 1; wireplumber &" : "wireplumber &";
}

}  // namespace

Check CheckPipeWire(bool needed, std::chrono::milliseconds limit,
                    const std::string& services_dir) {
  Check c;
  c.name = "webcam.pipewire";
  const Seen s = Look(limit);
  std::error_code ec;
  // With the error_code form, a folder that cannot be examined counts as no portal instead of
  // throwing.
  const bool portal = std::filesystem::exists(services_dir + "/" + kPortalService, ec);
  c.data["reachable"] = s.answered;
  c.data["version"] = s.version;
  c.data["wireplumber"] = s.wireplumber;
  c.data["portal"] = portal;
  c.data["needed"] = needed;
  const Level missing = needed ? Level::kFail : Level::kWarn;
  if (!s.answered) {
    // A missing daemon is fine when the PipeWire camera is not in use, whereas a running daemon
    // without WirePlumber still warns.
    c.level = needed ? Level::kFail : Level::kOk;
    c.found = s.error != 0 ? "no PipeWire daemon answers at " + base::Quote(SocketPath()) + " (" +
                                 std::strerror(s.error) + ")"
                           : "the PipeWire daemon did not answer in time";
    if (needed) {
      c.fix = StartFix(true);
    } else {
      c.found += "; only the PipeWire camera (--output pipewire) needs it";
    }
    return c;
  }
  c.found = "PipeWire " + (s.version.empty() ? std::string("(version unknown)") : s.version) +
            " answers";
  if (!s.wireplumber) {
    c.level = missing;
    c.found += ", but WirePlumber is not connected: nothing links the camera to its readers";
    c.fix = StartFix(false);
    return c;
  }
  c.found += ", WirePlumber is connected";
  if (!portal) {
    c.level = Level::kWarn;
    c.found += "; the desktop portal is not installed";
    c.fix = AsRoot() + "apt install xdg-desktop-portal";
    c.notes.push_back(
        "Flatpak apps and browsers that use the portal's camera see the PipeWire camera only "
        "through xdg-desktop-portal; other apps read it without it.");
    return c;
  }
  c.found += ", the desktop portal is installed";
  return c;
}

}  // namespace corvane::doctor
