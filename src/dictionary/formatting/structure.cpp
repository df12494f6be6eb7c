/*
 * Replaces dictated commands by the marks and line breaks they name, and spoken list markers by
 * bulleted or numbered lines. The punctuation pass joins the built-in table with the rows of the
 * language's profile, sorts them longest first and writes its output in one scan from left to
 * right. The list pass collects the markers, decides whether the numbered ones form a list, and
 * only then rebuilds the text. The tables are constant, so spans and pointers to them stay valid,
 * and neither pass keeps state between calls.
 */
#include "dictionary/internal/formatting/structure.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "dictionary/internal/formatting/phrase.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

constexpr SpokenCommand brk(std::string_view phrase, std::string_view output) {
  return {CommandKind::Break, output, phrase, false};
}
// A guarded mark stays as words after a determiner: "the comma" is kept, while "yes comma" becomes
// a mark.
constexpr SpokenCommand mark(std::string_view phrase, std::string_view output, bool guarded = false) {
  return {CommandKind::Mark, output, phrase, guarded};
}
constexpr bool G = true;

// Used by apply_spoken_punctuation for every language and when none is given. That function sorts
// by length, so the order of rows decides only between phrases of equal length, and "точка с
// запятой" wins over "точка" although both are listed.
constexpr SpokenCommand kBuiltinCommands[] = {
    brk("new paragraph", "\n\n"),
    brk("new line", "\n"),
    mark("question mark", "?"),
    mark("exclamation mark", "!"),
    mark("exclamation point", "!"),
    mark("full stop", ".", G),
    mark("semicolon", ";", G),
    mark("period", ".", G),
    mark("comma", ",", G),
    mark("colon", ":", G),
    brk("новый абзац", "\n\n"),
    brk("новая строка", "\n"),
    brk("с новой строки", "\n"),
    mark("вопросительный знак", "?"),
    mark("восклицательный знак", "!"),
    mark("точка с запятой", ";"),
    mark("двоеточие", ":", G),
    mark("запятая", ",", G),
    mark("точка", ".", G),
    mark("тире", "—", G),
};

// Looked up with the lower-cased word before a guarded command, so each entry must be a single
// word in lower case.
constexpr std::string_view kBuiltinDeterminers[] = {
    "a", "an", "the", "this", "that", "each", "every", "one", "some", "any", "no",
    "another", "their", "its", "his", "her", "our", "your", "my", "of", "эта", "это",
    "этот", "эту", "одна", "одну", "каждая", "любая", "та", "эти", "такая",
};

