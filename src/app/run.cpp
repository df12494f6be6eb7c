#include "app/run.hpp"

#include "platform/linux/eds_calendar.hpp"

#include <errno.h>
#include <glib-unix.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "app/run_events.hpp"
#include "app/internal/second_launch.hpp"
#include "app/internal/setup.hpp"
#include "app/internal/commands.hpp"
#include "app/internal/insertion.hpp"
#include "app/internal/meeting_services.hpp"
#include "app/state.hpp"
#include "assets/shell_config.hpp"
#include "commands/dispatcher.hpp"
#include "commands/recording.hpp"
#include "commands/window_events.hpp"
#include "core/idle_memory.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "platform/linux/gtk_file_dialogs.hpp"
#include "platform/linux/gtk_shell.hpp"
#include "platform/linux/pulse_audio.hpp"
#include "platform/linux/x11_desktop.hpp"
#include "platform/plugins/autostart.hpp"
#include "platform/plugins/deep_link.hpp"
#include "platform/plugins/dialogs.hpp"
#include "platform/plugins/kv_store.hpp"
#include "platform/plugins/log_file.hpp"
#include "platform/plugins/opener.hpp"
#include "platform/plugins/panels.hpp"
#include "platform/plugins/single_instance.hpp"
#include "platform/plugins/updater.hpp"

namespace vorbellix::app {

namespace {

constexpr std::size_t kContextStack = 8'388'608;

// The start cannot go on: the message, exit code 1 and no core dump. Threads of the plugins may run
// already, so no static destructor runs under them.
[[noreturn]] void stop(const std::string& message) {
  std::fprintf(stderr, "vorbellix: %s\n", message.c_str());
  std::fflush(nullptr);
  _exit(1);
}

struct ContextJob {
  std::optional<core::Result<assets::AppContext>> result;
  std::optional<std::string> panic;
};

gboolean on_quit_signal(gpointer data) {
  auto* ref = static_cast<platform::ShellRef*>(data);
  core::log::info("vorbellix_lib", "a termination signal arrived: quitting");
  if (const auto use = ref->lock()) use->request_exit(0);
  return G_SOURCE_CONTINUE;
}

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->result = assets::generate_context(std::make_shared<const assets::AssetProvider>());
  } catch (const std::exception& e) {
    job->panic = e.what();
  } catch (...) {
    job->panic = "unknown error";
  }
  return nullptr;
}

// The command-line program beside this one takes a link to a running instance without loading the
// desktop shell; this program does the same, only slower, when it stands alone.
std::filesystem::path link_program() {
  auto exe = core::paths::executable_path();
  if (!exe) return {};
  const auto launcher = exe->parent_path() / "vorbellix";
  std::error_code ec;
  if (*exe != launcher && std::filesystem::is_regular_file(launcher, ec) && ::access(launcher.c_str(), X_OK) == 0)
    return launcher;
  return *exe;
}

// Once the start-up is over (core/idle_memory.hpp), the history and meeting databases give back the pages
// their first reads cached. A database busy at that moment keeps its cache: this never waits for it.
void release_idle_caches(platform::Shell& app) {
  core::idle_memory::on_release([shell = &app] {
    auto state = try_app_state(*shell);
    if (!state) return;
    if (auto g = state->history.try_lock_ignoring_poison(); g && **g) (**g)->conn.release_cache();
    if (auto g = state->meetings.db.try_lock_ignoring_poison(); g && **g) (**g)->conn.release_cache();
  });
}

}  // namespace

