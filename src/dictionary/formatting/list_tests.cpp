/*
 * Judges whether short phrases read as parallel list items, by looking up whole words in fixed
 * tables and by testing word endings. An item is cut into words, the words are normalised, and the
 * result goes through the clause, "or" and verb checks. A clause opening or an "or" word refuses
 * the whole set at once, while verbs are counted and weighed at the end. The tables hold
 * lower-case words compared byte for byte, so input has to pass through normalize_list_word first.
 * The optional language changes two things: how "o" is read and whether Romance endings are tried.
 */
#include "dictionary/formatting/list_tests.hpp"

#include <algorithm>
#include <array>

#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

using namespace std::string_view_literals;

// Compared with the first word of an item only. Personal pronouns are here because "you said" or
// "он пришёл" is a piece of a sentence, not a thing to list. A lone capital "I" or "Я" still
// matches, since normalising keeps capitals only from two letters up.
constexpr std::array kClauseOpeners = {
    "который"sv, "которая"sv,  "которое"sv, "которые"sv, "которого"sv, "которой"sv, "которому"sv, "которую"sv,
    "которым"sv, "которыми"sv, "котором"sv, "которых"sv, "что"sv,      "чтобы"sv,   "где"sv,      "куда"sv,
    "откуда"sv,  "когда"sv,    "кто"sv,     "чей"sv,     "чья"sv,      "чьё"sv,     "чьи"sv,      "если"sv,
    "пока"sv,    "будто"sv,    "ли"sv,      "я"sv,       "ты"sv,       "он"sv,      "она"sv,      "оно"sv,
    "мы"sv,      "вы"sv,       "они"sv,     "это"sv,     "which"sv,    "that"sv,    "who"sv,      "whom"sv,
    "whose"sv,   "where"sv,    "when"sv,    "while"sv,   "whether"sv,  "if"sv,      "because"sv,  "since"sv,
    "i"sv,       "you"sv,      "he"sv,      "she"sv,     "it"sv,       "we"sv,      "they"sv,     "que"sv,
    "quien"sv,   "quienes"sv,  "cual"sv,    "cuales"sv,  "cuyo"sv,     "cuya"sv,    "donde"sv,    "cuando"sv,
    "porque"sv,  "quem"sv,     "qual"sv,    "quais"sv,   "cujo"sv,     "cuja"sv,    "onde"sv,     "quando"sv,
    "welche"sv,  "welcher"sv,  "welches"sv, "wo"sv,      "wenn"sv,     "dass"sv,    "weil"sv,     "ob"sv,
    "qui"sv,     "dont"sv,     "où"sv,      "lorsque"sv, "parce"sv,    "che"sv,     "cui"sv,      "dove"sv,
    "perché"sv,  "który"sv,    "która"sv,   "które"sv,   "którego"sv,  "której"sv,  "którym"sv,   "że"sv,
    "gdzie"sv,   "kiedy"sv,    "bo"sv,
};
// The array size is deduced from the entries, so this count has to change together with the table.
static_assert(kClauseOpeners.size() == 99);

// An article alone proves nothing: "die Milch" is a fine item. is_clause therefore asks for a
// second sign from the next two tables before it reads the article as a relative pronoun.
constexpr std::array kGermanArticles = {"der"sv, "die"sv, "das"sv};
constexpr std::array kGermanPronouns = {"du"sv, "er"sv, "es"sv, "ich"sv, "sie"sv, "wir"sv, "ihr"sv, "man"sv};
constexpr std::array kGermanAuxiliaries = {
    "ist"sv,   "war"sv,   "hat"sv,   "sind"sv,   "wird"sv,   "kann"sv,   "soll"sv,   "muss"sv,   "will"sv,
    "waren"sv, "haben"sv, "hatte"sv, "hatten"sv, "werden"sv, "sollen"sv, "wollen"sv, "können"sv, "müssen"sv,
};

