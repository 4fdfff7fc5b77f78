#include "media/cpu.h"

namespace corvane::media::cpu {

namespace {

struct Features {
  bool ssse3 = false;
  bool avx2 = false;
};

// A function-local static: probed once, on first use, without a race.
const Features& Probe() {
  static const Features kFeatures = [] {
    Features f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    f.ssse3 = __builtin_cpu_supports("ssse3");
    f.avx2 = __builtin_cpu_supports("avx2");
#endif
    return f;
  }();
  return kFeatures;
}

}  // namespace

bool HasSsse3() { return Probe().ssse3; }
bool HasAvx2() { return Probe().avx2; }

}  // namespace corvane::media::cpu
