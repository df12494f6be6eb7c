/*
 * Puts the letter ё back into Russian text typed with е. One pass looks each word up in a fixed
 * list by its spelling with е. The other handles все, which is a word of its own in either
 * spelling, and so decides from the neighbouring words: a verb before it, a singular predicate
 * after it, or the end of the sentence. Both cut the text into tokens and write every token out
 * again in order, so whatever is not replaced comes through unchanged. The grammar tests go by
 * word endings with lists of exceptions, and take lower-case keys in which ё is already е.
 */
#include "dictionary/internal/disfluency/yo.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <vector>

#include "dictionary/internal/disfluency/scan.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

// Lower-case inflected forms, matched whole: there is no stemming, so each form to be restored
// needs its own entry. An entry applies without a look at the context, which is why все has none
// and is left to restore_vsyo.
constexpr std::string_view kYoWords[] = {
    "её", "неё", "ещё", "всё-таки", "идёт", "идём", "идёшь", "идёте", "пойдёт", "пойдём", "пойдёшь", "придёт",
    "придём", "придёшь", "придёте", "найдёт", "найдём", "найдёшь", "найдётся", "зайдёт", "зайдём", "перейдёт",
    "перейдём", "уйдёт", "уйдём", "пройдёт", "пройдём", "произойдёт", "подойдёт", "подойдём", "дойдёт", "дойдём",
    "войдёт", "войдём", "сойдёт", "обойдётся", "обойдём", "придётся", "остаётся", "остаёмся", "даётся", "даёт",
    "даём", "даёшь", "даёте", "ведёт", "ведётся", "несётся", "берётся", "зовётся", "ведём", "ведёшь", "несёт",
    "несём", "живёт", "живём", "живёшь", "поёт", "зовёт", "зовём", "берёт", "берём", "берёшь", "берёте", "начнём",
    "начнёт", "начнёшь", "начнётся", "вернём", "вернёт", "вернёшь", "вернётся", "узнаём", "узнаёт", "поймём",
    "поймёт", "нажмёт", "нажмём", "займёт", "займём", "займёмся", "займётся", "возьмём", "возьмёт", "возьмёшь",
    "льёт", "пьёт", "пьём", "бьёт", "шьёт", "льётся", "объём", "объёма", "объёмы", "приём", "приёма", "приёмы",
    "подъём", "съёмка", "ёмкость", "серьёзно", "серьёзный", "серьёзная", "серьёзные", "серьёзного", "надёжный",
    "надёжно", "надёжная", "дешёвый", "дешёвая", "дешёвые", "удалённый", "удалённо", "удалённая", "удалённые",
    "определённый", "определённо", "определённая", "определённые", "определённого", "отчёт", "отчёта", "отчёты",
    "отчётов", "отчётность", "учёт", "учёта", "расчёт", "расчёта", "подсчёт", "зачёт", "партнёр", "партнёра",
    "партнёры", "партнёров", "актёр", "чёрный", "чёрная", "чёрные", "чёрного", "жёлтый", "жёлтая", "жёлтые",
    "зелёный", "зелёная", "зелёные", "зелёного", "тёмный", "тёмная", "тёмные", "тёмного", "тёмной", "тёплый",
    "тёплая", "лёгкий", "лёгкая", "лёгкие", "лёгкого", "твёрдый", "чёткий", "чётко", "чёткая", "чёткие", "жёсткий",
    "жёстко", "жёсткая", "жёсткие", "ёлка", "ёлки", "моём", "твоём", "своём", "своё", "твоё", "моё", "трёх", "трём",
    "четырёх", "четырём", "полёт", "полёта", "самолёт", "самолёта", "самолёты", "вертолёт", "пришёл", "ушёл",
    "зашёл", "нашёл", "пошёл", "прошёл", "перешёл", "подошёл", "шёл", "счёл", "учёл", "учёный", "учёные", "учёных",
    "ребёнок", "ребёнка", "ребёнку", "щётка", "тётя", "дёшево", "далёкий", "далёкие", "лёд", "мёд", "мёртвый",
    "плёнка", "звёзды", "звёздный", "слёзы", "слёз", "тёмно", "ковёр", "ёж", "ёжик", "ёлочка", "щёлкни",
    "щёлкнуть", "щёлкает",
};

// Nouns that end like verbs: привет like a singular verb in ет, кровать like an infinitive in ать.
// They are written with е (отчет, not отчёт) because they are compared with word_key output, where
// ё has become е.
constexpr std::string_view kNouns[] = {
    "привет", "ответ", "совет", "бюджет", "пакет", "билет", "предмет", "секрет", "запрет", "портрет",
    "интернет", "макет", "сюжет", "отчет", "расчет", "учет", "полет", "самолет", "кредит", "лимит",
    "визит", "депозит", "аудит", "мать", "путь", "суть", "печать", "кровать",
};

