// Call detection's desktop on Linux: PulseAudio's clients, EWMH windows, /proc.
#include "platform/linux/x11_desktop.hpp"

#include <pulse/pulseaudio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>

// X11 last: its macros would rename the program's own names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace vorbellix::platform::linux_x11 {

namespace {

// Bounds each wait separately: connecting and each list request get their own two seconds, so a
// recording query against a stalled server can take about six.
constexpr auto kCallPulseWait = std::chrono::seconds(2);

std::optional<std::string> call_prop(pa_proplist* p, const char* key) {
  if (!p) return std::nullopt;
  const char* v = pa_proplist_gets(p, key);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// One short-lived connection per question, on a main loop iterated here with a deadline.
class PulseQuery {
 public:
  explicit PulseQuery(const std::string& server) {
    loop_ = pa_mainloop_new();
    if (!loop_) return;
    ctx_ = pa_context_new(pa_mainloop_get_api(loop_), "Vorbellix call detection");
    if (!ctx_) return;
    // A null server lets libpulse pick its default, and PA_CONTEXT_NOAUTOSPAWN keeps the question
    // from starting a sound server that is not running.
    if (pa_context_connect(ctx_, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    // The wait also ends when the connection fails or terminates, so the state is checked once
    // more for PA_CONTEXT_READY.
    ready_ = run_until([&] {
      const auto s = pa_context_get_state(ctx_);
      return s == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(s);
    }) && pa_context_get_state(ctx_) == PA_CONTEXT_READY;
  }
  ~PulseQuery() {
    // The context works through the loop's API, so it goes before the loop is freed.
    if (ctx_) {
      pa_context_disconnect(ctx_);
      pa_context_unref(ctx_);
    }
    if (loop_) pa_mainloop_free(loop_);
  }
  PulseQuery(const PulseQuery&) = delete;
  PulseQuery& operator=(const PulseQuery&) = delete;

  bool ready() const { return ready_; }
  pa_context* context() const { return ctx_; }

  // Iterates the main loop by hand until the condition holds. The condition is tested before the
  // deadline, and each poll blocks for at most 100,000 microseconds, so a silent server overruns
  // the deadline by about a tenth of a second.
  template <class Pred>
  bool run_until(Pred done) {
    const auto deadline = std::chrono::steady_clock::now() + kCallPulseWait;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      if (pa_mainloop_prepare(loop_, 100'000) < 0) return false;
      if (pa_mainloop_poll(loop_) < 0) return false;
      if (pa_mainloop_dispatch(loop_) < 0) return false;
    }
    return true;
  }

  // Runs an operation to its end; false when it failed or took too long.
  bool finish(pa_operation* op) {
    if (!op) return false;
    const bool ok = run_until([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    // Cancelling makes sure the callback does not run later, when the caller's data may be gone.
    if (!ok) pa_operation_cancel(op);
    pa_operation_unref(op);
    return ok;
  }

 private:
  pa_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  bool ready_ = false;
};

struct ClientsRead {
  std::set<std::uint32_t> monitors;
  std::vector<AudioClient> out;
};

// Builds a client from what the stream says about itself. A process id that is not a number, or is
// too large for a long, becomes 0, and pulse_clients drops entries without a positive id.
AudioClient audio_client_of(pa_proplist* p) {
  AudioClient c;
  if (auto pid = call_prop(p, PA_PROP_APPLICATION_PROCESS_ID)) {
    try {
      c.pid = static_cast<std::int32_t>(std::stol(*pid));
    } catch (...) {
      c.pid = 0;
    }
  }
  c.binary = call_prop(p, PA_PROP_APPLICATION_PROCESS_BINARY);
  if (c.binary) c.app_id = app_id_for("", "", *c.binary);
  return c;
}

// Gives one entry per running stream, so a process with two streams appears twice. A list request
// that fails or times out leaves whatever had arrived by then.
std::vector<AudioClient> pulse_clients(const std::string& server, bool recording) {
  PulseQuery q(server);
  if (!q.ready()) return {};
  ClientsRead read;
  // The sources must be read first: the second callback uses the monitor indexes to skip them.
  if (recording) {
    (void)q.finish(pa_context_get_source_info_list(
        q.context(),
        [](pa_context*, const pa_source_info* i, int eol, void* data) {
          if (eol || !i) return;
          // A monitor source replays what a sink plays, so recording from it is not use of a
          // microphone.
          if (i->monitor_of_sink != PA_INVALID_INDEX) static_cast<ClientsRead*>(data)->monitors.insert(i->index);
        },
        &read));
    (void)q.finish(pa_context_get_source_output_info_list(
        q.context(),
        [](pa_context*, const pa_source_output_info* i, int eol, void* data) {
          auto* r = static_cast<ClientsRead*>(data);
          // A corked stream is paused and does not count. A nonzero eol marks the end of the list
          // or an error, and carries no entry.
          if (eol || !i || i->corked || r->monitors.contains(i->source)) return;
          AudioClient c = audio_client_of(i->proplist);
          if (c.pid > 0) r->out.push_back(std::move(c));
        },
        &read));
  } else {
    (void)q.finish(pa_context_get_sink_input_info_list(
        q.context(),
        [](pa_context*, const pa_sink_input_info* i, int eol, void* data) {
          if (eol || !i || i->corked) return;
          AudioClient c = audio_client_of(i->proplist);
          if (c.pid > 0) static_cast<ClientsRead*>(data)->out.push_back(std::move(c));
        },
        &read));
  }
  return read.out;
}

// Reads the parent from the stat line. For "1234 (my app) S 1200 ..." the text after the last
// parenthesis yields state "S" and parent 1200. A process that has ended has no file, which gives
// no value.
std::optional<std::int32_t> parent_pid(std::int32_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return std::nullopt;
  // The command may hold spaces and parentheses: the fields start after the last ")".
  const auto close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::string state;
  std::int32_t ppid = 0;
  if (!(rest >> state >> ppid)) return std::nullopt;
  return ppid;
}

struct ClientWindow {
  Window id = 0;
  RunningApp app;
  std::string title;
};

// The length of 4096 counts 32-bit units, so at most 16,384 bytes of a title are read. A property
// the window lacks leaves data null.
std::optional<std::string> window_text(Display* dpy, Window w, const char* property, Atom type) {
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, w, XInternAtom(dpy, property, 0), 0, 4096, 0, type, &actual, &format, &count, &after, &data) !=
          Success ||
      !data)
    return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), count);
  XFree(data);
  if (format != 8) return std::nullopt;
  return out;
}

std::vector<Window> window_list(Display* dpy, const char* property) {
  std::vector<Window> out;
  Atom actual = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, property, 0), 0, 1 << 16, 0, XA_WINDOW, &actual,
                         &format, &count, &after, &data) == Success &&
      data) {
    // Xlib hands out format 32 items as longs whatever their size, so they are read as Window and
    // not as 32-bit integers.
    if (format == 32)
      for (unsigned long i = 0; i < count; ++i) out.push_back(reinterpret_cast<Window*>(data)[i]);
    XFree(data);
  }
  return out;
}

