/*
 * Decides whether the words on either side of a stretch of tokens name the same kind of value,
 * such as two numbers, two times or two capitalized words, so that the second can stand in for the
 * first. `is_value_restatement` joins the parts. Text in scripts without spaces goes through
 * `parse_cjk_value` on the right token, and the result drives `find_cjk_value` on the left one.
 * Other text is compared word by word, up to two words a side, through the number and time tests.
 * Table entries are matched exactly, mostly against `word_key` results, so they must be spelled
 * the way `word_key` spells them.
 */
#include "dictionary/internal/disfluency/cjk_values.hpp"

#include <algorithm>
#include <string>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

// A row borrows its word array, so the array needs static storage, as the ones below have.
struct PrepositionRow {
  std::string_view code;
  std::span<const std::string_view> words;
};

// Articles stand beside the prepositions because both are skipped in front of a restated value.
// With "at four" only "four" is left to compare, and with "to the" nothing is left.
constexpr std::string_view kEnPrepositions[] = {
    "at", "on", "in", "to", "for", "by", "from", "with", "the", "a", "an", "of", "into", "until", "till", "before",
    "after", "around", "about", "near",
};
constexpr std::string_view kRuPrepositions[] = {
    "в", "во", "на", "к", "ко", "с", "со", "у", "до", "по", "за", "из", "от", "о", "об", "обо", "при", "через", "под",
    "над", "перед", "после", "около", "для", "без", "между",
};
constexpr std::string_view kUkPrepositions[] = {
    "в", "у", "на", "до", "по", "за", "з", "із", "від", "о", "об", "біля", "після", "під", "через", "над", "перед",
    "для", "без", "між",
};
constexpr std::string_view kEsPrepositions[] = {
    "a", "al", "en", "de", "del", "para", "por", "con", "sin", "hasta", "desde", "sobre", "el", "la", "los", "las",
    "un", "una",
};
constexpr std::string_view kPtPrepositions[] = {
    "a", "à", "às", "ao", "aos", "no", "na", "nos", "nas", "do", "da", "dos", "das", "em", "com", "sem", "até", "de",
    "para", "por", "o", "os", "um", "uma",
};
constexpr std::string_view kDePrepositions[] = {
    "am", "um", "im", "in", "an", "auf", "zu", "zum", "zur", "bei", "für", "mit", "nach", "von", "vor", "bis", "der",
    "die", "das", "den", "dem", "des", "ein", "eine", "einen",
};
constexpr std::string_view kFrPrepositions[] = {
    "à", "au", "aux", "en", "de", "dans", "pour", "par", "sur", "sous", "avec", "sans", "vers", "chez", "du", "des",
    "le", "la", "les", "un", "une",
};
constexpr std::string_view kItPrepositions[] = {
    "a", "al", "alla", "alle", "allo", "ai", "in", "nel", "nella", "nei", "per", "da", "dal", "dalla", "di", "della",
    "su", "sul", "sulla", "con", "il", "lo", "la", "le", "gli", "un", "una",
};
constexpr std::string_view kPlPrepositions[] = {"w", "we", "na", "do", "z", "ze", "od", "o", "przy", "przed", "po", "za"};
// "الى" is written with a plain alef. The lookup is byte for byte against the `word_key` result,
// so a new entry spelled with another alef form is a different word here.
constexpr std::string_view kArPrepositions[] = {"في", "على", "الى", "من", "عن", "مع", "عند", "حتى", "بعد", "قبل"};
constexpr std::string_view kNlPrepositions[] = {
    "om", "op", "in", "aan", "naar", "van", "voor", "bij", "tot", "uit", "het", "een", "de", "met",
};

// A language without a row, such as tr or ko, gets an empty list from `prepositions_for`, and then
// no word on the right is skipped.
constexpr PrepositionRow kPrepositionRows[] = {
    {"en", kEnPrepositions}, {"ru", kRuPrepositions}, {"uk", kUkPrepositions}, {"es", kEsPrepositions},
    {"pt", kPtPrepositions}, {"de", kDePrepositions}, {"fr", kFrPrepositions}, {"it", kItPrepositions},
    {"pl", kPlPrepositions}, {"ar", kArPrepositions}, {"nl", kNlPrepositions},
};

