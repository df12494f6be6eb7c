#pragma once
// Command mode and assistant requests: two dictations that do not insert what was said. In
// command mode the spoken words are an instruction for the selected text (or the last dictation's
// text), which a language model applies; the result replaces the selection. In an assistant
// request the words are a question about the user's meetings, answered from the meeting notes and
// inserted at the cursor. Both end the dictation themselves, quietly, whatever the outcome.
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dictionary/prompt_terms.hpp"
#include "pipeline/last_dictation.hpp"
#include "selection/services.hpp"

namespace vorbellix::selection {

// The model's instructions for command mode and for an assistant request.
std::string_view command_mode_system_text();
std::string_view assistant_system_text();

// The command-mode system text with the dictionary's terms (at most 50, most used first by the
// ranking when one is given).
std::string command_mode_system(const std::vector<std::string>& prompt_terms, const dictionary::TermRanking* ranking);
// The instruction and the passage in their tags, each unable to close a tag of the template.
std::string command_mode_user_text(std::string_view instruction, std::string_view passage);
// The answer without the meeting ids in it (with the white space before and their parentheses).
std::string strip_meeting_ids(std::string_view answer);

// The dictation worker's job for the command-mode shortcut: from idle, notes the selection (or the
// newest history row's text) as the target and starts a dictation. While the held shortcut hides the
// front window's focus and there is no history text, the target is left empty for the finishing.
void start_command_mode(const Services& svc);

// The finishing task's command-mode branch. A target that is not a selection gives way to the
// selection the front window shows once the shortcut let go; with neither there is nothing to edit.
void run_command_mode(const Services& svc, const std::string& instruction, const pipeline::CommandTarget& pending);

// The meeting notes an assistant request reads: the user turn for the model (the current date,
// the language rule and the meetings, each within its share of `budget`), from at most
// `max_meetings` meetings (0: every relevant one); none when there are no meetings; or the
// meetings database's error text.
using MeetingPrompt = std::function<std::expected<std::optional<std::string>, std::string>(
    const std::string& request, const std::optional<std::string>& language, std::size_t max_meetings,
    std::size_t budget)>;

// The finishing task's assistant branch.
void run_assistant_request(const Services& svc, const std::string& request, const std::optional<std::string>& language,
                           const MeetingPrompt& meetings);

}  // namespace vorbellix::selection