constexpr SpokenCommand kDeCommands[] = {
    brk("neuer absatz", "\n\n"), brk("neue zeile", "\n"),  mark("fragezeichen", "?"),
    mark("ausrufezeichen", "!"), mark("semikolon", ";"),   mark("doppelpunkt", ":"),
    mark("gedankenstrich", "—"), mark("komma", ",", G),    mark("punkt", ".", G),
};
constexpr SpokenCommand kEsCommands[] = {
    brk("nuevo párrafo", "\n\n"),       brk("nueva línea", "\n"),         mark("signo de interrogación", "?"),
    mark("signo de exclamación", "!"), mark("punto y coma", ";"),        mark("dos puntos", ":"),
    mark("coma", ",", G),              mark("punto", ".", G),
};
constexpr SpokenCommand kFrCommands[] = {
    brk("nouveau paragraphe", "\n\n"), brk("nouvelle ligne", "\n"),     brk("à la ligne", "\n"),
    mark("point d'interrogation", "?"), mark("point d'exclamation", "!"), mark("point-virgule", ";"),
    mark("deux-points", ":"),           mark("deux points", ":"),         mark("virgule", ","),
    mark("point", ".", G),
};
constexpr SpokenCommand kItCommands[] = {
    brk("nuovo paragrafo", "\n\n"),   brk("nuova riga", "\n"),         brk("a capo", "\n"),
    mark("punto interrogativo", "?"), mark("punto esclamativo", "!"), mark("punto e virgola", ";"),
    mark("due punti", ":"),           mark("virgola", ","),            mark("punto", ".", G),
};
constexpr SpokenCommand kPtCommands[] = {
    brk("novo parágrafo", "\n\n"),       brk("nova linha", "\n"),     mark("ponto de interrogação", "?"),
    mark("ponto de exclamação", "!"),   mark("ponto e vírgula", ";"), mark("dois pontos", ":"),
    mark("vírgula", ","),               mark("ponto", ".", G),
};
constexpr SpokenCommand kPlCommands[] = {
    brk("nowy akapit", "\n\n"), brk("nowa linia", "\n"), mark("znak zapytania", "?"), mark("wykrzyknik", "!"),
    mark("średnik", ";"),       mark("dwukropek", ":"),  mark("przecinek", ","),      mark("kropka", ".", G),
};
constexpr SpokenCommand kUkCommands[] = {
    brk("новий абзац", "\n\n"), brk("з нового рядка", "\n"), brk("новий рядок", "\n"),
    mark("знак питання", "?"),  mark("знак оклику", "!"),    mark("крапка з комою", ";"),
    mark("двокрапка", ":"),     mark("кома", ",", G),        mark("крапка", ".", G),
};
constexpr SpokenCommand kKoCommands[] = {
    brk("새 문단", "\n\n"),    brk("새 단락", "\n\n"), brk("줄 바꿈", "\n"),     brk("줄바꿈", "\n"),
    mark("물음표", "?", G),    mark("느낌표", "!", G), mark("세미콜론", ";"),    mark("콜론", ":"),
    mark("쉼표", ",", G),      mark("마침표", ".", G),
};
constexpr SpokenCommand kArCommands[] = {
    brk("فقرة جديدة", "\n\n"),     brk("سطر جديد", "\n"),     mark("علامة استفهام", "؟"),
    mark("علامة الاستفهام", "؟"), mark("علامة تعجب", "!"),    mark("علامة التعجب", "!"),
    mark("فاصلة منقوطة", "؛"),    mark("نقطتان رأسيتان", ":"), mark("فاصلة", "،", G),
};
// "iki nokta üst üste" has 18 characters and is tried before "nokta". A plain "iki nokta" stays as
// words, since "iki" is among the determiners and "nokta" is guarded.
constexpr SpokenCommand kTrCommands[] = {
    brk("yeni paragraf", "\n\n"), brk("yeni satır", "\n"),       mark("soru işareti", "?"),
    mark("ünlem işareti", "!"),   mark("noktalı virgül", ";"),   mark("iki nokta üst üste", ":"),
    mark("virgül", ",", G),       mark("nokta", ".", G),
};
// "nieuwe regel" is written out as an aggregate because brk has no guard argument; "een nieuwe
// regel" therefore keeps its words.
constexpr SpokenCommand kNlCommands[] = {
    brk("nieuwe alinea", "\n\n"), brk("nieuwe paragraaf", "\n\n"), SpokenCommand{CommandKind::Break, "\n", "nieuwe regel", G},
    mark("vraagteken", "?"),      mark("uitroepteken", "!"),       mark("puntkomma", ";"),
    mark("dubbele punt", ":"),    mark("komma", ",", G),           mark("punt", ".", G),
};
constexpr SpokenCommand kHiCommands[] = {
    brk("नया अनुच्छेद", "\n\n"),          brk("नई पंक्ति", "\n"),        brk("नई लाइन", "\n"),
    mark("प्रश्नचिह्न", "?"),              mark("प्रश्नवाचक चिह्न", "?"), mark("विस्मयादिबोधक चिह्न", "!"),
    mark("पूर्ण विराम", "।"),             mark("फुल स्टॉप", "।"),        mark("अल्पविराम", ","),
    mark("कॉमा", ","),
};
constexpr SpokenCommand kZhCommands[] = {
    brk("新段落", "\n\n"), brk("另起一段", "\n\n"), brk("换行", "\n"),  mark("逗号", "，"), mark("句号", "。"),
    mark("问号", "？"),    mark("感叹号", "！"),    mark("冒号", "："), mark("分号", "；"),
};
constexpr SpokenCommand kJaCommands[] = {
    brk("新しい段落", "\n\n"), brk("改行", "\n"),     mark("読点", "、"),
    mark("句点", "。"),        mark("疑問符", "？"), mark("感嘆符", "！"),
};