// One list serves all languages, because `is_number_word` is not told which one is spoken: "sei"
// counts as a number in any text. Order is free and duplicates do no harm ("десять" is both
// Russian and Ukrainian), since `number_words` searches a sorted copy.
constexpr std::string_view kNumberWords[] = {
    "zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten", "eleven", "twelve",
    "thirteen", "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty", "thirty", "forty",
    "fifty", "sixty", "seventy", "eighty", "ninety", "hundred", "thousand", "million", "half", "quarter", "ноль",
    "один", "одна", "одно", "одну", "два", "две", "три", "четыре", "пять", "шесть", "семь", "восемь", "девять",
    "десять", "одиннадцать", "двенадцать", "тринадцать", "четырнадцать", "пятнадцать", "шестнадцать", "семнадцать",
    "восемнадцать", "девятнадцать", "двадцать", "тридцать", "сорок", "пятьдесят", "шестьдесят", "семьдесят",
    "восемьдесят", "девяносто", "сто", "двести", "триста", "четыреста", "пятьсот", "тысяча", "тысячи", "тысяч",
    "миллион", "полтора", "половина", "двух", "трех", "четырех", "пяти", "шести", "семи", "восьми", "девяти",
    "десяти", "cero", "uno", "una", "dos", "tres", "cuatro", "cinco", "seis", "siete", "ocho", "nueve", "diez",
    "once", "doce", "trece", "catorce", "quince", "veinte", "treinta", "cuarenta", "cincuenta", "sesenta", "setenta",
    "ochenta", "noventa", "cien", "ciento", "mil", "millón", "um", "uma", "dois", "duas", "três", "quatro", "sete",
    "oito", "nove", "dez", "onze", "treze", "quinze", "vinte", "trinta", "quarenta", "sessenta", "oitenta", "cem",
    "milhão", "null", "eins", "zwei", "drei", "vier", "fünf", "sechs", "sieben", "acht", "neun", "zehn", "elf",
    "zwölf", "zwanzig", "dreißig", "vierzig", "fünfzig", "sechzig", "siebzig", "achtzig", "neunzig", "hundert",
    "tausend", "zéro", "un", "une", "deux", "trois", "cinq", "huit", "neuf", "dix", "douze", "vingt", "trente",
    "quarante", "soixante", "cent", "mille", "due", "tre", "quattro", "cinque", "sei", "sette", "otto", "dieci",
    "undici", "dodici", "venti", "quaranta", "cento", "jeden", "jedna", "dwa", "dwie", "trzy", "cztery", "pięć",
    "sześć", "siedem", "osiem", "dziewięć", "dziesięć", "dwadzieścia", "trzydzieści", "tysiąc", "нуль", "дві",
    "чотири", "п'ять", "шість", "сім", "вісім", "дев'ять", "десять", "двадцять", "тридцять", "тисяча", "하나", "둘",
    "셋", "넷", "다섯", "여섯", "일곱", "여덟", "아홉", "열", "스물", "واحد", "واحدة", "اثنين", "اثنان", "ثلاثة",
    "ثلاث", "اربعة", "اربع", "خمسة", "خمس", "ستة", "ست", "سبعة", "سبع", "ثمانية", "ثماني", "تسعة", "تسع", "عشرة",
    "عشر", "عشرين", "مية", "مئة", "الف", "الواحدة", "الثانية", "الثالثة", "الرابعة", "الخامسة", "السادسة",
    "السابعة", "الثامنة", "التاسعة", "العاشرة", "bir", "iki", "üç", "dört", "beş", "altı", "yedi", "sekiz", "dokuz",
    "yirmi", "otuz", "kırk", "elli", "yüz", "nul", "een", "twee", "drie", "vijf", "zes", "zeven", "negen", "tien",
    "twaalf", "twintig", "dertig", "veertig", "vijftig", "honderd", "duizend", "quatre", "sept", "treize", "quatorze",
    "seize", "cinquante", "trenta", "cinquanta", "sessanta", "settanta", "ottanta", "novanta", "tredici",
    "quattordici", "quindici", "sedici", "diciassette", "diciotto", "diciannove", "jedenaście", "dwanaście",
    "trzynaście", "czternaście", "piętnaście", "szesnaście", "siedemnaście", "osiemnaście", "dziewiętnaście",
    "czterdzieści", "pięćdziesiąt", "sześćdziesiąt", "siedemdziesiąt", "osiemdziesiąt", "dziewięćdziesiąt", "sto",
    "dwieście", "trzysta", "czterysta", "pięćset", "одинадцять", "дванадцять", "тринадцять", "чотирнадцять",
    "п'ятнадцять", "шістнадцять", "сімнадцять", "вісімнадцять", "дев'ятнадцять", "двісті", "dieciséis",
    "diecisiete", "dieciocho", "diecinueve", "doscientos", "trescientos", "cuatrocientos", "quinientos", "dezesseis",
    "dezessete", "dezoito", "dezenove", "duzentos", "trezentos", "quinhentos", "cinquenta",
};

