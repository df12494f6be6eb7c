/*
 * Holds the meeting-notes settings as one plain struct, together with its JSON reader and writer.
 * The member initialisers double as the values the reader uses for absent keys, so they are part
 * of how stored documents are understood.
 */
#pragma once
// The "notetaker" section: meeting notes, calendars, exports and live translation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "settings/json_types.hpp"

namespace vorbellix::settings {

inline constexpr std::string_view kDefaultConsentMessage =
    "Hi everyone \u2014 I'm taking notes of this meeting with a transcription app so I can stay present. "
    "Let me know if you'd rather I didn't.";

// Changing an initialiser changes the meaning of any document that lacks that key.
struct Notetaker {
  bool capture_system_audio = true;
  bool detect_calls = true;
  bool stop_when_call_ends = true;
  std::uint32_t max_minutes = 120;
  std::uint32_t silence_minutes = 10;
  bool calendar = false;
  std::optional<std::uint32_t> remind_seconds = 60u;  // none turns reminders off
  bool auto_summary = true;
  bool keep_audio = false;
  // Starts with no value, unlike remind_seconds, so nothing expires by age until a number is set.
  std::optional<std::uint32_t> retention_days;  // none keeps every meeting
  std::string consent_message = std::string(kDefaultConsentMessage);
  std::optional<std::string> summary_provider;
  std::optional<std::string> summary_model;
  std::optional<std::string> assistant_provider;
  std::optional<std::string> assistant_model;
  bool speaker_names = true;
  bool separate_voices = true;
  bool refine_transcript = true;
  bool consent_chat = false;
  std::optional<std::string> gmail_client_id;
  std::vector<std::string> google_calendars;
  std::vector<std::string> outlook_calendars;
  std::vector<std::string> hidden_calendars;
  std::optional<std::string> summary_template;
  std::optional<std::string> export_format;
  std::optional<std::string> export_content;
  bool export_timestamps = true;
  bool export_speakers = true;
  std::optional<std::string> live_translation_target;
  std::string live_translation_engine = "auto";

  // Compares every member, so a member added later takes part without further work.
  bool operator==(const Notetaker&) const = default;
};

// Absent keys are no error; failure comes back in the result, which must not be ignored.
[[nodiscard]] De<Notetaker> read_notetaker(const Json& v);
OrderedJson write_json(const Notetaker& n);

}  // namespace vorbellix::settings
