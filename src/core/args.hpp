#pragma once
// Reading a command's arguments from the call's JSON object, by key. A failure is the text
// "invalid args `<key>` for command `<command>`: <reason>", and the command does not run; the
// reason of a missing key is "command <command> missing required key <key>", that of a value of
// the wrong kind the JSON reader's description of the mismatch.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorbellix::core::args {

template <class T>
using Arg = std::expected<T, std::string>;

std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason);
std::string missing_key_text(std::string_view command, std::string_view key);

// The value under the key, or none when the key is missing (or the arguments are no object).
const core::json::Json* member(const core::json::Json& args, std::string_view key);

[[nodiscard]] Arg<std::int64_t> required_i64(std::string_view command, const core::json::Json& args, std::string_view key);
[[nodiscard]] Arg<std::string> required_string(std::string_view command, const core::json::Json& args, std::string_view key);
[[nodiscard]] Arg<bool> required_bool(std::string_view command, const core::json::Json& args, std::string_view key);
// Any JSON value, as sent; only a missing key fails.
[[nodiscard]] Arg<core::json::Json> required_json(std::string_view command, const core::json::Json& args, std::string_view key);
// Missing or null gives none.
[[nodiscard]] Arg<std::optional<std::string>> optional_string(std::string_view command, const core::json::Json& args,
                                                              std::string_view key);
[[nodiscard]] Arg<std::optional<std::int64_t>> optional_i64(std::string_view command, const core::json::Json& args,
                                                            std::string_view key);
[[nodiscard]] Arg<std::optional<std::uint32_t>> optional_u32(std::string_view command, const core::json::Json& args,
                                                             std::string_view key);

// A required argument read by `read` (a reader of core/json.hpp or a record reader).
template <class T, class F>
[[nodiscard]] Arg<T> required(std::string_view command, const core::json::Json& args, std::string_view key, F&& read) {
  const core::json::Json* v = member(args, key);
  if (!v) return std::unexpected(invalid_args_text(command, key, missing_key_text(command, key)));
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args_text(command, key, r.error().message()));
  return T(*std::move(r));
}

template <class T, class F>
[[nodiscard]] Arg<std::optional<T>> optional(std::string_view command, const core::json::Json& args, std::string_view key,
                                             F&& read) {
  const core::json::Json* v = member(args, key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = read(*v);
  if (!r) return std::unexpected(invalid_args_text(command, key, r.error().message()));
  return std::optional<T>(T(*std::move(r)));
}

}  // namespace vorbellix::core::args
