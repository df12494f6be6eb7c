#include "platform/linux/gtk_shell.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <libayatana-appindicator/app-indicator.h>
#pragma GCC diagnostic pop

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "assets/capabilities.hpp"
#include "assets/provider.hpp"
#include "assets/windows.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/paths.hpp"
#include "core/runtime.hpp"
#include "core/percent.hpp"

namespace vorbellix::platform::linux_impl {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::platform::linux";
constexpr std::string_view kIpcScheme = "ipc";

std::string js_string(std::string_view s) { return Json(std::string(s)).dump(); }

// Runs fn on the main thread and hands back its result; a main thread that does not answer in
// time gives the on_main error.
template <class F>
auto main_call(F&& fn) -> std::invoke_result_t<F> {
  auto r = core::on_main(std::forward<F>(fn));
  if (!r) return std::unexpected(r.error());
  return *std::move(r);
}

// X11 counts y downward from the top of the screen area; panels and screens count it upward from
// the bottom of the primary screen, which is this y in X11's terms.
double bottom_of_primary() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return 0;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m && gdk_display_get_n_monitors(d) > 0) m = gdk_display_get_monitor(d, 0);
  if (!m) return 0;
  GdkRectangle r{};
  gdk_monitor_get_geometry(m, &r);
  return r.y + r.height;
}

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
      const int w = static_cast<int>(std::lround(f.width)), h = static_cast<int>(std::lround(f.height));
      // A window the user cannot resize takes its size from its request.
      if (!gtk_window_get_resizable(GTK_WINDOW(window_))) gtk_widget_set_size_request(window_, w, h);
      gtk_window_resize(GTK_WINDOW(window_), w, h);
      move_to(f.x, f.y, h);
      return {};
    });
  }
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
      gtk_widget_show_all(window_);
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
  void move_to(double x, double bottom, int height) {
    const double top = bottom_of_primary() - bottom - height;
    gtk_window_move(GTK_WINDOW(window_), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(top)));
  }

  std::string label_;
  std::string_view class_;
  GtkWidget* window_;
};

}  // namespace

std::string bridge_script(std::string_view label) {
  return fmt::format(R"js((() => {{
  const label = {};
  const deliver = (name, payload) => {{
    const bridge = globalThis.__VORBELLIX__;
    if (!bridge || typeof bridge.dispatch !== 'function') return false;
    bridge.dispatch(name, payload);
    return true;
  }};
  Object.defineProperty(globalThis, '__VORBELLIX_SHELL__', {{
    value: Object.freeze({{ label, deliver }}), configurable: false, writable: false,
  }});
}})();)js",
                     js_string(label));
}

struct Window {
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  double width = 0;
  double height = 0;
  bool loaded = false;
};

struct GtkShell::Impl {
  GtkShell* self = nullptr;
  assets::AppContext context;
  ShellRegistrations regs;
  std::vector<std::string> args;
  std::string csp;

  // Main thread only.
  std::vector<std::unique_ptr<Window>> windows;
  AppIndicator* indicator = nullptr;
  TrayItem tray;
  GtkWidget* tray_menu = nullptr;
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

  void exit_request(std::optional<std::int32_t> code) {
    if (exiting) return;
    RunEvent req;
    req.kind = RunEvent::Kind::ExitRequested;
    req.code = code;
    if (run_handler) run_handler(*self, req);
    if (req.prevented()) return;
    exiting = true;
    RunEvent exit;
    exit.kind = RunEvent::Kind::Exit;
    if (run_handler) run_handler(*self, exit);
    exit_code = code.value_or(0);
    if (auto* loop = core::MainLoop::get()) loop->quit();
  }

  static void finish(WebKitURISchemeRequest* request, const UriResponse& r) {
    GBytes* bytes = g_bytes_new(r.body.data(), r.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(r.body.size()));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(r.status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.content_type.c_str());
    // The header list replaces the content type given above, so it carries it too.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", r.content_type.c_str());
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    // Media elements size their reads (and ranged ones) from this header.
    soup_message_headers_set_content_length(headers, static_cast<goffset>(r.body.size()));
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
  }