// These may carry an ending from `kTurkishEndings`, so "üçte" is read as "üç" plus "te". "bir" and
// "yüz" are only in `kNumberWords`, so they count in their bare form alone.
constexpr std::string_view kTurkishNumberStems[] = {
    "iki", "üç", "dört", "beş", "altı", "yedi", "sekiz", "dokuz", "yirmi", "otuz", "kırk", "elli",
};

// Korean words are listed without particles, which `is_time_word` strips. Turkish words have their
// own list of stems below.
constexpr std::string_view kTimeWords[] = {
    "monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday", "january", "february", "march",
    "april", "may", "june", "july", "august", "september", "october", "november", "december", "today", "tomorrow",
    "yesterday", "tonight", "morning", "afternoon", "evening", "noon", "midnight", "week", "month", "year", "am",
    "pm", "понедельник", "вторник", "среда", "среду", "четверг", "пятница", "пятницу", "суббота", "субботу",
    "воскресенье", "января", "февраля", "марта", "апреля", "мая", "июня", "июля", "августа", "сентября", "октября",
    "ноября", "декабря", "январь", "февраль", "март", "апрель", "май", "июнь", "июль", "август", "сентябрь",
    "октябрь", "ноябрь", "декабрь", "сегодня", "завтра", "послезавтра", "вчера", "позавчера", "утром", "днем",
    "днём", "вечером", "ночью", "утро", "вечер", "lunes", "martes", "miércoles", "jueves", "viernes", "sábado",
    "domingo", "enero", "febrero", "marzo", "abril", "mayo", "junio", "julio", "agosto", "septiembre", "octubre",
    "noviembre", "diciembre", "hoy", "mañana", "ayer", "tarde", "noche", "segunda", "terça", "quarta", "quinta",
    "sexta", "janeiro", "fevereiro", "março", "maio", "junho", "julho", "setembro", "outubro", "novembro",
    "dezembro", "hoje", "amanhã", "ontem", "manhã", "noite", "montag", "dienstag", "mittwoch", "donnerstag",
    "freitag", "samstag", "sonntag", "januar", "februar", "märz", "juni", "juli", "oktober", "dezember", "heute",
    "morgen", "gestern", "abend", "mittag", "nachmittag", "lundi", "mardi", "mercredi", "jeudi", "vendredi",
    "samedi", "dimanche", "janvier", "février", "mars", "avril", "mai", "juin", "juillet", "août", "septembre",
    "octobre", "novembre", "décembre", "aujourd'hui", "demain", "hier", "matin", "soir", "midi", "lunedì",
    "martedì", "mercoledì", "giovedì", "venerdì", "sabato", "domenica", "gennaio", "febbraio", "aprile", "maggio",
    "giugno", "luglio", "settembre", "ottobre", "dicembre", "oggi", "domani", "ieri", "mattina", "sera",
    "poniedziałek", "wtorek", "środa", "środę", "czwartek", "piątek", "sobota", "sobotę", "niedziela", "niedzielę",
    "stycznia", "lutego", "marca", "kwietnia", "maja", "czerwca", "lipca", "sierpnia", "września", "października",
    "listopada", "grudnia", "dziś", "dzisiaj", "jutro", "wczoraj", "rano", "wieczorem", "понеділок", "вівторок",
    "середа", "середу", "четвер", "п'ятниця", "п'ятницю", "субота", "суботу", "неділя", "неділю", "сьогодні",
    "вчора", "вранці", "ввечері", "월요일", "화요일", "수요일", "목요일", "금요일", "토요일", "일요일", "오늘", "내일",
    "모레", "어제", "오전", "오후", "아침", "점심", "저녁", "밤", "الاحد", "الاثنين", "الثلاثاء", "الاربعاء", "الخميس",
    "الجمعة", "السبت", "اليوم", "غدا", "بكرة", "بكره", "امس", "امبارح", "الصبح", "الصباح", "المساء", "الظهر",
    "الليلة", "صباحا", "مساء", "maandag", "dinsdag", "woensdag", "donderdag", "vrijdag", "zaterdag", "zondag",
    "januari", "februari", "maart", "mei", "augustus", "vandaag", "gisteren", "overmorgen", "ochtend", "middag",
    "avond",
};

