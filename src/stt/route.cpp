#include "stt/route.hpp"

#include <array>
#include <utility>

namespace vorbellix::stt::route {

namespace {

constexpr std::array<std::pair<std::string_view, Script>, 30> kScripts{{
    {"ru", Script::Cyrillic}, {"uk", Script::Cyrillic}, {"be", Script::Cyrillic}, {"bg", Script::Cyrillic},
    {"sr", Script::Cyrillic}, {"mk", Script::Cyrillic}, {"kk", Script::Cyrillic}, {"ky", Script::Cyrillic},
    {"tg", Script::Cyrillic}, {"mn", Script::Cyrillic}, {"tt", Script::Cyrillic}, {"ba", Script::Cyrillic},
    {"zh", Script::Han},      {"yue", Script::Han},     {"ja", Script::Japanese}, {"ko", Script::Hangul},
    {"ar", Script::Arabic},   {"fa", Script::Arabic},   {"ur", Script::Arabic},   {"ps", Script::Arabic},
    {"sd", Script::Arabic},   {"ug", Script::Arabic},   {"hi", Script::Devanagari}, {"mr", Script::Devanagari},
    {"ne", Script::Devanagari}, {"sa", Script::Devanagari}, {"el", Script::Greek}, {"he", Script::Hebrew},
    {"yi", Script::Hebrew},   {"th", Script::Thai},
}};

}  // namespace

Script script_of_language(std::string_view tag) {
  const std::size_t cut = tag.find_first_of("_-");
  const std::string_view base = tag.substr(0, cut);
  if (base.size() != 2 && base != "yue") return Script::Other;
  for (const auto& [code, script] : kScripts)
    if (code == base) return script;
  return Script::Other;
}

}  // namespace vorbellix::stt::route
