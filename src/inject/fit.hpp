#pragma once
// Fitting a dictated text to the place it lands in: French spacing, no final period on a short
// chat message, a small first letter when the text continues a sentence, no end mark before text
// that continues in lower case, and the spaces the neighbouring characters need. Also the spoken
// send command at the end of a text. Pure functions of their inputs.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "front_app/surface.hpp"

namespace vorbellix::inject::fit {

// The text around the cursor, each side at most 200 characters.
struct CursorContext {
  std::string before;
  std::string after;
  bool operator==(const CursorContext&) const = default;
};

std::string fit_to_cursor(std::string_view text, std::optional<std::string_view> language,
                          front_app::AppSurface surface, const std::optional<CursorContext>& context,
                          std::span<const std::string> terms);

// The final full stop of a short single-line chat message goes, unless the message or the line
// it joins already holds sentence ends.
std::string drop_chat_period(std::string_view text, const std::optional<CursorContext>& context);

// Whether a text that continues a sentence keeps its first capital (a name, an acronym, "I",
// a dictionary term, a word repeated with its capital).
bool keeps_capital(std::string_view text, std::span<const std::string> terms);

// Whether the word, closing quotes and brackets aside, ends with . ! ? or an ellipsis.
bool ends_sentence(std::string_view word);

// The text without a trailing send command ("press enter" and its Russian forms), possibly
// empty; nothing when the text does not end with one, or the command follows a modal word or
// closes a conditional clause.
std::optional<std::string> strip_spoken_send(std::string_view text);

// The word without the characters at both ends that are neither letters nor digits.
std::string_view trim_non_alphanumeric(std::string_view word);

// The sentence end marks of replacements and text matching: . ! ? … 。 ！ ？
bool is_end_mark(char32_t c);
// The text without the end marks at its end, repeatedly.
std::string_view strip_end_marks(std::string_view text);

// A new text put in place of an old one, given the old one's case of its first letter, its end
// mark (or none) and the white space around it.
std::string fit_replacement(std::string_view new_text, std::string_view old_text);

}  // namespace vorbellix::inject::fit
