#pragma once
// The actions on written text run on the calling test thread, which is the main thread, over a
// fake desktop (one editor in front), a headless shell that records the events the web front end
// would get, a history.sqlite in a temporary home (opened when a test asks) and a scripted model step.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "app/shell_fixture.hpp"
#include "assets/shell_config.hpp"
#include "core/main_loop.hpp"
#include "db/query.hpp"
#include "fakes/launched_profile.hpp"
#include "fakes/temp_home.hpp"
#include "history/db.hpp"
#include "inject/state.hpp"
#include "pipeline/shared_state.hpp"
#include "platform/headless/desktop.hpp"
#include "selection/services.hpp"

namespace vorbellix::selection::testing {

// Answered by the scripted model step as a time-out.
inline constexpr std::string_view kTimesOut = "<times out>";

struct Scene {
  Scene() {
    loop_ = &core::MainLoop::init();
    // The application context is made once: every scene builds its own shell from a copy.
    static const assets::AppContext context = vorbellix::testing::real_context();
    platform::headless::HeadlessShellBuilder builder;
    auto shell = builder.build_headless(assets::shell_config(context));
    if (!shell) throw std::runtime_error(shell.error().message());
    shell_ = *std::move(shell);
    settings_.polish.provider = "openai";
    settings_.polish.model = "gpt-test";
    shared_ = std::make_shared<pipeline::SharedState>(settings_);
    EXPECT_TRUE(pipeline::manage_shared_state(*shell_, shared_));
    pipeline::Services s;
    s.place_bar = [](platform::Shell&, pipeline::BarLook) {};
    shared_->services.publish(std::move(s));
    field_->editable = true;
  }

  // An open, empty history.sqlite (the scenes start with the history off).
  void history_on() {
    auto conn = history::db::open(home_.data_home() / "profile");
    if (!conn) throw std::runtime_error(conn.error().message());
    // The test's own lock: only a test that means to poisons it.
    (void)history_.with([&](std::optional<history::HistoryDb>& h) { h.emplace(history::HistoryDb{nullptr, std::move(*conn)}); });
  }

  void set_settings(const settings::Settings& s) { **shared_->settings.lock() = s; }
  settings::Settings settings() { return pipeline::settings_snapshot(*shared_); }

  Services svc() {
    Services c{*shell_, *shared_, slots_.state(fake_->desktop()), last_ai_edit_, history_, {}, {}, {}, {}, {}};
    c.model = [this](const ModelAsk& ask) -> std::expected<std::string, ModelFailure> {
      asks_.push_back(ask);
      if (on_model_) on_model_();
      if (answers_.empty()) return std::unexpected(ModelFailure{});
      auto a = answers_.front();
      answers_.pop_front();
      if (a == kTimesOut) return std::unexpected(ModelFailure{true});
      return a;
    };
    c.models.resolve = [this](std::string_view, std::string_view) { return resolve_error_; };
    c.models.server_answers = [this](std::string_view provider) { return provider != "ollama" || ollama_up_; };
    c.models.ready = [](std::string_view) { return true; };
    c.spawn = [](std::function<void()> task) { task(); };
    c.sleep = [](std::chrono::milliseconds) {};
    return c;
  }

  // "state polishing translate", "state idle", "error code: message [action]".
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (const auto& e : shell_->events()) {
      const auto& p = e.payload;
      if (e.event == "pipeline://state") {
        std::string line = "state " + p.value("state", std::string());
        if (p.contains("mode_id") && p["mode_id"].is_string()) line += " " + p["mode_id"].get<std::string>();
        out.push_back(line);
      } else if (e.event == "pipeline://error") {
        std::string line = "error " + p.value("code", std::string()) + ": " + p.value("message", std::string());
        if (p.contains("action") && p["action"].is_string()) line += " [" + p["action"].get<std::string>() + "]";
        out.push_back(line);
      }
    }
    return out;
  }

  void set_last_dictation(pipeline::LastDictation d) { **shared_->dictation.last_dictation.lock() = std::move(d); }
  void set_last_inserted(std::string text) { **slots_.last_inserted_text.lock() = std::move(text); }
  std::optional<std::string> last_inserted() { return **slots_.last_inserted_text.lock(); }
  std::optional<inject::LastAiEdit> last_ai_edit() { return **last_ai_edit_.lock(); }

  void add_history(const std::string& created_at, const std::string& raw, std::optional<std::string> polished = {}) {
    if (!history_.lock().value()->has_value()) history_on();
    auto g = history_.lock();
    auto ok = db::execute((**g)->conn,
                          "INSERT INTO entries (created_at, raw_text, polished_text) VALUES (?1, ?2, ?3)",
                          {created_at, raw, polished});
    ASSERT_TRUE(ok) << ok.error().message();
  }
  void history_off() {
    (void)history_.with([](std::optional<history::HistoryDb>& h) { h.reset(); });
  }
  void field_text(std::string value, std::int64_t location, std::int64_t length) {
    field_->value = std::move(value);
    field_->select(location, length);
  }
  std::optional<std::string> clipboard() { return fake_->pasteboard().read_text(); }
  // The key events without the waits.
  std::vector<std::string> keys() {
    std::vector<std::string> out;
    for (auto& e : fake_->events()) {
      if (!e.starts_with("wait ")) out.push_back(e);
    }
    return out;
  }

  vorbellix::testing::TempHome home_;
  vorbellix::testing::LaunchedProfile launched_;
  core::MainLoop* loop_ = nullptr;
  std::shared_ptr<platform::headless::HeadlessShell> shell_;
  settings::Settings settings_;
  std::shared_ptr<pipeline::SharedState> shared_;
  std::shared_ptr<platform::headless::FakeDesktop> fake_ = platform::headless::FakeDesktop::make();
  platform::headless::FakeApp& app_ = fake_->add_app(42, "com.example.notes", "Notes");
  std::shared_ptr<platform::headless::FakeElement> field_ = fake_->add_field(app_, "");
  inject::OwnedSlots slots_;
  inject::LastAiEditSlot last_ai_edit_{"undo"};
  history::HistoryLock history_{std::string(history::kHistoryLockName)};
  std::deque<std::string> answers_;
  std::vector<ModelAsk> asks_;
  std::function<void()> on_model_;
  std::optional<std::string> resolve_error_;
  bool ollama_up_ = true;
};

class SelectionFixture : public ::testing::Test, public Scene {};

}  // namespace vorbellix::selection::testing
