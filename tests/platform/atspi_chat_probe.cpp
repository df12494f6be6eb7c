// Presses another application's button and fills its entry through the accessibility bus, as the
// consent poster does: starts tests/platform/chat_target.cpp, finds its "Chat" button and its
// message entry in the element tree, presses the one and sets the other's text, and checks what the
// application saw. Exits 0 when both arrived.
//
// With "pages", starts tests/platform/page_target.cpp instead and reads the addresses of the web
// documents in its window in use, as the call detector and a dictation's context do in a browser,
// also while another client grabs the keyboard.
//
//   vx_atspi_chat_probe <chat target program>
//   vx_atspi_chat_probe <page target program> pages
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "platform/linux/atspi_accessibility.hpp"
#include "platform/linux/x11_desktop.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>

extern char** environ;

namespace {

using vorbellix::platform::Element;

// Lines the target printed, read for at most `seconds`, until one equals `want`.
bool chat_wait_for(int fd, std::string& buffer, const std::string& want, int seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    for (std::size_t nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
      const std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      if (line == want) return true;
    }
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) > 0) {
      char chunk[256];
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
    }
  }
  return false;
}

std::shared_ptr<Element> chat_find(const std::shared_ptr<Element>& root, const std::string& role, const std::string& title) {
  std::deque<std::shared_ptr<Element>> queue{root};
  for (int seen = 0; !queue.empty() && seen < 500; ++seen) {
    auto e = queue.front();
    queue.pop_front();
    const std::string r = e->text("AXRole").value_or("");
    // A one-line entry is a text field or, as GTK 3 reports it, a text area.
    const bool role_ok = r == role || (role == "AXTextField" && r == "AXTextArea");
    if (role_ok && (title.empty() || e->text("AXTitle").value_or("") == title)) return e;
    for (auto& c : e->children()) queue.push_back(c);
  }
  return nullptr;
}

// The addresses of the web documents in `window`, in order.
std::vector<std::string> addresses(const std::shared_ptr<Element>& window) {
  std::vector<std::string> seen;
  if (!window) return seen;
  std::deque<std::shared_ptr<Element>> queue{window};
  for (int n = 0; !queue.empty() && n < 200; ++n) {
    auto e = queue.front();
    queue.pop_front();
    if (e->text("AXRole") == "AXWebArea") seen.push_back(e->text("AXURL").value_or("(none)"));
    for (auto& c : e->children()) queue.push_back(c);
  }
  return seen;
}

std::string described(const std::shared_ptr<Element>& window) {
  if (!window) return "no window";
  std::string out = "'" + window->text("AXTitle").value_or("") + "' with";
  for (const auto& a : addresses(window)) out += " " + a;
  return out;
}

// The page target's window in use and its two pages' addresses: as the focused window, and as the
// main window while another client grabs the keyboard, as a held dictation shortcut does.
bool pages_read(vorbellix::platform::Accessibility& ax, pid_t pid) {
  const std::vector<std::string> want{"https://meet.google.com/abc-defg-hij", "https://app.zoom.us/wc/123/join"};
  const auto is_meet = [&](const std::shared_ptr<Element>& w) { return w && w->text("AXTitle") == "Meet - Browser" && addresses(w) == want; };
  std::shared_ptr<Element> app, window;
  for (int i = 0; i < 100 && !is_meet(window); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    app = ax.application(pid);
    window = app ? app->element("AXFocusedWindow") : nullptr;
  }
  if (!is_meet(window)) {
    std::fprintf(stderr, "the focused window read: %s\n", described(window).c_str());
    return false;
  }
  Display* grabber = XOpenDisplay(nullptr);
  if (!grabber || XGrabKeyboard(grabber, DefaultRootWindow(grabber), True, GrabModeAsync, GrabModeAsync, CurrentTime) != GrabSuccess) {
    std::fprintf(stderr, "the keyboard could not be grabbed\n");
    return false;
  }
  XSync(grabber, False);
  bool hidden = false;
  for (int i = 0; i < 100 && !hidden; ++i) {
    hidden = app->element("AXFocusedWindow") == nullptr;
    if (!hidden) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const auto main_window = app->element("AXMainWindow");
  const bool ok = hidden && is_meet(main_window);
  if (!hidden) std::fprintf(stderr, "the grab left a window active\n");
  if (hidden && !ok) std::fprintf(stderr, "the main window during the grab: %s\n", described(main_window).c_str());
  XCloseDisplay(grabber);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  int out[2];
  if (pipe(out) != 0) return 2;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  char* target_argv[] = {argv[1], nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[1], &actions, nullptr, target_argv, environ) != 0) return 2;
  close(out[1]);
  std::string buffer;
  bool ok = chat_wait_for(out[0], buffer, "ready", 30);
  if (!ok) std::fprintf(stderr, "the target window did not come up\n");
  auto ax = vorbellix::platform::linux_atspi::make_atspi_accessibility(vorbellix::platform::linux_x11::make_ewmh_workspace());
  if (argc > 2 && std::string(argv[2]) == "pages") {
    ok = ok && pages_read(*ax, pid);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    std::printf(ok ? "the window in use and its pages' addresses were read through the accessibility bus\n" : "failed\n");
    return ok ? 0 : 1;
  }
  std::shared_ptr<Element> button, entry;
  for (int i = 0; ok && i < 100 && (!button || !entry); ++i) {
    if (auto app = ax->application(pid)) {
      button = chat_find(app, "AXButton", "Chat");
      entry = chat_find(app, "AXTextField", "");
    }
    if (!button || !entry) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (ok && (!button || !entry)) {
    auto app = ax->application(pid);
    std::fprintf(stderr, "the button and the entry were not found in the element tree (application %s)\n", app ? "found" : "not found");
    if (app) {
      std::deque<std::pair<std::shared_ptr<Element>, int>> q{{app, 0}};
      for (int seen = 0; !q.empty() && seen < 50; ++seen) {
        auto [e, d] = q.front();
        q.pop_front();
        std::fprintf(stderr, "%*s%s '%s'\n", d * 2, "", e->text("AXRole").value_or("?").c_str(), e->text("AXTitle").value_or("").c_str());
        for (auto& c : e->children()) q.emplace_back(c, d + 1);
      }
    }
    ok = false;
  }
  if (ok && !(button->perform("AXPress") && chat_wait_for(out[0], buffer, "pressed", 10))) {
    std::fprintf(stderr, "the button was not pressed\n");
    ok = false;
  }
  if (ok && !(entry->set_text("AXValue", "We take notes.") && chat_wait_for(out[0], buffer, "text We take notes.", 10))) {
    std::fprintf(stderr, "the entry was not filled\n");
    ok = false;
  }
  if (ok && entry->text("AXValue") != "We take notes.") {
    std::fprintf(stderr, "the entry does not read back its text\n");
    ok = false;
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  std::printf(ok ? "the button was pressed and the entry filled through the accessibility bus\n" : "failed\n");
  return ok ? 0 : 1;
}
