/*
 * Drives the notes writer from input to finished notes against a scripted provider, then checks
 * the parsing helpers on their own. A Writer queues answers, runs write_notes, and the test reads
 * back the recorded requests in order. Long input goes through part requests, merges if the part
 * notes are still too long, and one final request. The answer is split into a summary and action
 * items, and items and owners are checked against the meeting's words. Requests pile up in a
 * Writer's script, so tests that count them use a fresh Writer for each case.
 */
#include "meeting/notes/notes_writer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "meeting/notes/notes_fakes.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::testing {
namespace notes_writer_test {

using namespace notes;
using store::Segment;

// Joins with single spaces and adds none at the end, so the text counts as exactly n words; the
// budget tests depend on that.
std::string words(std::size_t n, std::string_view word = "alpha") {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += word;
  }
  return out;
}

Segment line(std::string speaker, std::int64_t start, std::int64_t end, std::string text, std::int64_t id = 0) {
  Segment s;
  s.id = id;
  s.meeting_id = "m";
  s.source = store::SegmentSource::System;
  s.speaker = std::move(speaker);
  s.start_ms = start;
  s.end_ms = end;
  s.text = std::move(text);
  return s;
}

// Names a remote provider so that requests go through provider_for_id to the recording fake; the
// "openai" set here is also the name expected in the unknown-provider error.
settings::Settings remote() {
  settings::Settings s = settings::default_settings();
  s.polish.provider = "openai";
  s.polish.model = "gpt-test";
  return s;
}

// The script is shared with the provider built by `access`, so answers queued before run() are
// used and its requests can be read afterwards. A test may replace a function in `access` before
// run() to force a failure.
struct Writer {
  std::shared_ptr<ProviderScript> script = std::make_shared<ProviderScript>();
  session::ModelAccess access = fake_access(script);
  std::expected<notes::WrittenNotes, std::string> run(const std::vector<Segment>& segments, std::string_view notes,
                                               const std::vector<std::string>& attendees = {},
                                               SummaryTemplate t = SummaryTemplate::Notes, settings::Settings s = remote()) {
    return write_notes(access, s, NotesInput{segments, notes, attendees, t});
  }
};

TEST(NotesWriter, DocumentModeAndNothingSaid) {
  Writer w;
  // Notes of nothing but whitespace count as empty, and the call ends before a request is made.
  EXPECT_EQ(w.run({}, "  \n "), std::unexpected(std::string("nothing was said")));
  EXPECT_TRUE(w.script->seen().empty());
  w.script->answers.push_back(std::string("### Overview\nA brief.\n===ACTIONS===\n- Ship the brief"));
  const auto notes = w.run({}, "Minutes\n\n  ship the brief  \n");
  ASSERT_TRUE(notes) << notes.error();
  EXPECT_EQ(notes->summary, "### Overview\nA brief.");
  EXPECT_EQ(notes->action_items, (std::vector<notes::ActionItem>{{"Ship the brief", std::nullopt}}));
  const auto req = w.script->seen().at(0);
  EXPECT_TRUE(req.system.starts_with(notes::document_prompt(notes::SummaryTemplate::Notes)));
  // Without segments the notes themselves are the document: blank lines and indentation are
  // dropped, and they are not repeated as the recorder's own notes.
  EXPECT_TRUE(req.user.starts_with("Document:\nMinutes\nship the brief"));
  EXPECT_EQ(req.user.find("recorder's own notes"), std::string::npos);
  EXPECT_EQ(req.max_tokens, 1400u);
}

