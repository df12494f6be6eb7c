/*
 * Connects meetings to the rest of the application by building the callbacks and objects through
 * which they reach settings, account, audio, hotkeys, tray, speech engines, language models and
 * the keyboard. install_meeting_services is the entry point: it first puts the call-detection
 * hooks into the meeting state, then the session services built by meeting_services. The effects
 * and the call hooks hold the application state weakly and lock it anew on use, so changed
 * settings or devices are picked up without installing again. Once the state is gone they answer
 * with a default, an empty value or an error text.
 */
#include "app/internal/meeting_services.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "account/profiles.hpp"
#include "account/session.hpp"
#include "account/runtime.hpp"
#include "account/usage.hpp"
#include "app/internal/insertion.hpp"
#include "app/state.hpp"
#include "audio/input_devices.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "hotkey/manager.hpp"
#include "inject/injectors.hpp"
#include "inject/keycode.hpp"
#include "inject/rich.hpp"
#include "llm/local/model_thread.hpp"
#include "llm/providers.hpp"
#include "meeting/calls/detect.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/commands/meetings.hpp"
#include "meeting/commands/stages.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/route.hpp"
#include "pipeline/state.hpp"
#include "stt/language_engines.hpp"
#include "stt/voice.hpp"
#include "stt/warmup.hpp"
#include "tray/menu.hpp"

namespace vorbellix::app {

// Tries a route among several languages first and falls back to one fixed engine for
// settings.stt.language. The caller gets an error only when the fallback finds no engine either,
// and the text is then the one from no_speech_engine_message.
std::expected<std::shared_ptr<const meeting::live::MeetingSpeech>, std::string> meeting_speech(
    AppState& state, const settings::Settings& settings) {
  using meeting::live::MeetingSpeech;
  const std::vector<std::string> recent = pipeline::recent_languages(state);
  if (auto plan = pipeline::plan_auto_route(state.speech, settings, recent, std::nullopt)) {
    // One language with a chosen engine is enough: a plan for two languages where only the second
    // has an engine is still used. An empty language list makes any_of false and leads to the
    // fixed engine.
    const bool usable = std::any_of(plan->languages.begin(), plan->languages.end(),
                                    [&](const std::string& l) { return stt::engine_for_language(*plan, l).chosen.has_value(); });
    if (usable) {
      (void)stt::model_for_languages(*plan);
      stt::warm_language_classifier(plan->langid);
      core::log::info(meeting::session::kLogTarget, "meeting lines are routed among {}", fmt::join(plan->languages, ", "));
      meeting::live::Routed routed;
      routed.languages = plan->languages;
      routed.weigh_languages = plan->auto_detect;
      // The plan is moved away here, so the log line and the two copies above have to read it
      // first.
      routed.router = std::make_shared<stt::PlanRouter>(*std::move(plan));
      return std::make_shared<const MeetingSpeech>(std::move(routed));
    }
  }
  // The result holds either a refusal text or an engine. The text has to be ruled out first,
  // because std::get for the engine would throw on it.
  auto found = pipeline::no_speech_engine_message(state.speech, settings, settings.stt.language, pipeline::provider_context(state.speech.keys));
  if (auto* message = std::get_if<std::string>(&found)) return std::unexpected(std::move(*message));
  return std::make_shared<const MeetingSpeech>(
      meeting::live::Fixed{std::get<std::shared_ptr<stt::SttEngine>>(std::move(found))});
}

namespace {

// The closures copy the key source and the shared pointers instead of keeping the references
// passed in, so they stay valid after this function returns and keep the shared objects alive
// themselves.
meeting::session::ModelAccess notetaker_models(const account::RuntimeSource& keys,
                                               const std::shared_ptr<llm::cli::StatusCache>& tools,
                                               std::shared_ptr<llm::local::ModelDoor> door,
                                               std::shared_ptr<llm::cli::run::Gates> gates) {
  meeting::session::ModelAccess m;
  // An empty answer is the good case here: it means that resolve_provider raised no objection.
  // Otherwise only the message of the objection is passed on.
  m.resolve = [keys, tools](std::string_view provider, std::string_view model) -> std::optional<std::string> {
    auto why = llm::resolve_provider(keys, provider, model, *tools);
    if (!why) return std::nullopt;
    return why->message;
  };
  m.provider_for_id = [keys, door, gates](std::string_view provider) {
    return llm::provider_for_id(keys, provider, *door, *gates);
  };
  m.provider_ready = [keys, tools](std::string_view provider) { return llm::provider_ready(keys, provider, *tools); };
  m.ensure_local_model = [door](std::string_view model) { return llm::local::ensure_model(*door, model); };
  // The request is moved into the door, so a caller that gets false no longer has it and must
  // build a new one to try again.
  m.send_local = [door](llm::local::Request request) { return door->send(std::move(request)).has_value(); };
  return m;
}

// A question of the running meeting or a detected call: the bar's card flag raised and the bar redrawn
// in its card look.
void open_card(AppState& state, platform::Shell& app) {
  // The flag is set before the redraw, so whatever the redraw runs already finds the card open.
  // The release order lets a thread that reads the flag with acquire also see the writes made
  // before it.
  state.bar.card_open.store(true, std::memory_order_release);
  pipeline::refresh_bar(app, pipeline::BarLook::Card);
}

// Every effect reads the application's state when it is asked, through a weak reference: the services
// are installed during the set-up step, before every device and service is in place, and outlive
// nothing they point at.
class AppMeetingEffects final : public meeting::session::MeetingEffects {
 public:
  AppMeetingEffects(platform::Shell& app, std::weak_ptr<AppState> state) : app_(app), state_(std::move(state)) {}

