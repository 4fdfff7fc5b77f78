// Error values and results. Every operation that can fail returns a Result<T> (or a Status,
// which is Result<void>); nothing throws across a module boundary. An Error carries a code for
// the program and the text the user sees; a system error keeps the system's own text and errno.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvane::base {

// What kind of failure an Error is. Callers that act on a failure test the code, never the
// text: the text is for people and keeps the wording users already know.
enum class ErrorCode {
  kFailed,           // nothing more specific; the caller only reports it
  kSystem,           // a system call failed; sys_errno() tells which error
  kEof,              // the input ended where a new piece could have begun
  kUnexpectedEof,    // the input ended inside a piece
  kInvalidData,      // input from outside (a peer, a file) that breaks its format
  kInvalidArgument,  // a value given by the user or the caller that cannot be used
  kNotFound,
  kUnsupported,
  kTimedOut,
  kCanceled,
  kClosed,  // the object was closed or stopped while the operation ran
};

class Error {
 public:
  explicit Error(std::string text) : Error(ErrorCode::kFailed, std::move(text)) {}
  Error(ErrorCode code, std::string text, int sys_errno = 0)
      : code_(code), text_(std::move(text)), errno_(sys_errno) {}

  // A system error (code kSystem): "context: strerror(errnum)", or the bare strerror text when
  // context is empty.
  static Error Sys(int errnum, std::string_view context = {});

  ErrorCode code() const { return code_; }
  const std::string& text() const { return text_; }
  // The errno the error came from, 0 when it is not a system error.
  int sys_errno() const { return errno_; }

  bool operator==(const Error& other) const {
    return code_ == other.code_ && text_ == other.text_ && errno_ == other.errno_;
  }

 private:
  ErrorCode code_;
  std::string text_;
  int errno_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}         // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}     // NOLINT: implicit by design

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)), has_(true) {}  // NOLINT: implicit by design

  bool ok() const { return !has_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return err_; }

 private:
  Error err_{""};
  bool has_ = false;
};

using Status = Result<void>;

inline Status Ok() { return {}; }

}  // namespace corvane::base
