// corvane's command line on arbitrary arguments (the input split at NUL bytes), parsed by the
// flag set with the program's ten options registered, then merged into a configuration.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/flags.h"
#include "check.h"
#include "cmd/options.h"
#include "config/config.h"

using namespace corvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.emplace_back();
    } else {
      args.back().push_back(static_cast<char>(data[i]));
    }
  }
  base::FlagSet fs("corvane");
  cmd::Options opts;
  cmd::RegisterFlags(&fs, &opts);
  base::FlagSet::ParseResult r = fs.Parse(args);
  if (r.outcome == base::FlagSet::Outcome::kError) FUZZ_CHECK(!r.error.empty());
  FUZZ_CHECK(r.rest.size() <= args.size());
  config::Config cfg = config::Default();
  cmd::ApplyFlags(&cfg, opts);
  (void)cfg.Validate();
  (void)fs.Usage();
  return 0;
}
