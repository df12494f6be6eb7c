#pragma once
// What a shell is made from and what it hands to the program: the configuration, the plugins, the
// builder that takes them, and one page call with its arguments. Split from platform/shell.hpp,
// which the rest of the program includes for `Shell&`, because these hold whole JSON values.
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "platform/shell.hpp"

namespace vorbellix::platform {

struct CommandCall {
  std::string name;    // "start_meeting", or "<group>|<operation>" for the shell's own
  Json args;           // an object
  std::string window;  // label of the calling window
  std::string webview; // label of the calling web view (the same as the window's)
  std::string url;     // address of the calling page
};

// One page call as the program's command handler receives it.
struct Invocation {
  CommandCall call;
  AnswerChannel answer;
};

struct ShellConfig {
  std::string product_name;  // "Vorbellix": log file, launch agent, menu-bar tooltip
  std::string version;
  std::string identifier;  // reverse-DNS: the runtime folder, the single-instance channel
  std::vector<WindowConfig> windows;  // made at start-up, in this order
  std::string main_window = "main";  // the one a second launch or the Dock brings forward
  // Pages come from the program under <app_scheme>://... at app_origin; nothing else is its own.
  std::string app_scheme = "app";
  std::string app_origin = "app://localhost";
  std::function<UriResponse(std::string_view path)> serve_page;
  AccessChecks access;
  bool developer_tools = false;  // the web views' inspector
  // Plugin name -> the value that plugin starts with.
  Json plugins = Json::object();

  const WindowConfig* window(std::string_view label) const;
};

// A plugin adds operations that pages may call ("<group>|<operation>"), scripts for every page and
// whatever it starts with the shell.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  // Called by build(), in registration order, before any window exists. An error fails the build.
  [[nodiscard]] virtual core::Status start(Shell& shell) {
    (void)shell;
    return {};
  }
  // Called on the main thread once the windows exist, before the set-up hook.
  virtual void ready(Shell& shell) { (void)shell; }
  // JavaScript run in every page at document start.
  virtual std::vector<std::string> init_scripts() const { return {}; }
  // The operation group this plugin answers ("opener" for "opener|open_url"); empty for none.
  virtual std::string_view group() const { return {}; }
  // Runs one operation of the group (already admitted by the access rules). Called off the main
  // thread.
  [[nodiscard]] virtual CommandReply call(Shell& shell, std::string_view operation, const CommandCall& call) {
    (void)shell;
    (void)call;
    return std::unexpected(std::string("unknown operation ") + std::string(operation));
  }
};

// What a builder was given, in the order it was given.
struct ShellRegistrations {
  std::vector<std::string> order;  // "scheme sorec", "plugin opener", "setup", "invoke", "window-events"
  std::vector<std::pair<std::string, UriHandler>> schemes;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  CommandHandler invoke;
  std::vector<WindowEventHandler> window_events;
};

class ShellBuilder {
 public:
  virtual ~ShellBuilder() = default;
  ShellBuilder& register_uri_scheme(std::string scheme, UriHandler handler);
  ShellBuilder& plugin(std::unique_ptr<Plugin> plugin);
  ShellBuilder& setup(SetupHook hook);
  ShellBuilder& invoke_handler(CommandHandler handler);
  ShellBuilder& on_window_event(WindowEventHandler handler);
  const ShellRegistrations& registrations() const { return regs_; }

  // Starts the plugins in order and makes the shell; the builder is spent afterwards.
  [[nodiscard]] virtual core::Result<std::shared_ptr<Shell>> build(ShellConfig config) = 0;

 protected:
  ShellRegistrations regs_;
};

}  // namespace vorbellix::platform
