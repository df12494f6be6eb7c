#pragma once
// The note about the spoken language shown after a dictation in automatic routing: the speech was
// clearly in a language outside the user's, or a better local speech model exists for it. The
// model note is given once per language per run of the application.
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "pipeline/events.hpp"
#include "pipeline/session.hpp"

namespace vorbellix::pipeline {

inline constexpr std::string_view kLanguageNoteEvent = "pipeline://language-note";

struct HeardNote {
  std::string language;
  bool operator==(const HeardNote&) const = default;
};
struct FallbackNote {
  std::string language;
  std::string engine;  // display name of the engine that decoded
  std::string best;    // display name of the preferred engine
  std::string best_model_id;
  std::uint64_t best_size_bytes = 0;
  bool operator==(const FallbackNote&) const = default;
};
struct GaveWayNote {
  std::string language;
  std::string engine;
  std::uint32_t text_model_mb = 0;
  bool operator==(const GaveWayNote&) const = default;
};
using LanguageNote = std::variant<HeardNote, FallbackNote, GaveWayNote>;

// The display name of an engine choice byte ("Qwen3-ASR", "Parakeet Ultra", "Whisper"), and "another
// engine" for a byte outside the six choices.
std::string engine_display_name(std::uint8_t choice);

// The note for a dictation's routing record, recording the language in `noted` when the engines are
// compared. None for a named engine.
std::optional<LanguageNote> build_language_note(const std::optional<session::Routing>& routing,
                                                core::Guarded<std::set<std::string>>& noted);

// {"kind", "language", ...} with the members of the note's kind, in order.
core::json::OrderedJson language_note_json(const LanguageNote& note);

EmitResult emit_language_note(platform::Shell& app, LanguageNote note);

}  // namespace vorbellix::pipeline
