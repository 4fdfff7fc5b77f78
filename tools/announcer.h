// The sender's multicast announcements: a JSON body sent to 239.255.255.250:9999 from one
// interface address, again after every interval, on a thread of its own that the Announcer owns.
// Only ever started when asked on the command line.
#pragma once

#include <string>
#include <thread>

#include "base/duration.h"
#include "tools/options.h"

namespace corvane::tools {

// {"Name","Port","AudioAndVideo","Version"} and "Address" when asked, or the raw body given.
std::string AnnouncementBody(const Options& options, int port);

class Announcer {
 public:
  // Starts announcing body from the IPv4 address interface; a bad address or socket is logged
  // and ends the announcing, not the program.
  Announcer(std::string body, std::string interface, base::Duration interval);
  // Stops and joins the thread.
  ~Announcer() = default;
  Announcer(const Announcer&) = delete;
  Announcer& operator=(const Announcer&) = delete;

 private:
  void Run(std::stop_token stop);

  const std::string body_;
  const std::string interface_;
  const base::Duration interval_;
  std::jthread thread_;  // last: started once the rest is set
};

}  // namespace corvane::tools
