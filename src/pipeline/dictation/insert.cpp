// The insertion, on the main thread: the main window's page takes a dictation made in it, any
// other application gets the text through the injector.
#include "core/json.hpp"
#include "inject/insert.hpp"
#include "pipeline/dictation/finishing.hpp"
#include "pipeline/events.hpp"
#include "pipeline/polish/polish.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/shell.hpp"

namespace vorbellix::pipeline {

namespace {

std::optional<std::string> page_address(SharedState& state, const front_app::FrontApp& front) {
  if (front.page_url) return front.page_url;
  if (!front.bundle_id) return std::nullopt;
  auto g = state.front.front_app.lock();
  if (!g) return std::nullopt;
  const front_app::FrontApp& now = **g;
  if (now.bundle_id && *now.bundle_id == *front.bundle_id) return now.page_url;
  return std::nullopt;
}

// The main window takes the text through its page when it is on screen, unless the scratchpad has
// the keyboard: that panel takes the text through the injector like any other application. A
// window question that fails counts as no.
bool sent_to_main_window(platform::Shell& app, const std::string& text) {
  if (app.has_window("scratchpad")) {
    auto focused = app.is_focused("scratchpad");
    if (focused && *focused) return false;
  }
  if (!app.has_window("main")) return false;
  auto visible = app.is_visible("main");
  if (!visible || !*visible) return false;
  if (!valid_event_name(kInsertEvent)) return false;
  app.emit(kInsertEvent, core::json::Json(text));
  return true;
}

}  // namespace

Inserted insert(SharedState& state, const DeliveryJob& job) {
  platform::Shell& app = *job.app;
  const auto surface = polish::app_surface(job.front_app.bundle_id, page_address(state, job.front_app));
  if (job.own_app && sent_to_main_window(app, job.text)) return {true, false};
  inject::InsertRequest request;
  request.strategy = job.injection_strategy;
  request.text = job.text;
  request.language = job.language;
  request.surface = surface;
  request.raw_text = job.pre_cleanup_text;
  request.file_names = job.file_mentions;
  auto inserted = inject::insert_dictation(state.insertion, request, settings_snapshot(state));
  if (inserted) return {true, true};
  emit_pipeline_error(app, "inject", inserted.error(), std::string("Turn on assistive technologies in Settings → Accessibility"));
  return {false, false};
}

}  // namespace vorbellix::pipeline
