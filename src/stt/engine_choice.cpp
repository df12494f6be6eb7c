/*
 * Maps each local engine choice to its id, display name and languages through constant tables. The
 * enum value doubles as the row index, and parsing searches the same ids that are written out, so
 * an id reads back to its own choice. Display names repeat between choices and cannot be used that
 * way.
 */
#include "stt/engine_choice.hpp"

#include <algorithm>
#include <array>

#include "text/case.hpp"

namespace vorbellix::stt {

namespace {

struct ChoiceRow {
  std::string_view id;
  std::string_view name;
};
// Rows follow the enum's numeric order: Ultra is 2, so its row is third. A new choice needs its
// row here and an entry in kEngineChoices, or parsing will not find it.
constexpr std::array<ChoiceRow, 6> kChoiceRows{{
    {"qwen-q8", "Qwen3-ASR"},
    {"qwen-q5", "Qwen3-ASR"},
    {"ultra", "Parakeet Ultra"},
    {"whisper", "Whisper"},
    {"whisperkit-turbo", "Whisper"},
    {"whisperkit-small", "Whisper"},
}};

constexpr std::array<std::string_view, 30> kQwenLanguages{
    "zh", "en", "yue", "ar", "de", "fr", "es", "pt", "id", "it", "ko", "ru", "th", "vi", "ja",
    "tr", "hi", "ms",  "nl", "sv", "da", "fi", "pl", "cs", "fil", "fa", "el", "ro", "hu", "mk",
};
constexpr std::array<std::string_view, 25> kUltraLanguages{
    "bg", "hr", "cs", "da", "nl", "en", "et", "fi", "fr", "de", "el", "hu", "it",
    "lv", "lt", "mt", "pl", "pt", "ro", "sk", "sl", "es", "sv", "ru", "uk",
};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& list, std::string_view code) {
  return std::find(list.begin(), list.end(), code) != list.end();
}

}  // namespace

// The index is unchecked, so a stored kNoEngineChoice (255) must be filtered out before it is cast
// to a choice.
std::string_view engine_choice_id(EngineChoice choice) { return kChoiceRows[static_cast<std::size_t>(choice)].id; }
std::string_view engine_choice_name(EngineChoice choice) {
  return kChoiceRows[static_cast<std::size_t>(choice)].name;
}

std::optional<EngineChoice> parse_engine_choice(std::string_view text) {
  for (const EngineChoice choice : kEngineChoices)
    if (engine_choice_id(choice) == text) return choice;
  return std::nullopt;
}

std::uint8_t choice_byte(std::optional<EngineChoice> choice) {
  // Absence cannot be written as 0, because that is QwenQ8.
  return choice ? static_cast<std::uint8_t>(*choice) : kNoEngineChoice;
}

bool is_qwen(EngineChoice choice) { return choice == EngineChoice::QwenQ8 || choice == EngineChoice::QwenQ5; }

// "pt-BR" is looked up as "pt", which both lists hold; the Whisper choices accept any tag, even an
// unknown one.
bool engine_supports_language(EngineChoice choice, std::string_view tag) {
  const std::string_view base = text::base_language(tag);
  switch (choice) {
    case EngineChoice::QwenQ8:
    case EngineChoice::QwenQ5: return listed(kQwenLanguages, base);
    case EngineChoice::Ultra: return listed(kUltraLanguages, base);
    case EngineChoice::Whisper:
    case EngineChoice::WhisperkitTurbo:
    case EngineChoice::WhisperkitSmall: return true;
  }
  return false;
}

}  // namespace vorbellix::stt
