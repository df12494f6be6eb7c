/*
 * Holds the filler phrases of each supported language as constant tables and hands out those that
 * apply to a given language. `fillers_for` picks the rows through `gather` and orders the entries
 * from the longest phrase to the shortest, while `filler_rows` exposes the whole table as it
 * stands. Callers get pointers and views into static data, so nothing has to be freed and the
 * results stay valid as long as the program runs. The word lists passed along with an entry hold
 * its neighbouring words: `...After` lists those in front of the phrase, `...Before` those that
 * follow it.
 */
#include "dictionary/internal/disfluency/filler_tables.hpp"

#include <algorithm>

#include "text/case.hpp"
#include "text/utf8.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

using Words = std::string_view;

// ---- en ----
constexpr Words kEnYouKnowAfter[] = {"as", "do", "did", "if", "so", "that", "now", "let", "to", "then", "you"};
// The phrase comes after these words, as in "things like" or "something like", where "like" is an
// ordinary part of the sentence.
constexpr Words kEnLikeAfter[] = {"things", "something", "anything", "stuff", "people", "much", "more"};
constexpr Words kEnSortOfAfter[] = {"the", "a", "this", "that", "what", "some", "any"};

// Entries are filled in by position: the `...After` list is third and the `...Before` list fourth.
// An empty `{}` has to hold the third place when only the fourth is used.
constexpr FillerEntry kEn[] = {
    {"you know", {0, 4}, kEnYouKnowAfter, {}},
    {"i mean", {0, 4}, {}, {}, true},
    {"like", {4}, kEnLikeAfter, {}},
    {"sort of", {4}, kEnSortOfAfter, {}},
    {"kind of", {4}, kEnSortOfAfter, {}},
    {"well", {0}, {}, {}},
    {"anyway", {0}, {}, {}},
    {"basically", {4}, {}, {}},
    {"literally", {4}, {}, {}},
    {"you see", {0, 4}, {}, {}},
    {"er", {0, 4}, {}, {}},
    {"ah", {0, 4}, {}, {}},
};

// ---- ru ----
constexpr Words kRuNuBefore[] = {
    "и", "да", "вот", "ладно", "хорошо", "ок", "окей", "нет", "что", "как", "а", "все", "так", "тогда", "же",
    "ка", "почему", "зачем", "конечно", "понятно", "ясно", "посмотрим", "смотри", "ну", "то есть", "ничего",
    "хоть", "прям", "прямо",
};
// These come in front of "вот", as in "и вот" or "это вот".
constexpr Words kRuVotAfter[] = {
    "и", "а", "но", "ну", "это", "так", "только", "как", "что", "там", "тут", "здесь", "прям", "прямо", "именно",
    "да", "не",
};
constexpr Words kRuKakByAfter[] = {"так", "точно", "прямо", "прям"};
// These follow the phrase and may be several words long: "то ни было" completes "как бы то ни
// было". Many of the others give the wish form, as in "как бы не" or "как бы мне".
constexpr Words kRuKakByBefore[] = {
    "то ни было", "то", "не", "ни", "чего", "там", "ты", "вы", "я", "мы", "он", "она", "они", "оно", "мне", "нам",
    "вам", "ему", "ей", "им", "тебе", "это", "этого", "его", "ее", "их", "себе", "нибудь", "сказать", "лучше",
    "получше", "побыстрее", "поскорее", "побольше", "поменьше",
};
constexpr Words kRuTipaBefore[] = {"того", "этого", "такого", "такой", "такое", "как"};
// The comma is part of each entry. It marks a clause that hangs on the phrase, as in "это самое,
// что".
constexpr Words kRuEtoSamoeBefore[] = {
    ", что", ", о", ", чего", ", чем", ", который", ", которая", ", которое", ", которые",
};

constexpr FillerEntry kRu[] = {
    {"ну", {0, 3, 4}, {}, kRuNuBefore, true},
    {"вот", {4, 10}, kRuVotAfter, {}},
    {"как бы", {4, 11}, kRuKakByAfter, kRuKakByBefore, true},
    {"типа", {0, 4}, {}, kRuTipaBefore},
    {"короче говоря", {0, 1, 4}, {}, {}},
    {"короче", {0, 4}, {}, {}},
    {"в общем-то", {4}, {}, {}},
    {"в общем", {4}, {}, {}},
    {"так сказать", {0, 4}, {}, {}},
    {"как говорится", {0, 4}, {}, {}},
    {"собственно говоря", {0, 4}, {}, {}},
    {"собственно", {0, 4}, {}, {}},
    {"это самое", {0, 4}, {}, kRuEtoSamoeBefore},
    {"как его", {6}, {}, {}},
    {"как ее", {6}, {}, {}},
    {"как их", {6}, {}, {}},
    {"как это", {6}, {}, {}},
    {"блин", {0, 4}, {}, {}},
};

