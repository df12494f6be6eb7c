#pragma once
// Spoken structure: punctuation and line-break commands said aloud, and spoken list markers
// ("first", "bullet point", "во-первых") turned into list lines. Also the per-language table of
// commands, determiners and hesitation sounds that the hesitation removal reads.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorbellix::dictionary::formatting {

enum class CommandKind { Break, Mark };

struct SpokenCommand {
  CommandKind kind;
  std::string_view output;
  std::string_view phrase;  // lower case
  bool guarded;             // ignored right after a determiner ("the period")
};

struct LanguageProfile {
  std::string_view code;
  std::span<const SpokenCommand> commands;
  std::span<const std::string_view> determiners;
  std::span<const std::string_view> hesitations;
};

// The built-in English and Russian commands and determiners, active whatever the language.
std::span<const SpokenCommand> builtin_commands();
std::span<const std::string_view> builtin_determiners();
// The 14 rows, in table order.
std::span<const LanguageProfile> language_profiles();

// The row whose code equals the base of the language exactly; none for no language, English,
// Russian and languages without a row.
const LanguageProfile* language_profile(std::optional<std::string_view> language);

// List-marker test: the phrase occurs at `pos` (text lower-cased character by character) with no
// alphanumeric character right before it or right after it.
bool marker_at(std::string_view text, std::size_t pos, std::string_view phrase);

std::string apply_spoken_punctuation(std::string_view text, std::optional<std::string_view> language);
std::string apply_list_markers(std::string_view text);

}  // namespace vorbellix::dictionary::formatting
