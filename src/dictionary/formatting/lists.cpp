/*
 * Rewrites enumerations in running text as a lead-in with a colon and one "- " line for each item.
 * Two passes run in sequence: the first looks at what follows a colon, the second at sentences
 * that have a comma but no colon, where the start of the list must be found from a verb or a list
 * word. Both cut the items with split_spoken_items, need at least three, ask items_form_list for
 * approval and finish through close_list. Text that fails a check is copied unchanged. Items are
 * views into the input of the pass, which must stay alive until they are appended.
 */
#include "dictionary/formatting/lists.hpp"

#include <algorithm>
#include <array>

#include "dictionary/formatting/list_tests.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::dictionary::formatting {

namespace {

using namespace std::string_view_literals;

// Announce a list, but only after a colon.
constexpr std::array kInlineListWords = {
    "list"sv, "liste"sv, "lista"sv,  "listen"sv, "elenco"sv, "listado"sv,
    "列表"sv, "清单"sv,  "リスト"sv, "список"sv, "списка"sv, "перечень"sv,
};

// Announce a list after a colon and inside a sentence.
constexpr std::array kListWords = {
    "schedule"sv,     "agenda"sv,      "menu"sv,        "plan"sv,         "ingredients"sv,   "participants"sv,
    "attendees"sv,    "subjects"sv,    "lessons"sv,     "classes"sv,      "tasks"sv,         "groceries"sv,
    "items"sv,        "topics"sv,      "steps"sv,       "stages"sv,       "options"sv,       "priorities"sv,
    "requirements"sv, "features"sv,    "members"sv,     "guests"sv,       "расписание"sv,    "расписания"sv,
    "расписанию"sv,   "расписанием"sv, "расписании"sv,  "повестка"sv,     "повестки"sv,      "повестке"sv,
    "повесткой"sv,    "меню"sv,        "план"sv,        "плана"sv,        "плану"sv,         "планом"sv,
    "плане"sv,        "программа"sv,   "программы"sv,   "программе"sv,    "программой"sv,    "состав"sv,
    "состава"sv,      "составу"sv,     "составе"sv,     "ингредиенты"sv,  "ингредиентов"sv,  "участники"sv,
    "участников"sv,   "предметы"sv,    "предметов"sv,   "уроки"sv,        "уроков"sv,        "занятия"sv,
    "занятий"sv,      "задачи"sv,      "задач"sv,       "покупки"sv,      "покупок"sv,       "продукты"sv,
    "продуктов"sv,    "темы"sv,        "тем"sv,         "этапы"sv,        "этапов"sv,        "шаги"sv,
    "шагов"sv,        "пункты"sv,      "пунктов"sv,     "варианты"sv,     "вариантов"sv,     "приоритеты"sv,
    "приоритетов"sv,  "требования"sv,  "требований"sv,  "гости"sv,        "гостей"sv,        "stundenplan"sv,
    "tagesordnung"sv, "speisekarte"sv, "zutaten"sv,     "teilnehmer"sv,   "fächer"sv,        "aufgaben"sv,
    "einkäufe"sv,     "themen"sv,      "schritte"sv,    "punkte"sv,       "optionen"sv,      "prioritäten"sv,
    "gäste"sv,        "horario"sv,     "menú"sv,        "ingredientes"sv, "participantes"sv, "asignaturas"sv,
    "clases"sv,       "tareas"sv,      "compras"sv,     "temas"sv,        "pasos"sv,         "puntos"sv,
    "opciones"sv,     "prioridades"sv, "invitados"sv,   "horário"sv,      "cardápio"sv,      "plano"sv,
    "matérias"sv,     "aulas"sv,       "tarefas"sv,     "passos"sv,       "pontos"sv,        "opções"sv,
    "convidados"sv,   "programme"sv,   "ingrédients"sv, "matières"sv,     "cours"sv,         "tâches"sv,
    "courses"sv,      "sujets"sv,      "étapes"sv,      "points"sv,       "priorités"sv,     "invités"sv,
};
// Inflected forms are separate entries, since words are matched whole and in lower case. The count
// has to follow changes to the table.
static_assert(kListWords.size() == 126);

// A particle right after a gathering verb belongs to the verb: in "pick up milk, eggs and bread"
// the items start after "up".
constexpr std::array kVerbParticles = {"out"sv, "up"sv, "in"sv};

// Dropped when it directly follows a list word, because the colon takes its place: "The menu is
// soup" becomes "The menu:".
constexpr std::array kLinkingVerbs = {
    "is"sv,  "es"sv,   "é"sv,    "are"sv,  "was"sv,  "ist"sv,   "war"sv,   "son"sv,
    "era"sv, "est"sv,  "were"sv, "sind"sv, "eran"sv, "são"sv,   "sont"sv,  "waren"sv,
    "был"sv, "была"sv, "были"sv, "было"sv, "есть"sv, "будет"sv, "будут"sv,
};

// An item that opens with one of these carries the sentence on, as in "then we left", and refuses
// the list. Repeated entries do no harm, as the lookup stops at the first match.
constexpr std::array kLinkingWords = {
    "and"sv,   "or"sv,     "but"sv,     "than"sv,   "like"sv,    "as"sv,      "such"sv,    "then"sv,  "also"sv,
    "after"sv, "before"sv, "because"sv, "so"sv,     "which"sv,   "who"sv,     "where"sv,   "while"sv, "и"sv,
    "или"sv,   "а"sv,      "но"sv,      "как"sv,    "чем"sv,     "потом"sv,   "затем"sv,   "также"sv, "тоже"sv,
    "после"sv, "перед"sv,  "потому"sv,  "чтобы"sv,  "который"sv, "которые"sv, "которую"sv, "где"sv,   "пока"sv,
    "und"sv,   "oder"sv,   "aber"sv,    "dann"sv,   "danach"sv,  "auch"sv,    "weil"sv,    "damit"sv, "wo"sv,
    "y"sv,     "o"sv,      "pero"sv,    "luego"sv,  "después"sv, "también"sv, "porque"sv,  "e"sv,     "ou"sv,
    "mas"sv,   "depois"sv, "também"sv,  "porque"sv, "et"sv,      "ou"sv,      "mais"sv,    "puis"sv,  "ensuite"sv,
    "aussi"sv, "parce"sv,
};
static_assert(kLinkingWords.size() == 65);

// Checked against the first item only. That item directly follows the list word or verb, so in
// "tasks for today, milk, eggs" the "for today" shows that the sentence is still describing the
// tasks.
constexpr std::array kFunctionWords = {
    "a"sv,   "an"sv,    "at"sv,      "by"sv,   "for"sv,   "from"sv,  "in"sv,    "into"sv,  "of"sv,   "on"sv,
    "to"sv,  "with"sv,  "me"sv,      "us"sv,   "him"sv,   "her"sv,   "them"sv,  "it"sv,    "that"sv, "this"sv,
    "if"sv,  "when"sv,  "whether"sv, "how"sv,  "what"sv,  "about"sv, "в"sv,     "во"sv,    "на"sv,   "для"sv,
    "у"sv,   "к"sv,     "ко"sv,      "с"sv,    "со"sv,    "из"sv,    "по"sv,    "о"sv,     "об"sv,   "от"sv,
    "до"sv,  "за"sv,    "под"sv,     "над"sv,  "при"sv,   "про"sv,   "через"sv, "мне"sv,   "тебе"sv, "нам"sv,
    "вам"sv, "ему"sv,   "ей"sv,      "им"sv,   "себе"sv,  "меня"sv,  "тебя"sv,  "его"sv,   "её"sv,   "их"sv,
    "что"sv, "чтобы"sv, "как"sv,     "если"sv, "когда"sv, "ли"sv,    "это"sv,   "an"sv,    "am"sv,   "auf"sv,
    "aus"sv, "bei"sv,   "für"sv,     "im"sv,   "in"sv,    "mit"sv,   "nach"sv,  "um"sv,    "von"sv,  "vor"sv,
    "zu"sv,  "zum"sv,   "zur"sv,     "mir"sv,  "uns"sv,   "ihm"sv,   "ihr"sv,   "ihnen"sv, "es"sv,   "dass"sv,
    "ob"sv,  "wie"sv,   "wenn"sv,    "a"sv,    "al"sv,    "de"sv,    "del"sv,   "en"sv,    "para"sv, "por"sv,
    "con"sv, "sin"sv,   "me"sv,      "nos"sv,  "le"sv,    "les"sv,   "lo"sv,    "que"sv,   "si"sv,   "como"sv,
    "ao"sv,  "na"sv,    "no"sv,      "nas"sv,  "nos"sv,   "em"sv,    "com"sv,   "se"sv,    "à"sv,    "au"sv,
    "aux"sv, "chez"sv,  "dans"sv,    "pour"sv, "sur"sv,   "vers"sv,  "moi"sv,   "lui"sv,   "leur"sv, "y"sv,
    "qu"sv,
};
static_assert(kFunctionWords.size() == 131);

// An item that ends in one of these has been cut off from its object, so the commas were not
// separating list entries.
constexpr std::array kTrailingPrepositions = {
    "to"sv, "of"sv, "at"sv, "by"sv, "for"sv, "with"sv, "from"sv, "about"sv, "в"sv,   "к"sv,   "с"sv,     "у"sv,
    "о"sv,  "на"sv, "от"sv, "до"sv, "за"sv,  "по"sv,   "из"sv,   "для"sv,   "при"sv, "про"sv, "через"sv,
};

// Such a pronoun points to a sentence rather than a thing, unless the items are verb phrases such
// as "call him".
constexpr std::array kObjectPronouns = {
    "it"sv,  "me"sv,  "us"sv,  "him"sv, "her"sv, "them"sv, "его"sv, "ему"sv,
    "мне"sv, "нам"sv, "вам"sv, "её"sv,  "ее"sv,  "их"sv,   "ей"sv,  "им"sv,
};

// Tried in this order; the first that occurs wins, not the leftmost.
constexpr std::array kConjunctions = {" and "sv, " и "sv, " und "sv, " et "sv, " y "sv, " e "sv, "和"sv};
// Compared with a whole padded word, so order does not matter here. "和" is absent because it is
// written without spaces and would not stand as a separate first word.
constexpr std::array kLeadingConjunctions = {" and "sv, " und "sv, " и "sv, " et "sv, " y "sv, " e "sv};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& table, std::string_view word) {
  return std::find(table.begin(), table.end(), word) != table.end();
}