  static std::string read_body(WebKitURISchemeRequest* request) {
    std::string body;
    GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
    if (!in) return body;
    char buf[16384];
    for (;;) {
      const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
      if (n <= 0) break;
      body.append(buf, static_cast<std::size_t>(n));
    }
    g_object_unref(in);
    return body;
  }

  UriRequest request_of(WebKitURISchemeRequest* request) {
    UriRequest r;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    r.method = method ? method : "GET";
    r.uri = webkit_uri_scheme_request_get_uri(request);
    r.path = webkit_uri_scheme_request_get_path(request);
    if (SoupMessageHeaders* h = webkit_uri_scheme_request_get_http_headers(request)) {
      SoupMessageHeadersIter it;
      soup_message_headers_iter_init(&it, h);
      const char* name = nullptr;
      const char* value = nullptr;
      while (soup_message_headers_iter_next(&it, &name, &value)) {
        std::string key(name);
        std::ranges::transform(key, key.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r.headers[key] = value;
      }
    }
    if (auto* w = find_view(webkit_uri_scheme_request_get_web_view(request))) r.window = w->label;
    r.body = read_body(request);
    return r;
  }

  // The page's address, as WebKit knows it (never what the page claims).
  std::string page_url(WebKitURISchemeRequest* request) {
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
    const char* uri = view ? webkit_web_view_get_uri(view) : nullptr;
    return uri ? uri : "";
  }

  // Answers on the main thread once `work` has run on the blocking pool.
  void answer_later(WebKitURISchemeRequest* request, std::function<UriResponse()> work) {
    g_object_ref(request);
    core::Runtime::global().spawn_blocking([request, work = std::move(work)] {
      auto response = std::make_shared<UriResponse>(work());
      if (auto* loop = core::MainLoop::get()) {
        loop->post([request, response] {
          finish(request, *response);
          g_object_unref(request);
        });
      }
    });
  }

  void serve_app(WebKitURISchemeRequest* request) {
    const auto r = assets::serve(*context.assets, csp, webkit_uri_scheme_request_get_path(request));
    UriResponse out;
    out.status = r.status;
    out.content_type = r.content_type;
    out.body = r.body;
    if (r.csp) out.headers.emplace_back("Content-Security-Policy", *r.csp);
    finish(request, out);
  }

  void serve_ipc(WebKitURISchemeRequest* request) {
    const std::string origin(assets::windows::kAppOrigin);
    UriRequest req = request_of(request);
    if (req.method == "OPTIONS") {
      UriResponse pre;
      pre.status = 204;
      pre.content_type = "text/plain";
      pre.headers = {{"Access-Control-Allow-Origin", origin},
                     {"Access-Control-Allow-Methods", "POST"},
                     {"Access-Control-Allow-Headers", "Content-Type"}};
      finish(request, pre);
      return;
    }
    CommandCall call;
    std::string_view path = req.path;
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    call.name = core::percent_decode(path);
    call.window = req.window;
    call.webview = req.window;
    call.url = page_url(request);
    if (req.method != "POST") {
      UriResponse out;
      out.headers.emplace_back("Access-Control-Allow-Origin", origin);
      out.status = 405;
      out.content_type = "text/plain";
      out.body = "page calls are posted";
      finish(request, out);
      return;
    }
    // The answer may come from a command's task long after this returns; the request stays
    // referenced until the main loop has finished it.
    g_object_ref(request);
    AnswerChannel answer([request, origin](PageAnswer a) {
      auto out = std::make_shared<UriResponse>();
      out->headers.emplace_back("Access-Control-Allow-Origin", origin);
      if (a) {
        out->content_type = "application/json";
        out->body = std::move(a->text);
      } else {
        out->status = 400;
        out->content_type = "text/plain";
        out->body = std::move(a.error());
      }
      if (auto* loop = core::MainLoop::get()) {
        loop->post([request, out] {
          finish(request, *out);
          g_object_unref(request);
        });
      }
    });
    core::Runtime::global().spawn_blocking(
        [this, call = std::move(call), body = std::move(req.body), answer = std::move(answer)]() mutable {
          auto args = core::json::parse(body.empty() ? std::string_view("{}") : std::string_view(body));
          if (!args) {
            answer.answer(PageAnswer(std::unexpected(std::string("the call's arguments are not JSON"))));
            return;
          }
          call.args = *std::move(args);
          self->handle_page_call(std::move(call), std::move(answer));
        });
  }

  void serve_custom(WebKitURISchemeRequest* request, const UriHandler& handler) {
    UriRequest req = request_of(request);
    answer_later(request, [this, req = std::move(req), handler] {
      auto r = handler(*self, req);
      r.headers.emplace_back("Access-Control-Allow-Origin", std::string(assets::windows::kAppOrigin));
      return r;
    });
  }
};

namespace {

struct SchemeData {
  GtkShell::Impl* impl;
  UriHandler handler;  // empty for the app and ipc schemes
  std::string scheme;
};

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* d = static_cast<SchemeData*>(data);
  if (d->scheme == assets::windows::kAppScheme) d->impl->serve_app(request);
  else if (d->scheme == kIpcScheme) d->impl->serve_ipc(request);
  else d->impl->serve_custom(request, d->handler);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(w->window), "vx-impl"));
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::CloseRequested;
  ev.label = w->label;
  impl->fire_window_event(ev);
  return ev.prevented() ? TRUE : FALSE;
}

