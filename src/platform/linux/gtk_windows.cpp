// The GTK shell's windows: one GTK window with one web view each, made from the configuration when
// the loop starts, and the window operations, each carried to the main thread.
#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "core/log.hpp"
#include "platform/linux/internal/gtk_shell_impl.hpp"
#include "core/try.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

// X11 counts y downward from the top of the screen area; panels and screens count it upward from
// the bottom of the primary screen, which is this y in X11's terms.
double bottom_of_primary() {
  // Both zeros below are quiet fallbacks: with no display or no monitor the callers still compute,
  // and their flipped y values are then simply the negated X11 ones.
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return 0;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  // A display may name no primary monitor; the first one then stands in, as it does in
  // primary_monitor().
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return 0;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  // A primary monitor at y 0 with height 1080 gives 1080; one placed 200 lower gives 1280, so the
  // result is an edge in the shared coordinate space and not merely a height.
  return r.y + r.height;
}

// Flips a rectangle from its top-left corner counted down to its bottom-left corner counted up.
// With a reference of 1080, a rectangle at y 100 and 300 high ends at 400 and so starts at 680. A
// screen below the primary one gets a negative y. GtkPanel::move_to is the inverse and has to
// change together with this.
ScreenRect bottom_left(const GdkRectangle& r, double reference) {
  return ScreenRect{static_cast<double>(r.x), reference - (r.y + r.height), static_cast<double>(r.width),
                    static_cast<double>(r.height)};
}

// The window stays alive as long as the shell, and the panel handles never outlive it.
class GtkPanel final : public Panel {
 public:
  GtkPanel(std::string label, std::string_view cls, GtkWidget* window)
      : label_(std::move(label)), class_(cls), window_(window) {}
  const std::string& label() const override { return label_; }
  std::string_view class_name() const override { return class_; }
  // Both values are read in one job on the main thread, so no other main-thread work can come
  // between the position and the size.
  core::Result<ScreenRect> frame() const override {
    return main_call([&]() -> core::Result<ScreenRect> {
      int x = 0, y = 0, w = 0, h = 0;
      gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      return bottom_left(GdkRectangle{x, y, w, h}, bottom_of_primary());
    });
  }
  core::Status set_frame(const ScreenRect& f) override {
    return main_call([&]() -> core::Status {
      // The height is rounded once and that same value both sizes and places the window. Placing
      // it with the unrounded height could put the bottom edge a pixel away from where f.y asks
      // for it.
      const int w = static_cast<int>(std::lround(f.width)), h = static_cast<int>(std::lround(f.height));
      // A window the user cannot resize takes its size from its request.
      if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, w, h);
      gtk_window_resize(GTK_WINDOW(window_), w, h);
      move_to(f.x, f.y, h);
      return {};
    });
  }
  // The origin is the bottom-left corner while GTK places windows by the top-left one, so the
  // current height has to be read first to find the top.
  core::Status set_frame_origin(ScreenPoint origin) override {
    return main_call([&]() -> core::Status {
      int w = 0, h = 0;
      gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
      move_to(origin.x, origin.y, h);
      return {};
    });
  }
  core::Status order_front_regardless() override {
    return main_call([&]() -> core::Status {
      // For a window whose page waits for its first showing, this emits the "show" signal that
      // makes on_first_show load it.
      gtk_widget_show_all(window_);
      // Raising the GdkWindow changes the stacking only; gtk_window_present, which set_focus uses,
      // would ask for the keyboard focus too.
      if (GdkWindow* gdk = gtk_widget_get_window(window_)) gdk_window_raise(gdk);
      return {};
    });
  }
  core::Status hide() override {
    return main_call([&]() -> core::Status {
      gtk_widget_hide(window_);
      return {};
    });
  }

 private:
  // Turns a bottom edge counted upward into GTK's top edge. With the primary screen's bottom at
  // 1080, a bottom of 40 and a height of 300 give a top of 740. The reference is read anew on each
  // move, so a changed monitor layout is taken into account.
  void move_to(double x, double bottom, int height) {
    const double top = bottom_of_primary() - bottom - height;
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(top)));
  }

  std::string label_;
  // Only a view: the text behind the class name has to outlive the panel.
  std::string_view class_;
  GtkWidget* window_;
};

// Pointer messages of a panel's window, watched before the web view inside it sees them (the view
// keeps them from reaching the window otherwise) and left to reach the view as well. The window
// gets crossing events of its own and, on their way through, those of the view's window; only its
// own count, and a leave into the view is no leave of the panel. GTK has no cursor-update event:
// one is handed on with each entry, where the cursor is set for the panel.
struct PointerWatch {
  // Weak, because the watch belongs to the window and lives as long as it does: a strong pointer
  // would keep the panel alive after its last holder let go. Once the panel is gone, forward()
  // drops the messages.
  std::weak_ptr<Panel> panel;
  GtkWidget* window;
  bool moved;  // the panel takes pointer-moved messages
  // Pairs the messages: enter() sets it and sends Entered once, and on_leave() sends Exited only
  // while it is set.
  bool inside = false;