// Comparing single bytes works in UTF-8, since these ASCII values do not occur inside a longer
// character. A dot inside a number such as "3.5" also ends the segment.
bool is_sentence_delimiter(char c) { return c == '\n' || c == '.' || c == '!' || c == '?'; }

// The added spaces let a conjunction match at either end of the item, as in "and eggs". The search
// is case-sensitive and finds "和" at any position, even inside a word.
bool has_conjunction(std::string_view item) {
  std::string padded;
  padded.reserve(item.size() + 2);
  padded.push_back(' ');
  padded.append(item);
  padded.push_back(' ');
  return std::any_of(kConjunctions.begin(), kConjunctions.end(),
                     [&](std::string_view c) { return padded.find(c) != std::string::npos; });
}

// Letters-and-digits words of a lead-in, any of which names a list.
bool lead_in_names_list(std::string_view lead_in) {
  // Expects lower-case text. Words are compared whole, so "listing" does not count as "list".
  std::size_t pos = 0;
  while (pos < lead_in.size()) {
    text::Utf8Char c = text::decode_at(lead_in, pos);
    if (!(text::is_alphabetic(c.cp) || text::is_numeric(c.cp))) {
      pos += c.len;
      continue;
    }
    const std::size_t start = pos;
    while (pos < lead_in.size() && (text::is_alphabetic(c.cp) || text::is_numeric(c.cp))) {
      pos += c.len;
      c = text::decode_at(lead_in, pos);
    }
    const std::string_view word = lead_in.substr(start, pos - start);
    if (contains(kInlineListWords, word) || contains(kListWords, word)) return true;
  }
  return false;
}

