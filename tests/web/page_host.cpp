// The back end of the page tests: the headless shell built as the program builds its desktop one
// (plugins, set-up step, the command dispatcher, window events), with its settings and stores in
// a temporary home, served over HTTP on 127.0.0.1 so that pages in a browser reach it through
// the same calls they make in the shell.
//
//   POST /ipc/<window>/<command>   a page call; body: the JSON arguments. 200 with the JSON answer,
//                                  400 with the message string, as the shell's ipc scheme answers.
//   GET  /events?from=N            the events sent to the web views from the Nth on, as
//                                  [{"event", "payload"}] with the payload as the pages get it; waits
//                                  for one when there is none yet.
//   POST /drive/emit               {"event", "payload"}: sent through the shell as the back end sends.
//   POST /drive/sent               {"count"}: how many events have been sent to the web views so far.
//   POST /drive/history            {"rows": [...]}: dictation rows written by the history store (a
//                                  row's "audio" text, with its "audio_format", is kept as its recording).
//   POST /drive/dialogs            {"open": [paths]} and/or {"save": path or null}: the answer of the
//                                  next open or save dialog a command shows (an unscripted one is
//                                  cancelled).
//   GET  /drive/window?label=L     the window's {visible, width, height} as the shell holds it (a
//                                  panel's size is its frame's).
//   GET  /drive/home               the temporary home folder.
//   POST /drive/account            {"routes": [{"method", "path", "replies": [{"status", "json" | "text"}]}],
//                                  "user", "device_id", "profiles", "active"}: a fake account service
//                                  on 127.0.0.1 answering the routes becomes the settings' service, the
//                                  user is signed in with a session in an in-memory secret store, and
//                                  the profiles (with their folders) are written to profiles.json.
//   GET  /drive/account-requests   what reached the fake account service: [{"method", "path", "body"}].
//   POST /drive/llm                {"routes": [...]} as for the account: a fake language-model service on
//                                  127.0.0.1 becomes every provider's address (the OpenAI-compatible ones
//                                  under "/<provider id>/v1", Anthropic under "/anthropic/v1", Ollama's own
//                                  interface under "/ollama/api").
//   GET  /drive/llm-requests       what reached it: [{"method", "path", "body"}].
//
// Model downloads reach a closed port on 127.0.0.1, so a download fails as it does offline.
//
// The first line on standard output is "page-host <port>". The host quits when its standard input
// closes or on SIGTERM, through the application's exit clean-up.
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <future>
#include <iostream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "account/profiles.hpp"
#include "account/runtime.hpp"
#include "app/run.hpp"
#include "app/run_events.hpp"
#include "app/state.hpp"
#include "assets/shell_config.hpp"
#include "core/json.hpp"
#include "core/main_loop.hpp"
#include "core/paths.hpp"
#include "core/rfc3339.hpp"
#include "fakes/fake_account_service.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "history/dictation.hpp"
#include "models/download.hpp"
#include "platform/headless/shell.hpp"
#include "platform/plugins/panels.hpp"
#include "secrets/store.hpp"