  // GTK gives y downward from the window's top and the panel's messages count it upward from the
  // bottom: in a window 300 high, y 20 is handed on as 280. The locked pointer keeps the panel
  // alive for the length of the call.
  void forward(PointerMessage m, double x, double y) const {
    auto p = panel.lock();
    if (!p) return;
    const int height = gtk_widget_get_allocated_height(window);
    p->forward_pointer(PointerEvent{m, ScreenPoint{x, static_cast<double>(height) - y}});
  }

  // Whether the crossing event in progress is the panel's own, and not one into or out of the view.
  bool own_crossing() const {
    // This returns a copy of the event, which has to be freed below. With no event in progress, or
    // one that is not a crossing, nothing speaks against the panel and the answer is yes.
    GdkEvent* ev = gtk_get_current_event();
    if (!ev) return true;
    bool own = true;
    if (ev->type == GDK_ENTER_NOTIFY || ev->type == GDK_LEAVE_NOTIFY)
      own = ev->crossing.window == gtk_widget_get_window(window) && ev->crossing.detail != GDK_NOTIFY_INFERIOR;
    gdk_event_free(ev);
    return own;
  }

  // Reached from on_enter and from each motion, so a pointer whose entry was filtered out as the
  // view's is still announced, with its first movement. While it is inside this does nothing,
  // which keeps Entered from being sent twice.
  void enter(double x, double y) {
    if (inside) return;
    inside = true;
    forward(PointerMessage::Entered, x, y);
    forward(PointerMessage::CursorUpdate, x, y);
  }

  static void on_enter(GtkEventControllerMotion*, double x, double y, gpointer data) {
    auto* w = static_cast<PointerWatch*>(data);
    if (w->own_crossing()) w->enter(x, y);
  }
  // The leave signal carries no coordinates, so the pointer is asked for its place relative to the
  // window. That may lie outside: 5 above the top of a window 300 high becomes 305 after the flip
  // in forward().
  static void on_leave(GtkEventControllerMotion*, gpointer data) {
    auto* w = static_cast<PointerWatch*>(data);
    if (!w->inside || !w->own_crossing()) return;
    w->inside = false;
    int x = 0, y = 0;
    if (GdkWindow* gdk = gtk_widget_get_window(w->window)) {
      GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(gdk)));
      gdk_window_get_device_position(gdk, pointer, &x, &y, nullptr);
    }
    w->forward(PointerMessage::Exited, x, y);
  }
  // The entry comes first so that a panel gets Entered before any Moved. A panel that takes no
  // pointer-moved messages still has its entries noticed here.
  static void on_motion(GtkEventControllerMotion*, double x, double y, gpointer data) {
    auto* w = static_cast<PointerWatch*>(data);
    w->enter(x, y);
    if (w->moved) w->forward(PointerMessage::Moved, x, y);
  }
};

void watch_pointer(GtkWidget* window, const std::shared_ptr<Panel>& panel, bool moved) {
  GtkEventController* c = gtk_event_controller_motion_new(window);
  // In the capture phase the window's controller runs before the event reaches the web view, and
  // none of its handlers claims the event, so the view gets it as well.
  gtk_event_controller_set_propagation_phase(c, GTK_PHASE_CAPTURE);
  auto* watch = new PointerWatch{panel, window, moved};
  g_signal_connect(c, "enter", G_CALLBACK(PointerWatch::on_enter), watch);
  g_signal_connect(c, "leave", G_CALLBACK(PointerWatch::on_leave), watch);
  g_signal_connect(c, "motion", G_CALLBACK(PointerWatch::on_motion), watch);
  // The controller and its watch live as long as the window; converting it again replaces both.
  g_object_set_data_full(G_OBJECT(c), "vx-pointer-watch", watch, [](gpointer p) { delete static_cast<PointerWatch*>(p); });
  // The constructor handed its caller a reference, and the window's data takes it over here.
  // Replacing the entry releases the old controller, whose own data then deletes the old watch.
  g_object_set_data_full(G_OBJECT(window), "vx-pointer-controller", c, g_object_unref);
}

// The colour the theme paints windows with, for a web view that must not let anything through.
GdkRGBA theme_background(GtkWidget* window) {
  // White is the answer when the theme does not define the colour; it is set again after a failed
  // lookup so that the result does not depend on what the lookup left behind.
  GdkRGBA colour{1, 1, 1, 1};
  GtkStyleContext* style = gtk_widget_get_style_context(window);
  if (!gtk_style_context_lookup_color(style, "theme_bg_color", &colour)) colour = GdkRGBA{1, 1, 1, 1};
  // A theme may define a translucent colour, and this one is used exactly where nothing may shine
  // through.
  colour.alpha = 1;
  return colour;
}

