#pragma once
// People's names as the notetaker meets them (invitees, names heard in the transcript, voice
// labels, call-window names): matching a name against a list, the one invitee a heard name stands
// for, display names of attendee texts, numbered voice labels and the speaker of a prompt line.
// Pure functions.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "meeting/store/rows.hpp"

namespace vorbellix::meeting::lines {

// A voice label and the name that replaces it.
struct SpeakerRename {
  std::string label;
  std::string name;
  bool operator==(const SpeakerRename&) const = default;
};

// The first character of the word (empty for an empty word).
std::string first_letter(std::string_view word);
// The white-space pieces, each without leading and trailing characters that are neither letters
// nor digits, lower-cased; empty pieces dropped.
std::vector<std::string> name_words(std::string_view text);
// A lower-case key that spellings of one name often share: Kathy, Cathy and Kathie give kathi.
std::string sound_key(std::string_view word);
// Whether the name is one of the list: word by word (an initial matching its word), or through the
// joined forms (marialopez, mlopez, marial) for a name of several words.
bool name_matches_any(std::string_view name, std::span<const std::string> names);
// The one entry the name's words point to, as listed; none when none or several do.
std::optional<std::string> unique_name_match(std::string_view name, std::span<const std::string> names);
// The one entry of two or more words whose first word sounds like the name's; none otherwise.
std::optional<std::string> unique_sound_match(std::string_view name, std::span<const std::string> names);
// Display names of attendee texts (an address gives its local part in words), without the left-out
// names and without repeats.
std::vector<std::string> invitee_names(std::span<const std::string> attendees, std::span<const std::string> leave_out);
// The distinct "Speaker N" labels, sorted by their bytes.
std::vector<std::string> numbered_speakers(std::span<const store::Segment> segments);
// (speaker, text) of every prompt line "[time] speaker: text".
std::vector<std::pair<std::string, std::string>> line_speakers(std::span<const std::string> lines);
// The renames whose name (ASCII case ignored) no other rename gives.
std::vector<SpeakerRename> unambiguous_renames(std::span<const SpeakerRename> renames);
// Every label replaced by its name, rename by rename, except where an ASCII digit follows the label.
std::string replace_speaker_labels(std::string_view text, std::span<const SpeakerRename> renames);

}  // namespace vorbellix::meeting::lines
