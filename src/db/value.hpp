#pragma once
// Values that go into a statement's parameters. An `Arg` borrows its text or bytes: it lives only
// for the call that binds it, and SQLite copies what it is given.
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace vorbellix::db {

using Blob = std::vector<std::uint8_t>;
using BlobView = std::span<const std::uint8_t>;

// The bytes of a text (a file read whole, for instance) as a blob rather than as text.
inline BlobView as_blob(std::string_view bytes) {
  return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

enum class ColumnType { Integer, Float, Text, Blob, Null };

class Arg {
 public:
  using Variant = std::variant<std::nullptr_t, std::int64_t, double, std::string_view, BlobView>;

  Arg(std::nullptr_t) : v_(nullptr) {}
  Arg(std::nullopt_t) : v_(nullptr) {}
  template <std::integral I>
  Arg(I i) : v_(static_cast<std::int64_t>(i)) {
    static_assert(!(std::is_unsigned_v<I> && sizeof(I) >= sizeof(std::int64_t)),
                  "a 64-bit unsigned value does not fit SQLite's integer; cast it after checking");
  }
  template <std::floating_point F>
  Arg(F f) : v_(static_cast<double>(f)) {}
  Arg(std::string_view s) : v_(s) {}
  Arg(const char* s) : v_(std::string_view(s)) {}
  Arg(const std::string& s) : v_(std::string_view(s)) {}
  Arg(BlobView b) : v_(b) {}
  Arg(const Blob& b) : v_(BlobView(b)) {}
  template <class T>
  Arg(const std::optional<T>& o) : v_(nullptr) {
    if (o) v_ = Arg(*o).v_;
  }

  const Variant& value() const { return v_; }

 private:
  Variant v_;
};

}  // namespace vorbellix::db
