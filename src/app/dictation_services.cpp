#include "app/dictation_services.hpp"

#include <future>
#include <stop_token>

#include "account/api.hpp"
#include "account/runtime.hpp"
#include "account/usage.hpp"
#include "app/internal/account_hooks.hpp"
#include "app/internal/bar_placement.hpp"
#include "app/internal/edit_watch.hpp"
#include "app/internal/insertion.hpp"
#include "app/internal/selection.hpp"
#include "app/state.hpp"
#include "commands/providers.hpp"
#include "context/editor_read.hpp"
#include "context/focused.hpp"
#include "context/front_app.hpp"
#include "context/ide.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "front_app/surface.hpp"
#include "inject/ax.hpp"
#include "llm/cli/auth.hpp"
#include "llm/providers.hpp"
#include "llm/vorbellix_api.hpp"
#include "meeting/lines/ask_context.hpp"
#include "meeting/session/state.hpp"
#include "pipeline/polish/cleanup_step.hpp"
#include "pipeline/polish/polish.hpp"
#include "pipeline/shared_state.hpp"
#include "pipeline/worker.hpp"
#include "platform/shell.hpp"
#include "selection/command_mode.hpp"
#include "stt/voice.hpp"
#include "stt/warmup.hpp"

namespace vorbellix::app {

namespace {

// How long the finish waits for a code editor's read that is still going.
constexpr auto kEditorReadWait = std::chrono::seconds(2);

platform::Desktop desktop_of(AppState& state) {
  auto g = state.insertion.desktop.lock();
  return g ? **g : platform::Desktop{};
}

}  // namespace

void DictationEffects::run_command_mode(std::string instruction, pipeline::CommandTarget target) {
  // The finishing task hands a dictation over while it is current: the generation read now is its.
  if (auto state = try_app_state(app_))
    selection::run_command_mode(dictation_branch_services(app_, *state), instruction, target);
}

// The request is answered from the stored meetings: the relevant ones, each within its share of the
// budget the assistant gives.
void DictationEffects::run_assistant(std::string request, std::optional<std::string> language) {
  auto state = try_app_state(app_);
  if (!state) return;
  selection::MeetingPrompt meetings = [shared = state](const std::string& r, const std::optional<std::string>& lang,
                                                        std::size_t max_meetings, std::size_t budget) {
    return meeting::lines::assistant_prompt(shared->meetings.db, r, lang, max_meetings, budget, *shared->zone, *shared->clock);
  };
  selection::run_assistant_request(dictation_branch_services(app_, *state), request, language, meetings);
}

void DictationEffects::offer_free_model() {
  auto state = try_app_state(app_);
  if (!state) return;
  (void)commands::providers::offer_free_model(
      state->settings, state->models.free_model_offer, [&state = *state] { publish_settings(state); },
      [shell = app_.ref()] {
        core::Runtime::global().after(std::chrono::seconds(2), [shell] {
          (void)pipeline::post_to_main([shell] {
            const auto use = shell.lock();
            if (!use) return;
            platform::show_main_window(*use);
            use->emit(kFreeModelOfferEvent, nullptr);
          });
        });
      });
}

std::string DictationEffects::clipboard_text() {
  auto state = try_app_state(app_);
  if (!state) return {};
  auto desktop = state->insertion.desktop.lock();
  if (desktop && (*desktop)->pasteboard) return (*desktop)->pasteboard->read_text().value_or(std::string());
  return {};
}

pipeline::CodeEditorText DictationEffects::adapt_to_code_editor(const std::string& text,
                                                                const front_app::FrontApp& front,
                                                                const settings::Settings& settings) {
  auto state = try_app_state(app_);
  if (!state) return {};
  // The read starts only once the shortcut's keys are up (their grab hides the editor's window until
  // then), so it may still be going: it gets a moment to publish what the editor shows.
  context::EditorRead reading;
  if (auto g = state->insertion.editor_read.lock()) reading = **g;
  if (reading.done.valid() && (settings.injection.ide_variables || settings.injection.ide_file_tagging) &&
      reading.done.wait_for(kEditorReadWait) == std::future_status::timeout) {
    core::log::info("vorbellix_lib::context::ide", "the editor was still being read; going on without it");
  }
  // A read still waiting for the editor's window is of no use to this dictation any more.
  reading.stop.request_stop();
  std::shared_ptr<context::EditorContext> shown;
  if (auto g = state->insertion.editor_context.lock()) shown = **g;
  if (!shown) return {};
  const context::EditorContext copy = *shown;
  auto step = context::ide::code_editor_step(text, front_app::AppSurface::Code, front.bundle_id, &copy,
                                             settings.injection, settings.dictionary);
  return {std::move(step.rewritten), std::move(step.identifiers), std::move(step.tagged)};
}

void DictationEffects::remember_ai_edit(std::string before, std::string after) {
  auto state = try_app_state(app_);
  if (!state) return;
  if (auto g = state->insertion.last_ai_edit.lock()) **g = inject::LastAiEdit{std::move(before), std::move(after), true};
}

void DictationEffects::record_usage(std::uint64_t words) {
  auto state = try_app_state(app_);
  if (!state) return;
  account::usage::record_usage(*state->account.load(), app_, account::usage::UsageKind::Dictation, words);
}

void DictationEffects::watch_corrections(std::int64_t entry_id, const settings::Settings& settings) {
  auto state = try_app_state(app_);
  if (!state || !edit_watch_allowed(settings)) return;
  std::optional<inject::LastInsertion> record;
  if (auto g = state->insertion.last_insertion.lock()) record = **g;
  if (record) start_edit_watch(*state, *record, entry_id);
}

namespace {

// What holds a dictation back: a snooze, or a meeting being recorded.
void add_guards(pipeline::Services& s, const std::weak_ptr<AppState>& weak) {
  s.snoozed = [weak] {
    auto st = weak.lock();
    return st && snooze_active(*st, st->clock->steady());
  };
  s.meeting_busy = [weak] {
    auto st = weak.lock();
    if (!st) return false;
    auto g = st->meetings.session.lock();
    return g && (*g)->running != nullptr;
  };
}

void add_clean_up_models(pipeline::Services& s, AppState& state, platform::Shell& /*app*/,
                         const std::weak_ptr<AppState>& weak) {
  // The clean-up reaches the providers of the table; a provider counts as ready once its key or its
  // tool's sign-in is there (the cached sign-in state, never a run of the tool from here).
  s.models.provider = [keys = account_source(weak), door = state.models.local_model,
                       gates = state.models.agent_gates](std::string_view id) {
    return llm::provider_for_id(keys, id, *door, *gates);
  };
  s.models.ranking = state.dictation.term_ranking;
  s.models.ready = [weak](std::string_view id) {
    auto st = weak.lock();
    return st && st->models.cli_auth && llm::provider_ready(account_source(st), id, *st->models.cli_auth->cache());
  };
  // The hosted clean-up goes out with the account service's client and the running profile's
  // session; signed out, its call fails "Sign in to use Vorbellix LLM" and the local model answers.
  s.models.hosted = [weak](const pipeline::polish::HostedCleanUp& call) -> llm::LlmResult<std::string> {
    const auto st = weak.lock();
    if (!st) return std::unexpected(llm::LlmError::message_of("the application is closing"));
    const auto account = st->account.load();
    const account::api::AccountClient client = account::api::client_from_state(*account);
    const llm::TokenSource tokens = account_token_source(*account);
    return llm::vorbellix_api::clean_up(
        {*client.http, tokens, call.base, call.text, call.edits, call.transform, call.timeout_ms});
  };
  s.models.local_fallback_model = pipeline::polish::local_model_on_disk;
  s.models.price = pipeline::polish::cached_price;
}

// What the dictation reads of the desktop: the front app, the keyboard's language, the window title,
// the page address and the code editor's text.
void add_context_readers(pipeline::Services& s, const std::weak_ptr<AppState>& weak) {
  s.front_app = [weak] {
    auto st = weak.lock();
    return st ? context::frontmost_app_info(desktop_of(*st)) : front_app::FrontApp{};
  };
  s.keyboard_language = [weak]() -> std::optional<std::string> {
    auto st = weak.lock();
    return st ? context::keyboard_input_language(desktop_of(*st)) : std::nullopt;
  };
  s.window_title = [weak]() -> std::optional<std::string> {
    auto st = weak.lock();
    return st ? inject::ax::focused_window_title(desktop_of(*st)) : std::nullopt;
  };
  // The readers hold the state for as long as they read.
  s.read_page_address = [weak] {
    if (auto st = weak.lock()) context::read_page_address(desktop_of(*st), st->front.front_app);
  };
  s.editor_reader = [weak](const std::string& bundle_id) -> std::function<void(std::stop_token)> {
    auto st = weak.lock();
    if (!st) return {};
    // The read of an earlier dictation that still waits for its window gives up.
    if (auto g = st->insertion.editor_read.lock()) std::exchange(**g, {}).stop.request_stop();
    if (!context::is_code_editor(bundle_id)) return {};
    const auto pid = inject::frontmost_pid(desktop_of(*st));
    if (!pid) return {};
    std::shared_ptr<context::EditorContext> previous;
    if (auto g = st->insertion.editor_context.lock()) previous = std::exchange(**g, nullptr);
    // The promise is kept, or broken when the body never runs; either way the finish stops waiting.
    auto done = std::make_shared<std::promise<void>>();
    std::stop_source stop;
    if (auto g = st->insertion.editor_read.lock()) **g = {done->get_future().share(), stop};
    return [weak, bundle_id, pid = *pid, previous = std::move(previous), done = std::move(done),
            stop](std::stop_token quitting) mutable {
      // The application's shutdown stops the read as the finish does.
      const std::stop_callback on_quit(quitting, [stop]() mutable { stop.request_stop(); });
      if (auto held = weak.lock())
        context::read_editor_context(desktop_of(*held), previous, bundle_id, pid, held->insertion.editor_context,
                                     stop.get_token());
      done->set_value();
    };
  };
}

}  // namespace

void install_dictation_services(platform::Shell& app, DictationDevices devices) {
  auto state = try_app_state(app);
  if (!state) return;
  std::weak_ptr<AppState> weak = state;
  pipeline::Services s;
  s.input = std::move(devices.input);
  s.output = std::move(devices.output);
  add_guards(s, weak);
  s.place_bar = place_bar;
  s.effects = std::make_shared<DictationEffects>(app);
  // The capture thread's silence stop and read-ahead pieces, and the speech-only cut before language
  // identification, all judge speech with this model.
  s.voice_model = stt::silero_voice_models(state->speech.voice);
  s.keep_primary_engine = stt::model_for_languages;
  s.warm_language_engine = stt::resolve_engine_for_language;
  add_clean_up_models(s, *state, app, weak);
  add_context_readers(s, weak);
  state->services.publish(std::move(s));
}

}  // namespace vorbellix::app