// ---- uk ----
constexpr Words kUkNuBefore[] = {
    "і", "й", "так", "ось", "от", "добре", "гаразд", "ок", "ні", "що", "як", "а", "все", "всі", "тоді", "ж",
    "звісно", "зрозуміло", "ясно", "ну", "тобто",
};
// "типу" is also a form of an ordinary noun, as in "типу того".
constexpr Words kUkTypuBefore[] = {"того", "цього", "такого", "як"};
constexpr Words kUkTseSameBefore[] = {", що", ", про", ", який", ", яка", ", яке", ", які"};

constexpr FillerEntry kUk[] = {
    {"ну", {0, 3, 4}, {}, kUkNuBefore, true},
    {"типу", {0, 4}, {}, kUkTypuBefore},
    {"коротше кажучи", {0, 1, 4}, {}, {}},
    {"коротше", {0, 4}, {}, {}},
    {"так би мовити", {0, 4}, {}, {}},
    {"власне кажучи", {0, 4}, {}, {}},
    {"власне", {0, 4}, {}, {}},
    {"це саме", {0, 4}, {}, kUkTseSameBefore},
    {"слухай", {0}, {}, {}},
    {"значить", {6}, {}, {}},
    {"от", {6}, {}, {}},
    {"як би", {6}, {}, {}},
};

// ---- es ----
constexpr Words kEsOSeaBefore[] = {"que", ", que"};
// "tipo de" means "kind of", with "tipo" as a plain noun.
constexpr Words kEsTipoBefore[] = {"de"};

constexpr FillerEntry kEs[] = {
    {"o sea", {0, 4}, {}, kEsOSeaBefore},
    {"este", {6}, {}, {}},
    {"pues", {0, 6}, {}, {}},
    {"a ver", {0}, {}, {}},
    {"bueno", {0, 4}, {}, {}},
    {"digamos", {0, 4}, {}, {}},
    {"en plan", {0, 4}, {}, {}},
    {"tipo", {0, 4}, {}, kEsTipoBefore},
    {"eh", {11}, {}, {}},
};

// ---- pt ----
constexpr Words kPtTipoAfter[] = {"do", "de", "um", "o", "esse", "este", "que", "outro", "mesmo"};
constexpr Words kPtTipoBefore[] = {"de", "do", "da"};
// Subjects and other words that make "sabe" a real verb, as in "você sabe" or "não sabe".
constexpr Words kPtSabeAfter[] = {"ele", "ela", "você", "quem", "não", "se", "que", "ninguém"};

constexpr FillerEntry kPt[] = {
    {"tipo assim", {0, 4}, {}, {}},
    {"tipo", {0, 4}, kPtTipoAfter, kPtTipoBefore},
    {"né", {4, 10}, {}, {}},
    {"então", {9}, {}, {}},
    {"assim", {6}, {}, {}},
    {"sei lá", {6}, {}, {}},
    {"cara", {6}, {}, {}},
    {"pois é", {0}, {}, {}},
    {"sabe", {4}, kPtSabeAfter, {}},
    {"bom", {0}, {}, {}},
};

// ---- de ----
constexpr Words kDeIchMeineBefore[] = {", dass", ", ob"};
// With one of these after it the phrase is a real question, as in "weißt du, ob".
constexpr Words kDeWeisstDuBefore[] = {
    ", ob", ", was", ", wie", ", wo", ", wer", ", wann", ", warum", ", wieso", ", weshalb", ", woher", ", wohin",
    ", welche", ", welcher", ", welches", ", dass",
};

constexpr FillerEntry kDe[] = {
    {"also", {9}, {}, {}},
    {"sozusagen", {11}, {}, {}},
    {"quasi", {4}, {}, {}},
    {"ich meine", {4}, {}, kDeIchMeineBefore},
    {"weißt du", {0, 4}, {}, kDeWeisstDuBefore},
    {"na ja", {0}, {}, {}},
    {"naja", {0}, {}, {}},
    {"nun ja", {0}, {}, {}},
    {"tja", {0}, {}, {}},
};

