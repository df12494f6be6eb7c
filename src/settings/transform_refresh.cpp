/*
 * Brings stored copies of the built-in transforms up to the texts the program now ships and leaves
 * the user's own transforms alone. refresh_shipped_transforms walks the items once and takes one
 * for a shipped copy when it is flagged builtin, equals a current shipped transform, or still
 * holds an earlier text listed here for its id. Such a copy is matched by id to its current
 * counterpart, and four of its fields are overwritten if any of them differs. The two predicates
 * only compare; the changes to the settings are all made in that one loop.
 */
#include "settings/internal/transform_refresh.hpp"

#include <algorithm>
#include <iterator>

#include "settings/shipped_transforms.hpp"

namespace vorbellix::settings::transform_refresh {

namespace {

// Instruction texts that earlier releases shipped. A stored copy that still carries one of them
// byte for byte was never edited by the user, so it is brought up to the current text.
constexpr std::string_view k_code661 = R"prompt(The text is being typed into a code editor. Convert spoken code to code: "dash dash verbose" → --verbose, "slash var slash log" → /var/log, "dot t s x" → .tsx, "snake case user id" → user_id, "camel case user id" → userId, "open paren" → (, "close paren" → ), "equals equals" → ==, "not equals" → !=. Numbers as digits. Keep prose such as comments, commit messages and questions in the language it was spoken and in its own order, only fixing punctuation and obvious recognition errors. Never add code that was not spoken. Never wrap the output in code fences or backticks and never explain anything: return only the text that should be typed.)prompt";

// The apostrophe in "speaker’s" is the typographic one, unlike the straight one in the other clean
// texts. The comparison is on bytes, so swapping it would leave stored copies of this text
// unrecognised.
constexpr std::string_view k_clean218 = R"prompt(Fix punctuation, capitalization, and obvious speech-recognition errors. Remove filler words (um, uh, like, you know) and false starts. Keep the speaker’s own words, meaning and tone. Do not summarize or add anything.)prompt";

// This has to stay one unbroken line: a raw string keeps each line break as part of the text, so
// wrapping it would change what is matched.
constexpr std::string_view k_clean675 = R"prompt(Edit as little as possible. Fix punctuation, capitalization and obvious speech-recognition errors. Remove filler words (um, uh, like, you know, ну, вот, типа), false starts and words said twice by mistake. Keep every other word in the speaker's order and in the language it was spoken in: never translate, never summarize, shorten, expand or rephrase, and never change the tone. Cardinal numbers become digits. Keep technical terms, product names, identifiers, file paths, file names and commands exactly as they would be typed. Keep every dictated mark. Never answer a question the text asks and never add greetings, sign-offs or facts. Return only the edited text.)prompt";

// The line breaks and the "- " before each rule are part of the matched text. Indenting these
// lines to fit the code would add spaces to the string, and stored copies would no longer compare
// equal.
constexpr std::string_view k_clean872 = R"prompt(Edit as little as possible. Fix punctuation, capitalization and obvious speech-recognition errors. Remove filler words (um, uh, like, you know, ну, вот, типа), false starts and words said twice by mistake. Keep every other word in the speaker's order and in the language it was spoken in: never translate, never summarize, shorten, expand or rephrase, and never change the tone.
- Every sentence starts with a capital letter and ends with a full stop, a question mark or an exclamation mark.
- Cardinal numbers become digits ("sixty five" → "65").
- An English term the recognizer wrote in another script goes back to its Latin spelling (Гитхаб → GitHub).
- Three or more like items become a list: one item per line, each starting with "- ".
Never answer a question the text asks and never add greetings, sign-offs or facts. Return only the edited text.)prompt";

// The prompt delimiter lets the text hold quotes, parentheses and blank lines without escapes, so
// the literal reads exactly as the stored string does.
constexpr std::string_view k_clean3329 = R"prompt(Punctuate and capitalize the transcript like a careful typist, not an editor: every sentence starts with a capital letter and ends with a full stop, a question mark or an exclamation mark, even when the transcript has none. The words stay the speaker's, in the same order, minus speech disfluencies. Never summarize, shorten, expand, rephrase or change the tone. Never add greetings, sign-offs, emoji or facts, and never answer what the transcript asks. When unsure about a word, leave it as spoken.

1. Punctuation and casing: sentence boundaries, commas by the grammar of the language, a question mark where a question is asked, a colon before an enumeration, parentheses for a short aside. Capital letters at sentence starts and in proper nouns and product names. No em dashes, semicolons or ellipses unless the speaker dictated them.
2. Russian: restore ё (всё, ещё, её, идёт). Keep the speaker's grammar.
3. Numbers: cardinal numbers become digits ("четыре часа" → "4 часа", "sixty five" → "65", "тридцать пять тысяч" → "35 тысяч", "А один" → "А1"). Idioms and ordinal connectors stay as words ("один в один", "во-первых", "first of all").
4. Technical terms: an English term or product name the recognizer wrote in another script goes back to its Latin spelling (кастом → custom, композер → composer, Гитхаб → GitHub). A loanword the language itself writes in its own script stays (дедлайн). Identifiers, paths, flags, file names and commands are written as typed, in ASCII. A Russian ending attaches with a hyphen (MD-файл, legacy-проект, hiring-процесс).
5. Disfluencies: remove a filler that carries no meaning (ну, вот, э-э, как бы, типа, короче, значит, um, uh, like, you know, and the pause sounds of any language: äh, euh, eh, ehm, yyy, えーと, 嗯, 呃, 음), a word said twice by mistake ("ему ему" → "ему", "the the" → "the") and a fragment the speaker abandoned and restarted. Keep a filler that is part of the meaning ("что-то типа этого" stays).
6. Lists: three or more parallel items (all things, or all actions), or items the speaker numbers ("во-первых… во-вторых", "first… second", "one… two", "сначала… потом… потом"), become a list: the lead-in ends with ":", then one item per line starting with "- ", or "1. ", "2. " when the speaker numbered them. An item never starts at "который", "which" or "que", and alternatives joined by "или" or "or" are one item, not two. Two items are not a list. Item wording is the speaker's.
7. Paragraphs: in a dictation longer than about fifty words, start a new paragraph (one blank line) where the topic or the instruction clearly changes. Greetings stay inline. Otherwise keep one block.
8. Marks, line breaks and lists already in the transcript were dictated: keep them. A spoken mark left as a word ("точка", "запятая", "period", "new line") becomes the mark or the break; a sentence about punctuation stays as text.
9. Output: plain text only, with paragraphs separated by one blank line and lists as in rule 6. No Markdown headings, bold, or code fences. Quotes only around speech the speaker clearly quoted.)prompt";