TEST(NotesWriter, TranscriptModeContextAndLanguage) {
  Writer w;
  std::vector<Segment> segs = {line("Anna", 0, 4000, "Wir haben das Budget und die Planung für das Team besprochen, ist das gut?", 1)};
  // Thirteen marks between 1000 and 1012 ms, all shown as [00:01]. Only the first twelve, "Punkt
  // 0" to "Punkt 11", may reach the prompt.
  for (int i = 0; i < 13; ++i) segs.push_back(line("Vorbellix", 1000 + i, 1000 + i, "\u2691 Punkt " + std::to_string(i), 10 + i));
  settings::Settings s = remote();
  s.dictionary.terms = {{"Budget", {}}};
  w.script->answers.push_back(std::string("### Überblick\nGut."));
  ASSERT_TRUE(w.run(segs, "Meine Notizen", {"anna@example.com"}, notes::SummaryTemplate::Memo, s));
  const auto req = w.script->seen().at(0);
  EXPECT_TRUE(req.system.starts_with(notes::transcript_prompt(notes::SummaryTemplate::Memo)));
  EXPECT_NE(req.system.find("\n\nWrite everything in German"), std::string::npos);
  // The order is fixed: attendees, own notes, marked moments, spellings, transcript, then the
  // language reminder as the very last line. The first mark quotes Anna because 1000 ms lies
  // within her 0 to 4000 ms.
  EXPECT_TRUE(req.user.starts_with("Attendees: anna@example.com\n\nThe recorder's own notes (context; they may name people and "
                                   "decisions):\nMeine Notizen\n\nMoments the person marked while recording — give them weight in "
                                   "the notes:\n- [00:01] \"Punkt 0\" — Wir haben"));
  EXPECT_NE(req.user.find("- [00:01] \"Punkt 11\""), std::string::npos);
  EXPECT_EQ(req.user.find("Punkt 12"), std::string::npos);
  EXPECT_NE(req.user.find("\nSpell these exactly: Budget\n\nTranscript:\n[00:00] Anna: Wir haben"), std::string::npos);
  EXPECT_TRUE(req.user.ends_with("\n\nWrite the notes in German."));
}

TEST(NotesWriter, ExactBudgetIsOneRequestAndOneMoreWordMakesParts) {
  Writer w;
  std::string fourteen;
  // 14 lines of 1000 words make 14,000 words, which still fit one request. Adding "omega" makes
  // 14,001, and as the split falls between lines, that word becomes a part of its own.
  for (int i = 0; i < 14; ++i) fourteen += words(1000) + "\n";
  ASSERT_TRUE(w.run({}, fourteen));
  EXPECT_EQ(w.script->seen().size(), 1u);

  Writer parts;
  ASSERT_TRUE(parts.run({}, fourteen + "omega"));
  const auto reqs = parts.script->seen();
  // Two part requests and the final one. A part may answer with 700 tokens, half of the 1400 the
  // final notes get.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_TRUE(reqs[0].system.starts_with(std::string(notes::kDocumentPartPrompt)));
  EXPECT_TRUE(reqs[0].user.starts_with("Part 1 of 2:\nalpha"));
  EXPECT_EQ(reqs[1].user, "Part 2 of 2:\nomega");
  EXPECT_EQ(reqs[0].max_tokens, 700u);
  // The script has no queued answers, so each part is answered with the fallback marker, which is
  // carried into the final request as that part's notes.
  EXPECT_TRUE(reqs[2].user.starts_with("The document was too long to read at once. These are notes on each part, in order:\n\n"
                                       "Part 1:\n===ACTIONS===\n\nPart 2:\n"));
}

TEST(NotesWriter, PartNotesMergeUntilTheyFit) {
  Writer w;
  // The fake calls this while it holds the script's mutex, so the function must not call seen() or
  // release(), which lock the same mutex.
  w.script->answer_for = [](const llm::CompletionRequest& r) -> llm::LlmResult<std::string> {
    // Only part requests say "Part 1 of 3"; a merge request starts with "Part 1:", so the test for
    // " of " keeps the two apart.
    if (r.user.starts_with("Part ") && r.user.find(" of ") != std::string::npos && r.system.starts_with("You take notes")) return words(5000, "beta");
    if (r.system.starts_with(std::string(notes::kMergePrompt))) return std::string("- merged");
    return std::string("### Overview\nDone.");
  };
  // Two lines of 10,000 words exceed the 14,000 that fit, so each line becomes a part. Their notes
  // come to 3 x 5000 = 15,000 words, still too many, which is what starts the merging.
  const std::string doc = words(10000) + "\n" + words(10000) + "\n" + words(10000);
  ASSERT_TRUE(w.run({}, doc));
  const auto reqs = w.script->seen();
  // Three parts, two merges (two notes fit one merge, the third alone), one final request.
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_TRUE(reqs[3].system.starts_with(std::string(notes::kMergePrompt)));
  EXPECT_TRUE(reqs[3].user.starts_with("Part 1:\nbeta"));
  EXPECT_NE(reqs[3].user.find("\n\nPart 2:\nbeta"), std::string::npos);
  EXPECT_TRUE(reqs[4].user.starts_with("Part 3:\nbeta"));
  // Merged notes are numbered afresh: the merge of part 3 alone appears here as part 2.
  EXPECT_TRUE(reqs[5].user.ends_with("Part 1:\n- merged\n\nPart 2:\n- merged"));

  // Notes of which no two fit one merge go to the final request as they are.
  Writer big;
  // Two notes of 8000 words make 16,000, so no merge could join them. Merging one note at a time
  // would bring nothing together, hence two part requests and the final one, with no merge
  // between.
  big.script->answer_for = [](const llm::CompletionRequest& r) -> llm::LlmResult<std::string> {
    if (r.system.starts_with("You take notes")) return words(8000, "gamma");
    return std::string("fine");
  };
  ASSERT_TRUE(big.run({}, words(10000) + "\n" + words(10000)));
  const auto big_reqs = big.script->seen();
  ASSERT_EQ(big_reqs.size(), 3u);
  EXPECT_NE(big_reqs[2].user.find("Part 2:\ngamma"), std::string::npos);
}