// Counts runs between white space, unlike next_word, which stops at word characters. "2 % milk" is
// three words here, so loose symbols use up the limit set by list_in_segment.
std::size_t count_spaced_words(std::string_view text) {
  std::size_t n = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    pos += c.len;
    const bool space = text::is_white_space(c.cp);
    if (!space && !in_word) ++n;
    in_word = !space;
  }
  return n;
}

void append_items(std::string& out, const std::vector<std::string_view>& items) {
  for (std::string_view item : items) {
    // The line break comes before the item, so the output does not end with one; close_list adds
    // it when more text follows.
    out.append("\n- ");
    out.append(item);
  }
}

// After a list: one closing stop and the spaces after it are dropped; what follows starts a line.
std::size_t close_list(std::string& out, std::string_view text, std::size_t after) {
  // Returns the offset where the caller resumes. After "eggs. Then go" the stop and the space are
  // skipped and "Then go" starts a new line. An existing line break is left in the input, to be
  // copied later, so it is not doubled.
  if (after < text.size() && (text[after] == '.' || text[after] == '!' || text[after] == '?')) ++after;
  while (after < text.size() && text[after] == ' ') ++after;
  if (after < text.size() && text[after] != '\n') out.push_back('\n');
  return after;
}

// Tries the colons from left to right. "Shopping list: milk, eggs and bread. Thanks" gives the
// lead-in "Shopping list:", then "- milk", "- eggs", "- bread" and "Thanks", each on its own line.
// Here pos marks the end of the input already copied.
std::string lists_after_colon(std::string_view text, std::optional<std::string_view> language) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (true) {
    const std::size_t colon = text.find(':', pos);
    if (colon == std::string_view::npos) {
      out.append(text.substr(pos));
      return out;
    }
    // The lead-in reaches back to the nearest sentence delimiter but not before pos, so words that
    // belong to an earlier colon or list cannot approve this one.
    std::size_t lead_start = pos;
    for (std::size_t i = colon; i > pos; --i) {
      if (is_sentence_delimiter(text[i - 1])) {
        lead_start = i;
        break;
      }
    }
    const std::string lead_in = text::lowercase_full_mapping(text.substr(lead_start, colon - lead_start));
    std::size_t span_end = colon + 1;
    while (span_end < text.size() && !is_sentence_delimiter(text[span_end])) ++span_end;
    const std::vector<std::string_view> items = split_spoken_items(text.substr(colon + 1, span_end - colon - 1));
    // The lead-in has to name a list, since a colon also appears in times and quotations. An "or"
    // word in it refuses the list, as the speaker is then weighing alternatives.
    if (lead_in_names_list(lead_in) && items.size() >= 3 && items_form_list(items, language) &&
        !has_or_word(lead_in, language)) {
      out.append(text.substr(pos, colon - pos));
      out.push_back(':');
      append_items(out, items);
      pos = close_list(out, text, span_end);
      continue;
    }
    // Only the text up to this colon is copied after a refusal, so a later colon in the same
    // sentence gets its own try: in "Note: tasks: a, b, c" the second one has the lead-in "tasks".
    out.append(text.substr(pos, colon + 1 - pos));
    pos = colon + 1;
  }
}