// Imperatives in the singular share no ending that could be tested, so they are listed whole, in
// lower case.
constexpr std::string_view kImperatives[] = {
    "подготовь", "проверь", "оставь", "поставь", "добавь", "исправь", "отправь", "поправь", "обнови",
    "удали", "сохрани", "посмотри", "собери", "перенеси", "напиши", "сделай", "убери", "почисти",
    "очисти", "верни", "закрой", "открой", "опиши", "распиши", "измени", "замени", "переведи", "запусти",
    "протестируй", "проверяй", "делай", "прочитай", "учти", "извлеки", "закоммить", "задеплой",
};

// Accepted before any test of length or ending: надо and готово, for example, have none of the
// singular endings.
constexpr std::string_view kSingularWords[] = {
    "должно", "готово", "надо", "было", "сделано", "понятно", "нужно", "можно", "будет",
};
constexpr std::string_view kSingularEndings[] = {"ет", "ёт", "ит", "ло", "ется", "ётся", "ится", "лось"};
// Adverbs and short forms that end like a past-tense verb.
constexpr std::string_view kNotPredicates[] = {
    "мало", "мило", "бело", "зло", "смело", "тепло", "умело", "нагло", "подло", "кисло", "пошло", "светло",
    "тяжело", "весело", "кругло",
};
constexpr std::string_view kPluralEndings[] = {"ются", "ятся", "утся", "атся", "лись", "ют", "ят", "ут", "ат", "ли"};
// Infinitive endings, then those of imperatives in те such as сделайте.
constexpr std::string_view kVerbEndings[] = {
    "ать", "ять", "еть", "ить", "уть", "ыть", "оть", "чь", "сти", "зти", "ите", "йте", "ьте",
};
// After one of these, все at the end of a sentence is read as всё, as in "это все." or "и все."
constexpr std::string_view kClosingWords[] = {"это", "вот", "уже", "еще", "и"};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

template <std::size_t N>
bool ends_with_any(std::string_view word, const std::string_view (&endings)[N]) {
  return std::any_of(std::begin(endings), std::end(endings), [&](std::string_view e) { return word.ends_with(e); });
}

// A byte search is enough, since in UTF-8 one character's encoding never turns up inside
// another's. Both cases are tried because the word is not lower-cased yet.
bool holds_yo(std::string_view word) {
  return word.find("ё") != std::string_view::npos || word.find("Ё") != std::string_view::npos;
}
bool holds_ye(std::string_view word) {
  return word.find("е") != std::string_view::npos || word.find("Е") != std::string_view::npos;
}

// Only the small ё is changed; that suffices for the list, which is all lower case.
std::string yo_to_ye(std::string_view word) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t pos = 0; pos < word.size();) {
    const text::Utf8Char c = text::decode_at(word, pos);
    text::append_utf8(out, c.cp == 0x451 ? char32_t{0x435} : c.cp);
    pos += c.len;
  }
  return out;
}

// The list keyed by its words written with е; the first word in list order wins.
const std::unordered_map<std::string, std::string_view>& yo_index() {
  // Built once, on the first call. The values are views of the string literals in kYoWords, so
  // they stay valid for the whole run.
  static const auto index = [] {
    std::unordered_map<std::string, std::string_view> m;
    for (const std::string_view w : kYoWords) m.emplace(yo_to_ye(w), w);
    return m;
  }();
  return index;
}

std::string with_first_capital(std::string_view word) {
  if (word.empty()) return {};
  const text::Utf8Char first = text::decode_at(word, 0);
  std::string out;
  text::push_uppercase(out, first.cp, false);
  out.append(word.substr(first.len));
  return out;
}

// сделать has 7 letters and ends in ать, so it counts. кровать has the same ending but is listed
// as a noun, and пять, with 4 letters, falls below the minimum of five.
bool counts_as_verb(std::string_view key) {
  if (in(kImperatives, key)) return true;
  return text::char_count(key) >= 5 && !in(kNouns, key) && ends_with_any(key, kVerbEndings);
}

}  // namespace

// With the flag set the word itself is dropped and only the case of its first letter survives, so
// this fits no word but все.
std::string yo_form(std::string_view word, bool flag) {
  if (!flag) return std::string(word);
  return !word.empty() && text::is_uppercase(text::decode_at(word, 0).cp) ? "Всё" : "всё";
}

// Goes by the ending alone, so a noun such as брат counts too. In this code a plural only ever
// stops a change, so such a hit leaves все as it was.
bool is_plural_verb(std::string_view folded) {
  if (text::char_count(folded) < 2) return false;
  return ends_with_any(folded, kPluralEndings);
}

