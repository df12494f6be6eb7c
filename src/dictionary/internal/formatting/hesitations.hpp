#pragma once
// Hesitation sounds ("um", "э-э", "äh", "えーと") removed anywhere in a text, with the commas around
// them repaired, and the Turkish and Arabic filler words that open a sentence before a comma or an
// ellipsis.
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vorbellix::dictionary::formatting {

// Words before which a comma is grammatical and stays (folded forms).
std::span<const std::string_view> subordinators();
// Acknowledgement words and interjections after which a comma at a sentence start stays (folded).
std::span<const std::string_view> interjections();

bool is_subordinator(std::string_view folded);
bool is_interjection(std::string_view folded);

std::string remove_hesitations(std::string_view text, std::optional<std::string_view> language);
std::string remove_leading_fillers(std::string_view text, std::optional<std::string_view> language);

}  // namespace vorbellix::dictionary::formatting