// These words do two jobs: they mark an item as a verb phrase here, and through action_verbs they
// also mark where a list may start inside a sentence. A word added for the first purpose takes on
// the second as well.
constexpr std::array kActionVerbs = {
    "buy"sv,       "buying"sv,      "grab"sv,      "bring"sv,       "purchase"sv,   "fetch"sv,     "pick"sv,
    "pack"sv,      "check"sv,       "prepare"sv,   "add"sv,         "forget"sv,     "remember"sv,  "купить"sv,
    "купи"sv,      "куплю"sv,       "купим"sv,     "купите"sv,      "купил"sv,      "купила"sv,    "купили"sv,
    "покупаем"sv,  "покупать"sv,    "взять"sv,     "возьми"sv,      "возьму"sv,     "возьмём"sv,   "возьмем"sv,
    "взял"sv,      "взяла"sv,       "взяли"sv,     "заказать"sv,    "закажи"sv,     "закажу"sv,    "закажем"sv,
    "заказали"sv,  "принести"sv,    "принеси"sv,   "принесу"sv,     "принесём"sv,   "принесем"sv,  "принесите"sv,
    "забрать"sv,   "забери"sv,      "заберу"sv,    "заберём"sv,     "заберем"sv,    "захватить"sv, "захвати"sv,
    "захвачу"sv,   "приготовить"sv, "приготовь"sv, "приготовлю"sv,  "приготовим"sv, "проверить"sv, "проверь"sv,
    "проверю"sv,   "проверим"sv,    "проверьте"sv, "добавить"sv,    "добавь"sv,     "добавлю"sv,   "добавим"sv,
    "добавьте"sv,  "подготовить"sv, "подготовь"sv, "подготовлю"sv,  "подготовим"sv, "забыть"sv,    "забудь"sv,
    "забуду"sv,    "забудьте"sv,    "kaufen"sv,    "kauf"sv,        "kaufe"sv,      "besorgen"sv,  "besorg"sv,
    "besorge"sv,   "holen"sv,       "hol"sv,       "hole"sv,        "mitbringen"sv, "bestellen"sv, "bestell"sv,
    "bestelle"sv,  "prüfen"sv,      "prüfe"sv,     "vorbereiten"sv, "vergessen"sv,  "vergiss"sv,   "hinzufügen"sv,
    "packen"sv,    "comprar"sv,     "compra"sv,    "compro"sv,      "compramos"sv,  "traer"sv,     "trae"sv,
    "traigo"sv,    "pedir"sv,       "pide"sv,      "pido"sv,        "revisar"sv,    "revisa"sv,    "preparar"sv,
    "prepara"sv,   "añadir"sv,      "añade"sv,     "olvidar"sv,     "olvides"sv,    "compre"sv,    "trazer"sv,
    "traz"sv,      "trago"sv,       "peça"sv,      "peço"sv,        "verificar"sv,  "verifica"sv,  "prepare"sv,
    "adicionar"sv, "adiciona"sv,    "esquecer"sv,  "esqueça"sv,     "acheter"sv,    "achète"sv,    "achetons"sv,
    "prendre"sv,   "prends"sv,      "prenons"sv,   "apporter"sv,    "apporte"sv,    "commander"sv, "vérifier"sv,
    "vérifie"sv,   "préparer"sv,    "prépare"sv,   "ajouter"sv,     "ajoute"sv,     "oublier"sv,   "oublie"sv,
};
static_assert(kActionVerbs.size() == 140);

// Forms such as "сделай" have none of the endings that russian_verb looks for, so they are listed
// whole. Unlike kActionVerbs, they are not handed out by action_verbs and do not start a list.
constexpr std::array kRussianImperatives = {
    "посмотри"sv, "посмотрите"sv, "сделай"sv,  "сделайте"sv, "делай"sv,     "делайте"sv, "обнови"sv,
    "обновите"sv, "убери"sv,      "уберите"sv, "удали"sv,    "удалите"sv,   "напиши"sv,  "напишите"sv,
    "найди"sv,    "найдите"sv,    "открой"sv,  "закрой"sv,   "запусти"sv,   "исправь"sv, "поправь"sv,
    "изучи"sv,    "подумай"sv,    "давай"sv,   "давайте"sv,  "позвони"sv,   "отправь"sv, "отправьте"sv,
    "скачай"sv,   "установи"sv,   "поставь"sv, "убедись"sv,  "убедитесь"sv,
};
static_assert(kRussianImperatives.size() == 33);

