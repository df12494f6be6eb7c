#pragma once
// The fixed English texts of the notetaker's model requests: the eight summary outlines and the
// notes rules they are set into, the prompts of parts, merges, titles and voice naming, and the
// paragraph that sets the answer language from the languages found in the meeting's text.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::meeting::notes {

enum class SummaryTemplate { Notes, Status, OneOnOne, Interview, Lecture, Customer, Brainstorm, Memo };

struct TemplateRow {
  SummaryTemplate value;
  std::string_view id;
  std::string_view outline;
};
extern const std::array<TemplateRow, 8> kTemplates;

// Exact, case-sensitive; none and any other text give Notes.
SummaryTemplate template_from_id(std::optional<std::string_view> id);
std::string_view template_id(SummaryTemplate t);

std::string notes_rules(SummaryTemplate t);
std::string transcript_prompt(SummaryTemplate t);
std::string document_prompt(SummaryTemplate t);

extern const std::string_view kTranscriptPartPrompt;
extern const std::string_view kDocumentPartPrompt;
extern const std::string_view kMergePrompt;
extern const std::string_view kTitlePrompt;
extern const std::string_view kNamingPrompt;
extern const std::string_view kInviteeRule;

// The languages of a text, main language first: empty, or two or more names.
std::vector<std::string> text_languages(std::string_view text);
// The prompt, a blank line and the paragraph naming the answer language.
std::string language_rule(std::string_view prompt, const std::optional<std::string>& main_language,
                          const std::vector<std::string>& languages);
// The paragraph for a text in two or more languages (the list's first is the main one).
std::string mixed_language_rule(const std::vector<std::string>& languages);

}  // namespace vorbellix::meeting::notes