// The screen outlives the window while the handler's data is the window's record, so on_destroy
// has to disconnect it from the screen too.
void on_composited_changed(GdkScreen*, gpointer data) { apply_backdrop(*static_cast<Window*>(data)); }

// Relies on the "vx-impl" entry that create_window stores on the window before it connects any
// handler.
GtkShell::Impl* shell_of_window(Window* w) {
  return static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(w->window), "vx-impl"));
}

// Tells the program's window-event handlers about one window of the shell.
WindowEvent fire_for(Window* w, WindowEvent::Kind kind) {
  auto* impl = shell_of_window(w);
  WindowEvent ev;
  ev.kind = kind;
  ev.label = w->label;
  impl->fire_window_event(ev);
  // The event is returned after the handlers have run, because on_delete asks it whether the close
  // was prevented.
  return ev;
}

// TRUE stops GTK from closing the window. FALSE lets GTK's default go on and destroy it, which
// leads to on_destroy.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  return fire_for(static_cast<Window*>(data), WindowEvent::Kind::CloseRequested).prevented() ? TRUE : FALSE;
}

// Takes the shell as its data and looks the record up by widget, since the record itself is erased
// here. The order matters: handlers are cut off first, then the event link is closed while the
// record still exists, then the record goes, and only then do the program's handlers hear of it.
void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const auto it = std::ranges::find_if(impl->windows, [&](const auto& w) { return w->window == widget; });
  if (it == impl->windows.end()) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  ev.label = (*it)->label;
  // The web view may still signal while it goes away; its handlers point at the record.
  g_signal_handlers_disconnect_by_data((*it)->view, it->get());
  // Disconnecting by the record's address leaves this "destroy" handler alone, because its data is
  // the shell.
  g_signal_handlers_disconnect_by_data((*it)->window, it->get());
  g_signal_handlers_disconnect_by_data(gtk_widget_get_screen(widget), it->get());
  // Whoever waits for this window's acks hears "not taken" now; what they do may change the list.
  impl->close_event_link(**it);
  // Searched again because the callbacks run by close_event_link may have added or removed
  // windows, which would leave the earlier iterator invalid.
  const auto gone = std::ranges::find_if(impl->windows, [&](const auto& w) { return w->window == widget; });
  if (gone != impl->windows.end()) impl->windows.erase(gone);
  // Sent after the erasure, so a handler that asks for the window list no longer finds this window
  // in it.
  impl->fire_window_event(ev);
  // Losing the last window asks for an exit without a code, unless an exit is already under way.
  if (impl->windows.empty() && !impl->exiting) impl->exit_request(std::nullopt);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  fire_for(static_cast<Window*>(data), WindowEvent::Kind::Focused);
  // FALSE lets GTK's own focus handling run after this.
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  // A page cannot open windows: requests for one are ignored whatever their address, and the
  // navigation gate is not asked.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const auto& gate = static_cast<GtkShell::Impl*>(data)->config.access.navigation;
    // Closed by default: without an address or without a configured gate the navigation is
    // refused. The shell's own load of a window's page passes here as well, so the gate has to
    // accept the program's pages too.
    if (!uri || !gate || !gate(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  // Everything else, including accepted navigations and decisions on responses, is left to
  // WebKit's default handling.
  return FALSE;
}

void on_first_show(GtkWidget* window, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // A window can be shown many times but its page is loaded once, so the handler removes itself;
  // emptying pending_page below guards the same rule.
  g_signal_handlers_disconnect_by_func(window, reinterpret_cast<gpointer>(on_first_show), data);
  if (w->pending_page.empty()) return;
  const std::string url = std::exchange(w->pending_page, {});
  webkit_web_view_load_uri(w->view, url.c_str());
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  auto* w = static_cast<Window*>(data);
  // The document that asked for events is gone; the new one asks for itself once it runs.
  if (event == WEBKIT_LOAD_COMMITTED) shell_of_window(w)->close_event_link(*w);
  if (event == WEBKIT_LOAD_FINISHED) w->loaded = true;
}

// With its process gone the page can no longer acknowledge anything, so the link is closed here
// and those waiting for an answer are not left hanging. The window and its record stay.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto* w = static_cast<Window*>(data);
  core::log::error(kTarget, "window {}: the web process ended ({})", w->label, static_cast<int>(reason));
  shell_of_window(w)->close_event_link(*w);
}

}  // namespace

