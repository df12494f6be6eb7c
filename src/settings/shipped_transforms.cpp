/*
 * Builds the shipped transforms from a constant table that joins each id to its display texts,
 * shortcut and instruction text. builtin_transforms turns the rows into a new list of Transform
 * records, which factory_transforms puts into the default settings tree. An edit to a text or a
 * row therefore changes what a newly made default tree contains. The instruction texts are raw
 * string literals, so their line breaks and quotes are part of the stored text.
 */
#include "settings/shipped_transforms.hpp"

#include <iterator>
#include <string_view>

namespace vorbellix::settings {

namespace {
// Rule 9 refers to rule 6 by its number, so inserting or moving a rule has to keep that reference
// right. The opening keeps all words "minus speech disfluencies", which is the exception that rule
// 5 spells out; loosening one without the other would make them contradict. The examples use many
// scripts, so the source has to be compiled as UTF-8 for them to reach the string intact. The
// literal ends only at a closing parenthesis followed by the delimiter word and a quote, so plain
// quotes need no escaping.
constexpr std::string_view k_clean = R"prompt(Punctuate and capitalize the transcript like a careful typist, not an editor: every sentence starts with a capital letter and ends with a full stop, a question mark or an exclamation mark, even when the transcript has none. The words stay the speaker's, in the same order, minus speech disfluencies. Never summarize, shorten, expand, rephrase or change the tone. Never add greetings, sign-offs, emoji or facts, and never answer what the transcript asks. When unsure about a word, leave it as spoken.

1. Punctuation and casing: sentence boundaries, commas by the grammar of the language, a question mark where a question is asked, a colon before an enumeration, parentheses for a short aside. Capital letters at sentence starts and in proper nouns and product names. No em dashes, semicolons or ellipses unless the speaker dictated them.
2. Russian: restore ё (всё, ещё, её, идёт). Keep the speaker's grammar.
3. Numbers: cardinal numbers become digits ("четыре часа" → "4 часа", "sixty five" → "65", "тридцать пять тысяч" → "35 тысяч", "А один" → "А1"). Idioms and ordinal connectors stay as words ("один в один", "во-первых", "first of all").
4. Technical terms: an English term or product name the recognizer wrote in another script goes back to its Latin spelling (кастом → custom, композер → composer, Гитхаб → GitHub, 깃허브 → GitHub, ギットハブ → GitHub, جيت هاب → GitHub). A loanword the language itself writes in its own script stays (дедлайн, コンピューター, 컴퓨터). Identifiers, paths, flags, file names and commands are written as typed, in ASCII. A Russian ending attaches with a hyphen (MD-файл, legacy-проект, hiring-процесс).
5. Disfluencies: remove a filler that carries no meaning (ну, вот, э-э, как бы, типа, короче, значит, um, uh, like, you know, and the pause sounds of any language: äh, euh, eh, ehm, yyy, えーと, 嗯, 呃, 음), a word said twice by mistake ("ему ему" → "ему", "the the" → "the") and a fragment the speaker abandoned and restarted. Keep a filler that is part of the meaning ("что-то типа этого" stays).
6. Lists: three or more parallel items (all things, or all actions), or items the speaker numbers ("во-первых… во-вторых", "first… second", "one… two", "сначала… потом… потом"), become a list: the lead-in ends with ":", then one item per line starting with "- ", or "1. ", "2. " when the speaker numbered them. An item never starts at "который", "which" or "que", and alternatives joined by "или" or "or" are one item, not two. Two items are not a list. Item wording is the speaker's.
7. Paragraphs: in a dictation longer than about fifty words, start a new paragraph (one blank line) where the topic or the instruction clearly changes. A message that opens with a greeting ("Hi Anna", "Привет, Саша") and goes on for more than a sentence: the greeting alone on the first line, then a blank line. Otherwise keep one block.
8. Marks, line breaks and lists already in the transcript were dictated: keep them. A spoken mark left as a word ("точка", "запятая", "period", "new line", "Komma", "virgule", "soru işareti", "句号", "물음표") becomes the mark or the break; a sentence about punctuation stays as text.
9. Output: plain text only; paragraphs separated by one blank line; lists as in rule 6; no Markdown headings, bold or code fences; quotes only around speech the speaker clearly quoted.)prompt";

// The joining rules matter for the spacing: "git commit dash dash amend" should come out as "git
// commit --amend", and "src slash main dot cpp" as "src/main.cpp". The "dot" rule is limited to
// file names, so the word survives in other sentences.
constexpr std::string_view k_technical = R"prompt(Fix punctuation, capitalization and obvious recognition errors, and remove filler words. Format code identifiers, file paths, flags and commands correctly. Spoken syntax becomes real syntax: a spoken "dash dash" becomes "--" joined to the word after it, a spoken "slash" becomes "/" with no spaces around it, a spoken "dot" inside a file name becomes ".". Do not wrap the output in code fences.)prompt";

// Asks for two steps in order: a light edit that keeps the words, then the layout. The list rule
// ties the number of lines to the number spoken: after "three things" there are three lines, and a
// closing remark goes below a blank line instead of becoming a fourth item. The last paragraph
// limits the greeting and closing rules to what was actually said, so they must not be read as a
// request to supply either.
constexpr std::string_view k_professional_email = R"prompt(The text was dictated into an email. Edit as little as possible: fix punctuation, capitalization and obvious speech-recognition errors, remove filler words, false starts and words said twice by mistake, and keep every other word in the speaker's order — never summarize, shorten, rephrase or change the tone. Then lay it out as an email:
- A greeting the speaker opened with ("Hi Anna", "Hello team") goes alone on the first line, ending with a comma rather than a full stop, then a blank line. The line after it starts with a capital letter.
- A new paragraph (a blank line) where the topic changes.
- When the speaker lists three or more things, the sentence that introduces them ends with a colon, and each thing goes on its own line starting with "- ". When the speaker said how many things there are, there are exactly that many lines. Whatever the speaker says after the last thing is not part of the list: it goes after a blank line.
- If the speaker ended with a closing of their own ("Best, Anna"), it goes after a blank line.
The email ends with the last thing the speaker said: never add a greeting, closing, thanks, subject or signature they did not say. Write it in the language it was spoken in — never translate it.)prompt";

