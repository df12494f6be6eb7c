/*
 * Applies corrections a speaker makes aloud, so that the mistaken words, the cue and its commas go
 * and the corrected words stay. apply_spoken_corrections looks up the cues of a language, scans
 * the text into words, tries each cue at each word and marks replaced tokens as dropped before
 * render_tokens rebuilds the text. apply_cjk_corrections serves Chinese and Japanese, where the
 * value to replace sits inside a longer unspaced word, so it rewrites that word instead. Both
 * leave the text as it is when no cue applies.
 */
#include "dictionary/internal/disfluency/self_correction.hpp"

#include <algorithm>
#include <deque>

#include "dictionary/internal/disfluency/cjk_values.hpp"
#include "dictionary/internal/disfluency/render.hpp"
#include "dictionary/internal/disfluency/scan.hpp"
#include "dictionary/internal/formatting/hesitations.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

using Words = std::string_view;

// The phrases are compared word by word with word_key results and are not folded themselves. They
// must therefore be stored in lowercase and already folded: an entry written with ё or with a
// hamza on its alef would never match.
struct CueRow {
  std::string_view code;
  std::span<const Words> explicit_cues;
  std::span<const Words> interruptions;
  std::span<const Words> restatements;
};

constexpr Words kEnExplicit[] = {"scratch that", "make that", "or rather", "correction"};
constexpr Words kEnInterruption[] = {"no", "no wait", "wait", "wait no", "actually", "actually no", "no actually",
                                     "sorry", "no sorry"};
constexpr Words kEnRestatement[] = {"i mean", "i meant"};
constexpr Words kRuExplicit[] = {"вернее", "точнее", "вернее сказать", "точнее сказать"};
// A hyphen between two letters stays inside a word token, so "не-не" is a cue of one word, not
// two.
constexpr Words kRuInterruption[] = {"нет", "нет погоди", "нет подожди", "погоди", "подожди", "ой", "ой нет",
                                     "а нет", "не-не", "стоп", "извини", "извините", "пардон", "прошу прощения"};
constexpr Words kRuRestatement[] = {"я хотел сказать", "я хотела сказать"};
constexpr Words kUkExplicit[] = {"точніше", "вірніше"};
constexpr Words kUkInterruption[] = {"ні", "ні зачекай", "зачекай", "ой", "а ні", "стоп", "вибач", "вибачте",
                                     "перепрошую"};
constexpr Words kUkRestatement[] = {"я хотів сказати", "я хотіла сказати"};
constexpr Words kEsExplicit[] = {"me corrijo", "mejor dicho", "más bien"};
constexpr Words kEsInterruption[] = {"no", "no espera", "espera", "digo", "perdón", "perdona", "no perdón",
                                     "bueno no"};
constexpr Words kEsRestatement[] = {"quiero decir", "quise decir"};
constexpr Words kPtExplicit[] = {"ou melhor", "melhor dizendo"};
constexpr Words kPtInterruption[] = {"não", "não espera", "espera", "digo", "desculpa", "desculpe", "perdão",
                                     "na verdade"};
constexpr Words kDeExplicit[] = {"besser gesagt", "vielmehr", "quatsch", "streich das"};
constexpr Words kDeInterruption[] = {"nein", "nein warte", "warte", "also nein", "entschuldigung", "sorry", "nee",
                                     "moment"};
constexpr Words kDeRestatement[] = {"ich meine", "ich wollte sagen"};
constexpr Words kFrExplicit[] = {"ou plutôt", "je me reprends"};
constexpr Words kFrInterruption[] = {"non", "non attends", "attends", "pardon", "non pardon", "enfin non"};
constexpr Words kFrRestatement[] = {"je veux dire"};
constexpr Words kItExplicit[] = {"mi correggo", "o meglio"};
constexpr Words kItInterruption[] = {"no", "no aspetta", "aspetta", "scusa", "scusate", "no scusa", "anzi"};
constexpr Words kItRestatement[] = {"volevo dire"};
constexpr Words kPlExplicit[] = {"pomyłka", "poprawka", "a właściwie"};
constexpr Words kPlInterruption[] = {"nie", "nie czekaj", "czekaj", "przepraszam", "właściwie"};
constexpr Words kPlRestatement[] = {"chciałem powiedzieć", "chciałam powiedzieć", "chodziło mi o"};
constexpr Words kKoInterruption[] = {"아니", "아니 아니", "아니요", "잠깐", "잠깐만", "아니 잠깐", "아니 잠깐만",
                                     "미안", "미안해요", "죄송", "죄송합니다"};
