/*
 * Lets end-to-end tests check a meeting from outside the application: what it stored, what its
 * windows show, and how it meets a model server and a browser call. The store queries open the
 * application's database afresh each time, so a repeated call sees its progress. The window
 * functions walk the accessibility tree to find an element, then scroll and click with real
 * pointer events, because a click has to land where a user's would. The model server picks its
 * answer from the wording of the prompt and keeps its tallies under one mutex, which the tests
 * read while requests are being served. The call window must stay open as long as the call is
 * meant to last, since closing it ends both the window and its recording.
 */
#include "e2e/meeting_scene.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <regex>
#include <sstream>
#include <thread>
#include <utility>

#include <nlohmann/json.hpp>

#include <cairo.h>

#include "db/connection.hpp"
#include "db/query.hpp"
#include "fakes/wait.hpp"
#include "fixtures/generated.hpp"
#include "platform/accessibility.hpp"
#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_desktop.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace vorbellix::e2e {

using namespace std::chrono_literals;
namespace fx = tests::fixtures;

namespace {

// Searches by file name, so no folder depth under the data root is assumed. The error_code forms
// keep a folder that does not exist yet, or one that cannot be read, from throwing: the loop ends
// and the answer is none.
std::optional<fs::path> meetings_file(const Scene& scene) {
  std::error_code ec;
  const fs::path root = scene.data_root();
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "meetings.sqlite") return it->path();
  }
  return std::nullopt;
}

// Read-only, so a test can only observe the database the application is writing. None stands both
// for no file yet and for a failed open; the callers turn either into an empty answer, which a
// polling test can simply ask for again.
std::optional<db::Connection> open_meetings(const Scene& scene) {
  const auto file = meetings_file(scene);
  if (!file) return std::nullopt;
  db::OpenOptions options;
  options.access = db::Access::ReadOnly;
  options.wal = false;
  auto conn = db::Connection::open(*file, options);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

// The column numbers follow the order of kMeetingColumns, so a column added or moved there has to
// be changed here too.
StoredMeeting meeting_of(const db::Row& row) {
  StoredMeeting m;
  m.id = row.get<std::string>(0).value_or("");
  m.title = row.get<std::string>(1).value_or("");
  m.status = row.get<std::string>(2).value_or("");
  // The outer value_or covers a failed read, the inner optional a NULL; both come out as none.
  m.detail = row.get<std::optional<std::string>>(3).value_or(std::nullopt);
  m.summary = row.get<std::optional<std::string>>(4).value_or(std::nullopt);
  m.started_at = row.get<std::int64_t>(5).value_or(0);
  m.ended_at = row.get<std::optional<std::int64_t>>(6).value_or(std::nullopt);
  m.has_system_audio = row.get<bool>(7).value_or(false);
  m.calendar_event_id = row.get<std::optional<std::string>>(8).value_or(std::nullopt);
  return m;
}

// Ends in a space so that a clause such as ORDER BY can be appended directly.
constexpr std::string_view kMeetingColumns =
    "SELECT id, title, status, detail, summary, started_at, ended_at, has_system_audio, calendar_event_id FROM meetings ";

}  // namespace

// ---- the store ------------------------------------------------------------------------------------

std::vector<StoredMeeting> MeetingStore::meetings() const {
  // Oldest first. The query's status is dropped, so a failure leaves whatever rows were collected
  // before it, and an empty list may mean no meeting or no database yet.
  std::vector<StoredMeeting> out;
  auto conn = open_meetings(scene_);
  if (!conn) return out;
  (void)db::query_all(*conn, std::string(kMeetingColumns) + "ORDER BY started_at", {}, [&](const db::Row& row) -> db::Status {
    out.push_back(meeting_of(row));
    return {};
  });
  return out;
}

// Reads the whole list anew on each call, so the result is a copy of the row as it stood then and
// does not follow later changes.
std::optional<StoredMeeting> MeetingStore::meeting(std::string_view id) const {
  for (auto& m : meetings()) {
    if (m.id == id) return m;
  }
  return std::nullopt;
}