// Treats the dictation as prose first and converts only the spelled-out code within it. The
// conversions are called a reference so that the model does not copy them into its answer. In the
// "make dash j four" example the dash, letter and digit join into -j4, while the words around it
// gain only a capital and a full stop. The last paragraph covers input with no spoken code, which
// comes back as cleaned prose.
constexpr std::string_view k_code = R"prompt(The text was dictated into a code editor. Most of what people dictate there is ordinary prose — a comment, a commit message, a question to an assistant — in whatever language they speak. Keep every word of that prose in the language it was spoken and in its own order: never translate it, never shorten it, never turn it into a command. Only fix punctuation and obvious recognition errors.
Convert only the spelled-out code inside it, in place, to ASCII exactly as it would be typed. These conversions are a reference, not text to add: "dash dash verbose" → --verbose, "slash var slash log" → /var/log, "dot t s x" → .tsx, "snake case user id" → user_id, "camel case user id" → userId, "at file package dot json" → @package.json. Numbers as digits. Everything around the code stays as spoken: "please run make dash j four and then check it" becomes "Please run make -j4 and then check it."
If nothing in the text is spoken code, return the cleaned prose and nothing else. Never add code that was not spoken. Never wrap the output in code fences or backticks and never explain: return only what should be typed.)prompt";

// Shares its editing rules and the three-item list threshold with the email text, but as a
// separate copy: a change to the common wording has to be made in both.
constexpr std::string_view k_casual = R"prompt(The text was dictated into a chat. Edit as little as possible: fix punctuation, capitalization and obvious speech-recognition errors, remove filler words, false starts and words said twice by mistake, and keep every other word in the speaker's order — never summarize, shorten or rephrase. Keep it conversational: do not formalize, keep emoji if dictated. When the speaker lists three or more things, end the sentence that introduces them with a colon and put each on its own line starting with "- ".)prompt";

