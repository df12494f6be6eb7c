// Runs the real GTK shell with the application's registrations and drives it from inside.
//
//   vx_shell_probe smoke <png>  the three windows come up with `main` and the idle bar shown (on opaque page
//                               backgrounds, the display having no compositor), the pages' command
//                               calls reach the dispatcher and get their JSON answers (a spawned one
//                               too), an event reaches all three web views (in order, none to a page
//                               that has not loaded, at most a bounded number held for a page that
//                               does not ask, again to a reloaded page), an audio element's ranged
//                               requests for a kept recording are served by the `sorec` scheme, the
//                               history row written by the back end shows in the main window's
//                               history after a search, and a picture of each window is written
//                               (<png>, and beside it hud-window.png and scratchpad-window.png);
//                               exit code 0 when all hold.
//   vx_shell_probe selection <target>
//                               another application's field (<target>, tests/platform/text_target.cpp)
//                               is reached from inside the shell's process through the accessibility
//                               bus: the transform shortcut replaces its selection in place, the undo
//                               shortcut puts the text back, and an undo that finds nothing to replace
//                               says so and leaves the text on the clipboard; exit code 0 when all hold.
//   vx_shell_probe tray         the menu-bar item: no icon while nothing can show it; once an X system
//                               tray starts, the icon comes (GTK's fallback icon) and the item
//                               carries the built menu; its "Open Vorbellix" item and the icon's
//                               middle click show the main window; a snooze from the menu hides the
//                               bar and the rebuilt menu offers "Show the pill again", which brings
//                               it back; the recording mark shows beside the icon; a meeting
//                               reminder opens the bar's card, whose close button lowers it; exit
//                               code 0 when all hold.
//   vx_shell_probe tray-watcher the same, with a status-notifier watcher starting instead of the tray.
//   vx_shell_probe playback     a kept WAV recording and a kept AAC one (compressed as the dictation
//                               keeps it) play to the end from the history screen's Play button,
//                               their bytes read through the `sorec` scheme; exit code 0 when all hold.
//   vx_shell_probe links <vorbellix>
//                               the desktop entry registers <vorbellix> (the command-line program) for
//                               vorbellix: links; a link opened on the desktop (gio open) and one given
//                               to vorbellix-app beside it reach this running instance as deep-link
//                               events; exit code 0 when all hold.
//   vx_shell_probe account      a user signed in at a fake account service on 127.0.0.1 (the settings'
//                               service) changes the display name on the main window's Account
//                               screen: the service receives the trimmed name with the session's
//                               token, the screen waits while the service holds its answer, and then
//                               shows the answered name and says it was saved; the signed-in record
//                               holds it; exit code 0 when all hold.
//   vx_shell_probe signal       once everything is up, the process sends itself SIGTERM: the shell
//                               quits through its exit request and clean-up with code 0;
//                               exit code 0 when it did.
//   vx_shell_probe calls        prints {"command": ..., "calls": n, "median_ms": ..., "p99_ms": ...}: the
//                               round trip of a direct command from the main page's fetch to its
//                               answer, over 300 calls after 20 unmeasured ones.
//   vx_shell_probe events       prints {"event": ..., "deliveries": n, "median_ms": ..., "p99_ms": ...,
//                               "script_median_ms": ..., "script_p99_ms": ...}: the time from handing an
//                               event to the shell until all three pages have said they took it, over
//                               300 deliveries after 20 unmeasured ones, and the same for a script run in
//                               each page that hands the event to the same bridge.
//   vx_shell_probe bench        prints {"first_paint_ms": ..., "idle_rss_kib": {...}, "idle_pss_kib": {...}}
//                               on one line (memory per process name, and the total).
//
// Run it on a display (tests/platform/with-display.sh). The first paint is taken as the moment the
// main page has run two animation frames: the first of them has then been presented.
#include <glib.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#include <math.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>


#include "account/runtime.hpp"
#include "account/session.hpp"
#include "app/run.hpp"
#include "app/run_events.hpp"
#include "app/state.hpp"
#include "assets/shell_config.hpp"
#include "audio/compress.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/rfc3339.hpp"
#include "db/query.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/private_pulse.hpp"
#include "inject/ax.hpp"
#include "meeting/store/queries.hpp"
#include "meeting/store/session_db.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/panels.hpp"
#include "tray/menu.hpp"
#include "vorbellix_sync/ids.hpp"

// Last, and their macros undone: Xlib's None, Bool and Status would break the names above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <X11/Xlib.h>
// Xlib defines Status as a macro; the code below names core::Status.
#undef Status
#undef None
#undef Bool
#undef Status

using namespace vorbellix;
using Json = core::json::Json;

namespace {

// Milliseconds since this process started, as the kernel counts it.
double since_process_start_ms() {
  std::ifstream stat("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int i = 3; i <= 22 && rest >> field; ++i)
    if (i == 22) start_ticks = std::stoull(field);
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const double now_ms = now.tv_sec * 1000.0 + now.tv_nsec / 1e6;
  return now_ms - start_ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of a process, and its proportional share (shared pages split among their users,
// so the shares of several processes add up).
std::pair<long, long> rss_pss_kib(int pid) {
  long rss = 0, pss = 0;
  std::ifstream rollup(fmt::format("/proc/{}/smaps_rollup", pid));
  for (std::string line; std::getline(rollup, line);) {
    if (line.starts_with("Rss:")) rss = std::stol(line.substr(4));
    if (line.starts_with("Pss:")) pss = std::stol(line.substr(4));
  }
  return {rss, pss};
}

std::map<std::string, std::pair<long, long>> tree_memory() {
  std::map<int, int> parent;
  std::map<int, std::string> name;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const auto n = e.path().filename().string();
    if (n.empty() || !std::isdigit(static_cast<unsigned char>(n[0]))) continue;
    std::ifstream stat(e.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    int ppid = 0;
    rest >> state >> ppid;
    parent[std::stoi(n)] = ppid;
    name[std::stoi(n)] = text.substr(open + 1, close - open - 1);
  }
  std::set<int> tree{static_cast<int>(getpid())};
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, pp] : parent)
      if (tree.contains(pp) && tree.insert(pid).second) grew = true;
  }
  std::map<std::string, std::pair<long, long>> out;
  for (int pid : tree) {
    const auto [rss, pss] = rss_pss_kib(pid);
    auto& slot = out[pid == getpid() ? std::string("shell") : name[pid]];
    slot.first += rss;
    slot.second += pss;
  }
  return out;
}

struct Probe {
  std::shared_ptr<platform::linux_impl::GtkShell> shell;
  std::string mode;
  std::string png;
  std::string target_program;  // selection: the other application
  int passed = 0, failed = 0;
  double first_paint_ms = -1;
  bool checking = false;
  Display* tray_display = nullptr;  // the system tray the tray check starts
  int tray_waits = 0;
  core::log::Capture log;

  void check(bool ok, const std::string& what, const std::string& detail = {}) {
    (ok ? passed : failed) += 1;
    std::printf("smoke: %s: %s%s%s\n", what.c_str(), ok ? "ok" : "FAILED", detail.empty() ? "" : " — ", detail.c_str());
    std::fflush(stdout);
  }

  void finish() { shell->request_exit(0); }

  // The scratchpad's page waits for its window's first show (scratchpad_first_show).
  bool all_loaded() const {
    for (const auto* l : {"main", "hud"})
      if (!shell->page_loaded(l)) return false;
    return first_paint_ms >= 0;
  }

  // The main page's first frame: two animation frames after the page loaded, the first has been
  // presented.
  void watch_first_paint() {
    g_timeout_add(
        5,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Probe*>(data);
          if (!p->shell->page_loaded("main")) return G_SOURCE_CONTINUE;
          p->shell->call_script("main",
                                "await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));"
                                "return true;",
                                [p](core::Result<std::string>) { p->first_paint_ms = since_process_start_ms(); });
          return G_SOURCE_REMOVE;
        },
        this);
  }

  void run_smoke() {
    check(shell->mapped("main") && shell->is_visible("main").value_or(false), "main is shown");
    // The set-up refreshes the bar, and the idle bar shows.
    check(shell->mapped("hud") && shell->is_visible("hud").value_or(false), "the idle bar is shown");
    // In its plain look, centred 18 points above the bottom of the 1440×900 display (no panels on it).
    const auto panel = platform::plugins::panel_by_label(*shell, "hud");
    const auto frame = panel ? panel->frame() : core::Result<platform::ScreenRect>(core::fail("no hud panel"));
    check(frame && *frame == platform::ScreenRect{696, 18, 48, 14}, "the idle bar stands at the bottom centre",
          frame ? fmt::format("{},{} {}x{}", frame->x, frame->y, frame->width, frame->height) : frame.error().message());
    check(!shell->is_visible("scratchpad").value_or(true) && !shell->mapped("scratchpad"), "scratchpad is hidden");
    // The display has no compositor: nothing would blend a clear page with what lies under it.
    for (const auto* label : {"main", "hud"}) {
      const auto alpha = shell->page_background_alpha(label);
      check(alpha == 1.0, std::string("without a compositor the ") + label + " window's page stands on an opaque background",
            alpha ? std::to_string(*alpha) : "no window");
    }
    check(!shell->page_loaded("scratchpad"), "the hidden scratchpad's page is not loaded before its window is shown");
    events_before_a_page_asks([this] {
    scratchpad_first_show([this] {
    call_from("main", [this] {
      call_from("hud", [this] {
        refused_call([this] {
          spawned_call([this] {
            event_to_all([this] {
            events_in_order([this] {
            events_held_within_bound([this] {
            events_to_a_new_document([this] {
              recording([this] {
                history_search([this] {
                  meetings_found([this] {
                    screen_switch([this] {
                      focused_window([this] { pointer_messages([this] { pictures([this] { finish(); }); }); });
                    });
                  });
                });
              });
            });
            });
            });
            });
          });
        });
      });
    });
    });
    });
  }

