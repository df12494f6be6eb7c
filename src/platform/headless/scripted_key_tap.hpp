#pragma once
// A keyboard event source that tests script: each delivered event runs through the handler on the
// source's own thread, and the caller gets the handler's answer back (swallowed or not).
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/key_tap.hpp"

namespace vorbellix::platform::headless {

class ScriptedKeyTap final : public KeyTapSource {
 public:
  struct Options {
    bool trusted = true;
    std::optional<std::string> open_error;
  };
  ScriptedKeyTap() : ScriptedKeyTap(Options{}) {}
  explicit ScriptedKeyTap(Options options);

  bool trusted() override { return options_.trusted; }
  [[nodiscard]] std::expected<void, std::string> open() override;
  void run(TapHandler& handler) override;
  void stop() override;
  std::uint64_t session_flags() override;
  void set_grabs(std::vector<TapGrab> grabs) override;

  // Runs the event through the handler and returns its answer (true: swallowed), waiting for run
  // to begin first; none once the source has stopped.
  std::optional<bool> deliver(const RawTapEvent& event);
  // Ends the stream as a system would: run returns although nobody called stop.
  void end();
  void set_session_flags(std::uint64_t flags);
  std::vector<TapGrab> grabs();
  // How many times set_grabs was called.
  std::size_t grab_updates();

 private:
  Options options_;
  std::mutex m_;
  std::condition_variable cv_;
  bool running_ = false;
  bool stopped_ = false;
  std::optional<RawTapEvent> pending_;
  std::optional<bool> answer_;
  std::uint64_t session_flags_ = 0;
  std::vector<TapGrab> grabs_;
  std::size_t grab_updates_ = 0;
};

}  // namespace vorbellix::platform::headless
