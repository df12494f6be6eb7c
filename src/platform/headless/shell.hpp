#pragma once
// The in-process shell: nothing is shown. It keeps what a real shell would show (windows with
// their visibility, size and panel form, emitted events, the menu-bar item) and a log of the
// operations asked of it, and lets tests call commands exactly as a page would.
//
// `run` creates the windows of the configuration and runs the plugins' ready step and the set-up hook,
// then returns at once; the loop is the test itself, which calls request_exit, reopen and invoke.
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/shell_build.hpp"

namespace vorbellix::platform::headless {

struct WindowRecord {
  std::string label;
  bool visible = false;
  bool minimized = false;
  bool focused = false;
  double width = 0;
  double height = 0;
  std::optional<double> x;  // top-left corner once placed
  std::optional<double> y;
  bool content_protected = false;
  std::optional<std::string> material;
  std::optional<std::string> panel_class;
};

struct EmittedEvent {
  std::string event;
  Json payload;
  std::string text;  // the payload as the pages get it: compact, members in the sent order
  std::vector<std::string> webviews;  // the web views it reached
};

class HeadlessShell final : public Shell {
 public:
  HeadlessShell(ShellConfig config, ShellRegistrations regs, std::vector<std::string> launch_args);
  ~HeadlessShell() override { teardown(); }

  const ShellConfig& config() const override { return config_; }
  const std::vector<std::unique_ptr<Plugin>>& plugins() const override { return regs_.plugins; }
  const std::vector<std::string>& launch_args() const override { return args_; }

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

  // --- what tests drive ---
  // A page in `window` calls the command, as the page bridge does.
  // It waits for the answer, also for a command that answers from a task.
  [[nodiscard]] CommandReply invoke(std::string_view window, std::string name, Json args = Json::object(),
                                    std::string url = "app://localhost/index.html");
  // The same, with the answer exactly as the page receives it.
  [[nodiscard]] PageAnswer invoke_text(std::string_view window, std::string name, Json args = Json::object(),
                                       std::string url = "app://localhost/index.html");
  // The same without waiting: the answer arrives through `answer`, now or later.
  void invoke_async(std::string_view window, std::string name, Json args, AnswerChannel answer,
                    std::string url = "app://localhost/index.html");
  // The shell's own exit request without a code (its last window closed).
  void close_last_window();
  // A click on the application's icon while it runs.
  void reopen(bool has_visible_windows);
  // The user closes a window (the window-event handlers may prevent it).
  void request_close(std::string_view label);
  void focus_window(std::string_view label);

  // --- what tests read ---
  std::optional<WindowRecord> window(std::string_view label) const;
  std::vector<EmittedEvent> events() const;
  std::vector<std::string> calls() const;  // "show main", "set_size main 1260x780", ...
  std::optional<TrayItem> tray() const;
  std::optional<ActivationPolicy> activation_policy() const;
  // Set once the exit went through and the exit event was handled.
  std::optional<int> exit_code() const;
  int exit_requests() const;

  // --- what tests arrange ---
  // The answer to current_monitor (per window) and primary_monitor; an error text makes the query fail.
  void set_current_monitor(std::string label, std::optional<WorkArea> area, std::optional<std::string> error = {});
  void set_primary_monitor(std::optional<WorkArea> area, std::optional<std::string> error = {});
  // Makes the next operations of this name fail ("make_panel", "apply_material:sidebar", "install_tray",
  // "set_tray_menu").
  void fail_operation(std::string name, std::string error);
  // Writes a one-page PDF at the path (the page is not rendered) and records "print_to_pdf <label> <margin>".
  void print_to_pdf(std::string_view label, std::string path, double margin_pt, std::function<void(bool)> done) override;
  void clear_calls();
  // The screens and the pointer the bar placement finds (one 1440 × 900 screen and no pointer at first).
  void set_screens(std::vector<Screen> screens);
  void set_mouse_location(std::optional<ScreenPoint> point);

  // Panels record their operations in the shell's call log ("panel hud set_frame 24,43 248x46").
  void record(std::string call);

 protected:
  const CommandHandler& command_handler() const override { return regs_.invoke; }

 private:
  struct Monitor {
    std::optional<WorkArea> area;
    std::optional<std::string> error;
  };
  std::optional<std::string> failure(const std::string& op) const;
  void fire_window_event(WindowEvent& ev);
  void deliver_exit_request(std::optional<std::int32_t> code);

  ShellConfig config_;
  ShellRegistrations regs_;
  std::vector<std::string> args_;
  mutable std::recursive_mutex m_;
  std::vector<WindowRecord> windows_;
  std::vector<EmittedEvent> events_;
  std::vector<std::string> calls_;
  std::multimap<std::string, Listener> listeners_;
  std::optional<TrayItem> tray_;
  std::optional<ActivationPolicy> policy_;
  std::map<std::string, Monitor> current_;
  Monitor primary_{WorkArea{2880, 1750, 2.0}, std::nullopt};
  std::map<std::string, std::string> failures_;
  std::vector<Screen> screens_{Screen{{0, 0, 1440, 900}, {0, 0, 1440, 875}}};
  std::optional<ScreenPoint> mouse_;
  RunEventHandler run_handler_;
  std::optional<int> exit_code_;
  int exit_requests_ = 0;
};

class HeadlessShellBuilder final : public ShellBuilder {
 public:
  explicit HeadlessShellBuilder(std::vector<std::string> launch_args = {}) : args_(std::move(launch_args)) {}
  [[nodiscard]] core::Result<std::shared_ptr<Shell>> build(ShellConfig config) override;
  // The same, typed for tests.
  [[nodiscard]] core::Result<std::shared_ptr<HeadlessShell>> build_headless(ShellConfig config);

 private:
  std::vector<std::string> args_;
};

}  // namespace vorbellix::platform::headless