void on_destroy(GtkWidget* widget, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const auto it = std::ranges::find_if(impl->windows, [&](const auto& w) { return w->window == widget; });
  if (it == impl->windows.end()) return;
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Destroyed;
  ev.label = (*it)->label;
  // The web view may still signal while it goes away; its handlers point at the record.
  g_signal_handlers_disconnect_by_data((*it)->view, it->get());
  g_signal_handlers_disconnect_by_data((*it)->window, it->get());
  impl->windows.erase(it);
  impl->fire_window_event(ev);
  if (impl->windows.empty() && !impl->exiting) impl->exit_request(std::nullopt);
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto* impl = static_cast<GtkShell::Impl*>(g_object_get_data(G_OBJECT(w->window), "vx-impl"));
  WindowEvent ev;
  ev.kind = WindowEvent::Kind::Focused;
  ev.label = w->label;
  impl->fire_window_event(ev);
  return FALSE;
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri || !assets::capabilities::check_navigation(uri)) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
  }
  return FALSE;
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  if (event == WEBKIT_LOAD_FINISHED) static_cast<Window*>(data)->loaded = true;
}

void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  core::log::error(kTarget, "window {}: the web process ended ({})", static_cast<Window*>(data)->label,
                   static_cast<int>(reason));
}

GdkMonitor* monitor_of(GtkWidget* window) {
  GdkWindow* gdk = gtk_widget_get_window(window);
  if (!gdk) return nullptr;
  return gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk);
}

std::optional<WorkArea> area_of(GdkMonitor* m) {
  if (!m) return std::nullopt;
  GdkRectangle r{};
  gdk_monitor_get_workarea(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  return WorkArea{static_cast<std::uint32_t>(r.width * scale), static_cast<std::uint32_t>(r.height * scale),
                  static_cast<double>(scale)};
}

void on_tray_item(GtkMenuItem* item, gpointer data) {
  auto* impl = static_cast<GtkShell::Impl*>(data);
  const char* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), "vx-id"));
  if (id && impl->tray.on_menu) impl->tray.on_menu(*impl->self, id);
}

GtkWidget* build_menu(GtkShell::Impl* impl, const std::vector<MenuItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : items) {
    GtkWidget* w = item.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(item.text.c_str());
    if (!item.separator) {
      gtk_widget_set_sensitive(w, item.enabled);
      if (!item.submenu.empty()) {
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(w), build_menu(impl, item.submenu));
      } else {
        g_object_set_data_full(G_OBJECT(w), "vx-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(w, "activate", G_CALLBACK(on_tray_item), impl);
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), w);
  }
  gtk_widget_show_all(menu);
  return menu;
}

}  // namespace

GtkShell::GtkShell(assets::AppContext context, ShellRegistrations regs, std::vector<std::string> launch_args)
    : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->context = std::move(context);
  impl_->regs = std::move(regs);
  impl_->args = std::move(launch_args);
  impl_->csp = impl_->context.config.security.csp_text();
}

GtkShell::~GtkShell() = default;

