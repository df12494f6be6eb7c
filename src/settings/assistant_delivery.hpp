#pragma once
// Inserting an assistant's answer with the injection settings, on the main thread.
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "platform/pasteboard.hpp"
#include "settings/injection.hpp"
#include "settings/settings.hpp"

namespace vorbellix::settings {

// The pieces of the application state that the delivery reaches.
struct DeliveryServices {
  // A copy of the running tree (`settings_snapshot`).
  std::function<Settings()> snapshot;
  // The text insertion of the injection subsystem for an assistant answer (no spoken send): it
  // fits the text to the insertion point, inserts it with the strategy, falls back to a paste, and
  // gives the error's display text on failure.
  std::function<std::expected<void, std::string>(InjectionStrategy, const std::string& text, const Settings&)>
      insert_text;
  platform::Pasteboard* pasteboard = nullptr;
  // Sends "pipeline://error" with a code, a message and an optional action label.
  std::function<void(const std::string& code, const std::string& message, const std::optional<std::string>& action)>
      emit_pipeline_error;
};

// A failed insertion leaves the answer on the pasteboard and is reported once as the pipeline
// error "inject"; success reports nothing.
void deliver_assistant_answer(const DeliveryServices& app, std::string answer, InjectionStrategy strategy);

}  // namespace vorbellix::settings
