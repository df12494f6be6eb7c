// The GTK shell's life: building (plugins first, then the display and the schemes), the loop with
// its windows, and the exit with its run events.
#include "platform/linux/gtk_shell.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/linux/gtk_paint_buffers.hpp"
#include "platform/linux/internal/gtk_shell_impl.hpp"
#include "core/idle_memory.hpp"
#include "core/try.hpp"

extern char** environ;

namespace vorbellix::platform::linux_impl {

namespace {

// Seconds from the start of the loop until the start-up's freed heap is given back.
constexpr guint kStartupTrimSeconds = 5;

// The engine options (JavaScriptCore reads JSC_<name> from its environment) and their values.
// The pages are panels and lists whose script runs in short bursts: the interpreter runs them no slower to
// the eye (first paint is the same), and no compiler tier, its threads or its code memory are set up.
constexpr std::array<std::pair<const char*, const char*>, 2> kWebEngineOptions{{
    {"JSC_useJIT", "false"},          // the interpreter only
    {"JSC_numberOfGCMarkers", "1"},   // the collector marks on its own thread
}};

// The options set_web_process_engine_options put there (and not the user). Written once, before any
// thread starts; only read after that.
std::vector<std::string>& engine_options_set() {
  static std::vector<std::string> set;
  return set;
}

}  // namespace

void set_web_process_engine_options() {
  for (const auto& [name, value] : kWebEngineOptions) {
    if (std::getenv(name)) continue;
    ::setenv(name, value, 0);
    engine_options_set().emplace_back(name);
  }
}

std::vector<char*> environment_for_programs() {
  std::vector<char*> out;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    const bool ours = std::any_of(engine_options_set().begin(), engine_options_set().end(), [&](const std::string& name) {
      return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    });
    if (!ours) out.push_back(*e);
  }
  out.push_back(nullptr);
  return out;
}

GtkShell::GtkShell(ShellConfig config, ShellRegistrations regs, std::vector<std::string> launch_args)
    : impl_(std::make_unique<Impl>()) {
  impl_->self = this;
  impl_->config = std::move(config);
  impl_->regs = std::move(regs);
  impl_->args = std::move(launch_args);
}

GtkShell::~GtkShell() { teardown(); }

const ShellConfig& GtkShell::config() const { return impl_->config; }
const std::vector<std::unique_ptr<Plugin>>& GtkShell::plugins() const { return impl_->regs.plugins; }
const std::vector<std::string>& GtkShell::launch_args() const { return impl_->args; }
const CommandHandler& GtkShell::command_handler() const { return impl_->regs.invoke; }

core::Status GtkShell::open_display() {
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display)
      return core::fail("cannot open display: DISPLAY is not set; start Vorbellix from a desktop session "
                        "(or set DISPLAY to a running X server)");
    return core::fail(fmt::format("cannot open display: {}: no X server there would take this program; check that "
                                  "it runs and that this user may use it",
                                  display));
  }
  WebKitWebContext* context = webkit_web_context_get_default();
  // The pages come from the app's own schemes and never navigate: no memory cache of earlier pages
  // or fetched resources is worth keeping.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  impl_->register_schemes(context);
  return {};
}

void GtkShell::Impl::exit_request(std::optional<std::int32_t> code) {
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

void GtkShell::request_exit(std::int32_t code) {
  if (auto* loop = core::MainLoop::get()) {
    loop->post([this, code] { impl_->exit_request(code); });
  }
}

void GtkShell::after_setup(std::function<void()> fn) { impl_->after_setup.push_back(std::move(fn)); }

int GtkShell::run(RunEventHandler handler) {
  auto& loop = core::MainLoop::init();
  impl_->run_handler = std::move(handler);
  std::string scripts;
  for (const auto& p : impl_->regs.plugins)
    for (const auto& s : p->init_scripts()) scripts += s + "\n";
  WebKitWebView* first = nullptr;
  for (const auto& spec : impl_->config.windows) {
    impl_->create_window(spec, scripts, first);
    if (!first) first = impl_->windows.back()->view;
    release_paint_buffers_when_quiet(impl_->windows.back()->window);
  }
  for (const auto& p : impl_->regs.plugins) p->ready(*this);
  if (impl_->regs.setup) impl_->regs.setup(*this);
  for (auto& fn : std::exchange(impl_->after_setup, {})) fn();
  // The start-up (settings, stores, the pages' first calls) frees much of what it allocated, in pages
  // the heap keeps for later, and fills caches; an idle application would hold them for good. Once the
  // windows are up, the caches shrink and the wholly free pages go back to the system.
  g_timeout_add_seconds(kStartupTrimSeconds, [](gpointer) -> gboolean {
    core::idle_memory::release();
    return G_SOURCE_REMOVE;
  }, nullptr);
  if (!impl_->exit_code) loop.run();
  return impl_->exit_code.value_or(0);
}

core::Result<std::shared_ptr<GtkShell>> GtkShellBuilder::build_gtk(ShellConfig config) {
  auto shell = std::make_shared<GtkShell>(std::move(config), std::move(regs_), args_);
  regs_ = {};
  for (const auto& p : shell->plugins()) {
    if (auto ok = p->start(*shell); !ok) return core::fail(fmt::format("plugin {}: {}", p->name(), ok.error().message()));
  }
  VX_TRY(shell->open_display());
  return shell;
}

core::Result<std::shared_ptr<Shell>> GtkShellBuilder::build(ShellConfig config) {
  auto s = VX_TRY(build_gtk(std::move(config)));
  return std::shared_ptr<Shell>(std::move(s));
}

}  // namespace vorbellix::platform::linux_impl