const assets::AppContext& GtkShell::context() const { return impl_->context; }
const std::vector<std::unique_ptr<Plugin>>& GtkShell::plugins() const { return impl_->regs.plugins; }
const std::vector<std::string>& GtkShell::launch_args() const { return impl_->args; }
const CommandHandler& GtkShell::command_handler() const { return impl_->regs.invoke; }

core::Status GtkShell::open_display() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    return core::fail(fmt::format("cannot open display: {}", display ? display : ""));
  }
  WebKitWebContext* ctx = webkit_web_context_get_default();
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(ctx);
  auto add = [&](std::string scheme, UriHandler handler) {
    auto* data = new SchemeData{impl_.get(), std::move(handler), scheme};
    webkit_web_context_register_uri_scheme(ctx, scheme.c_str(), on_scheme_request, data,
                                           [](gpointer p) { delete static_cast<SchemeData*>(p); });
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  };
  add(std::string(assets::windows::kAppScheme), {});
  add(std::string(kIpcScheme), {});
  for (const auto& [scheme, handler] : impl_->regs.schemes) add(scheme, handler);
  return {};
}

std::vector<std::string> GtkShell::window_labels() const {
  auto r = core::on_main([&] {
    std::vector<std::string> out;
    for (const auto& w : impl_->windows) out.push_back(w->label);
    return out;
  });
  return r ? *r : std::vector<std::string>{};
}

bool GtkShell::has_window(std::string_view label) const {
  auto r = core::on_main([&] { return impl_->find(label) != nullptr; });
  return r && *r;
}

core::Result<bool> GtkShell::is_visible(std::string_view label) {
  return main_call([&]() -> core::Result<bool> {
    auto* w = impl_->find(label);
    if (!w) return core::fail(no_window_text(label));
    return static_cast<bool>(gtk_widget_get_visible(w->window));
  });
}

bool GtkShell::mapped(std::string_view label) const {
  auto* w = impl_->find(label);
  return w && gtk_widget_get_mapped(w->window);
}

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

core::Status GtkShell::set_focus(std::string_view label) { VX_ON_WINDOW(gtk_window_present(GTK_WINDOW(w->window))); }

core::Status GtkShell::set_size(std::string_view label, double width, double height) {
  VX_ON_WINDOW({
    w->width = width;
    w->height = height;
    gtk_window_resize(GTK_WINDOW(w->window), static_cast<int>(std::lround(width)), static_cast<int>(std::lround(height)));
  });
}

core::Status GtkShell::set_position(std::string_view label, double x, double y) {
  VX_ON_WINDOW(gtk_window_move(GTK_WINDOW(w->window), static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y))));
}

std::vector<Screen> GtkShell::screens() {
  auto r = main_call([]() -> core::Result<std::vector<Screen>> {
    std::vector<Screen> out;
    GdkDisplay* d = gdk_display_get_default();
    if (!d) return out;
    const double reference = bottom_of_primary();
    GdkMonitor* primary = gdk_display_get_primary_monitor(d);
    for (int i = 0; i < gdk_display_get_n_monitors(d); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(d, i);
      GdkRectangle frame{}, work{};
      gdk_monitor_get_geometry(m, &frame);
      gdk_monitor_get_workarea(m, &work);
      Screen screen{bottom_left(frame, reference), bottom_left(work, reference)};
      if (m == primary) out.insert(out.begin(), screen);
      else out.push_back(screen);
    }
    return out;
  });
  return r ? *std::move(r) : std::vector<Screen>{};
}

std::optional<ScreenPoint> GtkShell::mouse_location() {
  auto r = main_call([]() -> core::Result<std::optional<ScreenPoint>> {
    GdkDisplay* d = gdk_display_get_default();
    GdkSeat* seat = d ? gdk_display_get_default_seat(d) : nullptr;
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer) return std::optional<ScreenPoint>{};
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    return std::optional<ScreenPoint>{ScreenPoint{static_cast<double>(x), bottom_of_primary() - y}};
  });
  return r ? *r : std::nullopt;
}

core::Status GtkShell::center(std::string_view label) {
  return main_call([&]() -> core::Status {
    auto* w = impl_->find(label);
    if (!w) return core::fail(no_window_text(label));
    GdkMonitor* m = monitor_of(w->window);
    if (!m) m = gdk_display_get_primary_monitor(gdk_display_get_default());
    if (!m) m = gdk_display_get_monitor(gdk_display_get_default(), 0);
    if (!m) return core::fail("no screen to centre on");
    GdkRectangle r{};
    gdk_monitor_get_workarea(m, &r);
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
    auto* w = impl_->find(assets::windows::kMain);
    if (!w) return {};
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(w->window), policy == ActivationPolicy::Accessory);
    return {};
  });
}

