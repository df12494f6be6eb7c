// One scan pass: the call among the microphone users, the meeting page of the browser in front,
// and what the pass remembers between passes.
#include <algorithm>
#include <cstdlib>
#include <deque>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "core/regex.hpp"
#include "meeting/calls/detect.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::calls::detect {

namespace {

namespace mp = ::vorbellix::meeting::calls;
using vorbellix::platform::RunningApp;

// An unmatched group and a group that matched nothing both come back as empty text; scan_took_part
// tells them apart.
std::string scan_group(std::string_view text, const core::regex::Match& m, std::size_t g) {
  if (g >= m.groups.size() || m.groups[g].first == core::regex::kUnset) return {};
  return std::string(text.substr(m.groups[g].first, m.groups[g].second - m.groups[g].first));
}
bool scan_took_part(const core::regex::Match& m, std::size_t g) { return g < m.groups.size() && m.groups[g].first != core::regex::kUnset; }

std::optional<std::string> non_empty(std::string text) {
  if (text.empty()) return std::nullopt;
  return text;
}

constexpr std::string_view kNeverMic[] = {kOwnAppId, "com.apple.corespeechd", "com.apple.corespeech"};
// Entries are lower case because callers lower an identifier before the lookup. These applications
// are passed over in playing_owner even when they record and play at once.
constexpr std::string_view kNeverCallApps[] = {
    "com.apple.siri",          "com.loom.desktop",        "com.apple.logic10",         "com.apple.dictation",
    "com.apple.voicememos",    "com.apple.mainstage3",    "com.apple.photobooth",      "com.apple.garageband10",
    "com.electron.wispr-flow", "com.apple.screencaptureui", "com.obsproject.obs-studio", "com.apple.quicktimeplayerx",
    "com.superduper.superwhisper"};

// Compares whole identifiers, so a helper with a longer identifier is not covered by its
// application's entry.
bool listed(std::span<const std::string_view> list, std::string_view lower) {
  return std::find(list.begin(), list.end(), lower) != list.end();
}

// Asks for the running applications afresh on each call and returns a copy. playing_owner also
// uses an empty result as the sign that a process has no window of its own.
std::optional<RunningApp> running_app(vorbellix::platform::CallApps& apps, std::int32_t pid) {
  for (RunningApp& a : apps.running_apps())
    if (a.pid == pid) return a;
  return std::nullopt;
}

// The prefix must already be lower case, as only the application's identifier is lowered here.
std::vector<RunningApp> running_apps_with_prefix(vorbellix::platform::CallApps& apps, std::string_view prefix) {
  std::vector<RunningApp> out;
  for (RunningApp& a : apps.running_apps())
    if (a.bundle_id && core::ascii::lower(*a.bundle_id).starts_with(prefix)) out.push_back(std::move(a));
  return out;
}

ElementRef focused_window_of(vorbellix::platform::Element& app) {
  if (auto w = app.element("AXFocusedWindow")) return w;
  return app.element("AXMainWindow");
}

// The cleaned title of the application's focused window, from the element tree or the window list.
std::optional<std::string> focused_title(const CallSystem& sys, std::int32_t pid) {
  std::optional<std::string> raw;
  if (ElementRef app = sys.ax->application(pid)) {
    app->set_timeout(0.5);
    if (ElementRef w = focused_window_of(*app)) raw = ax_text_attr(*w, "AXTitle");
  }
  // The window list is asked when the element tree gave no title, and only its first entry is
  // considered.
  if (!raw) {
    auto titles = sys.apps->window_titles(pid);
    if (!titles.empty() && !titles.front().empty()) raw = titles.front();
  }
  if (!raw) return std::nullopt;
  // A title made up entirely of suffixes or spaces becomes nullopt rather than an empty title.
  return non_empty(strip_title_suffixes(*sys.titles, *raw).first);
}

// Works in two modes. With all false it returns the first match in breadth-first order, so the
// shallowest one. With all true it appends each match to found, which must then not be null, and
// its own result stays nullopt.
std::optional<ElementRef> find_role_within(const ElementRef& root, std::string_view role, int max_depth, bool all,
                                           std::vector<ElementRef>* found) {
  std::deque<std::pair<ElementRef, int>> queue{{root, 0}};
  int seen = 0;
  while (!queue.empty() && seen < 2000) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    ++seen;
    if (ax_text_attr(*e, "AXRole").value_or("") == role) {
      if (!all) return e;
      found->push_back(e);
      // A collected element is not searched for nested matches.
      continue;
    }
    // Elements at max_depth are still compared; their children are not queued.
    if (depth < max_depth)
      for (ElementRef& c : ax_children(*e)) queue.emplace_back(std::move(c), depth + 1);
  }
  return std::nullopt;
}