std::vector<ClientWindow> client_windows(Display* dpy) {
  std::vector<ClientWindow> out;
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", 0);
  for (Window w : window_list(dpy, "_NET_CLIENT_LIST")) {
    ClientWindow cw;
    cw.id = w;
    Atom actual = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, XInternAtom(dpy, "_NET_WM_PID", 0), 0, 1, 0, XA_CARDINAL, &actual, &format, &count, &after,
                           &data) == Success &&
        data) {
      if (count == 1 && format == 32) cw.app.pid = static_cast<std::int32_t>(*reinterpret_cast<unsigned long*>(data));
      XFree(data);
    }
    // Without a process id the window cannot be tied to an audio client, so it is left out.
    if (cw.app.pid <= 0) continue;
    XClassHint hint{};
    std::string instance, klass;
    if (XGetClassHint(dpy, w, &hint)) {
      instance = hint.res_name ? hint.res_name : "";
      klass = hint.res_class ? hint.res_class : "";
      if (hint.res_name) XFree(hint.res_name);
      if (hint.res_class) XFree(hint.res_class);
    }
    std::string exe;
    std::ifstream comm("/proc/" + std::to_string(cw.app.pid) + "/comm");
    std::getline(comm, exe);
    cw.app.bundle_id = app_id_for(instance, klass, exe);
    cw.app.name = !klass.empty() ? klass : (!instance.empty() ? instance : exe);
    if (auto t = window_text(dpy, w, "_NET_WM_NAME", utf8)) cw.title = *t;
    else if (auto n = window_text(dpy, w, "WM_NAME", XA_STRING)) cw.title = *n;
    out.push_back(std::move(cw));
  }
  return out;
}