core::Status GtkShell::activate() {
  return main_call([&]() -> core::Status {
    if (auto* w = impl_->find(assets::windows::kMain); w && gtk_widget_get_visible(w->window))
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
    gtk_widget_set_app_paintable(w->window, FALSE);
    return {};
  });
}

core::Result<std::shared_ptr<Panel>> GtkShell::make_panel(const PanelSpec& spec) {
  return main_call([&]() -> core::Result<std::shared_ptr<Panel>> {
    auto* w = impl_->find(spec.label);
    if (!w) return core::fail(fmt::format("Failed to get NSWindow: {}", no_window_text(spec.label)));
    GtkWindow* win = GTK_WINDOW(w->window);
    const bool realized = gtk_widget_get_realized(w->window);
    if (!realized) {
      gtk_window_set_type_hint(win, spec.level >= 25 ? GDK_WINDOW_TYPE_HINT_NOTIFICATION : GDK_WINDOW_TYPE_HINT_UTILITY);
    }
    constexpr std::uint64_t kNonActivating = 128, kTitled = 1, kResizable = 8;
    const bool non_activating = (spec.style_mask & kNonActivating) != 0;
    gtk_window_set_accept_focus(win, spec.can_become_key && !non_activating);
    gtk_window_set_focus_on_map(win, spec.can_become_key && !non_activating);
    gtk_window_set_resizable(win, (spec.style_mask & kResizable) != 0);
    // No title and no buttons: the page fills the window.
    if (!(spec.style_mask & kTitled) || spec.hide_title || spec.hide_buttons) gtk_window_set_decorated(win, FALSE);
    if (spec.level > 0 || (spec.collection_behavior & 256)) gtk_window_set_keep_above(win, TRUE);
    if (spec.collection_behavior & 1) gtk_window_stick(win);
    gtk_window_set_skip_taskbar_hint(win, TRUE);
    gtk_window_set_skip_pager_hint(win, TRUE);
    if (spec.accepts_mouse_moved.value_or(false))
      gtk_widget_add_events(w->window, GDK_POINTER_MOTION_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    if (spec.ignores_mouse) {
      if (GdkWindow* gdk = gtk_widget_get_window(w->window)) gdk_window_set_pass_through(gdk, TRUE);
    }
    return std::shared_ptr<Panel>(std::make_shared<GtkPanel>(w->label, spec.class_name, w->window));
  });
}

void GtkShell::emit(std::string_view event, const Json& payload) {
  const std::string name(event);
  if (auto* loop = core::MainLoop::get()) {
    loop->post([this, name, payload] { deliver_event(name, payload, {}); });
  }
  std::vector<Listener> targets;
  {
    std::lock_guard<std::mutex> l(impl_->listeners_m);
    const auto [b, e] = impl_->listeners.equal_range(name);
    for (auto i = b; i != e; ++i) targets.push_back(i->second);
  }
  for (auto& t : targets) t(*this, payload);
}

void GtkShell::listen(std::string event, Listener listener) {
  std::lock_guard<std::mutex> l(impl_->listeners_m);
  impl_->listeners.emplace(std::move(event), std::move(listener));
}

void GtkShell::deliver_event(std::string_view event, const Json& payload,
                             std::function<void(std::vector<std::pair<std::string, bool>>)> done) {
  struct Acks {
    std::vector<std::pair<std::string, bool>> got;
    std::size_t expected = 0;
    std::function<void(std::vector<std::pair<std::string, bool>>)> done;
  };
  auto acks = std::make_shared<Acks>();
  acks->expected = impl_->windows.size();
  acks->done = std::move(done);
  if (acks->expected == 0 && acks->done) acks->done({});
  const std::string body = fmt::format("return globalThis.__VORBELLIX_SHELL__ ? __VORBELLIX_SHELL__.deliver({}, {}) : false;",
                                       js_string(event), payload.dump());
  for (const auto& w : impl_->windows) {
    call_script(w->label, body, [acks, label = w->label](core::Result<std::string> r) {
      acks->got.emplace_back(label, r && *r == "true");
      if (acks->got.size() == acks->expected && acks->done) acks->done(acks->got);
    });
  }
}

void GtkShell::call_script(std::string_view label, std::string body, std::function<void(core::Result<std::string>)> done) {
  auto* w = impl_->find(label);
  if (!w) {
    if (done) done(core::fail(no_window_text(label)));
    return;
  }
  auto* cb = new std::function<void(core::Result<std::string>)>(std::move(done));
  webkit_web_view_call_async_javascript_function(
      w->view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(core::Result<std::string>)>> cb(
            static_cast<std::function<void(core::Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "the script failed";
          if (error) g_error_free(error);
          if (*cb) (*cb)(core::fail(text));
          return;
        }
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        std::string out = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        if (*cb) (*cb)(std::move(out));
      },
      cb);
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
  webkit_web_view_get_snapshot(
      w->view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Job> job(static_cast<Job*>(data));
        GError* error = nullptr;
        cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!surface) {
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

void GtkShell::after_setup(std::function<void()> fn) { impl_->after_setup.push_back(std::move(fn)); }

core::Status GtkShell::install_tray(TrayItem item) {
  return main_call([&]() -> core::Status {
    if (impl_->indicator) return core::fail("the menu bar item is already installed");
    // AppIndicator takes its icon from a file in a theme folder of its own.
    const auto dir = core::paths::runtime_dir() / impl_->context.config.identity.identifier / "icons";
    if (auto ok = core::fs::create_dirs(dir); !ok) return core::fail(ok.error().message());
    if (auto ok = core::fs::write_atomic(dir / "vorbellix-tray.png", item.icon_png); !ok) return core::fail(ok.error().message());
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    impl_->indicator = app_indicator_new_with_path("vorbellix", "vorbellix-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                                   dir.c_str());
    if (!impl_->indicator) return core::fail("the menu bar item could not be made");
    app_indicator_set_title(impl_->indicator, item.tooltip.c_str());
    impl_->tray = std::move(item);
    impl_->tray_menu = build_menu(impl_.get(), impl_->tray.menu.items);
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
    app_indicator_set_status(impl_->indicator, APP_INDICATOR_STATUS_ACTIVE);
#pragma GCC diagnostic pop
    return {};
  });
}

core::Status GtkShell::set_tray_menu(const std::string& id, Menu menu) {
  return main_call([&]() -> core::Status {
    if (!impl_->indicator || impl_->tray.id != id) return core::fail(fmt::format("no menu bar item with id {}", id));
    impl_->tray.menu = std::move(menu);
    impl_->tray_menu = build_menu(impl_.get(), impl_->tray.menu.items);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    app_indicator_set_menu(impl_->indicator, GTK_MENU(impl_->tray_menu));
#pragma GCC diagnostic pop
    return {};
  });
}

void GtkShell::request_exit(std::int32_t code) {
  if (auto* loop = core::MainLoop::get()) {
    loop->post([this, code] { impl_->exit_request(code); });
  }
}

CommandReply GtkShell::window_operation(std::string_view op, const CommandCall& call) {
  const std::string label = call.window;
  if (op == "start_dragging" || op == "internal_toggle_maximize" || op == "outer_size" || op == "inner_size" ||
      op == "outer_position" || op == "inner_position" || op == "scale_factor") {
    auto r = core::on_main([&]() -> CommandReply {
      auto* w = impl_->find(label);
      if (!w) return std::unexpected(no_window_text(label));
      GtkWindow* win = GTK_WINDOW(w->window);
      const int scale = gtk_widget_get_scale_factor(w->window);
      if (op == "start_dragging") {
        GdkWindow* gdk = gtk_widget_get_window(w->window);
        GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
        GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
        if (!gdk || !pointer) return std::unexpected(std::string("no pointer to drag with"));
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
        return Json{{"width", width * scale}, {"height", height * scale}};
      }
      int x = 0, y = 0;
      gtk_window_get_position(win, &x, &y);
      return Json{{"x", x * scale}, {"y", y * scale}};
    });
    if (!r) return std::unexpected(r.error().message());
    return *r;
  }
  return Shell::window_operation(op, call);
}

int GtkShell::run(RunEventHandler handler) {
  auto& loop = core::MainLoop::init();
  impl_->run_handler = std::move(handler);
  WebKitWebContext* ctx = webkit_web_context_get_default();
  std::string scripts;
  for (const auto& p : impl_->regs.plugins)
    for (const auto& s : p->init_scripts()) scripts += s + "\n";
  for (const auto& spec : impl_->context.config.windows) {
    if (!spec.create) continue;
    auto w = std::make_unique<Window>();
    w->label = spec.label;
    w->width = spec.size.width;
    w->height = spec.size.height;
    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    const std::string page_scripts = bridge_script(spec.label) + "\n" + scripts;
    WebKitUserScript* script = webkit_user_script_new(page_scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);
    w->view = WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "user-content-manager", ucm, nullptr));
    g_object_unref(ucm);
    WebKitSettings* settings = webkit_web_view_get_settings(w->view);
    webkit_settings_set_enable_developer_extras(settings, assets::capabilities::kDebugBuild);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

    GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    w->window = win;
    g_object_set_data(G_OBJECT(win), "vx-impl", impl_.get());
    gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win), static_cast<int>(spec.size.width), static_cast<int>(spec.size.height));
    if (spec.min_size) {
      GdkGeometry hints{};
      hints.min_width = static_cast<int>(spec.min_size->width);
      hints.min_height = static_cast<int>(spec.min_size->height);
      gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win), spec.decorations);
    gtk_window_set_keep_above(GTK_WINDOW(win), spec.always_on_top);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), spec.skip_taskbar);
    gtk_window_set_accept_focus(GTK_WINDOW(win), spec.focusable);
    gtk_window_set_focus_on_map(GTK_WINDOW(win), spec.focus);
    if (spec.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
    if (spec.transparent) {
      GdkScreen* screen = gtk_widget_get_screen(win);
      GdkVisual* visual = gdk_screen_get_rgba_visual(screen);
      if (visual && gdk_screen_is_composited(screen)) {
        gtk_widget_set_visual(win, visual);
        gtk_widget_set_app_paintable(win, TRUE);
      }
      const GdkRGBA clear{0, 0, 0, 0};
      webkit_web_view_set_background_color(w->view, &clear);
    }
    gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w->view));
    gtk_widget_show(GTK_WIDGET(w->view));

    g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), w.get());
    g_signal_connect(win, "destroy", G_CALLBACK(on_destroy), impl_.get());
    g_signal_connect(win, "focus-in-event", G_CALLBACK(on_focus_in), w.get());
    g_signal_connect(w->view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w->view, "load-changed", G_CALLBACK(on_load_changed), w.get());
    g_signal_connect(w->view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), w.get());

    const std::string url = fmt::format("{}/{}", assets::windows::kAppOrigin, spec.page);
    webkit_web_view_load_uri(w->view, url.c_str());
    if (spec.visible) gtk_widget_show(win);
    impl_->windows.push_back(std::move(w));
  }
  for (const auto& p : impl_->regs.plugins) p->ready(*this);
  if (impl_->regs.setup) impl_->regs.setup(*this);
  for (auto& fn : std::exchange(impl_->after_setup, {})) fn();
  if (!impl_->exit_code) loop.run();
  return impl_->exit_code.value_or(0);
}

core::Result<std::shared_ptr<GtkShell>> GtkShellBuilder::build_gtk(assets::AppContext context) {
  auto shell = std::make_shared<GtkShell>(std::move(context), std::move(regs_), args_);
  regs_ = {};
  for (const auto& p : shell->plugins()) {
    if (auto ok = p->start(*shell); !ok) return core::fail(fmt::format("plugin {}: {}", p->name(), ok.error().message()));
  }
  if (auto ok = shell->open_display(); !ok) return std::unexpected(ok.error());
  return shell;
}

core::Result<std::shared_ptr<Shell>> GtkShellBuilder::build(assets::AppContext context) {
  auto s = build_gtk(std::move(context));
  if (!s) return std::unexpected(s.error());
  return std::shared_ptr<Shell>(*std::move(s));
}

}  // namespace vorbellix::platform::linux_impl
