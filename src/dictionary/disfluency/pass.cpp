/*
 * Cleans a dictated text in a chain of passes, each working on the text as the earlier ones left
 * it: doubled words, Chinese and Japanese corrections, spoken corrections, fillers, echoes, and ё
 * for Russian or an unnamed language. The word-based passes defined here tokenize their input
 * anew, mark tokens as not kept and render the rest, so nothing but the text travels between them.
 * The language decides which word tables and which of the passes apply.
 */
#include "dictionary/internal/disfluency/pass.hpp"

#include <algorithm>
#include <span>

#include "dictionary/internal/disfluency/cjk_values.hpp"
#include "dictionary/internal/disfluency/filler_tables.hpp"
#include "dictionary/internal/disfluency/fillers.hpp"
#include "dictionary/internal/disfluency/render.hpp"
#include "dictionary/internal/disfluency/scan.hpp"
#include "dictionary/internal/disfluency/self_correction.hpp"
#include "dictionary/internal/disfluency/yo.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

// Words that speakers double on purpose ("very very", "да да").
constexpr std::string_view kKeptDoubles[] = {
    "very", "no", "yes", "bye", "so", "well", "there", "that", "had", "is", "was", "do", "did", "many", "much",
    "her", "пока", "more", "go", "ha", "oh", "hey", "okay", "ok", "please", "really", "far", "long", "ever",
    "never", "again", "night", "aye", "bla", "blah", "очень", "нет", "да", "так", "ладно", "давай", "давайте",
    "не", "чуть", "еле", "еще", "ну", "вот", "все", "много", "быстро", "долго", "тихо", "потихоньку", "ха", "ой",
    "ага", "ок", "хорошо", "конечно", "спасибо", "бла", "хи", "хе", "muy", "sí", "si", "ya", "bueno", "vale",
    "claro", "muito", "sim", "não", "tá", "bom", "devagar", "ja", "nein", "sehr", "ganz", "na", "très", "oui",
    "non", "vite", "doucement", "là", "nous", "vous", "molto", "piano", "bene", "così", "quasi", "bardzo", "tak",
    "nie", "dobrze", "дуже", "ні", "добре",
};
constexpr std::string_view kGermanKeptDoubles[] = {"der", "die", "das", "den", "dem", "des", "sie"};
constexpr std::string_view kDutchKeptDoubles[] = {
    "dat", "die", "het", "ze", "je", "haar", "zijn", "heel", "zo", "nee", "nou", "dag", "doei", "wie", "van",
    "jullie", "ons", "hun",
};

// Reverses the rule for these languages: a double is dropped if it is listed and kept otherwise,
// so Turkish "ve ve" shrinks while "çok çok" stays.
struct CollapseOnly {
  std::string_view code;
  std::span<const std::string_view> words;
};
constexpr std::string_view kTurkishCollapse[] = {
    "ben", "sen", "biz", "siz", "onlar", "bunu", "şunu", "onu", "bunun", "şunun", "onun", "benim", "senin",
    "bizim", "sizin", "ve", "ama", "fakat", "ile",
};
constexpr std::string_view kKoreanCollapse[] = {
    "그", "저", "제가", "내가", "저는", "나는", "우리가", "우리는", "저희가", "저희는", "이거", "그거", "저거",
    "이게", "그게", "이건", "그건", "그래서", "그런데", "근데", "그리고", "하지만",
};
constexpr std::string_view kArabicCollapse[] = {
    "انا", "انت", "نحن", "هذا", "هذه", "ذلك", "تلك", "هاد", "هيدا", "ده", "دي", "في", "على", "الى", "عن", "مع",
    "ان", "اللي", "الذي", "التي", "لكن",
};
constexpr CollapseOnly kCollapseOnly[] = {
    {"tr", kTurkishCollapse}, {"ko", kKoreanCollapse}, {"ar", kArabicCollapse},
};

constexpr std::string_view kRelativeArticles[] = {"der", "die", "das", "den", "dem", "des"};

