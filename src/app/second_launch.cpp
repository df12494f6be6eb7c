/*
 * Acts on the arguments that a later start of the program hands to the running instance. With no
 * dictation flag among them the main window comes forward; otherwise the flag is weighed against
 * the pipeline state read at that moment, and the fitting job goes to the dictation worker.
 */
#include "app/internal/second_launch.hpp"

#include <array>

#include "app/state.hpp"
#include "core/log.hpp"
#include "pipeline/dictation.hpp"

namespace vorbellix::app {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib";
constexpr std::array<std::string_view, 4> kFlags = {"--toggle", "--start", "--stop", "--cancel"};

}  // namespace

// Index 0 is the program path, so the search starts at 1. Argument order decides, not the order of
// kFlags: "--stop --start" gives --stop.
std::optional<std::string_view> dictation_flag(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    for (const auto flag : kFlags)
      if (args[i] == flag) return flag;
  return std::nullopt;
}

void on_second_instance(platform::Shell& app, std::vector<std::string> args, std::string) {
  const auto flag = dictation_flag(args);
  if (!flag) {
    platform::show_main_window(app);
    return;
  }
  // A flag can arrive while the instance is still starting, before AppState exists; it cannot be
  // acted on then.
  const auto state = try_app_state(app);
  if (!state) {
    core::log::warn(kTarget, "command line: {} arrived before the application was ready; ignored", *flag);
    return;
  }
  // Read once, so the log line and the choice below agree. --start while busy and --stop while
  // idle do nothing; --cancel is passed on in either state.
  const bool idle = pipeline::read_pipeline_state(state->dictation.pipeline) == pipeline::PipelineState::Idle;
  core::log::info(kTarget, "command line: {} (idle: {})", *flag, idle ? "true" : "false");
  if (*flag == "--toggle") {
    pipeline::run_on_dictation_worker(app, idle ? pipeline::Job(pipeline::start_hands_free) : pipeline::Job(pipeline::stop_dictation));
  } else if (*flag == "--start") {
    if (idle) pipeline::run_on_dictation_worker(app, pipeline::start_hands_free);
  } else if (*flag == "--stop") {
    if (!idle) pipeline::run_on_dictation_worker(app, pipeline::stop_dictation);
  } else {
    pipeline::run_on_dictation_worker(app, pipeline::cancel_dictation);
  }
}

}  // namespace vorbellix::app
