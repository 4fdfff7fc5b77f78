/*
 * Finds out why senders' announcements do or do not reach this host, and turns the answer into
 * checks with a fix to paste. CheckDiscovery gathers the interfaces, tries to bind the UDP port
 * and reads the firewall rules, then listens for real for a bounded time. The order matters:
 * listening is attempted only if the port could be bound, and ListenCheck uses the interfaces, the
 * host's own addresses and the firewall findings to explain silence. What the listening thread
 * hears is collected in a Heard under its mutex and is summed up after that thread is joined.
 */
#include "doctor/discovery_check.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "base/fd.h"
#include "base/mutex.h"
#include "base/quote.h"
#include "base/signal.h"
#include "doctor/command.h"
#include "doctor/firewall.h"
#include "doctor/fix_lines.h"
#include "doctor/procfs.h"
#include "media/sender.h"
#include "protocol/announce.h"
#include "receive/multicast.h"

namespace corvane::doctor {
namespace {

// A flood of sources or names must not grow the report without end.
constexpr size_t kMaxSources = 64;
// Caps the distinct names kept for a source, and its distinct ports as well.
constexpr size_t kMaxNamesPerSource = 8;
constexpr size_t kMaxNameBytes = 64;
constexpr std::chrono::seconds kToolLimit{3};

// One entry per interface name; an interface with several IPv4 addresses collects them all in
// `addresses`. A loopback that is down can be listed with no address at all.
struct Interface {
  std::string name;
  std::vector<std::string> addresses;  // IPv4, as "192.168.1.5/24"
  bool up = false, loopback = false, multicast = false;
  bool wifi = false, vpn = false;
};

int PrefixLength(const sockaddr* mask) {
  if (mask == nullptr || mask->sa_family != AF_INET) return 32;
  return __builtin_popcount(reinterpret_cast<const sockaddr_in*>(mask)->sin_addr.s_addr);
}

// The host's IPv4 interfaces, and every address it owns (IPv4 and IPv6) into `own`.
std::vector<Interface> Interfaces(const Roots& roots, std::set<std::string>* own) {
  std::vector<Interface> out;
  own->insert("127.0.0.1");
  own->insert("::1");
  ifaddrs* list = nullptr;
  // On failure the list is empty and `own` holds just the two loopback addresses; InterfacesCheck
  // then reports that no interface is usable.
  if (getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&freeifaddrs)> owner(list, freeifaddrs);
  for (const ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_addr == nullptr) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family == AF_INET6) own->insert(receive::AddressText(ifa->ifa_addr));
    // A loopback interface that is down has no IPv4 address to show, but is worth naming.
    const bool lo_down = (ifa->ifa_flags & IFF_LOOPBACK) && !(ifa->ifa_flags & IFF_UP);
    if (family != AF_INET && !lo_down) continue;
    if (family == AF_INET) own->insert(receive::AddressText(ifa->ifa_addr));
    // getifaddrs gives one entry per address, so the same name can come up repeatedly; later
    // entries only add their address to the first one's record. The pointer is looked up afresh
    // for each entry because push_back may move the elements.
    Interface* i = nullptr;
    for (Interface& have : out) {
      if (have.name == ifa->ifa_name) i = &have;
    }
    if (i == nullptr) {
      out.push_back({});
      i = &out.back();
      i->name = ifa->ifa_name;
      i->up = ifa->ifa_flags & IFF_UP;
      i->loopback = ifa->ifa_flags & IFF_LOOPBACK;
      i->multicast = ifa->ifa_flags & IFF_MULTICAST;
      const std::string net = roots.sys + "/class/net/" + i->name;
      i->wifi = Exists(net + "/wireless") || Exists(net + "/phy80211");
      // tun/tap devices and the header-less ones (WireGuard: type 65534) are how VPNs appear.
      i->vpn = Exists(net + "/tun_flags") || ReadValue(net + "/type").value_or("") == "65534";
    }
    if (family == AF_INET) {
      i->addresses.push_back(receive::AddressText(ifa->ifa_addr) + "/" +
                             std::to_string(PrefixLength(ifa->ifa_netmask)));
    }
  }
  return out;
}