// `is_time_word` strips one particle, not a chain of them, so combinations such as "에는" and "에도"
// need entries of their own.
constexpr std::string_view kKoreanParticles[] = {
    "에서", "까지", "부터", "으로", "에는", "에도", "에", "로", "은", "는", "이", "가", "을", "를", "도", "의", "만",
};

// A stem may be the beginning of another one: "cuma" comes before "cumartesi" here.
// `has_turkish_stem` goes on to later stems when the rest of the word is not an ending, so the
// order does not matter.
constexpr std::string_view kTurkishTimeStems[] = {
    "pazartesi", "salı", "çarşamba", "perşembe", "cuma", "cumartesi", "pazar", "bugün", "yarın", "dün",
    "sabah", "akşam", "öğle", "öğlen", "gece", "hafta", "ocak", "şubat", "mart", "nisan", "mayıs", "haziran",
    "temmuz", "ağustos", "eylül", "ekim", "kasım", "aralık",
};

// The empty ending accepts the bare stem. Without it "yarın" would fail, as Turkish time words are
// in no other list.
constexpr std::string_view kTurkishEndings[] = {
    "", "a", "e", "i", "u", "ı", "ü", "ya", "ye", "da", "de", "ta", "te", "ki", "yi", "yu", "yı", "yü", "dan", "den",
    "tan", "ten",
};

// Forms used in front of a counter, as in "세 시". On their own they do not count as numbers; the
// free-standing forms such as "하나" are in `kNumberWords`.
constexpr std::string_view kKoreanNativeNumerals[] = {"스무", "한", "두", "세", "네"};
constexpr char32_t kKoreanCounters[] = {U'개', U'시', U'명', U'번', U'장', U'권', U'살', U'분', U'달', U'주', U'잔'};

constexpr char32_t kCjkNumerals[] = {
    U'〇', U'零', U'一', U'二', U'三', U'四', U'五', U'六', U'七', U'八', U'九', U'十', U'百', U'千', U'万', U'萬',
    U'两', U'兩',
};

// Simplified, traditional and Japanese counters share this table. Some begin with others ("週" and
// "週間"), and `parse_cjk_value` picks the longest match, so the order is free.
constexpr std::string_view kCjkCounters[] = {
    "点钟", "点", "分钟", "小时", "号", "月", "年", "个", "次", "天", "块", "元", "岁", "人", "位", "份",
    "张",   "页", "周",   "楼",   "层", "點鐘", "點", "小時", "號", "塊", "歲", "張", "頁", "週", "樓", "層",
    "時間", "時", "分",   "日",   "個", "つ", "回", "枚", "本", "円", "階", "歳", "週間", "ページ", "件", "名",
};

// "月" and "日" are also counters, so a character from this table means a weekday only when "曜日"
// follows it.
constexpr char32_t kJapaneseWeekdayChars[] = {U'月', U'火', U'水', U'木', U'金', U'土', U'日'};
constexpr std::string_view kJapaneseWeekdaySuffix = "曜日";
// "周" and "週" are counters as well. The side on which the numeral stands decides: "三周" is a count
// of weeks, "周三" is a weekday.
constexpr std::string_view kChineseWeekdayPrefixes[] = {"星期", "礼拜", "禮拜", "周", "週"};
constexpr char32_t kChineseDayChars[] = {U'一', U'二', U'三', U'四', U'五', U'六', U'日', U'天'};