// Byte offsets into the segment. They differ only when a linking verb is left out: in "The menu is
// soup" prefix_end is 8 and items_start is 11.
struct ListStart {
  std::size_t prefix_end = 0;
  std::size_t items_start = 0;
};

// Walks the words of a segment; the last gathering verb or list word decides where a list starts.
std::optional<ListStart> find_list_start(std::string_view segment) {
  // Keeps the word's end offset in the original segment, because the lower-case copy can no longer
  // be used to find it.
  struct W {
    std::size_t end;
    std::string lowered;
  };
  std::vector<W> words;
  std::size_t cursor = 0;
  while (const auto word = next_word(segment, cursor)) words.push_back({cursor, text::lowercase_full_mapping(*word)});
  std::optional<ListStart> found;
  const auto verbs = action_verbs();
  // Later hits replace earlier ones: in "plan to buy milk, eggs, bread" the list starts after
  // "buy", not after "plan". The walk covers the items too, so a list word late in the segment
  // moves the start there and may leave fewer than three items.
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i].lowered;
    if (std::find(verbs.begin(), verbs.end(), w) != verbs.end()) {
      std::size_t end = words[i].end;
      // Advancing i here consumes the particle, so the loop does not look at it again.
      if (i + 1 < words.size() && contains(kVerbParticles, words[i + 1].lowered)) end = words[++i].end;
      found = ListStart{end, end};
    } else if (contains(kListWords, w)) {
      ListStart start{words[i].end, words[i].end};
      if (i + 1 < words.size() && contains(kLinkingVerbs, words[i + 1].lowered)) start.items_start = words[++i].end;
      found = start;
    }
  }
  return found;
}