constexpr std::string_view kChineseDoubles[] = {
    "这个", "那个", "然后", "我们", "你们", "他们", "因为", "所以", "但是", "這個", "那個", "然後", "我們", "你們",
    "他們", "因為",
};

// The third word of "вот этот вот" is an echo of the first; the middles limit the removal to words
// that such a frame is spoken around.
struct EchoRow {
  std::string_view key;
  std::span<const std::string_view> middles;
};
constexpr std::string_view kVotMiddles[] = {
    "этот", "эта", "это", "эти", "этого", "этой", "этих", "этим", "этому", "такой", "такая", "такое", "такие",
    "так", "тут", "здесь", "там",
};
constexpr std::string_view kOsMiddles[] = {
    "цей", "ця", "це", "ці", "цього", "цієї", "цих", "такий", "така", "таке", "такі", "так", "тут", "там",
};
constexpr EchoRow kEchoRows[] = {{"вот", kVotMiddles}, {"ось", kOsMiddles}};

bool contains(std::span<const std::string_view> list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// One character is enough: kana, Han ideographs or Hangul syllables. Doubling can form words in
// these scripts, as in "人人", so the double is not taken for a stumble.
bool reduplicating(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    const text::Utf8Char c = text::decode_at(word, pos);
    if ((c.cp >= 0x3040 && c.cp <= 0x30FF) || (c.cp >= 0x3400 && c.cp <= 0x4DBF) ||
        (c.cp >= 0x4E00 && c.cp <= 0x9FFF) || (c.cp >= 0xAC00 && c.cp <= 0xD7AF)) {
      return true;
    }
    pos += c.len;
  }
  return false;
}

bool starts_upper(const Token& t) { return text::is_uppercase(first_char_of(t)); }

bool adjacent(std::span<const Token> tokens, std::size_t a, std::size_t b) { return boundary_after(tokens, a) == b; }

}  // namespace

// Drops the later copy and leaves prev on the survivor, so a third copy is measured against the
// first, and the spelling of the first, capital included, is the one that remains.
std::string remove_repeated_words(std::string_view text, std::optional<std::string_view> language) {
  Scan scan(text);
  // Empty without a language: no language-bound table has an empty code.
  const std::string_view base = language ? text::base_language(*language) : std::string_view();
  std::span<const std::string_view> collapse_only;
  bool collapse_only_language = false;
  for (const CollapseOnly& row : kCollapseOnly) {
    if (base == row.code) {
      collapse_only = row.words;
      collapse_only_language = true;
    }
  }
  auto kept_double = [&](std::string_view key, std::string_view word) {
    // Polish is excepted because "ja" means "I" there, and "ja ja" is a stumble rather than a
    // repeated yes.
    if (contains(kKeptDoubles, key) && !(base == "pl" && key == "ja")) return true;
    if (base == "de" && contains(kGermanKeptDoubles, key)) return true;
    if (base == "nl" && contains(kDutchKeptDoubles, key)) return true;
    return reduplicating(word);
  };

  auto& tokens = scan.tokens;
  std::optional<std::size_t> prev;
  for (std::size_t w = 0; w < scan.words(); ++w) {
    if (!prev) {
      prev = w;
      continue;
    }
    const Token& p = tokens[scan.positions[*prev]];
    const Token& c = tokens[scan.positions[w]];
    const std::string_view key = scan.keys[w];
    bool stays = !adjacent(tokens, scan.positions[*prev], scan.positions[w]) || scan.keys[*prev] != key;
    if (!stays) {
      stays = collapse_only_language ? !contains(collapse_only, key) : kept_double(key, c.text);
    }
    if (!stays) {
      // A capital on the second copy suggests a name, so both stay; "I" is excepted, since English
      // writes it with a capital anywhere. Otherwise a difference in case is accepted only at a
      // clause start: "The the" shrinks there, while "Will will" in mid-sentence stays.
      if (starts_upper(c) && key != "i") {
        stays = true;
      } else if (starts_upper(p) != starts_upper(c) &&
                 !starts_clause(tokens, boundary_before(tokens, scan.positions[*prev]))) {
        stays = true;
      }
    }
    // After a comma the first article can be a relative pronoun, as in "der Mann, der der Frau
    // hilft". For "de" these words are already kept by kGermanKeptDoubles, so this matters when
    // German is not the named language.
    if (!stays && contains(kRelativeArticles, scan.keys[*prev]) &&
        is_comma_token(tokens, boundary_before(tokens, scan.positions[*prev]))) {
      stays = true;
    }
    // Repeated number words can be dictated digits: shrinking "five five" would change the value.
    if (!stays && is_number_word(key)) stays = true;
    if (stays) {
      prev = w;
    } else {
      tokens[scan.positions[w]].kept = false;
    }
  }
  return render_tokens(tokens);
}

