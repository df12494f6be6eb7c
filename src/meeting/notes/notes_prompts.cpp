/*
 * Builds the instruction texts sent to the language model and works out which language its answer
 * is to be in. A template value picks an outline from a table, notes_rules sets it into the shared
 * rules, and transcript_prompt or document_prompt puts a description of the input before them.
 * text_languages finds the languages of the meeting's text, and language_rule closes a prompt with
 * one paragraph on language. The wording is tied to notes_writer.cpp, which parses the headings,
 * the action marker and the owner form asked for here. No state is kept between calls.
 */
#include "meeting/notes/notes_prompts.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "meeting/lines/language.hpp"

namespace vorbellix::meeting::notes {

// The rows stand in the order of the SummaryTemplate enum, because template_id and notes_rules use
// the enum value as an index: Lecture has the value 4 and is read from kTemplates[4]. A template
// added or moved in one place must be added or moved in the other, or a prompt gets another
// template's outline. Sections open with "### ", the form remove_empty_sections takes for a
// heading.
const std::array<TemplateRow, 8> kTemplates{{
    {SummaryTemplate::Notes, "notes",
     "### Overview — two to four sentences: what it was for and where it ended up.\n### Key points — bullets.\n"
     "### Decisions — bullets.\n### Open questions — bullets."},
    {SummaryTemplate::Status, "status",
     "### Overview — one or two sentences.\n### Progress — bullets: what moved since last time.\n### Blockers — bullets.\n"
     "### Next steps — bullets, with who."},
    {SummaryTemplate::OneOnOne, "oneOnOne",
     "### Overview — one or two sentences.\n### Topics — bullets, one per topic raised.\n"
     "### Feedback — bullets: praise and concerns, and who said them.\n### Agreements — bullets."},
    {SummaryTemplate::Interview, "interview",
     "### Background — one or two sentences: the role and the candidate's experience as stated.\n"
     "### Strengths — bullets, each with its evidence.\n### Concerns — bullets, each with its evidence.\n### Next steps — bullets."},
    {SummaryTemplate::Lecture, "lecture",
     "### Summary — two to four sentences.\n### Key concepts — bullets: a concept and its one-line explanation.\n"
     "### Examples — bullets.\n### To review — bullets: what was unclear or flagged for later."},
    {SummaryTemplate::Customer, "customer",
     "### Overview — two sentences: who the customer is and what they want.\n### Needs — bullets.\n### Objections — bullets.\n"
     "### Commitments — bullets: what each side promised.\n### Next steps — bullets."},
    {SummaryTemplate::Brainstorm, "brainstorm",
     "### Goal — one sentence.\n### Ideas — bullets: every idea raised, one line each.\n"
     "### Favourites — bullets: the ideas people came back to or agreed on.\n### Open questions — bullets."},
    {SummaryTemplate::Memo, "memo",
     "### Summary — two to three sentences.\n### Thoughts — bullets.\n### Ideas — bullets.\n### To remember — bullets: dates, names, numbers."},
}};

// Compares the ids row by row, so unlike template_id it does not depend on the order of the table.
SummaryTemplate template_from_id(std::optional<std::string_view> id) {
  if (id)
    for (const TemplateRow& row : kTemplates)
      if (row.id == *id) return row.value;
  return SummaryTemplate::Notes;
}

// The view points into a string literal and stays valid for the whole run. The index is not
// checked, so the value must be one of the enum's names.
std::string_view template_id(SummaryTemplate t) { return kTemplates[static_cast<std::size_t>(t)].id; }

// The outline fills the one {} of this format string; a literal brace added to the text would have
// to be doubled. The marker must be spelled like kActionsMarker, where read_answer cuts the
// answer, and "- Owner: task" is the form action_items splits at its colon.
std::string notes_rules(SummaryTemplate t) {
  return fmt::format(
      "Be concrete: names, numbers, dates and product names exactly as written. Never invent anything that is not there.\n\n"
      "Output markdown in this order. Leave out any section that would be empty — never write a section that says there is "
      "nothing in it:\n{}\n\n"
      "Then a line with exactly ===ACTIONS=== and after it one action item per line, as \"- Owner: task\" when someone took it "
      "on or \"- task\" when nobody did. The owner is the person who said they would do it or was asked to — \"[Name] will "
      "prepare the budget\" is \"- [Name]: prepare the budget\"; \"I'll [task]\" said by You is \"- You: [task]\". Only what "
      "someone actually committed to or was asked to do — never invent a task. Write nothing after the action items. If there "
      "are none, write nothing after the marker.",
      kTemplates[static_cast<std::size_t>(t)].outline);
}

// The line format described here has to agree with what lines::transcript_lines produces, since
// write_notes sends those lines with this prompt.
std::string transcript_prompt(SummaryTemplate t) {
  return "You write meeting notes from a transcript. Each line is \"[mm:ss] Speaker: text\". \"You\" is the person who "
         "recorded the meeting; \"Them\" is the other side of the call, which may be several people. Speaker labels can be "
         "wrong — trust the words over the label, and attribute something to a person only when the words make it clear.\n\n" +
         notes_rules(t);
}

// Used when a meeting has no transcript and its typed notes are the material.
std::string document_prompt(SummaryTemplate t) {
  return "You write notes from a document someone imported: meeting minutes, a brief, a report or a table. Summarise what it "
         "says; action items are only what the document says someone will do or should do.\n\n" +
         notes_rules(t);
}

// The answers to the part prompts are not parsed: they go under "Part N:" lines into the next
// request, so they need neither headings nor the action marker.
const std::string_view kTranscriptPartPrompt =
    "You take notes on one part of a longer meeting transcript. Each line is \"[mm:ss] Speaker: text\"; \"You\" recorded the "
    "meeting, \"Them\" is the other side. List, as short bullets in the language of the transcript: the topics discussed, what "
    "was decided, open questions, and every commitment with who made it. Keep names, numbers and dates exactly. Never invent "
    "anything. Output only the bullets.";

const std::string_view kDocumentPartPrompt =
    "You take notes on one part of a longer document. List, as short bullets in the language of the document: the topics, what "
    "was decided, open questions, and every commitment with who made it. Keep names, numbers and dates exactly. Never invent "
    "anything. Output only the bullets.";

// A merged answer may itself be merged again in a later round, so it is asked for in the same
// bullet form as the part notes.
const std::string_view kMergePrompt =
    "You merge notes on consecutive parts of a long meeting into one shorter set of notes. Keep every topic, decision, open "
    "question and commitment with who made it; drop what repeats. Keep names, numbers and dates exactly. Never invent anything. "
    "Output only the bullets.";

const std::string_view kTitlePrompt =
    "The meeting below has a blank title. Replace it with a concise 3-6 word title only, in the language of the meeting. The "
    "transcript is the primary grounding; the notes are secondary context. Do not output the transcript verbatim. Output only "
    "the title.";

const std::string_view kNamingPrompt =
    "In the meeting transcript below, the voices of the other side are labelled \"Speaker 1\", \"Speaker 2\" and so on, and "
    "\"You\" is the person who recorded it. Go through the whole transcript and name every numbered speaker it shows: one that "
    "says its own name, one that another speaker calls by name and that answers within the next turns, or one that someone "
    "hands over to by name. A speaker who addresses many people by name, as whoever chairs a meeting does, is still one person: "
    "name it wherever others call it by name and it answers. Someone who says a name is talking to that person, not naming "
    "themselves. A name others call \"You\" by is the recorder's, never a numbered speaker's. Never name anyone from a topic, a "
    "role or a guess, and never give one name to two speakers. Answer one line per speaker you can name, like `Speaker 2 = "
    "Jorvel`, with the name as it was said. If the transcript shows no one's name, answer `none`.";

// Starts with a space so that it can follow the last sentence of another prompt directly.
const std::string_view kInviteeRule =
    " The people invited to the meeting are listed before the transcript; prefer their names. A numbered speaker who is one of "
    "them is named when the transcript points to them: they are called by name and answer, they introduce themselves, someone "
    "hands over to them, or what they say makes plain which invitee they are. The transcript may spell an invitee's name "
    "otherwise, as it was heard (Kelva for Celva, Jorn for Johrn): answer with the name exactly as listed among the invitees. A "
    "speaker who is none of them is named as the name was said. Leave out a speaker you cannot tell from another invitee.";

namespace {

// Both bounds must hold: the share keeps a few foreign words in a long text from counting, the
// fixed bound keeps out tiny samples. Of 100 letters, 16 count and 14 do not; of 20 letters, 7 are
// 35 percent and still do not count, while 8 do.
bool takes_part(double weight, double total) { return weight > 7.0 && weight >= 0.15 * total; }

// Keeps the order of first insertion, so the main language stays in front when a script check
// finds it again.
void add_unique(std::vector<std::string>& list, std::string name) {
  if (std::ranges::find(list, name) == list.end()) list.push_back(std::move(name));
}

std::string single_language_rule(std::string_view language) {
  return fmt::format(
      "Write everything in {} — the headings, the bullets and the action items — even though these instructions are in English. "
      "Names, product names and terms that were said in another language stay as they were said.",
      language);
}

}  // namespace

// Scripts are weighed by their letter counts, languages in Latin script by votes, and each is held
// against the same total. The main language goes in first without a weight check; the others
// follow in the fixed order of the checks, not by size.
std::vector<std::string> text_languages(std::string_view text) {
  const lines::ScriptCounts c = lines::count_scripts(text);
  const std::uint64_t cjk = lines::script_count(c, "cjk");
  std::uint64_t total_count = c.latin + c.cyrillic + c.hangul + c.arabic + c.devanagari + cjk;
  // The floor of 1 covers a text without any counted letters, where the other bound in takes_part
  // still rejects everything.
  const double total = total_count < 2 ? 1.0 : static_cast<double>(total_count);
  std::vector<std::string> list;
  if (auto main = lines::detect_language(text)) list.push_back(std::move(*main));
  // Russian stands in when the text is Cyrillic but cyrillic_language cannot settle on a language.
  if (takes_part(static_cast<double>(c.cyrillic), total)) add_unique(list, lines::cyrillic_language(text).value_or("Russian"));
  // Han characters alone do not tell the two apart, so a single kana is enough to choose Japanese.
  if (takes_part(static_cast<double>(cjk), total)) add_unique(list, c.kana != 0 ? "Japanese" : "Chinese");
  if (takes_part(static_cast<double>(c.hangul), total)) add_unique(list, "Korean");
  if (takes_part(static_cast<double>(c.arabic), total)) add_unique(list, "Arabic");
  if (takes_part(static_cast<double>(c.devanagari), total)) add_unique(list, "Hindi");
  for (const auto& [name, votes] : lines::latin_language(text)) {
    if (votes < 4) continue;
    // A vote stands for four letters, capped by the Latin letters there are. With 1000 letters,
    // all Latin, 30 votes weigh 120 and miss the 150 needed, while 50 votes weigh 200 and pass.
    // With only 100 Latin letters among the 1000, 50 votes weigh 100 and miss it.
    const double weight = static_cast<double>(std::min(c.latin, 4 * votes));
    if (takes_part(weight, total)) add_unique(list, name);
  }
  // One language needs no mixed rule; language_rule then goes by its main_language argument
  // instead.
  if (list.size() < 2) list.clear();
  return list;
}

// The list must not be empty, as at(0) throws, and the sentence makes sense from two names on:
// German, English, French gives German as the answer language and "English and French" as the
// others.
std::string mixed_language_rule(const std::vector<std::string>& languages) {
  const std::string& first = languages.at(0);
  std::string others;
  for (std::size_t i = 1; i < languages.size(); ++i) {
    if (i > 1) others += " and ";
    others += languages[i];
  }
  return fmt::format("{} Parts of it are in {}: write about them in {} too, and never translate a quote, a name or a term from them.",
                     single_language_rule(first), others, first);
}

// Two or more languages take precedence, and main_language is then not read, because the list
// already has the main one first. The paragraph goes last, after instructions that are themselves
// in English.
std::string language_rule(std::string_view prompt, const std::optional<std::string>& main_language,
                          const std::vector<std::string>& languages) {
  std::string paragraph;
  if (languages.size() >= 2) {
    paragraph = mixed_language_rule(languages);
  } else if (main_language) {
    paragraph = single_language_rule(*main_language);
  } else {
    paragraph = "Write in the language most of the text is in, headings included.";
  }
  return fmt::format("{}\n\n{}", prompt, paragraph);
}

}  // namespace vorbellix::meeting::notes