// Before 一点 these make it "a little" (快一点) rather than one o'clock.
constexpr char32_t kLittleAdjectives[] = {
    U'早', U'晚', U'快', U'慢', U'多', U'少', U'贵', U'貴', U'宜', U'好', U'大', U'小',
    U'高', U'低', U'远', U'遠', U'近', U'长', U'長', U'短', U'轻', U'輕', U'重',
};

// `T` is deduced from both arguments, so the value must have exactly the table's element type. A
// `std::string` has to be turned into a `std::string_view` first.
template <class T, std::size_t N>
bool in(const T (&table)[N], const T& value) {
  return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

// The two long word lists are looked up for every candidate pair; a sorted copy keeps that cheap.
class SortedWords {
 public:
  // Copies the views and not the characters, so the words passed in must outlive this object. The
  // constant tables do.
  explicit SortedWords(std::span<const std::string_view> words) : words_(words.begin(), words.end()) {
    std::sort(words_.begin(), words_.end());
  }
  bool contains(std::string_view w) const { return std::binary_search(words_.begin(), words_.end(), w); }

 private:
  std::vector<std::string_view> words_;
};

// Sorted on the first call and shared from then on; initialization of a function-local static is
// thread-safe.
const SortedWords& number_words() {
  static const SortedWords words(kNumberWords);
  return words;
}

const SortedWords& time_words() {
  static const SortedWords words(kTimeWords);
  return words;
}

// ASCII and full-width digits count next to the Chinese numerals, so "3点", "３点" and "三点" are all
// read as a numeral run with a counter.
bool is_cjk_numeral(char32_t c) {
  return (c >= U'0' && c <= U'9') || (c >= 0xFF10 && c <= 0xFF19) || in(kCjkNumerals, c);
}

// True when at least one character passes `is_no_space_char`. It does not test whether the text
// lacks spaces, and empty text gives false.
bool holds_no_space_char(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    if (text::is_no_space_char(c.cp)) return true;
    pos += c.len;
  }
  return false;
}

// Start of the run of CJK numerals that ends at `end`.
std::size_t numeral_run_start(std::string_view text, std::size_t end) {
  // Walks back one character at a time. In "下午三点" with `end` at byte 9 it passes "三" and stops at
  // "午", giving 6. If no numeral precedes `end`, the result is `end` itself, which
  // `find_cjk_value` uses as its "no number" sign.
  std::size_t start = end;
  while (start > 0) {
    const std::size_t p = text::prev_char_start(text, start);
    if (!is_cjk_numeral(text::decode_at(text, p).cp)) break;
    start = p;
  }
  return start;
}

bool starts_upper(std::string_view word) { return !word.empty() && text::is_uppercase(text::decode_at(word, 0).cp); }

}  // namespace

// The views point into the constant tables and stay valid after the call. A language that has no
// row gives an empty result, not the English and Russian words used when no language is given.
std::vector<std::string_view> prepositions_for(std::optional<std::string_view> language) {
  std::vector<std::string_view> out;
  auto gather = [&](std::string_view code) {
    for (const auto& row : kPrepositionRows) {
      if (row.code == code) out.insert(out.end(), row.words.begin(), row.words.end());
    }
  };
  if (language) {
    gather(text::base_language(*language));
  } else {
    gather("en");
    gather("ru");
  }
  return out;
}

bool has_turkish_stem(std::string_view word, std::span<const std::string_view> stems) {
  for (const std::string_view stem : stems) {
    if (!word.starts_with(stem)) continue;
    // The ending must use up the whole rest of the word. For "cumartesi" the stem "cuma" leaves
    // "rtesi", which is no ending, so the search moves on to the stem "cumartesi".
    if (in(kTurkishEndings, word.substr(stem.size()))) return true;
  }
  return false;
}

// Takes the raw token text and folds it itself, unlike `is_time_word`, which expects a folded
// word.
bool is_number_word(std::string_view word) {
  if (word.empty()) return false;
  if (holds_no_space_char(word)) {
    // A token in such a script can hold a whole phrase, so a digit further in does not make it a
    // number; it has to come first. In other scripts a digit anywhere is enough, as in "10am".
    // Words that fail either test still go on to the lookup below.
    const char32_t first = text::decode_at(word, 0).cp;
    if (first >= U'0' && first <= U'9') return true;
  } else if (word.find_first_of("0123456789") != std::string_view::npos) {
    return true;
  }
  const std::string folded = word_key(word);
  return number_words().contains(folded) || has_turkish_stem(folded, kTurkishNumberStems);
}