// Lines that start at the same millisecond, as when both sides speak at once, are put in order by
// id, which keeps the sequence the same from call to call.
std::vector<StoredLine> MeetingStore::lines(std::string_view id) const {
  std::vector<StoredLine> out;
  auto conn = open_meetings(scene_);
  if (!conn) return out;
  (void)db::query_all(*conn,
                      "SELECT id, source, speaker, text, start_ms, end_ms FROM segments WHERE meeting_id = ?1 "
                      "ORDER BY start_ms, id",
                      {std::string(id)}, [&](const db::Row& row) -> db::Status {
                        StoredLine l;
                        l.id = row.get<std::int64_t>(0).value_or(0);
                        l.source = row.get<std::string>(1).value_or("");
                        l.speaker = row.get<std::string>(2).value_or("");
                        l.text = row.get<std::string>(3).value_or("");
                        l.start_ms = row.get<std::int64_t>(4).value_or(0);
                        l.end_ms = row.get<std::int64_t>(5).value_or(0);
                        out.push_back(std::move(l));
                        return {};
                      });
  return out;
}

std::vector<StoredTodo> MeetingStore::todos(std::string_view id) const {
  std::vector<StoredTodo> out;
  auto conn = open_meetings(scene_);
  if (!conn) return out;
  (void)db::query_all(*conn, "SELECT title, owner FROM todos WHERE meeting_id = ?1 ORDER BY sort, id", {std::string(id)},
                      [&](const db::Row& row) -> db::Status {
                        out.push_back({row.get<std::string>(0).value_or(""),
                                       row.get<std::optional<std::string>>(1).value_or(std::nullopt)});
                        return {};
                      });
  return out;
}

// Looks for `text` literally in the indexed transcript with instr, which counts positions from 1
// and gives 0 when the text is absent. It is case-sensitive and applies none of the search syntax
// of a MATCH query. A meeting without an index row is not searchable.
bool MeetingStore::searchable(std::string_view id, std::string_view text) const {
  auto conn = open_meetings(scene_);
  if (!conn) return false;
  bool found = false;
  (void)db::query_all(*conn, "SELECT instr(transcript, ?2) > 0 FROM meeting_fts WHERE meeting_id = ?1",
                      {std::string(id), std::string(text)}, [&](const db::Row& row) -> db::Status {
                        found = found || row.get<bool>(0).value_or(false);
                        return {};
                      });
  return found;
}

// The folder lies beside the database file. Before that file exists the path is built from the
// data root instead; neither case checks that the folder is there.
fs::path MeetingStore::folder(std::string_view id) const {
  const auto file = meetings_file(scene_);
  return (file ? file->parent_path() : scene_.data_root()) / "meetings" / std::string(id);
}

// ---- the windows ----------------------------------------------------------------------------------

AppUi::AppUi()
    : ax_(platform::linux_atspi::make_atspi_accessibility(platform::linux_x11::make_ewmh_workspace())) {}

AppUi::~AppUi() = default;

