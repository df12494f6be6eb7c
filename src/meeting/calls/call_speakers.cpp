// Who the call window shows speaking, and the call of the meeting being recorded.
#include <algorithm>
#include <deque>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "meeting/calls/in_call.hpp"
#include "meeting/lines/names.hpp"
#include "meeting/session/running.hpp"
#include "meeting/session/state.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::calls {

namespace {

namespace mp = ::vorbellix::meeting::calls;
using calls::detect::ax_children;
using calls::detect::ax_dom_classes;
using calls::detect::ax_label;
using calls::detect::ax_text_attr;
using calls::detect::lower_text;

bool speaker_has_class(vorbellix::platform::Element& e, std::string_view klass) {
  const auto classes = ax_dom_classes(e);
  return std::find(classes.begin(), classes.end(), klass) != classes.end();
}

}  // namespace

// Filters an accessibility label down to something that can stand as a person's name. The
// lower-case copy serves only the tests; what comes back is the trimmed text in its own case.
std::optional<std::string> participant_name(std::string_view label) {
  const std::string_view t = vorbellix::text::trim(label);
  const std::size_t n = vorbellix::text::char_count(t);
  if (n < 2 || n > 60) return std::nullopt;
  const std::string lower = lower_text(t);
  // These words mark a button or a status text rather than a person. "you" and "вы" are compared
  // with the whole text instead, so a name such as "Young" still passes.
  if (calls::detect::contains_any(lower, {"(you)", "(вы)", "microphone", "camera", "mute", "unmute", "video", "share", "present", "pin",
                                   "more", "options", "remove", "spotlight", "reaction", "raise", "hand", "микрофон", "камера",
                                   "видео", "демонстрац", "ещё", "закреп"}) ||
      lower == "you" || lower == "вы")
    return std::nullopt;
  const std::u32string chars = vorbellix::text::to_u32(t);
  // A text such as "12:30" gets past the length and word tests but has no letter, so it is dropped
  // here.
  if (std::none_of(chars.begin(), chars.end(), [](char32_t c) { return vorbellix::text::is_alphabetic(c); })) return std::nullopt;
  return std::string(t);
}

// Walks the tile breadth first and keeps the shortest static text that participant_name accepts.
// On equal byte length the earlier one stays, since the comparison is strict.
std::optional<std::string> tile_name(vorbellix::platform::Element& tile) {
  std::optional<std::string> best;
  std::deque<std::pair<ElementRef, int>> queue;
  int seen = 0;
  auto visit = [&](vorbellix::platform::Element& e, int depth) {
    ++seen;
    if (ax_text_attr(e, "AXRole").value_or("") == "AXStaticText") {
      if (auto value = ax_text_attr(e, "AXValue"))
        if (auto name = participant_name(*value); name && (!best || name->size() < best->size())) best = std::move(name);
    }
    // Children are read down to depth 5, so the deepest elements visited sit at depth 6. Together
    // with the cap of 200 visits this bounds the cost of one tile.
    if (depth <= 5)
      for (ElementRef& c : ax_children(e)) queue.emplace_back(std::move(c), depth + 1);
  };
  visit(tile, 0);
  while (!queue.empty() && seen < 200) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    visit(*e, depth);
  }
  return best;
}

// Accepts a label only if it says that someone is speaking, then cuts the name out around the
// phrase. "Active speaker: Ann Lee, unmuted" loses the phrase, then the colon and space, then
// everything from the comma, which leaves "Ann Lee" for participant_name to judge.
std::optional<std::string> zoom_speaker(std::string_view label) {
  const std::string lower = lower_text(label);
  if (!calls::detect::contains_any(lower, {"talking", "active speaker", "is speaking", "говорит"}) ||
      lower.find("you are speaking") != std::string::npos)
    return std::nullopt;
  std::string candidate;
  // Only A to Z are lowered here, byte for byte, so an offset found in this copy is also valid in
  // `label`. The Unicode form in `lower` may differ in length and could not be used for cutting.
  const std::string ascii_lower = [&] {
    std::string s(label);
    for (char& c : s)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
  }();
  if (auto at = ascii_lower.find("active speaker"); at != std::string::npos) {
    candidate = std::string(label.substr(at + std::string_view("active speaker").size()));
    std::size_t skip = 0;
    while (skip < candidate.size() && (candidate[skip] == ' ' || candidate[skip] == ',' || candidate[skip] == ':')) ++skip;
    candidate.erase(0, skip);
  } else if (auto is = ascii_lower.find(" is speaking"); is != std::string::npos) {
    candidate = std::string(label.substr(0, is));
  } else {
    candidate = std::string(label);
  }
  if (auto comma = candidate.find(','); comma != std::string::npos) candidate.resize(comma);
  return participant_name(candidate);
}