std::string collapse_chinese_doubles(std::string_view text) {
  std::string current(text);
  for (const std::string_view word : kChineseDoubles) {
    const std::string pattern = std::string(word) + std::string(word);
    // Each round replaces pairs from left to right, so longer runs need more rounds: three copies
    // of "我们" become two, then one. Every round shortens the string, which ends the loop.
    // Searching by bytes works because valid UTF-8 cannot match from the middle of a character.
    while (current.find(pattern) != std::string::npos) {
      std::string next;
      next.reserve(current.size());
      std::size_t from = 0;
      for (std::size_t hit = current.find(pattern); hit != std::string::npos; hit = current.find(pattern, from)) {
        next.append(current, from, hit - from);
        next.append(word);
        from = hit + pattern.size();
      }
      next.append(current, from, std::string::npos);
      current.swap(next);
    }
  }
  return current;
}

std::string remove_echo(std::string_view text) {
  Scan scan(text);
  if (scan.words() < 3) return std::string(text);
  auto& tokens = scan.tokens;
  for (const EchoRow& row : kEchoRows) {
    for (std::size_t i = 0; i + 2 < scan.words();) {
      const bool framed = adjacent(tokens, scan.positions[i], scan.positions[i + 1]) &&
                          adjacent(tokens, scan.positions[i + 1], scan.positions[i + 2]);
      if (framed && scan.keys[i] == row.key && scan.keys[i + 2] == row.key && contains(row.middles, scan.keys[i + 1])) {
        tokens[scan.positions[i + 2]].kept = false;
        i += 3;
      } else {
        ++i;
      }
    }
  }
  return render_tokens(tokens);
}

std::string remove_disfluencies(std::string_view text, std::optional<std::string_view> language) {
  if (text::trim(text).empty()) return std::string(text);
  // Empty without a language: no language-bound table has an empty code.
  const std::string_view base = language ? text::base_language(*language) : std::string_view();

  // Doubles go first so that a stumble inside a phrase is gone before phrases are searched: ", or
  // or rather" becomes ", or rather", with the phrase right after its comma.
  std::string current = remove_repeated_words(text, language);
  if (base == "zh") current = collapse_chinese_doubles(current);
  if (base == "zh" || base == "ja") current = apply_cjk_corrections(current, base);
  // Has to precede the fillers: a phrase such as "i mean" can mark a correction, and that sign
  // would be lost if it were removed first.
  current = apply_spoken_corrections(current, language);

  const std::vector<const FillerEntry*> fillers = fillers_for(language);
  if (!fillers.empty()) {
    std::string cleaned = remove_fillers(current, fillers, language);
    // A text that was nothing but fillers stays as spoken rather than vanishing.
    if (holds_letter_or_digit(cleaned) || !holds_letter_or_digit(current)) current = std::move(cleaned);
  }

  current = remove_echo(current);
  // An unnamed language is treated as possibly Russian here; any other named language skips this
  // step.
  if (!language || base == "ru") current = restore_vsyo(restore_yo_words(current));
  return current;
}

}  // namespace vorbellix::dictionary::disfluency