// The result can be an empty address, because ax_text_attr passes an empty AXURL through. It is
// nullopt when no web area lies within 14 levels or the first 2000 elements.
std::optional<std::string> browser_url(const ElementRef& window) {
  if (auto area = find_role_within(window, "AXWebArea", 14, false, nullptr)) return ax_text_attr(**area, "AXURL");
  return std::nullopt;
}

std::vector<std::string> browser_tabs(const ElementRef& window) {
  std::vector<ElementRef> groups;
  (void)find_role_within(window, "AXTabGroup", 10, true, &groups);
  std::vector<std::string> out;
  for (const ElementRef& g : groups) {
    auto tabs = g->elements("AXTabs");
    // A group that does not list its tabs is read through its children instead. The elements call
    // may hand back null entries, hence the null test in the loop, and children that are not radio
    // buttons are skipped.
    if (tabs.empty()) tabs = ax_children(*g);
    for (const ElementRef& t : tabs) {
      if (!t || ax_text_attr(*t, "AXRole").value_or("") != "AXRadioButton") continue;
      auto title = ax_text_attr(*t, "AXTitle");
      if (!title) title = ax_text_attr(*t, "AXDescription");
      if (title) out.push_back(*title);
    }
  }
  return out;
}

// Tabs then the window's title, the focused window first, then every window; then the window list.
std::vector<std::string> app_titles(const CallSystem& sys, std::int32_t pid) {
  std::vector<std::string> out;
  if (ElementRef app = sys.ax->application(pid)) {
    app->set_timeout(0.5);
    // The focused window appears again in the full window list, so its titles can occur twice. The
    // callers stop at or remember a first match, which makes the order matter and the duplicates
    // not.
    std::vector<ElementRef> windows;
    if (ElementRef f = focused_window_of(*app)) windows.push_back(f);
    for (ElementRef& w : app->elements("AXWindows"))
      if (w) windows.push_back(std::move(w));
    for (const ElementRef& w : windows) {
      for (std::string& t : browser_tabs(w)) out.push_back(std::move(t));
      if (auto t = ax_text_attr(*w, "AXTitle")) out.push_back(*t);
    }
  }
  for (std::string& t : sys.apps->window_titles(pid)) out.push_back(std::move(t));
  return out;
}

// One process whose windows may show the meeting: the browser itself, or a web app installed from
// it that runs under its own identifier and pid.
struct BrowserProcess {
  std::string bundle_id;
  std::optional<std::string> name;
  std::int32_t pid = 0;
  bool web_app = false;
};

DetectedCall candidate_call(const BrowserProcess& p, CallPlatform platform, std::optional<std::string> url,
                            std::optional<std::string> code, std::optional<std::string> title) {
  DetectedCall c;
  c.platform = platform;
  c.app_name = p.name.value_or(p.bundle_id);
  c.bundle_id = p.bundle_id;
  c.pid = p.pid;
  c.url = std::move(url);
  c.meeting_code = std::move(code);
  c.title = std::move(title);
  return c;
}

// True when the identifier, without any helper suffix, is longer than that of the browser it maps
// to; the remainder is what distinguishes a web app from the browser.
bool is_web_app(std::string_view bundle_id) {
  auto browser = mp::browser_bundle_id(bundle_id);
  return browser && browser->size() < mp::strip_helper_suffix(bundle_id).size();
}

// The reading keeps its default when the page was not walked, and page_title is set only when
// title_hint recognised the window's title. page_still_open later compares that cleaned title with
// the open tabs.
struct FrontPage {
  DetectedCall call;
  PageReading reading;
  std::optional<std::string> page_title;
};