namespace {

// Breadth first over the element tree, at most `budget` elements; `visit` answers true to stop.
template <class F>
void walk(const std::shared_ptr<platform::Element>& root, std::size_t budget, F&& visit) {
  // Null entries are skipped but still count against the budget, so the loop ends even if the tree
  // keeps growing while it is read. An element's children are asked for only after `visit`
  // declined it.
  std::deque<std::shared_ptr<platform::Element>> queue{root};
  for (std::size_t seen = 0; !queue.empty() && seen < budget; ++seen) {
    auto e = queue.front();
    queue.pop_front();
    if (!e) continue;
    if (visit(e)) return;
    for (auto& c : e->children()) queue.push_back(std::move(c));
  }
}

// Bounds one pass over an application's tree. An element beyond it counts as absent, so a search
// may miss it in a very large window.
constexpr std::size_t kTreeBudget = 20000;

// Takes pixels of the default screen and opens its own connection, so it depends on no other
// object's state. Without a display it does nothing, and the caller is not told.
void click_at(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  // The server has moved the pointer once XSync returns, and the application gets the motion before
  // the press: the press follows at once. The button stays down as long as a finger holds it.
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XSync(d, False);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  // Without this sync the press would sit in Xlib's output buffer during the sleep and reach the
  // server together with the release, leaving no hold at all.
  XSync(d, False);
  std::this_thread::sleep_for(80ms);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

// A turn of the pointer's wheel at (x, y): button 4 rolls the view up, 5 down.
void roll_wheel(int x, int y, bool down) {
  // X reports one notch of the wheel as a press and release of a button. No pause is needed
  // between them, so a single sync at the end sends the whole turn.
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return;
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XTestFakeButtonEvent(d, down ? 5 : 4, True, CurrentTime);
  XTestFakeButtonEvent(d, down ? 5 : 4, False, CurrentTime);
  XSync(d, False);
  XCloseDisplay(d);
}

int screen_height() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return 0;
  const int h = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  return h;
}

// Top left corner and size in screen pixels, the coordinates that the pointer events and the check
// for covering windows use as well.
struct Box {
  double x = 0, y = 0, w = 0, h = 0;
};

// An element with no position, or with a width or height of zero or less, has no box, so a Box
// from here has an area that can be clicked.
std::optional<Box> box_of(const std::shared_ptr<platform::Element>& e) {
  const auto at = e->value_pair("AXPosition");
  const auto size = e->value_pair("AXSize");
  if (!at || !size || size->first <= 0 || size->second <= 0) return std::nullopt;
  return Box{at->first, at->second, size->first, size->second};
}

// Waits until `e` holds its place over three readings a moment apart: a smooth scroll has come to
// rest (the page may still be scrolling from a roll of the wheel). Its place then; none when the bus
// gives none.
std::optional<Box> at_rest(const std::shared_ptr<platform::Element>& e) {
  // Vertical readings of 100, 140, 140, 140 give `still` 0, 0, 1, 2 and end the wait at the
  // fourth. If ten seconds pass first, the latest reading is returned although the element may
  // still be moving.
  std::optional<Box> last, now;
  int still = 0;
  (void)testing::poll_until(10s, [&] {
    last = std::exchange(now, box_of(e));
    const bool same = now && last && std::abs(last->x - now->x) < 1 && std::abs(last->y - now->y) < 1;
    still = same ? still + 1 : 0;
    return !now || still >= 2;
  }, 100ms);
  return now;
}

// The window that holds `e`, found up its parents.
std::optional<Box> window_of(const std::shared_ptr<platform::Element>& e) {
  // The depth limit ends the climb if the parents ever form a loop. None also results when the
  // window is found but has no usable box.
  auto at = e;
  for (int depth = 0; at && depth < 200; ++depth) {
    if (at->text("AXRole").value_or("") == "AXWindow") return box_of(at);
    at = at->element("AXParent");
  }
  return std::nullopt;
}

// A control below (or above) what its window shows is scrolled to with the wheel over the window,
// as a user would before clicking it; false when it does not come into view. One above is brought
// well below the window's top, where a page's own fixed header would hide it, unless the page cannot
// roll further.
bool scroll_into_view(const std::shared_ptr<platform::Element>& e) {
  const auto window = window_of(e);
  // With no window to roll, the element is taken as it stands and the click is tried there.
  if (!window) return true;
  // The window may reach below the screen, so the lower edge is the nearer of the two. For a
  // window at y 100, 1000 high, on a screen 1080 high, `bottom` is 1072, `top` 108 and `clear_top`
  // 350: an element at 1200 is rolled up into view, and one at 200 is visible but still brought
  // further down.
  const double bottom = std::min(window->y + window->h, static_cast<double>(screen_height())) - 8;
  const double top = window->y + 8;
  const double clear_top = window->y + window->h / 4;
  std::optional<double> rolled_from;
  int stuck = 0;
  for (int turn = 0; turn < 120; ++turn) {
    const auto box = at_rest(e);
    if (!box) return false;
    const double middle = box->y + box->h / 2;
    const bool shown = middle >= top && middle <= bottom;
    // Two rolls in a row moved nothing: the page is at its end.
    stuck = rolled_from && std::abs(*rolled_from - middle) < 1 ? stuck + 1 : 0;
    // At the page's end, being visible is enough. With the limits above, an element that stays at
    // 200 through two rolls is accepted, though it never got below 350.
    if (stuck >= 2) return shown;
    if (shown && middle >= clear_top) return true;
    // The pointer is kept inside the window even when the element reaches past its sides, because
    // the wheel acts on whatever lies under the pointer.
    const double x = std::clamp(box->x + box->w / 2, window->x + 8, window->x + window->w - 8);
    roll_wheel(static_cast<int>(x), static_cast<int>((top + bottom) / 2), middle > bottom);
    // The page takes the roll once it has handled the wheel: the element moves (not at all at the
    // page's end, which the next reading then counts). One already shown is only being moved clear of
    // the top, and at the page's top nothing moves: a short wait then, the reading after it waits for rest.
    (void)testing::poll_until(shown ? 400ms : 2s, [&] {
      const auto moved = box_of(e);
      return !moved || std::abs(moved->y + moved->h / 2 - middle) >= 1;
    }, 20ms);
    rolled_from = middle;
  }
  return false;
}

// Whether another top-level window lies over (x, y) above `own` (the window of the element to click):
// the test display has no window manager, so a panel of the application's may sit over its main window.
bool covered(int x, int y, const Box& own) {
  // Walks the root's children, whose positions are already screen coordinates. Without a display,
  // or with no window at the point, the answer is false and the click goes ahead.
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned int n = 0;
  bool over = false;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
    // Bottom to top: the last viewable window holding the point is the one a click reaches.
    for (unsigned int i = n; i-- > 0;) {
      XWindowAttributes a{};
      if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable) continue;
      if (x < a.x || y < a.y || x >= a.x + a.width || y >= a.y + a.height) continue;
      // The accessibility element carries no X window id here, so the windows are matched by
      // geometry. For an own window at (100, 100) of 800 by 600, a window at (101, 100) of the
      // same size counts as itself, while a 300 by 200 panel over the point counts as covering.
      over = std::abs(a.x - own.x) > 2 || std::abs(a.y - own.y) > 2 || std::abs(a.width - own.w) > 2 ||
             std::abs(a.height - own.h) > 2;
      break;
    }
    if (children != nullptr) XFree(children);
  }
  XCloseDisplay(d);
  return over;
}

}  // namespace

