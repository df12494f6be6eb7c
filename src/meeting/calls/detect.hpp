#pragma once
// Call detection: the element-tree readers shared by the in-call helpers, the meeting page's state,
// the scan pass that finds a call among the microphone users and the browser in front, and the
// thread "call-watcher" that runs passes while call detection is on.
//
// Other programs' titles, trees and addresses are untrusted: anything odd, a tree past the walk's
// limits, or an application that does not answer reads as absent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/regex.hpp"
#include "core/threads.hpp"
#include "meeting/calls/platform.hpp"
#include "platform/accessibility.hpp"
#include "platform/call_apps.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting {
struct MeetingState;
}

namespace vorbellix::meeting::calls::consent {
struct ConsentKeys;
}

namespace vorbellix::meeting::calls::detect {

using calls::CallPlatform;
using ElementRef = std::shared_ptr<vorbellix::platform::Element>;

inline constexpr std::string_view kLogTarget = "vorbellix_lib::meeting::detect";
// The program's own application id and the speech services that record without being calls.
inline constexpr std::string_view kOwnAppId = "com.brindlet.vorbellix";

// A call that call detection found.
struct DetectedCall {
  CallPlatform platform = CallPlatform::Other;
  std::string app_name;
  std::string bundle_id;
  std::int32_t pid = 0;
  std::optional<std::string> url;
  std::optional<std::string> meeting_code;
  std::optional<std::string> title;
  bool operator==(const DetectedCall&) const = default;
};

// ---- what detection reads the desktop through ------------------------------------------------

// The compiled patterns a scan reads window titles with: the recording and browser suffixes, and
// the titles of Meet, Teams and Zoom. The call watch compiles them once and hands them out with its
// system.
struct TitlePatterns {
  TitlePatterns();
  core::regex::Pattern recording_suffix, browser_suffix, meet_title, bare_meet_code, teams_title, zoom_title;
};

struct CallSystem {
  std::shared_ptr<vorbellix::platform::Accessibility> ax;
  std::shared_ptr<vorbellix::platform::CallApps> apps;
  // Blocks the calling thread; the in-call helpers wait through it.
  std::function<void(std::chrono::milliseconds)> sleep;
  // The longest a page walk may take before it stops with what it has read, on `clock`.
  std::chrono::milliseconds page_budget{3000};
  std::shared_ptr<const core::Clock> clock;
  // The watch's title patterns; the scan pass reads titles with them.
  std::shared_ptr<const TitlePatterns> titles;
};
// Waits through the system's sleep (the thread's own when it has none).
void pause_for(const CallSystem& sys, std::chrono::milliseconds d);
// Names the calling thread (the system keeps the first 15 bytes).
void name_this_thread(std::string_view name);
// Runs `body` as a task of the process's runtime, on a thread named `name` while it runs (the runtime
// owns the thread and joins it when it shuts down; nothing is left running on its own).
void spawn_named_task(std::string name, std::function<void()> body);

// ---- element readers --------------------------------------------------------------------------

std::optional<std::string> ax_text_attr(vorbellix::platform::Element& e, std::string_view attribute);
// "AXDescription", "AXTitle", "AXValue" and "AXHelp" that are present, joined by one space.
std::string ax_label(vorbellix::platform::Element& e);
std::vector<ElementRef> ax_children(vorbellix::platform::Element& e);
std::vector<std::string> ax_dom_classes(vorbellix::platform::Element& e);
// The elements of an application that hold the call: its windows, or for Meet and Teams the web
// areas of the call's pages.
std::vector<ElementRef> call_windows(vorbellix::platform::Element& app, CallPlatform platform);
// Lower-case (Unicode) form of a text.
std::string lower_text(std::string_view text);
bool contains_any(std::string_view text, std::initializer_list<std::string_view> needles);

// ---- meeting page state -----------------------------------------------------------------------

enum class CallState : std::uint8_t { NotJoined = 0, InCall = 1, Open = 2, Ended = 3, Unknown = 4 };
std::string_view state_name(CallState state);  // "not joined", "in call", …
inline bool is_live(CallState s) { return static_cast<std::uint8_t>(s) <= 2; }

struct PageReading {
  CallState state = CallState::Unknown;
  std::optional<std::string> reason;
  bool operator==(const PageReading&) const = default;
};

struct PageElement {
  std::string role;
  std::string text;
  std::vector<std::string> classes;
  std::optional<std::string> dom_id;
};

struct PageRule {
  std::optional<std::string_view> role;
  std::optional<std::string_view> text;
  std::optional<std::string_view> dom_id;
  bool structure = false;  // the Meet goodbye screen's structure
};

struct PageRuleSet {
  std::vector<PageRule> not_joined, in_call, ended;
  std::size_t minimum = 4;
};
const PageRuleSet& meet_rules();
const PageRuleSet& teams_rules();

// `no_structure` true leaves the structure rule out.
PageReading page_call_state(const PageRuleSet& set, const std::vector<PageElement>& elements, bool no_structure);
bool rule_matches(const PageRule& rule, const PageElement& element, bool no_structure, const std::vector<PageElement>& all);
std::vector<const PageElement*> elements_with_class(const std::vector<PageElement>& elements, std::string_view role,
                                                    std::string_view klass);
// Reads the user's state on the page of a Meet or Teams call; anything else is unknown.
PageReading walk_meeting_page(const CallSystem& sys, std::int32_t pid, CallPlatform platform, std::string_view url,
                              std::string_view code);

// ---- titles and addresses ---------------------------------------------------------------------

struct TitleHint {
  CallPlatform platform = CallPlatform::Other;
  std::optional<std::string> code;
  std::optional<std::string> title;
  bool operator==(const TitleHint&) const = default;
};
// The title without browser and recording suffixes, and whether a recording suffix was there.
std::pair<std::string, bool> strip_title_suffixes(const TitlePatterns& titles, std::string_view title);
std::optional<TitleHint> title_hint(const TitlePatterns& titles, std::string_view cleaned);
bool title_names_call(const TitlePatterns& titles, std::string_view title);
std::optional<std::pair<CallPlatform, std::string>> web_client_code(std::string_view url);

// ---- the scan pass ----------------------------------------------------------------------------

struct MicProcess {
  std::string name;
  std::optional<std::string> bundle_id;
  std::int32_t pid = 0;
};

struct AppOwner {
  std::string bundle_id;
  std::string process_bundle_id;
  std::optional<std::string> name;
  std::int32_t pid = 0;
};

struct KnownCall {
  DetectedCall call;
  std::optional<std::string> page_title;
  bool from_page = false;
};

struct CallScanState {
  std::optional<KnownCall> known;
  std::optional<std::string> ended_code;
  std::uint32_t misses = 0;
};

enum class ChangeKind : std::uint8_t { Started, Ended };
struct CallChange {
  ChangeKind kind = ChangeKind::Started;
  DetectedCall call;
};

std::vector<MicProcess> mic_process_ids(const CallSystem& sys);
std::optional<AppOwner> owner_app(const CallSystem& sys, const MicProcess& process);
std::optional<DetectedCall> scan_windows(const CallSystem& sys);
std::vector<CallChange> scan_for_call(const CallSystem& sys, CallScanState& state);
void remember_call(CallScanState& state, DetectedCall call, std::optional<std::string> page_title, bool from_page);
std::optional<DetectedCall> forget_call(CallScanState& state);

// ---- the watcher ------------------------------------------------------------------------------

// What the watcher reaches of the rest of the program; the composition root installs it.
struct WatcherServices {
  std::function<settings::Settings()> settings = [] { return settings::default_settings(); };
  MeetingState* meetings = nullptr;
  // Sets the bar's card flag and redraws the bar in its card look.
  std::function<void(vorbellix::platform::Shell&)> open_card = [](auto&) {};
  // One pass over the watch's call system; tests script it.
  std::function<std::vector<CallChange>(const CallSystem&, CallScanState&)> scan = [](const CallSystem& sys,
                                                                                       CallScanState& s) {
    return scan_for_call(sys, s);
  };
  std::function<void(vorbellix::platform::Shell&, const std::string&)> spawn_calendar_link = [](auto&, const auto&) {};
  std::chrono::milliseconds idle_interval{5000}, call_interval{3000};
  std::chrono::milliseconds release_wait{5000}, release_poll{100};
};

// The call watcher of one application and the call it found last. The meetings group owns one;
// its thread "call-watcher" runs on the workers it is started on (the application's), so quitting
// stops and joins it with the other threads. Every method may be called from any thread and
// returns at once; the state the thread shares lives in one object that the thread holds too.
class CallWatch {
 public:
  CallWatch();
  CallWatch(const CallWatch&) = delete;
  CallWatch& operator=(const CallWatch&) = delete;
  // Tells a running thread to stop; its workers join it.
  ~CallWatch();

