#pragma once
// The desktop shell: windows with one web view each, command calls from the pages, events to
// them, a state registry keyed by type, a menu-bar item, and the run loop with its run events.
//
// A shell is made by a ShellBuilder, which takes its registrations in a fixed order (custom URI
// schemes, plugins, the set-up hook, the command handler, window-event handlers), then `build`
// with a ShellConfig (names, windows, how pages are served and who may call what), then `run` with
// the run-event handler. The shell knows no subsystem: the program fills the configuration. Two builders exist: the
// headless one (tests drive it, nothing is shown) and the GTK/WebKitGTK one (platform/linux).
//
// The application handle that the rest of the program passes around is `Shell&`, and every
// operation on it may be called from any thread unless its comment says otherwise (the
// implementations carry window work to the main thread). Work that may run after the shell went
// (timers, tasks, posted work) reaches it through a ShellRef; threads and timers that hold a plain
// reference are stopped by a teardown hook of their owner before the shell goes.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <typeindex>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json_fwd.hpp"

namespace vorbellix::platform {

using Json = core::json::Json;
class Shell;
// Defined in platform/shell_build.hpp: the shell's builders and plugins and the
// command handlers use them, and they hold whole JSON values.
struct CommandCall;
struct Invocation;
struct ShellConfig;
class Plugin;
class ShellBuilder;

// The answer to a page's call: a JSON value, or the message string the page shows unchanged.
using CommandReply = std::expected<Json, std::string>;

// A successful answer as the JSON text the page receives (compact).
struct JsonText {
  std::string text;
  bool operator==(const JsonText&) const = default;
};
// What travels back to the page: the JSON text, or the message string it shows unchanged.
using PageAnswer = std::expected<JsonText, std::string>;

// The way back of one page call. It is answered once: later answers are dropped, and a channel
// whose last copy goes away unanswered answers "the command ended without an answer", so no page
// waits for ever. Copies share the one answer; any thread may answer.
class AnswerChannel {
 public:
  AnswerChannel() = default;
  explicit AnswerChannel(std::function<void(PageAnswer)> deliver);
  // True when this call delivered the answer.
  bool answer(PageAnswer answer) const;
  bool answer(const CommandReply& reply) const;
  bool answered() const;
  explicit operator bool() const { return state_ != nullptr; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Takes the program's own commands: true when it knows the name (the invocation is then its
// own, answered at once or later); false leaves the invocation untouched and the shell answers
// "Command {} not found". Called off the main thread.
using CommandHandler = std::function<bool(Shell&, Invocation&)>;

// The text the shell answers for a command name that no handler takes.
std::string command_not_found_text(std::string_view name);
// The JSON text of a value (compact).
JsonText json_text(const Json& value);

struct UriRequest {
  std::string method;
  std::string uri;
  std::string path;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string window;
};

struct UriResponse {
  int status = 200;
  std::string content_type = "application/octet-stream";
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

using UriHandler = std::function<UriResponse(Shell&, const UriRequest&)>;

// One window the shell makes when its loop starts. Sizes are in logical pixels.
struct WindowConfig {
  std::string label;
  std::string page;  // path of the page under the app origin
  std::string title;
  double width = 0;
  double height = 0;
  std::optional<std::pair<double, double>> min_size;  // width, height
  bool center = false;
  bool resizable = true;
  bool decorations = true;
  bool transparent = false;
  bool visible = true;
  bool focus = true;  // takes the keyboard focus when shown
  bool focusable = true;
  bool always_on_top = false;
  bool skip_taskbar = false;
  // A window that starts hidden and is opened now and then loads its page the first time it is shown,
  // so its page costs nothing until then; one that must appear at once when asked (the HUD) loads at start.
  bool load_when_shown = false;
  // Its pages play the app's own recordings (audio and video sources on the app's schemes), which a
  // script of the shell's own fetches for them.
  bool plays_recordings = true;
};

// Nothing when allowed, else the refusal's text (a page gets it unchanged).
using Admission = std::expected<void, std::string>;

// The gates the shell puts in front of what pages do. A gate left empty refuses everything.
struct AccessChecks {
  // Every page call, before anything runs: the shell's and plugins' operations ("<group>|<op>")
  // and the program's own commands.
  std::function<Admission(const CommandCall&)> call;
  // Every address a web view is about to show.
  std::function<Admission(std::string_view address)> navigation;
  // Every address the URL opener is asked to hand to the system.
  std::function<Admission(std::string_view address)> open_url;
};

// The work area of a screen: the part windows may use, in pixels, with the screen's scale.
struct WorkArea {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double scale = 1.0;
  bool operator==(const WorkArea&) const = default;
};

enum class ActivationPolicy { Regular, Accessory };

struct RunEvent {
  enum class Kind { ExitRequested, Exit, Reopen };
  Kind kind = Kind::Exit;
  std::optional<std::int32_t> code;  // ExitRequested: none when the last window closed
  bool has_visible_windows = false;  // Reopen

  // ExitRequested only: keeps the loop running.
  void prevent_exit() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};
using RunEventHandler = std::function<void(Shell&, RunEvent&)>;

// The shell's code for an exit request that is to start the application again.
inline constexpr std::int32_t kRestartCode = 2'147'483'647;

struct WindowEvent {
  enum class Kind { CloseRequested, Focused, Unfocused, Destroyed };
  Kind kind = Kind::Focused;
  std::string label;

  // CloseRequested only: the window stays.
  void prevent_close() { prevented_ = true; }
  bool prevented() const { return prevented_; }

 private:
  bool prevented_ = false;
};
using WindowEventHandler = std::function<void(Shell&, WindowEvent&)>;

using SetupHook = std::function<void(Shell&)>;

// The AppKit settings a window gets when it becomes a panel, kept as AppKit states them; each
// shell maps them onto its own window system.
struct PanelSpec {
  std::string_view label;
  std::string_view class_name;     // "HudPanel"
  bool can_become_key = false;     // takes the keyboard
  std::int64_t level = 0;          // 25 status, 4 floating
  std::uint64_t style_mask = 0;    // 128 non-activating; 1 titled, 8 resizable, 32768 full-size content
  bool transparent_title_bar = false;
  bool hide_title = false;
  bool hide_buttons = false;
  std::uint64_t collection_behavior = 0;  // 1 all spaces, 256 full-screen auxiliary
  bool shadow = true;
  std::optional<bool> opaque;           // unset: left alone
  std::optional<double> corner_radius;  // of the content view's layer
  bool ignores_mouse = false;
  std::optional<bool> accepts_mouse_moved;
};

// Screen geometry in points, origin at the bottom left of the primary screen, y growing upward.
struct ScreenPoint {
  double x = 0;
  double y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

struct ScreenRect {
  double x = 0;  // left
  double y = 0;  // bottom
  double width = 0;
  double height = 0;
  bool operator==(const ScreenRect&) const = default;
};

struct Screen {
  ScreenRect frame;
  ScreenRect visible_frame;  // without the menu bar and the dock or panels
  bool operator==(const Screen&) const = default;
};

// The pointer messages a panel hands on to its delegate: the pointer came over the panel, left
// it, moved over it, or the cursor is to be set for where it is.
enum class PointerMessage { Entered, Exited, Moved, CursorUpdate };

struct PointerEvent {
  PointerMessage message = PointerMessage::Moved;
  ScreenPoint location;  // in the panel, from its bottom-left corner
};

// Whoever takes a panel's pointer messages; it says which of them it handles.
class PanelDelegate {
 public:
  virtual ~PanelDelegate() = default;
  virtual bool responds_to(PointerMessage message) const = 0;
  virtual void pointer(const PointerEvent& event) = 0;
};

// A window turned into a panel; held in the panel registry. The panel operations run on the main
// thread only.
class Panel {
 public:
  virtual ~Panel() = default;
  // The delegate of the panel's pointer messages; none at first.
  void set_delegate(std::shared_ptr<PanelDelegate> delegate);
  std::shared_ptr<PanelDelegate> delegate() const;
  // Hands a pointer message to the delegate when the delegate handles that message, and drops it
  // otherwise; the panel never acts on one itself.
  void forward_pointer(const PointerEvent& event) const;
  virtual const std::string& label() const = 0;
  virtual std::string_view class_name() const = 0;
  [[nodiscard]] virtual core::Result<ScreenRect> frame() const = 0;
  [[nodiscard]] virtual core::Status set_frame(const ScreenRect& frame) = 0;
  [[nodiscard]] virtual core::Status set_frame_origin(ScreenPoint origin) = 0;
  // Brings the panel to the front without activating the application.
  [[nodiscard]] virtual core::Status order_front_regardless() = 0;
  [[nodiscard]] virtual core::Status hide() = 0;

 private:
  mutable std::mutex delegate_m_;
  std::shared_ptr<PanelDelegate> delegate_;
};

struct MenuItem {
  std::string id;
  std::string text;
  bool enabled = true;
  bool separator = false;
  std::vector<MenuItem> submenu;
};

struct Menu {
  std::vector<MenuItem> items;
};

struct TrayItem {
  std::string id;
  std::string icon_png;     // PNG bytes
  bool icon_as_template = false;
  std::string tooltip;
  std::string title;  // shown beside the icon; empty: none
  Menu menu;
  bool menu_on_left_click = true;
  std::function<void(Shell&, const std::string& item_id)> on_menu;
  enum class IconEvent { Click, DoubleClick, Enter, Move, Leave };
  std::function<void(Shell&, IconEvent)> on_icon;
};

// Values kept by type for the life of the shell.
class StateRegistry {
 public:
  // Stores the value unless one of its type is there already; false (and the value dropped) then.
  template <class T>
  bool manage(std::shared_ptr<T> value) {
    std::lock_guard<std::mutex> l(m_);
    return values_.try_emplace(std::type_index(typeid(T)), std::move(value)).second;
  }
  template <class T>
  std::shared_ptr<T> try_get() const {
    std::lock_guard<std::mutex> l(m_);
    const auto it = values_.find(std::type_index(typeid(T)));
    if (it == values_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex m_;
  std::map<std::type_index, std::shared_ptr<void>> values_;
};

// A way back to a shell for work that runs later or on another thread (timers, tasks, work posted
// to the main thread), which may outlive it. `lock` reaches the shell until its teardown begins
// and nothing once it has; the teardown waits for the uses other threads hold, so a use never sees
// the shell destroyed under it. Copies share one link; a default one reaches nothing.
class ShellRef {
 public:
  struct Link;

  // The shell, held for as long as this object lives; empty when the shell is going or gone.
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept;
    Use& operator=(Use&& other) noexcept;
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use();
    explicit operator bool() const { return shell_ != nullptr; }
    Shell& operator*() const { return *shell_; }
    Shell* operator->() const { return shell_; }

   private:
    friend class ShellRef;
    void release();
    std::shared_ptr<Link> link_;
    Shell* shell_ = nullptr;
    std::thread::id taker_;
  };

  ShellRef() = default;
  Use lock() const;

 private:
  friend class Shell;
  explicit ShellRef(std::shared_ptr<Link> link) : link_(std::move(link)) {}
  std::shared_ptr<Link> link_;
};

class Shell {
 public:
  Shell();
  // Runs the teardown when the implementation did not (see teardown()).
  virtual ~Shell();

  // A handle that reaches this shell only while it is not going.
  ShellRef ref() const { return ShellRef(link_); }
  // Runs `hook` when the shell starts to go, before any part of it is destroyed: whoever owns
  // threads or timers that reach the shell stops and joins them there. Hooks run once, the newest
  // first, on the thread that destroys the shell; one added after the teardown began never runs.
  void on_teardown(std::function<void()> hook);

  virtual const ShellConfig& config() const = 0;
  StateRegistry& state() { return state_; }

  // Plugins, in registration order; find one by its type.
  virtual const std::vector<std::unique_ptr<Plugin>>& plugins() const = 0;
  template <class P>
  P* plugin() const {
    for (const auto& p : plugins())
      if (auto* q = dynamic_cast<P*>(p.get())) return q;
    return nullptr;
  }

  // The process's arguments after the program name, as the shell was started with them.
  virtual const std::vector<std::string>& launch_args() const = 0;

  // Windows, by label. An operation on a label without a window fails with "no window labelled {}".
  virtual std::vector<std::string> window_labels() const = 0;
  virtual bool has_window(std::string_view label) const = 0;
  [[nodiscard]] virtual core::Result<bool> is_visible(std::string_view label) = 0;
  // Whether the window is the one that has the keyboard.
  [[nodiscard]] virtual core::Result<bool> is_focused(std::string_view label) = 0;
  [[nodiscard]] virtual core::Status show(std::string_view label) = 0;
  [[nodiscard]] virtual core::Status hide(std::string_view label) = 0;
  [[nodiscard]] virtual core::Status unminimize(std::string_view label) = 0;
  [[nodiscard]] virtual core::Status set_focus(std::string_view label) = 0;
  // The work area of the screen the window is on, or of the primary screen.
  [[nodiscard]] virtual core::Result<std::optional<WorkArea>> current_monitor(std::string_view label) = 0;
  [[nodiscard]] virtual core::Result<std::optional<WorkArea>> primary_monitor() = 0;
  // Size in logical points.
  [[nodiscard]] virtual core::Status set_size(std::string_view label, double width, double height) = 0;
  // Top-left corner in logical points, origin at the top left of the screen.
  [[nodiscard]] virtual core::Status set_position(std::string_view label, double x, double y) = 0;
  // The screens in the system's order (the primary first) and the pointer, in bottom-left points.
  virtual std::vector<Screen> screens() = 0;
  virtual std::optional<ScreenPoint> mouse_location() = 0;
  [[nodiscard]] virtual core::Status center(std::string_view label) = 0;
  [[nodiscard]] virtual core::Status set_content_protection(std::string_view label, bool enabled) = 0;
  [[nodiscard]] virtual core::Status set_activation_policy(ActivationPolicy policy) = 0;
  // Brings the application to the front.
  [[nodiscard]] virtual core::Status activate() = 0;
  // Paints a backdrop of the given material behind the window's page ("liquid-glass", "sidebar").
  [[nodiscard]] virtual core::Status apply_material(std::string_view label, std::string_view material) = 0;
  // Turns the window into a panel with the given settings.
  [[nodiscard]] virtual core::Result<std::shared_ptr<Panel>> make_panel(const PanelSpec& spec) = 0;

  // Sends an event to every web view and to the back end's listeners. The pages get the payload's
  // members in its own order (a sorted Json converts in ascending key order).
  virtual void emit(std::string_view event, const core::json::OrderedJson& payload) = 0;
  // A back-end listener; lives as long as the shell.
  using Listener = std::function<void(Shell&, const Json& payload)>;
  virtual void listen(std::string event, Listener listener) = 0;

  [[nodiscard]] virtual core::Status install_tray(TrayItem item) = 0;
  [[nodiscard]] virtual core::Status set_tray_menu(const std::string& id, Menu menu) = 0;
  // Whether a menu-bar item of this id is installed.
  virtual bool has_tray(std::string_view id) const = 0;
  // The text shown beside the item's icon (its label); an empty text removes it.
  [[nodiscard]] virtual core::Status set_tray_title(const std::string& id, std::string title) = 0;

  // Asks the loop to end with the code; the run-event handler may hold it (see RunEvent).
  virtual void request_exit(std::int32_t code) = 0;
  // Prints the window's web page into a PDF file at `path` with the margins in points, showing no
  // print dialog; `done` gets whether the print ran to its end (on any thread). The base cannot
  // print and answers false at once.
  virtual void print_to_pdf(std::string_view label, std::string path, double margin_pt, std::function<void(bool)> done) {
    (void)label;
    (void)path;
    (void)margin_pt;
    done(false);
  }

  // Runs the loop on the calling (main) thread until the process is to end; the exit code.
  virtual int run(RunEventHandler handler) = 0;

  // Every page call goes through here: the access rules first, then the shell's own operations,
  // a plugin's, or the program's command handler, which may answer later from another thread.
  // Called off the main thread.
  void handle_page_call(CommandCall call, AnswerChannel answer);
  // The same, waiting for the answer (at most `limit`); for callers that have a thread to spare.
  [[nodiscard]] PageAnswer page_call_and_wait(CommandCall call, std::chrono::milliseconds limit = std::chrono::seconds(60));

 protected:
  // Refuses new uses of ref(), runs the teardown hooks, then waits until no other thread holds a
  // use. Every implementation calls it first in its destructor, while all of it still works;
  // later calls do nothing.
  void teardown();

  virtual const CommandHandler& command_handler() const = 0;
  // The shell's own operations and the plugins' ("<group>|<operation>"), already admitted.
  [[nodiscard]] CommandReply shell_operation(const CommandCall& call);
  // The window group's operations for the calling window. The base answers the ones every shell
  // has (show, hide, is_visible, title); others are the implementation's.
  [[nodiscard]] virtual CommandReply window_operation(std::string_view operation, const CommandCall& call);
  // Page registrations of event listeners ("event|listen"); events reach every web view whatever
  // is registered, so these only hand out ids.
  std::uint64_t next_listener_id();

 private:
  StateRegistry state_;
  std::shared_ptr<ShellRef::Link> link_;
  std::mutex ids_m_;
  std::uint64_t next_id_ = 0;
};

std::string no_window_text(std::string_view label);

// Shows, un-minimises and focuses the main window and activates the application (also when there
// is no main window).
void show_main_window(Shell& shell);

}  // namespace vorbellix::platform
