/*
 * Decides whether a decoded text may become a meeting line, and works out which scripts a text or
 * a language uses. `check_line` first cuts the text, then compares its script counts with the
 * script of the given language, and last tests its normal form for emptiness and known filler. The
 * normal form serves only these tests: an accepted line keeps the cut text with its case and
 * punctuation. The script table and the filler list are constant, and the functions keep no state
 * between calls.
 */
#include "meeting/live/transcribe_checks.hpp"

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "dictionary/echo.hpp"
#include "dictionary/learn/align.hpp"
#include "meeting/lines/language.hpp"
#include "stt/local/whisper.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::live {

namespace {

constexpr std::string_view kChecksLog = "vorbellix_lib::meeting::transcribe";

struct LanguageScriptRow {
  std::string_view base;
  ScriptClass script;
};

// Latin is the fallback for tags not found here, so Latin-script languages need no row. A new row
// also needs the array size raised.
constexpr std::array<LanguageScriptRow, 17> kLanguageScripts{{
    {"ru", ScriptClass::Cyrillic}, {"uk", ScriptClass::Cyrillic}, {"be", ScriptClass::Cyrillic},
    {"bg", ScriptClass::Cyrillic}, {"sr", ScriptClass::Cyrillic}, {"mk", ScriptClass::Cyrillic},
    {"kk", ScriptClass::Cyrillic}, {"zh", ScriptClass::Cjk},      {"ja", ScriptClass::Cjk},
    {"ko", ScriptClass::Hangul},   {"ar", ScriptClass::Arabic},   {"fa", ScriptClass::Arabic},
    {"ur", ScriptClass::Arabic},   {"hi", ScriptClass::Devanagari}, {"mr", ScriptClass::Devanagari},
    {"ne", ScriptClass::Devanagari}, {"yue", ScriptClass::Cjk},
}};

// `script_tally_of` fills the fields by position, so their order must match its initializer list.
struct ScriptTally {
  std::uint64_t latin, cyrillic, cjk, hangul, arabic, devanagari;
  std::uint64_t of(ScriptClass s) const {
    switch (s) {
      case ScriptClass::Latin: return latin;
      case ScriptClass::Cyrillic: return cyrillic;
      case ScriptClass::Cjk: return cjk;
      case ScriptClass::Hangul: return hangul;
      case ScriptClass::Arabic: return arabic;
      case ScriptClass::Devanagari: return devanagari;
    }
    // Reached only by a value outside the enum. The switch has no default, which lets compilers
    // warn when a new script lacks a case.
    return 0;
  }
};

ScriptTally script_tally_of(std::string_view text) {
  const lines::ScriptCounts c = lines::count_scripts(text);
  return {c.latin, c.cyrillic, lines::script_count(c, "cjk"), c.hangul, c.arabic, c.devanagari};
}

std::size_t line_word_count(std::string_view text) { return dictionary::learn::split_words(text).size(); }

}  // namespace

// Matched against the whole normal form of a line, so entries must be lower case and free of
// punctuation. "Amara.org" is written "amaraorg" because the dot vanishes without leaving a space;
// an entry containing the dot could never match.
const std::array<std::string_view, 39> kFillerPhrases{
    "thank you",
    "thank you for watching",
    "thanks for watching",
    "thank you so much for watching",
    "please subscribe",
    "subtitles by the amaraorg community",
    "you",
    "bye",
    "hmm",
    "hm",
    "mm",
    "mmm",
    "mhm",
    "uh",
    "um",
    "umm",
    "ugh",
    "ah",
    "eh",
    "хм",
    "мм",
    "эм",
    "э",
    "спасибо за просмотр",
    "спасибо за внимание",
    "продолжение следует",
    "субтитры сделал dimatorzok",
    "субтитры создавал timesubs",
    "редактор субтитров асемкин корректор аегорова",
    "субтитры подогнал ракамакафо",
    "untertitel im auftrag des zdf",
    "untertitel der amaraorg community",
    "vielen dank",
    "soustitres réalisés par la communauté damaraorg",
    "merci",
    "gracias",
    "ご視聴ありがとうございました",
    "字幕by索兰娅",
    "请不吝点赞 订阅 转发 打赏支持明镜与点点栏目",
};

std::string_view script_class_name(ScriptClass script) {
  switch (script) {
    case ScriptClass::Latin: return "latin";
    case ScriptClass::Cyrillic: return "cyrillic";
    case ScriptClass::Cjk: return "cjk";
    case ScriptClass::Hangul: return "hangul";
    case ScriptClass::Arabic: return "arabic";
    case ScriptClass::Devanagari: return "devanagari";
  }
  return "latin";
}

