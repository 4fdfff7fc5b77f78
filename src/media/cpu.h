// The vector instructions this processor has, probed once for the whole program, for the code
// that picks a vector loop at run time (the scalers, the YUYV conversion). Any thread.
#pragma once

namespace corvane::media::cpu {

bool HasSsse3();
bool HasAvx2();

}  // namespace corvane::media::cpu
