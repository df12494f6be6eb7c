#include "app/internal/meeting_services.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "account/profiles.hpp"
#include "account/session.hpp"
#include "account/usage.hpp"
#include "app/internal/insertion.hpp"
#include "app/state.hpp"
#include "audio/input_devices.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "hotkey/manager.hpp"
#include "llm/local/model_thread.hpp"
#include "llm/providers.hpp"
#include "calendar/access.hpp"
#include "inject/injectors.hpp"
#include "inject/keycode.hpp"
#include "inject/rich.hpp"
#include "meeting/detect.hpp"
#include "meeting/finish.hpp"
#include "meeting/in_call.hpp"
#include "meeting/live.hpp"
#include "meeting/refine.hpp"
#include "meeting/state.hpp"
#include "pipeline/bar.hpp"
#include "pipeline/route.hpp"
#include "pipeline/state.hpp"
#include "stt/language_engines.hpp"
#include "stt/voice.hpp"
#include "stt/warmup.hpp"
#include "tray/menu.hpp"

namespace vorbellix::app {

std::expected<std::shared_ptr<const meeting::transcribe::MeetingSpeech>, std::string> meeting_speech(
    AppState& state, const settings::Settings& settings) {
  using meeting::transcribe::MeetingSpeech;
  const std::vector<std::string> recent = pipeline::recent_languages(state);
  if (auto plan = pipeline::plan_auto_route(state.speech, settings, recent, std::nullopt)) {
    const bool usable = std::any_of(plan->languages.begin(), plan->languages.end(),
                                    [&](const std::string& l) { return stt::engine_for_language(*plan, l).chosen.has_value(); });
    if (usable) {
      (void)stt::model_for_languages(*plan);
      stt::warm_language_classifier(plan->langid);
      core::log::info(meeting::session::kLogTarget, "meeting lines are routed among {}", fmt::join(plan->languages, ", "));
      meeting::transcribe::Routed routed;
      routed.languages = plan->languages;
      routed.weigh_languages = plan->auto_detect;
      routed.router = std::make_shared<stt::PlanRouter>(*std::move(plan));
      return std::make_shared<const MeetingSpeech>(std::move(routed));
    }
  }
  auto found = pipeline::no_speech_engine_message(state.speech, settings, settings.stt.language, pipeline::provider_context());
  if (auto* message = std::get_if<std::string>(&found)) return std::unexpected(std::move(*message));
  return std::make_shared<const MeetingSpeech>(
      meeting::transcribe::Fixed{std::get<std::shared_ptr<stt::SttEngine>>(std::move(found))});
}

namespace {

meeting::summary::ModelAccess notetaker_models(const std::shared_ptr<llm::cli::StatusCache>& tools) {
  meeting::summary::ModelAccess m;
  m.resolve = [tools](std::string_view provider, std::string_view model) -> std::optional<std::string> {
    auto why = llm::resolve_provider(provider, model, *tools);
    if (!why) return std::nullopt;
    return why->message;
  };
  m.provider_for_id = [](std::string_view provider) { return llm::provider_for_id(provider); };
  m.provider_ready = [tools](std::string_view provider) { return llm::provider_ready(provider, *tools); };
  m.ensure_local_model = [](std::string_view model) { return llm::local::ensure_model(model); };
  m.send_local = [](llm::local::Request request) { return llm::local::send_request(std::move(request)).has_value(); };
  return m;
}

}  // namespace

meeting::session::SessionServices meeting_services(platform::Shell& app, const std::shared_ptr<AppState>& state) {
  (void)app;
  std::weak_ptr<AppState> weak = state;
  meeting::session::SessionServices s;
  s.settings = [weak] {
    const auto st = weak.lock();
    return st ? settings_snapshot(*st) : settings::default_settings();
  };
  s.sign_in_refusal = []() -> std::optional<std::string> {
    if (account::accounts_enabled() && !account::is_signed_in()) {
      return std::string("Sign in to Vorbellix to take notes — Settings → Account");
    }
    return std::nullopt;
  };
  s.profile = []() -> std::optional<meeting::session::ProfileNames> {
    auto p = account::profiles::current_profile();
    if (!p) return std::nullopt;
    return meeting::session::ProfileNames{p->name, p->email};
  };
  s.record_usage = [&app] { account::usage::record_usage(app, account::usage::UsageKind::Meeting, 1); };
  s.audio_input = [weak]() -> std::shared_ptr<platform::AudioInput> {
    const auto st = weak.lock();
    return st ? pipeline::services(*st).input : nullptr;
  };
  s.input_device = [weak](const settings::Settings& settings) -> std::optional<std::string> {
    const auto st = weak.lock();
    if (!st) return std::nullopt;
    auto input = pipeline::services(*st).input;
    if (!input) return std::nullopt;
    auto chosen = audio::choose_input_device(*input, settings.audio);
    if (!chosen) return std::nullopt;
    return chosen->id;
  };
  s.voice_model = stt::silero_voice_models();
  s.bind_mark = [weak](const std::string& combo) -> std::expected<void, std::string> {
    const auto st = weak.lock();
    if (!st) return {};
    auto g = st->hotkeys.lock();
    if (!g || !**g) return std::unexpected(std::string("the hotkey service is not running"));
    auto ok = hotkey::manager::bind(***g, hotkey::HotkeyAction::Kind::Mark, combo);
    if (!ok) return std::unexpected(ok.error().message());
    return {};
  };
  s.unbind_mark = [weak]() -> std::expected<void, std::string> {
    const auto st = weak.lock();
    if (!st) return {};
    auto g = st->hotkeys.lock();
    if (!g || !**g) return std::unexpected(std::string("the hotkey service is not running"));
    auto ok = hotkey::manager::unbind(***g, hotkey::HotkeyAction::Kind::Mark);
    if (!ok) return std::unexpected(ok.error().message());
    return {};
  };
  s.refresh_tray = [](platform::Shell& a) { tray::refresh_tray(a); };
  s.show_recording = [](platform::Shell& a, bool recording) { tray::show_recording(a, recording); };
  s.refresh_bar = [weak](platform::Shell& a) {
    const auto st = weak.lock();
    if (!st) return;
    if (pipeline::read_pipeline_state(st->pipeline) == pipeline::PipelineState::Idle) pipeline::refresh_bar(a, pipeline::BarLook::Plain);
  };
  s.open_bar_card = [weak](platform::Shell& a) {
    const auto st = weak.lock();
    if (!st) return;
    st->card_open.store(true, std::memory_order_release);
    pipeline::refresh_bar(a, pipeline::BarLook::Card);
  };
  s.choose_engine = [weak](platform::Shell&, const settings::Settings& settings)
      -> std::expected<meeting::session::SharedEngine, std::string> {
    const auto st = weak.lock();
    if (!st) return std::unexpected(std::string("the app is quitting"));
    auto speech = meeting_speech(*st, settings);
    if (!speech) return std::unexpected(std::move(speech.error()));
    return std::make_shared<meeting::session::SpeechMeetingEngine>(*std::move(speech));
  };
  s.live_pipeline = [weak](platform::Shell& a, meeting::session::LiveInput& input) {
    const auto st = weak.lock();
    if (!st) return meeting::session::drain_capture_events(input);
    return meeting::session::live_pipeline(a, st->meetings, input);
  };
  s.spawn = [](std::function<void()> fn) { core::Runtime::global().spawn(std::move(fn)); };
  s.detected_call_pid = [weak]() -> std::optional<std::int32_t> {
    const auto st = weak.lock();
    if (!st) return std::nullopt;
    if (auto call = st->meetings.calls.call()) return call->pid;
    return std::nullopt;
  };
  s.spawn_calendar_link = [weak](platform::Shell& a, const std::string& id) {
    const auto st = weak.lock();
    if (!st) return;
    const bool granted = calendar::desktop_calendar_store()->status() == platform::CalendarAccess::Granted;
    meeting::session::spawn_calendar_link(a, st->meetings, settings_snapshot(*st), id, granted);
  };
  s.start_call_threads = [weak](platform::Shell& a, const meeting::store::Meeting& m, const settings::Settings& settings,
                                const std::shared_ptr<meeting::session::CallSpeakerLog>& log) {
    const auto st = weak.lock();
    if (!st) return;
    meeting::session::start_call_threads(a, st->meetings, m, settings, log);
  };
  s.models = notetaker_models(state->cli_auth->cache());
  s.finish_meeting = [weak](platform::Shell& a, const std::string& id, const settings::Settings& settings,
                            std::optional<std::string> failure, std::shared_ptr<meeting::session::CallSpeakerLog> speakers) {
    const auto st = weak.lock();
    if (!st) return;
    meeting::summary::finish_meeting(a, st->meetings, id, settings, std::move(failure), std::move(speakers));
  };
  s.refine = [weak](const std::string& id, std::shared_ptr<meeting::session::CallSpeakerLog> observations, platform::Shell& a,
                    const settings::Settings& settings) {
    const auto st = weak.lock();
    if (!st) return;
    meeting::refine::refine_meeting(id, std::move(observations), a, st->meetings, settings);
  };
  return s;
}

void install_call_services(platform::Shell& app) {
  const auto state = try_app_state(app);
  if (!state) return;
  std::weak_ptr<AppState> weak = state;
  // The desktop is read when a helper asks: the desktop shell installs its own after set-up.
  meeting::detect::install_call_system_source([weak] {
    meeting::detect::CallSystem system;
    const auto st = weak.lock();
    if (!st) return system;
    platform::Desktop desktop;
    if (auto g = st->desktop.lock()) desktop = **g;
    system.ax = std::move(desktop.accessibility);
    system.apps = std::move(desktop.calls);
    return system;
  });

  auto watcher = std::make_shared<meeting::detect::WatcherServices>();
  watcher->settings = [weak] {
    const auto st = weak.lock();
    return st ? settings_snapshot(*st) : settings::default_settings();
  };
  watcher->meetings = &state->meetings;
  watcher->open_card = [weak](platform::Shell& a) {
    const auto st = weak.lock();
    if (!st) return;
    st->card_open.store(true, std::memory_order_release);
    pipeline::refresh_bar(a, pipeline::BarLook::Card);
  };
  watcher->spawn_calendar_link = [weak](platform::Shell& a, const std::string& id) {
    const auto st = weak.lock();
    if (!st) return;
    const bool granted = calendar::desktop_calendar_store()->status() == platform::CalendarAccess::Granted;
    meeting::session::spawn_calendar_link(a, st->meetings, settings_snapshot(*st), id, granted);
  };
  state->meetings.calls.install(watcher);

  auto keys = std::make_shared<meeting::consent::ConsentKeys>();
  auto backend = std::make_shared<std::shared_ptr<inject::KeyEventBackend>>();
  keys->open = [weak, backend]() -> std::expected<void, std::string> {
    const auto st = weak.lock();
    if (!st) return std::unexpected(std::string("the keyboard was not ready"));
    auto state = insertion_state(*st);
    auto opened = inject::open_input_backend(state);
    if (!opened) return std::unexpected(opened.error());
    *backend = *opened;
    return {};
  };
  keys->press_return = [backend] { return *backend && inject::press_key(**backend, platform::kKeyReturn).has_value(); };
  keys->paste = [weak, backend](const std::string& text) {
    const auto st = weak.lock();
    if (!st || !*backend) return false;
    auto state = insertion_state(*st);
    return inject::keycode::paste(state.desktop, **backend, text, inject::InjectOptions{}).has_value();
  };
  keys->write_pasteboard = [weak](const std::string& text) {
    const auto st = weak.lock();
    if (!st) return;
    auto state = insertion_state(*st);
    if (state.desktop.pasteboard) (void)inject::rich::write_pasteboard(*state.desktop.pasteboard, text);
  };
  meeting::consent::install_consent_keys(keys);
}

void install_meeting_services(platform::Shell& app) {
  const auto state = try_app_state(app);
  if (!state) return;
  install_call_services(app);
  meeting::session::install_services(state->meetings,
                                     std::make_shared<const meeting::session::SessionServices>(meeting_services(app, state)));
}

}  // namespace vorbellix::app
