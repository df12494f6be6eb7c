#include "pipeline/language_note.hpp"

#include "core/json.hpp"
#include "models/registry.hpp"
#include "platform/shell.hpp"
#include "stt/engine_choice.hpp"

namespace vorbellix::pipeline {

namespace {

// The model a Fallback note offers for each preferred engine; the WhisperKit choices have none.
std::optional<std::string_view> preferred_model(std::uint8_t choice) {
  switch (choice) {
    case static_cast<std::uint8_t>(stt::EngineChoice::QwenQ8): return "qwen3-asr-1.7b";
    case static_cast<std::uint8_t>(stt::EngineChoice::QwenQ5): return "qwen3-asr-1.7b-q5";
    case static_cast<std::uint8_t>(stt::EngineChoice::Ultra): return "parakeet-ultra";
    case static_cast<std::uint8_t>(stt::EngineChoice::Whisper): return "whisper-large-v3-turbo";
    default: return std::nullopt;
  }
}

}  // namespace

std::string engine_display_name(std::uint8_t choice) {
  for (const auto c : stt::kEngineChoices)
    if (static_cast<std::uint8_t>(c) == choice) return std::string(stt::engine_choice_name(c));
  return "another engine";
}

std::optional<LanguageNote> build_language_note(const std::optional<session::Routing>& routing,
                                                core::Guarded<std::set<std::string>>& noted,
                                                const RoutingOfferFor& offer_for) {
  if (!routing) return std::nullopt;
  const std::string language = session::primary_language(routing->decision);
  if (std::holds_alternative<session::Heard>(routing->decision)) return HeardNote{language};
  const std::uint8_t used = routing->engine_choice[0];
  const std::uint8_t preferred = routing->engine_choice[1];
  if (used == preferred) return std::nullopt;
  {
    auto g = noted.lock();
    if (!g || !(*g)->insert(language).second) return std::nullopt;
  }
  if (offer_for) {
    const stt::RoutingOffer offer = offer_for(language);
    if (const auto proposed = offer.proposed())
      return GaveWayNote{language, engine_display_name(stt::choice_byte(*proposed)), offer.text_model_mb()};
  }
  const auto model_id = preferred_model(preferred);
  if (!model_id) return std::nullopt;
  const auto* model = models::registry::find_model(*model_id);
  if (!model) return std::nullopt;
  return FallbackNote{language, engine_display_name(used), engine_display_name(preferred), std::string(model->id),
                      model->size_bytes()};
}

core::json::OrderedJson language_note_json(const LanguageNote& note) {
  core::json::OrderedJson o = core::json::OrderedJson::object();
  if (const auto* heard = std::get_if<HeardNote>(&note)) {
    o["kind"] = "heard";
    o["language"] = heard->language;
  } else if (const auto* fallback = std::get_if<FallbackNote>(&note)) {
    o["kind"] = "fallback";
    o["language"] = fallback->language;
    o["engine"] = fallback->engine;
    o["best"] = fallback->best;
    o["best_model_id"] = fallback->best_model_id;
    o["best_size_bytes"] = fallback->best_size_bytes;
  } else {
    const auto& gave_way = std::get<GaveWayNote>(note);
    o["kind"] = "gave_way";
    o["language"] = gave_way.language;
    o["engine"] = gave_way.engine;
    o["text_model_mb"] = gave_way.text_model_mb;
  }
  return o;
}

EmitResult emit_language_note(platform::Shell& app, LanguageNote note) {
  if (!valid_event_name(kLanguageNoteEvent)) return std::unexpected("invalid event name " + std::string(kLanguageNoteEvent));
  try {
    app.emit(kLanguageNoteEvent, language_note_json(note));
  } catch (const core::json::Json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

}  // namespace vorbellix::pipeline