// The enumeration in one sentence segment, or none when some check refuses it.
std::optional<std::string> list_in_segment(std::string_view segment, std::optional<std::string_view> language) {
  const std::optional<ListStart> start = find_list_start(segment);
  if (!start) return std::nullopt;
  const std::vector<std::string_view> items = split_spoken_items(segment.substr(start->items_start));
  // Without a colon the evidence is weaker than in the first pass, so the checks from here on are
  // stricter.
  if (items.size() < 3) return std::nullopt;
  const bool portuguese = language && text::base_language(*language) == "pt";
  for (std::size_t i = 0; i < items.size(); ++i) {
    const std::size_t n = count_spaced_words(items[i]);
    // Longer pieces are more likely clauses than entries. Four words are still accepted, five
    // refuse the whole segment.
    if (n < 1 || n > 4) return std::nullopt;
    const std::vector<std::string> words = split_words_owned(items[i]);
    // An item of bare punctuation counts as a spaced word but can yield no words here, and front
    // must not be called on an empty vector.
    if (!words.empty()) {
      const std::string& first = words.front();
      // The exception mirrors is_or_word: a Portuguese item may begin with the article "o".
      if (contains(kLinkingWords, first) && !(first == "o" && portuguese)) return std::nullopt;
      if (i == 0 && contains(kFunctionWords, first)) return std::nullopt;
    }
    // split_spoken_items cuts only the final piece at a conjunction, so one left in an earlier
    // item, as in "bread and butter, milk, eggs", means the grouping is unclear. The last item may
    // still hold one.
    if (i + 1 < items.size() && has_conjunction(items[i])) return std::nullopt;
  }
  if (!items_form_list(items, language)) return std::nullopt;
  std::vector<std::vector<std::string>> item_words;
  item_words.reserve(items.size());
  // Whether verbs occur must be known for all items before the pronoun test below, which is why
  // the words are gathered in a separate loop.
  bool some_verb = false;
  for (std::string_view item : items) {
    item_words.push_back(split_words_owned(item));
    if (starts_with_action_verb(item_words.back(), language)) some_verb = true;
  }
  for (const std::vector<std::string>& words : item_words) {
    // is_clause sees "ли" only as the first word; here the question particle refuses the list at
    // any position.
    if (std::find(words.begin(), words.end(), "ли") != words.end()) return std::nullopt;
    if (!words.empty() && contains(kTrailingPrepositions, words.back())) return std::nullopt;
    if (!some_verb &&
        std::any_of(words.begin(), words.end(), [](const std::string& w) { return contains(kObjectPronouns, w); })) {
      return std::nullopt;
    }
  }
  const std::string_view prefix = segment.substr(0, start->prefix_end);
  // Only the part before the items is searched, because items_form_list has already refused "or"
  // words inside them.
  if (has_or_word(prefix, language)) return std::nullopt;
  std::string out(text::trim_end(prefix));
  out.push_back(':');
  append_items(out, items);
  return out;
}

