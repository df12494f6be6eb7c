#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dictation_services.hpp"
#include "assets/context.hpp"
#include "core/error.hpp"
#include "launcher/startup.hpp"
#include "platform/audio_output.hpp"
#include "platform/desktop.hpp"
#include "platform/file_dialogs.hpp"
#include "platform/shell.hpp"
#include "platform/system_calendar.hpp"
#include "platform/url_opener.hpp"

namespace vorbellix::account {
struct Runtime;
}

namespace vorbellix::app {

// What the plugins need of the system.
struct ShellServices {
  std::shared_ptr<platform::UrlOpener> url_opener;
  std::shared_ptr<platform::FileDialogs> file_dialogs;
  // How the single-instance plugin ends a process that handed its arguments over (std::exit(0)
  // unless set).
  std::function<void()> end_process;
  // The microphone layer and the output control the dictation uses; none: no microphone opens
  // and the output is never silenced.
  DictationDevices dictation;
  // The desktop that insertion reaches other applications through, made once the state exists;
  // empty: the headless desktop stays.
  std::function<core::Result<platform::Desktop>()> desktop;
  // The output the feedback sounds play on; none: no cue sounds.
  std::shared_ptr<platform::AudioOutput> sound_output;
  // The program the desktop starts for a "vorbellix:" link, registered with the desktop at start;
  // empty: none is registered.
  std::filesystem::path link_program;
  // The desktop's calendar store; none: the desktop's calendars are never decided.
  std::shared_ptr<platform::SystemCalendar> desktop_calendars;
  // The account runtime the launch made, which the set-up step builds the state with.
  std::shared_ptr<account::Runtime> account;
};

// The registrations, in their order: the `sorec` scheme; the URL opener, launch at login, single
// instance, deep links, panels, key-value store, file dialogs, updater and log plugins; the set-up
// step, the command dispatcher and the window-event handler. `argv` is the full argument list
// (program path first).
void configure_shell(platform::ShellBuilder& builder, const std::vector<std::string>& argv, ShellServices services);

// The application context, built on a thread of its own with an 8 MiB stack. A failure there ends
// the process.
assets::AppContext make_context();

// SIGTERM and SIGINT become a quit request (code 0) on the main loop, so the exit clean-up runs
// and a dictation being finished is waited for, instead of the process ending at once. Answers
// the loop's source ids (for remove_quit_signals).
std::vector<unsigned> install_quit_signals(platform::Shell& app);
void remove_quit_signals(const std::vector<unsigned>& sources);

// Ends the process once the shell's loop has answered `code`. The restart code (a profile switch,
// a removal of the running profile, a sign-in into another profile) starts `program` again in this
// process with `argv` (its name first), so the new start reads the profiles index afresh; any
// other code is the exit status. When the program cannot be started again the status is 1.
[[noreturn]] void leave_process(int code, const std::filesystem::path& program, const std::vector<std::string>& argv);

// Builds and runs the desktop application with the account runtime the launch made (its secret
// store is kept by the shell for the exit clean-up), whose set-up step logs what the data-folder
// steps did; does not return.
int run_application(const std::vector<std::string>& args, launcher::startup::Handoff handoff,
                    std::shared_ptr<account::Runtime> account);

}  // namespace vorbellix::app