  // Shown for the first time, the scratchpad loads its page; hidden again, it keeps it.
  void scratchpad_first_show(std::function<void()> next) {
    (void)shell->show("scratchpad");
    struct Wait {
      Probe* probe;
      std::function<void()> next;
      int tries = 0;
    };
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          const bool loaded = w->probe->shell->page_loaded("scratchpad");
          if (!loaded && ++w->tries < 600) return G_SOURCE_CONTINUE;
          w->probe->check(loaded, "the scratchpad's page loads when its window is first shown");
          (void)w->probe->shell->hide("scratchpad");
          auto next = std::move(w->next);
          delete w;
          next();
          return G_SOURCE_REMOVE;
        },
        new Wait{this, std::move(next)});
  }

  // Half a second of a 440 Hz tone, 16-bit mono at 16 kHz, as a kept dictation recording.
  static std::string tone_wav() {
    constexpr std::uint32_t rate = 16000, samples = rate / 2;
    std::string w;
    const auto u32 = [&](std::uint32_t v) { for (int i = 0; i < 4; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
    const auto u16 = [&](std::uint16_t v) { for (int i = 0; i < 2; ++i) w.push_back(static_cast<char>(v >> (8 * i))); };
    w += "RIFF";
    u32(36 + samples * 2);
    w += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(rate);
    u32(rate * 2);
    u16(2);
    u16(16);
    w += "data";
    u32(samples * 2);
    for (std::uint32_t i = 0; i < samples; ++i)
      u16(static_cast<std::uint16_t>(static_cast<std::int16_t>(8000.0 * std::sin(2.0 * M_PI * 440.0 * i / rate))));
    return w;
  }

  std::optional<std::int64_t> keep_recording(const std::string& bytes = tone_wav(), std::string text = "a kept tone",
                                             std::string format = "wav", std::int64_t audio_ms = 500) {
    auto state = app::try_app_state(*shell);
    if (!state) return std::nullopt;
    auto guard = state->history.lock();
    if (!guard || !guard->get()) return std::nullopt;
    auto& conn = guard->get()->conn;
    const db::Blob audio(bytes.begin(), bytes.end());
    const std::string created = core::rfc3339::format_utc(
        core::rfc3339::Instant(std::chrono::milliseconds(state->clock->now_ms())));
    auto ok = db::execute(conn,
                          "INSERT INTO entries (created_at, raw_text, audio, audio_format, audio_ms, sync_id) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                          {created, std::move(text), db::Arg(audio), std::move(format), audio_ms,
                           *vorbellix_sync::new_sync_id(0)});
    if (!ok) return std::nullopt;
    return conn.last_insert_rowid();
  }

  // A kept recording as the dictation keeps it: a second of a 440 Hz tone compressed to AAC in MP4.
  static std::optional<audio::compress::KeptAudio> kept_aac() {
    std::vector<float> samples(16000);
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<float>(0.25 * std::sin(2.0 * M_PI * 440.0 * static_cast<double>(i) / 16000.0));
    auto kept = audio::compress::keep_audio(samples, 16000);
    if (!kept || kept->format != "aac") return std::nullopt;
    return *std::move(kept);
  }

  // The start of a main-window script: `wait(test, tries)` looks at test() every 25 ms until it
  // gives something (null after `tries` looks), and `screens()` brings the screens, true once their
  // sidebar shows: a fresh home opens on the first-run introduction as soon as the page has read
  // the settings, and finishing it brings them.
  static constexpr std::string_view kMainScreens = R"js(
      const wait = async (test, tries = 1200) => {
        for (let i = 0; i < tries; i++) {
          const v = test();
          if (v) return v;
          await new Promise((ok) => setTimeout(ok, 25));
        }
        return null;
      };
      const screens = async () => {
        let finished = false;
        return !!(await wait(() => {
          const finish = document.querySelector('.onboarding-finish');
          if (finish && !finished) {
            finished = true;
            finish.click();
          }
          const content = document.querySelector('.main-view .content');
          return content && content.isConnected && !content.hidden && document.querySelector('.sidebar .tab');
        }));
      };
)js";

  // The history screen's Play button of the row `id` (found by searching for `words`) plays its
  // recording to the end, the way a person plays it: no script of ours touches the audio element.
  void play_from_history(std::int64_t id, std::string words, std::string what, std::function<void()> next) {
    const std::string script = std::string(kMainScreens) + fmt::format(R"js(
      if (!(await screens())) return {{ended: false, why: 'the screens did not come'}};
      document.querySelector('.sidebar .tab[data-screen="history"]').click();
      const input = await wait(() => document.querySelector('.history input[type=search]'));
      if (!input) return {{ended: false, why: 'no history screen'}};
      // The screen may render again as the introduction closes, dropping a search typed meanwhile: search
      // again until the row shows.
      let row = null;
      for (let attempt = 0; attempt < 5 && !row; attempt++) {{
        const box = document.querySelector('.history input[type=search]') ?? input;
        box.value = {1};
        box.dispatchEvent(new Event('input'));
        box.dispatchEvent(new KeyboardEvent('keydown', {{key: 'Enter'}}));
        row = await wait(() => document.querySelector('.history li.entry[data-id="{0}"]'), 120);
      }}
      if (!row) return {{ended: false, why: 'the row is not listed', intro: !!document.querySelector('.onboarding-step'),
                         hidden: document.querySelector('.main-view .content')?.hidden ?? null,
                         rows: [...document.querySelectorAll('.history li.entry')].map((n) => n.dataset.id),
                         status: document.querySelector('.history .status')?.textContent ?? ''}};
      const play = [...row.querySelectorAll('button')].find((b) => b.textContent === 'Play');
      if (!play) return {{ended: false, why: 'the row has no Play button'}};
      play.click();
      const audio = await wait(() => row.querySelector('audio'));
      if (!audio) return {{ended: false, why: 'no audio element'}};
      // The first playback of a run also finds the media framework's audio output, which takes a while
      // on a busy machine.
      const ended = await new Promise((ok) => {{
        if (audio.ended) return ok(true);
        const t = setTimeout(() => ok(false), 45000);
        audio.addEventListener('ended', () => {{ clearTimeout(t); ok(true); }});
      }});
      return {{ended, duration: audio.duration, scheme: (audio.currentSrc || '').split(':')[0],
               error: audio.error ? audio.error.code : null, paused: audio.paused, at: audio.currentTime,
               ready: audio.readyState, network: audio.networkState}};
)js", id, Json(words).dump());
    shell->call_script("main", script, [this, what, next](core::Result<std::string> r) {
      bool ended = false;
      double duration = 0;
      try {
        if (r) {
          const auto j = Json::parse(*r);
          ended = j.at("ended") == true;
          if (j.contains("duration") && j.at("duration").is_number()) duration = j.at("duration").get<double>();
        }
      } catch (const Json::exception&) {
      }
      check(ended && duration > 0.3 && duration < 2.0, what, r ? *r : r.error().message());
      next();
    });
  }

  // Links: the desktop entry names the command-line program for the scheme, and a link opened on
  // the desktop (gio open, as a browser hands one over) or given to either program reaches this
  // running instance as a deep-link event.
  std::string launcher_program;
  struct Links {
    std::mutex m;
    std::vector<std::string> got;
  };
  std::shared_ptr<Links> links = std::make_shared<Links>();

  bool link_arrived(const std::string& url) {
    std::lock_guard<std::mutex> l(links->m);
    return std::find(links->got.begin(), links->got.end(), url) != links->got.end();
  }

  static bool spawn_detached(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    GError* error = nullptr;
    const bool ok = g_spawn_async(nullptr, argv.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, nullptr, &error);
    if (error) {
      std::fprintf(stderr, "could not start %s: %s\n", args[0].c_str(), error->message);
      g_error_free(error);
    }
    return ok;
  }

  void run_links() {
    const auto entry = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "applications" / "com.brindlet.vorbellix.desktop";
    std::ifstream in(entry);
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    check(text.find("\nExec=\"" + launcher_program + "\" %u\n") != std::string::npos &&
              text.find("\nMimeType=x-scheme-handler/vorbellix;\n") != std::string::npos,
          "the desktop entry registers the command-line program for vorbellix: links", text.empty() ? "no entry" : "");
    shell->listen(std::string(platform::plugins::kNewUrlEvent), [links = links](platform::Shell&, const Json& payload) {
      std::lock_guard<std::mutex> l(links->m);
      for (const auto& u : payload)
        if (u.is_string()) links->got.push_back(u.get<std::string>());
    });
    const std::string opened = "vorbellix://auth/done?from=desktop";
    check(spawn_detached({"gio", "open", opened}), "the desktop is asked to open a link");
    wait_until([this, opened] { return link_arrived(opened); }, 30, [this, opened](bool ok) {
      check(ok, "a link opened on the desktop reaches the running instance", opened);
      const auto full = (std::filesystem::path(launcher_program).parent_path() / "vorbellix-app").string();
      const std::string given = "vorbellix://auth/done/";
      check(spawn_detached({full, given}), "the full program is started with a link");
      wait_until([this, given] { return link_arrived(given); }, 30, [this, given](bool ok) {
        check(ok, "a link given to the full program reaches the running instance", given);
        finish();
      });
    });
  }

  // Account: a signed-in user renames themself on the main window's Account screen. The fake
  // account service holds its answer to the name change until the probe has seen the screen wait
  // for it; then it answers with the name it was sent, which the screen shows.
  struct HeldAnswer {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void release() {
      {
        std::lock_guard<std::mutex> l(m);
        released = true;
      }
      cv.notify_all();
    }
  };
  std::shared_ptr<vorbellix::testing::FakeAccountService> account_service;
  std::shared_ptr<HeldAnswer> held_answer;

  void run_account() {
    auto state = app::try_app_state(*shell);
    if (!state) {
      check(false, "the application state is there");
      return finish();
    }
    const Json user = {{"id", "u1"},          {"email", "ada@example.com"}, {"name", "Ada"},
                       {"providers", Json::array({"google"})}, {"email_news", false}};
    const auto route = [](std::string method, std::string path, Json answer) {
      return Json{{"method", method}, {"path", path}, {"replies", Json::array({Json{{"json", answer}}})}};
    };
    account_service = std::make_shared<vorbellix::testing::FakeAccountService>();
    held_answer = std::make_shared<HeldAnswer>();
    try {
      const auto data_home = std::filesystem::path(std::getenv("XDG_DATA_HOME"));
      account_service->sign_in(
          *shell, *state, data_home / "com.brindlet.vorbellix",
          {{"user", user},
           {"device_id", "dev-a"},
           {"routes", Json::array({route("GET", "/me/devices", Json::array()),
                                   route("GET", "/usage/week", {{"week_start", "2025-03-10"},
                                                                {"week_reset_at", "2025-03-17T00:00:00Z"},
                                                                {"words", 12},
                                                                {"meetings", 0},
                                                                {"history_weeks", Json::array()}})})}});
    } catch (const std::exception& e) {
      check(false, "a user is signed in at the fake account service", e.what());
      return finish();
    }
    // The service keeps the name it was sent and answers the record with it.
    account_service->server().on("PATCH", "/me", [held = held_answer, user](const vorbellix::testing::RecordedRequest& r) {
      std::unique_lock<std::mutex> l(held->m);
      held->cv.wait_for(l, std::chrono::seconds(60), [&] { return held->released; });
      Json answer = user;
      answer["name"] = r.json().at("name");
      return vorbellix::testing::FakeReply::json(answer);
    });
    // Typed with blanks around it: the request carries it trimmed, and the screen then shows the
    // service's answer, not what was typed.
    const std::string script = std::string(kMainScreens) + R"js(
      if (!(await screens())) return {why: 'the screens did not come', shown: document.body.textContent.slice(0, 200)};
      document.querySelector('.sidebar .tab[data-screen="account"]').click();
      const input = await wait(() => document.querySelector('.account-screen .account-name'));
      if (!input) return {why: 'no name field on the Account screen', shown: document.querySelector('.account-screen')?.textContent};
      const shown = {name: input.value, email: document.querySelector('.account-email')?.textContent};
      input.focus();
      input.value = '  Grace Hopper  ';
      input.dispatchEvent(new Event('input', {bubbles: true}));
      document.querySelector('.account-save-name').click();
      return shown;
)js";
    shell->call_script("main", script, [this](core::Result<std::string> r) {
      Json got;
      try {
        if (r) got = Json::parse(*r);
      } catch (const Json::exception&) {
      }
      check(got == Json{{"name", "Ada"}, {"email", "ada@example.com"}},
            "the Account screen shows the signed-in user's name and e-mail", r ? *r : r.error().message());
      wait_until([this] { return !account_service->server().requests("PATCH", "/me").empty(); }, 40,
                 [this](bool sent) { account_name_sent(sent); });
    });
  }

  // The Feedback form in the real shell: the message goes to the fake account service with the
  // session's token and this computer's facts.
  // The main window printed by WebKitGTK's print operation into a PDF file, read back.
  void run_print() {
    const auto path = std::filesystem::path(std::getenv("XDG_DATA_HOME")) / "recovery-kit.pdf";
    std::filesystem::create_directories(path.parent_path());
    shell->print_to_pdf("main", path.string(), 48.0, [this, path](bool ok) {
      check(ok, "the print operation reports it finished");
      std::ifstream in(path, std::ios::binary);
      const std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const std::size_t tail = pdf.size() > 1024 ? pdf.size() - 1024 : 0;
      check(pdf.starts_with("%PDF-") && pdf.find("%%EOF", tail) != std::string::npos && pdf.find("/Page") != std::string::npos,
            "the file is a whole PDF with a page", std::to_string(pdf.size()) + " bytes");
      // Back on the main loop: the print operation's own clean-up runs after this callback.
      g_idle_add(+[](gpointer self) -> gboolean {
        static_cast<decltype(this)>(self)->finish();
        return G_SOURCE_REMOVE;
      }, this);
    });
  }

  void run_feedback() {
    auto state = app::try_app_state(*shell);
    if (!state) {
      check(false, "the application state is there");
      return finish();
    }
    account_service = std::make_shared<vorbellix::testing::FakeAccountService>();
    try {
      const auto data_home = std::filesystem::path(std::getenv("XDG_DATA_HOME"));
      account_service->sign_in(
          *shell, *state, data_home / "com.brindlet.vorbellix",
          {{"user", {{"id", "u1"}, {"email", "ada@example.com"}, {"name", "Ada"}}},
           {"routes", Json::array({Json{{"method", "POST"}, {"path", "/feedback"},
                                        {"replies", Json::array({Json{{"status", 201}, {"json", {{"id", "f1"}}}}})}}})}});
    } catch (const std::exception& e) {
      check(false, "a user is signed in at the fake account service", e.what());
      return finish();
    }
    const std::string script = std::string(kMainScreens) + R"js(
      if (!(await screens())) return {why: 'the screens did not come'};
      document.querySelector('.sidebar .tab[data-screen="feedback"]').click();
      const message = await wait(() => document.querySelector('.feedback-screen .feedback-message'));
      if (!message) return {why: 'no Feedback form'};
      document.querySelector('.feedback-kind').value = 'bug';
      message.value = '  The bar hides too soon  ';
      document.querySelector('.feedback-send').click();
      const done = await wait(() => document.querySelector('.feedback-screen .status.ok'));
      return {said: done ? done.textContent : document.querySelector('.feedback-screen .status')?.textContent};
)js";
    shell->call_script("main", script, [this](core::Result<std::string> r) {
      Json got;
      try {
        if (r) got = Json::parse(*r);
      } catch (const Json::exception&) {
      }
      check(got.value("said", "").starts_with("Thank you"), "the Feedback form says it was sent", r ? *r : r.error().message());
      const auto posts = account_service->server().requests("POST", "/feedback");
      Json body;
      try {
        if (!posts.empty()) body = posts.front().json();
      } catch (const Json::exception&) {
      }
      check(body.value("message", "") == "The bar hides too soon" && body.value("kind", "") == "bug" &&
                body.value("platform", "") == "linux",
            "the fake service receives the feedback, trimmed, from Linux", posts.empty() ? "no request" : posts.front().body);
      const auto auth = posts.empty() ? std::nullopt : posts.front().header("Authorization");
      check(auth == "Bearer " + std::string(vorbellix::testing::FakeAccountService::kAccessToken),
            "the feedback carries the session's access token", auth.value_or("no Authorization header"));
      finish();
    });
  }

  void account_name_sent(bool sent) {
    const auto patches = account_service->server().requests("PATCH", "/me");
    Json body;
    try {
      if (!patches.empty()) body = patches.front().json();
    } catch (const Json::exception&) {
    }
    check(sent && body == Json{{"name", "Grace Hopper"}}, "the fake service receives the new name, trimmed",
          patches.empty() ? "no request" : patches.front().body);
    const auto auth = patches.empty() ? std::nullopt : patches.front().header("Authorization");
    check(auth == "Bearer " + std::string(vorbellix::testing::FakeAccountService::kAccessToken),
          "the request carries the session's access token", auth.value_or("no Authorization header"));
    if (!sent) {
      held_answer->release();
      return finish();
    }
    // While the service holds its answer the screen waits: the save button is off and the field
    // keeps what was typed.
    const std::string waiting = R"js(
      return {name: document.querySelector('.account-name')?.value,
              saving: document.querySelector('.account-save-name')?.disabled};
)js";
    shell->call_script("main", waiting, [this](core::Result<std::string> r) {
      Json got;
      try {
        if (r) got = Json::parse(*r);
      } catch (const Json::exception&) {
      }
      check(got == Json{{"name", "  Grace Hopper  "}, {"saving", true}}, "the screen waits for the service's answer",
            r ? *r : r.error().message());
      held_answer->release();
      account_name_shown();
    });
  }

  void account_name_shown() {
    const std::string shown = R"js(
      const statuses = () => [...document.querySelectorAll('.account-screen .status')].map((s) => s.textContent).filter(Boolean);
      // The notice of the change repaints the screen, and the command's answer then says so.
      const done = () => {
        const input = document.querySelector('.account-name');
        const save = document.querySelector('.account-save-name');
        return input && save && input.value === 'Grace Hopper' && !save.disabled && statuses().length > 0;
      };
      for (let i = 0; i < 1200 && !done(); i++) await new Promise((ok) => setTimeout(ok, 25));
      return {name: document.querySelector('.account-name')?.value, saving: document.querySelector('.account-save-name')?.disabled,
              statuses: statuses()};
)js";
    shell->call_script("main", shown, [this](core::Result<std::string> r) {
      Json got;
      try {
        if (r) got = Json::parse(*r);
      } catch (const Json::exception&) {
      }
      check(got.is_object() && got.value("name", Json()) == "Grace Hopper" && got.value("saving", Json()) == false,
            "after the service's answer the screen shows the new name", r ? *r : r.error().message());
      check(got.is_object() && got.value("statuses", Json()) == Json::array({"Name saved."}),
            "the screen says the name was saved, and nothing else", r ? *r : r.error().message());
      std::optional<std::string> held;
      {
        const auto state = app::try_app_state(*shell);
        const auto rt = state ? state->account.load() : nullptr;
        std::shared_lock<std::shared_mutex> l(rt->state.m);
        if (const auto& u = rt->state.value.user) held = u->name;
      }
      check(held == "Grace Hopper", "the signed-in user's record holds the new name", held.value_or("none"));
      const auto patches = account_service->server().requests("PATCH", "/me");
      check(patches.size() == 1, "one request changes the name", std::to_string(patches.size()));
      finish();
    });
  }

  void run_playback() {
    const auto wav = keep_recording(tone_wav(), "a kept wave recording");
    const auto aac = kept_aac();
    std::optional<std::int64_t> m4a;
    if (aac) m4a = keep_recording(std::string(aac->bytes.begin(), aac->bytes.end()), "a kept compressed recording", "aac",
                                  aac->audio_ms);
    check(wav && m4a, "two kept recordings are stored, one as WAV and one compressed to AAC",
          aac ? "" : "the recording was not compressed");
    if (!wav || !m4a) return finish();
    play_from_history(*wav, "wave recording", "a kept WAV recording plays to the end from the history screen", [this, m4a] {
      play_from_history(*m4a, "compressed recording", "a kept AAC recording plays to the end from the history screen",
                        [this] {
                          bool served = false;
                          for (const auto& rec : log.of("vorbellix_lib::commands"))
                            served = served || rec.message.starts_with("serving the recording of entry ");
                          check(served, "the recordings were read through the sorec scheme");
                          finish();
                        });
    });
  }

  void recording(std::function<void()> next) {
    const auto id = keep_recording();
    if (!id) {
      check(false, "a kept recording is stored for the page", "history is not open");
      next();
      return;
    }
    const std::string script = fmt::format(R"js(
      const load = (src) => new Promise((ok) => {{
        const a = new Audio();
        a.muted = true;
        a.preload = 'auto';
        a.onloadedmetadata = () => ok({{a, duration: a.duration}});
        a.onerror = () => ok({{a, error: a.error ? a.error.code + ' ' + a.error.message : '?'}});
        a.src = src;
      }});
      const missing = await load('sorec://localhost/{1}');
      const kept = await load('sorec://localhost/{0}');
      let played = 'no';
      if (!kept.error) {{
        try {{
          await kept.a.play();
          await new Promise((ok) => {{ kept.a.onended = ok; setTimeout(ok, 5000); }});
          played = kept.a.ended ? 'to the end' : 'started';
        }} catch (e) {{ played = String(e); }}
      }}
      return {{kept: kept.error || kept.duration, played, missing: missing.error || missing.duration}};
)js", *id, *id + 1000);
    shell->call_script("main", script, [this, id, next](core::Result<std::string> r) {
      // WebKitGTK's media back end plays only blob, data, file and http(s) addresses: the shell
      // turns the sources of media elements in the page into blob: addresses (the playback mode
      // proves that), but this element is no part of the page, so its own playback is reported,
      // not required; what must hold is that its requests reach the handler, ranged, and are
      // answered from the store.
      std::printf("smoke: note: the audio element's own playback: %s\n", r ? r->c_str() : r.error().message().c_str());
      bool ranged = false, refused = false;
      for (const auto& rec : log.of("vorbellix_lib::commands")) {
        if (rec.message.starts_with(fmt::format("serving the recording of entry {}: 16044 bytes of audio/wav, range ", *id)))
          ranged = true;
        if (rec.message == "recording request refused: that dictation has no audio") refused = true;
      }
      check(ranged, "the audio element's ranged request for a kept recording is served from history");
      check(refused, "a request for a dictation without audio is refused");
      next();
    });
  }

  // A direct command with an ordered answer, a spawned one, and one of a later subsystem.
  void spawned_call(std::function<void()> next) {
    shell->call_script("scratchpad", fetch_body("insights", Json::object()), [this, next](core::Result<std::string> r) {
      bool ok = false;
      std::string detail = r ? *r : r.error().message();
      try {
        if (r) {
          const auto j = Json::parse(*r);
          const auto body = Json::parse(j.at("body").get<std::string>());
          ok = j.at("status") == 200 && body.contains("total_dictations") &&
               j.at("body").get<std::string>().starts_with("{\"total_dictations\":");
        }
      } catch (const Json::exception& e) {
        detail += std::string(" (") + e.what() + ")";
      }
      check(ok, "the insights reach the scratchpad in their own member order", ok ? "" : detail);
      shell->call_script("main", fetch_body("export_history_audio", Json::object()), [this, next](core::Result<std::string> r) {
        bool ok = false;
        try {
          if (r) {
            const auto j = Json::parse(*r);
            ok = j.at("status") == 400 &&
                 j.at("body") == "invalid args `id` for command `export_history_audio`: command export_history_audio "
                                 "missing required key id";
          }
        } catch (const Json::exception&) {
        }
        check(ok, "a spawned command answers from its task", r ? *r : r.error().message());
        unknown_command(next);
      });
    });
  }

  void unknown_command(std::function<void()> next) {
    shell->call_script("main", fetch_body("no_such_command", Json::object()), [this, next](core::Result<std::string> r) {
        bool ok = false;
        try {
          if (r) {
            const auto j = Json::parse(*r);
            ok = j.at("status") == 400 && j.at("body") == "Command no_such_command not found";
          }
        } catch (const Json::exception&) {
        }
        check(ok, "a name that is no command of the application says so", r ? *r : r.error().message());
        next();
      });
  }

  // The page's own way of calling a command: a POST of the JSON arguments to the ipc scheme.
  static std::string fetch_body(std::string_view command, const Json& args) {
    return fmt::format(
        "const r = await fetch('ipc://localhost/' + encodeURIComponent({}), {{method: 'POST', "
        "headers: {{'Content-Type': 'application/json'}}, body: JSON.stringify({})}});"
        "return {{status: r.status, type: r.headers.get('Content-Type'), body: await r.text()}};",
        Json(std::string(command)).dump(), args.dump());
  }

  void call_from(std::string label, std::function<void()> next) {
    const Json args = {{"unused", "grüße"}};
    shell->call_script(label, fetch_body("get_settings", args), [this, label, args, next](core::Result<std::string> r) {
      bool ok = false;
      std::string detail = r ? *r : r.error().message();
      if (r) {
        try {
          const auto j = Json::parse(*r);
          const auto body = Json::parse(j.at("body").get<std::string>());
          ok = j.at("status") == 200 && j.at("type").get<std::string>().find("application/json") != std::string::npos &&
               body.at("schema_version") == 31 && body.contains("general");
        } catch (const Json::exception& e) {
          detail += std::string(" (") + e.what() + ")";
        }
      }
      check(ok, "get_settings from " + label + " answers the settings tree", ok ? "" : detail);
      next();
    });
  }

  void refused_call(std::function<void()> next) {
    shell->call_script("main", fetch_body("window|close", Json::object()), [this, next](core::Result<std::string> r) {
      bool ok = false;
      if (r) {
        try {
          const auto j = Json::parse(*r);
          ok = j.at("status") == 400 && j.at("body").get<std::string>().find("not allowed") != std::string::npos;
        } catch (const Json::exception&) {
        }
      }
      check(ok, "an operation outside the access rules is refused", r ? *r : r.error().message());
      next();
    });
  }

  void event_to_all(std::function<void()> next) {
    shell->deliver_event("smoke://ping", Json{{"n", 1}}, [this, next](std::vector<std::pair<std::string, bool>> acks) {
      std::set<std::string> reached;
      for (const auto& [label, ok] : acks)
        if (ok) reached.insert(label);
      check(reached == std::set<std::string>{"main", "hud", "scratchpad"}, "an event reaches all three web views",
            fmt::format("{} of {}", reached.size(), acks.size()));
      next();
    });
  }

  // Sends smoke://ping until `until` holds for the acks (every 50 ms, at most `tries` times); `next` gets
  // the last acks as a label -> taken map.
  void ping_until(std::function<bool(const std::map<std::string, bool>&)> until,
                  std::function<void(std::map<std::string, bool>)> next, int tries = 200) {
    shell->deliver_event("smoke://ping", Json{{"n", tries}},
                         [this, until, next, tries](std::vector<std::pair<std::string, bool>> acks) {
      std::map<std::string, bool> got(acks.begin(), acks.end());
      if (until(got) || tries <= 1) return next(std::move(got));
      struct Again {
        Probe* probe;
        std::function<bool(const std::map<std::string, bool>&)> until;
        std::function<void(std::map<std::string, bool>)> next;
        int tries;
      };
      g_timeout_add(
          50,
          [](gpointer data) -> gboolean {
            std::unique_ptr<Again> a(static_cast<Again*>(data));
            a->probe->ping_until(std::move(a->until), std::move(a->next), a->tries);
            return G_SOURCE_REMOVE;
          },
          new Again{this, until, next, tries - 1});
    });
  }

  static std::string acks_text(const std::map<std::string, bool>& acks) {
    std::string out;
    for (const auto& [label, took] : acks) out += fmt::format("{}={} ", label, took ? "took" : "no");
    return out;
  }

  // A window whose page has not loaded (the scratchpad before its first show) is passed by at once:
  // its ack says no and nothing waits for it, while the pages that ask take the event.
  void events_before_a_page_asks(std::function<void()> next) {
    ping_until([](const auto& acks) { return acks.at("main") && acks.at("hud"); },
               [this, next](std::map<std::string, bool> acks) {
                 check(acks.size() == 3 && acks.at("main") && acks.at("hud") && !acks.at("scratchpad"),
                       "an event passes by a window whose page has not loaded, and reaches the others",
                       acks_text(acks));
                 next();
               });
  }

  // Dictated text typed into the main page's focused field by the page's own listener: 300 events, the
  // first half sent in one turn of the loop, the second half in the next (while the first are on their
  // way), arrive whole and in order, each taken.
  void events_in_order(std::function<void()> next) {
    const std::string focus = R"js(
      const field = document.createElement('input');
      field.id = 'vx-probe-order';
      document.body.append(field);
      field.focus();
      return document.activeElement === field;
)js";
    shell->call_script("main", focus, [this, next](core::Result<std::string> r) {
      if (!r || *r != "true") {
        check(false, "300 events reach the main page whole and in order", r ? "no focused field: " + *r : r.error().message());
        return next();
      }
      struct Tally {
        int taken = 0, answered = 0;
        std::string expected;
      };
      auto tally = std::make_shared<Tally>();
      auto send = [this, tally, next](int from, int to) {
        for (int i = from; i < to; ++i) {
          const std::string piece = fmt::format("{},", i);
          tally->expected += piece;
          shell->deliver_event("pipeline://insert", core::json::OrderedJson(piece),
                               [this, tally, next](std::vector<std::pair<std::string, bool>> acks) {
            for (const auto& [label, took] : acks)
              if (label == "main" && took) ++tally->taken;
            if (++tally->answered < 300) return;
            const std::string read = R"js(
              const field = document.getElementById('vx-probe-order');
              const value = field ? field.value : null;
              field?.remove();
              return value;
)js";
            shell->call_script("main", read, [this, tally, next](core::Result<std::string> v) {
              const bool whole = v && *v == Json(tally->expected).dump();
              check(whole && tally->taken == 300, "300 events reach the main page whole and in order",
                    fmt::format("{} taken; {}", tally->taken, v ? v->substr(0, 80) : v.error().message()));
              next();
            });
          });
        }
      };
      send(0, 150);
      core::MainLoop::get()->post([send] { send(150, 300); });
    });
  }

  // Past the bound of events held for a page that has not asked (here all sent in one turn of the loop,
  // before any page could), they are dropped with a warning and counted as not taken; the pages then
  // ask again and the next event reaches all three.
  void events_held_within_bound(std::function<void()> next) {
    struct Count {
      std::size_t answered = 0, taken = 0;
    };
    auto count = std::make_shared<Count>();
    const std::size_t total = platform::linux_impl::kEventsHeldPerPage + 1;
    for (std::size_t i = 0; i < total; ++i) {
      shell->deliver_event("smoke://flood", Json{{"n", i}}, [this, count, total, next](std::vector<std::pair<std::string, bool>> acks) {
        for (const auto& [label, took] : acks) count->taken += took ? 1 : 0;
        if (++count->answered < total) return;
        const auto warned = fmt::format("window main: its page has not asked for its last {} events; they are dropped", total);
        check(count->taken == 0 && log.contains(core::log::Level::Warn, warned),
              "events past the bound for a page that does not ask are dropped with a warning",
              fmt::format("{} of {} taken", count->taken, total * 3));
        ping_until([](const auto& acks) { return acks.size() == 3 && acks.at("main") && acks.at("hud") && acks.at("scratchpad"); },
                   [this, next](std::map<std::string, bool> acks) {
                     check(acks.size() == 3 && acks.at("main") && acks.at("hud") && acks.at("scratchpad"),
                           "after the drop the pages ask again and take the next event", acks_text(acks));
                     next();
                   });
      });
    }
  }

  // A page loaded anew (the scratchpad reloaded) asks for events as a new document and takes them.
  void events_to_a_new_document(std::function<void()> next) {
    const std::string reload = "globalThis.__vx_probe_old = true; setTimeout(() => location.reload(), 0); return true;";
    shell->call_script("scratchpad", reload, [this, next](core::Result<std::string>) { wait_for_new_document(next, 200); });
  }

  void wait_for_new_document(std::function<void()> next, int tries) {
    const std::string fresh = "return globalThis.__vx_probe_old === undefined && !!globalThis.__VORBELLIX__;";
    shell->call_script("scratchpad", fresh, [this, next, tries](core::Result<std::string> r) {
      if (!(r && *r == "true") && tries > 1) {
        struct Again {
          Probe* probe;
          std::function<void()> next;
          int tries;
        };
        g_timeout_add(
            50,
            [](gpointer data) -> gboolean {
              std::unique_ptr<Again> a(static_cast<Again*>(data));
              a->probe->wait_for_new_document(std::move(a->next), a->tries);
              return G_SOURCE_REMOVE;
            },
            new Again{this, next, tries - 1});
        return;
      }
      ping_until([](const auto& acks) { return acks.size() == 3 && acks.at("scratchpad"); },
                 [this, next, reloaded = r && *r == "true"](std::map<std::string, bool> acks) {
                   check(reloaded && acks.at("scratchpad") && acks.at("main") && acks.at("hud"),
                         "a reloaded page asks for events again and takes them",
                         (reloaded ? "" : "not reloaded; ") + acks_text(acks));
                   next();
                 });
    });
  }

  // What the X server shows of the window whose web view shows `page`, as 0x00RRGGBB pixels row by
  // row.
  static std::optional<std::vector<std::uint32_t>> on_screen(std::string_view page, int& width, int& height) {
    GdkWindow* gdk = nullptr;
    GList* list = gtk_window_list_toplevels();
    for (GList* l = list; l; l = l->next) {
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
      if (!child || !WEBKIT_IS_WEB_VIEW(child)) continue;
      const char* uri = webkit_web_view_get_uri(WEBKIT_WEB_VIEW(child));
      if (uri && std::string_view(uri).ends_with(page)) gdk = gtk_widget_get_window(GTK_WIDGET(l->data));
    }
    g_list_free(list);
    if (!gdk) return std::nullopt;
    width = gdk_window_get_width(gdk);
    height = gdk_window_get_height(gdk);
    GdkPixbuf* pixels = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    if (!pixels) return std::nullopt;
    std::vector<std::uint32_t> out;
    const int stride = gdk_pixbuf_get_rowstride(pixels), channels = gdk_pixbuf_get_n_channels(pixels);
    const guchar* data = gdk_pixbuf_get_pixels(pixels);
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) {
        const guchar* p = data + y * stride + x * channels;
        out.push_back((static_cast<std::uint32_t>(p[0]) << 16) | (static_cast<std::uint32_t>(p[1]) << 8) | p[2]);
      }
    g_object_unref(pixels);
    return out;
  }

  // After the main window changes from one screen to another, the X server shows the new screen
  // alone: the web view's own picture of its page and the window's pixels on the display agree.
  void screen_switch(std::function<void()> next) {
    const std::string script = R"js(
      document.querySelector('[data-screen=insights]')?.click();
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      await new Promise((r) => setTimeout(r, 300));
      return !!document.querySelector('[data-screen=insights]');
)js";
    shell->call_script("main", script, [this, next](core::Result<std::string>) {
      const std::string path = "/tmp/vx-probe-switch-" + std::to_string(getpid()) + ".png";
      shell->snapshot_png("main", path, [this, next, path](core::Status shot) {
        int width = 0, height = 0;
        const auto shown = on_screen("/index.html", width, height);
        cairo_surface_t* page = shot ? cairo_image_surface_create_from_png(path.c_str()) : nullptr;
        std::error_code ec;
        std::filesystem::remove(path, ec);
        std::size_t differ = 0, total = 0;
        std::string detail;
        if (!page || !shown || cairo_surface_status(page) != CAIRO_STATUS_SUCCESS) {
          detail = fmt::format("no picture to compare (page {}, display {})", shot ? "taken" : shot.error().message(),
                               shown ? "read" : "not read");
        } else {
          const int pw = cairo_image_surface_get_width(page), ph = cairo_image_surface_get_height(page);
          const int stride = cairo_image_surface_get_stride(page);
          const unsigned char* data = cairo_image_surface_get_data(page);
          for (int y = 0; y < std::min(ph, height); ++y)
            for (int x = 0; x < std::min(pw, width); ++x) {
              const std::uint32_t a = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4) & 0xFFFFFF;
              const std::uint32_t b = (*shown)[static_cast<std::size_t>(y * width + x)];
              bool far = false;
              for (int c = 0; c < 24; c += 8)
                far = far || std::abs(static_cast<int>((a >> c) & 0xFF) - static_cast<int>((b >> c) & 0xFF)) > 24;
              differ += far;
              ++total;
            }
          detail = fmt::format("{} of {} pixels differ", differ, total);
        }
        if (page) cairo_surface_destroy(page);
        check(total > 0 && differ * 100 < total, "after a change of screen the display shows the new screen alone", detail);
        std::printf("smoke: note: %s\n", detail.c_str());
        shell->call_script("main", "document.querySelector('[data-screen=history]')?.click(); return true;",
                           [next](core::Result<std::string>) { next(); });
      });
    });
  }

  // The row `recording` stored is found by the history screen's search, as a user would look for it.
  void history_search(std::function<void()> next) {
    const std::string script = std::string(kMainScreens) + R"js(
      await screens();
      const input = await wait(() => document.querySelector('.history input[type=search]'), 200);
      if (!input) return {found: false, why: 'no history screen'};
      input.value = 'kept tone';
      input.dispatchEvent(new Event('input'));
      input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));
      for (let i = 0; i < 400; i++) {
        const rows = [...document.querySelectorAll('.history .entry-text')].map((n) => n.textContent);
        if (rows.includes('a kept tone')) return {found: true, rows: rows.length};
        await new Promise((ok) => setTimeout(ok, 25));
      }
      return {found: false, status: document.querySelector('.history .status')?.textContent ?? ''};
)js";
    shell->call_script("main", script, [this, next](core::Result<std::string> r) {
      bool ok = false;
      try {
        ok = r && Json::parse(*r).at("found") == true;
      } catch (const Json::exception&) {
      }
      check(ok, "a history row written by the back end shows after a search", r ? *r : r.error().message());
      next();
    });
  }

  // A meeting with one line and its search row, written through the meeting store.
  bool store_meeting() {
    auto state = app::try_app_state(*shell);
    if (!state) return false;
    auto guard = meeting::store::db(state->meetings.db);
    if (!guard) return false;
    meeting::store::MeetingDb& mdb = *guard->get();
    const std::string id = "0195a1b2-0000-7000-8000-0000000000aa";
    if (!db::execute(mdb.conn, "INSERT INTO meetings (id, title, started_at, ended_at, status) VALUES (?1, ?2, ?3, ?4, 'ready')",
                     {id, std::string("Probe planning"), state->clock->now_ms(), state->clock->now_ms() + 60000}))
      return false;
    const meeting::store::NewSegment line{"You", "the quarterly numbers look fine", 0, 900, meeting::store::SegmentSource::Mic};
    if (!meeting::store::insert_segment(mdb, id, line, std::string_view("en"))) return false;
    return db::execute(mdb.conn, "INSERT INTO meeting_fts (meeting_id, title, notes, summary, transcript) VALUES (?1, ?2, '', '', ?3)",
                       {id, std::string("Probe planning"), line.text})
        .has_value();
  }

  void meetings_found(std::function<void()> next) {
    if (!store_meeting()) {
      check(false, "a meeting is stored for the page", "the meetings database is not open");
      next();
      return;
    }
    const std::string script = R"js(
      const wait = async (test) => {
        for (let i = 0; i < 400; i++) {
          const v = test();
          if (v) return v;
          await new Promise((ok) => setTimeout(ok, 25));
        }
        return null;
      };
      document.querySelector('[data-screen=meetings]')?.click();
      const listed = await wait(() => [...document.querySelectorAll('.meetings-screen .meeting-title')].some((n) => n.textContent === 'Probe planning'));
      const input = document.querySelector('.meetings-screen input[type=search]');
      if (!listed || !input) return {found: false, listed: !!listed, status: document.querySelector('.meetings-screen .status')?.textContent ?? ''};
      input.value = 'quarterly';
      input.dispatchEvent(new Event('input'));
      input.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter'}));
      const snippet = await wait(() => document.querySelector('.meetings-screen .meeting-hit .snippet')?.textContent);
      document.querySelector('[data-screen=history]')?.click();
      return {found: !!snippet && snippet.includes('quarterly'), snippet};
)js";
    shell->call_script("main", script, [this, next](core::Result<std::string> r) {
      bool ok = false;
      try {
        ok = r && Json::parse(*r).at("found") == true;
      } catch (const Json::exception&) {
      }
      check(ok, "a meeting written by the back end is listed and found by a word of its transcript", r ? *r : r.error().message());
      next();
    });
  }

  // The main window, focused at a known place, is the front application's focused window as the
  // accessibility tree reports it: its centre comes back in bottom-left coordinates. The window
  // manager-less display applies the move when the server gets it, so the read is retried for a
  // while until the window stands there.
  void focused_window(std::function<void()> next) {
    (void)shell->set_size("main", 800, 600);
    (void)shell->set_position("main", 100, 50);
    (void)shell->set_focus("main");
    struct Wait {
      Probe* probe;
      std::function<void()> next;
      int tries = 0;
      std::optional<platform::ScreenPoint> last;
    };
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          auto state = app::try_app_state(*w->probe->shell);
          platform::Desktop desktop;
          if (state)
            if (auto g = state->insertion.desktop.lock()) desktop = **g;
          w->last = inject::ax::focused_window_center(desktop, w->probe->shell->screens());
          const platform::ScreenPoint want{500, 550};
          if (w->last != want && ++w->tries < 100) return G_SOURCE_CONTINUE;
          w->probe->check(w->last == want, "the focused window's centre is read through the accessibility bus",
                          w->last ? fmt::format("{},{}", w->last->x, w->last->y) : "none");
          auto next = std::move(w->next);
          delete w;
          next();
          return G_SOURCE_REMOVE;
        },
        new Wait{this, std::move(next), 0, std::nullopt});
  }

  // Records what reaches it; takes every pointer message.
  struct PointerLog final : platform::PanelDelegate {
    std::vector<platform::PointerMessage> got;
    bool responds_to(platform::PointerMessage) const override { return true; }
    void pointer(const platform::PointerEvent& e) override { got.push_back(e.message); }
    bool has(platform::PointerMessage m) const { return std::ranges::find(got, m) != got.end(); }
  };

  // The pointer moved onto the idle bar and off it again: the bar's delegate hears it come in, set
  // the cursor, move and leave.
  void pointer_messages(std::function<void()> next) {
    using M = platform::PointerMessage;
    auto panel = platform::plugins::panel_by_label(*shell, "hud");
    if (!panel) {
      check(false, "the bar's delegate hears the pointer", "no hud panel");
      next();
      return;
    }
    auto log = std::make_shared<PointerLog>();
    panel->set_delegate(log);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_display_get_default()));
    // The bar stands at 696,18 48×14 from the bottom of the 900-point display: its middle is 875
    // from the top.
    gdk_device_warp(pointer, gdk_screen_get_default(), 720, 875);
    struct Wait {
      Probe* probe;
      std::shared_ptr<platform::Panel> panel;
      std::shared_ptr<PointerLog> log;
      GdkDevice* pointer;
      std::function<void()> next;
      int tries = 0;
      bool left = false;
    };
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          const bool in = w->log->has(M::Entered) && w->log->has(M::CursorUpdate);
          if (in && !w->left) {
            gdk_device_warp(w->pointer, gdk_screen_get_default(), 1300, 300);
            w->left = true;
          }
          // The bar takes its hovered look while the pointer is over it, and a window reshaped
          // under the pointer hears it leave and come back; what counts is that it ends outside.
          const bool done = in && w->left && w->log->got.back() == M::Exited;
          if (!done && ++w->tries < 100) return G_SOURCE_CONTINUE;
          std::string seen;
          for (M m : w->log->got) seen += std::to_string(static_cast<int>(m)) + " ";
          w->probe->check(done && w->log->got.front() == M::Entered && w->log->got.back() == M::Exited,
                          "the bar's delegate hears the pointer come in and leave", "messages " + seen);
          w->panel->set_delegate(nullptr);
          auto next = std::move(w->next);
          delete w;
          next();
          return G_SOURCE_REMOVE;
        },
        new Wait{this, panel, log, pointer, std::move(next), 0, false});
  }

  void pictures(std::function<void()> next) {
    std::error_code ec;
    const auto dir = std::filesystem::path(png).parent_path();
    std::filesystem::create_directories(dir, ec);
    (void)shell->show("hud");
    (void)shell->set_size("hud", 248, 46);
    (void)shell->show("scratchpad");
    picture("main", png, [this, dir, next] {
      picture("hud", (dir / "hud-window.png").string(),
              [this, dir, next] { picture("scratchpad", (dir / "scratchpad-window.png").string(), next); });
    });
  }

  void picture(std::string label, std::string path, std::function<void()> next) {
    shell->snapshot_png(label, path, [this, label, path, next](core::Status s) {
      std::error_code ec;
      check(s.has_value() && std::filesystem::file_size(path, ec) > 0, "the " + label + " window's picture is kept",
            s ? path : s.error().message());
      next();
    });
  }

  // Another application with a text field, its lines as it printed them.
  struct Target {
    GPid pid = 0;
    int in = -1;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Target> target;

  static gboolean read_target(GIOChannel* out, GIOCondition, gpointer data) {
    auto* t = static_cast<Target*>(data);
    gchar* line = nullptr;
    gsize length = 0;
    if (g_io_channel_read_line(out, &line, &length, nullptr, nullptr) != G_IO_STATUS_NORMAL) return G_SOURCE_REMOVE;
    std::string text(line, length);
    g_free(line);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    t->lines.push_back(std::move(text));
    return G_SOURCE_CONTINUE;
  }

  bool start_target(const std::string& program, const std::string& text, int from, int to) {
    target = std::make_shared<Target>();
    const std::string from_arg = std::to_string(from), to_arg = std::to_string(to);
    std::vector<gchar*> argv{const_cast<gchar*>(program.c_str()), const_cast<gchar*>(text.c_str()),
                             const_cast<gchar*>(from_arg.c_str()), const_cast<gchar*>(to_arg.c_str()), nullptr};
    int out = -1;
    GError* e = nullptr;
    if (!g_spawn_async_with_pipes(nullptr, argv.data(), nullptr, G_SPAWN_DEFAULT, nullptr, nullptr, &target->pid,
                                  &target->in, &out, nullptr, &e)) {
      std::printf("smoke: note: %s\n", e ? e->message : "the target did not start");
      if (e) g_error_free(e);
      return false;
    }
    GIOChannel* channel = g_io_channel_unix_new(out);
    g_io_channel_set_close_on_unref(channel, TRUE);
    g_io_add_watch(channel, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), read_target, target.get());
    g_io_channel_unref(channel);
    return true;
  }

  void stop_target() {
    if (!target) return;
    if (target->in >= 0) close(target->in);
    if (target->pid > 0) kill(target->pid, SIGTERM);
    target->in = -1;
  }

  void tell_target(const std::string& line) {
    const std::string text = line + "\n";
    if (target && target->in >= 0) (void)!write(target->in, text.data(), text.size());
  }

  // The field's text as the target last reported it.
  std::string field_text(const std::string& initial) const {
    std::string text = initial;
    for (const auto& l : target->lines)
      if (l.starts_with("text ")) text = l.substr(5);
    return text;
  }

  bool target_said(std::string_view line) const { return std::ranges::find(target->lines, line) != target->lines.end(); }

  platform::Desktop app_desktop() const {
    platform::Desktop desktop;
    if (auto state = app::try_app_state(*shell))
      if (auto g = state->insertion.desktop.lock()) desktop = **g;
    return desktop;
  }

  // The messages the actions showed the user, from the `from`th on.
  std::vector<std::string> shown_errors(std::size_t from = 0) const {
    std::vector<std::string> out;
    for (const auto& r : log.of("vorbellix_lib"))
      if (r.message.starts_with("error shown to the user")) out.push_back(r.message);
    out.erase(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(std::min(from, out.size())));
    return out;
  }

  // Calls next(true) once cond holds, looked at every 50 ms, or next(false) when `seconds` passed.
  static void wait_until(std::function<bool()> cond, int seconds, std::function<void(bool)> next) {
    struct Wait {
      std::function<bool()> cond;
      std::function<void(bool)> next;
      gint64 deadline;
    };
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* w = static_cast<Wait*>(data);
          const bool ok = w->cond();
          if (!ok && g_get_monotonic_time() < w->deadline) return G_SOURCE_CONTINUE;
          auto next = std::move(w->next);
          delete w;
          next(ok);
          return G_SOURCE_REMOVE;
        },
        new Wait{std::move(cond), std::move(next), g_get_monotonic_time() + seconds * G_TIME_SPAN_SECOND});
  }

  // A person's press of a shortcut through the X server: the keys go down in order, stay down for
  // a while and come up in reverse, on a thread of their own so that this thread's loop runs on.
  // The application's key tap takes the press and holds the keyboard until the key comes up.
  std::vector<std::thread> presses;
  // Presses whose keys are not all up yet. Every press types on the one XTest keyboard, so the next
  // one waits for these: a modifier let go late would come up in the middle of it, and its key would
  // go down without that modifier (the shortcut missed, the bare key typed into the field).
  std::atomic<int> pressing{0};
  bool keys_up() const { return pressing.load() == 0; }
  void press(std::vector<unsigned long> keysyms) {
    ++pressing;
    presses.emplace_back([this, keysyms] {
      if (Display* d = XOpenDisplay(nullptr)) {
        for (const auto k : keysyms) {
          XTestFakeKeyEvent(d, XKeysymToKeycode(d, k), True, CurrentTime);
          XFlush(d);
          std::this_thread::sleep_for(std::chrono::milliseconds(30));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        for (auto k = keysyms.rbegin(); k != keysyms.rend(); ++k) {
          XTestFakeKeyEvent(d, XKeysymToKeycode(d, *k), False, CurrentTime);
          XFlush(d);
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        XSync(d, False);
        XCloseDisplay(d);
      }
      --pressing;
    });
  }

  void run_selection(const std::string& program) {
    // The shortcuts here are pressed and let go; on a busy machine a key held a little long starts
    // repeating, and a repeat the shortcut does not catch types into the field. Holding a key is the
    // dictation tests' subject, not this one's.
    if (Display* d = XOpenDisplay(nullptr)) {
      XAutoRepeatOff(d);
      XSync(d, False);
      XCloseDisplay(d);
    }
    if (!start_target(program, "hello world", 6, 11)) {
      check(false, "the other application starts");
      finish();
      return;
    }
    wait_until([this] { return target_said("ready"); }, 30, [this](bool ready) {
      check(ready, "the other application's field has the focus and a selection");
      wait_until(
          [this] {
            const auto desktop = app_desktop();
            const auto front = desktop.workspace ? desktop.workspace->frontmost() : std::nullopt;
            return front && front->pid == target->pid;
          },
          10, [this](bool front) {
            check(front, "the other application is in front");
            save_shout([this] { transform_in_place([this] { undo_in_place([this] { undo_not_found([this] {
              stop_target();
              for (auto& t : presses) t.join();
              finish();
            }); }); }); });
          });
    });
  }

  void save_shout(std::function<void()> next) {
    const Json shout = {{"id", "shout"},   {"name", "Shout"},     {"description", ""},    {"kind", "rules"},
                        {"system", ""},    {"steps", Json::array({{{"op", "case"}, {"mode", "upper"}}})},
                        {"model", "auto"}, {"hotkey", "Opt+Shift+U"},   {"builtin", false}, {"needs_spoken_code", false}};
    shell->call_script("main", fetch_body("save_transform", {{"transform", shout}}), [this, next](core::Result<std::string> r) {
      bool ok = false;
      try {
        ok = r && Json::parse(*r).at("status") == 200;
      } catch (const Json::exception&) {
      }
      check(ok, "a rules transform is saved from the page", ok ? "" : r ? r->substr(0, 200) : r.error().message());
      next();
    });
  }

  // Presses the shortcut and waits for the field to read `want`, or for a message to the user.
  void press_for(std::vector<unsigned long> keys, std::string want, std::string action, std::string what,
                 std::function<void()> next) {
    const std::size_t before = shown_errors().size();
    press(std::move(keys));
    wait_until([this, before, want] {
      return keys_up() && (field_text("hello world") == want || !shown_errors(before).empty());
    }, 10,
               [this, next, before, want, action, what](bool) {
                 const std::string text = field_text("hello world");
                 check(text == want, what, "\"" + text + "\"");
                 const auto errors = shown_errors(before);
                 check(errors.empty(), "the " + action + " shows no message", errors.empty() ? "" : errors.front());
                 next();
               });
  }

  void transform_in_place(std::function<void()> next) {
    press_for({XK_Alt_L, XK_Shift_L, XK_u}, "hello WORLD", "transform",
              "the transform shortcut replaces the selection in the field", std::move(next));
  }

  void undo_in_place(std::function<void()> next) {
    press_for({XK_Alt_L, XK_Shift_L, XK_z}, "hello world", "undo", "the undo shortcut puts the text back in the field",
              std::move(next));
  }

  // With the caret at the start of the field nothing stands before it: the next press (the redo)
  // cannot find its text.
  void undo_not_found(std::function<void()> next) {
    tell_target("select 0 0");
    wait_until([this] { return target_said("selected"); }, 5, [this, next](bool) {
      const std::size_t before = shown_errors().size();
      press({XK_Alt_L, XK_Shift_L, XK_z});
      wait_until([this, before] { return keys_up() && !shown_errors(before).empty(); }, 10, [this, next, before](bool) {
        const auto errors = shown_errors(before);
        check(errors == std::vector<std::string>{"error shown to the user [undo]: Copied to clipboard — this app would "
                                                 "not let us replace the selection"},
              "an undo that finds nothing to replace says so", errors.empty() ? "nothing shown" : errors.front());
        const auto desktop = app_desktop();
        const auto copied = desktop.pasteboard ? desktop.pasteboard->read_text() : std::nullopt;
        check(copied == "WORLD", "and leaves the text on the clipboard", copied.value_or("nothing"));
        check(field_text("hello world") == "hello world", "and leaves the field alone", field_text("hello world"));
        next();
      });
    });
  }

  void run_calls() {
    const std::string script = R"js(
      const call = async () => {
        const r = await fetch('ipc://localhost/pipeline_state', {method: 'POST',
          headers: {'Content-Type': 'application/json'}, body: '{}'});
        return r.text();
      };
      for (let i = 0; i < 20; i++) await call();
      const ms = [];
      for (let i = 0; i < 300; i++) {
        const t0 = performance.now();
        await call();
        ms.push(performance.now() - t0);
      }
      ms.sort((a, b) => a - b);
      return {command: 'pipeline_state', calls: ms.length, median_ms: ms[ms.length >> 1],
              p99_ms: ms[Math.min(ms.length - 1, Math.floor(ms.length * 0.99))]};
    )js";
    shell->call_script("main", script, [this](core::Result<std::string> r) {
      std::printf("%s\n", r ? r->c_str() : ("{\"error\": " + Json(r.error().message()).dump() + "}").c_str());
      std::fflush(stdout);
      finish();
    });
  }

  // The time from handing an event to the shell until every page has said it took it, over 300
  // deliveries one after another (after 20 unmeasured), for the shell's own delivery and, as its peer,
  // for a script run in each page that hands the event to the same bridge.
  void run_events() {
    struct Timing {
      std::vector<double> shell_ms, script_ms;
      int round = 0;
      std::chrono::steady_clock::time_point t0;
    };
    auto timing = std::make_shared<Timing>();
    auto one = std::make_shared<std::function<void()>>();
    *one = [this, timing, one] {
      constexpr int kUnmeasured = 20, kMeasured = 300;
      const int round = timing->round++;
      const bool by_script = round >= kUnmeasured + kMeasured;
      const int index = by_script ? round - kUnmeasured - kMeasured : round;
      if (by_script && index >= kUnmeasured + kMeasured) {
        const auto figures = [](std::vector<double> ms) {
          std::sort(ms.begin(), ms.end());
          return std::pair{ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
        };
        const auto [median, p99] = figures(timing->shell_ms);
        const auto [script_median, script_p99] = figures(timing->script_ms);
        std::printf("{\"event\": \"smoke://ping\", \"deliveries\": %zu, \"median_ms\": %.3f, \"p99_ms\": %.3f, "
                    "\"script_median_ms\": %.3f, \"script_p99_ms\": %.3f}\n",
                    timing->shell_ms.size(), median, p99, script_median, script_p99);
        std::fflush(stdout);
        finish();
        return;
      }
      auto record = [timing, one, index, by_script] {
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - timing->t0).count();
        if (index >= kUnmeasured) (by_script ? timing->script_ms : timing->shell_ms).push_back(ms);
        core::MainLoop::get()->post([one] { (*one)(); });
      };
      timing->t0 = std::chrono::steady_clock::now();
      if (!by_script) {
        shell->deliver_event("smoke://ping", Json{{"n", index}}, [record](std::vector<std::pair<std::string, bool>>) { record(); });
        return;
      }
      const std::string body = fmt::format(
          "return globalThis.__VORBELLIX_SHELL__ ? __VORBELLIX_SHELL__.deliver('smoke://ping', {{\"n\": {}}}) : false;", index);
      auto left = std::make_shared<int>(3);
      for (const auto* label : {"main", "hud", "scratchpad"})
        shell->call_script(label, body, [left, record](core::Result<std::string>) {
          if (--*left == 0) record();
        });
    };
    // The scratchpad's page loads on its first show; it is measured with the others.
    (void)shell->show("scratchpad");
    wait_for_scratchpad_page([one] { (*one)(); });
  }

  void wait_for_scratchpad_page(std::function<void()> next) {
    ping_until([](const auto& acks) { return acks.size() == 3 && acks.at("scratchpad"); },
               [next](std::map<std::string, bool>) { next(); });
  }

  // Becomes the X system tray of screen 0 as a tray that starts does: owns its selection and announces
  // it to the root window. Docking requests are left unanswered.
  void start_system_tray() {
    Display* dpy = XOpenDisplay(nullptr);
    if (!dpy) return;
    const ::Window root = DefaultRootWindow(dpy);
    const ::Window owner = XCreateSimpleWindow(dpy, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom selection = XInternAtom(dpy, "_NET_SYSTEM_TRAY_S0", False);
    XSetSelectionOwner(dpy, selection, owner, CurrentTime);
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = root;
    ev.xclient.message_type = XInternAtom(dpy, "MANAGER", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = CurrentTime;
    ev.xclient.data.l[1] = static_cast<long>(selection);
    ev.xclient.data.l[2] = static_cast<long>(owner);
    XSendEvent(dpy, root, False, StructureNotifyMask, &ev);
    XFlush(dpy);
    tray_display = dpy;  // kept open: closing it would end the selection
  }

  // With no status-notifier host and no system tray on the display there is no icon to click, but the
  // menu is kept current; once an X system tray or a status-notifier watcher starts, the icon comes.
  // (This watcher only holds the name: AppIndicator's registration with it fails, so it falls back to
  // the X icon, as it does with a host that goes away.)
  void run_tray(bool watcher) {
    check(!shell->secondary_activate_tray() && !shell->tray_menu_texts().empty(),
          "no icon is made while nothing can show it, and the menu is ready");
    if (watcher) {
      g_bus_own_name(G_BUS_TYPE_SESSION, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr,
                     nullptr, nullptr, nullptr);
    } else {
      start_system_tray();
    }
    g_timeout_add(50, [](gpointer data) -> gboolean {
      auto* p = static_cast<Probe*>(data);
      if (p->shell->secondary_activate_tray()) {
        p->run_tray_item();
        return G_SOURCE_REMOVE;
      }
      if (++p->tray_waits < 200) return G_SOURCE_CONTINUE;
      p->check(false, "the icon is made when a system tray starts");
      p->finish();
      return G_SOURCE_REMOVE;
    }, this);
  }

  void run_tray_item() {
    const auto texts = shell->tray_menu_texts();
    const auto has = [](const std::vector<std::string>& v, std::string_view t) {
      return std::find(v.begin(), v.end(), t) != v.end();
    };
    check(!texts.empty() && texts.front() == "Open Vorbellix" && texts.back() == "Quit Vorbellix" &&
              has(texts, "Show dictation pill") && has(texts, "Take meeting notes") &&
              has(texts, "Hide the pill for 15 minutes"),
          "the item carries the built menu", fmt::format("{}", fmt::join(texts, " | ")));
    (void)shell->hide("main");
    check(shell->activate_tray_item("Open Vorbellix") && shell->is_visible("main").value_or(false),
          "\"Open Vorbellix\" shows the main window");
    (void)shell->hide("main");
    check(shell->secondary_activate_tray() && shell->is_visible("main").value_or(false),
          "a middle click on the icon shows the main window");
    check(shell->activate_tray_item("Hide the pill for 15 minutes") && !shell->is_visible("hud").value_or(true) &&
              has(shell->tray_menu_texts(), "Show the pill again") &&
              !has(shell->tray_menu_texts(), "Hide the pill for an hour"),
          "a snooze hides the bar and the menu offers to show it again");
    check(shell->activate_tray_item("Show the pill again") && has(shell->tray_menu_texts(), "Show dictation pill"),
          "waking puts the full menu back");
    tray::show_recording(*shell, true);
    check(shell->tray_label() == "\u25CF", "the recording mark shows beside the icon", shell->tray_label());
    tray::show_recording(*shell, false);
    check(shell->tray_label().empty(), "the mark goes when the meeting ends", shell->tray_label());
    reminder_card([this] { finish(); });
  }

  // A meeting reminder opens the card on the bar with the title as text; its close button lowers
  // the back end's card flag.
  // The bar's page may not listen yet when the first reminder goes out (it loads beside the main window):
  // the reminder is sent again, up to `tries` times, until the card shows.
  void reminder_card(std::function<void()> next, int tries = 40) {
    core::json::OrderedJson event = core::json::OrderedJson::object();
    event["id"] = "ev1@1";
    event["title"] = "<b>Weekly</b> sync";
    event["conference_url"] = "https://meet.google.com/abc-defg-hij";
    app::app_state(*shell).bar.card_open.store(true);
    shell->deliver_event("meeting://reminder", core::json::OrderedJson{{"event", event}, {"starts_in_s", 290}},
                         [this, next, tries](std::vector<std::pair<std::string, bool>>) {
      const std::string script = R"js(
        const view = document.querySelector('.hud-view');
        if (!view) return {card: false};
        for (let i = 0; i < 20 && !view.classList.contains('has-card'); i++) await new Promise((ok) => setTimeout(ok, 25));
        const shown = {card: view.classList.contains('has-card'), title: view.querySelector('.card-title').textContent,
                       when: view.querySelector('.card-when').textContent, join: !view.querySelector('.card-join').hidden,
                       markup: view.querySelector('.card-title').children.length};
        if (shown.card) view.querySelector('.card-close').click();
        return shown;
)js";
      shell->call_script("hud", script, [this, next, tries](core::Result<std::string> r) {
        Json got;
        try {
          if (r) got = Json::parse(*r);
        } catch (const Json::exception&) {
        }
        if (tries > 1 && !(got.is_object() && got.value("card", false))) return reminder_card(next, tries - 1);
        check(got == Json{{"card", true}, {"title", "<b>Weekly</b> sync"}, {"when", "in 5 min"}, {"join", true}, {"markup", 0}},
              "a reminder opens the card on the bar", r ? *r : r.error().message());
        wait_for_card_closed(std::move(next), 200);
      });
    });
  }

  void wait_for_card_closed(std::function<void()> next, int tries) {
    if (!app::app_state(*shell).bar.card_open.load() || tries == 0) {
      check(!app::app_state(*shell).bar.card_open.load(), "closing the card lowers the card on the back end");
      next();
      return;
    }
    auto* pending = new std::pair<Probe*, std::function<void()>>(this, [this, next, tries] {
      wait_for_card_closed(next, tries - 1);
    });
    g_timeout_add(
        25,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<std::pair<Probe*, std::function<void()>>*>(data);
          p->second();
          delete p;
          return G_SOURCE_REMOVE;
        },
        pending);
  }

  // XTest moves the real pointer over the idle bar: the cursor watcher's main-thread probe finds it
  // there and the bar's page gets "hud://cursor"; moved away, the bar hears that it left.
  void run_cursor() {
    Display* display = XOpenDisplay(nullptr);
    const auto panel = platform::plugins::panel_by_label(*shell, "hud");
    const auto frame = panel ? panel->frame() : core::Result<platform::ScreenRect>(core::fail("no hud panel"));
    const auto screens = shell->screens();
    if (!display || !frame || screens.empty()) {
      check(false, "the bar and the display are there", frame ? "no display" : frame.error().message());
      if (display) XCloseDisplay(display);
      finish();
      return;
    }
    const double top = screens.front().frame.y + screens.front().frame.height;
    const auto move = [display](double x, double y) {
      XTestFakeMotionEvent(display, -1, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)), CurrentTime);
      XFlush(display);
    };
    move(frame->x + frame->width / 2, top - (frame->y + frame->height / 2));
    const std::string over = R"js(
      for (let i = 0; i < 200 && !document.querySelector('.hud-view'); i++) await new Promise((ok) => setTimeout(ok, 25));
      const view = document.querySelector('.hud-view');
      if (!view) return {cursor: false, why: 'the bar page has no view'};
      for (let i = 0; i < 200 && !view.classList.contains('has-cursor'); i++) await new Promise((ok) => setTimeout(ok, 25));
      return {cursor: view.classList.contains('has-cursor'), x: parseFloat(view.style.getPropertyValue('--cursor-x')),
              y: parseFloat(view.style.getPropertyValue('--cursor-y')), width: view.clientWidth, height: view.clientHeight};
)js";
    shell->call_script("hud", over, [this, display, move](core::Result<std::string> r) {
      Json got;
      try {
        if (r) got = Json::parse(*r);
      } catch (const Json::exception&) {
      }
      const bool inside = got.is_object() && got.value("cursor", false) && got["x"].is_number() && got["y"].is_number() &&
                          got["x"].get<double>() >= -3 && got["y"].get<double>() >= -3 &&
                          got["x"].get<double>() <= got["width"].get<double>() + 3 &&
                          got["y"].get<double>() <= got["height"].get<double>() + 3;
      check(inside, "the pointer over the real bar reaches its page as hud://cursor", r ? *r : r.error().message());
      // The watcher sends the position before it notes the hover, so the page may see it first.
      wait_until([this] { return log.contains(core::log::Level::Info, "bar hover: entered"); }, 10,
                 [this, display, move](bool entered) {
        check(entered, "the watcher tells the bar the pointer came in");
        move(1300, 300);
        const std::string away = R"js(
          const view = document.querySelector('.hud-view');
          for (let i = 0; i < 200 && view.classList.contains('has-cursor'); i++) await new Promise((ok) => setTimeout(ok, 25));
          return !view.classList.contains('has-cursor');
)js";
        shell->call_script("hud", away, [this, display](core::Result<std::string> gone) {
          check(gone && *gone == "true", "moved away, the bar drops the glow", gone ? *gone : gone.error().message());
          wait_until([this] { return log.contains(core::log::Level::Info, "bar hover: left"); }, 10,
                     [this, display](bool left) {
            check(left, "the watcher tells the bar the pointer left");
            XCloseDisplay(display);
            finish();
          });
        });
      });
    });
  }

  void run_signal() {
    (void)app::install_quit_signals(*shell);
    ::kill(::getpid(), SIGTERM);
  }

  void run_bench() {
    // Let the web processes settle before reading memory.
    g_timeout_add_seconds(
        5,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Probe*>(data);
          Json rss = Json::object(), pss = Json::object();
          long rss_total = 0, pss_total = 0;
          for (const auto& [name, kib] : tree_memory()) {
            rss[name] = kib.first;
            pss[name] = kib.second;
            rss_total += kib.first;
            pss_total += kib.second;
          }
          rss["total"] = rss_total;
          pss["total"] = pss_total;
          std::printf("%s\n",
                      Json{{"first_paint_ms", p->first_paint_ms}, {"idle_rss_kib", rss}, {"idle_pss_kib", pss}}.dump().c_str());
          std::fflush(stdout);
          p->finish();
          return G_SOURCE_REMOVE;
        },
        this);
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 ||
      ((std::string(argv[1]) == "smoke" || std::string(argv[1]) == "selection" || std::string(argv[1]) == "links") &&
       argc < 3)) {
    std::fprintf(stderr,
                 "usage: vx_shell_probe smoke <png> | selection <target> | tray | tray-watcher | cursor | playback | links <vorbellix> | "
                 "account | feedback | print | signal | calls | bench\n");
    return 2;
  }
  // As the application's own main does, before any thread starts.
  platform::linux_impl::set_web_process_engine_options();
  auto probe = std::make_shared<Probe>();
  probe->mode = argv[1];
  // Playback gets a sound server of its own with a null output, which plays at the real pace: without one
  // the media framework looks for an output device the display machine may not have, and a recording can
  // stall there. The web process the shell starts inherits the address.
  std::unique_ptr<vorbellix::testing::PrivatePulse> pulse;
  if (probe->mode == "playback") {
    pulse = std::make_unique<vorbellix::testing::PrivatePulse>(
        [](const std::filesystem::path&) { return std::vector<std::string>{"module-null-sink sink_name=vx_speakers"}; },
        std::vector<std::string>{}, 170);
    if (pulse->ready()) {
      pulse->pactl({"set-default-sink", "vx_speakers"});
      ::setenv("PULSE_SERVER", pulse->server().c_str(), 1);
    } else {
      std::printf("smoke: note: no private sound server could start; playing to whatever output there is\n");
    }
  }
  if (argc > 2) (probe->mode == "selection" ? probe->target_program : probe->mode == "links" ? probe->launcher_program : probe->png) = argv[2];

  // What main installs after its data-folder steps. The scenes that sign in to the fake account
  // service keep the session in memory, never in the desktop's keyring.
  const bool fake_account = probe->mode == "account" || probe->mode == "feedback";
  auto account_runtime = std::make_shared<account::Runtime>(
      account::profiles::resolve_running_profile(),
      fake_account ? std::shared_ptr<secrets::SecretStore>(std::make_shared<secrets::MemoryStore>())
                   : std::make_shared<secrets::SecretServiceStore>());
  platform::linux_impl::GtkShellBuilder builder({});
  app::configure_shell(builder, {"vx_shell_probe"},
                       app::ShellServices{std::make_shared<platform::headless::RecordingUrlOpener>(),
                                          std::make_shared<platform::headless::ScriptedFileDialogs>(), [] {
                                            std::fprintf(stderr, "another instance runs\n");
                                            std::exit(3);
                                          },
                                          {}, platform::linux_x11::make_linux_desktop, {}, probe->launcher_program, {},
                                          account_runtime});
  auto built = builder.build_gtk(assets::shell_config(app::make_context()));
  if (!built) {
    std::fprintf(stderr, "the shell was not built: %s\n", built.error().message().c_str());
    return 1;
  }
  probe->shell = *built;
  app::keep_launch_secret_store(*probe->shell, account_runtime->secrets);
  probe->shell->after_setup([probe] {
    probe->watch_first_paint();
    g_timeout_add(
        50,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Probe*>(data);
          if (p->checking || !p->all_loaded()) return G_SOURCE_CONTINUE;
          p->checking = true;
          if (p->mode == "bench") p->run_bench();
          else if (p->mode == "calls") p->run_calls();
          else if (p->mode == "events") p->run_events();
          else if (p->mode == "selection") p->run_selection(p->target_program);
          else if (p->mode == "signal") p->run_signal();
          else if (p->mode == "tray" || p->mode == "tray-watcher") p->run_tray(p->mode == "tray-watcher");
          else if (p->mode == "cursor") p->run_cursor();
          else if (p->mode == "playback") p->run_playback();
          else if (p->mode == "links") p->run_links();
          else if (p->mode == "account") p->run_account();
          else if (p->mode == "feedback") p->run_feedback();
          else if (p->mode == "print") p->run_print();
          else p->run_smoke();
          return G_SOURCE_REMOVE;
        },
        probe.get());
    g_timeout_add_seconds(
        90,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Probe*>(data);
          p->check(false, "everything came up within 90 s",
                   fmt::format("loaded: main {} hud {} scratchpad {}, painted {}", p->shell->page_loaded("main"),
                               p->shell->page_loaded("hud"), p->shell->page_loaded("scratchpad"), p->first_paint_ms >= 0));
          p->finish();
          return G_SOURCE_REMOVE;
        },
        probe.get());
  });
  const int code = probe->shell->run(app::on_run_event);
  if (probe->mode == "smoke" || probe->mode == "selection" || probe->mode == "tray" || probe->mode == "tray-watcher" ||
      probe->mode == "cursor" ||
      probe->mode == "playback" || probe->mode == "links" || probe->mode == "account" ||
      probe->mode == "feedback") {
    probe->check(code == 0, "the shell quits with the requested code", std::to_string(code));
    std::printf("%d passed, %d failed\n", probe->passed, probe->failed);
  }
  if (probe->mode == "signal") {
    probe->check(code == 0, "SIGTERM quits through the exit request with code 0", std::to_string(code));
    probe->check(probe->log.contains(core::log::Level::Info, "a termination signal arrived: quitting"),
                 "the signal reached the main loop");
    std::printf("%d passed, %d failed\n", probe->passed, probe->failed);
  }
  pulse.reset();
  std::fflush(stdout);
  // Web processes and GTK keep running threads; end without static destructors under them.
  _exit(probe->failed == 0 ? 0 : 1);
}