std::string lists_in_sentences(std::string_view text, std::optional<std::string_view> language) {
  std::string out;
  out.reserve(text.size() + 16);
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !is_sentence_delimiter(text[end])) ++end;
    const std::string_view segment = text.substr(pos, end - pos);
    std::optional<std::string> list;
    // A colon means the first pass has already decided on this segment, or has just written the
    // lead-in itself. A comma is required, as the item splitter finds at most one conjunction cut.
    if (segment.find(':') == std::string_view::npos && segment.find(',') != std::string_view::npos) {
      list = list_in_segment(segment, language);
    }
    if (!list) {
      // The delimiter is copied along with the segment. At the end of the text there is none, and
      // the minimum keeps the offset inside the text.
      const std::size_t next = std::min(end + 1, text.size());
      out.append(text.substr(pos, next - pos));
      pos = next;
      continue;
    }
    out.append(*list);
    // Resumes at the delimiter's successor when it was a stop. A line break is not skipped: it
    // forms an empty segment in the next round and is copied there.
    pos = close_list(out, text, end);
  }
  return out;
}

}  // namespace

std::vector<std::string_view> split_spoken_items(std::string_view text) {
  std::vector<std::string_view> items;
  std::size_t start = 0;
  // The bound includes text.size() because a separator at the very end puts start there, where
  // substr still gives an empty piece. Empty pieces are dropped, so "milk,, eggs" gives two items.
  while (start <= text.size()) {
    const std::size_t cut = text.find_first_of(",;", start);
    const std::size_t end = cut == std::string_view::npos ? text.size() : cut;
    const std::string_view piece = text::trim(text.substr(start, end - start));
    if (!piece.empty()) items.push_back(piece);
    if (cut == std::string_view::npos) break;
    start = cut + 1;
  }
  if (items.empty()) return items;
  std::string_view last = items.back();
  const std::size_t space = last.find(' ');
  std::string padded(1, ' ');
  // Only the last piece is tested for a leading conjunction. Lower-casing lets "And bread" match
  // as well; with no space in the piece, the whole of it is the first word.
  padded.append(text::lowercase_full_mapping(last.substr(0, space)));
  padded.push_back(' ');
  if (space != std::string_view::npos && contains(kLeadingConjunctions, std::string_view(padded))) {
    last = text::trim(last.substr(space));
  } else if (space == std::string_view::npos && contains(kLeadingConjunctions, std::string_view(padded))) {
    // The last piece is a bare conjunction, as in "milk, eggs, and". It is emptied here and
    // removed at the end.
    last = {};
  }
  items.back() = last;
  // Cuts the last piece once: "salt and bread and butter" becomes "salt" and "bread and butter".
  for (std::string_view conjunction : kConjunctions) {
    const std::size_t at = last.find(conjunction);
    if (at == std::string_view::npos) continue;
    // The piece is trimmed, so a match at offset zero can only be "和", which has no leading space;
    // the piece then stays whole.
    if (at != 0) {
      items.back() = text::trim(last.substr(0, at));
      items.push_back(text::trim(last.substr(at + conjunction.size())));
    }
    break;
  }
  // Also removes the empty half left when "和" stands at the end of the piece.
  std::erase_if(items, [](std::string_view item) { return item.empty(); });
  return items;
}

bool has_or_word(std::string_view text, std::optional<std::string_view> language) {
  for (const std::string& word : split_words_owned(text)) {
    // The size is in bytes: "ли" is two Cyrillic letters of two bytes each, so it passes the same
    // test as "oder" and "albo". It is the one word of the three that is_or_word does not know.
    if (word.size() == 4 && (word == "oder" || word == "albo" || word == "ли")) return true;
    if (is_or_word(word, language)) return true;
  }
  return false;
}

std::string join_spoken_lists(std::string_view text, std::optional<std::string_view> language) {
  // The first pass acts only on a colon and the second only on a comma, so text with neither is
  // returned as it is.
  if (text.find_first_of(":,") == std::string_view::npos) return std::string(text);
  // The second pass reads the output of the first. Lines written there hold no commas, because
  // items were cut at them, so they are copied through unchanged.
  return lists_in_sentences(lists_after_colon(text, language), language);
}

}  // namespace vorbellix::dictionary::formatting