  settings::Settings settings() override {
    const auto st = state_.lock();
    return st ? settings_snapshot(*st) : settings::default_settings();
  }

  // An empty result means that notes may be taken. That covers a signed-in account, a build or
  // setting with accounts disabled, and an application state that is already gone; only enabled
  // accounts without a sign-in give a text.
  std::optional<std::string> sign_in_refusal() override {
    const auto st = state_.lock();
    if (!st) return std::nullopt;
    const auto account = st->account.load();
    if (account::accounts_enabled(*account) && !account::is_signed_in(*account)) {
      return std::string("Sign in to Vorbellix to take notes — Settings → Account");
    }
    return std::nullopt;
  }

  std::optional<meeting::session::ProfileNames> profile() override {
    const auto st = state_.lock();
    if (!st) return std::nullopt;
    auto p = account::profiles::current_profile(*st->account.load());
    if (!p) return std::nullopt;
    return meeting::session::ProfileNames{p->name, p->email};
  }

  // Each call adds one meeting to the usage, so it has to be called once per meeting to be
  // counted. Without the application state the count is dropped silently.
  void record_usage() override {
    const auto st = state_.lock();
    if (!st) return;
    account::usage::record_usage(*st->account.load(), app_, account::usage::UsageKind::Meeting, 1);
  }

  std::shared_ptr<platform::AudioInput> audio_input() override {
    const auto st = state_.lock();
    return st ? pipeline::services(*st)->input : nullptr;
  }

  std::shared_ptr<calendar::Clients> calendars() override { return calendars_of(state_); }

  // Goes through audio_input, so a missing state and a missing input both end as an empty result,
  // the same as when no device can be chosen. Callers can't tell these cases apart.
  std::optional<std::string> input_device(const settings::Settings& settings) override {
    auto input = audio_input();
    if (!input) return std::nullopt;
    auto chosen = audio::choose_input_device(*input, settings.audio);
    if (!chosen) return std::nullopt;
    return chosen->id;
  }

  // The combination is captured by reference, which is fine because with_hotkeys runs the change
  // before it returns.
  std::expected<void, std::string> bind_mark(const std::string& combo) override {
    return with_hotkeys([&](hotkey::HotkeyService& service) {
      return hotkey::manager::bind(service, hotkey::HotkeyAction::Kind::Mark, combo);
    });
  }

  std::expected<void, std::string> unbind_mark() override {
    return with_hotkeys(
        [](hotkey::HotkeyService& service) { return hotkey::manager::unbind(service, hotkey::HotkeyAction::Kind::Mark); });
  }

  void refresh_tray(platform::Shell& a) override { tray::refresh_tray(a); }
  void show_recording(platform::Shell& a, bool recording) override { tray::show_recording(a, recording); }

  // The plain look is drawn only while the dictation pipeline is idle; at other times the request
  // is dropped, so a meeting can't overwrite the look of a running dictation.
  void refresh_bar(platform::Shell& a) override {
    const auto st = state_.lock();
    if (!st) return;
    if (pipeline::read_pipeline_state(st->dictation.pipeline) == pipeline::PipelineState::Idle) pipeline::refresh_bar(a, pipeline::BarLook::Plain);
  }

  void open_bar_card(platform::Shell& a) override {
    if (const auto st = state_.lock()) open_card(*st, a);
  }

  // There is no default engine to hand out when the state is gone, so this is an error, unlike in
  // settings. VX_TRY returns the error of meeting_speech unchanged from here.
  std::expected<meeting::session::SharedEngine, std::string> choose_engine(platform::Shell&,
                                                                           const settings::Settings& settings) override {
    const auto st = state_.lock();
    if (!st) return std::unexpected(std::string("the app is quitting"));
    auto speech = VX_TRY(meeting_speech(*st, settings));
    return std::make_shared<meeting::live::SpeechMeetingEngine>(std::move(speech));
  }

 private:
  // Runs the change while the hotkey lock is held, so the change must not take that lock itself. A
  // state that is gone counts as success, since no hotkeys are left to alter, while a service that
  // isn't there is an error. A failure of the change is turned into its message text.
  template <class F>
  std::expected<void, std::string> with_hotkeys(F&& change) {
    const auto st = state_.lock();
    if (!st) return {};
    auto g = st->windows.hotkeys.lock();
    if (!g || !**g) return std::unexpected(std::string("the hotkey service is not running"));
    VX_TRY_AS(change(***g), core::message_of);
    return {};
  }