constexpr Words kKoRestatement[] = {"제 말은", "내 말은"};
constexpr Words kArExplicit[] = {"بالاحرى", "او بالاحرى"};
constexpr Words kArInterruption[] = {"لا", "لا لا", "لحظة", "لا لحظة", "استنى", "لا استنى", "عفوا", "اسف", "اسفة",
                                     "بل", "لا بل"};
constexpr Words kArRestatement[] = {"اقصد", "اعني", "قصدي"};
constexpr Words kTrExplicit[] = {"daha doğrusu", "yanlış söyledim"};
constexpr Words kTrInterruption[] = {"hayır", "hayır hayır", "yok", "yok yok", "bekle", "dur", "hayır bekle",
                                     "yok bekle", "pardon", "özür dilerim"};
constexpr Words kTrRestatement[] = {"demek istediğim"};
constexpr Words kNlExplicit[] = {"of eigenlijk", "beter gezegd", "of beter gezegd"};
constexpr Words kNlInterruption[] = {"nee", "nee wacht", "wacht", "wacht even", "nee sorry", "sorry", "pardon"};
constexpr Words kNlRestatement[] = {"ik bedoel"};

constexpr CueRow kCueRows[] = {
    {"en", kEnExplicit, kEnInterruption, kEnRestatement}, {"ru", kRuExplicit, kRuInterruption, kRuRestatement},
    {"uk", kUkExplicit, kUkInterruption, kUkRestatement}, {"es", kEsExplicit, kEsInterruption, kEsRestatement},
    {"pt", kPtExplicit, kPtInterruption, {}},             {"de", kDeExplicit, kDeInterruption, kDeRestatement},
    {"fr", kFrExplicit, kFrInterruption, kFrRestatement}, {"it", kItExplicit, kItInterruption, kItRestatement},
    {"pl", kPlExplicit, kPlInterruption, kPlRestatement}, {"ko", {}, kKoInterruption, kKoRestatement},
    {"ar", kArExplicit, kArInterruption, kArRestatement}, {"tr", kTrExplicit, kTrInterruption, kTrRestatement},
    {"nl", kNlExplicit, kNlInterruption, kNlRestatement},
};

// The one cue that only sometimes corrects and that the rules never apply.
constexpr std::string_view kNeverAppliedCode = "ar";
// Only this exact phrase is flagged. Longer cues that contain it, such as the doubled form, are
// separate entries and can still apply.
constexpr std::string_view kNeverAppliedCue = "لا";

// Unlike the cue rows above, these phrases are compared with the raw token text, without word_key
// folding, which is why simplified and traditional spellings each have a row.
struct CjkCue {
  std::string_view phrase;
  bool prefix;   // may also open a longer word
  // Narrows the endings that cjk_correction_at accepts: a shorter particle list is used, and a
  // carried particle may not be extended.
  bool apology;
};

constexpr CjkCue kZhCues[] = {
    {"不对", false, false},   {"不對", false, false},   {"不对不对", false, false}, {"不對不對", false, false},
    {"不", false, false},     {"不不", false, false},   {"不是", false, false},     {"哦不", false, false},
    {"错了", false, false},   {"錯了", false, false},   {"说错了", false, false},   {"說錯了", false, false},
    {"我说错了", false, false}, {"我說錯了", false, false}, {"抱歉", false, true},    {"不好意思", false, true},
    {"等一下", false, true},  {"我是说", true, false},  {"我是說", true, false},    {"应该是", true, false},
    {"應該是", true, false},
};
constexpr CjkCue kJaCues[] = {
    {"いや", true, false},       {"いえ", true, false},     {"いや違う", false, false}, {"違う", false, false},
    {"ちがう", false, false},    {"違います", false, false}, {"じゃなくて", false, false}, {"ではなくて", false, false},
    {"間違えた", false, false},  {"間違えました", false, false}, {"訂正", false, false}, {"ごめん", false, true},
    {"すみません", false, true}, {"失礼", false, true},
};

