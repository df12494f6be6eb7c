/*
 * Simulates the application shell in memory. run turns the configured windows into records, window
 * operations look a record up by label and change it, and many calls also leave a line in calls_
 * for tests to compare. Scripted errors in failures_ are checked by operation name before the
 * state changes. One recursive mutex guards the shell's changing state; event listeners, exit
 * handlers and window-event handlers are called after it is released. Plugins are started by the
 * builder, and their ready step follows in run, before the set-up hook.
 */
#include "platform/headless/shell.hpp"

#include <algorithm>
#include <fstream>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/try.hpp"

namespace vorbellix::platform::headless {

namespace {

// Keeps its frame; every operation goes into the shell's call log.
class HeadlessPanel final : public Panel {
 public:
  // The panel holds a reference to the shell and a view of the class name, so both the shell and
  // the characters behind cls must outlive it. The label is copied.
  HeadlessPanel(HeadlessShell& shell, std::string label, std::string_view cls)
      : shell_(shell), label_(std::move(label)), class_(cls) {}
  const std::string& label() const override { return label_; }
  std::string_view class_name() const override { return class_; }
  core::Result<ScreenRect> frame() const override {
    std::lock_guard<std::mutex> l(m_);
    return frame_;
  }
  core::Status set_frame(const ScreenRect& frame) override {
    // The log entry is made before the panel's own mutex is taken, so the panel and shell locks
    // are never held together here.
    shell_.record(fmt::format("panel {} set_frame {},{} {}x{}", label_, frame.x, frame.y, frame.width, frame.height));
    std::lock_guard<std::mutex> l(m_);
    frame_ = frame;
    return {};
  }
  // Moves the panel and keeps its width and height.
  core::Status set_frame_origin(ScreenPoint origin) override {
    shell_.record(fmt::format("panel {} set_frame_origin {},{}", label_, origin.x, origin.y));
    std::lock_guard<std::mutex> l(m_);
    frame_.x = origin.x;
    frame_.y = origin.y;
    return {};
  }
  core::Status order_front_regardless() override {
    shell_.record(fmt::format("panel {} order_front_regardless", label_));
    return {};
  }
  core::Status hide() override {
    shell_.record(fmt::format("panel {} hide", label_));
    // Passes on to the window of the same label, so one call leaves two log lines, "panel hud
    // hide" and "hide hud", and fails if that window is gone.
    return shell_.hide(label_);
  }