ScriptClass script_of_language(std::string_view tag) {
  const std::string_view base = text::base_language(tag);
  // Base subtags have two or three letters ("yue" is the three-letter row); other lengths skip the
  // table.
  if (base.size() != 2 && base.size() != 3) return ScriptClass::Latin;
  for (const LanguageScriptRow& row : kLanguageScripts)
    if (row.base == base) return row.script;
  return ScriptClass::Latin;
}

std::optional<ScriptClass> dominant_script(std::string_view text) {
  ScriptTally t = script_tally_of(text);
  // Subtracting the halved count rounds up: 5 Latin words become 3, and a single one stays 1. With
  // 3 Cyrillic words beside those 5, the counts tie at 3 and Cyrillic wins by its earlier place in
  // the order.
  if (t.cyrillic + t.cjk + t.hangul + t.arabic + t.devanagari > 0) t.latin -= t.latin / 2;
  // Earlier entries win ties.
  constexpr std::array<ScriptClass, 6> kTieOrder{ScriptClass::Devanagari, ScriptClass::Arabic, ScriptClass::Hangul,
                                                 ScriptClass::Cjk,        ScriptClass::Cyrillic, ScriptClass::Latin};
  std::optional<ScriptClass> best;
  std::uint64_t most = 0;
  for (ScriptClass s : kTieOrder) {
    // The strict comparison keeps the earlier script on a tie, and starting from 0 leaves `best`
    // empty when no script was counted.
    if (t.of(s) > most) {
      most = t.of(s);
      best = s;
    }
  }
  return best;
}

// Filters whole characters, then lower-cases, then rejoins the words. Punctuation is deleted
// rather than replaced by a space, so "Sous-titres" becomes "soustitres" and "Hmm..." becomes
// "hmm".
std::string line_normal_form(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char ch = text::decode_at(text, pos);
    if (text::is_alphabetic(ch.cp) || text::is_numeric(ch.cp) || text::is_white_space(ch.cp))
      kept.append(text.substr(pos, ch.len));
    pos += ch.len;
  }
  const std::string lower = text::lowercase_full_mapping(kept);
  std::string out;
  for (const std::string_view word : dictionary::learn::split_words(lower)) {
    if (!out.empty()) out.push_back(' ');
    out.append(word);
  }
  return out;
}

std::optional<TranscribedLine> check_line(std::string_view text, std::span<const std::string> terms,
                                          std::int64_t duration_ms, const std::optional<std::string>& language,
                                          std::uint8_t engine) {
  const std::string stripped = dictionary::echo::strip_prompt_echo(text, terms);
  std::string cut = stt::local::whisper::cut_repetition_loops(stripped);

  // Without a language there is nothing to compare with, so the script test is skipped.
  if (language) {
    const ScriptTally t = script_tally_of(cut);
    const ScriptClass own_class = script_of_language(*language);
    const std::uint64_t own = t.of(own_class);
    std::uint64_t foreign = 0;
    std::size_t present = 0;
    for (ScriptClass s : {ScriptClass::Latin, ScriptClass::Cyrillic, ScriptClass::Cjk, ScriptClass::Hangul,
                          ScriptClass::Arabic, ScriptClass::Devanagari}) {
      if (t.of(s) > 0) ++present;
      // Latin is never foreign, so a Russian line made up wholly of Latin words passes this test.
      if (s != ScriptClass::Latin && s != own_class) foreign += t.of(s);
    }
    // Drops the line when foreign words at least equal the language's own, or when three scripts
    // mix. For "de", 6 Latin and 1 Cyrillic word pass, while 1 and 1 do not. For "ru", 20
    // Cyrillic, 2 Latin and 1 Cjk word are dropped, since three scripts are present.
    if (foreign > 0 && (foreign >= own || present >= 3)) {
      // Logs the number of words and the language, not the spoken text.
      core::log::info(kChecksLog, "meeting line dropped: {} words in scripts {} is not written in",
                      line_word_count(cut), *language);
      return std::nullopt;
    }
  }

  const std::string normal = line_normal_form(cut);
  // Catches text that was empty or became so through the cuts, and text of punctuation alone, such
  // as "...".
  if (normal.empty()) return std::nullopt;
  // The limit is inclusive: "Thank you." is dropped at 3999 ms and kept at 4000 ms. Only a whole
  // line matches, so "Thank you, that works" stays at any length.
  if (duration_ms <= kFillerMaxMs &&
      std::find(kFillerPhrases.begin(), kFillerPhrases.end(), normal) != kFillerPhrases.end())
    return std::nullopt;
  return TranscribedLine{std::move(cut), language, engine};
}

}  // namespace vorbellix::meeting::live