// Three things have to hold: the configuration asks for transparency, a compositor runs, and the
// window got the RGBA visual. The visual is chosen once, in see_through, so a window made without
// a compositor stays opaque even if one starts later.
bool shows_through(const Window& w) {
  if (!w.transparent) return false;
  GdkScreen* screen = gtk_widget_get_screen(w.window);
  // Without a compositor nothing blends a window with what lies under it: a clear page over a window
  // without an alpha channel shows whatever was drawn there before (the previous screen of the page).
  return gdk_screen_is_composited(screen) && gtk_widget_get_visual(w.window) == gdk_screen_get_rgba_visual(screen);
}

// Safe to repeat: the choice is worked out from the present state each time, once from see_through
// and again whenever compositing changes.
void apply_backdrop(Window& w) {
  if (shows_through(w)) {
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  } else {
    const GdkRGBA opaque = theme_background(w.window);
    webkit_web_view_set_background_color(w.view, &opaque);
  }
  // What is already on the screen was drawn over the old background, so the whole window is drawn
  // again.
  gtk_widget_queue_draw(w.window);
}

// Null for a window that has not been realized, as it has no GdkWindow to locate yet. center()
// then falls back to another monitor, and current_monitor() answers with no area.
GdkMonitor* monitor_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return nullptr;
  return gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
}

// GTK measures in logical units and the answer is in device pixels: a work area of 1920 by 1040 at
// scale 2 becomes 3840 by 2080 with a scale of 2. No monitor gives an empty answer and not a
// failure.
std::optional<WorkArea> area_of(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  return WorkArea{static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale),
                  static_cast<double>(scale)};
}
namespace {

// The view's content manager: the bridge script with its window's label and the page's own scripts,
// and, for a window that plays recordings, the media script over the shell's own schemes.
WebKitUserContentManager* page_content_manager(const WindowConfig& spec, const std::string& scripts,
                                               const std::vector<std::string>& own_schemes) {
  // The caller owns the returned reference; create_window drops it once the view holds its own.
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  // The bridge comes first so that the other scripts find it in place, and the line break keeps
  // them from running on from its last line.
  const std::string page_scripts = bridge_script(spec.label) + "\n" + scripts;
  // Only the top frame gets the scripts, so a document in an embedded frame has no bridge.
  WebKitUserScript* script = webkit_user_script_new(page_scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  // The media script goes in as a second script because it runs in a world of its own; joined to
  // the text above it would run in the page's world.
  if (!own_schemes.empty() && spec.plays_recordings) {
    const std::string media = media_script(own_schemes);
    WebKitUserScript* player = webkit_user_script_new_for_world(
        media.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        std::string(kMediaWorld).c_str(), nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, player);
    webkit_user_script_unref(player);
  }
  return ucm;
}

// The window's title, size, resizing, frame, stacking, taskbar, focus and place, from its configuration.
void set_window_looks(GtkWidget* win, const WindowConfig& spec) {
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(spec.width), static_cast<int>(spec.height));
  if (spec.min_size) {
    GdkGeometry hints{};
    hints.min_width = static_cast<int>(spec.min_size->first);
    hints.min_height = static_cast<int>(spec.min_size->second);
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
  gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
  gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
  // These two differ: accept_focus decides whether the window takes the keyboard at all,
  // focus_on_map only whether it does so when it appears.
  gtk_window_set_accept_focus(GTK_WINDOW(win), spec.focusable);
  gtk_window_set_focus_on_map(GTK_WINDOW(win), spec.focus);
  if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
}

// An RGBA visual where the screen composites, and the backdrop painted now and whenever compositing
// turns on or off.
void see_through(Window& w) {
  GtkWidget* win = w.window;
  GdkScreen* screen = gtk_widget_get_screen(win);
  GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
  // A visual has to be chosen before the window is realized, which is why create_window comes here
  // before it shows anything. Being app-paintable keeps GTK from painting the theme's background
  // behind the page.
  if (visual && gdk_screen_is_composited(screen)) {
    gtk_widget_set_visual(win, visual);
    gtk_widget_set_app_paintable(win, TRUE);
  }
  apply_backdrop(w);
  g_signal_connect(screen, "composited-changed", G_CALLBACK(on_composited_changed), &w);
}

}  // namespace

// Builds the record, then the view, then the window, connects the signals, and only then starts
// the load or shows the window, so that no early signal is missed. The first window passes no
// related view and sets up the context and settings that later ones share.
void GtkShell::Impl::create_window(const WindowConfig& spec, const std::string& scripts, WebKitWebView* related) {
  // Handlers keep this object's address. It stays valid when the pointer moves into the list at
  // the end and when the list grows, because only the owning pointer moves.
  auto w = std::make_unique<Window>();
  w->label = spec.label;
  w->width = spec.width;
  w->height = spec.height;
  std::vector<std::string> own_schemes;
  for (const auto& entry : regs.schemes) own_schemes.push_back(entry.first);
  WebKitUserContentManager* ucm = page_content_manager(spec, scripts, own_schemes);
  // A related view takes its web context (and web process) from the first view, and its settings:
  // views that share a web process must agree on how they paint. It keeps its own content manager,
  // which carries its window's label in the bridge script.
  // The pages are a few panels of plain layout: painting them on the CPU keeps the web process's
  // GL buffers and tile caches (about 110 MiB there at idle) out of memory, and paints no later.
  WebKitSettings* settings =
      related ? WEBKIT_SETTINGS(g_object_ref(webkit_web_view_get_settings(related)))
              : webkit_settings_new_with_settings("hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER,
                                                  "enable-developer-extras", config.developer_tools,
                                                  "javascript-can-open-windows-automatically", FALSE, nullptr);
  w->view = related ? WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "settings", settings,
                                                   "user-content-manager", ucm, nullptr))
                    : WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", webkit_web_context_get_default(),
                                                   "settings", settings, "user-content-manager", ucm, nullptr));
  g_object_unref(ucm);
  // The view holds its own references by now. The shared settings were referenced above for this
  // reason: the one release here fits both the shared and the newly made ones.
  g_object_unref(settings);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  w->window = win;
  g_object_set_data(G_OBJECT(win), "vx-impl", this);
  g_object_set_data_full(G_OBJECT(win), "vx-label", g_strdup(spec.label.c_str()), g_free);
  set_window_looks(win, spec);
  w->transparent = spec.transparent;
  // Needs the view, whose background it sets, and has to come before the window is realized, so
  // its place between the two is fixed.
  if (spec.transparent) see_through(*w);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
  // Shows the view alone. The window's own visibility is decided further down, and its content is
  // then ready to appear with it.
  gtk_widget_show(GTK_WIDGET(w->view));

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
  // This one and "decide-policy" get the shell; the others get the window's record, and on_destroy
  // disconnects those by that address. A handler added with other data would not be covered there.
  g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), this);
  g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
  g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

  const std::string url = fmt::format("{}/{}", config.app_origin, spec.page);
  if (spec.load_when_shown && !spec.visible) {
    // Every way of showing a window (show, present, a panel's order-front) emits "show" first.
    w->pending_page = url;
    g_signal_connect(win, "show", G_CALLBACK(on_first_show), w.get());
  } else {
    webkit_web_view_load_uri(w->view, url.c_str());
  }
  // Last, after the handlers are connected. A window that starts visible has its page loading
  // already, whatever load_when_shown says.
  if (spec.visible) gtk_widget_show(win);
  windows.push_back(std::move(w));
}