// Searched for anywhere inside the segment, not just as a whole word; one hit stops the
// correction.
constexpr std::string_view kCjkNegations[] = {"不", "没", "ない", "じゃ", "ません"};
constexpr std::string_view kOrdinaryParticles[] = {
    "吧", "啊", "呢", "了", "的", "见", "見", "です", "だ", "でした", "に", "で", "まで", "から", "ください", "をください",
};
constexpr std::string_view kApologyParticles[] = {"吧", "啊", "呢", "了", "です", "だ", "でした"};
// Particles that may follow the old value in the segment and be repeated, with more text after
// them, in the correction.
constexpr std::string_view kCarriedParticles[] = {"まで", "から", "に", "で", "は", "が", "を", "在", "到"};

// One list serves all languages, so "no" or "pas" counts as a negation whatever language was
// dictated. Entries must be in word_key form. Several are also cue words; that does no harm,
// because vetoed looks only at the words on either side of the cue.
constexpr std::string_view kNegations[] = {
    "not", "never", "не", "ні", "ни", "nicht", "kein", "keine", "keinen", "keinem", "keiner", "nie", "niemals",
    "pas", "ne", "jamais", "non", "mai", "no", "nunca", "não", "nem", "안", "못", "아니라", "않고", "말고",
    "아니고", "아니에요", "нет", "nein", "لا", "ليس", "ليست", "لم", "لن", "مش", "مو", "ما", "değil", "yok",
    "hiç", "asla", "niet", "geen", "nooit",
};
constexpr std::string_view kNegationPrefixes[] = {"말고", "아니고", "아니에", "아니라"};

// A name right after one of these words is being addressed, so replaces does not treat a second
// name as its correction.
constexpr std::string_view kGreetings[] = {
    "hi", "oi", "hey", "hoi", "dag", "dear", "hola", "olá", "ciao", "hello", "hallo", "salut", "bonjour", "cześć",
    "merhaba", "selam", "привет", "привіт", "здравствуй", "здравствуйте",
};