bool is_time_word(std::string_view folded) {
  if (folded.empty()) return false;
  if (time_words().contains(folded)) return true;
  for (const std::string_view particle : kKoreanParticles) {
    // The size test keeps a word that is nothing but a particle from being cut down to empty text.
    // "월요일에" loses "에" and is found as "월요일".
    if (folded.size() > particle.size() && folded.ends_with(particle) &&
        time_words().contains(folded.substr(0, folded.size() - particle.size()))) {
      return true;
    }
  }
  return has_turkish_stem(folded, kTurkishTimeStems);
}

bool is_number_at(std::span<const Token> tokens, std::size_t index) {
  if (index >= tokens.size()) return false;
  if (is_number_word(tokens[index].text)) return true;
  // The view refers to a temporary string that lives until the end of this condition, so it must
  // not be stored.
  if (!in(kKoreanNativeNumerals, std::string_view(word_key(tokens[index].text)))) return false;
  const auto next = boundary_after(tokens, index);
  if (!next) return false;
  const Token& t = tokens[*next];
  // A Hangul syllable takes three bytes in UTF-8, so shorter text cannot hold a counter and is not
  // decoded. Only the first character is compared, which lets a counter with a particle through:
  // "세" before "시에" is a number, "한" before "사람" is not.
  return t.kind == TokenKind::Word && t.text.size() >= 3 && in(kKoreanCounters, text::decode_at(t.text, 0).cp);
}

// Reads a value only at the very start of the text and reports its kind, its marker and its length
// in bytes. The marker is a view of a constant table entry, not of `text`, so it may outlive the
// text.
std::optional<CjkValue> parse_cjk_value(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t run = 0;
  while (run < text.size()) {
    const text::Utf8Char c = text::decode_at(text, run);
    if (!is_cjk_numeral(c.cp)) break;
    run += c.len;
  }
  if (run > 0) {
    std::string_view best;
    for (const std::string_view counter : kCjkCounters) {
      // Keeps the longest counter: "三点钟" fits both "点" and "点钟", and the second wins, giving a
      // length of 3 + 6 = 9 bytes.
      if (text.substr(run).starts_with(counter) && counter.size() > best.size()) best = counter;
    }
    // Numerals without a known counter are no value. Giving up here loses no weekday, because no
    // weekday form starts with a numeral.
    if (best.empty()) return std::nullopt;
    return CjkValue{CjkValueKind::Count, best, run + best.size()};
  }
  const text::Utf8Char first = text::decode_at(text, 0);
  if (in(kJapaneseWeekdayChars, first.cp) && text.substr(first.len).starts_with(kJapaneseWeekdaySuffix)) {
    return CjkValue{CjkValueKind::JapaneseWeekday, {}, first.len + kJapaneseWeekdaySuffix.size()};
  }
  for (const std::string_view prefix : kChineseWeekdayPrefixes) {
    // A prefix at the very end of the text has no day character after it to decode.
    if (!text.starts_with(prefix) || text.size() <= prefix.size()) continue;
    const text::Utf8Char day = text::decode_at(text, prefix.size());
    if (in(kChineseDayChars, day.cp)) return CjkValue{CjkValueKind::ChineseWeekday, prefix, prefix.size() + day.len};
  }
  return std::nullopt;
}