// An empty role matches any role, but the name must equal the title exactly. Each poll walks the
// tree from the application's root again, so elements created meanwhile are found, and the match
// nearest the root wins.
std::shared_ptr<platform::Element> AppUi::find(int pid, std::string_view role, std::string_view name, milliseconds limit) {
  std::shared_ptr<platform::Element> found;
  (void)testing::poll_until(limit, [&] {
    if (auto app = ax_->application(pid)) {
      app->set_timeout(5);
      walk(app, kTreeBudget, [&](const std::shared_ptr<platform::Element>& e) {
        if ((role.empty() || e->text("AXRole").value_or("") == role) && e->text("AXTitle").value_or("") == name) found = e;
        return found != nullptr;
      });
    }
    return found != nullptr;
  }, 200ms);
  return found;
}

// True means the click was sent to a free point, not that the application reacted; a test has to
// wait for the effect itself. An element without a box fails before anything is scrolled.
bool AppUi::click(const std::shared_ptr<platform::Element>& e) {
  if (!box_of(e) || !scroll_into_view(e)) return false;
  // Where the scroll left it, at a part of it that no other window hides.
  const auto box = box_of(e);
  if (!box) return false;
  const auto window = window_of(e);
  // Starts at the centre and then moves outwards. For a box at (100, 300) of 200 by 40 the points
  // tried are (200, 320), (150, 320), (250, 320), then (200, 330) and so on, until one is not
  // covered.
  for (const double fy : {0.5, 0.75, 0.9, 0.25}) {
    for (const double fx : {0.5, 0.25, 0.75}) {
      const int x = static_cast<int>(box->x + box->w * fx), y = static_cast<int>(box->y + box->h * fy);
      if (window && covered(x, y, *window)) continue;
      click_at(x, y);
      return true;
    }
  }
  return false;
}

// The accessibility action is used only when no click was sent, so a control is not activated
// twice. It serves elements that have no place on the screen or cannot be brought into view.
bool AppUi::press(int pid, std::string_view role, std::string_view name, milliseconds limit) {
  auto e = find(pid, role, name, limit);
  if (!e) return false;
  return click(e) || e->perform("AXPress");
}

// Matches a part of the title or value. The text of an inner element may also appear in its
// containers, so the visitor goes on through the tree and keeps the smallest match: a line of 600
// by 40 beats the page of 800 by 600 around it.
bool AppUi::click_text(int pid, std::string_view text, milliseconds limit) {
  std::shared_ptr<platform::Element> best;
  (void)testing::poll_until(limit, [&] {
    double best_area = 0;
    if (auto app = ax_->application(pid)) {
      app->set_timeout(5);
      walk(app, kTreeBudget, [&](const std::shared_ptr<platform::Element>& e) {
        const bool holds = e->text("AXTitle").value_or("").find(text) != std::string::npos ||
                           e->text("AXValue").value_or("").find(text) != std::string::npos;
        if (!holds) return false;
        const auto size = e->value_pair("AXSize");
        if (!size || size->first <= 0 || size->second <= 0) return false;
        const double area = size->first * size->second;
        // Of two matches with the same area the first one met stays, which is the one nearer the
        // root.
        if (!best || area < best_area) {
          best = e;
          best_area = area;
        }
        return false;
      });
    }
    return best != nullptr;
  }, 300ms);
  return best && click(best);
}

