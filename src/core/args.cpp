/*
 * Reads named arguments out of a command's JSON object and words the messages for bad or missing
 * ones. The typed readers pass the command, the key and a JSON reader to a shared required or
 * optional template, so they differ in little more than the type they read.
 */
#include "core/args.hpp"

#include <fmt/format.h>

namespace vorbellix::core::args {

using core::json::Json;

// The parameters take the command first, while the text names the key first.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

// Null means that args is not an object or lacks the key; a key holding JSON null gives a pointer
// to that null. The pointer leads into args and must not outlive it.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(key);
  return it == args.end() ? nullptr : &*it;
}

Arg<std::int64_t> required_i64(std::string_view command, const Json& args, std::string_view key) {
  return required<std::int64_t>(command, args, key, core::json::read_i64);
}

Arg<std::string> required_string(std::string_view command, const Json& args, std::string_view key) {
  return required<std::string>(command, args, key, core::json::read_string);
}

Arg<bool> required_bool(std::string_view command, const Json& args, std::string_view key) {
  return required<bool>(command, args, key, core::json::read_bool);
}

Arg<Json> required_json(std::string_view command, const Json& args, std::string_view key) {
  // Hands the value on as it is, with no type test.
  return required<Json>(command, args, key, [](const Json& v) { return core::json::De<Json>(v); });
}

Arg<std::optional<std::string>> optional_string(std::string_view command, const Json& args, std::string_view key) {
  return optional<std::string>(command, args, key, core::json::read_string);
}

Arg<std::optional<std::int64_t>> optional_i64(std::string_view command, const Json& args, std::string_view key) {
  return optional<std::int64_t>(command, args, key, core::json::read_i64);
}

Arg<std::optional<std::uint32_t>> optional_u32(std::string_view command, const Json& args, std::string_view key) {
  // A value built in code holds a non-negative integer as signed; parsed text holds it as unsigned.
  return optional<std::uint32_t>(command, args, key, [](const Json& v) {
    // is_number_integer holds for signed and unsigned alike, hence the second test. A signed 5 is
    // rebuilt as unsigned 5, while a negative number or another type reaches read_u32 unchanged.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
      return core::json::read_u32(Json(static_cast<std::uint64_t>(v.get<std::int64_t>())));
    return core::json::read_u32(v);
  });
}

}  // namespace vorbellix::core::args
