/*
 * Ties the account code to the running application through callbacks that look up the application
 * state when they are called. The hooks hold only a weak pointer to that state, so each one that
 * needs it has an answer for the time after it is gone. install_account_runtime builds a new
 * account runtime, gives it these hooks and an opener, and then stores it in the state.
 * Separately, account_token_source adapts an account runtime to the token interface of the
 * language-model code, turning account errors into token errors.
 */
#include "app/internal/account_hooks.hpp"

#include <mutex>

#include "account/session.hpp"
#include "app/state.hpp"
#include "calendar/clients.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "core/try.hpp"
#include "llm/keys.hpp"
#include "meeting/session/state.hpp"
#include "platform/plugins/opener.hpp"
#include "sync/engine.hpp"
#include "sync/engine/commands.hpp"

namespace vorbellix::app {

namespace {

using pipeline::PipelineState;

// A session lock that cannot be taken counts as no meeting, so callers get false instead of an
// error.
bool meeting_running(AppState& state) {
  auto g = state.meetings.session.lock();
  return g && (*g)->running != nullptr;
}

std::weak_ptr<AppState> weak_state(platform::Shell& app) { return try_app_state(app); }

}  // namespace

// Unexpected leaves the switch and shares the last return with values outside the enumerators, so
// a result is returned on all paths. Only Status carries the code and retry delay onward.
llm::TokenError token_error_of(const account::api::ApiError& e) {
  using Kind = account::api::ApiError::Kind;
  switch (e.kind) {
    case Kind::SignedOut: return llm::TokenError::signed_out();
    case Kind::Keychain: return llm::TokenError::keychain();
    case Kind::Status: return llm::TokenError::of_status(e.status, e.code, e.retry_after);
    case Kind::Unreachable: return llm::TokenError::unreachable(e.text);
    case Kind::Unexpected: break;
  }
  return llm::TokenError::unexpected(e.text);
}

// The two callbacks share one Last, and so do copies of the returned source. The runtime is held
// by plain pointer, so it must outlive the source and its copies.
llm::TokenSource account_token_source(account::Runtime& rt) {
  struct Last {
    std::mutex m;
    std::string token;
  };
  auto last = std::make_shared<Last>();
  account::Runtime* account = &rt;
  llm::TokenSource source;
  source.access_token = [account, last]() -> llm::TokenResult {
    // On failure the macro returns the converted error here, before the lock, so the token
    // remembered from an earlier success stays in place.
    std::string token = VX_TRY_AS(account::current_access_token(*account), token_error_of);
    std::lock_guard<std::mutex> l(last->m);
    last->token = token;
    return token;
  };
  source.refresh = [account, last]() -> llm::TokenResult {
    // Renewal is told which token was refused: the last one handed out, or an empty string if none
    // has been. It is copied in its own block so that the mutex is free while renew_access_token
    // runs.
    std::string refused;
    {
      std::lock_guard<std::mutex> l(last->m);
      refused = last->token;
    }
    std::string token = VX_TRY_AS(account::renew_access_token(*account, refused), token_error_of);
    std::lock_guard<std::mutex> l(last->m);
    last->token = token;
    return token;
  };
  return source;
}

bool dictation_or_meeting_running(AppState& state) {
  if (meeting_running(state)) return true;
  const auto p = pipeline::read_pipeline_state(state.dictation.pipeline);
  return p != PipelineState::Idle && p != PipelineState::Error;
}

// Returns true when nothing stands in the way afterwards. Idle or Error gives true at once;
// Recording with a live capture is dropped, set to Idle and gives true; Recording without a
// capture, a later state or a running meeting gives false and changes nothing.
bool release_armed_press(AppState& state) {
  bool capture_running = false;
  if (auto g = state.press.capture.lock()) capture_running = **g != nullptr;
  if (meeting_running(state)) return false;
  const auto p = pipeline::read_pipeline_state(state.dictation.pipeline);
  if (p == PipelineState::Idle || p == PipelineState::Error) return true;
  if ((p != PipelineState::Arming && p != PipelineState::Recording) || !capture_running) return false;
  // The recording is dropped without being transcribed.
  if (auto g = state.press.capture.lock()) (*g)->reset();
  if (auto g = state.press.armed.lock()) (*g)->reset();
  if (auto g = state.dictation.pipeline.lock()) **g = PipelineState::Idle;
  core::log::info("vorbellix_lib::account", "account: an armed press let go for a profile switch");
  return true;
}

namespace {

// The account's settings as read, and the signed-in keys written back and published.
void set_settings_hooks(account::Hooks& h, const std::weak_ptr<AppState>& weak) {
  h.account_settings = [weak] {
    auto s = weak.lock();
    return s ? settings_snapshot(*s).account : settings::Account{};
  };
  h.set_account_keys = [weak](std::optional<std::string> user_id, std::optional<std::string> email) {
    auto s = weak.lock();
    if (!s) return;
    if (auto g = s->settings.lock()) {
      (*g)->account.user_id = std::move(user_id);
      (*g)->account.email = std::move(email);
    }
    // Runs after the guard's scope has ended, so the settings lock taken above is not held while
    // publishing.
    publish_settings(*s);
  };
}

// The sync engine's start, flush, stop and sign-out, and the wake of its next round.
void set_sync_hooks(account::Hooks& h, const std::weak_ptr<AppState>& weak) {
  h.spawn_account_sync = sync::commands::spawn_account_sync;
  h.flush_for_switch = [weak]() -> std::optional<std::size_t> {
    auto s = weak.lock();
    auto engine = s ? s->sync_engine.engine() : nullptr;
    // No engine gives nullopt, which a caller can tell apart from the count that a flush returns.
    if (!engine) return std::nullopt;
    return engine->flush_queued_changes("switch");
  };
  h.spawn_sync_stop = [weak] {
    auto s = weak.lock();
    // The stop needs the concrete Engine, so another SyncEngine implementation is passed over. The
    // spawned job holds its own shared pointer, which keeps the engine alive until the stop is
    // done.
    auto engine = s ? std::dynamic_pointer_cast<sync::engine::Engine>(s->sync_engine.engine()) : nullptr;
    if (engine) core::Runtime::global().spawn([engine] { sync::commands::stop_after_sign_out(*engine); });
  };
  h.sign_out_sync = [weak] {
    auto s = weak.lock();
    auto engine = s ? std::dynamic_pointer_cast<sync::engine::Engine>(s->sync_engine.engine()) : nullptr;
    // Called directly, unlike the spawned stop above, so the hook returns only after this call
    // has.
    if (engine) sync::commands::sign_out_sync(*engine);
  };
  h.schedule_sync_now = [weak] {
    auto s = weak.lock();
    if (auto engine = s ? s->sync_engine.engine() : nullptr) sync::engine::with_locked_flag(*engine, s->clock->steady());
  };
}

}  // namespace

account::Hooks account_hooks(platform::Shell& app) {
  account::Hooks h;
  auto weak = weak_state(app);
  set_settings_hooks(h, weak);
  set_sync_hooks(h, weak);
  h.release_armed_press = [weak] {
    auto s = weak.lock();
    // With the state gone there is no press to release, so the answer is true; the next hook
    // answers false for the same reason.
    return !s || release_armed_press(*s);
  };
  h.dictation_or_meeting_running = [weak] {
    auto s = weak.lock();
    return s && dictation_or_meeting_running(*s);
  };
  h.restart = [](platform::Shell& shell) { shell.request_exit(platform::kRestartCode); };
  h.provider_key_items = [] {
    std::vector<std::string> items;
    for (const auto& row : llm::key_providers())
      for (const auto& field : row.fields) items.push_back(llm::key_field_item_name(row, field));
    return items;
  };
  h.forget_calendar_account = [weak](std::string_view kind, const std::string& account) {
    const auto s = weak.lock();
    if (!s) return;
    const auto calendars = s->calendars.load();
    if (kind == "google") calendars->google.forget(account);
    else if (kind == "outlook") calendars->outlook.forget(account);
  };
  return h;
}

// The profile is taken from the runtime already in the state, so one must be stored before this
// call. Hooks and opener are set before the store, so whoever loads the new runtime finds them in
// place; without the opener plugin the opener is left as constructed.
void install_account_runtime(platform::Shell& app) {
  auto& state = app_state(app);
  auto c = std::make_shared<account::Runtime>(state.account.load()->profile, state.secrets, state.clock);
  c->hooks = account_hooks(app);
  if (auto* p = app.plugin<platform::plugins::OpenerPlugin>()) c->opener = p->opener();
  state.account.store(std::move(c));
}

}  // namespace vorbellix::app
