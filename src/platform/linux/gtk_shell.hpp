#pragma once
// The desktop shell on Linux: GTK 3 windows with one WebKitGTK web view each (all of them in one
// web process), the program's pages served under the app scheme, page calls through the ipc
// scheme, events delivered to every web view's page as the answers to a request that the bridge
// script injected at document start keeps open there, and the menu-bar item as an AppIndicator.
//
// Every GTK and WebKit call runs on the main thread; operations called from other threads are
// carried there (and wait at most five seconds, as on_main does).
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_build.hpp"

namespace vorbellix::platform::linux_impl {

// The script the shell puts into every page at document start, before the page's own scripts:
// globalThis.__VORBELLIX_SHELL__ = {label, deliver(name, payload)}, where deliver hands an event to
// the page bridge's dispatch and answers whether the page had one. It also keeps one request open on
// the ipc scheme, which the shell answers with the window's events; each is handed to deliver in turn.
std::string bridge_script(std::string_view label);

// The events the shell holds for a page that has not asked for them, at most (in number and in
// bytes); past either, the page is taken to have stopped asking and they are dropped.
inline constexpr std::size_t kEventsHeldPerPage = 4096;
inline constexpr std::size_t kEventBytesHeldPerPage = 8u << 20;

// The script the shell puts into every page at document start in a world of its own: WebKitGTK's
// media player plays no address of a program-registered scheme (`schemes`, such as "sorec"), so a
// media element given one has its source fetched from the scheme there and plays it from a blob:
// address instead (the page's policy must admit blob: media). The world's own requests are not
// held to the page's connect-src; the element's load is held to its media-src.
std::string media_script(const std::vector<std::string>& schemes);
inline constexpr std::string_view kMediaWorld = "vorbellix-shell";

// Puts the JavaScript engine options of the web process into this process's environment, from which
// the web process reads them when the shell starts it: the pages are a few panels of forms and lists,
// for which the engine's first compiler tier is plenty, so the optimising tiers (their compilers' code
// and data), the concurrent compiler threads and the parallel collector's helpers stay out of memory
// (about 3.5 MiB at idle). An option the user has set already is left as it is. Call it before any
// thread starts. Programs the application starts get environment_for_programs() instead, which
// leaves them out (the environment is not changed again once threads run: getenv is not safe
// against a concurrent unsetenv).
void set_web_process_engine_options();

// This process's environment without the engine options set_web_process_engine_options added, for
// the programs the application starts (a browser built on the same engine would read them too);
// null-terminated, its pointers into the environment.
std::vector<char*> environment_for_programs();

class GtkShell;

class GtkShellBuilder final : public ShellBuilder {
 public:
  explicit GtkShellBuilder(std::vector<std::string> launch_args) : args_(std::move(launch_args)) {}
  // Starts the plugins (the single-instance plugin may end the process here), then opens the display.
  [[nodiscard]] core::Result<std::shared_ptr<Shell>> build(ShellConfig config) override;
  [[nodiscard]] core::Result<std::shared_ptr<GtkShell>> build_gtk(ShellConfig config);

 private:
  std::vector<std::string> args_;
};

class GtkShell final : public Shell {
 public:
  struct Impl;
  GtkShell(ShellConfig config, ShellRegistrations regs, std::vector<std::string> launch_args);
  ~GtkShell() override;

  const ShellConfig& config() const override;
  const std::vector<std::unique_ptr<Plugin>>& plugins() const override;
  const std::vector<std::string>& launch_args() const override;

  std::vector<std::string> window_labels() const override;
  bool has_window(std::string_view label) const override;
  [[nodiscard]] core::Result<bool> is_visible(std::string_view label) override;
  [[nodiscard]] core::Result<bool> is_focused(std::string_view label) override;
  [[nodiscard]] core::Status show(std::string_view label) override;
  [[nodiscard]] core::Status hide(std::string_view label) override;
  [[nodiscard]] core::Status unminimize(std::string_view label) override;
  [[nodiscard]] core::Status set_focus(std::string_view label) override;
  [[nodiscard]] core::Result<std::optional<WorkArea>> current_monitor(std::string_view label) override;
  [[nodiscard]] core::Result<std::optional<WorkArea>> primary_monitor() override;
  [[nodiscard]] core::Status set_size(std::string_view label, double width, double height) override;
  [[nodiscard]] core::Status set_position(std::string_view label, double x, double y) override;
  std::vector<Screen> screens() override;
  std::optional<ScreenPoint> mouse_location() override;
  [[nodiscard]] core::Status center(std::string_view label) override;
  [[nodiscard]] core::Status set_content_protection(std::string_view label, bool enabled) override;
  [[nodiscard]] core::Status set_activation_policy(ActivationPolicy policy) override;
  [[nodiscard]] core::Status activate() override;
  [[nodiscard]] core::Status apply_material(std::string_view label, std::string_view material) override;
  [[nodiscard]] core::Result<std::shared_ptr<Panel>> make_panel(const PanelSpec& spec) override;

  void emit(std::string_view event, const core::json::OrderedJson& payload) override;
  void listen(std::string event, Listener listener) override;

  [[nodiscard]] core::Status install_tray(TrayItem item) override;
  [[nodiscard]] core::Status set_tray_menu(const std::string& id, Menu menu) override;
  bool has_tray(std::string_view id) const override;
  [[nodiscard]] core::Status set_tray_title(const std::string& id, std::string title) override;

  void request_exit(std::int32_t code) override;
  int run(RunEventHandler handler) override;

  // --- for smoke tests and benchmarks; main thread only ---
  // Runs the body of an async JavaScript function in the window's page; the answer as JSON text.
  void call_script(std::string_view label, std::string body, std::function<void(core::Result<std::string>)> done);
  // Delivers the event to every web view; `done` gets, per label, whether the page took it (false at
  // once for a window whose page does not ask for events).
  void deliver_event(std::string_view event, const core::json::OrderedJson& payload,
                     std::function<void(std::vector<std::pair<std::string, bool>>)> done);
  // Whether the window's page has finished loading.
  bool page_loaded(std::string_view label) const;
  // Writes what the window's web view shows as a PNG file.
  void snapshot_png(std::string_view label, std::string path, std::function<void(core::Status)> done);
  void print_to_pdf(std::string_view label, std::string path, double margin_pt, std::function<void(bool)> done) override;
  // Called on the main thread right after the set-up hook returned.
  void after_setup(std::function<void()> fn);
  // Whether the window is mapped, as the window system sees it.
  bool mapped(std::string_view label) const;
  // The opacity of the background the window's web view paints under its page (0 clear, 1 opaque).
  std::optional<double> page_background_alpha(std::string_view label) const;
  // The menu-bar item's menu as GTK holds it: one line per item, "—" for a separator and " (off)"
  // after a disabled item's text.
  std::vector<std::string> tray_menu_texts() const;
  // Activates the first menu item of this text; false when there is none.
  bool activate_tray_item(std::string_view text);
  // Activates what the icon's secondary activation (a middle click) activates; false when nothing.
  bool secondary_activate_tray();
  // The text beside the icon.
  std::string tray_label() const;

 protected:
  const CommandHandler& command_handler() const override;
  [[nodiscard]] CommandReply window_operation(std::string_view operation, const CommandCall& call) override;

 private:
  friend class GtkShellBuilder;
  [[nodiscard]] core::Status open_display();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorbellix::platform::linux_impl