// Sorts the interfaces that are up with an IPv4 address into usable ones and ones without
// multicast, which get a note. It fails when none is usable and warns when loopback is the only
// usable one; `data` lists all of them whatever the verdict.
Check InterfacesCheck(const std::vector<Interface>& ifs) {
  Check c;
  c.name = "discovery.interfaces";
  c.data["interfaces"] = nlohmann::json::array();
  std::vector<const Interface*> usable;
  std::vector<const Interface*> no_multicast;
  bool lo_down = false;
  for (const Interface& i : ifs) {
    c.data["interfaces"].push_back({{"name", i.name},
                                    {"addresses", i.addresses},
                                    {"up", i.up},
                                    {"loopback", i.loopback},
                                    {"multicast", i.multicast},
                                    {"wifi", i.wifi},
                                    {"vpn", i.vpn}});
    if (i.loopback && !i.up) lo_down = true;
    if (!i.up || i.addresses.empty()) continue;
    // Loopback counts as usable even without its multicast flag, so that a host with nothing else
    // up gets the warning about local senders below and not a failure.
    if (i.multicast || i.loopback) {
      usable.push_back(&i);
    } else {
      no_multicast.push_back(&i);
    }
  }
  bool only_loopback = true;
  for (const Interface* i : usable) {
    if (!c.found.empty()) c.found += ", ";
    // front() has an element here: interfaces without an address were passed over above. Further
    // addresses appear in `data` alone.
    c.found += base::Quote(i->name) + " " + i->addresses.front();
    if (i->wifi) c.found += " (Wi-Fi)";
    if (i->vpn) c.found += " (VPN)";
    only_loopback &= i->loopback;
  }
  for (const Interface* i : no_multicast) {
    c.notes.push_back(base::Quote(i->name) + " has multicast switched off: sudo ip link set " +
                      i->name + " multicast on");
  }
  // The interfaces that are down, loopback last: what to bring up where nmcli is missing.
  std::vector<std::string> down;
  for (const Interface& i : ifs) {
    if (!i.up && !i.loopback) down.push_back(i.name);
  }
  const bool have_nmcli = !FindProgram("nmcli").empty();
  if (usable.empty()) {
    c.level = Level::kFail;
    c.found = "no interface is up with an IPv4 address and multicast";
    // Bringing up loopback is proposed first when it is down; otherwise the fix is built from the
    // interfaces that are down and from whether nmcli is installed.
    c.fix = lo_down ? "sudo ip link set lo up" : NetworkOnFix(have_nmcli, down);
    return c;
  }
  c.found = "up with IPv4 and multicast: " + c.found;
  if (only_loopback) {
    c.level = Level::kWarn;
    c.found += "; only loopback, so only senders on this machine can be heard";
    c.fix = NetworkOnFix(have_nmcli, down);
  }
  return c;
}

// Stays false unless PortCheck's bind succeeds; CheckDiscovery listens only when it is true.
struct PortState {
  bool bindable = false;
};

