#include "settings/assistant_delivery.hpp"

#include <fmt/format.h>

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

void deliver_assistant_answer(const DeliveryServices& app, std::string answer, InjectionStrategy strategy) {
  const Settings snapshot = app.snapshot ? app.snapshot() : default_settings();
  auto inserted = app.insert_text ? app.insert_text(strategy, answer, snapshot)
                                  : std::expected<void, std::string>(std::unexpected("no text insertion"));
  if (inserted) return;
  // The pasteboard write is best effort: the error below already tells the user what to do.
  if (app.pasteboard) (void)app.pasteboard->write_text(answer);
  if (app.emit_pipeline_error)
    app.emit_pipeline_error("inject", fmt::format("Copied to clipboard \u2014 paste failed: {}", inserted.error()),
                            std::nullopt);
}

}  // namespace vorbellix::settings
