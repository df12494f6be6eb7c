/*
 * Lets a test steer a meeting session through plain callbacks. Each override checks its matching
 * hook at the moment of the call: a set hook decides the outcome, an empty one falls back to a
 * quiet default. Hooks may therefore be set or swapped after the services have been handed out,
 * but nothing locks them, so they must not change while another thread can call them. The struct
 * at the end ties one effects object and one stages object into the services a session takes, and
 * keeps both within the test's reach.
 */
#pragma once
// A meeting's services for tests: effects that answer what the test gives them (an inert program's
// answers otherwise), and stages that stay out of the way unless the test stands one in (the live
// transcript only drains the capture; the post-meeting work, the refinement, the call's threads and
// the calendar link do nothing; no call is detected).
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "meeting/session/stages.hpp"

namespace vorbellix::testing {

namespace ms = ::vorbellix::meeting::session;

// Settings and the choice of engine fall back to the inert base class. The other overrides have
// fixed fallbacks here: no refusal, no profile, no audio input, and nothing done for the bar.
class FakeMeetingEffects : public ms::InertEffects {
 public:
  std::function<settings::Settings()> on_settings;
  std::function<std::optional<std::string>()> on_sign_in_refusal;
  std::function<std::optional<ms::ProfileNames>()> on_profile;
  std::function<std::shared_ptr<vorbellix::platform::AudioInput>()> on_audio_input;
  std::function<void(vorbellix::platform::Shell&)> on_refresh_bar;
  std::function<void(vorbellix::platform::Shell&)> on_open_bar_card;
  // The error string of the expected lets a test play an engine that can't be chosen, without
  // building a real one.
  std::function<std::expected<ms::SharedEngine, std::string>(vorbellix::platform::Shell&, const settings::Settings&)> on_choose_engine;

  settings::Settings settings() override { return on_settings ? on_settings() : InertEffects::settings(); }
  std::optional<std::string> sign_in_refusal() override { return on_sign_in_refusal ? on_sign_in_refusal() : std::nullopt; }
  std::optional<ms::ProfileNames> profile() override { return on_profile ? on_profile() : std::nullopt; }
  // With no hook the caller gets a null pointer, so a test that needs captured sound must set one.
  std::shared_ptr<vorbellix::platform::AudioInput> audio_input() override { return on_audio_input ? on_audio_input() : nullptr; }
  void refresh_bar(vorbellix::platform::Shell& app) override {
    if (on_refresh_bar) on_refresh_bar(app);
  }
  void open_bar_card(vorbellix::platform::Shell& app) override {
    if (on_open_bar_card) on_open_bar_card(app);
  }
  std::expected<ms::SharedEngine, std::string> choose_engine(vorbellix::platform::Shell& app, const settings::Settings& s) override {
    return on_choose_engine ? on_choose_engine(app, s) : InertEffects::choose_engine(app, s);
  }
};

// Several hooks take fewer arguments than the stage they stand for. AppMeetings reaches none of
// them, so a test that needs it has to hold it itself.
class FakeMeetingStages : public ms::MeetingStages {
 public:
  std::function<ms::LiveOutcome(vorbellix::platform::Shell&, ms::LiveInput&)> on_live;
  std::function<void(vorbellix::platform::Shell&, const std::string&, const settings::Settings&, std::optional<std::string>,
                     std::shared_ptr<ms::CallSpeakerLog>)>
      on_finish;
  std::function<void(const std::string&)> on_refine;
  std::function<void(const ::vorbellix::meeting::store::Meeting&, const std::shared_ptr<ms::CallSpeakerLog>&)> on_start_call_threads;
  std::function<void(const std::string&)> on_link_calendar;

  ms::LiveOutcome live(vorbellix::platform::Shell& app, ms::AppMeetings&, ms::LiveInput& input) override {
    // A hook replaces the drain entirely. One that ignores its input leaves the capture events
    // unread.
    return on_live ? on_live(app, input) : ms::drain_capture_events(input);
  }
  void finish(vorbellix::platform::Shell& app, ms::AppMeetings&, const std::string& id, const settings::Settings& settings,
              std::optional<std::string> failure, std::shared_ptr<ms::CallSpeakerLog> speakers) override {
    // The failure and the speaker log arrive by value and are moved on, so the hook owns what it
    // receives.
    if (on_finish) on_finish(app, id, settings, std::move(failure), std::move(speakers));
  }
  void refine(vorbellix::platform::Shell&, ms::AppMeetings&, const std::string& id, std::shared_ptr<ms::CallSpeakerLog>,
              const settings::Settings&) override {
    // Only the meeting id is passed on; the speaker log and the settings are dropped.
    if (on_refine) on_refine(id);
  }
  void start_call_threads(vorbellix::platform::Shell&, ms::AppMeetings&, const ::vorbellix::meeting::store::Meeting& meeting, const settings::Settings&,
                          const std::shared_ptr<ms::CallSpeakerLog>& speakers) override {
    if (on_start_call_threads) on_start_call_threads(meeting, speakers);
  }
  void link_calendar(vorbellix::platform::Shell&, ms::AppMeetings&, const std::string& id, const settings::Settings&) override {
    if (on_link_calendar) on_link_calendar(id);
  }
  std::optional<std::int32_t> detected_call_pid(ms::AppMeetings&) override { return std::nullopt; }
};

// Services whose effects and stages are the fakes above, kept here for the test to change.
struct FakeMeetingServices {
  std::shared_ptr<FakeMeetingEffects> effects = std::make_shared<FakeMeetingEffects>();
  std::shared_ptr<FakeMeetingStages> stages = std::make_shared<FakeMeetingStages>();
  // Built by a lambda that runs at once, during member initialisation. It reads effects and
  // stages, so both must stay declared above it. Assigning a new object to either pointer later
  // does not reach services; change the hooks of the existing objects instead.
  ms::MeetingServices services = [this] {
    ms::MeetingServices s;
    s.effects = effects;
    s.stages = stages;
    return s;
  }();
};

}  // namespace vorbellix::testing
