// DeviceWatch: waits, without waking the processor in between, for a device file that is not
// there (or stopped answering) to have a chance of being back. It wakes when an entry is
// created, moved in or changed in the file's directory (inotify: udev making /dev/video10 once
// the module is loaded, a PipeWire daemon making its socket), or when the mount table changes
// (a device served by a file system mounted over its directory). A wake is only a hint: the
// caller tries the device again and waits once more if it is still not there. Set up before
// the first try, so nothing that happens between that try and the wait is missed.
//
// One thread waits; a stop request on its token ends the wait from any thread.
#pragma once

#include <stop_token>
#include <string>

#include "base/fd.h"

namespace corvane::webcam {

class DeviceWatch {
 public:
  explicit DeviceWatch(const std::string& path);
  DeviceWatch(const DeviceWatch&) = delete;
  DeviceWatch& operator=(const DeviceWatch&) = delete;

  // Blocks until something that may have brought the file back happened since the last Wait
  // (or since the watch was made); false once stop is requested.
  bool Wait(std::stop_token stop);

 private:
  std::string name_;        // the file's name in its directory
  base::UniqueFd inotify_;  // the file's directory; invalid where it cannot be watched
  base::UniqueFd mounts_;   // /proc/self/mountinfo, which signals a changed mount table
  base::UniqueFd stop_;     // an eventfd a stop request writes
};

}  // namespace corvane::webcam