// ---- fr ----
constexpr Words kFrTuVoisAfter[] = {"si", "que", "comme", "est-ce", "tu"};
constexpr Words kFrVousVoyezAfter[] = {"si", "que", "comme", "est-ce", "vous"};
// Words that "ben" leans on, as in "oui ben". This list is the sixth initializer of its entry,
// which is why that entry writes out `false` for the fifth.
constexpr Words kFrBenLead[] = {
    "oui", "non", "si", "ouais", "voilà", "alors", "écoute", "écoutez", "justement", "bon", "tiens", "dis",
};
// Shared by "tu sais" and "vous savez", so a change here affects both.
constexpr Words kFrTuSaisBefore[] = {
    ", si", ", que", ", quoi", ", où", ", comment", ", pourquoi", ", qui", ", quand", ", combien",
};
// Mostly pronouns that belong to the word, as in "le voilà" or "me voilà".
constexpr Words kFrVoilaAfter[] = {"le", "la", "les", "me", "te", "nous", "vous", "en", "et", "l'"};
// After these "quoi" is a real pronoun: "de quoi", "n'importe quoi", "c'est quoi".
constexpr Words kFrQuoiAfter[] = {
    "pour", "de", "à", "sur", "avec", "en", "dans", "vers", "par", "sans", "après", "avant", "et", "ou",
    "n'importe", "je", "tu", "sais", "sait", "savez", "savoir", "dire", "faire", "dis", "dit", "dites", "fais",
    "fait", "faites", "veux", "veut", "voulez", "as", "a", "avez", "penses", "pensez", "cherches", "attends",
    "voir", "vois", "comprends", "c'est", "quoi",
};

constexpr FillerEntry kFr[] = {
    {"genre", {0, 4}, {}, {}},
    {"tu vois", {0, 4, 10}, kFrTuVoisAfter, {}},
    {"vous voyez", {0, 4, 10}, kFrVousVoyezAfter, {}},
    {"bah", {0, 1, 4}, {}, {}},
    {"ben", {0, 2, 4}, {}, {}, false, kFrBenLead},
    {"hein", {5, 10}, {}, {}},
    {"du coup", {0}, {}, {}},
    {"bon", {0}, {}, {}},
    {"tu sais", {0, 5}, {}, kFrTuSaisBefore},
    {"vous savez", {0, 5}, {}, kFrTuSaisBefore},
    {"voilà", {4, 10}, kFrVoilaAfter, {}},
    {"quoi", {5, 10}, kFrQuoiAfter, {}},
    {"bref", {0, 4}, {}, {}},
};

// ---- it ----
constexpr Words kItTipoAfter[] = {"del", "di", "un", "il", "questo", "quel", "che", "altro", "stesso"};
constexpr Words kItTipoBefore[] = {"di"};

constexpr FillerEntry kIt[] = {
    {"cioè", {4}, {}, {}},
    {"tipo", {0, 4}, kItTipoAfter, kItTipoBefore},
    {"allora", {9}, {}, {}},
    {"nel senso", {0, 4}, {}, {}},
    {"come dire", {0, 5}, {}, {}},
    {"per così dire", {4}, {}, {}},
    {"guarda", {0}, {}, {}},
    {"senti", {0}, {}, {}},
    {"diciamo", {0, 4}, {}, {}},
    {"insomma", {0, 4}, {}, {}},
    {"ecco", {0, 4}, {}, {}},
    {"vabbè", {0, 4}, {}, {}},
    {"boh", {0, 1, 4}, {}, {}},
    {"eh", {11}, {}, {}},
};

// ---- pl ----
constexpr Words kPlWieszAfter[] = {"czy", "nie", "jak", "co", "że", "bo", "skąd", "ty", "a"};
constexpr Words kPlWieszBefore[] = {", czy", ", co", ", kto", ", gdzie", ", kiedy", ", jak", ", ile", ", że"};

constexpr FillerEntry kPl[] = {
    {"no", {0}, {}, {}},
    {"znaczy się", {0, 4}, {}, {}},
    {"znaczy", {0, 4}, {}, {}},
    {"w sensie", {0, 4}, {}, {}},
    {"tak jakby", {4}, {}, {}},
    {"jakby", {4}, {}, {}},
    {"wiesz", {0, 4}, kPlWieszAfter, kPlWieszBefore},
    {"kurczę", {0, 4}, {}, {}},
    {"kurde", {0, 4}, {}, {}},
    {"ten tego", {6}, {}, {}},
};

