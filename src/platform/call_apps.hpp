#pragma once
// What call detection reads of the desktop besides the element tree: the processes that record
// from a microphone or play sound, the applications with top-level windows that own them, window
// titles, the application in front, bringing one forward, and process names.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/workspace.hpp"

namespace vorbellix::platform {

// A process with an audio stream open (a recording from a source, or playback into a sink).
struct AudioClient {
  std::int32_t pid = 0;
  std::optional<std::string> binary;  // the process's executable name as the sound server reports it
  std::optional<std::string> app_id;  // the application identifier its executable maps to
  bool operator==(const AudioClient&) const = default;
};

class CallApps {
 public:
  virtual ~CallApps() = default;
  // Processes recording from a microphone now (streams that are not paused; monitors excluded).
  virtual std::vector<AudioClient> microphone_users() = 0;
  // Processes playing sound now.
  virtual std::vector<AudioClient> playback_users() = 0;
  // The application owning the process: the nearest process, the process itself first, that owns
  // a top-level window; none when no ancestor has one.
  virtual std::optional<RunningApp> owner_of(std::int32_t pid) = 0;
  // Every application with a top-level window.
  virtual std::vector<RunningApp> running_apps() = 0;
  virtual std::optional<RunningApp> frontmost() = 0;
  // The titles of the process's top-level windows, the active one first.
  virtual std::vector<std::string> window_titles(std::int32_t pid) = 0;
  // Raises and focuses the process's window; false when it has none.
  virtual bool activate(std::int32_t pid) = 0;
  virtual std::optional<std::string> process_name(std::int32_t pid) = 0;
  virtual std::int32_t own_pid() = 0;
};

namespace headless {

// A scripted desktop for call detection: tests fill the members; the lock makes it safe to change
// between passes of another thread.
class ScriptedCallApps final : public CallApps {
 public:
  struct Window {
    std::int32_t pid = 0;
    std::string title;
  };
  std::mutex m;
  std::vector<AudioClient> mic;
  std::vector<AudioClient> playback;
  std::vector<RunningApp> apps;            // applications with windows
  std::vector<std::pair<std::int32_t, std::int32_t>> parents;  // (child, parent)
  std::vector<Window> windows;             // in stacking order, the active one first
  std::optional<std::int32_t> front;
  std::vector<std::int32_t> activated;
  std::int32_t self_pid = 1;
  int mic_reads = 0;

  std::vector<AudioClient> microphone_users() override;
  std::vector<AudioClient> playback_users() override;
  std::optional<RunningApp> owner_of(std::int32_t pid) override;
  std::vector<RunningApp> running_apps() override;
  std::optional<RunningApp> frontmost() override;
  std::vector<std::string> window_titles(std::int32_t pid) override;
  bool activate(std::int32_t pid) override;
  std::optional<std::string> process_name(std::int32_t pid) override;
  std::int32_t own_pid() override;
};

// Sees no audio clients and no applications.
std::shared_ptr<CallApps> no_call_apps();

}  // namespace headless

}  // namespace vorbellix::platform