// Walks the call's windows breadth first and collects the names of those speaking, each platform
// by its own sign: Zoom by label text, Meet and Teams by element classes. Other platforms give an
// empty list without reading a window.
std::vector<std::string> speaking_names(vorbellix::platform::Element& app, CallPlatform platform) {
  std::vector<std::string> names;
  if (platform != CallPlatform::Zoom && platform != CallPlatform::GoogleMeet && platform != CallPlatform::Teams) return names;
  std::deque<std::pair<ElementRef, int>> queue;
  for (ElementRef& w : calls::detect::call_windows(app, platform)) queue.emplace_back(std::move(w), 0);
  int seen = 0;
  while (!queue.empty() && seen < 4000) {
    auto [e, depth] = std::move(queue.front());
    queue.pop_front();
    ++seen;
    bool walk_children = true;
    if (platform == CallPlatform::Zoom) {
      if (auto name = zoom_speaker(ax_label(*e))) names.push_back(std::move(*name));
    } else if (platform == CallPlatform::GoogleMeet) {
      if (speaker_has_class(*e, "oZRSLe")) {
        walk_children = false;
        // `e` is copied rather than moved, because tile_name still needs it after this search.
        std::deque<std::pair<ElementRef, int>> tile_queue{{e, 0}};
        int tile_seen = 0;
        ElementRef indicator;
        while (!tile_queue.empty() && tile_seen < 200) {
          auto [t, td] = std::move(tile_queue.front());
          tile_queue.pop_front();
          ++tile_seen;
          if (speaker_has_class(*t, "cYKTje")) { indicator = t; break; }
          if (td < 8)
            for (ElementRef& c : ax_children(*t)) tile_queue.emplace_back(std::move(c), td + 1);
        }
        if (indicator) {
          const auto classes = ax_dom_classes(*indicator);
          const bool has = [&](std::string_view k) { return std::find(classes.begin(), classes.end(), k) != classes.end(); }("sxlEM");
          const bool quiet = std::find(classes.begin(), classes.end(), "gjg47c") != classes.end();
          // Once an indicator is found, the tile is passed over only if that carries "gjg47c"
          // without "sxlEM". With both classes, or with neither, the tile counts as speaking.
          if (has || !quiet)
            if (auto name = tile_name(*e)) names.push_back(std::move(*name));
        }
      }
    } else if (platform == CallPlatform::Teams) {
      if (speaker_has_class(*e, "vdi-frame-occlusion")) {
        walk_children = false;
        // The search for a name climbs from the marked element's parent through at most 8
        // ancestors and ends at the nearest one that yields a name. Nearest first matters, since a
        // wider subtree can hold other participants' names too.
        ElementRef up = e->element("AXParent");
        for (int i = 0; i < 8 && up; ++i) {
          if (auto name = tile_name(*up)) {
            names.push_back(std::move(*name));
            break;
          }
          up = up->element("AXParent");
        }
      }
    }
    if (walk_children && depth < 45)
      for (ElementRef& c : ax_children(*e)) queue.emplace_back(std::move(c), depth + 1);
  }
  // std::unique removes only equal neighbours, so the sort has to come first. A person found in
  // two windows is then listed once.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// Prefers the call that detection found; otherwise it pairs the running meeting's stored pid with
// `platform`. That fallback needs a running meeting, a stored pid and a platform name that parses.
std::optional<CallTarget> meeting_call(MeetingState& meetings, const detect::CallWatch& calls, std::optional<std::string_view> platform) {
  if (auto call = calls.call()) return CallTarget{call->pid, call->platform};
  auto state = session::running_state(meetings);
  if (!state || !state->call_pid || !platform) return std::nullopt;
  auto parsed = mp::parse_platform(*platform);
  if (!parsed) return std::nullopt;
  return CallTarget{*state->call_pid, *parsed};
}

void watch_active_speaker(MeetingState& meetings, const detect::CallWatch& calls, SpeakerThreadInput input) {
  SpeakerCounters counters;
  const auto clock = meetings.clock;
  auto last_report = clock->steady();
  for (;;) {
    // The pause opens every round, so the `continue` further down cannot turn this into a busy
    // loop.
    calls::detect::pause_for(calls.call_system(), input.pause);
    const auto running = session::running_meeting(meetings);
    if (!running || running->meeting_id != input.meeting_id) break;
    if (clock->steady() - last_report >= input.report_every) {
      core::log::info(session::kLogTarget, "meeting {}: speaker names — {} readings, {} named someone, {} with no call to read", input.meeting_id,
                      counters.readings, counters.named, counters.without_call);
      counters = {};
      last_report = clock->steady();
    }
    ++counters.readings;
    auto call = meeting_call(meetings, calls, input.platform ? std::optional<std::string_view>(*input.platform) : std::nullopt);
    if (!call) {
      ++counters.without_call;
      continue;
    }
    std::vector<std::string> names;
    if (ElementRef app = calls.call_system().ax->application(call->pid)) {
      app->set_timeout(0.4);
      if (call->platform == CallPlatform::GoogleMeet || call->platform == CallPlatform::Teams)
        (void)app->set_flag("AXManualAccessibility", true);
      names = speaking_names(*app, call->platform);
    }
    if (!names.empty()) ++counters.named;
    // Places the reading on the meeting's time line once the walk is done: with the clock at
    // 100000, a start at 40000 and an offset of 5000, it is stamped 65000.
    lines::SpeakerReading reading{clock->now_ms() - running->started_at + running->offset_ms, {}};
    if (!input.log) continue;
    std::lock_guard<std::mutex> l(input.log->m);
    // The lock covers both `own_names` and `readings`. A reading left without names is still
    // appended, so a moment when nobody else was found speaking is on record too.
    for (std::string& n : names)
      if (!lines::name_matches_any(n, input.log->own_names)) reading.names.push_back(std::move(n));
    input.log->readings.push_back(std::move(reading));
  }
}

}  // namespace vorbellix::meeting::calls