// Words that would pass the ending tests of russian_verb without being meant as verbs: "кровать"
// ends in "ать", "дети" in "ти", and "здесь" looks reflexive with "зде" left over.
constexpr std::array kRussianVerbLookalikes = {
    "кровать"sv, "печать"sv, "память"sv, "опять"sv,   "благодать"sv, "тетрадь"sv, "ртуть"sv,  "плоть"sv,
    "локоть"sv,  "ноготь"sv, "коготь"sv, "копоть"sv,  "девять"sv,    "десять"sv,  "дети"sv,   "пути"sv,
    "сети"sv,    "нити"sv,   "части"sv,  "гости"sv,   "кости"sv,     "власти"sv,  "сласти"sv, "страсти"sv,
    "почти"sv,   "дочь"sv,   "ночь"sv,   "полночь"sv, "речь"sv,      "печь"sv,    "дичь"sv,   "мелочь"sv,
    "желчь"sv,   "здесь"sv,  "смесь"sv,  "взвесь"sv,  "лосось"sv,
};
static_assert(kRussianVerbLookalikes.size() == 37);

// Nouns and other words with an infinitive's ending: "lugar" has five characters and ends in "ar",
// which is enough for ends_with_infinitive. The match is on the whole word.
constexpr std::array kRomanceInfinitiveLookalikes = {
    "azúcar"sv,   "açúcar"sv,   "lugar"sv,   "hogar"sv,      "mar"sv,     "bar"sv,    "mujer"sv,
    "mulher"sv,   "taller"sv,   "poder"sv,   "placer"sv,     "ser"sv,     "collar"sv, "colher"sv,
    "talher"sv,   "dólar"sv,    "par"sv,     "altar"sv,      "militar"sv, "jantar"sv, "alfiler"sv,
    "cadáver"sv,  "carácter"sv, "líder"sv,   "súper"sv,      "super"sv,   "ayer"sv,   "celular"sv,
    "familiar"sv, "popular"sv,  "similar"sv, "particular"sv, "mer"sv,     "hier"sv,   "fer"sv,
    "cher"sv,     "hiver"sv,    "plaisir"sv, "désir"sv,      "avenir"sv,  "loisir"sv, "souvenir"sv,
};
static_assert(kRomanceInfinitiveLookalikes.size() == 42);

// "ír" needs its own entry because the comparison is by bytes and the accented letter is encoded
// differently from a plain "i".
constexpr std::array kInfinitiveEndings = {"ar"sv, "er"sv, "ir"sv, "ír"sv};
// Pronouns that Spanish and its relatives attach to an infinitive, as in "comprarlos".
// romance_verb takes off one of them, not two in a row.
constexpr std::array kLongClitics = {"los"sv, "las"sv, "les"sv, "nos"sv};
constexpr std::array kShortClitics = {"lo"sv, "la"sv, "le"sv, "se"sv, "me"sv};

constexpr std::array kEnglishVerbs = {
    "buy"sv,  "get"sv,     "go"sv,     "call"sv,   "send"sv,   "make"sv,    "do"sv,       "take"sv,
    "put"sv,  "fix"sv,     "find"sv,   "add"sv,    "write"sv,  "read"sv,    "ask"sv,      "tell"sv,
    "try"sv,  "see"sv,     "pick"sv,   "grab"sv,   "bring"sv,  "prepare"sv, "remember"sv, "forget"sv,
    "ship"sv, "install"sv, "remove"sv, "delete"sv, "review"sv,
};
static_assert(kEnglishVerbs.size() == 29);

// "o" is left out because its meaning depends on the language; is_or_word handles it separately.
constexpr std::array kOrWords = {"or"sv,  "ou"sv,     "lub"sv,    "oder"sv, "albo"sv,
                                 "или"sv, "either"sv, "oppure"sv, "либо"sv};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

bool ends_with(std::string_view word, std::string_view tail) {
  // The length test has to come first: without it the unsigned subtraction would wrap for a word
  // shorter than the tail, and substr would throw.
  return word.size() >= tail.size() && word.substr(word.size() - tail.size()) == tail;
}