// The meeting page of the browser in front; `walk_if` says whether a Meet or Teams page is walked.
std::optional<FrontPage> front_page(const CallSystem& sys, const std::function<bool(const std::optional<std::string>&)>& walk_if) {
  auto front = sys.apps->frontmost();
  if (!front || !front->bundle_id) return std::nullopt;
  const std::string bundle = *front->bundle_id;
  if (!mp::browser_bundle_id(bundle)) return std::nullopt;
  ElementRef app = sys.ax->application(front->pid);
  if (!app) return std::nullopt;
  app->set_timeout(0.5);
  ElementRef window = focused_window_of(*app);
  // A web app may report neither a focused nor a main window, so its first window stands in. For
  // an ordinary browser the first window could be any page, and the search ends.
  if (!window && is_web_app(bundle)) {
    auto ws = app->elements("AXWindows");
    if (!ws.empty()) window = ws.front();
  }
  if (!window) return std::nullopt;
  auto title = ax_text_attr(*window, "AXTitle");
  // A title that names no call rules the page out before the costlier search for its address. A
  // window without a title goes on, since its address can still decide.
  if (title && !title_names_call(*sys.titles, *title)) return std::nullopt;
  auto url = browser_url(window);
  if (!url) return std::nullopt;
  auto client = web_client_code(*url);
  if (!client) return std::nullopt;
  FrontPage page;
  std::optional<std::string> meeting_title;
  if (title) {
    auto cleaned = strip_title_suffixes(*sys.titles, *title).first;
    if (auto hint = title_hint(*sys.titles, cleaned)) {
      page.page_title = cleaned;
      meeting_title = hint->title;
    }
  }
  const auto [platform, code] = *client;
  // Page rules exist for Meet and Teams alone. For another platform the address is all the
  // evidence there is, and the page counts as open.
  if (platform != CallPlatform::GoogleMeet && platform != CallPlatform::Teams) {
    page.reading = PageReading{CallState::Open, std::string("the address is the meeting's web client")};
  } else if (walk_if(code)) {
    // When walk_if declines, the page is still returned with its code, so the caller can compare
    // calls without paying for a walk.
    page.reading = walk_meeting_page(sys, front->pid, platform, *url, code);
  }
  page.call = DetectedCall{platform, front->name.value_or(bundle), bundle, front->pid, *url, code, meeting_title};
  return page;
}

std::string_view reason_or_none(const PageReading& r) { return r.reason ? std::string_view(*r.reason) : "no rule"; }

// The patterns are constants of the program, so one that does not compile stops it at once instead
// of silently matching nothing.
core::regex::Pattern title_pattern(std::string_view text, bool caseless) {
  auto c = core::regex::Pattern::compile(text, {.caseless = caseless, .dollar_end_only = true});
  if (!c) std::abort();
  return std::move(*c);
}

}  // namespace

// All patterns ignore case except the bare Meet code, which wants lower case. The browser suffix
// also swallows a trailing profile name, as in " - Google Chrome - Work". The Zoom pattern covers
// the whole title: "Zoom Meeting" matches, "Zoom Meeting notes" does not.
TitlePatterns::TitlePatterns()
    : recording_suffix(title_pattern(R"(\s+[-–—]\s+(?:camera and microphone recording|microphone recording)$)", true)),
      browser_suffix(title_pattern(
          R"(\s+[-–—]\s+(?:audio playing|audio muted|camera recording|screen sharing|pinned|network error|(?:high )?memory usage\s+[-–—]\s+[\d.,]+\s*[kmgt]?b|(?:google chrome(?: beta| canary| dev)?|chromium|microsoft edge(?: beta| dev| canary)?|brave|opera|vivaldi|arc|dia|comet|chatgpt atlas|mozilla firefox|firefox|zen|safari)(?:\s+[-–—]\s+.+)?)$)",
          true)),
      meet_title(title_pattern(R"(^meet\s+[-–—]\s+(\S.*)$)", true)),
      bare_meet_code(title_pattern(R"(\b([a-z]{3}-[a-z]{4}-[a-z]{3})\b)", false)),
      teams_title(title_pattern(R"(^(.*?)\s*\|\s*microsoft teams\b)", true)),
      zoom_title(title_pattern(R"(^zoom(?:\s+(?:meeting|webinar|workplace))?$)", true)) {}

