#pragma once
// The compiled-in locale table: one row per language, in the table's order (ar, de, en, es, fr, it,
// ja, ko, nl, pl, pt, ru, tr, uk, zh), each the language code and the UTF-8 text of its document.
#include <span>
#include <string_view>

namespace vorbellix::i18n {

struct LocaleDocument {
  std::string_view code;
  std::string_view text;
};

std::span<const LocaleDocument> compiled_locales();

}  // namespace vorbellix::i18n