// Looks in `text` for a value of the same kind and marker and returns its byte range, with the end
// exclusive. The numbers are not compared, so "四点" finds "三点". Later hits overwrite earlier ones,
// so the last one is returned: in "三点不对四点" that is 12 to 18.
std::optional<std::pair<std::size_t, std::size_t>> find_cjk_value(std::string_view text, const CjkValue& value) {
  std::optional<std::pair<std::size_t, std::size_t>> found;
  switch (value.kind) {
    case CjkValueKind::Count: {
      const std::string_view c = value.marker;
      // An empty marker would be found at every position.
      if (c.empty()) return std::nullopt;
      for (std::size_t hit = text.find(c); hit != std::string_view::npos; hit = text.find(c, hit + 1)) {
        const std::size_t start = numeral_run_start(text, hit);
        // The counter has no numeral before it, as "点" in "重点".
        if (start == hit) continue;
        // In "快一点" the run is exactly "一" and "快" stands before it, so the hit is skipped. "十一点"
        // has the run "十一" and stays a time, as does "下午一点", because "午" is not in the table.
        // `start > 0` guarantees a preceding character to decode.
        if ((c == "点" || c == "點") && text.substr(start, hit - start) == "一" && start > 0 &&
            in(kLittleAdjectives, text::decode_at(text, text::prev_char_start(text, start)).cp)) {
          continue;
        }
        found = std::pair{start, hit + c.size()};
      }
      break;
    }
    case CjkValueKind::JapaneseWeekday: {
      const std::string_view suffix = kJapaneseWeekdaySuffix;
      for (std::size_t hit = text.find(suffix); hit != std::string_view::npos; hit = text.find(suffix, hit + 1)) {
        if (hit == 0) continue;
        const std::size_t start = text::prev_char_start(text, hit);
        if (in(kJapaneseWeekdayChars, text::decode_at(text, start).cp)) found = std::pair{start, hit + suffix.size()};
      }
      break;
    }
    case CjkValueKind::ChineseWeekday: {
      const std::string_view p = value.marker;
      if (p.empty()) return std::nullopt;
      // The prefix must be the one that was parsed, so "周二" does not find "星期一".
      for (std::size_t hit = text.find(p); hit != std::string_view::npos; hit = text.find(p, hit + 1)) {
        const std::size_t at = hit + p.size();
        if (at >= text.size()) continue;
        const text::Utf8Char day = text::decode_at(text, at);
        if (in(kChineseDayChars, day.cp)) found = std::pair{hit, at + day.len};
      }
      break;
    }
  }
  return found;
}

// `s` and `n` count entries of `positions`, which in turn hold token indexes. The `n` entries from
// `s` on are the stretch in the middle, and both sides need at least one entry.
bool is_value_restatement(std::span<const Token> tokens, std::span<const std::size_t> positions, std::size_t s,
                          std::size_t n, std::optional<std::string_view> language) {
  if (s < 1 || s + n >= positions.size()) return false;
  const std::string_view a = tokens[positions[s - 1]].text;
  const std::string_view b = tokens[positions[s + n]].text;
  // One such token on either side is enough to take this path, and its answer is final: the word
  // tests below are not tried. The value must open the right token but may stand anywhere in the
  // left one.
  if (holds_no_space_char(a) || holds_no_space_char(b)) {
    const auto value = parse_cjk_value(b);
    if (!value) return false;
    return find_cjk_value(a, *value).has_value();
  }
  const std::vector<std::string_view> heads = prepositions_for(language);
  std::vector<std::size_t> right;
  // Looks at two words at most. In "at three, no, at four" the right side is "at" and "four"; "at"
  // is dropped, and "four" then pairs with "three" on the left.
  for (std::size_t w = s + n; w < std::min(positions.size(), s + n + 2); ++w) {
    const std::string key = word_key(tokens[positions[w]].text);
    if (std::find(heads.begin(), heads.end(), key) == heads.end()) right.push_back(positions[w]);
  }
  if (right.empty()) return false;
  // Starts at 0 when only one word precedes the stretch, since `s - 2` would wrap around.
  // Prepositions are not dropped on this side.
  for (std::size_t w = s >= 2 ? s - 2 : 0; w <= s - 1; ++w) {
    const std::size_t l = positions[w];
    const bool l_number = is_number_at(tokens, l);
    const std::string l_key = word_key(tokens[l].text);
    for (const std::size_t r : right) {
      if (l_number && is_number_at(tokens, r)) return true;
      // Any two time words match, so "Monday" pairs with "morning" as well as with "Tuesday". A
      // time word and a number do not pair by this test or the one above.
      if (is_time_word(l_key) && is_time_word(word_key(tokens[r].text))) return true;
      // Capitals are read from the token text, not from the folded key. A left word that counts as
      // a number is left out, so "B2" before "Paris" is no match, while "London" before "Paris"
      // is.
      if (starts_upper(tokens[l].text) && starts_upper(tokens[r].text) && !l_number) return true;
    }
  }
  return false;
}

}  // namespace vorbellix::dictionary::disfluency
