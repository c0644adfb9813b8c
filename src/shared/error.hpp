// Failures travel as values. An Error carries the whole Russian message that reaches the client
// or the log, and a kind for callers that act on it. Broken invariants end the program through
// panic(); nothing is thrown across module boundaries.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace qor {

enum class ErrorKind {
  kOther,
  kInvalidData,
  kIo,
  kNotFound,
  kInterrupted,  // long work stopped on request (a stop, a directive B)
  kNoRoom,       // a write found its disk (or the user's quota on it) full
};

struct Error {
  std::string message;  // UTF-8, the system's own text byte for byte
  ErrorKind kind = ErrorKind::kOther;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

// Status of an operation that yields nothing.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::kOther) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}

inline std::unexpected<Error> fail(Error error) { return std::unexpected<Error>(std::move(error)); }

// Ends the program with a Russian message on standard error. For broken internal invariants only.
// Defined in the platform layer (platform/panic.cpp), which owns the console.
[[noreturn]] void panic(std::string_view message);

}  // namespace qor