std::vector<std::string> GtkShell::window_labels() const {
  auto r = core::on_main([&] {
    std::vector<std::string> out;
    for (const auto& w : impl_->windows) out.push_back(w->label);
    return out;
  });
  // An empty list therefore also stands for a main thread that did not answer in time.
  return r ? *r : std::vector<std::string>{};
}

bool GtkShell::has_window(std::string_view label) const {
  auto r = core::on_main([&] { return impl_->find(label) != nullptr; });
  // False both for an unknown label and for a call that could not be carried to the main thread.
  return r && *r;
}

core::Result<bool> GtkShell::is_visible(std::string_view label) {
  return main_call([&]() -> core::Result<bool> {
    auto* w = impl_->find(label);
    if (!w) return core::fail(no_window_text(label));
    // GTK's own flag: the window has been shown and not hidden since, even if others cover it.
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

core::Result<bool> GtkShell::is_focused(std::string_view label) {
  return main_call([&]() -> core::Result<bool> {
    auto* w = impl_->find(label);
    if (!w) return core::fail(no_window_text(label));
    return static_cast<bool>(gtk_window_is_active(GTK_WINDOW(w->window)));
  });
}

std::optional<double> GtkShell::page_background_alpha(std::string_view label) const {
  // Reads the window list directly instead of through main_call, so it may run on the main thread
  // only; mapped(), page_loaded() and snapshot_png() do the same.
  auto* w = impl_->find(label);
  if (!w) return std::nullopt;
  GdkRGBA colour{};
  webkit_web_view_get_background_color(w->view, &colour);
  return colour.alpha;
}

bool GtkShell::mapped(std::string_view label) const {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_mapped(w->window);
}

// The shared frame of the simple operations: it runs on the main thread, fails for an unknown
// label and offers the record as w. It expects the parameter to be called label. The body is one
// macro argument, and braces do not protect commas as parentheses do: "int a, b;" inside it would
// be split in two.
#define VX_ON_WINDOW(body)                                          \
  return main_call([&]() -> core::Status {                          \
    auto* w = impl_->find(label);                                   \
    if (!w) return core::fail(no_window_text(label));               \
    body;                                                           \
    return {};                                                      \
  })

core::Status GtkShell::show(std::string_view label) {
  VX_ON_WINDOW(gtk_widget_show_all(w->window));
}

core::Status GtkShell::hide(std::string_view label) { VX_ON_WINDOW(gtk_widget_hide(w->window)); }

core::Status GtkShell::unminimize(std::string_view label) { VX_ON_WINDOW(gtk_window_deiconify(GTK_WINDOW(w->window))); }

// Presenting also shows a hidden window and restores a minimized one.
core::Status GtkShell::set_focus(std::string_view label) { VX_ON_WINDOW(gtk_window_present(GTK_WINDOW(w->window))); }

// The wanted size is recorded besides being asked for, because center() computes with the record,
// and GTK may apply the new size only later.
core::Status GtkShell::set_size(std::string_view label, double width, double height) {
  VX_ON_WINDOW({
    w->width = width;
    w->height = height;
    gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  });
}

// Takes the top-left corner in X11's downward y, unlike a panel's set_frame_origin, which counts
// from the bottom.
core::Status GtkShell::set_position(std::string_view label, double x, double y) {
  VX_ON_WINDOW(gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))));
}