void configure_shell(platform::ShellBuilder& builder, const std::vector<std::string>& argv, ShellServices services) {
  using namespace platform::plugins;
  const std::vector<std::string> launch_args(argv.empty() ? argv.begin() : argv.begin() + 1, argv.end());
  builder.register_uri_scheme(std::string(commands::kRecordingScheme),
                              [](platform::Shell& app, const platform::UriRequest& request) {
                                auto state = try_app_state(app);
                                return commands::serve_recording(state ? &state->history : nullptr, request);
                              });
  builder.plugin(std::make_unique<OpenerPlugin>(services.url_opener))
      .plugin(std::make_unique<AutostartPlugin>())
      .plugin(std::make_unique<SingleInstancePlugin>(argv, on_second_instance, services.end_process))
      .plugin(std::make_unique<DeepLinkPlugin>(launch_args, services.link_program))
      .plugin(std::make_unique<PanelPlugin>())
      .plugin(std::make_unique<StorePlugin>())
      .plugin(std::make_unique<DialogPlugin>(services.file_dialogs))
      .plugin(std::make_unique<UpdaterPlugin>())
      .plugin(std::make_unique<LogPlugin>());
  builder.setup([dictation = services.dictation, desktop = services.desktop, sound_output = services.sound_output,
                 desktop_calendars = services.desktop_calendars, account = services.account](platform::Shell& app) {
    setup_app_with_output(app, account, sound_output, default_setup_steps(), desktop_calendars);
    install_dictation_services(app, dictation);
    if (!desktop) return;
    if (auto made = desktop()) {
      install_desktop(app_state(app), std::move(*made));
    } else {
      core::log::error("vorbellix_lib", "text insertion stays headless: {}", made.error().message());
    }
  })
      .invoke_handler(commands::command_handler(make_dispatcher()))
      .on_window_event(commands::on_main_window_event);
}

std::vector<unsigned> install_quit_signals(platform::Shell& app) {
  std::vector<unsigned> sources;
  for (const int signo : {SIGTERM, SIGINT}) {
    sources.push_back(g_unix_signal_add_full(
        G_PRIORITY_DEFAULT, signo, on_quit_signal, new platform::ShellRef(app.ref()),
        [](gpointer data) { delete static_cast<platform::ShellRef*>(data); }));
  }
  return sources;
}

void remove_quit_signals(const std::vector<unsigned>& sources) {
  for (const unsigned id : sources) g_source_remove(id);
}

assets::AppContext make_context() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, build_context, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) stop("unable to create thread with 8MiB stack");
  pthread_join(thread, nullptr);
  if (job.panic) stop("the generated context panicked during creation: " + *job.panic);
  if (!job.result || !*job.result)
    stop("the generated context panicked during creation: " + (job.result ? job.result->error().message() : std::string()));
  return **std::move(job.result);
}

int run_application(const std::vector<std::string>& args, launcher::startup::Handoff handoff,
                    std::shared_ptr<account::Runtime> account) {
  std::vector<std::string> argv{program_invocation_name};
  argv.insert(argv.end(), args.begin(), args.end());
  platform::linux_impl::GtkShellBuilder builder(args);
  configure_shell(builder, argv,
                  ShellServices{std::make_shared<platform::linux_impl::XdgUrlOpener>(),
                                std::make_shared<platform::linux_impl::GtkFileDialogs>(), {},
                                DictationDevices{std::make_shared<platform::linux_audio::PulseAudioInput>(),
                                                 std::make_shared<platform::linux_audio::PulseOutputVolume>()},
                                platform::linux_x11::make_linux_desktop,
                                std::make_shared<platform::linux_audio::PulseAudioOutput>(), link_program(),
                                platform::linux_impl::eds_calendar(), account});
  auto shell = builder.build(assets::shell_config(make_context()));
  if (!shell) stop("error while building Vorbellix: " + shell.error().message());
  (*shell)->state().manage(std::make_shared<launcher::startup::Handoff>(std::move(handoff)));
  keep_launch_secret_store(**shell, account->secrets);
  release_idle_caches(**shell);
  (void)install_quit_signals(**shell);
  const int code = (*shell)->run(on_run_event);
  const auto program = core::paths::executable_path();
  leave_process(code, program ? *program : std::filesystem::path(program_invocation_name), argv);
}

void leave_process(int code, const std::filesystem::path& program, const std::vector<std::string>& argv) {
  // The application's own workers were joined by the exit clean-up, but GTK and WebKitGTK (with
  // GLib's D-Bus worker under them) keep threads of their own that nothing can join; the process
  // ends here so that no static destructor runs under them. A restart replaces the process image
  // for the same reason: its files and sockets are opened close-on-exec, and the instance lock
  // goes with them, so the new start takes it afresh.
  std::fflush(nullptr);
  if (code != platform::kRestartCode) _exit(code);
  std::vector<std::string> args = argv;
  if (args.empty()) args.push_back(program.string());
  std::vector<char*> raw;
  for (auto& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  ::execv(program.c_str(), raw.data());
  const int e = errno;
  std::fprintf(stderr, "vorbellix: could not start %s again: %s\n", program.c_str(), std::strerror(e));
  std::fflush(nullptr);
  _exit(1);
}

}  // namespace vorbellix::app
