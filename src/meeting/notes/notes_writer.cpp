/*
 * Writes a meeting's summary and action items with a language model. write_notes takes the
 * transcript, or the typed notes if there is none, and sends it whole when it fits one request;
 * otherwise it has notes made on each part and merged first. read_answer then splits the answer
 * into notes and tasks, and grounded_items removes tasks and owners the meeting's text does not
 * bear out. Model calls run one after another, and the first failure ends the work with its text.
 * The parsing helpers pass views around, so the string they were cut from has to outlive them.
 */
#include "meeting/notes/notes_writer.hpp"

#include <algorithm>
#include <numeric>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/try.hpp"
#include "meeting/lines/language.hpp"
#include "meeting/lines/transcript_lines.hpp"
#include "meeting/store/summary_text.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::notes {

namespace {

constexpr std::string_view kMarkFlag = "\u2691";
// The length is tested on the whole word and the key is its first five characters, so inflected
// forms meet: "budget" and "budgets" both give "budge". Words of three characters or fewer, such
// as "the", give no key.
constexpr std::size_t kKeyMinChars = 4;
constexpr std::size_t kKeyChars = 5;
constexpr std::size_t kOwnerWords = 3;
constexpr std::size_t kOwnerChars = 30;

// Both lists are compared with lowercased text whose trailing full stops are gone, so entries must
// be lowercase and without a final stop.
constexpr std::array<std::string_view, 5> kNothingWords{"n/a", "无", "none", "keine", "нет"};
// The space at the end of an entry keeps "no " from matching "notes" or "nobody"; the Chinese
// entry has none because Chinese does not put spaces between words.
constexpr std::array<std::string_view, 7> kNothingStarts{"no ", "none ", "nothing ", "keine ", "нет ", "не было ", "没有"};
constexpr std::array<std::string_view, 3> kSelfOwners{"you", "я", "вы"};

// The views point into the given text. An empty text gives one empty line, and a text ending in a
// line feed gives an empty last line, so callers have to skip blanks themselves. A carriage return
// is cut only in front of a line feed.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (true) {
    const std::size_t feed = text.find('\n', start);
    std::string_view line = text.substr(start, feed == std::string_view::npos ? std::string_view::npos : feed - start);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

std::string join_texts(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// Removes a leading run of any of the given characters.
std::string_view drop_leading(std::string_view s, std::u32string_view chars) {
  while (!s.empty()) {
    const text::Utf8Char ch = text::decode_at(s, 0);
    if (chars.find(ch.cp) == std::u32string_view::npos) break;
    s.remove_prefix(ch.len);
  }
  return s;
}

std::string_view drop_trailing_dots(std::string_view s) {
  while (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

bool is_nothing_line(std::string_view normalised) {
  if (std::ranges::find(kNothingWords, normalised) != kNothingWords.end()) return true;
  return std::ranges::any_of(kNothingStarts, [&](std::string_view p) { return normalised.starts_with(p); });
}

// Exactly three hashes and a space count, after optional white space: "## Plan" and "#### Plan"
// belong to the section they stand in.
bool is_heading(std::string_view line) { return text::trim_start(line).starts_with("### "); }

std::size_t word_count(std::string_view s) {
  std::size_t n = 0;
  std::size_t pos = 0;
  while (pos < s.size()) {
    while (pos < s.size() && text::is_white_space(text::decode_at(s, pos).cp)) pos += text::decode_at(s, pos).len;
    if (pos >= s.size()) break;
    ++n;
    while (pos < s.size() && !text::is_white_space(text::decode_at(s, pos).cp)) pos += text::decode_at(s, pos).len;
  }
  return n;
}

// The bare "Speaker " is turned away by its size, because all_of is true for an empty range.
bool is_numbered_speaker(std::string_view s) {
  if (!s.starts_with("Speaker ") || s.size() == 8) return false;
  return std::ranges::all_of(s.substr(8), [](char c) { return c >= '0' && c <= '9'; });
}

// Tells "Anna: send the draft" from a task that merely contains a colon. In "Call at 10:30" the
// text before the colon is short enough, but its digit rules it out; "Speaker 2" is the one form
// allowed to have digits.
bool may_be_owner(std::string_view before) {
  if (word_count(before) > kOwnerWords || text::char_count(before) > kOwnerChars) return false;
  const bool has_digit = std::ranges::any_of(before, [](char c) { return c >= '0' && c <= '9'; });
  return !has_digit || is_numbered_speaker(text::trim(before));
}

// Counts and cuts in code points so that no UTF-8 sequence is split; the ellipsis comes on top of
// kQuoteChars.
std::string cut_quote(std::string_view quote) {
  const std::u32string chars = text::to_u32(quote);
  if (chars.size() <= kQuoteChars) return std::string(quote);
  return text::to_utf8(std::u32string_view(chars).substr(0, kQuoteChars)) + "…";
}

// The typed note is put in quotation marks and the transcript's words are not, which keeps the two
// apart in the prompt. A moment with neither gives empty text, and its line then shows just the
// time.
std::string moment_text(const MarkedMoment& m) {
  std::optional<std::string> quote;
  if (m.quote) quote = cut_quote(*m.quote);
  if (m.note && quote) return fmt::format("\"{}\" — {}", *m.note, *quote);
  if (m.note) return fmt::format("\"{}\"", *m.note);
  if (quote) return *quote;
  return {};
}

// Repeats the answer language at the end of the user message, after the material, in addition to
// the paragraph language_rule put into the system prompt.
std::string with_language(std::string text, const std::optional<std::string>& language) {
  if (language) text += fmt::format("\n\nWrite the notes in {}.", *language);
  return text;
}

}  // namespace

// A key set is a rough fingerprint for comparing texts: letters and digits form words, anything
// else ends one. "Prepare the budget" gives "prepa" and "budge".
std::set<std::string> word_keys(std::string_view text) {
  std::set<std::string> keys;
  std::u32string run;
  const auto flush = [&] {
    if (run.size() >= kKeyMinChars) {
      // Lowercasing with the full mapping can change the number of characters, so the key is cut
      // from the lowercased form.
      const std::string lower = text::lowercase_full_mapping(text::to_utf8(run));
      const std::u32string l = text::to_u32(lower);
      keys.insert(text::to_utf8(std::u32string_view(l).substr(0, kKeyChars)));
    }
    run.clear();
  };
  for (const char32_t c : text::to_u32(text)) {
    if (text::is_alphabetic(c) || text::is_numeric(c)) {
      run += c;
    } else {
      flush();
    }
  }
  // The last word has no separator after it and would be lost without this call.
  flush();
  return keys;
}

// "- [ ] Anna: send the draft" becomes the title "send the draft" with the owner Anna. Lines
// without a letter or digit, such as rules and blanks, are skipped, so an empty text gives no
// items.
std::vector<ActionItem> action_items(std::string_view text) {
  std::vector<ActionItem> items;
  for (std::string_view line : split_lines(text)) {
    line = text::trim(drop_leading(text::trim(line), U"-*•"));
    while (line.starts_with("[ ]")) line = text::trim(line.substr(3));
    if (!store::text_has_alnum(line)) continue;
    // The copy is needed because the view returned by drop_trailing_dots points into a temporary
    // that is gone after this statement.
    const std::string normalised(drop_trailing_dots(text::lowercase_full_mapping(line)));
    // Whole lines alone are compared here, not the openings in kNothingStarts, so a task that
    // begins with "No " is kept.
    if (std::ranges::find(kNothingWords, normalised) != kNothingWords.end()) continue;
    if (const auto colon = line.find(':'); colon != std::string_view::npos) {
      const std::string_view before = line.substr(0, colon);
      const std::string_view after = text::trim(line.substr(colon + 1));
      // With nothing after the colon, or with an unlikely owner before it, the whole line becomes
      // the title and the item has no owner.
      if (!after.empty() && may_be_owner(before)) {
        items.push_back({std::string(after), std::string(text::trim(before))});
        continue;
      }
    }
    items.push_back({std::string(line), std::nullopt});
  }
  return items;
}

// A section runs from its heading to the next one and is dropped when it has text and every line
// of it says there is nothing: "### Blockers" over "- None." goes, and one real bullet keeps the
// whole section. A heading without any text below it stays, as do lines before the first heading.
std::string remove_empty_sections(std::string_view notes) {
  const std::vector<std::string_view> lines = split_lines(notes);
  std::vector<std::string_view> kept;
  std::size_t i = 0;
  while (i < lines.size() && !is_heading(lines[i])) kept.push_back(lines[i++]);
  while (i < lines.size()) {
    std::size_t end = i + 1;
    while (end < lines.size() && !is_heading(lines[end])) ++end;
    std::size_t body = 0;
    bool all_nothing = true;
    for (std::size_t j = i + 1; j < end; ++j) {
      const std::string_view t = text::trim(drop_leading(text::trim(lines[j]), U"*•-"));
      // Held in a named string because n is a view into it.
      const std::string lower = text::lowercase_full_mapping(t);
      const std::string_view n = drop_trailing_dots(lower);
      if (text::is_blank(n)) continue;
      ++body;
      if (!is_nothing_line(n)) all_nothing = false;
    }
    if (!(body > 0 && all_nothing))
      for (std::size_t j = i; j < end; ++j) kept.push_back(lines[j]);
    i = end;
  }
  std::string out;
  for (std::size_t k = 0; k < kept.size(); ++k) {
    if (k) out += '\n';
    out += kept[k];
  }
  return std::string(text::trim(out));
}

// The views all point into stripped, which lives to the end of the function. Without the marker
// the whole answer is taken as notes and there are no items.
WrittenNotes read_answer(std::string_view answer) {
  const std::string stripped = store::strip_fence_lines(answer);
  const std::string_view whole = text::trim(stripped);
  std::string_view notes = whole;
  std::string_view actions;
  if (const auto at = whole.find(kActionsMarker); at != std::string_view::npos) {
    notes = whole.substr(0, at);
    actions = whole.substr(at + kActionsMarker.size());
  }
  notes = text::trim(notes);
  while (notes.ends_with("---")) notes = text::trim_end(notes.substr(0, notes.size() - 3));
  notes = text::trim(notes);
  return {remove_empty_sections(notes), action_items(actions)};
}

// A task stays when at least half of its keys occur in the meeting: of five keys, three found keep
// it and two drop it. A title without keys cannot be judged and stays. An unknown owner costs the
// item its owner, not its place in the list.
std::vector<ActionItem> grounded_items(std::vector<ActionItem> items, std::string_view meeting_text,
                                       std::span<const std::string> attendees) {
  const std::set<std::string> meeting_keys = word_keys(meeting_text);
  // Attendees widen the check on owners alone; an invitee's name does not help a task title to
  // count as found.
  std::set<std::string> people = meeting_keys;
  for (const std::string& a : attendees) people.merge(word_keys(a));
  std::vector<ActionItem> kept;
  for (ActionItem& item : items) {
    const std::set<std::string> keys = word_keys(item.title);
    const auto found = std::ranges::count_if(keys, [&](const std::string& k) { return meeting_keys.contains(k); });
    if (!keys.empty() && 2 * static_cast<std::size_t>(found) < keys.size()) {
      core::log::info(session::kSummaryLog, "summary: dropped a task not found in the meeting ({} words)", keys.size());
      continue;
    }
    if (item.owner) {
      const std::string owner = text::lowercase_full_mapping(text::trim(*item.owner));
      const bool self = std::ranges::find(kSelfOwners, owner) != kSelfOwners.end();
      const std::set<std::string> owner_keys = word_keys(*item.owner);
      // One matching key is enough, so a full name passes when just the surname or the first name
      // was heard.
      const bool known = std::ranges::any_of(owner_keys, [&](const std::string& k) { return people.contains(k); });
      if (!self && !known) {
        item.owner.reset();
        core::log::info(session::kSummaryLog, "summary: an owner nobody in the meeting is was left out");
      }
    }
    kept.push_back(std::move(item));
  }
  return kept;
}

// Pairs each mark with the turn it was set in. Marks are taken out before merge_turns, so they
// cannot break up a turn. The pointers in marks refer to the caller's segments, which must stay in
// place during the call.
std::vector<MarkedMoment> marked_moments(std::span<const store::Segment> segments) {
  std::vector<const store::Segment*> marks;
  std::vector<store::Segment> spoken;
  for (const store::Segment& s : segments) {
    if (s.speaker != lines::kMarkSpeaker) {
      spoken.push_back(s);
    } else if (s.text.size() > 2 && s.text.starts_with(kMarkFlag)) {
      marks.push_back(&s);
    }
  }
  const std::vector<store::Segment> turns = lines::merge_turns(spoken);
  std::ranges::stable_sort(marks, [](const store::Segment* a, const store::Segment* b) {
    // The id settles marks with the same start time, so the order does not depend on how the
    // segments came in.
    return a->start_ms != b->start_ms ? a->start_ms < b->start_ms : a->id < b->id;
  });
  std::vector<MarkedMoment> moments;
  for (const store::Segment* mark : marks) {
    const std::int64_t t = mark->start_ms;
    MarkedMoment m;
    m.start_ms = t;
    const std::string_view note = text::trim(std::string_view(mark->text).substr(kMarkFlag.size()));
    if (!note.empty()) m.note = std::string(note);
    const store::Segment* quoted = nullptr;
    for (const store::Segment& turn : turns)
      if (turn.start_ms <= t && t <= turn.end_ms) {
        quoted = &turn;
        break;
      }
    if (!quoted)
      for (const store::Segment& turn : turns)
        if (turn.end_ms <= t) quoted = &turn;
    if (quoted) m.quote = std::string(text::trim(quoted->text));
    moments.push_back(std::move(m));
  }
  return moments;
}

// Each block ends with a blank line and absent ones leave nothing behind, so the caller can append
// the material directly.
std::string notes_context(std::span<const std::string> attendees, std::optional<std::string_view> recorder_notes,
                          std::span<const MarkedMoment> moments, std::span<const std::string> terms) {
  std::string out;
  if (!attendees.empty()) out += fmt::format("Attendees: {}\n\n", join_texts(attendees, ", "));
  if (recorder_notes && !text::is_blank(*recorder_notes))
    out += fmt::format("The recorder's own notes (context; they may name people and decisions):\n{}\n\n", text::trim(*recorder_notes));
  if (!moments.empty()) {
    out += "Moments the person marked while recording — give them weight in the notes:\n";
    // The moments arrive sorted by time, so the ones beyond kMomentsGiven that are left out are
    // the latest.
    for (std::size_t i = 0; i < moments.size() && i < kMomentsGiven; ++i)
      out += fmt::format("- [{}] {}\n", lines::clock_time(moments[i].start_ms), moment_text(moments[i]));
    out += "\n";
  }
  if (!terms.empty()) out += fmt::format("Spell these exactly: {}\n\n", join_texts(terms, ", "));
  return out;
}

namespace {

// One shape for both kinds of input, so the steps after material_of need not ask which it is. The
// label heads the text in the request and, lowercased, names it in sentences.
struct Material {
  std::vector<std::string> lines;
  std::string system;
  std::string part_prompt;
  std::string label;
  bool transcript = false;
};

// The 64-bit start value matters: accumulate adds in the type of its initial value, and a plain 0
// would add in int.
std::uint64_t sum_of(const std::vector<std::uint64_t>& counts) { return std::accumulate(counts.begin(), counts.end(), std::uint64_t{0}); }

// The part notes merged until they fit the final request, or until no two neighbours fit one merge.
std::expected<std::vector<std::string>, std::string> merge_notes(const session::ModelAccess& access, const llm::LlmProvider& provider,
                                                                 const settings::Settings& llm, const std::optional<session::LocalContext>& local,
                                                                 std::vector<std::string> notes, std::uint64_t single_budget,
                                                                 const std::optional<std::string>& language,
                                                                 const std::vector<std::string>& languages) {
  const std::string merge_prompt = language_rule(kMergePrompt, language, languages);
  const auto merge_budget = VX_TRY(session::call_budget(access, local, merge_prompt, kPartCap, kPartAnswerTokens));
  while (true) {
    const auto counts = VX_TRY(session::count_units(access, local, notes));
    if (sum_of(counts) <= single_budget) return notes;
    const auto groups = session::group_by_budget(notes, counts, merge_budget);
    // Guards against an endless loop: each further round must leave fewer notes than before. When
    // nothing can be joined, the notes go back although they are still over single_budget.
    if (groups.size() >= notes.size()) return notes;
    core::log::info(session::kSummaryLog, "summary: merging notes on {} parts into {}", notes.size(), groups.size());
    std::vector<std::string> merged;
    for (std::size_t g = 0; g < groups.size(); ++g) {
      auto answer = VX_TRY(session::call_model(provider, llm, merge_prompt, with_language(join_texts(groups[g], "\n\n"), language), kPartAnswerTokens));
      // Numbers start again in each round, so they give the order of the merged notes and no
      // longer the parts of the original text.
      merged.push_back(fmt::format("Part {}:\n{}", g + 1, text::trim(answer)));
    }
    notes = std::move(merged);
  }
}

// Every stored line and the typed notes, as one text to tell the languages and the terms from.
std::string whole_text(const NotesInput& input) {
  // Takes the stored text without the times and speaker labels of transcript lines, so that
  // English labels do not count towards the language.
  std::string whole;
  for (const store::Segment& s : input.segments) {
    whole += s.text;
    whole += '\n';
  }
  whole += input.notes;
  return whole;
}

// What the notes are written from: the transcript when there is one, else the typed notes as a document.
Material material_of(const NotesInput& input, const std::vector<std::string>& transcript) {
  Material m;
  m.transcript = !transcript.empty();
  if (m.transcript) {
    m.lines = transcript;
    m.system = transcript_prompt(input.summary_template);
    m.part_prompt = std::string(kTranscriptPartPrompt);
    m.label = "Transcript";
  } else {
    // Here the typed notes are the material itself; with a transcript, write_notes passes them as
    // context instead.
    m.lines = session::content_lines(input.notes);
    m.system = document_prompt(input.summary_template);
    m.part_prompt = std::string(kDocumentPartPrompt);
    m.label = "Document";
  }
  return m;
}

// A material too long for one call: notes on each part, merged until they fit the final request.
std::expected<std::string, std::string> notes_on_parts(const session::ModelAccess& access, const llm::LlmProvider& provider,
                                                       const settings::Settings& llm, const std::optional<session::LocalContext>& local,
                                                       const Material& m, const std::vector<std::uint64_t>& units,
                                                       std::uint64_t single_budget, const std::string& part_prompt,
                                                       const std::optional<std::string>& language,
                                                       const std::vector<std::string>& languages) {
  const std::uint64_t total = sum_of(units);
  const auto part_budget = VX_TRY(session::call_budget(access, local, part_prompt, kPartCap, kPartAnswerTokens));
  // The counts in units belong to m.lines by position, so both must have the same length and
  // order. Lines are grouped whole.
  const auto groups = session::group_by_budget(m.lines, units, part_budget);
  const std::string lower_label = text::lowercase_full_mapping(m.label);
  core::log::info(session::kSummaryLog, "summary: {} {} units over the {} one call reads, in {} parts", lower_label, total, single_budget,
                  groups.size());
  std::vector<std::string> part_notes;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    // A part request has just its lines: attendees, marked moments and spellings reach the model
    // in the final call.
    const std::string user = with_language(fmt::format("Part {} of {}:\n{}", i + 1, groups.size(), join_texts(groups[i], "\n")), language);
    auto answer = VX_TRY(session::call_model(provider, llm, part_prompt, user, kPartAnswerTokens));
    part_notes.push_back(fmt::format("Part {}:\n{}", i + 1, text::trim(answer)));
  }
  auto merged = VX_TRY(merge_notes(access, provider, llm, local, std::move(part_notes), single_budget, language, languages));
  return fmt::format("The {} was too long to read at once. These are notes on each part, in order:\n\n{}", lower_label,
                     join_texts(merged, "\n\n"));
}

}  // namespace

// Everything that can be refused without a model call is checked first: the provider and model,
// then whether there is anything to write about. Language, terms and context are worked out from
// the whole text before it is split, so all requests of one summary agree on them.
std::expected<WrittenNotes, std::string> write_notes(const session::ModelAccess& access, const settings::Settings& settings,
                                                     const NotesInput& input) {
  const settings::Settings llm = session::notes_llm_settings(settings, access);
  if (auto refusal = access.resolve(llm.polish.provider, llm.polish.model)) return std::unexpected(*refusal);
  const llm::ProviderPtr provider = access.provider_for_id(llm.polish.provider);
  if (!provider) return std::unexpected(fmt::format("no AI provider called {}", llm.polish.provider));

  const std::vector<std::string> transcript = lines::transcript_lines(input.segments);
  // Unlike whole, this keeps the transcript lines as the model gets them. The typed notes are
  // added so that a task or an owner found just there also passes grounded_items.
  const std::string meeting_text = join_texts(transcript, "\n") + "\n" + std::string(input.notes);
  if (transcript.empty() && text::is_blank(input.notes)) return std::unexpected(std::string("nothing was said"));
  const std::string whole = whole_text(input);

  const Material m = material_of(input, transcript);
  const std::optional<std::string> language = lines::detect_language(whole);
  const std::vector<std::string> languages = text_languages(whole);
  const std::string system = language_rule(m.system, language, languages);
  const std::string part_prompt = language_rule(m.part_prompt, language, languages);
  const std::vector<MarkedMoment> moments = marked_moments(input.segments);
  const std::vector<std::string> terms = session::dictionary_terms_in(llm, whole);
  // For a document the notes are left out of the context, or they would be sent twice.
  const std::string context = notes_context(input.attendees, m.transcript ? std::optional<std::string_view>(input.notes) : std::nullopt,
                                            moments, terms);

  const auto local = VX_TRY(session::local_context(access, llm));
  const auto units = VX_TRY(session::count_units(access, local, m.lines));
  // Measured with the context included, because attendees, notes and moments take room from the
  // material in the same request.
  const auto single_budget = VX_TRY(session::call_budget(access, local, system + context, std::nullopt, kFinalAnswerTokens));

  std::string material;
  if (sum_of(units) <= single_budget) {
    material = fmt::format("{}:\n{}", m.label, join_texts(m.lines, "\n"));
  } else {
    material = VX_TRY(notes_on_parts(access, *provider, llm, local, m, units, single_budget, part_prompt, language, languages));
  }

  auto answer = VX_TRY(session::call_model(*provider, llm, system, with_language(context + material, language), kFinalAnswerTokens));
  WrittenNotes written = read_answer(answer);
  // Checked against the full meeting text and not the part notes, so a task that first appeared in
  // a part or merge answer has to pass as well.
  written.action_items = grounded_items(std::move(written.action_items), meeting_text, input.attendees);
  return written;
}

}  // namespace vorbellix::meeting::notes
