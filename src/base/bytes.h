// Bytes: a byte buffer whose new elements are left uninitialised, for storage that is filled by
// a read right after it is sized. std::vector<uint8_t> zero-fills on resize, which for packet
// payloads read straight from the socket was pure overhead (7.5% of the receiver task under a
// flood). Otherwise an ordinary std::vector: contiguous, exact size, moved without a copy.
#pragma once

#include <cstdint>
#include <memory>
#include <new>
#include <type_traits>
#include <utility>
#include <vector>

namespace corvane::base {

// std::allocator, except that a value-initialisation (construct with no arguments) becomes a
// default-initialisation, which for trivial types writes nothing.
template <typename T>
class DefaultInitAllocator : public std::allocator<T> {
 public:
  using std::allocator<T>::allocator;

  template <typename U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

using Bytes = std::vector<uint8_t, DefaultInitAllocator<uint8_t>>;

}  // namespace corvane::base
