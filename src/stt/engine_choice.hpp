#pragma once
// The local engine choices of automatic routing: how each is written (settings pins, logs, the routing
// plan), which languages each recognises, and its display name.
#include <cstdint>
#include <optional>
#include <string_view>

namespace vorbellix::stt {

// One byte; the values are stored in records, so they never change.
enum class EngineChoice : std::uint8_t {
  QwenQ8 = 0,
  QwenQ5 = 1,
  Ultra = 2,
  Whisper = 3,
  WhisperkitTurbo = 4,
  WhisperkitSmall = 5,
};
// How an absent choice is written where a choice is optional.
inline constexpr std::uint8_t kNoEngineChoice = 255;
inline constexpr EngineChoice kEngineChoices[] = {EngineChoice::QwenQ8,          EngineChoice::QwenQ5,
                                                  EngineChoice::Ultra,           EngineChoice::Whisper,
                                                  EngineChoice::WhisperkitTurbo, EngineChoice::WhisperkitSmall};

// "qwen-q8", "qwen-q5", "ultra", "whisper", "whisperkit-turbo", "whisperkit-small".
std::string_view engine_choice_id(EngineChoice choice);
// "Qwen3-ASR", "Parakeet Ultra" or "Whisper".
std::string_view engine_choice_name(EngineChoice choice);
// The choice written exactly so (no case folding, no trimming), or none.
std::optional<EngineChoice> parse_engine_choice(std::string_view text);
// The byte value, or kNoEngineChoice for none.
std::uint8_t choice_byte(std::optional<EngineChoice> choice);

bool is_qwen(EngineChoice choice);

// Whether the choice recognises the tag's base subtag (the part before its first "_" or "-", compared
// byte for byte, so "PT" is not "pt").
bool engine_supports_language(EngineChoice choice, std::string_view tag);

}  // namespace vorbellix::stt