constexpr std::string_view kDeDeterminers[] = {
    "der", "die", "das", "den", "dem", "des", "ein", "eine", "einen", "einem", "einer", "dieser", "diese", "dieses",
    "jeder", "jede", "jedes", "kein", "keine", "mein", "dein", "sein", "ihr", "unser", "zum", "am", "im", "vom", "beim",
};
constexpr std::string_view kEsDeterminers[] = {
    "el", "la", "los", "las", "un", "una", "unos", "unas", "este", "esta", "ese",
    "esa", "cada", "algún", "ningún", "mi", "tu", "su", "del", "al", "en",
};
constexpr std::string_view kFrDeterminers[] = {
    "le", "la", "les", "l", "un", "une", "ce", "cet", "cette", "chaque", "mon",
    "ton", "son", "du", "au", "des", "de", "quel", "quelle", "notre", "votre", "leur",
};
constexpr std::string_view kItDeterminers[] = {
    "il", "lo", "la", "i", "gli", "le", "un", "uno", "una", "questo", "questa",
    "ogni", "del", "al", "dal", "nel", "sul", "mio", "tuo", "suo", "quel", "quello",
};
constexpr std::string_view kPtDeterminers[] = {
    "o", "a", "os", "as", "um", "uma", "este", "esta", "esse", "essa", "cada",
    "do", "da", "no", "na", "ao", "meu", "seu", "nosso", "algum", "nenhum",
};
constexpr std::string_view kPlDeterminers[] = {"ta", "ten", "tę", "tej", "jedna", "każda", "ostatnia", "taka"};
constexpr std::string_view kUkDeterminers[] = {"ця", "цю", "одна", "одну", "кожна", "та", "така"};
constexpr std::string_view kKoDeterminers[] = {"이", "그", "저", "한", "두", "이런", "그런", "어떤", "각"};
constexpr std::string_view kArDeterminers[] = {"هذه", "هذا", "تلك", "ذلك", "كل", "أي", "أول", "آخر", "مجرد"};
constexpr std::string_view kTrDeterminers[] = {
    "bir", "bu", "şu", "o", "her", "hiçbir", "hangi", "aynı", "ilk", "son", "kör",
    "orta", "sıfır", "iki", "üç", "dört", "beş", "altı", "yedi", "sekiz", "dokuz", "on",
};
// Only the one word before a command is looked up, so adjectives and numerals stand here beside
// the articles: in "een belangrijk punt" the lookup sees "belangrijk", not "een".
constexpr std::string_view kNlDeterminers[] = {
    "de", "het", "een", "dit", "dat", "die", "deze", "elk", "ieder", "geen", "mijn", "jouw", "zijn",
    "haar", "ons", "onze", "hun", "welk", "welke", "goed", "goede", "belangrijk", "belangrijke", "laatste", "eerste",
    "volgende", "zelfde", "nul", "twee", "drie", "vier", "vijf", "zes", "zeven", "acht", "negen", "tien",
};

constexpr std::string_view kDeHesitations[] = {"ähm", "äh", "öhm"};
constexpr std::string_view kEsHesitations[] = {"ehm", "eeh"};
constexpr std::string_view kFrHesitations[] = {"euh", "heu"};
constexpr std::string_view kItHesitations[] = {"ehm", "emm", "uhm"};
constexpr std::string_view kPtHesitations[] = {"ahn", "hã"};
constexpr std::string_view kPlHesitations[] = {"yyy", "eee", "mmm"};
constexpr std::string_view kUkHesitations[] = {"е-е-е", "е-е", "еее", "ммм"};
constexpr std::string_view kZhHesitations[] = {"呃"};
constexpr std::string_view kJaHesitations[] = {
    "えーっとですね", "えーとですね", "えっとですね", "えーっと", "ええっと", "えーと", "ええと", "えっと", "あのー",
    "あのお", "あのう", "えー", "うーん", "そのー", "まー", "んー", "あー",
};