TEST(NotesWriter, AFailedRequestEndsTheCall) {
  Writer w;
  // The provider's message comes back with its kind in front, "provider error: boom", and no notes
  // are returned.
  w.script->answers.push_back(std::unexpected(llm::LlmError::provider("boom")));
  EXPECT_EQ(w.run({line("A", 0, 1000, "hello")}, ""), std::unexpected(std::string("provider error: boom")));
  Writer refused;
  // A string from resolve is a refusal shown as it stands; std::nullopt, as in the fake, lets the
  // call go on.
  refused.access.resolve = [](std::string_view, std::string_view) { return std::optional<std::string>("No model is chosen — pick one in Settings"); };
  EXPECT_EQ(refused.run({line("A", 0, 1000, "hello")}, ""), std::unexpected(std::string("No model is chosen — pick one in Settings")));
  Writer unknown;
  unknown.access.provider_for_id = [](std::string_view) { return llm::ProviderPtr(); };
  EXPECT_EQ(unknown.run({line("A", 0, 1000, "hello")}, ""), std::unexpected(std::string("no AI provider called openai")));
}

TEST(NotesAnswer, SectionsMarkerAndFences) {
  struct Row {
    std::string name;
    std::string answer;
    std::string summary;
    std::size_t items;
  };
  // A section whose lines all say "nothing", also in Russian or German, goes with its heading,
  // unless that would leave the summary empty. A heading with no lines under it is not such a
  // section and stays. Items are read only after the marker, so a checkbox in the summary is not
  // one.
  const std::vector<Row> rows = {
      {"empty sections go", "### Decisions\n- None.\n### Next steps\n- Call the vendor\n===ACTIONS===\n", "### Next steps\n- Call the vendor", 0},
      {"nothing alone stays", "### Decisions\n- Nothing.", "### Decisions\n- Nothing.", 0},
      {"several nothing lines", "Intro\n### Risks\n* нет\n• No risks.\n\n### Ideas\n- keine Ideen", "Intro", 0},
      {"heading without body stays", "### Empty\n### Other\nn/a", "### Empty", 0},
      {"no marker", "### Overview\nAll text\n- [ ] not an item", "### Overview\nAll text\n- [ ] not an item", 0},
      {"fences and rulers", "```markdown\n### Overview\nDone.\n---\n---\n```\n===ACTIONS===\n- Ship it", "### Overview\nDone.", 1},
  };
  for (const auto& r : rows) {
    const notes::WrittenNotes n = read_answer(r.answer);
    EXPECT_EQ(n.summary, r.summary) << r.name;
    EXPECT_EQ(n.action_items.size(), r.items) << r.name;
  }
}