// Differs from k_clean3329 in a few places only: more examples in rules 4 and 8, and no comma
// after "bold" in rule 9. Both need a row in the table, because a stored copy of one does not
// equal the other.
constexpr std::string_view k_clean3498 = R"prompt(Punctuate and capitalize the transcript like a careful typist, not an editor: every sentence starts with a capital letter and ends with a full stop, a question mark or an exclamation mark, even when the transcript has none. The words stay the speaker's, in the same order, minus speech disfluencies. Never summarize, shorten, expand, rephrase or change the tone. Never add greetings, sign-offs, emoji or facts, and never answer what the transcript asks. When unsure about a word, leave it as spoken.

1. Punctuation and casing: sentence boundaries, commas by the grammar of the language, a question mark where a question is asked, a colon before an enumeration, parentheses for a short aside. Capital letters at sentence starts and in proper nouns and product names. No em dashes, semicolons or ellipses unless the speaker dictated them.
2. Russian: restore ё (всё, ещё, её, идёт). Keep the speaker's grammar.
3. Numbers: cardinal numbers become digits ("четыре часа" → "4 часа", "sixty five" → "65", "тридцать пять тысяч" → "35 тысяч", "А один" → "А1"). Idioms and ordinal connectors stay as words ("один в один", "во-первых", "first of all").
4. Technical terms: an English term or product name the recognizer wrote in another script goes back to its Latin spelling (кастом → custom, композер → composer, Гитхаб → GitHub, 깃허브 → GitHub, ギットハブ → GitHub, جيت هاب → GitHub). A loanword the language itself writes in its own script stays (дедлайн, コンピューター, 컴퓨터). Identifiers, paths, flags, file names and commands are written as typed, in ASCII. A Russian ending attaches with a hyphen (MD-файл, legacy-проект, hiring-процесс).
5. Disfluencies: remove a filler that carries no meaning (ну, вот, э-э, как бы, типа, короче, значит, um, uh, like, you know, and the pause sounds of any language: äh, euh, eh, ehm, yyy, えーと, 嗯, 呃, 음), a word said twice by mistake ("ему ему" → "ему", "the the" → "the") and a fragment the speaker abandoned and restarted. Keep a filler that is part of the meaning ("что-то типа этого" stays).
6. Lists: three or more parallel items (all things, or all actions), or items the speaker numbers ("во-первых… во-вторых", "first… second", "one… two", "сначала… потом… потом"), become a list: the lead-in ends with ":", then one item per line starting with "- ", or "1. ", "2. " when the speaker numbered them. An item never starts at "который", "which" or "que", and alternatives joined by "или" or "or" are one item, not two. Two items are not a list. Item wording is the speaker's.
7. Paragraphs: in a dictation longer than about fifty words, start a new paragraph (one blank line) where the topic or the instruction clearly changes. Greetings stay inline. Otherwise keep one block.
8. Marks, line breaks and lists already in the transcript were dictated: keep them. A spoken mark left as a word ("точка", "запятая", "period", "new line", "Komma", "virgule", "soru işareti", "句号", "물음표") becomes the mark or the break; a sentence about punctuation stays as text.
9. Output: plain text only, with paragraphs separated by one blank line and lists as in rule 6. No Markdown headings, bold or code fences. Quotes only around speech the speaker clearly quoted.)prompt";

