#pragma once
// Reading a command's arguments from the call's JSON object. A failure is the text
// "invalid args `<key>` for command `<command>`: <reason>", and the command does not run.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vorbellix::history::args {

template <class T>
using Arg = std::expected<T, std::string>;

Arg<std::int64_t> required_i64(std::string_view command, const core::json::Json& args, std::string_view key);
Arg<std::string> required_string(std::string_view command, const core::json::Json& args, std::string_view key);
// Missing or null gives none.
Arg<std::optional<std::string>> optional_string(std::string_view command, const core::json::Json& args,
                                                std::string_view key);
Arg<std::optional<std::uint32_t>> optional_u32(std::string_view command, const core::json::Json& args,
                                               std::string_view key);

}  // namespace vorbellix::history::args
