// The meeting's questions: the pending slot, the deadlines, the answers and the language watch.
#include "meeting/session/prompt.hpp"

#include <algorithm>
#include <array>
#include <atomic>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/timer.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::session::prompt {

namespace {

// The first id is 1; ids only grow for the life of the process.
std::atomic<std::uint64_t> next_prompt_id{1};

// Codes are compared whole, so "pt-BR" is not covered by "pt". Raise the 44 along with the list:
// too large a number pads it with empty codes.
constexpr std::array<std::string_view, 44> kUnprompted{
    "en", "es", "fr", "de", "pt", "it", "nl", "ru", "pl", "sv", "da", "cs", "zh", "ja", "ko", "hi", "mr", "bn", "ur", "ar", "tr", "uk",
    "no", "fi", "sk", "ro", "hu", "el", "bg", "ca", "gl", "id", "ms", "vi", "th", "he", "hr", "sr", "sl", "lt", "lv", "et", "be", "kk"};

// ask_prompt starts a timer by this test alone; a new kind's deadline_ms field starts nothing
// until the kind is named here.
bool has_deadline(const PromptKind& kind) {
  return std::holds_alternative<StillGoing>(kind) || std::holds_alternative<StillTakingNotes>(kind);
}

}  // namespace

// The last branch takes whatever kind is left, so a kind added to the variant needs its own branch
// here and in kind_log_text.
core::json::OrderedJson prompt_json(const MeetingPrompt& p) {
  core::json::OrderedJson j = core::json::OrderedJson::object();
  j["id"] = p.id;
  j["meeting_id"] = p.meeting_id;
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, EndingSoon>) {
          j["kind"] = "ending_soon";
          j["minutes_left"] = k.minutes_left;
        } else if constexpr (std::is_same_v<K, StillGoing>) {
          j["kind"] = "still_going";
          j["deadline_ms"] = k.deadline_ms;
        } else if constexpr (std::is_same_v<K, StillTakingNotes>) {
          j["kind"] = "still_taking_notes";
          j["hours"] = k.hours;
          j["deadline_ms"] = k.deadline_ms;
        } else {
          j["kind"] = "language";
          j["language"] = k.language;
        }
      },
      p.kind);
  return j;
}

std::string kind_log_text(const PromptKind& kind) {
  return std::visit(
      [](const auto& k) -> std::string {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, EndingSoon>) return fmt::format("EndingSoon {{ minutes_left: {} }}", k.minutes_left);
        else if constexpr (std::is_same_v<K, StillGoing>) return fmt::format("StillGoing {{ deadline_ms: {} }}", k.deadline_ms);
        else if constexpr (std::is_same_v<K, StillTakingNotes>)
          return fmt::format("StillTakingNotes {{ hours: {}, deadline_ms: {} }}", k.hours, k.deadline_ms);
        else return fmt::format("Language {{ language: \"{}\" }}", k.language);
      },
      kind);
}

void emit_prompt(vorbellix::platform::Shell& app, const std::optional<MeetingPrompt>& prompt) {
  app.emit("meeting://prompt", prompt ? prompt_json(*prompt) : core::json::OrderedJson(nullptr));
}

// The slot is filled before the pages hear of the question, so an answer that comes straight back
// finds it. Its lock is released before the event and the bar card.
void ask_prompt(vorbellix::platform::Shell& app, MeetingState& meetings, std::string_view meeting_id, PromptKind kind) {
  // Relaxed order is enough, since only the number's uniqueness matters.
  MeetingPrompt p{next_prompt_id.fetch_add(1, std::memory_order_relaxed), std::string(meeting_id), std::move(kind)};
  core::log::info(kPromptLog, "meeting {}: asking {}", p.meeting_id, kind_log_text(p.kind));
  {
    // A prompt that was pending goes without an event of its own.
    auto g = meetings.pending_prompt.lock_ignoring_poison();
    *g = p;
  }
  emit_prompt(app, p);
  if (const auto svc = session::services(meetings)) svc->effects->open_bar_card(app);
  if (!has_deadline(p.kind)) return;
  // An answer does not cancel this wait; prompt_deadline sees by the id that nothing is left to
  // do. app and meetings are held by reference and must outlive it.
  meetings.timer->after(std::chrono::milliseconds(kDeadlineMs),
                        [&app, &meetings, p = std::move(p)] { prompt_deadline(app, meetings, p); });
}

