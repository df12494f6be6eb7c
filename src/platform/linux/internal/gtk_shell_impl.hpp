#pragma once
// The GTK shell's inner state, shared by its files: the shell's life (gtk_shell.cpp), its windows
// (gtk_windows.cpp), the URI schemes that serve pages and page calls (gtk_schemes.cpp), the menu-bar
// item (gtk_tray.cpp) and the events that reach the pages (gtk_events.cpp). Not for use outside
// this folder.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/main_loop.hpp"
#include "core/try.hpp"
#include "platform/linux/gtk_shell.hpp"

namespace vorbellix::platform::linux_impl {

inline constexpr std::string_view kTarget = "vorbellix_lib::platform::linux";
inline constexpr std::string_view kIpcScheme = "ipc";
// The ipc name under which a page asks for its window's next events (gtk_events.cpp).
inline constexpr std::string_view kNextEventsCall = "event|next";

inline std::string js_string(std::string_view s) { return Json(std::string(s)).dump(); }

// Runs fn on the main thread and hands back its result; a main thread that does not answer in
// time gives the on_main error.
template <class F>
auto main_call(F&& fn) -> std::invoke_result_t<F> {
  return VX_TRY(core::on_main(std::forward<F>(fn)));
}

// One delivery's answers: per window, whether its page took the event; `done` gets them once every
// window has answered.
struct EventAcks {
  std::vector<std::pair<std::string, bool>> got;
  std::size_t expected = 0;
  std::function<void(std::vector<std::pair<std::string, bool>>)> done;
  void add(const std::string& label, bool took) {
    got.emplace_back(label, took);
    if (got.size() == expected && done) done(got);
  }
};

// A window's end of the event link (gtk_events.cpp). The bridge script of the window's page keeps one
// request open on the ipc scheme; the shell holds it until there are events for the window and answers
// it with them, in order; the page's next request says which of them it took. A page that has not asked
// yet (not loaded, or loading a new document) gets no events, as a page without the bridge did before.
struct EventLink {
  struct Queued {
    std::string json;                   // ["name", payload]
    std::shared_ptr<EventAcks> acks;    // null when nobody waits for the answers
  };
  std::string document;                        // the asking document's token; empty: no page asks
  WebKitURISchemeRequest* waiting = nullptr;   // its request, held (and referenced) until events come
  std::deque<Queued> queued;                   // events for the next answer
  std::size_t queued_bytes = 0;
  std::vector<Queued> sent;                    // the last answer's events, whose acks the next request brings
  guint answer_source = 0;                     // the main-loop source that answers `waiting`

  EventLink() = default;
  EventLink(const EventLink&) = delete;
  EventLink& operator=(const EventLink&) = delete;
  ~EventLink() {
    if (answer_source) g_source_remove(answer_source);
    if (waiting) g_object_unref(waiting);
  }
};

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  double width = 0;
  double height = 0;
  bool loaded = false;
  bool transparent = false;  // asked for a see-through window and page
  std::string pending_page;  // the page's address while it waits for the window's first show
  EventLink events;
};

// gtk_windows.cpp: whether the window's page lets the desktop through (a transparent window, an
// alpha channel, and a compositor that blends it); the web view's background follows: clear then,
// the theme's opaque window colour otherwise. Applied at creation and whenever a compositor comes
// or goes.
bool shows_through(const Window& w);
void apply_backdrop(Window& w);

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  ShellConfig config;
  ShellRegistrations regs;
  std::vector<std::string> args;

  // Main thread only.
  std::vector<std::unique_ptr<Window>> windows;
  AppIndicator* indicator = nullptr;
  TrayItem tray;
  GtkWidget* tray_menu = nullptr;
  // The menu's first item, which the icon's secondary activation (a middle click) activates.
  GtkWidget* tray_secondary = nullptr;
  // While no tray can show the item, the watches for one to appear (see gtk_tray.cpp).
  guint tray_host_watch = 0;
  GdkWindow* tray_manager_root = nullptr;

  // Any thread: the id of the installed menu-bar item.
  mutable std::mutex tray_id_m;
  std::optional<std::string> tray_id;
  std::vector<std::function<void()>> after_setup;
  RunEventHandler run_handler;
  std::optional<int> exit_code;
  bool exiting = false;

  mutable std::mutex listeners_m;
  std::multimap<std::string, Listener> listeners;

  Window* find(std::string_view label) {
    for (auto& w : windows)
      if (w->label == label) return w.get();
    return nullptr;
  }
  Window* find_view(WebKitWebView* view) {
    for (auto& w : windows)
      if (w->view == view) return w.get();
    return nullptr;
  }

  void fire_window_event(WindowEvent& ev) {
    for (const auto& h : regs.window_events) h(*self, ev);
  }

  // gtk_shell.cpp
  void exit_request(std::optional<std::int32_t> code);

  // gtk_windows.cpp: makes the window and its web view and starts loading its page. The first
  // window's web view is handed to the later ones, so all of them share its web process.
  void create_window(const WindowConfig& spec, const std::string& scripts, WebKitWebView* related);

  // gtk_schemes.cpp: registers the app, ipc and the program's own schemes on the web context.
  void register_schemes(WebKitWebContext* ctx);
  static void finish(WebKitURISchemeRequest* request, const UriResponse& r);
  static std::string read_body(WebKitURISchemeRequest* request);
  UriRequest request_of(WebKitURISchemeRequest* request);
  std::string page_url(WebKitURISchemeRequest* request);
  void answer_later(WebKitURISchemeRequest* request, std::function<UriResponse()> work);
  void serve_app(WebKitURISchemeRequest* request);
  void serve_ipc(WebKitURISchemeRequest* request);
  void serve_custom(WebKitURISchemeRequest* request, const UriHandler& handler);

  // gtk_events.cpp: a page's request for its window's next events (kNextEventsCall); and the end of a
  // window's link, when its document goes, its web process ends or the window is destroyed: what was
  // queued or sent and not acknowledged counts as not taken, and a held request is answered empty.
  void serve_next_events(WebKitURISchemeRequest* request);
  void close_event_link(Window& w);
};

// gtk_windows.cpp
GdkMonitor* monitor_of(GtkWidget* window);
std::optional<WorkArea> area_of(GdkMonitor* m);

// gtk_tray.cpp
GtkWidget* build_menu(GtkShell::Impl* impl, const std::vector<MenuItem>& items);

}  // namespace vorbellix::platform::linux_impl