// Only the role's presence counts, whatever the element's name, so this suits waiting for a kind
// of control that should appear once.
bool AppUi::wait_for_role(int pid, std::string_view role, milliseconds limit) {
  return testing::poll_until(limit, [&] {
    bool found = false;
    if (auto app = ax_->application(pid)) {
      app->set_timeout(5);
      walk(app, kTreeBudget, [&](const std::shared_ptr<platform::Element>& e) {
        found = e->text("AXRole").value_or("") == role;
        return found;
      });
    }
    return found;
  }, 300ms);
}

// Gives one line for each element that has a name or a value, in breadth-first order, so
// neighbouring lines need not be neighbours on the screen. A window name narrows this to a
// top-level window with exactly that title.
std::string AppUi::texts(int pid, std::string_view window) {
  std::string out;
  std::shared_ptr<platform::Element> root = ax_->application(pid);
  if (root) root->set_timeout(5);
  if (root && !window.empty()) {
    std::shared_ptr<platform::Element> found;
    for (auto& w : root->children())
      if (w && w->text("AXRole").value_or("") == "AXWindow" && w->text("AXTitle").value_or("") == window) found = w;
    // When no window matches, the root becomes null and the answer is empty, so text from another
    // window cannot satisfy a check meant for this one.
    root = found;
  }
  if (root) {
    walk(root, kTreeBudget, [&](const std::shared_ptr<platform::Element>& e) {
      const std::string role = e->text("AXRole").value_or("");
      const std::string name = e->text("AXTitle").value_or("");
      // Text of its own only: a container's text holds its children as stand-in characters.
      std::string value;
      if (role != "AXApplication" && role != "AXWindow") value = e->text("AXValue").value_or("");
      // Keeps each element on one line of the result. Words on either side of a break are joined
      // without a space, so "one\ntwo" is searched as "onetwo".
      std::erase_if(value, [](char c) { return c == '\n'; });
      if (value.find("\xEF\xBF\xBC") != std::string::npos) {
        std::string kept;
        for (std::size_t at = 0, next; at < value.size(); at = next + 3) {
          next = value.find("\xEF\xBF\xBC", at);
          if (next == std::string::npos) next = value.size();
          kept += value.substr(at, next - at);
        }
        value = kept;
      }
      // A line reads "role name | value", or "role name" without a value. With an empty name two
      // spaces stand before the bar, which matters to a test that matches across it.
      if (!name.empty() || !value.empty()) out += role + " " + name + (value.empty() ? "" : " | " + value) + "\n";
      return false;
    });
  }
  return out;
}

// Searches the lines as texts() writes them, so `text` may also match a role or run across a name
// and its value.
bool AppUi::wait_for_text(int pid, std::string_view text, milliseconds limit, std::string_view window) {
  return testing::poll_until(limit, [&] { return texts(pid, window).find(text) != std::string::npos; }, 300ms);
}

// ---- the model server -----------------------------------------------------------------------------

FakeModelServer::FakeModelServer() {
  try {
    // The port is fixed because the application looks for its provider there. If something else
    // already listens on it, the constructor records the reason and sets up no routes.
    server_ = std::make_unique<testing::FakeServer>(11434);
  } catch (const std::exception& e) {
    failure_ = std::string(e.what()) + " (Ollama's address, where the notes provider is looked for)";
    return;
  }
  // The same single model is announced in both the OpenAI and the Ollama form of the list, so
  // either way of looking finds it.
  server_->on("GET", "/v1/models", testing::FakeReply::json(
                                    {{"object", "list"}, {"data", nlohmann::json::array({{{"id", "notes-test"}, {"object", "model"}}})}}));
  server_->on("GET", "/api/tags", testing::FakeReply::json(
                                  {{"models", nlohmann::json::array({{{"name", "notes-test"}, {"model", "notes-test"}}})}}));
  server_->on("GET", "/api/version", testing::FakeReply::json({{"version", "0.6.0"}}));
  // The handler keeps `this`, so the object must stay where it is for as long as the server runs.
  server_->on("POST", "/v1/chat/completions", [this](const testing::RecordedRequest& r) { return answer(r); });
}