std::pair<std::string, bool> strip_title_suffixes(const TitlePatterns& titles, std::string_view title) {
  // Leading circles and spaces go first, in any mixture; the circle takes three bytes in UTF-8, a
  // space one.
  std::string t(vorbellix::text::trim(title));
  while (!t.empty() && (t.starts_with("\u25CF") || t.front() == ' ')) t.erase(0, t.front() == ' ' ? 1 : 3);
  bool recording = false;
  // Suffixes stack in varying order, so each round removes one from the end. "Meet - abc-defg-hij
  // - Microphone recording - Google Chrome" loses the browser name, then the recording mark, which
  // sets the flag, and ends as "Meet - abc-defg-hij". The guard caps the rounds at 32.
  for (int guard = 0; guard < 32; ++guard) {
    if (auto m = titles.recording_suffix.find(t)) {
      t.resize(m->groups[0].first);
      recording = true;
    } else if (auto b = titles.browser_suffix.find(t)) {
      t.resize(b->groups[0].first);
    } else {
      break;
    }
  }
  return {std::string(vorbellix::text::trim(t)), recording};
}

// Expects a title already cleaned by strip_title_suffixes, since the Zoom pattern and the
// whole-code test below fail on leftovers.
std::optional<TitleHint> title_hint(const TitlePatterns& titles, std::string_view cleaned) {
  if (auto m = titles.meet_title.find(cleaned)) {
    const std::string rest(vorbellix::text::trim(scan_group(cleaned, *m, 1)));
    // The code must be all that follows "Meet - ". "Meet - abc-defg-hij" gives a code and no
    // title, while "Meet - Plan abc-defg-hij" gives the title "Plan abc-defg-hij" and no code.
    if (auto c = titles.bare_meet_code.find(rest); c && scan_group(rest, *c, 1) == rest) return TitleHint{CallPlatform::GoogleMeet, rest, std::nullopt};
    return TitleHint{CallPlatform::GoogleMeet, std::nullopt, non_empty(rest)};
  }
  // Without the "Meet - " prefix, a code anywhere in the title is enough, and the surrounding
  // words are not kept as a title.
  if (auto c = titles.bare_meet_code.find(cleaned)) return TitleHint{CallPlatform::GoogleMeet, scan_group(cleaned, *c, 1), std::nullopt};
  if (auto t = titles.teams_title.find(cleaned))
    return TitleHint{CallPlatform::Teams, std::nullopt, non_empty(std::string(vorbellix::text::trim(scan_group(cleaned, *t, 1))))};
  // A Zoom title names just the platform. A Teams title gives the part before the bar: "Standup |
  // Microsoft Teams" yields "Standup".
  if (titles.zoom_title.find(cleaned)) return TitleHint{CallPlatform::Zoom, std::nullopt, std::nullopt};
  return std::nullopt;
}

// A deliberately loose filter: "Meeting notes" passes because it contains "meet", and front_page
// lets the address decide. Lowering first also lets the case-sensitive code pattern find a code in
// capitals.
bool title_names_call(const TitlePatterns& titles, std::string_view title) {
  const std::string lower = lower_text(title);
  return contains_any(lower, {"meet", "zoom", "teams"}) || titles.bare_meet_code.find(lower).has_value();
}

// Returns a platform only together with a code, so an address on a meeting host without one gives
// nullopt. Codes are compared for equality from pass to pass, so the same meeting has to give the
// same text each time.
std::optional<std::pair<CallPlatform, std::string>> web_client_code(std::string_view url) {
  auto link = mp::parse_meeting_link(url);
  if (!link) return std::nullopt;
  const std::string s = link->host + link->path;
  // Meet codes are lowered because addresses and titles are searched in lower case elsewhere. If
  // the code group took no part in the match, the other platforms are still tried.
  if (auto m = mp::meet_link_regex().find(s); m && scan_took_part(*m, 1)) return std::pair{CallPlatform::GoogleMeet, core::ascii::lower(scan_group(s, *m, 1))};
  if (auto m = mp::zoom_web_link_regex().find(s)) {
    // The Zoom pattern has two alternative groups for the code; the first that took part is used,
    // in its original case.
    if (scan_took_part(*m, 1)) return std::pair{CallPlatform::Zoom, scan_group(s, *m, 1)};
    if (scan_took_part(*m, 2)) return std::pair{CallPlatform::Zoom, scan_group(s, *m, 2)};
  }
  const std::string& h = link->host;
  // Subdomains are accepted with their leading dot, so "myteams.microsoft.com" does not pass for a
  // Teams host.
  const bool teams_host = h == "teams.microsoft.com" || h == "teams.live.com" || h.ends_with(".teams.microsoft.com") ||
                          h.ends_with(".teams.live.com");
  if (teams_host) {
    // Unlike the other two, the Teams pattern runs on the whole address, lowered, so its codes
    // come out in lower case.
    const std::string lower = core::ascii::lower(url);
    if (auto m = mp::teams_link_regex().find(lower)) {
      if (scan_took_part(*m, 1)) return std::pair{CallPlatform::Teams, scan_group(lower, *m, 1)};
      if (scan_took_part(*m, 2)) return std::pair{CallPlatform::Teams, scan_group(lower, *m, 2)};
    }
  }
  return std::nullopt;
}

