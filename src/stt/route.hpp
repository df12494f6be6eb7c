#pragma once
// Language facts the speech routing shares.
#include <cstdint>
#include <string_view>

namespace vorbellix::stt::route {

// Script families of a language tag, by its base subtag (the part before the first "_" or "-").
enum class Script : std::uint8_t {
  Other = 0,  // every language written in Latin letters, and every tag not listed
  Cyrillic = 1,
  Han = 2,
  Japanese = 3,
  Hangul = 4,
  Arabic = 5,
  Devanagari = 6,
  Greek = 7,
  Hebrew = 8,
  Thai = 9,
};

// Exact byte comparison of the base subtag; a base that is not two letters long (other than "yue")
// is Other.
Script script_of_language(std::string_view tag);

}  // namespace vorbellix::stt::route