// работает passes by its ending ет. нет is under four letters, привет is a listed noun and мало is
// in kNotPredicates, so all three fail.
bool is_singular_predicate(std::string_view folded) {
  if (in(kSingularWords, folded)) return true;
  if (text::char_count(folded) < 4 || !ends_with_any(folded, kSingularEndings)) return false;
  return !is_plural_verb(folded) && !in(kNotPredicates, folded) && !in(kNouns, folded);
}

std::string restore_yo_words(std::string_view text) {
  const std::vector<Token> tokens = tokenize(text);
  std::string out;
  out.reserve(text.size() + 8);
  for (const Token& t : tokens) {
    // A word that already has ё is taken as spelled on purpose. One without е cannot be a key,
    // since every key has at least one, so the lower-casing and lookup are saved.
    if (t.kind != TokenKind::Word || holds_yo(t.text) || !holds_ye(t.text)) {
      out.append(t.text);
      continue;
    }
    // Еще is looked up as еще, gives ещё, and gets its capital back as Ещё.
    const auto hit = yo_index().find(text::lowercase_text(t.text, false));
    if (hit == yo_index().end()) {
      out.append(t.text);
    } else if (text::is_uppercase(first_char_of(t))) {
      out += with_first_capital(hit->second);
    } else {
      out.append(hit->second);
    }
  }
  return out;
}

std::string restore_vsyo(std::string_view text) {
  const std::vector<Token> tokens = tokenize(text);
  auto word_key_at = [&](std::optional<std::size_t> i) -> std::optional<std::string> {
    if (!is_word_token(tokens, i)) return std::nullopt;
    return word_key(tokens[*i].text);
  };
  // Steps to the following word only if nothing but plain spaces lies between; a comma, other
  // punctuation or a line feed gives none.
  auto next_word = [&](std::optional<std::size_t> i) -> std::optional<std::size_t> {
    if (!i) return std::nullopt;
    const auto n = boundary_after(tokens, *i);
    return is_word_token(tokens, n) ? n : std::nullopt;
  };
  // True also when no word follows, so the end of a clause does not block a change.
  auto not_plural_after = [&](std::optional<std::size_t> i) {
    const auto k = word_key_at(next_word(i));
    return !k || !is_plural_verb(*k);
  };

  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const Token& t = tokens[i];
    bool mark = false;
    // word_key turns ё into е, so a всё that is already right would match too; the holds_yo test
    // keeps it out.
    if (t.kind == TokenKind::Word && !holds_yo(t.text) && word_key(t.text) == "все") {
      const auto before = boundary_before(tokens, i);
      const auto prev = word_key_at(is_word_token(tokens, before) ? before : std::nullopt);
      const bool prev_verb = prev && counts_as_verb(*prev);
      const auto after = boundary_after(tokens, i);
      if (is_word_token(tokens, after)) {
        const std::string next = word_key(tokens[*after].text);
        const auto after_next = next_word(after);
        const auto after_next_key = word_key_at(after_next);
        if (next == "еще" || next == "равно") {
          mark = true;
        } else if (next == "что") {
          // "все что угодно" is changed, "все что ли" is not. With no word after что the key is
          // empty, which differs from ли, so все is changed as well.
          mark = after_next_key != "ли";
        } else if (next == "это") {
          // "сделай все это" has a verb before and becomes "сделай всё это"; "все это знают" has
          // none and stays.
          mark = prev_verb && not_plural_after(after);
        } else if (next == "вот") {
          mark = prev_verb && after_next_key == "это";
        } else if (next == "не") {
          // The predicate is looked for behind the negation: "все не работает" is changed, "все не
          // знают" is not.
          mark = after_next_key && is_singular_predicate(*after_next_key) && not_plural_after(after_next);
        } else {
          // "все готово" becomes "всё готово". In "все понятно говорят" the plural verb after the
          // predicate shows that все means people, so it stays.
          mark = is_singular_predicate(next) && not_plural_after(after);
        }
      } else if (is_comma_token(tokens, after)) {
        // Across a comma only что counts: "все, что нужно" is changed, "все, кто" is not.
        mark = word_key_at(next_word(after)) == "что";
      } else if (!after || starts_clause(tokens, after)) {
        const char32_t c = after ? first_char_of(tokens[*after]) : 0;
        // A space token gets here only if it holds a line feed, since boundary_after passes over
        // other spaces. Clause marks that do not end a sentence leave все alone.
        const bool ends = !after || tokens[*after].kind == TokenKind::Space ||
                          text::is_sentence_end(c, text::SentenceEnd::word);
        mark = ends && (prev_verb || (prev && in(kClosingWords, *prev)));
      }
    }
    if (mark) {
      out += yo_form(t.text, true);
    } else {
      out.append(t.text);
    }
  }
  return out;
}

}  // namespace vorbellix::dictionary::disfluency