// Gives one entry per process, in the order the system reports the microphone's users. This
// program's own process and the speech services in kNeverMic are left out, so they can neither
// start a call nor keep one alive.
std::vector<MicProcess> mic_process_ids(const CallSystem& sys) {
  const std::int32_t self = sys.apps->own_pid();
  std::vector<MicProcess> out;
  for (const auto& client : sys.apps->microphone_users()) {
    if (client.pid <= 0 || client.pid == self) continue;
    if (std::any_of(out.begin(), out.end(), [&](const MicProcess& p) { return p.pid == client.pid; })) continue;
    // An empty identifier is treated as none; owner_app later gives no owner for such a process.
    std::optional<std::string> bundle = client.app_id && !client.app_id->empty() ? client.app_id : std::nullopt;
    if (bundle && listed(kNeverMic, core::ascii::lower(*bundle))) continue;
    MicProcess p;
    p.pid = client.pid;
    p.bundle_id = bundle;
    // The name comes from the running application, else the identifier, else the process name, and
    // at worst reads like "pid 412", so it is not left unset.
    if (auto app = running_app(*sys.apps, client.pid); app && app->name) p.name = *app->name;
    else if (bundle) p.name = *bundle;
    else if (auto n = sys.apps->process_name(client.pid); n && !n->empty()) p.name = *n;
    else p.name = "pid " + std::to_string(client.pid);
    out.push_back(std::move(p));
  }
  return out;
}

// Maps a recording process to the application the user sees. It tries known identifiers first,
// then the process's parents, and finally lets the process stand for itself; only a missing
// identifier gives nullopt.
std::optional<AppOwner> owner_app(const CallSystem& sys, const MicProcess& process) {
  if (!process.bundle_id) return std::nullopt;
  const std::string lower = core::ascii::lower(*process.bundle_id);
  std::vector<std::string> candidates;
  // These services record on behalf of an application whose identifier cannot be derived from
  // theirs, so the pairs are spelled out. Other helpers are resolved by removing their suffix.
  if (lower == "com.apple.avconferenced") candidates = {"com.apple.facetime"};
  else if (lower == "com.apple.webkit.gpu") candidates = {"com.apple.safari", "com.apple.safaritechnologypreview"};
  else if (lower == "com.microsoft.teams2.modulehost") candidates = {"com.microsoft.teams2"};
  else if (auto stripped = core::ascii::lower(mp::strip_helper_suffix(lower)); stripped != lower) candidates = {stripped};
  std::optional<RunningApp> found;
  const auto running = sys.apps->running_apps();
  // Candidates are in order of preference: with both Safari and its technology preview running,
  // WebKit's process is assigned to Safari.
  for (const std::string& c : candidates) {
    for (const RunningApp& a : running)
      if (a.bundle_id && core::ascii::lower(*a.bundle_id) == c) { found = a; break; }
    if (found) break;
  }
  // A helper process belongs to the application whose window its parent chain leads to.
  if (!found) found = sys.apps->owner_of(process.pid);
  // Both identifiers are kept, because the callers classify an owner by the recording process as
  // well as by the application.
  if (found) return AppOwner{found->bundle_id.value_or(*process.bundle_id), *process.bundle_id, found->name, found->pid};
  return AppOwner{*process.bundle_id, *process.bundle_id, process.name, process.pid};
}