 private:
  HeadlessShell& shell_;
  std::string label_;
  std::string_view class_;
  mutable std::mutex m_;
  ScreenRect frame_;
};

}  // namespace

HeadlessShell::HeadlessShell(ShellConfig config, ShellRegistrations regs, std::vector<std::string> launch_args)
    : config_(std::move(config)), regs_(std::move(regs)), args_(std::move(launch_args)) {}

void HeadlessShell::record(std::string call) {
  std::lock_guard<std::recursive_mutex> l(m_);
  calls_.push_back(std::move(call));
}

// Looks the scripted error up without removing it, so an operation keeps failing once arranged.
// Some names carry a suffix, such as "apply_material:sidebar", which limits the failure to one
// material or window.
std::optional<std::string> HeadlessShell::failure(const std::string& op) const {
  std::lock_guard<std::recursive_mutex> l(m_);
  const auto it = failures_.find(op);
  if (it == failures_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> HeadlessShell::window_labels() const {
  std::lock_guard<std::recursive_mutex> l(m_);
  std::vector<std::string> out;
  for (const auto& w : windows_) out.push_back(w.label);
  return out;
}

bool HeadlessShell::has_window(std::string_view label) const { return window(label).has_value(); }

// Returns a copy, so a test can keep the record while the shell goes on changing. Should two
// windows share a label, the first one is found.
std::optional<WindowRecord> HeadlessShell::window(std::string_view label) const {
  std::lock_guard<std::recursive_mutex> l(m_);
  const auto it = std::ranges::find(windows_, label, &WindowRecord::label);
  if (it == windows_.end()) return std::nullopt;
  return *it;
}

// Declares l and it in the calling function, so it can be used once per scope. The lock lasts
// until that function returns, which keeps the iterator valid while the record is read or changed.
#define VX_WINDOW_OR_FAIL(wanted)                                                       \
  std::lock_guard<std::recursive_mutex> l(m_);                                         \
  const auto it = std::ranges::find(windows_, wanted, &WindowRecord::label);           \
  if (it == windows_.end()) return core::fail(no_window_text(wanted));

core::Result<bool> HeadlessShell::is_visible(std::string_view label) {
  // Queries are not logged. The scripted failure is checked before the window, so it wins even
  // when the label is unknown.
  if (auto f = failure("is_visible")) return core::fail(*f);
  VX_WINDOW_OR_FAIL(label)
  return it->visible;
}

core::Result<bool> HeadlessShell::is_focused(std::string_view label) {
  if (auto f = failure("is_focused")) return core::fail(*f);
  VX_WINDOW_OR_FAIL(label)
  return it->focused;
}

core::Status HeadlessShell::show(std::string_view label) {
  // Logged before the lookup, so an attempt on a missing window still appears in calls(). Like
  // hide, unminimize and set_focus, this does not consult failures_; only a missing window makes
  // it fail.
  record(fmt::format("show {}", label));
  VX_WINDOW_OR_FAIL(label)
  it->visible = true;
  return {};
}

core::Status HeadlessShell::hide(std::string_view label) {
  record(fmt::format("hide {}", label));
  VX_WINDOW_OR_FAIL(label)
  it->visible = false;
  return {};
}

core::Status HeadlessShell::unminimize(std::string_view label) {
  record(fmt::format("unminimize {}", label));
  VX_WINDOW_OR_FAIL(label)
  it->minimized = false;
  return {};
}

core::Status HeadlessShell::set_focus(std::string_view label) {
  record(fmt::format("focus {}", label));
  VX_WINDOW_OR_FAIL(label)
  for (auto& w : windows_) w.focused = false;
  it->focused = true;
  return {};
}

core::Result<std::optional<WorkArea>> HeadlessShell::current_monitor(std::string_view label) {
  std::lock_guard<std::recursive_mutex> l(m_);
  const auto it = current_.find(std::string(label));
  // A window without an entry of its own gets the primary monitor's answer, including its error.
  // An entry with neither area nor error still counts as one and gives a successful answer with no
  // monitor. The label is not checked against the windows.
  if (it == current_.end()) {
    if (primary_.error) return core::fail(*primary_.error);
    return primary_.area;
  }
  if (it->second.error) return core::fail(*it->second.error);
  return it->second.area;
}

core::Result<std::optional<WorkArea>> HeadlessShell::primary_monitor() {
  std::lock_guard<std::recursive_mutex> l(m_);
  if (primary_.error) return core::fail(*primary_.error);
  return primary_.area;
}

core::Status HeadlessShell::set_size(std::string_view label, double width, double height) {
  record(fmt::format("set_size {} {}x{}", label, width, height));
  // A scripted failure leaves the old size in place, although the log already shows the requested
  // one.
  if (auto f = failure("set_size")) return core::fail(*f);
  VX_WINDOW_OR_FAIL(label)
  it->width = width;
  it->height = height;
  return {};
}

core::Status HeadlessShell::set_position(std::string_view label, double x, double y) {
  record(fmt::format("set_position {} {},{}", label, x, y));
  if (auto f = failure("set_position")) return core::fail(*f);
  VX_WINDOW_OR_FAIL(label)
  it->x = x;
  it->y = y;
  return {};
}

std::vector<Screen> HeadlessShell::screens() {
  std::lock_guard<std::recursive_mutex> l(m_);
  return screens_;
}

std::optional<ScreenPoint> HeadlessShell::mouse_location() {
  std::lock_guard<std::recursive_mutex> l(m_);
  return mouse_;
}

void HeadlessShell::set_screens(std::vector<Screen> screens) {
  std::lock_guard<std::recursive_mutex> l(m_);
  screens_ = std::move(screens);
}

void HeadlessShell::set_mouse_location(std::optional<ScreenPoint> point) {
  std::lock_guard<std::recursive_mutex> l(m_);
  mouse_ = point;
}

core::Status HeadlessShell::center(std::string_view label) {
  record(fmt::format("center {}", label));
  if (auto f = failure("center")) return core::fail(*f);
  // Only checks that the window exists; x and y stay as they were, and empty if the window was
  // never placed.
  VX_WINDOW_OR_FAIL(label)
  return {};
}

core::Status HeadlessShell::set_content_protection(std::string_view label, bool enabled) {
  record(fmt::format("content_protection {} {}", label, enabled));
  // The failure name includes the label: "content_protection:main" fails for the window main and
  // no other.
  if (auto f = failure("content_protection:" + std::string(label))) return core::fail(*f);
  VX_WINDOW_OR_FAIL(label)
  it->content_protected = enabled;
  return {};
}

core::Status HeadlessShell::set_activation_policy(ActivationPolicy policy) {
  // Every policy other than Regular is logged as "accessory". policy_ stays empty until a call
  // succeeds.
  record(fmt::format("activation_policy {}", policy == ActivationPolicy::Regular ? "regular" : "accessory"));
  if (auto f = failure("activation_policy")) return core::fail(*f);
  std::lock_guard<std::recursive_mutex> l(m_);
  policy_ = policy;
  return {};
}

core::Status HeadlessShell::activate() {
  record("activate");
  return {};
}

core::Status HeadlessShell::apply_material(std::string_view label, std::string_view material) {
  record(fmt::format("material {} {}", label, material));
  // Keyed by material rather than by window, so a test can refuse one material and accept a
  // different one for the same window.
  if (auto f = failure("apply_material:" + std::string(material))) return core::fail(*f);
  VX_WINDOW_OR_FAIL(label)
  it->material = std::string(material);
  return {};
}

// Turns an existing window into a panel: the window must be there already, and its record keeps
// the class name. Each successful call makes a new panel object whose frame starts afresh, not
// from the window's size.
core::Result<std::shared_ptr<Panel>> HeadlessShell::make_panel(const PanelSpec& spec) {
  record(fmt::format("make_panel {} {}", spec.label, spec.class_name));
  if (auto f = failure("make_panel")) return core::fail(*f);
  VX_WINDOW_OR_FAIL(spec.label)
  it->panel_class = std::string(spec.class_name);
  return std::shared_ptr<Panel>(std::make_shared<HeadlessPanel>(*this, std::string(spec.label), spec.class_name));
}

#undef VX_WINDOW_OR_FAIL

// Records the event and then calls its listeners on the calling thread, in the order they were
// registered.
void HeadlessShell::emit(std::string_view event, const core::json::OrderedJson& sent) {
  const Json payload(sent);
  std::vector<Listener> targets;
  {
    std::lock_guard<std::recursive_mutex> l(m_);
    // The text is made from sent rather than from payload, because it has to keep the order of the
    // members as sent.
    EmittedEvent e{std::string(event), payload, core::json::compact(sent), {}};
    // Every window counts as reached, hidden ones too.
    for (const auto& w : windows_) e.webviews.push_back(w.label);
    events_.push_back(std::move(e));
    const auto [b, en] = listeners_.equal_range(std::string(event));
    // The listeners are copied so that they can run without the lock. One that calls listen for
    // the same event does not add to this round; the new listener first hears the next emit.
    for (auto i = b; i != en; ++i) targets.push_back(i->second);
  }
  for (auto& t : targets) t(*this, payload);
}

void HeadlessShell::listen(std::string event, Listener listener) {
  std::lock_guard<std::recursive_mutex> l(m_);
  listeners_.emplace(std::move(event), std::move(listener));
}

core::Status HeadlessShell::install_tray(TrayItem item) {
  record(fmt::format("install_tray {}", item.id));
  if (auto f = failure("install_tray")) return core::fail(*f);
  std::lock_guard<std::recursive_mutex> l(m_);
  // There is room for one item, so a second install replaces the first whatever its id.
  tray_ = std::move(item);
  return {};
}

core::Status HeadlessShell::set_tray_menu(const std::string& id, Menu menu) {
  std::lock_guard<std::recursive_mutex> l(m_);
  // record and failure lock m_ again while it is held here, which works only because the mutex is
  // recursive. Holding it throughout keeps the id check and the change of menu together.
  record(fmt::format("set_tray_menu {}", id));
  if (auto f = failure("set_tray_menu")) return core::fail(*f);
  if (!tray_ || tray_->id != id) return core::fail(fmt::format("no menu bar item with id {}", id));
  tray_->menu = std::move(menu);
  return {};
}

bool HeadlessShell::has_tray(std::string_view id) const {
  std::lock_guard<std::recursive_mutex> l(m_);
  return tray_ && tray_->id == id;
}

core::Status HeadlessShell::set_tray_title(const std::string& id, std::string title) {
  std::lock_guard<std::recursive_mutex> l(m_);
  record(fmt::format("set_tray_title {} {}", id, title));
  if (!tray_ || tray_->id != id) return core::fail(fmt::format("no menu bar item with id {}", id));
  tray_->title = std::move(title);
  return {};
}

// Shared by request_exit and close_last_window. The handler first gets ExitRequested, which it may
// prevent, and then Exit; without a handler the exit goes straight through.
void HeadlessShell::deliver_exit_request(std::optional<std::int32_t> code) {
  RunEventHandler handler;
  {
    std::lock_guard<std::recursive_mutex> l(m_);
    // Once an exit has gone through, later requests are dropped and not counted. Prevented ones do
    // count, as the counter rises before the handler is asked.
    if (exit_code_) return;
    ++exit_requests_;
    handler = run_handler_;
  }
  RunEvent req;
  req.kind = RunEvent::Kind::ExitRequested;
  req.code = code;
  if (handler) handler(*this, req);
  if (req.prevented()) return;
  RunEvent exit;
  exit.kind = RunEvent::Kind::Exit;
  if (handler) handler(*this, exit);
  std::lock_guard<std::recursive_mutex> l(m_);
  // Set after the Exit handler has returned, so during that event exit_code() is still empty. A
  // request without a code ends as 0.
  exit_code_ = code.value_or(0);
}

void HeadlessShell::request_exit(std::int32_t code) {
  record(fmt::format("request_exit {}", code));
  deliver_exit_request(code);
}

void HeadlessShell::close_last_window() { deliver_exit_request(std::nullopt); }

void HeadlessShell::reopen(bool has_visible_windows) {
  RunEventHandler handler;
  {
    std::lock_guard<std::recursive_mutex> l(m_);
    handler = run_handler_;
  }
  RunEvent ev;
  ev.kind = RunEvent::Kind::Reopen;
  ev.has_visible_windows = has_visible_windows;
  if (handler) handler(*this, ev);
}

void HeadlessShell::fire_window_event(WindowEvent& ev) {
  for (const auto& h : regs_.window_events) h(*this, ev);
}

// Closing one of two windows sends CloseRequested, removes the record and sends Destroyed. Closing
// the other does the same and then asks for an exit without a code. If that exit is prevented, the
// shell stays up with no windows.
void HeadlessShell::request_close(std::string_view label) {
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  ev.label = std::string(label);
  fire_window_event(ev);
  // A prevented close leaves the record untouched, and no Destroyed event follows.
  if (ev.prevented()) return;
  bool none_left = false;
  {
    std::lock_guard<std::recursive_mutex> l(m_);
    std::erase_if(windows_, [&](const WindowRecord& w) { return w.label == label; });
    none_left = windows_.empty();
  }
  // Sent after the removal, so handlers that ask has_window no longer find the window.
  WindowEvent gone;
  gone.kind = WindowEvent::Kind::Destroyed;
  gone.label = std::string(label);
  fire_window_event(gone);
  if (none_left) close_last_window();
}

void HeadlessShell::focus_window(std::string_view label) {
  (void)set_focus(label);
  // The event is sent even if set_focus found no such window, because its result is dropped above.
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Focused;
  ev.label = std::string(label);
  fire_window_event(ev);
}

// Goes through invoke_text and parses the answer, so tests get a value that has made the trip
// through text.
CommandReply HeadlessShell::invoke(std::string_view window, std::string name, Json args, std::string url) {
  auto text = VX_TRY(invoke_text(window, std::move(name), std::move(args), std::move(url)));
  auto value = VX_TRY_AS(core::json::parse(text.text), core::message_of);
  return value;
}

PageAnswer HeadlessShell::invoke_text(std::string_view window, std::string name, Json args, std::string url) {
  CommandCall call{std::move(name), std::move(args), std::string(window), std::string(window), std::move(url)};
  // name was moved into call, so the log line has to read it from there. The line holds the
  // command name alone, without window or arguments.
  record("invoke " + call.name);
  return page_call_and_wait(std::move(call));
}

void HeadlessShell::invoke_async(std::string_view window, std::string name, Json args, AnswerChannel answer,
                                 std::string url) {
  CommandCall call{std::move(name), std::move(args), std::string(window), std::string(window), std::move(url)};
  record("invoke " + call.name);
  handle_page_call(std::move(call), std::move(answer));
}

std::vector<EmittedEvent> HeadlessShell::events() const {
  std::lock_guard<std::recursive_mutex> l(m_);
  return events_;
}

std::vector<std::string> HeadlessShell::calls() const {
  std::lock_guard<std::recursive_mutex> l(m_);
  return calls_;
}

void HeadlessShell::clear_calls() {
  std::lock_guard<std::recursive_mutex> l(m_);
  calls_.clear();
}

std::optional<TrayItem> HeadlessShell::tray() const {
  std::lock_guard<std::recursive_mutex> l(m_);
  return tray_;
}

std::optional<ActivationPolicy> HeadlessShell::activation_policy() const {
  std::lock_guard<std::recursive_mutex> l(m_);
  return policy_;
}

std::optional<int> HeadlessShell::exit_code() const {
  std::lock_guard<std::recursive_mutex> l(m_);
  return exit_code_;
}

int HeadlessShell::exit_requests() const {
  std::lock_guard<std::recursive_mutex> l(m_);
  return exit_requests_;
}

void HeadlessShell::set_current_monitor(std::string label, std::optional<WorkArea> area, std::optional<std::string> error) {
  std::lock_guard<std::recursive_mutex> l(m_);
  // Replaces the earlier answer for this window. From then on current_monitor no longer falls back
  // to the primary monitor for it.
  current_[std::move(label)] = Monitor{area, std::move(error)};
}

void HeadlessShell::set_primary_monitor(std::optional<WorkArea> area, std::optional<std::string> error) {
  std::lock_guard<std::recursive_mutex> l(m_);
  primary_ = Monitor{area, std::move(error)};
}

void HeadlessShell::fail_operation(std::string name, std::string error) {
  std::lock_guard<std::recursive_mutex> l(m_);
  failures_[std::move(name)] = std::move(error);
}

int HeadlessShell::run(RunEventHandler handler) {
  {
    std::lock_guard<std::recursive_mutex> l(m_);
    // Stored before the plugins and the set-up hook run, so an exit they request already reaches
    // the handler.
    run_handler_ = std::move(handler);
    for (const auto& spec : config_.windows) {
      WindowRecord w;
      w.label = spec.label;
      // The remaining fields keep their defaults: a new window is neither focused nor minimized
      // and has no position.
      w.visible = spec.visible;
      w.width = spec.width;
      w.height = spec.height;
      windows_.push_back(std::move(w));
    }
  }
  // Runs without the lock and after all windows exist, so each plugin's ready step, and then the
  // set-up hook, can look them up.
  for (const auto& p : regs_.plugins) p->ready(*this);
  if (regs_.setup) regs_.setup(*this);
  return 0;
}

// Starts the plugins in their stored order and stops at the first failure; a plugin p failing with
// "x" gives "plugin p: x". No windows exist yet at that point, since run creates them.
core::Result<std::shared_ptr<HeadlessShell>> HeadlessShellBuilder::build_headless(ShellConfig config) {
  auto shell = std::make_shared<HeadlessShell>(std::move(config), std::move(regs_), args_);
  // The registrations now belong to the shell. Resetting the moved-from value means a second build
  // begins with none, while the launch arguments are copied and stay for it.
  regs_ = {};
  for (const auto& p : shell->plugins()) {
    if (auto ok = p->start(*shell); !ok) return core::fail(fmt::format("plugin {}: {}", p->name(), ok.error().message()));
  }
  return shell;
}

core::Result<std::shared_ptr<Shell>> HeadlessShellBuilder::build(ShellConfig config) {
  auto s = VX_TRY(build_headless(std::move(config)));
  return std::shared_ptr<Shell>(std::move(s));
}

}  // namespace vorbellix::platform::headless

namespace vorbellix::platform::headless {

namespace {

// One empty A4 page, with the cross-reference table a reader checks.
std::string one_page_pdf() {
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < std::size(objects); ++i) {
    // Taken before the object is appended, as the table needs the byte where each object begins.
    // The header line is 9 bytes long, so the three offsets are 9, 58 and 115. Changing an
    // object's text moves the later ones without further edits.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objects[i]);
  }
  const std::size_t xref = out.size();
  // Entry 0 is the head of the free list that the format requires, so three objects give a table
  // of four entries.
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", std::size(objects) + 1);
  // Each entry must be exactly 20 bytes: ten digits, a space, five digits, a space, the letter, a
  // space and the newline. Dropping the space before the newline would break the table.
  for (const auto o : offsets) out += fmt::format("{:010} 00000 n \n", o);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", std::size(objects) + 1, xref);
  return out;
}

}  // namespace

// Calls done once on each path, before returning and without holding the lock. An unknown window
// is refused before the file is opened, so an existing file at the path survives.
void HeadlessShell::print_to_pdf(std::string_view label, std::string path, double margin_pt, std::function<void(bool)> done) {
  record(fmt::format("print_to_pdf {} {}", label, margin_pt));
  if (!has_window(label)) return done(false);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << one_page_pdf();
  // Closing flushes the buffered bytes, so the check below also catches a write that fails only
  // then, as well as a file that could not be opened.
  file.close();
  done(static_cast<bool>(file));
}

}  // namespace vorbellix::platform::headless