// Looks for lower-case letters only: а to я form one range and ё lies outside it. A word kept in
// capitals by normalize_list_word, such as "КУПИТЬ", is therefore not seen as Russian here. The
// loop relies on decode_at reporting a length of at least one byte.
bool has_russian_letter(std::string_view word) {
  for (std::size_t pos = 0; pos < word.size();) {
    const text::Utf8Char c = text::decode_at(word, pos);
    if ((c.cp >= 0x430 && c.cp <= 0x44F) || c.cp == 0x451) return true;
    pos += c.len;
  }
  return false;
}

// Decides by ending, with exceptions taken out first. It expects a normalised word and covers
// infinitives and reflexive forms; other imperatives come from the tables that the caller looks up
// beforehand.
bool russian_verb(std::string_view w) {
  if (contains(kRussianVerbLookalikes, w)) return false;
  // Noun and numeral endings that the tests below would take for verbs: "новости" ends in "ти",
  // "запись" in "сь" and "двадцать" in "ать".
  for (std::string_view tail : {"ость"sv, "ости"sv, "есть"sv, "пись"sv, "дцать"sv}) {
    if (ends_with(w, tail)) return false;
  }
  std::string_view stem = w;
  // A reflexive ending is enough when more than two characters remain: "вернись" leaves "верни"
  // and counts. "весь" leaves "ве", which is also too short for the tests below, so the answer is
  // false.
  if (ends_with(w, "ся") || ends_with(w, "сь")) {
    stem = w.substr(0, w.size() - std::string_view("ся").size());
    if (text::char_count(stem) > 2) return true;
  }
  const std::size_t stem_chars = text::char_count(stem);
  // The minimum of five characters keeps out short nouns and numerals such as "мать" and "пять",
  // while "спать" just passes. Characters are counted, not bytes, because a Cyrillic letter takes
  // two bytes.
  for (std::string_view tail : {"ать"sv, "ять"sv, "еть"sv, "ить"sv, "уть"sv, "ыть"sv, "оть"sv}) {
    if (ends_with(stem, tail) && stem_chars >= 5) return true;
  }
  // Four characters are enough for these endings, so that "идти" passes.
  for (std::string_view tail : {"ти"sv, "чь"sv}) {
    if (ends_with(stem, tail) && stem_chars >= 4) return true;
  }
  return false;
}

// Tests the bare word, then the word with one attached pronoun removed. It has no list of
// exceptions and no language test, so the caller must do both first.
bool romance_verb(std::string_view w) {
  if (ends_with_infinitive(w)) return true;
  for (std::string_view clitic : kLongClitics) {
    // The remainder must be a long enough infinitive by itself. "comprarlos" leaves "comprar" and
    // passes; in the short loop below, "perla" leaves "per", three characters where four are
    // needed, and fails.
    if (ends_with(w, clitic) && ends_with_infinitive(w.substr(0, w.size() - clitic.size()))) return true;
  }
  for (std::string_view clitic : kShortClitics) {
    if (ends_with(w, clitic) && ends_with_infinitive(w.substr(0, w.size() - clitic.size()))) return true;
  }
  return false;
}

bool is_clause(std::span<const std::string> words) {
  if (words.empty()) return false;
  if (contains(kClauseOpeners, words.front())) return true;
  // Covers the two shapes of a German relative clause. In "die wir brauchen" a pronoun follows the
  // article; in "die neu sind" the auxiliary stands at the end. "die frische Milch" shows neither
  // sign and stays an item.
  if (words.size() >= 2 && contains(kGermanArticles, words.front())) {
    if (contains(kGermanPronouns, words[1]) || contains(kGermanAuxiliaries, words[1])) return true;
    if (contains(kGermanAuxiliaries, words.back())) return true;
  }
  return false;
}

}  // namespace

