#pragma once
// Russian ё put back where the written form is certain: a fixed list of words always written with
// ё, and "все" as "всё" where its neighbours show that the singular is meant. Only е ever becomes ё.
#include <string>
#include <string_view>

namespace vorbellix::dictionary::disfluency {

// "Всё" or "всё" after the word's first letter when `flag` is set; otherwise the word itself.
std::string yo_form(std::string_view word, bool flag);
// Both take a word's comparison key.
bool is_singular_predicate(std::string_view folded);
bool is_plural_verb(std::string_view folded);

// The words of the ё list, with a capital first letter kept.
std::string restore_yo_words(std::string_view text);
// "все" as "всё" where the neighbouring words call for the singular.
std::string restore_vsyo(std::string_view text);

}  // namespace vorbellix::dictionary::disfluency