  // A plain reference: the shell has to outlive this object, whereas the state may go first.
  platform::Shell& app_;
  std::weak_ptr<AppState> state_;
};

}  // namespace

meeting::session::MeetingServices meeting_services(platform::Shell& app, const std::shared_ptr<AppState>& state) {
  meeting::session::MeetingServices s;
  // The shared pointer becomes a weak one in the constructor. The services end up inside the
  // application state, and an owning pointer here would make the state keep itself alive.
  s.effects = std::make_shared<AppMeetingEffects>(app, state);
  s.stages = std::make_shared<meeting::commands::Stages>(state->meetings);
  s.voice_model = stt::silero_voice_models(state->speech.voice);
  s.models = notetaker_models(account_source(state), state->models.cli_auth->cache(), state->models.local_model,
                              state->models.agent_gates);
  s.spawn = [](std::function<void()> fn) { core::Runtime::global().spawn(std::move(fn)); };
  return s;
}

void install_call_services(platform::Shell& app) {
  const auto state = try_app_state(app);
  if (!state) return;
  // The closures below are stored in this very state, so they must capture it weakly; a shared
  // pointer would form a cycle and the state would never be freed.
  std::weak_ptr<AppState> weak = state;
  // The desktop is read when a helper asks: the desktop shell installs its own after set-up.
  state->meetings.calls.install_call_system([weak] {
    meeting::calls::detect::CallSystem system;
    const auto st = weak.lock();
    if (!st) return system;
    platform::Desktop desktop;
    // Copies the desktop under the lock, which is released at the end of this statement. The moves
    // below then empty only the local copy and leave the stored desktop whole.
    if (auto g = st->insertion.desktop.lock()) desktop = **g;
    system.ax = std::move(desktop.accessibility);
    system.apps = std::move(desktop.calls);
    system.clock = st->clock;
    return system;
  });

  auto watcher = std::make_shared<meeting::calls::detect::WatcherServices>();
  watcher->settings = [weak] {
    const auto st = weak.lock();
    return st ? settings_snapshot(*st) : settings::default_settings();
  };
  // A raw pointer into the application state, valid only while that state lives. The other members
  // of the watcher go through the weak reference instead.
  watcher->meetings = &state->meetings;
  watcher->open_card = [weak](platform::Shell& a) {
    if (const auto st = weak.lock()) open_card(*st, a);
  };
  watcher->spawn_calendar_link = [weak](platform::Shell& a, const std::string& id) {
    const auto st = weak.lock();
    if (!st) return;
    meeting::commands::Stages(st->meetings).link_calendar(a, st->meetings, id, settings_snapshot(*st));
  };
  state->meetings.calls.install(watcher);

  auto keys = std::make_shared<meeting::calls::consent::ConsentKeys>();
  // The outer pointer is a box shared by open, press_return and paste: the backend that open puts
  // in it is seen by the other two. It starts out empty.
  auto backend = std::make_shared<std::shared_ptr<inject::KeyEventBackend>>();
  // Has to succeed before press_return or paste can do anything; until then both return false. If
  // opening fails, VX_TRY leaves before the assignment, so a backend from an earlier call stays in
  // the box.
  keys->open = [weak, backend]() -> std::expected<void, std::string> {
    const auto st = weak.lock();
    if (!st) return std::unexpected(std::string("the keyboard was not ready"));
    auto state = insertion_state(*st);
    *backend = VX_TRY(inject::open_input_backend(state));
    return {};
  };
  keys->press_return = [backend] { return *backend && inject::press_key(**backend, platform::kKeyReturn).has_value(); };
  // The insertion state is fetched for each paste, while the backend is the one stored by the last
  // successful open. False covers a missing state, a missing backend and a failed paste alike.
  keys->paste = [weak, backend](const std::string& text) {
    const auto st = weak.lock();
    if (!st || !*backend) return false;
    auto state = insertion_state(*st);
    return inject::keycode::paste(state.desktop, **backend, text, inject::InjectOptions{}).has_value();
  };
  // Needs no backend, so it also works before open. It reports nothing to the caller: a missing
  // state, a missing pasteboard and a failed write all pass silently.
  keys->write_pasteboard = [weak](const std::string& text) {
    const auto st = weak.lock();
    if (!st) return;
    auto state = insertion_state(*st);
    if (state.desktop.pasteboard) (void)inject::rich::write_pasteboard(*state.desktop.pasteboard, text);
  };
  state->meetings.calls.install_consent_keys(keys);
}

void install_meeting_services(platform::Shell& app) {
  const auto state = try_app_state(app);
  if (!state) return;
  install_call_services(app);
  meeting::session::install_services(state->meetings,
                                     std::make_shared<const meeting::session::MeetingServices>(meeting_services(app, state)));
}

}  // namespace vorbellix::app