namespace {

using namespace vorbellix;
using core::json::Json;
using namespace std::chrono_literals;

// Events wait here for the long polls that read them.
struct EventBoard {
  std::mutex m;
  std::condition_variable cv;
  bool closing = false;
};

std::string page_of(std::string_view window) {
  if (window == "hud") return "hud.html";
  if (window == "scratchpad") return "scratchpad.html";
  return "index.html";
}

void cors(httplib::Response& res) {
  res.set_header("Access-Control-Allow-Origin", "*");
  res.set_header("Access-Control-Allow-Methods", "POST, GET");
  res.set_header("Access-Control-Allow-Headers", "Content-Type");
}

void fail(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

std::optional<std::string> opt_string(const Json& row, const char* key) {
  if (!row.contains(key) || row[key].is_null()) return std::nullopt;
  return row[key].get<std::string>();
}

// One dictation row per member of `rows`; the missing values are those of a plain local dictation.
Json seed_history(app::AppState& state, const Json& rows) {
  Json ids = Json::array();
  auto g = state.history.lock();
  if (!g) throw std::runtime_error(g.error().message());
  auto& slot = **g;
  if (!slot) throw std::runtime_error("history is not open");
  for (const auto& row : rows) {
    history::DictationRow r;
    r.mode_id = opt_string(row, "mode_id");
    r.app_bundle_id = opt_string(row, "app_bundle_id");
    r.language = opt_string(row, "language");
    r.raw_text = row.value("raw_text", std::string());
    r.polished_text = opt_string(row, "polished_text");
    r.stt_provider = row.value("stt_provider", std::string("local"));
    r.stt_model = row.value("stt_model", std::string("whisper-base"));
    r.latency_ms_json = row.contains("latency_ms") ? core::json::compact(row["latency_ms"]) : "{}";
    if (row.contains("cost_usd") && row["cost_usd"].is_number()) r.cost_usd = row["cost_usd"].get<double>();
    const std::string created =
        row.value("created_at", core::rfc3339::format_utc(std::chrono::system_clock::now()));
    auto id = history::db::insert_dictation(*slot, r, created, std::nullopt);
    if (!id) throw std::runtime_error(id.error().message());
    if (row.contains("audio")) {
      const std::string audio = row.at("audio").get<std::string>();
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(audio.data());
      if (auto ok = history::db::store_dictation_audio(*slot, *id, {bytes, audio.size()}, 1000,
                                                       row.value("audio_format", std::string("wav")));
          !ok)
        throw std::runtime_error(ok.error().message());
    }
    if (row.value("injected", true)) {
      if (auto ok = history::db::mark_injected(*slot, *id); !ok) throw std::runtime_error(ok.error().message());
    }
    ids.push_back(*id);
  }
  return ids;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  // Removed before the host leaves with _exit, which runs no destructor.
  std::optional<testing::TempHome> home(std::in_place);
  // Keys and sessions stay in memory: a page test never reaches the desktop's keyring.
  auto running = account::profiles::resolve_running_profile();
  core::paths::set_profile_data_dir(running.dir);
  auto account_runtime =
      std::make_shared<account::Runtime>(std::move(running), std::make_shared<secrets::MemoryStore>());

  auto& loop = core::MainLoop::init();
  platform::headless::HeadlessShellBuilder builder(std::vector<std::string>(args.begin() + 1, args.end()));
  auto dialogs = std::make_shared<platform::headless::ScriptedFileDialogs>();
  app::configure_shell(builder, {"vorbellix"},
                       app::ShellServices{std::make_shared<platform::headless::RecordingUrlOpener>(), dialogs, [] {},
                                          {}, {}, {}, {}, {}, account_runtime});
  auto built = builder.build_headless(assets::shell_config(app::make_context()));
  if (!built) {
    std::cerr << "page host: " << built.error().message() << "\n";
    return 1;
  }
  auto shell = *built;
  app::keep_launch_secret_store(*shell, account_runtime->secrets);
  auto board = std::make_shared<EventBoard>();
  shell->run(app::on_run_event);
  // Model downloads go to a port on 127.0.0.1 where nothing listens: the computer is offline, as
  // far as the download server goes, and no page test reaches out of this machine. The
  // command-line link goes to a scratch folder, never to the machine's own.
  if (auto state = app::try_app_state(*shell)) {
    state->models.downloads = std::make_shared<models::download::Downloads>("http://127.0.0.1:9");
    std::filesystem::create_directories(home->root() / "usr-local-bin");
    *state->cli_link.lock_ignoring_poison() = home->root() / "usr-local-bin" / "vorbellix";
  }
  // The shell's listeners run for every event it sends; each wakes the waiting polls.
  const auto wake = [board](platform::Shell&, const Json&) { board->cv.notify_all(); };
  (void)wake;

  httplib::Server server;
  server.new_task_queue = [] { return new httplib::ThreadPool(48); };
  // One request a connection: a worker holding a kept-alive connection waits out its idle time
  // (seconds) before the server's stop can join it, and every test paid that when it closed its host.
  server.set_keep_alive_max_count(1);
  server.Options(".*", [](const httplib::Request&, httplib::Response& res) {
    cors(res);
    res.status = 204;
  });
  server.Post(R"(/ipc/([a-z]+)/(.+))", [&](const httplib::Request& req, httplib::Response& res) {
    cors(res);
    const std::string window = req.matches[1];
    const std::string name = httplib::detail::decode_url(req.matches[2], false);
    auto parsed = core::json::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
    if (!parsed) return fail(res, 400, "the call's arguments are not JSON");
    struct Slot {
      std::mutex m;
      std::condition_variable cv;
      std::optional<platform::PageAnswer> answer;
    };
    auto slot = std::make_shared<Slot>();
    shell->invoke_async(window, name, *std::move(parsed), platform::AnswerChannel([slot](platform::PageAnswer a) {
                          std::lock_guard<std::mutex> l(slot->m);
                          slot->answer = std::move(a);
                          slot->cv.notify_all();
                        }),
                        "app://localhost/" + page_of(window));
    std::unique_lock<std::mutex> l(slot->m);
    if (!slot->cv.wait_for(l, 120s, [&] { return slot->answer.has_value(); }))
      return fail(res, 400, "the command did not answer in time");
    if (*slot->answer) {
      res.set_content((*slot->answer)->text, "application/json");
    } else {
      fail(res, 400, slot->answer->error());
    }
  });
  server.Get("/events", [&](const httplib::Request& req, httplib::Response& res) {
    cors(res);
    const std::size_t from = req.has_param("from") ? std::stoul(req.get_param_value("from")) : 0;
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::vector<platform::headless::EmittedEvent> events = shell->events();
    {
      std::unique_lock<std::mutex> l(board->m);
      while (events.size() <= from && !board->closing && std::chrono::steady_clock::now() < deadline) {
        board->cv.wait_for(l, 50ms);
        events = shell->events();
      }
    }
    Json out = Json::array();
    for (std::size_t i = from; i < events.size(); ++i)
      out.push_back(Json{{"event", events[i].event}, {"payload", events[i].text}});
    res.set_content(core::json::compact(out), "application/json");
  });
  const auto drive = [&](const char* path, auto body) {
    server.Post(path, [&, body](const httplib::Request& req, httplib::Response& res) {
      cors(res);
      auto parsed = core::json::parse(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
      if (!parsed) return fail(res, 400, "not JSON");
      try {
        res.set_content(core::json::compact(body(*parsed)), "application/json");
      } catch (const std::exception& e) {
        fail(res, 400, e.what());
      }
    });
  };
  drive("/drive/emit", [&](const Json& in) {
    const std::size_t index = shell->events().size();
    shell->emit(in.at("event").get<std::string>(), in.contains("payload") ? in["payload"] : Json(nullptr));
    board->cv.notify_all();
    return Json{{"index", index}};
  });
  drive("/drive/sent", [&](const Json&) { return Json{{"count", shell->events().size()}}; });
  drive("/drive/history", [&](const Json& in) {
    auto state = app::try_app_state(*shell);
    if (!state) throw std::runtime_error("the application state is not registered");
    return seed_history(*state, in.at("rows"));
  });
  auto account_service = std::make_shared<testing::FakeAccountService>();
  drive("/drive/account", [&, account_service](const Json& in) {
    auto state = app::try_app_state(*shell);
    if (!state) throw std::runtime_error("the application state is not registered");
    return account_service->sign_in(*shell, *state, home->app_dir(), in);
  });
  server.Get("/drive/account-requests", [account_service](const httplib::Request&, httplib::Response& res) {
    cors(res);
    res.set_content(core::json::compact(account_service->requests()), "application/json");
  });
  std::mutex llm_m;
  std::unique_ptr<testing::FakeServer> llm_service;
  drive("/drive/llm", [&](const Json& in) {
    auto state = app::try_app_state(*shell);
    if (!state) throw std::runtime_error("the application state is not registered");
    std::lock_guard<std::mutex> l(llm_m);
    if (!llm_service) {
      llm_service = std::make_unique<testing::FakeServer>();
      auto g = state->models.llm_addresses.lock();
      if (!g) throw std::runtime_error(g.error().message());
      const auto at = [&](std::string_view path) { return llm_service->url(path); };
      (*g)->endpoints = llm::Endpoints{at("/openai/v1"), at("/groq/v1"), at("/ollama/v1"), at("/openrouter/v1"),
                                       at("/gemini/v1"), at("/anthropic/v1")};
      (*g)->ollama_base = at("/ollama/api");
    }
    testing::script_routes(*llm_service, in.value("routes", Json::array()));
    return Json{{"url", llm_service->url()}};
  });
  server.Get("/drive/llm-requests", [&](const httplib::Request&, httplib::Response& res) {
    cors(res);
    Json out = Json::array();
    std::lock_guard<std::mutex> l(llm_m);
    if (llm_service)
      for (const auto& r : llm_service->requests()) out.push_back(Json{{"method", r.method}, {"path", r.path}, {"body", r.body}});
    res.set_content(core::json::compact(out), "application/json");
  });
  drive("/drive/dialogs", [&](const Json& in) {
    if (in.contains("open")) {
      std::vector<std::filesystem::path> paths;
      for (const auto& p : in["open"]) paths.emplace_back(p.get<std::string>());
      dialogs->answer_open(std::move(paths));
    }
    if (in.contains("save")) {
      dialogs->answer_save(in["save"].is_null() ? std::nullopt
                                                : std::optional<std::filesystem::path>(in["save"].get<std::string>()));
    }
    return Json(nullptr);
  });
  server.Get("/drive/window", [&](const httplib::Request& req, httplib::Response& res) {
    cors(res);
    const std::string label = req.has_param("label") ? req.get_param_value("label") : "main";
    auto w = shell->window(label);
    if (!w) return fail(res, 404, "no such window");
    // A window made a panel is sized through the panel: its frame, read on the main thread.
    auto frame = std::make_shared<std::promise<std::optional<platform::ScreenRect>>>();
    loop.post([frame, label, ref = shell->ref()] {
      std::optional<platform::ScreenRect> r;
      if (const auto use = ref.lock()) {
        if (auto panel = platform::plugins::panel_by_label(*use, label)) {
          if (auto f = panel->frame()) r = *f;
        }
      }
      frame->set_value(r);
    });
    auto got = frame->get_future();
    if (got.wait_for(5s) == std::future_status::ready) {
      if (auto f = got.get()) {
        w->width = f->width;
        w->height = f->height;
      }
    }
    res.set_content(core::json::compact(Json{{"visible", w->visible}, {"width", w->width}, {"height", w->height}}),
                    "application/json");
  });
  server.Get("/drive/home", [&](const httplib::Request&, httplib::Response& res) {
    cors(res);
    res.set_content(core::json::compact(Json{{"home", home->root().string()}, {"app_dir", home->app_dir().string()}}),
                    "application/json");
  });

  const int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    std::cerr << "page host: no port on 127.0.0.1\n";
    return 1;
  }
  std::thread serving([&] { server.listen_after_bind(); });
  std::cout << "page-host " << port << std::endl;

  // The harness holds the other end of standard input: when it goes, so does the host.
  std::jthread watch_stdin([&loop, ref = shell->ref()](std::stop_token) {
    char buf[256];
    while (::read(STDIN_FILENO, buf, sizeof buf) > 0) {
    }
    loop.post([ref] {
      if (const auto use = ref.lock()) use->request_exit(0);
    });
  });
  const auto signals = app::install_quit_signals(*shell);
  while (!shell->exit_code()) loop.iterate(true);
  app::remove_quit_signals(signals);

  {
    std::lock_guard<std::mutex> l(board->m);
    board->closing = true;
  }
  board->cv.notify_all();
  server.stop();
  serving.join();
  watch_stdin.detach();
  const int code = *shell->exit_code();
  shell.reset();
  std::fflush(nullptr);
  home.reset();
  _exit(code);
}
