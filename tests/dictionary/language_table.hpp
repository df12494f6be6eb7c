#pragma once

// Table rows for the text passes that take a language tag: no tag means the pass runs every language's list.

#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::dictionary::language_table {

struct Row {
  const char* name;
  std::string text;
  std::optional<std::string> language;
  std::string want;
};

// The passes borrow the tag; rows own it so that a row can be written with std::nullopt or a literal.
inline std::optional<std::string_view> lang(const std::optional<std::string>& language) {
  return language ? std::optional<std::string_view>(*language) : std::nullopt;
}

}  // namespace vorbellix::dictionary::language_table