// The sum over all requests answered so far. Requests that overlap each count in full, so it can
// exceed the time that passed.
milliseconds FakeModelServer::busy() const {
  std::lock_guard l(m_);
  return busy_;
}

// Counts requests that were answered with an error as well, since their kind is recorded before
// the status is looked at.
int FakeModelServer::seen(std::string_view kind) const {
  std::lock_guard l(m_);
  return static_cast<int>(std::count(kinds_.begin(), kinds_.end(), kind));
}

testing::FakeReply FakeModelServer::answer(const testing::RecordedRequest& request) {
  const auto began = Clock::now();
  // The answer is thought about for a moment, as a model would.
  constexpr auto kThink = 150ms;
  std::this_thread::sleep_for(kThink);
  // Parsing without exceptions turns a malformed body into a value that is not an object. Such a
  // request ends as kind "other" with an empty answer and status 200.
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  std::string system, user;
  if (body.is_object() && body.contains("messages") && body["messages"].is_array()) {
    for (const auto& m : body["messages"]) {
      if (!m.is_object() || !m.contains("content") || !m["content"].is_string()) continue;
      (m.value("role", "") == "system" ? system : user) += m["content"].get<std::string>() + "\n";
    }
  }
  std::string kind = "other", content;
  int status = 200;
  if (system.starts_with("You translate")) {
    kind = "translate";
    std::lock_guard l(m_);
    // Counts the translations already recorded, failed ones included. For calls that come one
    // after another the third, sixth and ninth see 2, 5 and 8 and fail, while a retry of the third
    // sees 3 and succeeds.
    if (std::count(kinds_.begin(), kinds_.end(), "translate") % 3 == 2) status = 500;
    // Japanese is beyond this model: every such call fails.
    if (system.find("into Japanese.") != std::string::npos) status = 500;
  }
  if (kind == "translate") {
    // Numbered lines come back numbered; one line comes back as one line.
    static const std::regex numbered(R"(^(\d+)\. )");
    std::istringstream in(user);
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (std::regex_search(line, m, numbered)) content += m[1].str() + ". " + std::string(kTranslated) + "\n";
    }
    if (content.empty()) content = std::string(kTranslated);
  } else if (system.starts_with("You help someone who looked away during a live meeting")) {
    kind = "catch_up";
    // The phrase stands for the transcript: its absence from the request shows in the answer, so a
    // test can tell that the transcript was really sent.
    content = user.find("sat on a mat") != std::string::npos ? std::string(kCaughtUp) : "Nothing was said.";
  } else if (system.starts_with("You are a helpful assistant inside Vorbellix's meeting notes.")) {
    // A question about meetings: answered from the transcript it was given.
    kind = "ask";
    content = user.find("sat on a mat") != std::string::npos ? std::string(kAnswer) : "No transcript was given.";
  } else if ((system + user).find("has a blank title") != std::string::npos) {
    // Checked before the notes prompts, so a request that opens like one of them but speaks of a
    // blank title gets a title.
    kind = "title";
    content = std::string(kTitle);
  } else if (system.find("the voices of the other side are labelled") != std::string::npos) {
    // Nobody in the conversation says a name.
    kind = "names";
  } else if (system.starts_with("You write meeting notes") || system.starts_with("You take notes") ||
             system.starts_with("You merge notes")) {
    kind = "notes";
    // The notes come first, then a marker line, then one action in the name of "You", so a test
    // can check the notes and the to-do separately.
    content = std::string(kNotes) + "\n===ACTIONS===\n- You: " + std::string(kAction);
  }
  {
    // The lock is taken only for the tallies, not during the thinking pause, so parallel requests
    // do not wait for each other. The time includes that pause but not the sending of a streamed
    // answer.
    std::lock_guard l(m_);
    kinds_.push_back(kind);
    busy_ += std::chrono::duration_cast<milliseconds>(Clock::now() - began);
  }
  if (status != 200) return testing::FakeReply::json({{"error", {{"message", "the model is overloaded"}}}}, status);
  if (body.is_object() && body.value("stream", false)) {
    // The answer written as it comes: one event for each word, with the space or line break after it.
    std::vector<std::string> events;
    // "Hi you\nok" is cut into "Hi ", "you\n" and "ok"; the min() makes the last piece end with
    // the text when no separator follows. Cutting only after a space or line break keeps
    // characters of several bytes whole. Empty content gives no pieces, just the closing event.
    for (std::size_t at = 0; at < content.size();) {
      const std::size_t end = std::min(content.find_first_of(" \n", at), content.size() - 1) + 1;
      const nlohmann::json piece = {{"content", content.substr(at, end - at)}};
      const nlohmann::json delta = {{"choices", nlohmann::json::array({{{"index", 0}, {"delta", piece}}})}};
      events.push_back("data: " + delta.dump() + "\n\n");
      at = end;
    }
    events.push_back("data: [DONE]\n\n");
    return testing::FakeReply::stream(std::move(events), 10ms);
  }
  return testing::FakeReply::json(
      {{"id", "chatcmpl-e2e"},
       {"object", "chat.completion"},
       {"model", "notes-test"},
       {"choices", nlohmann::json::array({{{"index", 0},
                                           {"message", {{"role", "assistant"}, {"content", content}}},
                                           {"finish_reason", "stop"}}})}});
}