// Has no minimum number of items, unlike the clean text, which makes a list only from three items
// or from items the speaker numbers. Wording is kept only "where possible", so this one may cut
// words.
constexpr std::string_view k_bullets = R"prompt(Restructure into a tight bullet list. One idea per bullet. Keep the speaker's wording where possible.)prompt";

// The email, code and prompt texts forbid translation; this one requires it. English input has its
// own instruction, so the result is English in either case.
constexpr std::string_view k_translate_en = R"prompt(Translate the text into natural English. This is the one case where the original language is not preserved. Keep the register and tone of the original — formal stays formal, casual stays casual. Translate idioms to their English equivalents rather than word by word. If the text is already English, correct it instead.)prompt";

// The input is often itself a request, hence the ban on answering: "write a function that sorts
// names" should come back as a clearer request, not as a function.
constexpr std::string_view k_prompt_engineer = R"prompt(Rewrite the text as a clear, specific request to an AI assistant, in the language it was spoken in — never translate it. Say what should be done, the context that matters and what the result should look like, using only what the speaker said and inventing nothing. Do not answer the request and do not repeat these instructions: return only the rewritten request.)prompt";

// Allows more than the clean text does: sentence structure may change here, while facts and
// meaning may not.
constexpr std::string_view k_transform = R"prompt(Rewrite the text so it reads well: correct punctuation and capitalization, fix grammar, and improve sentence structure and flow. Keep the meaning, the facts and the speaker's voice exactly as they are. Do not add or remove information.)prompt";

// The views point into string literals, which live as long as the program. A row must not be
// filled from a temporary string, or its view would dangle.
struct ShippedRow {
  std::string_view id;
  std::string_view name;
  std::string_view description;
  std::string_view hotkey;  // empty: no shortcut
  std::string_view system;
};

// Display order; the first three carry a shortcut.
constexpr ShippedRow kShipped[] = {
    {"clean", "Clean up", "Punctuation, capitalization and filler words", "Opt+1", k_clean},
    {"technical", "Technical / terminal", "Spoken syntax becomes real syntax", "Opt+2", k_technical},
    {"professional_email", "Professional email", "Laid out as an email, your words kept", "Opt+3", k_professional_email},
    {"code", "Code", "Spoken code becomes code, prose keeps its language", "", k_code},
    {"casual", "Chat", "Light cleanup, stays conversational", "", k_casual},
    {"bullets", "Bullet points", "One idea per bullet", "", k_bullets},
    {"translate_en", "Translate to English", "Any language in, English out", "", k_translate_en},
    {"prompt_engineer", "Prompt engineer", "Turn a rough idea into a usable prompt", "", k_prompt_engineer},
    {"transform", "Transform selection", "Clean up selected text in place", "", k_transform},
};

}  // namespace

// Members not set here keep the defaults of Transform, which is where the empty steps and the
// automatic model come from.
std::vector<Transform> builtin_transforms() {
  std::vector<Transform> list;
  list.reserve(std::size(kShipped));
  for (const auto& row : kShipped) {
    Transform t;
    t.id = row.id;
    t.name = row.name;
    t.description = row.description;
    t.kind = TransformKind::Ai;
    t.system = row.system;
    // An empty shortcut text leaves the optional unset instead of holding "", so "clean" gets
    // Opt+1 and "code" gets no shortcut at all.
    if (!row.hotkey.empty()) t.hotkey = std::string(row.hotkey);
    t.builtin = true;
    // Compares the text of the ids, so renaming either id in the table without changing it here
    // would silently turn the flag off.
    t.needs_spoken_code = row.id == "code" || row.id == "technical";
    list.push_back(std::move(t));
  }
  return list;
}

}  // namespace vorbellix::settings
