#pragma once
// The note about the spoken language shown after a dictation in automatic routing: the speech was
// clearly in a language outside the user's, or a better local speech model exists for it. The
// model note is given once per language per run of the application.
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>

#include "core/guarded.hpp"
#include "core/json_fwd.hpp"
#include "pipeline/events.hpp"
#include "pipeline/session.hpp"
#include "stt/routing_offer.hpp"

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

// The engine a language would go to instead of the one it goes to now (a large local text model
// makes the speech model give way); asked only for an automatic route.
using RoutingOfferFor = std::function<stt::RoutingOffer(std::string_view language)>;

// The note for a dictation's routing record, recording the language in `noted` when the engines are
// compared. None for a named engine. An empty `offer_for` offers nothing.
std::optional<LanguageNote> build_language_note(const std::optional<session::Routing>& routing,
                                                core::Guarded<std::set<std::string>>& noted,
                                                const RoutingOfferFor& offer_for = {});

// {"kind", "language", ...} with the members of the note's kind, in order.
core::json::OrderedJson language_note_json(const LanguageNote& note);

[[nodiscard]] EmitResult emit_language_note(platform::Shell& app, LanguageNote note);

}  // namespace vorbellix::pipeline
