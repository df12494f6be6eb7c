#pragma once
// What a meeting asks of the application around it: the effects that need what only the application
// owns (its settings, the account, the microphone it opened, the calendar clients, the hotkeys, the
// menu-bar item and the bar, the speech engines). The application implements it once (src/app/meeting_services.cpp); every
// call reads what the application holds at that moment, so an effect made before a device or a
// service is in place still sees it once it is.
//
// Threads: settings, sign_in_refusal, profile, audio_input, input_device, calendars and choose_engine are called
// from any thread (a command's task, the meeting's main task, the call watcher, an import); record_usage
// from the meeting's main task; bind_mark, unbind_mark, refresh_tray, show_recording, refresh_bar and
// open_bar_card from whichever thread changes the running meeting or raises its question, and they hop
// to the main thread themselves where the desktop needs it. None of them waits on the network.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "calendar/clients.hpp"
#include "platform/audio_input.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::session {

// What a meeting transcribes with; the exit takes it away from running work.
class MeetingEngine {
 public:
  virtual ~MeetingEngine() = default;
};
using SharedEngine = std::shared_ptr<MeetingEngine>;

struct ProfileNames {
  std::optional<std::string> name;
  std::optional<std::string> email;
};

class MeetingEffects {
 public:
  virtual ~MeetingEffects() = default;

  // The settings a meeting runs with (a model that cannot run here swapped for one that can).
  virtual settings::Settings settings() = 0;
  // The refusal text when someone must sign in first; none when nobody needs to.
  virtual std::optional<std::string> sign_in_refusal() = 0;
  // The signed-in profile's names, for the names that stand for the user.
  virtual std::optional<ProfileNames> profile() = 0;
  // One meeting was recorded (the account's usage).
  virtual void record_usage() = 0;
  // The microphone the application opened; none: no input, and a start is refused.
  virtual std::shared_ptr<vorbellix::platform::AudioInput> audio_input() = 0;
  // The microphone's stored device id for these settings; none: the system default.
  virtual std::optional<std::string> input_device(const settings::Settings& settings) = 0;
  // The calendar clients the application holds now.
  virtual std::shared_ptr<calendar::Clients> calendars() = 0;
  // The Mark shortcut: bind the combination, or unbind it; the error text on failure.
  [[nodiscard]] virtual std::expected<void, std::string> bind_mark(const std::string& combo) = 0;
  [[nodiscard]] virtual std::expected<void, std::string> unbind_mark() = 0;
  // The menu-bar item and its menu, its recording mark, and the bar when no dictation runs.
  virtual void refresh_tray(vorbellix::platform::Shell& app) = 0;
  virtual void show_recording(vorbellix::platform::Shell& app, bool recording) = 0;
  virtual void refresh_bar(vorbellix::platform::Shell& app) = 0;
  // A question of the running meeting: the bar's card flag raised and the bar redrawn in its card look.
  virtual void open_bar_card(vorbellix::platform::Shell& app) = 0;
  // The speech engine of a meeting, or why none can transcribe.
  [[nodiscard]] virtual std::expected<SharedEngine, std::string> choose_engine(vorbellix::platform::Shell& app,
                                                                               const settings::Settings& settings) = 0;
};

// The effects of a program with no application around the meeting (the command line, a session that
// was never given the application's): default settings, nobody to sign in, no microphone, calendar
// clients of its own with nothing connected, no engine, and nothing to redraw.
class InertEffects : public MeetingEffects {
 public:
  settings::Settings settings() override;
  std::optional<std::string> sign_in_refusal() override { return std::nullopt; }
  std::optional<ProfileNames> profile() override { return std::nullopt; }
  void record_usage() override {}
  std::shared_ptr<vorbellix::platform::AudioInput> audio_input() override { return nullptr; }
  std::optional<std::string> input_device(const settings::Settings&) override { return std::nullopt; }
  std::shared_ptr<calendar::Clients> calendars() override { return calendars_; }
  [[nodiscard]] std::expected<void, std::string> bind_mark(const std::string&) override { return {}; }
  [[nodiscard]] std::expected<void, std::string> unbind_mark() override { return {}; }
  void refresh_tray(vorbellix::platform::Shell&) override {}
  void show_recording(vorbellix::platform::Shell&, bool) override {}
  void refresh_bar(vorbellix::platform::Shell&) override {}
  void open_bar_card(vorbellix::platform::Shell&) override {}
  [[nodiscard]] std::expected<SharedEngine, std::string> choose_engine(vorbellix::platform::Shell&, const settings::Settings&) override;

 private:
  const std::shared_ptr<calendar::Clients> calendars_ = std::make_shared<calendar::Clients>();
};

}  // namespace vorbellix::meeting::session
