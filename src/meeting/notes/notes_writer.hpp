#pragma once
// The notes writer: one meeting's Markdown notes and action items from the notetaker's model, in
// one request when the material fits, else part by part with merges of the part notes; then the
// answer is read by its contract (notes, "===ACTIONS===", one item per line), empty sections are
// removed, and items and owners that the meeting does not bear out are dropped.
//
// Requests run one after another on the calling task thread; nothing is stored here.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "meeting/notes/notes_prompts.hpp"
#include "meeting/session/model_calls.hpp"
#include "meeting/store/rows.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::notes {

struct ActionItem {
  std::string title;
  std::optional<std::string> owner;
  bool operator==(const ActionItem&) const = default;
};

struct WrittenNotes {
  std::string summary;
  std::vector<ActionItem> action_items;
  bool operator==(const WrittenNotes&) const = default;
};

struct MarkedMoment {
  std::optional<std::string> note;
  std::optional<std::string> quote;
  std::int64_t start_ms = 0;
  bool operator==(const MarkedMoment&) const = default;
};

inline constexpr std::string_view kActionsMarker = "===ACTIONS===";
inline constexpr std::uint32_t kFinalAnswerTokens = 1400;
inline constexpr std::uint32_t kPartAnswerTokens = 700;
inline constexpr std::uint64_t kPartCap = 32'768;
inline constexpr std::size_t kMomentsGiven = 12;
inline constexpr std::size_t kQuoteChars = 160;

struct NotesInput {
  std::span<const store::Segment> segments;  // in time order
  std::string_view notes;
  std::span<const std::string> attendees;
  SummaryTemplate summary_template = SummaryTemplate::Notes;
};

[[nodiscard]] std::expected<WrittenNotes, std::string> write_notes(const session::ModelAccess& access, const settings::Settings& settings,
                                                                   const NotesInput& input);

// The marks of the meeting with the words being said at each, in time order.
std::vector<MarkedMoment> marked_moments(std::span<const store::Segment> segments);
// The first five characters, lower-cased, of every run of four or more letters or digits.
std::set<std::string> word_keys(std::string_view text);
// The action items of the text after the marker, one per usable line.
std::vector<ActionItem> action_items(std::string_view text);
// The notes part of an answer with its sections that only say there is nothing removed.
std::string remove_empty_sections(std::string_view notes);
// The answer read by its contract (before the items are checked against the meeting).
WrittenNotes read_answer(std::string_view answer);
// The items whose words occur in the meeting, each owner kept only when the meeting or an attendee
// names them.
std::vector<ActionItem> grounded_items(std::vector<ActionItem> items, std::string_view meeting_text,
                                       std::span<const std::string> attendees);
// The context block of the final request.
std::string notes_context(std::span<const std::string> attendees, std::optional<std::string_view> recorder_notes,
                          std::span<const MarkedMoment> moments, std::span<const std::string> terms);

}  // namespace vorbellix::meeting::notes
