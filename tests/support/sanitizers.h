// Whether this test binary runs under a sanitizer, for the few bounds that judge our own code's
// speed: instrumented code runs several times slower (ThreadSanitizer up to fifteen times), so a
// bound that tells a fix from a fault in an ordinary build would only measure the instrumentation
// there.
#pragma once

namespace corvane::testing {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer) || __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace corvane::testing