namespace {

// A call application of its own among the microphone's owners.
std::optional<DetectedCall> call_app_owner(const CallSystem& sys, const std::vector<AppOwner>& owners) {
  for (const AppOwner& o : owners) {
    // The recording process is asked first, as its own identifier can name a call platform even
    // when the application found for it does not.
    auto platform = mp::platform_of_bundle(o.process_bundle_id);
    if (!platform) platform = mp::platform_of_bundle(o.bundle_id);
    if (!platform) continue;
    return DetectedCall{*platform, o.name.value_or(std::string(mp::display_name(*platform))), o.bundle_id, o.pid, std::nullopt,
                        std::nullopt, focused_title(sys, o.pid)};
  }
  return std::nullopt;
}

// A browser among the microphone's owners whose focused page, or failing that a window title, is a
// meeting.
std::optional<DetectedCall> browser_owner(const CallSystem& sys, const std::vector<AppOwner>& owners) {
  for (const AppOwner& o : owners) {
    if (!mp::browser_bundle_id(o.process_bundle_id)) continue;
    // The browser comes first, then its running web apps. A web app's window belongs to another
    // process than the one recording, so looking at the owner alone would miss its meeting.
    std::vector<BrowserProcess> processes{{o.bundle_id, o.name, o.pid, false}};
    if (auto browser = mp::browser_bundle_id(o.bundle_id)) {
      for (RunningApp& a : running_apps_with_prefix(*sys.apps, core::ascii::lower(*browser) + ".app."))
        processes.push_back({a.bundle_id.value_or(""), a.name, a.pid, true});
    }
    // Every process is tried by address before any is tried by title, because an address
    // identifies the meeting more firmly. A process that fails any step here still gets its turn
    // in the title loop.
    for (const BrowserProcess& p : processes) {
      ElementRef app = sys.ax->application(p.pid);
      if (!app) continue;
      app->set_timeout(0.5);
      ElementRef window = focused_window_of(*app);
      if (!window && p.web_app) {
        auto ws = app->elements("AXWindows");
        if (!ws.empty()) window = ws.front();
      }
      if (!window) continue;
      auto url = browser_url(window);
      if (!url) continue;
      auto link = mp::parse_meeting_link(*url);
      if (!link) continue;
      auto platform = mp::platform_for_link(*link);
      if (!platform) continue;
      std::optional<TitleHint> hint;
      if (auto t = ax_text_attr(*window, "AXTitle")) hint = title_hint(*sys.titles, strip_title_suffixes(*sys.titles, *t).first);
      // The address is the first source for the code, and the window's title fills in when it
      // holds none.
      auto code = mp::meeting_code(*url);
      if (!code && hint) code = hint->code;
      return candidate_call(p, *platform, *url, code, hint ? hint->title : std::nullopt);
    }
    // This loop also reaches meetings in background tabs and unfocused windows. It knows no
    // address, so the call is returned without one.
    for (const BrowserProcess& p : processes) {
      std::optional<TitleHint> first, recorded;
      for (const std::string& t : app_titles(sys, p.pid)) {
        auto [cleaned, rec] = strip_title_suffixes(*sys.titles, t);
        auto hint = title_hint(*sys.titles, cleaned);
        if (!hint) continue;
        // A title marked as recording beats an earlier one without the mark: with two Meet tabs
        // open, the one using the microphone is chosen. Without a mark the first hint is taken.
        if (rec && !recorded) recorded = hint;
        if (!first) first = hint;
      }
      if (auto& h = recorded ? recorded : first) return candidate_call(p, h->platform, std::nullopt, h->code, h->title);
    }
  }
  return std::nullopt;
}

// Another application with a window of its own that both records and plays sound.
std::optional<DetectedCall> playing_owner(const CallSystem& sys, const std::vector<AppOwner>& owners) {
  // The list of players is fetched when the first owner gets this far and reused for the others,
  // so a pass with no suitable owner never asks for it.
  std::vector<vorbellix::platform::AudioClient> players;
  bool read_players = false;
  for (const AppOwner& o : owners) {
    if (mp::browser_bundle_id(o.process_bundle_id)) continue;
    if (listed(kNeverCallApps, core::ascii::lower(o.bundle_id)) || listed(kNeverCallApps, core::ascii::lower(o.process_bundle_id))) continue;
    // Only an application with a window of its own counts.
    if (!running_app(*sys.apps, o.pid)) continue;
    if (!read_players) {
      players = sys.apps->playback_users();
      read_players = true;
    }
    // Sound may come from a helper, so three links are accepted: the same pid, an identifier that
    // begins with the application's, or a parent chain leading to it. An empty identifier is
    // excluded because everything begins with it.
    const bool plays = std::any_of(players.begin(), players.end(), [&](const vorbellix::platform::AudioClient& c) {
      if (c.pid == o.pid) return true;
      if (c.app_id && !o.bundle_id.empty() && c.app_id->starts_with(o.bundle_id)) return true;
      auto owner = sys.apps->owner_of(c.pid);
      return owner && owner->pid == o.pid;
    });
    if (!plays) continue;
    return DetectedCall{CallPlatform::Other, o.name.value_or(o.bundle_id), o.bundle_id, o.pid, std::nullopt, std::nullopt,
                        focused_title(sys, o.pid)};
  }
  return std::nullopt;
}

}  // namespace

