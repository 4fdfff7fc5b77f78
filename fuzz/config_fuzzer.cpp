// LoadFrom on arbitrary file contents. The bytes are put in a memfd and read back through its
// /proc path, so the loader's whole road (open, checks, read, JSON, validation) is taken.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "check.h"
#include "config/config.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  base::UniqueFd fd(memfd_create("config.json", MFD_CLOEXEC));
  FUZZ_CHECK(fd.valid());
  for (size_t off = 0; off < size;) {
    ssize_t n = write(fd.get(), data + off, size - off);
    FUZZ_CHECK(n > 0);
    off += static_cast<size_t>(n);
  }
  const std::string path = "/proc/self/fd/" + std::to_string(fd.get());
  base::Result<config::Config> cfg = config::LoadFrom(path);
  // A record handed back without an error has passed validation.
  if (cfg.ok()) FUZZ_CHECK(cfg->Validate().ok());
  return 0;
}