template <std::size_t N>
bool in(const std::string_view (&table)[N], std::string_view value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

bool is_negation_key(std::string_view key) {
  if (in(kNegations, key)) return true;
  // The straight apostrophe is enough here because word_key has already turned U+2019 into it;
  // this catches "n'est" and "don't".
  if (key == "n'" || key.starts_with("n'") || key.ends_with("n't")) return true;
  for (const std::string_view p : kNegationPrefixes) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

bool comma_at(std::span<const Token> tokens, std::optional<std::size_t> index) {
  return is_comma_token(tokens, index);
}

// Tells whether capitals carry any information: in a text written wholly in capitals every word
// would otherwise look like a name. Dropped tokens count too.
bool text_has_lowercase_word(std::span<const Token> tokens) {
  for (const Token& t : tokens) {
    if (t.kind != TokenKind::Word) continue;
    for (std::size_t pos = 0; pos < t.text.size();) {
      const text::Utf8Char c = text::decode_at(t.text, pos);
      if (text::is_lowercase(c.cp)) return true;
      pos += c.len;
    }
  }
  return false;
}

// A capital counts as a name only where position does not explain it, so the first word of the
// text, of a line or after a clause end is refused. A comma is not a clause end, which is why the
// name right after a cue's closing comma can still qualify.
bool capitalised_name(std::span<const Token> tokens, std::size_t index, bool any_lowercase) {
  const Token& t = tokens[index];
  return any_lowercase && text::is_uppercase(first_char_of(t)) && !is_number_word(t.text) &&
         !starts_clause(tokens, boundary_before(tokens, index));
}

// The tokens after segment up to last are dropped and word takes the segment's place. The word
// owns its text because it is pieced together from slices that do not lie next to each other.
struct CjkEdit {
  std::size_t segment;  // token index of the segment word
  std::size_t last;     // token index of the last token the correction covers
  std::string word;     // the corrected segment
};

// One application of a CJK correction at the cue token, or none when the cue does not apply.
std::optional<CjkEdit> cjk_correction_at(std::span<const Token> tokens, std::size_t cue_index, const CjkCue& cue) {
  const Token& cue_token = tokens[cue_index];
  std::string_view correction;
  std::size_t last = cue_index;
  // The cue is a word of its own, so the correction is the following word, with at most one comma
  // between. A line break is a boundary but not a word, so a correction never reaches across
  // lines.
  if (cue_token.text == cue.phrase) {
    auto next = boundary_after(tokens, cue_index);
    if (comma_at(tokens, next)) next = boundary_after(tokens, *next);
    if (!is_word_token(tokens, next)) return std::nullopt;
    correction = tokens[*next].text;
    // The cue opens a longer word, and the rest of that same token is the correction; last stays
    // at the cue. The size test keeps the correction from being empty.
    last = *next;
  } else if (cue.prefix && cue_token.text.size() > cue.phrase.size() && cue_token.text.starts_with(cue.phrase)) {
    correction = cue_token.text.substr(cue.phrase.size());
  } else {
    return std::nullopt;
  }

  auto before = boundary_before(tokens, cue_index);
  if (comma_at(tokens, before)) before = boundary_before(tokens, *before);
  if (!is_word_token(tokens, before)) return std::nullopt;
  const std::string_view segment = tokens[*before].text;
  // The segment must hold at least one character of an unspaced script; a word of Latin letters
  // alone is left to stand.
  if (!holds_no_space_char(segment)) return std::nullopt;
  for (const std::string_view neg : kCjkNegations) {
    if (segment.find(neg) != std::string_view::npos) return std::nullopt;
  }

  const auto value = parse_cjk_value(correction);
  if (!value) return std::nullopt;
  // The correction splits into its value v and the rest r; the segment splits into p, the old
  // value and t. The result is always p, then v, then an ending chosen from r and t.
  const std::string_view v = correction.substr(0, value->length);
  const std::string_view r = correction.substr(value->length);
  const auto place = find_cjk_value(segment, *value);
  if (!place) return std::nullopt;
  const std::string_view p = segment.substr(0, place->first);
  const std::string_view t = segment.substr(place->second);
  // The same value said again corrects nothing.
  if (segment.substr(place->first, place->second - place->first) == v) return std::nullopt;

  std::string_view ending;
  // Without an apology cue, a segment that is nothing but the value can be replaced by the whole
  // correction, whatever follows its value.
  if (!cue.apology && p.empty() && t.empty()) {
    ending = r;
  } else if (t.empty()) {
    // The old value ended the segment, so the new word may add nothing or one listed particle;
    // other trailing text means the speaker went on to something else, and the cue is refused.
    const bool particle = cue.apology ? in(kApologyParticles, r) : in(kOrdinaryParticles, r);
    if (!r.empty() && !particle) return std::nullopt;
    ending = r;
  } else if (r.empty() || r == t) {
    ending = t;
  } else if (!cue.apology && in(kCarriedParticles, t) && r.starts_with(t)) {
    ending = r;
  } else {
    return std::nullopt;
  }
  std::string word;
  word.reserve(p.size() + v.size() + ending.size());
  word.append(p).append(v).append(ending);
  return CjkEdit{*before, last, std::move(word)};
}

// Words of the run of adjacent words (no punctuation or line break between) that ends at word w,
// counted backwards, or that starts at word w, counted forwards up to `limit`.
std::size_t run_back(const Scan& scan, std::size_t w) {
  std::size_t n = 1;
  while (w > 0 && scan.tokens[scan.positions[w - 1]].kept &&
         boundary_before(scan.tokens, scan.positions[w]) == scan.positions[w - 1]) {
    --w;
    ++n;
  }
  return n;
}

std::size_t run_forward(const Scan& scan, std::size_t w, std::size_t limit) {
  std::size_t m = 1;
  while (m < limit && w + 1 < scan.words() && boundary_after(scan.tokens, scan.positions[w]) == scan.positions[w + 1]) {
    ++w;
    ++m;
  }
  return m;
}

}  // namespace

// Without a language the English and Russian cues are used together; a language with no row gives
// an empty list. Longer phrases come first, so "no wait" is tried before "wait" and "no", and
// equal lengths keep table order.
std::vector<CorrectionCue> corrections_for(std::optional<std::string_view> language) {
  std::vector<CorrectionCue> out;
  auto gather = [&](std::string_view code) {
    for (const CueRow& row : kCueRows) {
      if (row.code != code) continue;
      for (const Words w : row.explicit_cues) out.push_back({w, CueKind::Explicit});
      for (const Words w : row.interruptions) {
        out.push_back({w, CueKind::Interruption, row.code == kNeverAppliedCode && w == kNeverAppliedCue});
      }
      for (const Words w : row.restatements) out.push_back({w, CueKind::Restatement});
    }
  };
  if (language) {
    gather(text::base_language(*language));
  } else {
    gather("en");
    gather("ru");
  }
  std::stable_sort(out.begin(), out.end(), [](const CorrectionCue& a, const CorrectionCue& b) {
    return text::char_count(a.phrase) > text::char_count(b.phrase);
  });
  return out;
}

bool is_negation(std::span<const Token> tokens, std::size_t index) {
  return is_negation_key(word_key(tokens[index].text));
}

// Searches the tokens for a lowercase letter on each call. Code that tests many words can compute
// that answer once and call capitalised_name, as the correction pass does.
bool is_capitalised_name(std::span<const Token> tokens, std::size_t index) {
  return capitalised_name(tokens, index, text_has_lowercase_word(tokens));
}

// The base is compared exactly with "zh" and "ja"; any other value returns the text unchanged.
std::string apply_cjk_corrections(std::string_view text, std::string_view base) {
  const std::span<const CjkCue> cues = base == "zh" ? std::span<const CjkCue>(kZhCues)
                                       : base == "ja" ? std::span<const CjkCue>(kJaCues)
                                                      : std::span<const CjkCue>();
  if (cues.empty()) return std::string(text);
  // A correction replaces everything from the segment through the correction by one word, which
  // is what tokenizing the rebuilt text would give: the segment and the correction were whole
  // words. Only the cue right before the rebuilt word can judge differently afterwards, so the
  // walk resumes there instead of at the start; each edit removes a cue, so the walk ends.
  std::vector<Token> tokens = tokenize(text);
  // Tokens hold views into these strings. A deque leaves its elements in place on push_back, while
  // a growing vector could move short strings and leave the views dangling.
  std::deque<std::string> rebuilt;
  bool edited = false;
  for (std::size_t i = 0; i < tokens.size();) {
    if (!tokens[i].kept || tokens[i].kind != TokenKind::Word) {
      ++i;
      continue;
    }
    std::optional<CjkEdit> edit;
    // Rows are tried in table order, and one that gives no edit leaves the token to the next. For
    // "三点，不对，四点见", if the parsed value is 四点, the segment 三点 becomes 四点见 and the four tokens after
    // it are dropped.
    for (const CjkCue& cue : cues) {
      edit = cjk_correction_at(tokens, i, cue);
      if (edit) break;
    }
    if (!edit) {
      ++i;
      continue;
    }
    edited = true;
    rebuilt.push_back(std::move(edit->word));
    tokens[edit->segment].text = rebuilt.back();
    // The range covers the spaces and commas between the two words as well, so the output loop can
    // simply join what is kept.
    for (std::size_t j = edit->segment + 1; j <= edit->last; ++j) tokens[j].kept = false;
    auto back = boundary_before(tokens, edit->segment);
    if (comma_at(tokens, back)) back = boundary_before(tokens, *back);
    // The step back skips one comma, as cjk_correction_at does when it looks for the word after a
    // cue. With no word there, the walk resumes at the rebuilt word itself.
    i = is_word_token(tokens, back) ? *back : edit->segment;
  }
  if (!edited) return std::string(text);
  std::string out;
  out.reserve(text.size());
  for (const Token& t : tokens) {
    if (t.kept) out.append(t.text);
  }
  return out;
}

namespace {

// What one pass over a dictation knows besides its words.
struct CorrectionPass {
  Scan& scan;
  std::vector<std::string_view> heads;  // the language's prepositions
  bool any_lowercase = false;
  // German capitalises common nouns, so a capital is no sign of a name there and the name rule is
  // switched off.
  bool german = false;

  bool is_head(std::string_view key) const { return std::find(heads.begin(), heads.end(), key) != heads.end(); }
};

// The cue of L words at word k stands alone between two commas; answers the commas' token indexes.
std::optional<std::pair<std::size_t, std::size_t>> commas_around(const Scan& scan, std::size_t k, std::size_t L) {
  const auto& tokens = scan.tokens;
  const auto comma_before = boundary_before(tokens, scan.positions[k]);
  if (!comma_at(tokens, comma_before) || boundary_before(tokens, *comma_before) != scan.positions[k - 1]) return std::nullopt;
  const auto comma_after = boundary_after(tokens, scan.positions[k + L - 1]);
  if (!comma_at(tokens, comma_after) || boundary_after(tokens, *comma_after) != scan.positions[k + L]) return std::nullopt;
  return std::pair{*comma_before, *comma_after};
}

// A negation on either side, or "que" after the cue, rules the correction out.
bool vetoed(const Scan& scan, std::size_t k, std::size_t c0, std::size_t m, std::size_t n) {
  if (scan.keys[c0] == "que") return true;
  // Looks at the whole run before the cue, not just the words to be replaced: "do not meet at 5,
  // no, 6" is refused because of "not", although only "5" would change.
  for (std::size_t w = k - n; w < k; ++w)
    if (is_negation_key(scan.keys[w])) return true;
  for (std::size_t w = c0; w < c0 + m; ++w)
    if (is_negation_key(scan.keys[w])) return true;
  return false;
}

// Whether the m words from r0 are replaced by the m words from c0 under this cue.
bool replaces(const CorrectionPass& pass, const CorrectionCue& cue, std::size_t r0, std::size_t c0, std::size_t m) {
  const Scan& scan = pass.scan;
  const auto& tokens = scan.tokens;
  bool same = true;
  bool interjection = false;
  for (std::size_t i = 0; i < m; ++i) {
    if (scan.keys[r0 + i] != scan.keys[c0 + i]) same = false;
    if (formatting::is_interjection(scan.keys[r0 + i])) interjection = true;
  }
  // Identical words are a repetition, and an interjection among the old words is not something to
  // correct.
  if (same || interjection) return false;

  const std::size_t rt = scan.positions[r0];
  const std::size_t ct = scan.positions[c0];
  if (cue.kind == CueKind::Restatement) {
    bool apply = is_number_at(tokens, rt) && is_number_at(tokens, ct);
    for (std::size_t i = 1; i < m && apply; ++i) apply = scan.keys[r0 + i] == scan.keys[c0 + i];
    return apply;
  }
  // With two or three words, exactly one position may differ, and this binds explicit cues too. A
  // change from one preposition to another in the first position is not counted, so "at 5, no, by
  // 6" has one difference if both words are in heads.
  if (m >= 2) {
    std::size_t differences = 0;
    if (scan.keys[r0] != scan.keys[c0] && !(pass.is_head(scan.keys[r0]) && pass.is_head(scan.keys[c0]))) ++differences;
    for (std::size_t i = 1; i < m; ++i) {
      if (scan.keys[r0 + i] != scan.keys[c0 + i]) ++differences;
    }
    return differences == 1;
  }
  // From here on a single word replaces a single word. An explicit cue needs no further evidence,
  // while an interruption must pair two numbers, two time words or two names.
  if (cue.kind == CueKind::Explicit) return true;
  if ((is_number_at(tokens, rt) && is_number_at(tokens, ct)) ||
      (is_time_word(scan.keys[r0]) && is_time_word(scan.keys[c0]))) {
    return true;
  }
  // A name is replaced only when a word stands directly before it: "call Anna, no, Maria" becomes
  // "call Maria", but "hi Anna, no, Maria" stays. The pronoun "I" is excluded because its capital
  // says nothing about a name.
  const auto before_r = boundary_before(tokens, rt);
  if (!is_word_token(tokens, before_r)) return false;
  const std::string key = word_key(tokens[*before_r].text);
  return !formatting::is_interjection(key) && !in(kGreetings, key) && !pass.german &&
         capitalised_name(tokens, rt, pass.any_lowercase) && capitalised_name(tokens, ct, pass.any_lowercase) &&
         scan.keys[c0] != "i";
}

// The cue at word k applied when it corrects the words before it: they, the cue and its commas
// are dropped. Answers whether it was.
bool apply_cue_at(CorrectionPass& pass, const CorrectionCue& cue, const std::vector<std::string_view>& cue_words,
                  std::size_t k) {
  Scan& scan = pass.scan;
  const std::size_t L = cue_words.size();
  // phrase_at checks that the cue itself fits in the word list; the next line then makes sure a
  // word follows it, which commas_around reads without checking.
  if (L == 0 || cue.never_applied || !scan.phrase_at(k, cue_words)) return false;
  if (k + L >= scan.words()) return false;
  const auto commas = commas_around(scan, k, L);
  if (!commas) return false;
  const std::size_t c0 = k + L;
  // The correction is the whole run after the cue, up to punctuation or a line break. A limit of 4
  // is enough to learn that the run is longer than the three words allowed. It also needs at least
  // as many words before the cue.
  const std::size_t m = run_forward(scan, c0, 4);
  const std::size_t n = run_back(scan, k - 1);
  if (m > 3 || m > n) return false;
  if (vetoed(scan, k, c0, m, n)) return false;
  // In "meet at 5, no, 6" the cue is word 3, so c0 is 4, m is 1, n is 3 and r0 is 2: "5", "no" and
  // both commas go, leaving "meet at 6".
  const std::size_t r0 = k - m;
  if (!replaces(pass, cue, r0, c0, m)) return false;

  auto& tokens = scan.tokens;
  // Only words and commas are marked; the spaces between them stay kept and render_tokens merges
  // them into one.
  for (std::size_t w = r0; w < k; ++w) tokens[scan.positions[w]].kept = false;
  tokens[commas->first].kept = false;
  for (std::size_t w = k; w < k + L; ++w) tokens[scan.positions[w]].kept = false;
  tokens[commas->second].kept = false;
  return true;
}

}  // namespace

std::string apply_spoken_corrections(std::string_view text, std::optional<std::string_view> language) {
  const std::vector<CorrectionCue> cues = corrections_for(language);
  if (cues.empty()) return std::string(text);
  Scan scan(text);
  std::vector<std::vector<std::string_view>> cue_words;
  cue_words.reserve(cues.size());
  for (const CorrectionCue& c : cues) cue_words.push_back(phrase_words(c.phrase));
  CorrectionPass pass{scan, prepositions_for(language), text_has_lowercase_word(scan.tokens),
                      language && text::base_language(*language) == "de"};
  // Starts at 1 because a cue needs a word before it. Drops take effect at once, so corrections
  // chain: in "5, no, 6, no, 7" the first cue removes "5", the second removes "6", and "7"
  // remains.
  for (std::size_t k = 1; k < scan.words(); ++k) {
    for (std::size_t ci = 0; ci < cues.size(); ++ci) {
      if (apply_cue_at(pass, cues[ci], cue_words[ci], k)) break;
    }
  }
  return render_tokens(scan.tokens);
}

}  // namespace vorbellix::dictionary::disfluency