// The three searches run from strongest to weakest evidence, each over all owners. A call
// application thus wins over a browser even if the browser stands earlier in the list.
std::optional<DetectedCall> scan_windows(const CallSystem& sys) {
  std::vector<AppOwner> owners;
  for (const MicProcess& p : mic_process_ids(sys))
    if (auto o = owner_app(sys, p)) owners.push_back(std::move(*o));
  if (owners.empty()) return std::nullopt;
  if (auto call = call_app_owner(sys, owners)) return call;
  if (auto call = browser_owner(sys, owners)) return call;
  return playing_owner(sys, owners);
}

// Taking up a call clears ended_code, so the guard against reviving the last call ends once
// another is known.
void remember_call(CallScanState& state, DetectedCall call, std::optional<std::string> page_title, bool from_page) {
  state.misses = 0;
  state.ended_code.reset();
  state.known = KnownCall{std::move(call), std::move(page_title), from_page};
}

// Leaves the code of the ended call behind for first_sight. A call without a code clears it, and
// with no known call ended_code stays as it was. Callers that dereference the result must have
// checked state.known.
std::optional<DetectedCall> forget_call(CallScanState& state) {
  state.misses = 0;
  if (!state.known) return std::nullopt;
  DetectedCall c = std::move(state.known->call);
  state.known.reset();
  state.ended_code = c.meeting_code;
  return c;
}

namespace {

// The first pass that sees a call after none was known: the microphone's owner, else the page in
// front. A call whose page says it ended is not taken again for the code that just ended.
std::vector<CallChange> first_sight(const CallSystem& sys, CallScanState& state) {
  if (auto candidate = scan_windows(sys)) {
    // The microphone can stay in use briefly after leaving, and the call would then start again.
    // The page is asked only when the code is the one just ended, and only a page that says ended
    // blocks the start; otherwise it counts as joining again.
    if (state.ended_code && candidate->meeting_code == state.ended_code) {
      const std::string ended = *state.ended_code;
      auto page = front_page(sys, [&](const std::optional<std::string>& code) { return code == ended; });
      if (page && page->call.meeting_code == ended && page->reading.state == CallState::Ended) return {};
    }
    remember_call(state, *candidate, std::nullopt, false);
    return {{ChangeKind::Started, *candidate}};
  }
  // Nobody suitable is recording, so the page in front is the only evidence left, and it is walked
  // whatever its code.
  auto page = front_page(sys, [](const auto&) { return true; });
  if (!page) return {};
  const CallState s = page->reading.state;
  // A page that is over or that no rule recognised does not start a call.
  bool accept = s == CallState::NotJoined || s == CallState::InCall || s == CallState::Open;
  // A page may offer its join button again after the user has left, so a join screen with the code
  // that just ended is not a new call. Being in the call, or an open web client, is still
  // accepted.
  if (s == CallState::NotJoined && state.ended_code && page->call.meeting_code == state.ended_code) accept = false;
  if (!accept) return {};
  core::log::info(kLogTarget, "call confirmed by its page: {} {} in {} is {} ({})", mp::display_name(page->call.platform),
                  page->call.meeting_code.value_or(""), page->call.app_name, state_name(s), reason_or_none(page->reading));
  // Marking the call as confirmed by its page lets that page keep it alive later without the
  // microphone.
  remember_call(state, page->call, page->page_title, true);
  return {{ChangeKind::Started, page->call}};
}

// Whether the known call's process, one of its helpers, or the browser of its web app still
// records.
bool microphone_held(const CallSystem& sys, const KnownCall& k) {
  std::optional<std::string> web_app_browser;
  // For a web app, the browser's identifier is worked out beforehand, since recording may be
  // attributed to the browser. is_web_app has already established that there is one, which makes
  // the dereference valid.
  if (auto app = running_app(*sys.apps, k.call.pid); app && app->bundle_id && is_web_app(*app->bundle_id))
    web_app_browser = core::ascii::lower(*mp::browser_bundle_id(*app->bundle_id));

  for (const MicProcess& p : mic_process_ids(sys)) {
    if (p.pid == k.call.pid) return true;
    auto owner = owner_app(sys, p);
    if (owner && owner->pid == k.call.pid) return true;
    // The browser recording for any of its pages counts as the web app still holding the
    // microphone.
    if (owner && web_app_browser && core::ascii::lower(owner->bundle_id) == *web_app_browser) return true;
  }
  return false;
}

// Whether the page a call was confirmed by is still open in its application: its focused address,
// else a window title that names its code or its page.
bool page_still_open(const CallSystem& sys, const KnownCall& k) {
  // The call must have a code; scan_for_call checks this before calling.
  const std::string& code = *k.call.meeting_code;
  if (ElementRef app = sys.ax->application(k.call.pid)) {
    app->set_timeout(0.5);
    if (ElementRef w = focused_window_of(*app)) {
      auto url = browser_url(w);
      auto client = url ? web_client_code(*url) : std::nullopt;
      if (client && client->second == code) return true;
    }
  }
  // The titles include background tabs, so switching to another tab does not end the call. A match
  // is either the code within the lowered title or the exact cleaned title remembered when the
  // call was confirmed.
  for (const std::string& t : app_titles(sys, k.call.pid)) {
    const std::string cleaned = strip_title_suffixes(*sys.titles, t).first;
    if (lower_text(cleaned).find(code) != std::string::npos || (k.page_title && *k.page_title == cleaned)) return true;
  }
  return false;
}

}  // namespace

