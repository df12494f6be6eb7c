/*
 * Reads typed arguments out of a command's JSON. The public functions choose a type and a core
 * reader; two templates handle absence and wrap the reader's error in the common text.
 */
#include "history/args.hpp"

#include <fmt/format.h>

namespace vorbellix::history::args {

namespace {

using core::json::Json;

// The reason is put in last, so a missing "id" repeats both names: "...: command c missing
// required key id".
std::string invalid(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

// Arguments that are not an object count as having no members, so required keys fail as missing
// and optional ones give none. The pointer refers into args and must not outlive it.
const Json* member(const Json& args, std::string_view key) {
  if (!args.is_object()) return nullptr;
  auto it = args.find(std::string(key));
  return it == args.end() ? nullptr : &*it;
}

// A null value is not treated as missing here; it goes to the reader, which decides.
template <class T, class F>
Arg<T> required(std::string_view command, const Json& args, std::string_view key, F read) {
  const Json* v = member(args, key);
  if (!v) return std::unexpected(invalid(command, key, fmt::format("command {} missing required key {}", command, key)));
  auto r = read(*v);
  if (!r) return std::unexpected(invalid(command, key, r.error().message()));
  return *r;
}

// Only absence and null give none. A value the reader refuses is still an error, not a silent
// none.
template <class T, class F>
Arg<std::optional<T>> optional(std::string_view command, const Json& args, std::string_view key, F read) {
  const Json* v = member(args, key);
  if (!v || v->is_null()) return std::optional<T>();
  auto r = read(*v);
  if (!r) return std::unexpected(invalid(command, key, r.error().message()));
  return std::optional<T>(std::move(*r));
}

}  // namespace

Arg<std::int64_t> required_i64(std::string_view command, const Json& args, std::string_view key) {
  return required<std::int64_t>(command, args, key, core::json::read_i64);
}

Arg<std::string> required_string(std::string_view command, const Json& args, std::string_view key) {
  return required<std::string>(command, args, key, core::json::read_string);
}

Arg<std::optional<std::string>> optional_string(std::string_view command, const Json& args, std::string_view key) {
  return optional<std::string>(command, args, key, core::json::read_string);
}

Arg<std::optional<std::uint32_t>> optional_u32(std::string_view command, const Json& args, std::string_view key) {
  // A value built in code holds a non-negative integer as signed; parsed text holds it as unsigned.
  return optional<std::uint32_t>(command, args, key, [](const Json& v) {
    // A signed 5 is rebuilt as unsigned 5 before reading. Negative numbers skip this, since the
    // cast would turn them into huge positive ones.
    if (v.is_number_integer() && !v.is_number_unsigned() && v.get<std::int64_t>() >= 0)
      return core::json::read_u32(Json(static_cast<std::uint64_t>(v.get<std::int64_t>())));
    return core::json::read_u32(v);
  });
}

}  // namespace vorbellix::history::args