Window active_window(Display* dpy) {
  auto list = window_list(dpy, "_NET_ACTIVE_WINDOW");
  return list.empty() ? 0 : list.front();
}

// Keeps only the server name. Each question reads the desktop or the sound server afresh, so two
// answers in a row may differ.
class X11CallApps final : public CallApps {
 public:
  explicit X11CallApps(std::string server) : server_(std::move(server)) {}

  std::vector<AudioClient> microphone_users() override { return pulse_clients(server_, true); }
  std::vector<AudioClient> playback_users() override { return pulse_clients(server_, false); }

  // Finds the window owner for a helper process by climbing its parents. If 4200 has no window and
  // its parent 4100 has one, the second round returns 4100's application. The walk ends at process
  // 1, at a process that is gone, or after 64 steps, which bounds it while processes change.
  std::optional<RunningApp> owner_of(std::int32_t pid) override {
    const auto apps = running_apps();
    for (int hops = 0; hops < 64 && pid > 1; ++hops) {
      for (const RunningApp& a : apps)
        if (a.pid == pid) return a;
      auto up = parent_pid(pid);
      if (!up) return std::nullopt;
      pid = *up;
    }
    return std::nullopt;
  }

  std::vector<RunningApp> running_apps() override {
    std::vector<RunningApp> out;
    with_display([&](Display* dpy) {
      // Several windows may share a process; the first listed one speaks for it.
      for (ClientWindow& w : client_windows(dpy))
        if (std::none_of(out.begin(), out.end(), [&](const RunningApp& a) { return a.pid == w.app.pid; })) out.push_back(w.app);
    });
    return out;
  }

  // Gives no value when the active window has no process id, because client_windows has dropped
  // it.
  std::optional<RunningApp> frontmost() override {
    std::optional<RunningApp> out;
    with_display([&](Display* dpy) {
      const Window active = active_window(dpy);
      for (ClientWindow& w : client_windows(dpy))
        if (w.id == active) out = w.app;
    });
    return out;
  }

  // The active window's title goes first and the others keep the window manager's order. Untitled
  // windows contribute empty strings.
  std::vector<std::string> window_titles(std::int32_t pid) override {
    std::vector<std::string> out;
    with_display([&](Display* dpy) {
      const Window active = active_window(dpy);
      for (ClientWindow& w : client_windows(dpy)) {
        if (w.app.pid != pid) continue;
        if (w.id == active) out.insert(out.begin(), w.title);
        else out.push_back(w.title);
      }
    });
    return out;
  }

  // Asks for the first listed window of the process only. True means the request was sent, not
  // that the window came forward.
  bool activate(std::int32_t pid) override {
    bool sent = false;
    with_display([&](Display* dpy) {
      for (ClientWindow& w : client_windows(dpy)) {
        if (w.app.pid != pid) continue;
        XEvent e{};
        e.xclient.type = ClientMessage;
        e.xclient.window = w.id;
        e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", 0);
        e.xclient.format = 32;
        e.xclient.data.l[0] = 2;  // from a pager: the window manager does not second-guess it
        e.xclient.data.l[1] = CurrentTime;
        // Window managers listen on the root window with these masks, so the message goes there
        // and not to the window itself.
        XSendEvent(dpy, DefaultRootWindow(dpy), 0, SubstructureRedirectMask | SubstructureNotifyMask, &e);
        XFlush(dpy);
        sent = true;
        return;
      }
    });
    return sent;
  }

  std::optional<std::string> process_name(std::int32_t pid) override {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (!std::getline(comm, name) || name.empty()) return std::nullopt;
    return name;
  }

  std::int32_t own_pid() override { return static_cast<std::int32_t>(getpid()); }

 private:
  // When no display opens, the function is not called and the caller's initial value stands: an
  // empty list, no value or false.
  template <class F>
  void with_display(F&& f) {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    f(dpy);
    XCloseDisplay(dpy);
  }
  std::string server_;
};

}  // namespace

std::shared_ptr<CallApps> make_x11_call_apps(std::string pulse_server) { return std::make_shared<X11CallApps>(std::move(pulse_server)); }

}  // namespace vorbellix::platform::linux_x11