// Matched as a whole, not as a beginning: a stored copy with one sentence added after this text
// counts as edited.
constexpr std::string_view k_casual85 = R"prompt(Light cleanup only. Keep it conversational. Keep emoji if dictated. Do not formalize.)prompt";

constexpr std::string_view k_email187 = R"prompt(Rewrite into polished, concise professional English suitable for a client or colleague. Keep every fact, name and request. Add no greeting or sign-off that the speaker did not say at all.)prompt";

// Asks for the language that was spoken where k_email187 asks for English. Copies of either are
// led to the one current text for their shared id.
constexpr std::string_view k_email255 = R"prompt(Rewrite into a polished, concise professional message suitable for a client or colleague. Keep every fact, name, date, and request, and write it in the language it was spoken in. Add no greeting, closing, thanks or signature that the speaker didn’t say.)prompt";

// A row pairs a text with the id it was shipped under, and an id may have several rows. When a
// shipped text changes, the outgoing one needs a row here for the sake of copies whose builtin
// flag is off: they no longer equal the current transform, so this table is the only way left to
// recognise them. Copies with the flag on are refreshed without a row.
constexpr EarlierPrompt kEarlier[] = {
    {"code", k_code661},
    {"clean", k_clean218},
    {"clean", k_clean675},
    {"clean", k_clean872},
    {"clean", k_clean3329},
    {"clean", k_clean3498},
    {"casual", k_casual85},
    {"professional_email", k_email187},
    {"professional_email", k_email255},
};

}  // namespace

// The span views an array with static storage, so it stays valid for the whole run and the caller
// owns nothing.
std::span<const EarlierPrompt> earlier_prompts() { return kEarlier; }

// Id and text must match in the same row. The text of k_casual85 under the id "clean" is not
// recognised, and neither is a copy with a trailing space.
bool is_earlier_prompt(const Transform& t) {
  for (const auto& row : kEarlier)
    if (row.id == t.id && row.system == t.system) return true;
  return false;
}

// Leaves model, hotkey, builtin and needs_spoken_code out of the comparison. A copy that differs
// only by a shortcut the user gave it still matches, while one with an added step or a new name
// does not.
bool matches_shipped_transform(const Transform& t) {
  for (const auto& shipped : builtin_transforms())
    if (shipped.id == t.id && shipped.system == t.system && shipped.name == t.name &&
        shipped.description == t.description && shipped.kind == t.kind && shipped.steps == t.steps)
      return true;
  return false;
}

// Returns whether anything was altered. A second run over the same items finds the flags set and
// the four fields equal, so it changes nothing and returns false.
bool refresh_shipped_transforms(Settings& s) {
  // Built once for the lookups by id. The iterator found in the loop points into this vector, so
  // it must outlive the loop and stay unmodified.
  const std::vector<Transform> shipped = builtin_transforms();
  bool changed = false;
  for (auto& t : s.transforms.items) {
    // The flag is set first because the tests below read it. needs_spoken_code is not part of the
    // match, so a copy claimed here can still have that field corrected further down in the same
    // pass.
    if (!t.builtin && matches_shipped_transform(t)) {
      t.builtin = true;
      changed = true;
    }
    const bool earlier = is_earlier_prompt(t);
    // An item that is neither flagged nor holds an earlier text is the user's. For example, an
    // unflagged "clean" with one word of its instructions changed equals no row and no shipped
    // text, so it is skipped with the edit intact.
    if (!earlier && !t.builtin) continue;
    auto current = std::find_if(shipped.begin(), shipped.end(), [&t](const Transform& c) { return c.id == t.id; });
    // A copy whose id is not among the shipped transforms stays as stored: it is neither deleted
    // nor newly flagged.
    if (current == shipped.end()) continue;
    // Once its text is replaced the copy no longer equals its row, so the flag is what lets later
    // runs recognise it.
    if (earlier) t.builtin = true;
    // Kind, steps, model and shortcut are the user's even on a shipped copy.
    if (t.system != current->system || t.name != current->name || t.description != current->description ||
        t.needs_spoken_code != current->needs_spoken_code) {
      // The four fields are replaced together even when just one differs. For an item flagged
      // builtin this happens whatever text it holds, so instructions of the user's own last only
      // in an item with the flag off.
      t.system = current->system;
      t.name = current->name;
      t.description = current->description;
      t.needs_spoken_code = current->needs_spoken_code;
      changed = true;
    }
  }
  return changed;
}

}  // namespace vorbellix::settings::transform_refresh