void prompt_deadline(vorbellix::platform::Shell& app, MeetingState& meetings, const MeetingPrompt& prompt) {
  if (!take_pending_prompt(meetings, prompt.id)) return;  // answered, or replaced by a newer one
  emit_prompt(app, std::nullopt);
  // An unanswered still-taking-notes question just disappears and the recording goes on.
  if (!std::holds_alternative<StillGoing>(prompt.kind)) return;
  core::log::info(kPromptLog, "meeting {}: no answer, ending the quiet recording", prompt.meeting_id);
  (void)session::stop_active_meeting(meetings, record::StopReason::Silence);
}

std::optional<MeetingPrompt> take_pending_prompt(MeetingState& meetings, std::uint64_t id) {
  auto g = meetings.pending_prompt.lock();
  // Comparing and emptying share one lock, so when an answer and the deadline race, just one gets
  // the prompt. With question 7 pending, the deadline of question 6 leaves 7 in place.
  if (!g || !**g || (**g)->id != id) return std::nullopt;
  return std::exchange(**g, std::nullopt);
}

std::optional<MeetingPrompt> pending_prompt(MeetingState& meetings) {
  auto g = meetings.pending_prompt.lock();
  if (!g) return std::nullopt;
  return **g;
}

void clear_meeting_prompt(vorbellix::platform::Shell& app, MeetingState& meetings, std::string_view meeting_id) {
  bool took = false;
  {
    auto g = meetings.pending_prompt.lock();
    if (g && **g && (**g)->meeting_id == meeting_id) {
      **g = std::nullopt;
      took = true;
    }
  }
  // The pages are told only when something was removed, since a null event would also hide another
  // meeting's question.
  if (took) emit_prompt(app, std::nullopt);
}

std::expected<void, std::string> answer_prompt(vorbellix::platform::Shell& app, MeetingState& meetings, std::uint64_t id,
                                               std::string_view choice) {
  const auto taken = take_pending_prompt(meetings, id);
  if (!taken) return std::unexpected(std::string("that question was already answered"));
  emit_prompt(app, std::nullopt);
  // The answer reaches whichever meeting records, and only while it still does.
  auto on_running = [&](auto&& act) {
    // The lock is held while act runs, so the session can't be swapped between check and change.
    // With nothing recording, the answer has no effect and still succeeds. Stopping stays outside
    // this helper because stop_active_meeting takes the same lock.
    auto g = meetings.session.lock();
    if (g && (*g)->running && (*g)->running->control) act(*(*g)->running->control);
  };
  if (choice == "keep") {
    on_running([](record::CaptureControl& c) { c.activity.store(true, std::memory_order_release); });
  } else if (choice == "extend") {
    // Adds to earlier grants: kExtendMs is 30 minutes, so two such answers make 3,600,000 ms.
    on_running([](record::CaptureControl& c) { c.extension_ms.fetch_add(kExtendMs, std::memory_order_acq_rel); });
  } else if (choice == "stop") {
    (void)session::stop_active_meeting(meetings, record::StopReason::User);
  } else if (choice != "dismiss") {
    return std::unexpected(fmt::format("unknown answer {}", choice));
  }
  core::log::info(kPromptLog, "meeting {}: answered {}", taken->meeting_id, choice);
  return {};
}

bool is_unprompted_language(std::string_view code) {
  return std::find(kUnprompted.begin(), kUnprompted.end(), code) != kUnprompted.end();
}

std::optional<std::string> LanguageWatch::observe(const std::optional<std::string>& language, std::string_view text) {
  if (!language) return std::nullopt;
  std::lock_guard l(m_);
  // Short lines never enter the window, so a run of one-word replies can't make a language stand
  // out.
  if (text::count_spaced_pieces(text) < 3) return std::nullopt;
  if (recent_.size() >= 6) recent_.erase(recent_.begin());
  recent_.push_back(*language);
  // The check follows the push because lines in expected or already asked languages must still
  // push older ones out of the window.
  if (is_unprompted_language(*language) || std::find(asked_.begin(), asked_.end(), *language) != asked_.end()) return std::nullopt;
  const auto n = static_cast<std::size_t>(std::count(recent_.begin(), recent_.end(), *language));
  // With eo, en, eo, en, eo in the window, n is 3 of 5 and 6 >= 5, so eo is asked about. At six
  // entries three are exactly half, so the second test matters only if the window grows.
  if (n >= 3 && 2 * n >= recent_.size()) {
    // Remembered before returning, so this watch asks about a language once, whatever the answer.
    asked_.push_back(*language);
    return *language;
  }
  return std::nullopt;
}

}  // namespace vorbellix::meeting::session::prompt