std::string normalize_list_word(std::string_view word) {
  std::size_t letters = 0;
  bool has_lower = false;
  for (std::size_t pos = 0; pos < word.size();) {
    const text::Utf8Char c = text::decode_at(word, pos);
    pos += c.len;
    if (text::is_letter(c.cp)) ++letters;
    if (text::is_lowercase(c.cp)) has_lower = true;
  }
  // Keeping capitals stops an abbreviation from matching the lower-case tables: "IT" stays as it
  // is and is not taken for the pronoun "it", which would refuse the list. "3D" has a single
  // letter and becomes "3d".
  if (letters >= 2 && !has_lower) return std::string(word);
  return text::lowercase_full_mapping(word);
}

// Returns a view into the caller's text, so that text must outlive the result. The cursor must
// stand on a character boundary; after a hit it is the byte offset just past the word, which
// find_list_start uses as the word's end.
std::optional<std::string_view> next_word(std::string_view text, std::size_t& cursor) {
  while (cursor < text.size()) {
    const text::Utf8Char c = text::decode_at(text, cursor);
    if (text::is_word_char(c.cp)) break;
    cursor += c.len;
  }
  if (cursor >= text.size()) return std::nullopt;
  const std::size_t start = cursor;
  while (cursor < text.size()) {
    const text::Utf8Char c = text::decode_at(text, cursor);
    if (!text::is_word_char(c.cp)) break;
    cursor += c.len;
  }
  return text.substr(start, cursor - start);
}

std::vector<std::string> split_words_owned(std::string_view text) {
  std::vector<std::string> words;
  std::size_t cursor = 0;
  while (const auto word = next_word(text, cursor)) words.push_back(normalize_list_word(*word));
  return words;
}

bool is_or_word(std::string_view word, std::optional<std::string_view> language) {
  // In Portuguese "o" is an article, so "o pão" must not refuse a list. With no language given,
  // "o" counts as "or".
  if (word == "o") return !(language && text::base_language(*language) == "pt");
  return contains(kOrWords, word);
}

bool ends_with_infinitive(std::string_view word) {
  const std::size_t chars = text::char_count(word);
  for (std::string_view ending : kInfinitiveEndings) {
    // Lengths are in characters, so "ír" counts as two although it takes three bytes. "vivir" has
    // five characters against a minimum of four and passes; "ser" has three and fails.
    if (ends_with(word, ending) && chars >= text::char_count(ending) + 2) return true;
  }
  return false;
}

bool starts_with_action_verb(std::span<const std::string> words, std::optional<std::string_view> language) {
  if (words.empty()) return false;
  const std::string_view w = words.front();
  // A lone "to" is not enough; some word has to follow it, though which one is not checked.
  if (w == "to" && words.size() >= 2) return true;
  if (contains(kActionVerbs, w) || contains(kRussianImperatives, w)) return true;
  // Russian letters settle the matter here, whatever the language setting says, so a mixed or
  // wrong setting does not send a Russian word to the Romance rules.
  if (has_russian_letter(w)) return russian_verb(w);
  if (language) {
    const std::string_view base = text::base_language(*language);
    // The endings are tried only for these four languages, because ordinary words elsewhere share
    // them, such as "water" or "Butter". The length test and the exceptions come before
    // romance_verb, which does neither.
    if ((base == "es" || base == "pt" || base == "it" || base == "fr") && text::char_count(w) > 3 &&
        !contains(kRomanceInfinitiveLookalikes, w) && romance_verb(w)) {
      return true;
    }
  }
  // The English table is the last resort for any language and for none, so English verbs in a
  // mixed text are still found.
  return contains(kEnglishVerbs, w);
}

bool items_form_list(std::span<const std::string_view> items, std::optional<std::string_view> language) {
  std::size_t verbs = 0;
  for (std::string_view item : items) {
    const std::vector<std::string> words = split_words_owned(item);
    if (is_clause(words)) return false;
    for (const std::string& word : words) {
      if (is_or_word(word, language)) return false;
    }
    if (starts_with_action_verb(words, language)) ++verbs;
  }
  // A mixed set is refused: "buy milk", "call mom", "eggs" gives two verbs in three items. An
  // empty set gives zero verbs and passes, so callers check the number of items themselves.
  return verbs == 0 || verbs == items.size();
}

// The span points at a constant with static storage, so it stays valid for the whole run.
std::span<const std::string_view> action_verbs() { return kActionVerbs; }

}  // namespace vorbellix::dictionary::formatting