std::vector<Screen> GtkShell::screens() {
  // Filled in place: GCC 12 reports a false free-nonheap-object when the vector travels back inside
  // the job's Result. The job never runs once this frame stops waiting, so the reference holds.
  std::vector<Screen> out;
  const auto read = main_call([&out]() -> core::Status {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return {};
    // Read once, so that all screens are flipped against the same edge.
    const double reference = bottom_of_primary();
    GdkMonitor* primary = gdk_display_get_primary_monitor(d);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle frame{}, work{};
      gdk_monitor_get_geometry(m, &frame);
      gdk_monitor_get_workarea(m, &work);
      Screen screen{bottom_left(frame, reference), bottom_left(work, reference)};
      // The primary screen goes to the front and the others keep GDK's order. If none is named
      // primary, the first in that order stays first, which is also the one bottom_of_primary()
      // measures from.
      if (m == primary) out.insert(out.begin(), screen);
      else out.push_back(screen);
    }
    return {};
  });
  if (!read) out.clear();
  return out;
}

std::optional<ScreenPoint> GtkShell::mouse_location() {
  auto r = main_call([]() -> core::Result<std::optional<ScreenPoint>> {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::optional<ScreenPoint>{};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    // A point has no height to subtract: with the primary screen's bottom at 1080, a pointer at y
    // 30 is at 1050.
    return std::optional<ScreenPoint>{ScreenPoint{static_cast<double>(x), bottom_of_primary() - y}};
  });
  return r ? *r : std::nullopt;
}

core::Status GtkShell::center(std::string_view label) {
  return main_call([&]() -> core::Status {
    auto* w = impl_->find(label);
    if (!w) return core::fail(no_window_text(label));
    // Falls back step by step: the window's own monitor, the primary one, then the first.
    GdkMonitor* m = monitor_of(w->window);
    if (!m) m = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (!m) return core::fail("no screen to centre on");
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
    // In a work area starting at 0,40 and measuring 1920 by 1040, a window of 400 by 300 goes to
    // 760 and 40 + 370 = 410. One wider than the area, at 2000, starts 40 left of it, so the
    // overhang is equal on both sides.
    const int x = r.x + static_cast<int>(std::lround((r.width - w->width) / 2));
    const int y = r.y + static_cast<int>(std::lround((r.height - w->height) / 2));
    gtk_window_move(GTK_WINDOW(w->window), x, y);
    return {};
  });
}

#undef VX_ON_WINDOW

core::Result<std::optional<WorkArea>> GtkShell::current_monitor(std::string_view label) {
  return main_call([&]() -> core::Result<std::optional<WorkArea>> {
    auto* w = impl_->find(label);
    if (!w) return core::fail(no_window_text(label));
    return area_of(monitor_of(w->window));
  });
}

core::Result<std::optional<WorkArea>> GtkShell::primary_monitor() {
  return main_call([&]() -> core::Result<std::optional<WorkArea>> {
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return core::fail("no display");
    GdkMonitor* m = gdk_display_get_primary_monitor(d);
    if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
    return area_of(m);
  });
}

core::Status GtkShell::set_content_protection(std::string_view label, bool enabled) {
  return main_call([&]() -> core::Status {
    if (!impl_->find(label)) return core::fail(no_window_text(label));
    // X11 lets any client read any window; only the unprotected state exists.
    if (enabled) return core::fail("windows cannot be hidden from screen captures on X11");
    return {};
  });
}

core::Status GtkShell::set_activation_policy(ActivationPolicy policy) {
  return main_call([&]() -> core::Status {
    // The main window's task bar entry stands for the Dock icon.
    auto* w = impl_->find(impl_->config.main_window);
    if (!w) return {};
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), policy == ActivationPolicy::Accessory);
    return {};
  });
}

