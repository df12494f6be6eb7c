#pragma once
// Case mapping with the Turkic i rules, and the folding key of learned corrections. ASCII maps by
// the ASCII rule, everything else by the Unicode character database (through ICU).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vorbellix::text {

// Appends the upper-case form of `c`: i gives İ with the Turkic flag and I without, ı always gives
// I, ASCII by the ASCII rule, anything else by the full Unicode mapping (ß gives SS).
void push_uppercase(std::string& out, char32_t c, bool turkic);
// Appends the lower-case form of `c`: I gives ı with the Turkic flag, İ always gives a plain i,
// ASCII by the ASCII rule, anything else by the full Unicode mapping.
void push_lowercase(std::string& out, char32_t c, bool turkic);
std::string uppercase_text(std::string_view text, bool turkic);
std::string lowercase_text(std::string_view text, bool turkic);
// Every character by its full Unicode lower-case mapping, one at a time and without a locale: İ
// gives i and U+0307, Σ gives σ wherever it stands.
std::string lowercase_full_mapping(std::string_view text);
// The text lower-cased as a whole by the full Unicode mapping of the root locale, which looks at
// the neighbours: İ gives i and U+0307, a final Σ gives ς. Invalid UTF-8 comes out as U+FFFD (one
// for each maximal invalid sequence).
std::string lowercase_root_locale(std::string_view text);
// The text with only its first character upper-cased.
std::string capitalize_first(std::string_view text, bool turkic);
// Simple Unicode lower-case mapping of one character, one character to one: İ gives a plain i.
// Comparisons of one character against another use it.
char32_t simple_lower(char32_t c);
// True when neither lower-casing nor case folding changes `c`: every index that folds letters keeps
// it as it is (CJK, digits, lower-case letters; not İ, Ж, ſ or µ).
bool folds_to_itself(char32_t c);
// Full Unicode lower-case mapping of one character (one to three characters), no Turkic rule:
// İ gives i and U+0307. Writes the mapping to `out` and returns its length.
std::size_t full_lower(char32_t c, char32_t out[3]);
// Every character lower-cased by the full Unicode mapping, then ё made е. The key of learned
// corrections and of the transliteration key.
std::string fold_key(std::string_view text);
// Turkic casing: with a tag, its base subtag is tr or az; without one, the text holds İ, ı, Ğ or ğ.
bool is_turkic(std::optional<std::string_view> language, std::string_view text);
bool has_turkic_letter(std::string_view text);  // İ, ı, Ğ or ğ anywhere

// The part of a language tag before the first "_" or "-" (the whole tag when neither occurs).
std::string_view base_language(std::string_view tag);

}  // namespace vorbellix::text