TEST(NotesAnswer, ActionLines) {
  // Text before a colon becomes the owner only when it passes for a name: "Anna" and "Speaker 2"
  // do, "Q3 planning" and phrases of four or more words do not, and then the whole line stays the
  // task. With nothing after the colon, "Anna:" is kept as the task so that the line is not lost.
  const std::vector<std::pair<std::string, std::vector<notes::ActionItem>>> rows = {
      {"- [ ] Anna: send the deck", {{"send the deck", "Anna"}}},
      {"- [ ]  [ ] Anna: send the deck", {{"send the deck", "Anna"}}},
      {"-  Anna: send", {{"send", "Anna"}}},
      {"- Q3 planning: book the room", {{"Q3 planning: book the room", std::nullopt}}},
      {"- Speaker 2: book the room", {{"book the room", "Speaker 2"}}},
      {"- None.", {}},
      {"* нет", {}},
      {"- ---", {}},
      {"- Anna:   ", {{"Anna:", std::nullopt}}},
      {"- one two three four: the task", {{"one two three four: the task", std::nullopt}}},
      {"- Someone with a very long name here: task", {{"Someone with a very long name here: task", std::nullopt}}},
      {"\r\n- A: b\r\n• c\r\n", {{"b", "A"}, {"c", std::nullopt}}},
  };
  for (const auto& [text, items] : rows) EXPECT_EQ(notes::action_items(text), items) << text;
}

TEST(NotesAnswer, ItemsAndOwnersMustBeInTheMeeting) {
  // Keys are lower-case and cut to five letters, so "Budget" and "budgets" both give "budge"; "Q3"
  // and "the" are too short to give one.
  EXPECT_EQ(notes::word_keys("Budget budgets Q3 the"), (std::set<std::string>{"budge"}));
  EXPECT_EQ(notes::word_keys("Book the Lisbon venue"), (std::set<std::string>{"book", "lisbo", "venue"}));
  const std::vector<notes::ActionItem> items = {{"Book the Lisbon venue", std::nullopt}, {"Ask Al", "Marta"}, {"Order pizza", "You"},
                                         {"Call Lisbon office", "Marta"}};
  // The Lisbon item stays because two of its three keys, "book" and "venue", occur in the text.
  // "Order pizza" and "Call Lisbon office" share no key and go. "Ask Al" has no keys to check and
  // stays, but loses Marta, who is named nowhere.
  const auto kept = notes::grounded_items(items, "[00:01] Anna: we book a venue\nnotes", {});
  EXPECT_EQ(kept, (std::vector<ActionItem>{{"Book the Lisbon venue", std::nullopt}, {"Ask Al", std::nullopt}}));
  // An attendee's address is enough to confirm an owner the text never names.
  const auto with_marta = grounded_items({{"Ask Al", "Marta"}}, "nothing", std::vector<std::string>{"marta@example.com"});
  EXPECT_EQ(with_marta, (std::vector<ActionItem>{{"Ask Al", "Marta"}}));
  // "You" stands for the person recording and is kept even with no text and no attendees.
  EXPECT_EQ(grounded_items({{"Ask Al", "You"}}, "", {}), (std::vector<ActionItem>{{"Ask Al", "You"}}));
}

TEST(NotesAnswer, MarkedMoments) {
  std::vector<Segment> segs = {line("A", 0, 5000, " first words ", 1), line("A", 10000, 12000, "later", 2),
                               line("Vorbellix", 20000, 20000, "\u2691", 3), line("Vorbellix", 3000, 3000, "\u2691 look here ", 4),
                               line("Vorbellix", 8000, 8000, "not a mark", 5)};
  // Moments come out in time order although the mark at 20000 ms was listed first. The mark at
  // 3000 ms quotes the line being spoken then; the one at 20000 ms falls after all speech and
  // quotes the last line before it. A line without the flag sign is no mark.
  const auto moments = notes::marked_moments(segs);
  ASSERT_EQ(moments.size(), 2u);
  EXPECT_EQ(moments[0], (notes::MarkedMoment{"look here", "first words", 3000}));
  EXPECT_EQ(moments[1], (notes::MarkedMoment{std::nullopt, "later", 20000}));
  const std::string long_quote(161, 'q');
  // A quote of 161 characters is cut to 160 and gets an ellipsis. Hours appear only when needed:
  // 3,600,000 ms gives 1:00:00, 65,000 ms gives 01:05. A mark with neither note nor quote still
  // keeps its time.
  const std::vector<notes::MarkedMoment> m = {{std::nullopt, long_quote, 3'600'000}, {"n", std::nullopt, 65'000}, {std::nullopt, std::nullopt, 0}};
  EXPECT_EQ(notes::notes_context({}, std::nullopt, m, {}),
            "Moments the person marked while recording — give them weight in the notes:\n- [1:00:00] " + std::string(160, 'q') +
                "…\n- [01:05] \"n\"\n- [00:00] \n\n");
}

}  // namespace notes_writer_test
}  // namespace vorbellix::meeting::testing