// Rows are found by the base code alone. English and Russian have no row, because their commands
// and determiners are in the built-in tables, which apply without a profile too.
constexpr LanguageProfile kProfiles[] = {
    {"de", kDeCommands, kDeDeterminers, kDeHesitations},
    {"es", kEsCommands, kEsDeterminers, kEsHesitations},
    {"fr", kFrCommands, kFrDeterminers, kFrHesitations},
    {"it", kItCommands, kItDeterminers, kItHesitations},
    {"pt", kPtCommands, kPtDeterminers, kPtHesitations},
    {"pl", kPlCommands, kPlDeterminers, kPlHesitations},
    {"uk", kUkCommands, kUkDeterminers, kUkHesitations},
    {"ko", kKoCommands, kKoDeterminers, {}},
    {"ar", kArCommands, kArDeterminers, {}},
    {"tr", kTrCommands, kTrDeterminers, {}},
    {"nl", kNlCommands, kNlDeterminers, {}},
    {"hi", kHiCommands, {}, {}},
    {"zh", kZhCommands, {}, kZhHesitations},
    {"ja", kJaCommands, {}, kJaHesitations},
};

enum class MarkerKind { Bullet, Numbered };

struct MarkerRow {
  MarkerKind kind;
  int number;
  std::span<const std::string_view> phrases;
};

// The first phrase that matches is taken, so "bullet point" must stay ahead of "bullet"; otherwise
// "point" would be left over as the start of the item.
constexpr std::string_view kBulletPhrases[] = {"bullet point", "bullet", "пункт списка", "маркер списка"};
constexpr std::string_view kFirstPhrases[] = {"first", "во-первых", "первое"};
constexpr std::string_view kSecondPhrases[] = {"second", "во-вторых", "второе"};
constexpr std::string_view kThirdPhrases[] = {"third", "в-третьих", "третье"};
constexpr std::string_view kFourthPhrases[] = {"fourth", "в-четвёртых", "в-четвертых", "четвёртое", "четвертое"};
constexpr std::string_view kFifthPhrases[] = {"fifth", "в-пятых", "пятое"};

// marker_end lowers only the text, so the phrases in these rows must be in lower case already.
constexpr MarkerRow kMarkerRows[] = {
    {MarkerKind::Bullet, 0, kBulletPhrases},   {MarkerKind::Numbered, 1, kFirstPhrases},
    {MarkerKind::Numbered, 2, kSecondPhrases}, {MarkerKind::Numbered, 3, kThirdPhrases},
    {MarkerKind::Numbered, 4, kFourthPhrases}, {MarkerKind::Numbered, 5, kFifthPhrases},
};

// "number two", "пункт три": the lead word, white space, then the number word of 1 to 5.
struct CountedMarker {
  std::string_view lead;
  std::array<std::string_view, 5> numbers;
};
constexpr CountedMarker kCountedMarkers[] = {
    {"number", {"one", "two", "three", "four", "five"}},
    {"пункт", {"один", "два", "три", "четыре", "пять"}},
};

struct FoundMarker {
  MarkerKind kind;
  int number;
  std::size_t start;
  std::size_t length;
};