// ---- zh ----
constexpr Words kZhDemonstrativeAfter[] = {"这个", "那个", "哪个", "這個", "那個", "哪個"};
constexpr Words kZhDemonstrativeBefore[] = {
    "这个", "那个", "這個", "那個", "还有", "還有", "和", "跟", "或者", "以及", "还是", "還是", "或", "与", "與", "及",
};

constexpr FillerEntry kZh[] = {
    {"嗯", {0, 4}, {}, {}, true},
    {"呃", {0, 4}, {}, {}},
    {"额", {0, 4}, {}, {}},
    {"額", {0, 4}, {}, {}},
    {"啊", {4}, {}, {}},
    {"那个", {4}, kZhDemonstrativeAfter, kZhDemonstrativeBefore},
    {"那個", {4}, kZhDemonstrativeAfter, kZhDemonstrativeBefore},
    {"这个", {4}, kZhDemonstrativeAfter, kZhDemonstrativeBefore},
    {"這個", {4}, kZhDemonstrativeAfter, kZhDemonstrativeBefore},
    {"怎么说呢", {0, 5}, {}, {}},
    {"怎麼說呢", {0, 5}, {}, {}},
    {"就是说", {6}, {}, {}},
    {"就是說", {6}, {}, {}},
};

// ---- ja ----
constexpr Words kJaAnoBefore[] = {"件", "方", "人", "時", "とき", "頃", "ころ", "こと", "話", "辺", "日", "店"};

constexpr FillerEntry kJa[] = {
    {"あの", {0, 4}, {}, kJaAnoBefore},
    {"あのね", {0}, {}, {}},
    {"その", {4}, {}, kJaAnoBefore},
    {"なんか", {5}, {}, {}, true},
    {"まあ", {0}, {}, {}},
    {"なんていうか", {0, 5}, {}, {}},
    {"なんて言うか", {0, 5}, {}, {}},
    {"何て言うか", {0, 5}, {}, {}},
    {"なんというか", {0, 5}, {}, {}},
    {"何というか", {0, 5}, {}, {}},
};

// ---- ko ----
constexpr FillerEntry kKo[] = {
    {"음", {0, 1, 4}, {}, {}, true},
    {"으음", {0, 1, 4}, {}, {}, true},
    {"흠", {0, 1, 4}, {}, {}, true},
    {"그", {0, 4}, {}, {}},
    {"저", {7}, {}, {}},
    {"뭐", {5}, {}, {}},
    {"뭐냐", {0, 5}, {}, {}},
    {"뭐더라", {0, 5}, {}, {}},
    {"뭐였지", {0, 5}, {}, {}},
    {"그러니까", {4}, {}, {}, true},
    {"그니까", {4}, {}, {}, true},
    {"있잖아", {7, 8, 4}, {}, {}},
    {"있잖아요", {7, 8, 4}, {}, {}},
    {"아무튼", {0}, {}, {}},
    {"어쨌든", {0}, {}, {}},
};

// ---- ar ----
constexpr FillerEntry kAr[] = {
    {"ممم", {0, 4, 11}, {}, {}},
    {"مممم", {0, 4, 11}, {}, {}},
    {"امم", {0, 4, 11}, {}, {}},
    {"اممم", {0, 4, 11}, {}, {}},
    {"اا", {0, 4, 11}, {}, {}},
    {"ااا", {0, 4, 11}, {}, {}},
    {"يعني", {5}, {}, {}, true},
    {"شو اسمه", {5}, {}, {}},
    {"شو اسمها", {5}, {}, {}},
    {"ايش اسمه", {5}, {}, {}},
    {"ايه اسمه", {5}, {}, {}},
    {"ايه اسمها", {5}, {}, {}},
    {"لنقل", {6}, {}, {}},
    {"خلينا نقول", {6}, {}, {}},
    {"يعنى", {5}, {}, {}, true},
    {"اسمه ايه", {5}, {}, {}},
    {"اسمها ايه", {5}, {}, {}},
    {"كيف اقول", {0, 5}, {}, {}},
    {"ازاي اقولك", {0, 5}, {}, {}},
    {"شلون اقول", {0, 5}, {}, {}},
};