// Tries the bind itself, then looks up the processes that have the port open. The holders are
// listed in both cases: on success they are the programs the port is shared with, on failure the
// ones to stop.
Check PortCheck(const Roots& roots, uint16_t port, PortState* state) {
  Check c;
  c.name = "discovery.port";
  c.data["port"] = port;
  const std::string p = std::to_string(port);
  int err = 0;
  {
    // Bound the way the listener binds: shared with any other program that shares it too.
    base::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    // Both options must be set before bind, as they decide whether an address already in use can
    // be shared.
    int on = 1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_ANY);
    local.sin_port = htons(port);
    if (!s.valid() || setsockopt(s.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        setsockopt(s.get(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on) != 0 ||
        bind(s.get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      // Kept at once, because later calls may overwrite errno. The conditions stop at the first
      // that fails, so this is the error of that call, be it socket, setsockopt or bind.
      err = errno;
    }
  }
  FdScan holders = FindSockets(roots, UdpPortInodes(roots, port));
  std::string who;
  nlohmann::json procs = nlohmann::json::array();
  std::set<int> seen;
  for (const FdUse& u : holders.uses) {
    // A process can hold the port through several descriptors; it is named once, by its pid.
    if (!seen.insert(u.pid).second) continue;
    if (!who.empty()) who += ", ";
    who += DescribeProcess(u);
    procs.push_back({{"pid", u.pid}, {"name", u.comm}});
  }
  c.data["holders"] = std::move(procs);
  c.data["bindable"] = err == 0;
  if (err == 0) {
    state->bindable = true;
    c.found = "UDP port " + p + " can be bound";
    if (!who.empty()) c.found += " (shared with " + who + ")";
    return c;
  }
  c.level = Level::kFail;
  c.found = "UDP port " + p + " cannot be bound: " + base::Error::Sys(err).text();
  if (!who.empty()) {
    c.found += "; held by " + who;
    c.fix = "kill " + std::to_string(holders.uses.front().pid);
    c.notes = {"that program holds the port without sharing it (SO_REUSEADDR); stop it or",
               "configure it to share the port, then start corvane again"};
  } else {
    c.found += holders.incomplete ? "; held by a process of another user" : "";
    // With no process to name, the fix is a command that looks up the holder with root's rights.
    c.fix = "sudo ss -ulpn sport = :" + p;
    c.notes = {"shows which program holds the port"};
  }
  return c;
}

// When `read` is false, `findings` is empty because nothing is known, not because no rule drops
// the port. Test `read` before drawing a conclusion from it.
struct FirewallState {
  bool read = false;
  std::string tool;
  std::string unreadable;  // why the rules could not be read
  std::vector<FirewallFinding> findings;
};

// Asks nft first and falls back to iptables-save when nft is not installed or does not succeed.
// The first tool that answers settles the result, even if it finds no dropping rule.
FirewallState ReadFirewall(uint16_t port) {
  FirewallState st;
  if (!FindProgram("nft").empty()) {
    auto r = RunCommand({"nft", "list", "ruleset"}, kToolLimit);
    if (r.ok() && r->status == 0) {
      st.read = true;
      st.tool = "nft";
      st.findings = FindNftDrops(r->output, port);
      return st;
    }
    // Three cases: the tool ran out of time, it ran but failed (the first line of its output says
    // why, or all of it if there is no newline), or it could not be started.
    st.unreadable = r.ok() ? (r->timed_out ? std::string("nft took too long")
                                           : "nft: " + r->output.substr(0, r->output.find('\n')))
                           : r.error().text();
  }
  if (!FindProgram("iptables-save").empty()) {
    auto r = RunCommand({"iptables-save"}, kToolLimit);
    // The output is searched as well as the status, since standard error arrives in the same
    // buffer and a refusal there means the rules are not complete.
    if (r.ok() && r->status == 0 && r->output.find("Permission denied") == std::string::npos) {
      st.read = true;
      st.tool = "iptables";
      st.findings = FindIptablesDrops(r->output, port);
      // Drops nft's failure, which no longer matters once the rules have been read another way.
      st.unreadable.clear();
      return st;
    }
    // nft's reason, if there is one, is kept in preference to this general one.
    if (st.unreadable.empty()) st.unreadable = "iptables-save could not read the rules";
  }
  return st;
}

// What was heard from one address. Names and ports are sets, so a sender that repeats its
// announcement adds to `valid` but not to them; `last_error` describes the latest malformed
// datagram.
struct Source {
  uint64_t valid = 0, malformed = 0;
  bool this_host = false;
  std::set<std::string> names;
  std::set<int64_t> ports;
  std::string last_error;
};

// Filled by the listener's callback on the listening thread and emptied by ListenCheck, both under
// `mu`.
struct Heard {
  base::Mutex mu;
  std::map<std::string, Source> sources GUARDED_BY(mu);
  uint64_t dropped GUARDED_BY(mu) = 0;  // datagrams from sources past the cap
};

// Whole seconds are written as such and anything else in milliseconds: 5000 gives "5 s", 2500
// gives "2500 ms".
std::string Seconds(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

// Listens for s.listen on a thread of its own, then judges by what came in, in this order: allowed
// valid announcements pass, valid ones from outside --allow warn, malformed ones warn, and silence
// warns with a ranked list of causes. A listener that cannot start fails the check before any of
// that.
Check ListenCheck(const DiscoverySettings& s, const std::set<std::string>& own,
                  const std::vector<Interface>& ifs, const FirewallState& fw) {
  Check c;
  c.name = "discovery.listen";
  Heard heard;
  receive::MulticastListener listener;
  base::Signal done;
  base::Status result;
  receive::ListenOptions opts;
  opts.group = s.group;
  opts.port = s.port;
  opts.allow_self = true;  // this host's announcements are counted, not hidden
  // The thread works on this function's locals by reference, so it has to be joined before they
  // go. It is declared after them and would therefore be destroyed, and joined, first.
  std::jthread task([&] {
    result = listener.Listen(opts, [&](const std::string& src, std::string_view payload, bool) {
      auto decoded = protocol::DecodeAnnounce(payload);
      // A payload that decodes but names a port outside 1..65535 counts as malformed: there would
      // be nothing to connect to.
      const bool valid = decoded.ok() && decoded->port >= 1 && decoded->port <= 65535;
      base::MutexLock lock(&heard.mu);
      auto it = heard.sources.find(src);
      if (it == heard.sources.end()) {
        // Past the cap, only new addresses are turned away; sources already in the map go on
        // counting.
        if (heard.sources.size() >= kMaxSources) {
          ++heard.dropped;
          return;
        }
        it = heard.sources.emplace(src, Source{}).first;
        it->second.this_host = own.contains(src);
      }
      Source& from = it->second;
      if (!valid) {
        ++from.malformed;
        from.last_error = decoded.ok()
                              ? "port " + std::to_string(decoded->port) + " is not in 1..65535"
                              : decoded.error().text();
        return;
      }
      ++from.valid;
      if (from.names.size() < kMaxNamesPerSource) {
        from.names.insert(decoded->name.substr(0, kMaxNameBytes));
      }
      if (from.ports.size() < kMaxNamesPerSource) from.ports.insert(decoded->port);
    });
    // Wakes the wait below as soon as Listen returns, so that a failure to start is reported
    // without sitting out the time limit.
    done.Close();
  });
  // Listening ends at the time limit, or at once when the listener could not start.
  done.WaitFor(s.listen);
  // Stop makes Listen return and join waits for it. `result` has no lock of its own, so it must
  // not be read before the join.
  listener.Stop();
  task.join();

  c.data["seconds"] = static_cast<double>(s.listen.count()) / 1000.0;
  if (!result.ok()) {
    c.level = Level::kFail;
    c.found = "cannot listen for announcements: " + result.error().text();
    c.fix = NetworkOnFix(!FindProgram("nmcli").empty(), {});
    c.data["error"] = result.error().text();
    return c;
  }

  // The listener has stopped, so this lock is never contended; taking it keeps every read of
  // what it gathered checked.
  std::map<std::string, Source> by_address;
  uint64_t dropped = 0;
  {
    base::MutexLock lock(&heard.mu);
    by_address = std::move(heard.sources);
    dropped = heard.dropped;
  }
  uint64_t valid = 0, malformed = 0, ignored = 0;
  nlohmann::json sources = nlohmann::json::array();
  std::string summary;
  std::string outside;  // the first source outside --allow, for the fix
  for (const auto& [addr, from] : by_address) {
    // An empty allow list lets all addresses through. Malformed datagrams are counted below
    // whether the source is allowed or not.
    const bool allowed = s.allow.empty() || base::InRanges(s.allow, addr);
    if (!allowed) {
      ignored += from.valid;
      if (outside.empty()) outside = addr;
    } else {
      valid += from.valid;
    }
    malformed += from.malformed;
    std::string names;
    for (const std::string& n : from.names) names += (names.empty() ? "" : ", ") + base::Quote(n);
    if (!summary.empty()) summary += "; ";
    summary += addr + (from.this_host ? " (this host)" : "") +
               (allowed ? "" : " (outside --allow: ignored)") + ": " + std::to_string(from.valid) +
               " valid" + (names.empty() ? "" : " (" + names + ")") + ", " +
               std::to_string(from.malformed) + " malformed";
    sources.push_back({{"address", addr},
                       {"valid", from.valid},
                       {"malformed", from.malformed},
                       {"this_host", from.this_host},
                       {"allowed", allowed},
                       {"names", from.names},
                       {"ports", from.ports},
                       {"last_error", from.last_error}});
  }
  c.data["sources"] = std::move(sources);
  c.data["valid"] = valid;
  c.data["malformed"] = malformed;
  c.data["dropped"] = dropped;
  c.data["ignored_outside_allow"] = ignored;
  const std::string in = " in " + Seconds(s.listen);
  if (valid > 0) {
    c.found = "heard" + in + ": " + summary;
    return c;
  }
  // Reached only when no allowed source sent a valid announcement, so the --allow setting is what
  // stands in the way. The fix names the first outside source in the order of the address map.
  if (ignored > 0) {
    c.level = Level::kWarn;
    c.found = "heard only from outside --allow" + in + " (" + std::to_string(ignored) +
              " announcements ignored): " + summary;
    c.fix = "corvane --allow " + outside;
    return c;
  }
  c.level = Level::kWarn;
  // A source that was heard (its announcements did not read) is likely the sender itself: its
  // address, with the port it named, makes a line that works as pasted.
  c.fix = "corvane --connect HOST:PORT";
  for (const auto& [addr, from] : by_address) {
    // This host's own address is passed over, as the fix is meant to reach another machine.
    if (from.this_host) continue;
    const int64_t port = from.ports.empty() ? 9756 : *from.ports.begin();
    c.fix = "corvane --connect " + media::JoinHostPort(addr, port);
    break;
  }
  if (malformed > 0) {
    c.found = "only malformed announcements" + in + ": " + summary;
    c.notes = {"a sender of another kind or version may be announcing in a form corvane does",
               "not read; connect to it by its address instead"};
    return c;
  }
  // The likely causes, the most likely first.
  c.found = "nothing heard on UDP " + std::to_string(s.port) + in;
  std::vector<std::string> causes;
  // Rules that were read and drop nothing rule the firewall out, so it is then missing from the
  // list. Rules that could not be read leave it as a suspect, with the reason.
  if (fw.read && !fw.findings.empty()) {
    for (const FirewallFinding& f : fw.findings) {
      causes.push_back("the firewall drops it: " + f.where + ": " + f.rule + " (fix: " + f.fix +
                       ")");
    }
  } else if (!fw.read) {
    causes.push_back("a firewall rule that drops UDP " + std::to_string(s.port) +
                     " (the rules could not be read" +
                     (fw.unreadable.empty() ? "" : ": " + fw.unreadable) +
                     "; sudo corvane doctor shows them)");
  }
  // Interfaces that are down are left out here and in the VPN list, as they cannot be what keeps
  // announcements away now.
  std::string wifi;
  for (const Interface& i : ifs) {
    if (i.up && i.wifi) wifi += (wifi.empty() ? "" : ", ") + i.name;
  }
  causes.push_back(wifi.empty()
                       ? "Wi-Fi client isolation, if the sender is on Wi-Fi: the access point "
                         "keeps its clients apart (guest networks do)"
                       : "Wi-Fi client isolation on " + wifi +
                             ": the access point may keep its clients apart (guest networks do)");
  std::string vpn;
  for (const Interface& i : ifs) {
    if (i.up && i.vpn) vpn += (vpn.empty() ? "" : ", ") + i.name;
  }
  causes.push_back(
      "the sender is on another network segment (multicast does not cross routers)"
      " or behind a VPN" +
      (vpn.empty() ? "" : " (VPN here: " + vpn + ")"));
  causes.push_back("no sender is running, or it does not announce itself");
  c.notes.push_back("likely causes, the most likely first:");
  for (size_t i = 0; i < causes.size(); ++i) {
    c.notes.push_back("  " + std::to_string(i + 1) + ". " + causes[i]);
  }
  c.data["causes"] = causes;
  return c;
}

}  // namespace

// Returns the interface and port checks in all cases. The firewall check is added only when the
// rules could be read, and the listening check only when the port could be bound.
std::vector<Check> CheckDiscovery(const Roots& roots, const DiscoverySettings& settings) {
  std::vector<Check> checks;
  std::set<std::string> own;
  const std::vector<Interface> ifs = Interfaces(roots, &own);
  checks.push_back(InterfacesCheck(ifs));
  PortState port;
  checks.push_back(PortCheck(roots, settings.port, &port));
  const FirewallState fw = ReadFirewall(settings.port);
  std::optional<size_t> fw_index;
  if (fw.read) {
    Check c;
    c.name = "discovery.firewall";
    c.data["tool"] = fw.tool;
    c.data["findings"] = nlohmann::json::array();
    for (const FirewallFinding& f : fw.findings) {
      c.data["findings"].push_back({{"where", f.where}, {"rule", f.rule}, {"fix", f.fix}});
    }
    const std::string p = std::to_string(settings.port);
    if (fw.findings.empty()) {
      c.found = "no " + fw.tool + " rule drops UDP " + p;
    } else {
      // A warning to begin with, since a dropping rule need not apply to the senders' traffic;
      // what listening finds below may raise it to a failure.
      c.level = Level::kWarn;
      c.found = fw.findings.front().where + ": " + fw.findings.front().rule;
      if (fw.findings.size() > 1) {
        c.found += " (and " + std::to_string(fw.findings.size() - 1) + " more)";
      }
      c.fix = fw.findings.front().fix;
    }
    // An index and not a pointer: it stays valid when a later push_back moves the checks.
    fw_index = checks.size();
    checks.push_back(std::move(c));
  }
  if (port.bindable) {
    Check listen = ListenCheck(settings, own, ifs, fw);
    // A drop rule with nothing heard is the cause; with announcements arriving it applies
    // somewhere else (another interface or address).
    if (fw_index && !fw.findings.empty() && listen.level != Level::kOk) {
      checks[*fw_index].level = Level::kFail;
    }
    checks.push_back(std::move(listen));
  }
  return checks;
}

}  // namespace corvane::doctor
