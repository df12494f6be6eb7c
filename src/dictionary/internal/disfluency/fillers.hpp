#pragma once
// Filler words and phrases ("you know", "ну", "genre", "あの") removed only where their position
// marks them as fillers: at a clause start before a comma, between commas, at a sentence end after
// a word, and so on, as each entry of the filler table allows.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dictionary/internal/disfluency/filler_tables.hpp"

namespace vorbellix::dictionary::disfluency {

// `entries` as fillers_for gives them (longest first).
std::string remove_fillers(std::string_view text, std::span<const FillerEntry* const> entries,
                           std::optional<std::string_view> language);

}  // namespace vorbellix::dictionary::disfluency