// Captures the whole screen rather than one window, so panels and dialogs lying over each other
// appear as a user sees them. False covers a missing display, a failed capture and a failed write.
bool screenshot(const fs::path& png) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return false;
  const int screen = DefaultScreen(d);
  const int w = DisplayWidth(d, screen), h = DisplayHeight(d, screen);
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes,
                            ZPixmap);
  bool ok = false;
  if (image != nullptr) {
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
    if (cairo_surface_status(surface) == CAIRO_STATUS_SUCCESS) {
      cairo_surface_flush(surface);
      // Writing pixels directly requires the flush before and the mark_dirty after, or cairo may
      // work with stale contents. Rows are stepped by the stride, which cairo chooses and which
      // may be longer than the width.
      unsigned char* data = cairo_image_surface_get_data(surface);
      const int stride = cairo_image_surface_get_stride(surface);
      for (int y = 0; y < h; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride);
        // XGetPixel deals with the image's own byte order and pixel size. The mask keeps the 24
        // colour bits, as the top byte of an RGB24 pixel is unused.
        for (int x = 0; x < w; ++x) row[x] = static_cast<std::uint32_t>(XGetPixel(image, x, y) & 0xffffff);
      }
      cairo_surface_mark_dirty(surface);
      std::error_code ec;
      // An error here is not checked on its own: without the folder the write fails and the result
      // is false.
      fs::create_directories(png.parent_path(), ec);
      ok = cairo_surface_write_to_png(surface, png.c_str()) == CAIRO_STATUS_SUCCESS;
    }
    cairo_surface_destroy(surface);
    XDestroyImage(image);
  }
  XCloseDisplay(d);
  return ok;
}

// None means that no visible window has this title, or that there is no display. An empty string
// means the window is there but has no visible owner, or one without a name; otherwise the owner's
// title is returned.
std::optional<std::string> transient_owner(std::string_view title) {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  const auto name_of = [d](Window w) {
    char* name = nullptr;
    std::string out;
    if (XFetchName(d, w, &name) && name != nullptr) out = name;
    if (name != nullptr) XFree(name);
    return out;
  };
  Window root = 0, parent = 0;
  Window* children = nullptr;
  unsigned count = 0;
  std::optional<std::string> owner;
  if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count)) {
    // Looks only at direct children of the root, where application windows stay when no window
    // manager puts frames around them. The first match ends the search even if its owner is the
    // empty string.
    for (unsigned i = 0; i < count && !owner; ++i) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(d, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      if (name_of(children[i]) != title) continue;
      // A dialog without an owner is made transient for the program's hidden group window: not a
      // window of its own on the screen.
      Window for_window = 0;
      XWindowAttributes owner_attrs{};
      const bool owned = XGetTransientForHint(d, children[i], &for_window) && for_window != 0 &&
                         XGetWindowAttributes(d, for_window, &owner_attrs) && owner_attrs.map_state == IsViewable;
      owner = owned ? name_of(for_window) : std::string();
    }
  }
  if (children != nullptr) XFree(children);
  XCloseDisplay(d);
  return owner;
}