// ---- tr ----
constexpr FillerEntry kTr[] = {
    {"ı", {0}, {}, {}},
    {"i", {0}, {}, {}},
    {"ıı", {0, 4, 11}, {}, {}},
    {"ııı", {0, 4, 11}, {}, {}},
    {"ıııı", {0, 4, 11}, {}, {}},
    {"ımm", {0, 4, 11}, {}, {}},
    {"mmm", {0, 4, 11}, {}, {}},
    {"eee", {0, 4}, {}, {}},
    {"eeee", {0, 4}, {}, {}},
    {"şey", {4}, {}, {}},
    {"yani", {5}, {}, {}, true},
    {"işte", {4}, {}, {}},
    {"hani", {5}, {}, {}},
    {"neyse", {0}, {}, {}},
    {"efendime söyleyeyim", {0, 4}, {}, {}},
    {"nasıl desem", {0, 5}, {}, {}},
    {"nasıl diyeyim", {0, 5}, {}, {}},
    {"nasıl söyleyeyim", {0, 5}, {}, {}},
    {"hmm", {0, 4, 11}, {}, {}},
    {"hm", {0, 4, 11}, {}, {}},
    {"ıhm", {0, 4, 11}, {}, {}},
};

// ---- nl ----
constexpr Words kNlWeetJeBefore[] = {
    ", of", ", wat", ", wie", ", waar", ", wanneer", ", waarom", ", hoe", ", welke", ", welk", ", dat",
};
constexpr Words kNlNouBefore[] = {", nou", ", en"};
constexpr Words kNlIkBedoelBefore[] = {", dat"};

// "weet je" stands above "weet je wel" here, and "nou" above "nou ja". The entries can be in any
// order, because `fillers_for` puts the longer phrase first.
constexpr FillerEntry kNl[] = {
    {"eh", {0, 4, 11}, {}, {}},
    {"ehm", {0, 4, 11}, {}, {}},
    {"eeh", {0, 4, 11}, {}, {}},
    {"euh", {0, 4, 11}, {}, {}},
    {"uh", {0, 4, 11}, {}, {}},
    {"uhm", {0, 4, 11}, {}, {}},
    {"hm", {0, 4, 11}, {}, {}},
    {"hmm", {0, 4, 11}, {}, {}},
    {"zeg maar", {6}, {}, {}},
    {"weet je", {0, 5}, {}, kNlWeetJeBefore},
    {"nou", {0, 4}, {}, kNlNouBefore},
    {"nou ja", {0}, {}, {}},
    {"nouja", {0}, {}, {}},
    {"dus", {9}, {}, {}},
    {"ik bedoel", {0, 4}, {}, kNlIkBedoelBefore, true},
    {"weet je wel", {6}, {}, {}},
    {"snap je", {6}, {}, {}},
    {"ehh", {0, 4, 11}, {}, {}},
    {"uhh", {0, 4, 11}, {}, {}},
    {"ehmm", {0, 4, 11}, {}, {}},
};

// A language's table takes effect only through a row here. `filler_rows` returns the rows in this
// order.
constexpr FillerRow kRows[] = {
    {"en", kEn}, {"ru", kRu}, {"uk", kUk}, {"es", kEs}, {"pt", kPt}, {"de", kDe}, {"fr", kFr}, {"it", kIt},
    {"pl", kPl}, {"zh", kZh}, {"ja", kJa}, {"ko", kKo}, {"ar", kAr}, {"tr", kTr}, {"nl", kNl},
};

// Appends pointers to the table entries themselves, without copying them. A code with no row adds
// nothing.
void gather(std::vector<const FillerEntry*>& out, std::string_view code) {
  for (const FillerRow& row : kRows) {
    if (row.code != code) continue;
    for (const FillerEntry& e : row.entries) out.push_back(&e);
  }
}

}  // namespace

std::span<const FillerRow> filler_rows() { return kRows; }

// A language without a row gives an empty list; there is no fallback to English and Russian, which
// are used only when no language is given.
std::vector<const FillerEntry*> fillers_for(std::optional<std::string_view> language) {
  std::vector<const FillerEntry*> out;
  if (language) {
    gather(out, text::base_language(*language));
  } else {
    gather(out, "en");
    gather(out, "ru");
  }
  // Longest first, so that a caller trying the entries in order meets "короче говоря" (13
  // characters) before "короче" (6). Characters are counted, not bytes: "well" and "блин" tie at
  // 4, although the second takes 8 bytes. The stable sort keeps ties in gathered order, so "well"
  // stays ahead.
  std::stable_sort(out.begin(), out.end(), [](const FillerEntry* a, const FillerEntry* b) {
    return text::char_count(a->phrase) > text::char_count(b->phrase);
  });
  return out;
}

}  // namespace vorbellix::dictionary::disfluency