core::Status GtkShell::activate() {
  return main_call([&]() -> core::Status {
    // Presenting would bring out a hidden window, so activation leaves one alone and still
    // succeeds.
    if (auto* w = impl_->find(impl_->config.main_window); w && gtk_widget_get_visible(w->window))
      gtk_window_present_with_time(GTK_WINDOW(w->window), GDK_CURRENT_TIME);
    return {};
  });
}

core::Status GtkShell::apply_material(std::string_view label, std::string_view material) {
  return main_call([&]() -> core::Status {
    auto* w = impl_->find(label);
    if (!w) return core::fail(no_window_text(label));
    if (material == "liquid-glass") return core::fail("the glass effect view is not available on Linux");
    if (material != "sidebar") return core::fail(fmt::format("no {} material on Linux", material));
    // The theme's window background shows wherever the page draws none.
    static GtkCssProvider* css = [] {
      GtkCssProvider* p = gtk_css_provider_new();
      gtk_css_provider_load_from_data(p, "window.vx-sidebar { background-color: @theme_bg_color; }", -1, nullptr);
      return p;
    }();
    GtkStyleContext* style = gtk_widget_get_style_context(w->window);
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(css), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    gtk_style_context_add_class(style, "vx-sidebar");
    // Undoes what see_through may have set: while the window is app-paintable GTK does not paint
    // the background that the style above gives it.
    gtk_widget_set_app_paintable(w->window, FALSE);
    return {};
  });
}

// Turns a window that create_window already made into a panel: it changes the existing window's
// hints and wraps it, and makes no new one.
core::Result<std::shared_ptr<Panel>> GtkShell::make_panel(const PanelSpec& spec) {
  return main_call([&]() -> core::Result<std::shared_ptr<Panel>> {
    auto* w = impl_->find(spec.label);
    if (!w) return core::fail(fmt::format("Failed to get the window: {}", no_window_text(spec.label)));
    GtkWindow* win = GTK_WINDOW(w->window);
    // The type hint tells the window manager what kind of window to expect and is meant to be set
    // before the window appears, so a realized one keeps what it has.
    const bool realized = gtk_widget_get_realized(w->window);
    if (!realized) {
      gtk_window_set_type_hint(win, spec.level >= 25 ? GDK_WINDOW_TYPE_HINT_NOTIFICATION : GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    constexpr std::uint64_t kNonActivating = 128, kTitled = 1, kResizable = 8;
    // For example, a mask of 136 is 128 + 8: non-activating and resizable but not titled. Such a
    // panel takes no keyboard focus even if can_become_key is set, and loses its frame.
    const bool non_activating = (spec.style_mask & kNonActivating) != 0;
    gtk_window_set_accept_focus(win, spec.can_become_key && !non_activating);
    gtk_window_set_focus_on_map(win, spec.can_become_key && !non_activating);
    gtk_window_set_resizable(win, (spec.style_mask & kResizable) != 0);
    // No title and no buttons: the page fills the window.
    if (!(spec.style_mask & kTitled) || spec.hide_title || spec.hide_buttons) gtk_window_set_decorated(win, FALSE);
    // Only ever switched on here: a panel that asks for neither keeps the stacking its
    // configuration chose.
    if (spec.level > 0 || (spec.collection_behavior & 256)) gtk_window_set_keep_above(win, TRUE);
    if (spec.collection_behavior & 1) gtk_window_stick(win);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    if (spec.accepts_mouse_moved.value_or(false))
      gtk_widget_add_events(w->window, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    if (spec.ignores_mouse) {
      if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_set_pass_through(gdk, TRUE);
    }
    std::shared_ptr<Panel> panel = std::make_shared<GtkPanel>(w->label, spec.class_name, w->window);
    // The watch holds the panel weakly, so pointer messages flow only while a caller keeps the
    // returned handle.
    watch_pointer(w->window, panel, spec.accepts_mouse_moved.value_or(false));
    return panel;
  });
}

bool GtkShell::page_loaded(std::string_view label) const {
  auto* w = impl_->find(label);
  return w && w->loaded;
}

void GtkShell::snapshot_png(std::string_view label, std::string path, std::function<void(core::Status)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    done(core::fail(no_window_text(label)));
    return;
  }
  struct Job {
    std::string path;
    std::function<void(core::Status)> done;
  };
  // The picture arrives later on the main loop, so path and callback travel in a heap object that
  // the completion handler takes back and frees. done is called once on each way out, and for an
  // unknown label it has already run before this method returns.
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
          // The text is copied before the error that owns it is freed.
          std::string text = error ? error->message : "no snapshot";
          if (error) g_error_free(error);
          job->done(core::fail(text));
          return;
        }
        const auto rc = cairo_surface_write_to_png(surface, job->path.c_str());
        cairo_surface_destroy(surface);
        if (rc != CAIRO_STATUS_SUCCESS) job->done(core::fail(cairo_status_to_string(rc)));
        else job->done({});
      },
      new Job{std::move(path), std::move(done)});
}