// Makes this process look like a browser in a call, with a window of the browser's class and title
// and a recorder on the microphone. Without a display it stops early and ok() is false, so a test
// should ask ok() first.
CallWindow::CallWindow(const char* title, const std::string& server, const std::filesystem::path& work) : display_(XOpenDisplay(nullptr)) {
  if (display_ == nullptr) return;
  window_ = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 320, 200, 0, 0, 0);
  XClassHint hint{const_cast<char*>("chromium"), const_cast<char*>("Chromium")};
  XSetClassHint(display_, window_, &hint);
  // Xlib takes 32-bit property data as an array of longs, also where a long has 64 bits, so the id
  // must be held in an unsigned long.
  unsigned long pid = static_cast<unsigned long>(::getpid());
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pid), 1);
  XChangeProperty(display_, window_, XInternAtom(display_, "_NET_WM_NAME", False), XInternAtom(display_, "UTF8_STRING", False),
                  8, PropModeReplace, reinterpret_cast<const unsigned char*>(title), static_cast<int>(std::strlen(title)));
  XMapWindow(display_, window_);
  // No window manager runs on the test display to keep the list of open windows, so the window
  // enters itself.
  list(true);
  // The recorder under the name of the browser's own program.
  const std::filesystem::path recorder = work / "chromium";
  std::error_code ec;
  std::filesystem::copy_file("/usr/bin/pacat", recorder, std::filesystem::copy_options::overwrite_existing, ec);
  // Records the source vx_mic from the given sound server into call.raw until close(), so the
  // server has a recording stream from a program called chromium for that time.
  recorder_ = std::make_unique<Process>(
      std::vector<std::string>{recorder.string(), "-r", "-d", "vx_mic", "-s", server, (work / "call.raw").string()},
      work / "call-recorder.log");
}

CallWindow::~CallWindow() {
  close();
  if (display_ != nullptr) XCloseDisplay(display_);
}

bool CallWindow::ok() const { return display_ != nullptr && recorder_ && recorder_->started(); }

// May be called by the test and again by the destructor: the reset recorder and the zeroed window
// id make the second call do nothing. The recorder gets two seconds to end after its termination
// signal before it is killed.
void CallWindow::close() {
  if (recorder_) recorder_->stop(2s);
  recorder_.reset();
  if (display_ != nullptr && window_ != 0) {
    // The list is emptied before the window is destroyed, so it does not name a window that no
    // longer exists.
    list(false);
    XDestroyWindow(display_, window_);
    XSync(display_, False);
    window_ = 0;
  }
}

// Replaces the whole list with this one window or with an empty one, so two such windows at a time
// would overwrite each other's entry. The sync makes the change visible to other clients before
// the caller goes on.
void CallWindow::list(bool shown) {
  XChangeProperty(display_, DefaultRootWindow(display_), XInternAtom(display_, "_NET_CLIENT_LIST", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&window_), shown ? 1 : 0);
  XSync(display_, False);
}

// Letters and digits are their own keysym names, while the marks need the names given here. Shift
// is not pressed, so the text should be lower case and use only these marks.
void type_text(Keyboard& keys, std::string_view text) {
  for (const char c : text) {
    std::string key(1, c);
    if (c == '/') key = "slash";
    else if (c == '.') key = "period";
    else if (c == '-') key = "minus";
    else if (c == ' ') key = "space";
    keys.tap({key}, 20ms);
  }
}

// Speech is synthesised to a WAV file and then converted to mono 32-bit floats at 16000 Hz, the
// rate of PrivatePulse, so the samples can be queued there unchanged.
std::vector<float> far_speech(std::string_view voice, std::string_view words) {
  // The voice and a hash of the words go into the name, so different speeches do not share a
  // generated file.
  const std::string name = "e2e-far-" + std::string(voice) + "-" + std::to_string(std::hash<std::string_view>{}(words));
  auto made = fx::generated(name + ".f32", {{"espeak-ng", "-v", std::string(voice), "-w", "{tmp}", std::string(words)},
                                            {"sox", "-t", "wav", "{tmp}", "-r", "16000", "-c", "1", "-t", "f32", "{out}"}});
  // When the speech could not be made the result is empty, so a test should check for that before
  // it waits for the words to be heard.
  if (!made) return {};
  return fx::read_f32(*made);
}

}  // namespace vorbellix::e2e