  // What the next pass reaches of the rest of the program (none: the defaults, which see nothing).
  void install(std::shared_ptr<const WatcherServices> services);
  std::shared_ptr<const WatcherServices> services() const;
  // The keyboard and pasteboard the consent message is typed through (none: the defaults, which
  // cannot type).
  void install_consent_keys(std::shared_ptr<const consent::ConsentKeys> keys);
  std::shared_ptr<const consent::ConsentKeys> consent_keys() const;
  // Where the passes and the in-call helpers read the desktop from, asked each time (the
  // application reads its desktop as it is then). Until one is installed, and for the parts it
  // leaves empty, the headless system, which sees nothing.
  void install_call_system(std::function<CallSystem()> source);
  CallSystem call_system() const;

  // Starts the thread on `workers` or stops it, to match `notetaker.detect_calls`; never waits for
  // a pass. A second start while one runs starts nothing.
  void follow(const vorbellix::platform::ShellRef& shell, core::threads::Workers& workers,
              const settings::Settings& settings);
  // Tells the thread to stop and forgets the call. A pass under way finishes first (an
  // application that does not answer can hold it for seconds) without acting on what it saw.
  void stop();
  bool running() const;

  // The call detection found, until it ends or detection stops.
  std::optional<DetectedCall> call() const;
  void set_call(std::optional<DetectedCall> call);

  struct Shared;

 private:
  std::shared_ptr<Shared> shared_;
};

void detected_call_json(const DetectedCall& call, core::json::OrderedJson& out);
core::json::OrderedJson detected_call_json(const DetectedCall& call);

}  // namespace vorbellix::meeting::calls::detect