// Runs one pass and returns what changed, in the order it happened; an empty list means the
// situation is as before. All memory between passes is in state, so the same object has to be
// passed each time.
std::vector<CallChange> scan_for_call(const CallSystem& sys, CallScanState& state) {
  if (!state.known) return first_sight(sys, state);

  // A copy, because forget_call and remember_call replace the known call while this function runs.
  const KnownCall k = *state.known;
  const bool held = microphone_held(sys, k);
  core::log::debug(kLogTarget, "call pid {} still holds the microphone: {}", k.call.pid, held);

  std::optional<FrontPage> page;
  if (mp::browser_bundle_id(k.call.bundle_id)) {
    // A page is walked when its code differs from the known one, or when the call was itself
    // confirmed by its page. For a call found through the microphone, its own page is not walked
    // and the microphone decides.
    page = front_page(sys, [&](const std::optional<std::string>& code) {
      return k.call.meeting_code && (code != k.call.meeting_code || k.from_page);
    });
  }
  // Both codes must be present: two missing codes are neither the same page nor another one.
  const bool page_same = page && page->call.meeting_code && page->call.meeting_code == k.call.meeting_code;
  const bool page_other = page && page->call.meeting_code && k.call.meeting_code && page->call.meeting_code != k.call.meeting_code;

  if (page_same && page->reading.state == CallState::Ended) {
    core::log::info(kLogTarget, "call over: its page says so ({})", reason_or_none(page->reading));
    auto ended = forget_call(state);
    return {{ChangeKind::Ended, *ended}};
  }
  // Another meeting merely showing in front is not enough; its page has to read as live before the
  // known call gives way.
  if (page_other && is_live(page->reading.state)) {
    core::log::info(kLogTarget, "back-to-back: {} is {} in front ({}), ending {}", *page->call.meeting_code,
                    state_name(page->reading.state), reason_or_none(page->reading), *k.call.meeting_code);
    // The order matters: forget_call clears the known call and records its code, then
    // remember_call installs the new one and clears that code. Reversed, the new call would be the
    // one forgotten.
    auto ended = forget_call(state);
    remember_call(state, page->call, page->page_title, true);
    return {{ChangeKind::Ended, *ended}, {ChangeKind::Started, page->call}};
  }

  // The search through windows and tabs comes last in the chain, so it runs only when the
  // microphone is free and the call's page is not the one in front.
  const bool still_open = !held && k.from_page && k.call.meeting_code && !page_same && page_still_open(sys, k);
  // The microphone keeps any call alive, whereas an open page does so just for a call that was
  // confirmed by its page.
  if (held || (k.from_page && (still_open || page_same))) {
    state.misses = 0;
    return {};
  }
  // One failed pass is tolerated, so a brief release of the microphone does not end the call. The
  // second in a row ends it; a pass that finds the call again sets the count back to zero.
  if (++state.misses >= 2) {
    auto ended = forget_call(state);
    return {{ChangeKind::Ended, *ended}};
  }
  return {};
}

}  // namespace vorbellix::meeting::calls::detect