// `want` is already in lower case.
bool is_alnum(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Returns the byte offset just after the phrase, or nothing when it doesn't match. A letter or
// digit on either side rules a match out: "first" at offset 0 of "first, open" gives 5, but in
// "firstly" the following "l" rejects it.
std::optional<std::size_t> marker_end(std::string_view text, std::size_t pos, std::string_view want) {
  if (pos > 0 && is_alnum(text::decode_at(text, text::prev_char_start(text, pos)).cp)) return std::nullopt;
  std::size_t i = pos;
  std::size_t j = 0;
  while (j < want.size()) {
    if (i >= text.size()) return std::nullopt;
    const text::Utf8Char t = text::decode_at(text, i);
    char32_t lowered[3];
    // A character whose lower case takes more than one code point, such as İ, can't equal a single
    // phrase character and ends the match.
    if (text::full_lower(t.cp, lowered) != 1) return std::nullopt;
    const text::Utf8Char p = text::decode_at(want, j);
    if (p.cp != lowered[0]) return std::nullopt;
    j += p.len;
    i += t.len;
  }
  if (i < text.size() && is_alnum(text::decode_at(text, i).cp)) return std::nullopt;
  return i;
}

std::size_t skip_white(std::string_view text, std::size_t i) {
  while (i < text.size()) {
    const text::Utf8Char d = text::decode_at(text, i);
    if (!text::is_white_space(d.cp)) break;
    i += d.len;
  }
  return i;
}

std::optional<FoundMarker> marker_here(std::string_view text, std::size_t pos) {
  // Every marker needs a non-alphanumeric character before it; most positions end here.
  if (pos > 0 && is_alnum(text::decode_at(text, text::prev_char_start(text, pos)).cp)) return std::nullopt;
  for (const auto& row : kMarkerRows) {
    for (const auto phrase : row.phrases) {
      if (auto end = marker_end(text, pos, phrase)) return FoundMarker{row.kind, row.number, pos, *end - pos};
    }
  }
  for (const auto& counted : kCountedMarkers) {
    const auto lead_end = marker_end(text, pos, counted.lead);
    if (!lead_end) continue;
    const std::size_t at = skip_white(text, *lead_end);
    // At least one white space character must part lead and number. For "number two" at offset 0
    // the lead ends at 6 and the number runs from 7 to 10, which gives number 2 with length 10.
    if (at == *lead_end) continue;
    for (std::size_t k = 0; k < counted.numbers.size(); ++k) {
      if (auto end = marker_end(text, at, counted.numbers[k])) {
        return FoundMarker{MarkerKind::Numbered, static_cast<int>(k) + 1, pos, *end - pos};
      }
    }
  }
  return std::nullopt;
}

// One command made ready for the scan. The length in characters is the sort key, so scripts with
// longer byte sequences gain no priority, and the first key lets the scan skip phrases without a
// full comparison.
struct PreparedCommand {
  const SpokenCommand* command;
  std::size_t chars;
  char32_t first_key;
};

// Covers the CJK punctuation block and the full-width forms, so "。" (U+3002) and "，" (U+FF0C) get
// no space after them, while "؟", "।" and "—" do.
bool is_cjk_mark(std::string_view output) {
  if (output.empty()) return false;
  const char32_t c = text::decode_at(output, 0).cp;
  return (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

}  // namespace

std::span<const SpokenCommand> builtin_commands() { return kBuiltinCommands; }
std::span<const std::string_view> builtin_determiners() { return kBuiltinDeterminers; }
std::span<const LanguageProfile> language_profiles() { return kProfiles; }

// Returns null when no language is given or its base code has no row; apply_spoken_punctuation
// then works with the built-in tables alone.
const LanguageProfile* language_profile(std::optional<std::string_view> language) {
  if (!language) return nullptr;
  const std::string_view base = text::base_language(*language);
  for (const auto& row : kProfiles) {
    if (row.code == base) return &row;
  }
  return nullptr;
}

bool marker_at(std::string_view text, std::size_t pos, std::string_view phrase) {
  return marker_end(text, pos, text::lowercase_text(phrase, false)).has_value();
}

// Copies the text character by character and puts a command's output in place of its words. Spaces
// around the command go, and a mark gets one back before further text: "hello comma world" loses
// the space after "hello", gains "," and a space, and ends as "hello, world".
std::string apply_spoken_punctuation(std::string_view text, std::optional<std::string_view> language) {
  const LanguageProfile* profile = language_profile(language);
  std::vector<PreparedCommand> commands;
  auto prepare = [](const SpokenCommand& c) {
    return PreparedCommand{&c, text::char_count(c.phrase), match_key(text::decode_at(c.phrase, 0).cp)};
  };
  for (const auto& c : kBuiltinCommands) commands.push_back(prepare(c));
  if (profile) {
    for (const auto& c : profile->commands) commands.push_back(prepare(c));
  }
  // The scan takes the first command that fits, so a longer phrase must come before a shorter one
  // it starts with: "punto y coma" would otherwise be read as "punto" followed by other words.
  std::stable_sort(commands.begin(), commands.end(),
                   [](const PreparedCommand& a, const PreparedCommand& b) { return a.chars > b.chars; });
  auto is_determiner = [&](std::string_view word) {
    if (word.empty()) return false;
    const std::string w = text::lowercase_text(word, false);
    if (std::find(std::begin(kBuiltinDeterminers), std::end(kBuiltinDeterminers), w) != std::end(kBuiltinDeterminers)) {
      return true;
    }
    return profile && std::find(profile->determiners.begin(), profile->determiners.end(), w) != profile->determiners.end();
  };

  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const SpokenCommand* taken = nullptr;
    std::size_t matched = 0;
    // A command must start on a word boundary; inside a word nothing can match.
    const bool boundary = pos == 0 || !text::continues_word(text::decode_at(text, text::prev_char_start(text, pos)).cp,
                                                      text::decode_at(text, pos).cp);
    const char32_t key = boundary ? match_key(text::decode_at(text, pos).cp) : 0;
    for (const auto& pc : boundary ? std::span<const PreparedCommand>(commands) : std::span<const PreparedCommand>()) {
      // Cheap filter before the full match. match_key folds at least as much as the comparison in
      // match_phrase, so a phrase that would match is not lost here.
      if (pc.first_key != key) continue;
      const auto len = match_phrase(text, pos, pc.command->phrase);
      if (!len || !is_whole_word_span(text, pos, *len)) continue;
      // The guard reads the spoken text, not the output, so an earlier command is still seen as
      // its words. After a refusal the loop goes on, and another command may still match here.
      if (pc.command->guarded && is_determiner(previous_word(text::trim_end(text.substr(0, pos))))) continue;
      taken = pc.command;
      matched = *len;
      break;
    }
    if (!taken) {
      const text::Utf8Char d = text::decode_at(text, pos);
      out.append(text.substr(pos, d.len));
      pos += d.len;
      continue;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    // Only spaces were taken off the output, so line breaks from an earlier command stay: "new
    // line new line" gives two.
    out.append(taken->output);
    pos += matched;
    while (pos < text.size() && text[pos] == ' ') ++pos;
    // A break gets no space, so the next line starts with its first word; a mark at the end of the
    // text leaves no trailing space.
    if (taken->kind == CommandKind::Mark && pos < text.size() && !is_cjk_mark(taken->output)) out.push_back(' ');
  }
  return out;
}

// Numbered markers that don't form a list stay as words. A bullet needs no partner: a single one
// is enough to rebuild the text.
std::string apply_list_markers(std::string_view text) {
  if (text.empty()) return std::string(text);
  std::vector<FoundMarker> markers;
  for (std::size_t pos = 0; pos < text.size();) {
    if (auto m = marker_here(text, pos)) {
      markers.push_back(*m);
      pos += m->length;
    } else {
      pos += text::decode_at(text, pos).len;
    }
  }
  if (markers.empty()) return std::string(text);

  std::vector<const FoundMarker*> numbered;
  for (const auto& m : markers) {
    if (m.kind == MarkerKind::Numbered) numbered.push_back(&m);
  }
  // Ordinals also occur in plain prose, so numbered markers count as a list only when there are at
  // least two and every neighbouring pair passes the tests below; one failing pair turns the whole
  // list down.
  bool numbered_list = numbered.size() >= 2;
  for (std::size_t k = 1; numbered_list && k < numbered.size(); ++k) {
    const FoundMarker& a = *numbered[k - 1];
    const FoundMarker& b = *numbered[k];
    // Numbers must rise but may skip: 1 then 3 passes, while 2 then 2 or 3 then 1 fails.
    if (b.number <= a.number) numbered_list = false;
    // The text from the end of one marker to the start of the next. A line break or sentence end
    // in it means that the ordinals belong to separate sentences.
    const auto between = text.substr(a.start + a.length, b.start - (a.start + a.length));
    if (between.find_first_of("\n!.?") != std::string_view::npos) numbered_list = false;
  }
  const bool any_bullet = numbered.size() < markers.size();
  if (!numbered_list && !any_bullet) return std::string(text);

  std::string out;
  out.reserve(text.size() + markers.size() * 4);
  std::size_t at = 0;
  for (const auto& m : markers) {
    // The copy position doesn't move here, so the words of a rejected marker are copied with the
    // next stretch of text.
    if (m.kind == MarkerKind::Numbered && !numbered_list) continue;
    out.append(text.substr(at, m.start - at));
    // Each item starts its own line, without an empty first line when the text opens with a marker
    // and without a second break when one is already there.
    if (!out.empty() && out.back() != '\n') out.push_back('\n');
    if (m.kind == MarkerKind::Bullet) {
      out += "- ";
    } else {
      out += std::to_string(m.number);
      out += ". ";
    }
    // Together with the separators skipped next, this turns "first, open the lid" into "1. open
    // the lid" when the numbers form a list.
    at = m.start + m.length;
    while (at < text.size() && (text[at] == ' ' || text[at] == ',' || text[at] == ':')) ++at;
  }
  out.append(text.substr(at));
  return out;
}

}  // namespace vorbellix::dictionary::formatting
