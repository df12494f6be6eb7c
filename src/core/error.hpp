#pragma once
// Failures are values. Each area has one error type with a `kind` and a `message()` that returns the
// sentence the user sees; `Result<T, E>` is the area's `std::expected`. `Error` serves code whose
// failures are plain sentences.
#include <expected>
#include <string>
#include <utility>

namespace vorbellix::core {

struct Error {
  std::string text;

  Error() = default;
  explicit Error(std::string t) : text(std::move(t)) {}
  const std::string& message() const { return text; }
  bool operator==(const Error&) const = default;
};

template <class T, class E = Error>
using Result = std::expected<T, E>;

using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error(std::move(text))); }

}  // namespace vorbellix::core
