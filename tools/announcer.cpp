/*
 * Announces a sender by multicasting a small JSON body over UDP at a fixed interval.
 * AnnouncementBody builds the text; Announcer keeps it and sends it from its own thread until a
 * stop is requested. Setup errors are logged and end the thread, while send errors are logged and
 * retried.
 */
#include "tools/announcer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "base/fd.h"
#include "base/log.h"
#include "tools/stop_wait.h"

namespace corvane::tools {

std::string AnnouncementBody(const Options& o, int port) {
  // A body given in the options is sent as it stands, and the other fields are ignored.
  if (o.announce_body) return *o.announce_body;
  // ordered_json keeps the keys in insertion order; plain json would sort them.
  nlohmann::ordered_json j;
  j["Name"] = o.announce.value_or("");
  j["Port"] = port;
  j["AudioAndVideo"] = o.video && o.audio_format != 0;
  j["Version"] = "1.0";
  if (o.announce_address) j["Address"] = *o.announce_address;
  return j.dump();
}

// Run reads the other members as soon as the thread starts, so thread_ has to be declared after
// them in the class.
Announcer::Announcer(std::string body, std::string interface, base::Duration interval)
    : body_(std::move(body)),
      interface_(std::move(interface)),
      interval_(interval),
      thread_([this](std::stop_token stop) { Run(stop); }) {}

void Announcer::Run(std::stop_token stop) {
  base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  in_addr ifaddr{};
  if (inet_pton(AF_INET, interface_.c_str(), &ifaddr) != 1) {
    base::Logf("corvane-send: announce: invalid interface address %s", interface_.c_str());
    return;
  }
  // Bound to the interface address so that the datagram's source is that address.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr = ifaddr;
  // TTL 1 keeps the datagrams on the local network; loop lets receivers on this host hear them.
  unsigned char ttl = 1, loop = 1;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
      setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr) != 0 ||
      setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0 ||
      setsockopt(s.get(), IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop) != 0) {
    base::Logf("corvane-send: announce: %s", base::Error::Sys(errno).text().c_str());
    return;
  }
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9999);
  inet_pton(AF_INET, "239.255.255.250", &dst.sin_addr);
  bool failing = false;
  // The first announcement goes out at once, before any wait.
  do {
    bool ok = sendto(s.get(), body_.data(), body_.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                     sizeof dst) >= 0;
    // A failing send is logged once, not at every interval.
    if (!ok && !failing) {
      base::Logf("corvane-send: announce: %s", base::Error::Sys(errno).text().c_str());
    }
    // A success clears the flag, so a later failure is logged again.
    failing = !ok;
  } while (!StopRequestedBefore(stop, std::chrono::steady_clock::now() + interval_));
}

}  // namespace corvane::tools