// WebKit's print operation to GTK's file printer: no dialog, the page set up with the margins.
void GtkShell::print_to_pdf(std::string_view label, std::string path, double margin_pt, std::function<void(bool)> done) {
  struct Job {
    std::function<void(bool)> done;
    bool failed = false;
  };
  const std::string name(label);
  // Shared because two places may have to call it: the job on the main thread, or the last line
  // here when the job could not be run.
  auto shared_done = std::make_shared<std::function<void(bool)>>(std::move(done));
  const auto posted = core::on_main([this, name, path, margin_pt, shared_done] {
    auto* w = impl_->find(name);
    if (!w) {
      (*shared_done)(false);
      return;
    }
    GtkPrintSettings* settings = gtk_print_settings_new();
    gtk_print_settings_set_printer(settings, "Print to File");
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_FILE_FORMAT, "pdf");
    // GTK wants the output as a URI, and the conversion works for absolute paths only: a relative
    // one gives null.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    gtk_print_settings_set(settings, GTK_PRINT_SETTINGS_OUTPUT_URI, uri);
    g_free(uri);
    GtkPageSetup* setup = gtk_page_setup_new();
    gtk_page_setup_set_top_margin(setup, margin_pt, GTK_UNIT_POINTS);
    gtk_page_setup_set_bottom_margin(setup, margin_pt, GTK_UNIT_POINTS);
    gtk_page_setup_set_left_margin(setup, margin_pt, GTK_UNIT_POINTS);
    gtk_page_setup_set_right_margin(setup, margin_pt, GTK_UNIT_POINTS);
    WebKitPrintOperation* op = webkit_print_operation_new(w->view);
    webkit_print_operation_set_print_settings(op, settings);
    webkit_print_operation_set_page_setup(op, setup);
    g_object_unref(settings);
    g_object_unref(setup);
    auto* job = new Job{*shared_done};
    // Only notes the failure. WebKit emits "finished" after it as well, and that handler reports
    // the result and frees the job; doing either here would do it twice.
    g_signal_connect(op, "failed", G_CALLBACK(+[](WebKitPrintOperation*, GError*, gpointer data) {
                       static_cast<Job*>(data)->failed = true;
                     }),
                     job);
    g_signal_connect(op, "finished", G_CALLBACK(+[](WebKitPrintOperation* finished, gpointer data) {
                       std::unique_ptr<Job> j(static_cast<Job*>(data));
                       j->done(!j->failed);
                       // The operation runs on after print_to_pdf has returned, so its reference
                       // is kept until this point.
                       g_object_unref(finished);
                     }),
                     job);
    webkit_print_operation_print(op);
  });
  if (!posted) (*shared_done)(false);
}

// Answers the operations that need the GTK window on the main thread and passes all others to the
// base class. A new operation has to be added both to the list of names and to the job, whose last
// branch takes any name not handled before it as a position request.
CommandReply GtkShell::window_operation(std::string_view op, const CommandCall& call) {
  const std::string label = call.window;
  if (op == "start_dragging" || op == "internal_toggle_maximize" || op == "outer_size" || op == "inner_size" ||
      op == "outer_position" || op == "inner_position" || op == "scale_factor") {
    auto r = VX_TRY_AS(core::on_main([&]() -> CommandReply {
      auto* w = impl_->find(label);
      if (!w) return std::unexpected(no_window_text(label));
      GtkWindow* win = GTK_WINDOW(w->window);
      const int scale = gtk_widget_get_scale_factor(w->window);
      if (op == "start_dragging") {
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!gdk || !pointer) return std::unexpected(std::string("no pointer to drag with"));
        // The window manager takes over the drag and needs the pointer's place on the screen, with
        // button 1 as the one being held.
        int x = 0, y = 0;
        gdk_device_get_position(pointer, nullptr, &x, &y);
        gtk_window_begin_move_drag(win, 1, x, y, GDK_CURRENT_TIME);
        return Json(nullptr);
      }
      if (op == "internal_toggle_maximize") {
        if (gtk_window_is_maximized(win)) gtk_window_unmaximize(win);
        else gtk_window_maximize(win);
        return Json(nullptr);
      }
      if (op == "scale_factor") return Json(scale);
      if (op == "outer_size" || op == "inner_size") {
        int width = 0, height = 0;
        gtk_window_get_size(win, &width, &height);
        // Sizes and positions leave in device pixels: 480 by 320 at scale 2 is answered as 960 by
        // 640.
        return Json{{"width", width * scale}, {"height", height * scale}};
      }
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      return Json{{"x", x * scale}, {"y", y * scale}};
    }), core::message_of);
    return r;
  }
  return Shell::window_operation(op, call);
}

}  // namespace vorbellix::platform::linux_impl
