#pragma once
// A hotkey thread without a keyboard tap: it takes every HotkeyCommand off the service's channel,
// writes each into a log ("bind PushToTalk Alt+K", "unbind Mark", "hold 1000ms", "double-tap on",
// "paused on", "shutdown"), and answers binds and unbinds with success, with a refusal for the
// combinations it is told to refuse, or not at all (silent), so that a caller's wait runs out.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "hotkey/channel.hpp"
#include "hotkey/service.hpp"
#include "hotkey/tap.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::testing {

class FakeHotkeyThread {
 public:
  enum class Mode { Answer, Silent };

  explicit FakeHotkeyThread(Mode mode = Mode::Answer) : shared_(std::make_shared<Shared>()) {
    shared_->mode = mode;
    auto [tx, rx] = hotkey::make_channel<hotkey::HotkeyCommand>();
    std::thread thread([shared = shared_, rx = std::move(rx)]() mutable { serve(*shared, rx); });
    service_ = std::make_shared<hotkey::HotkeyService>(std::move(tx), std::move(thread));
  }

  // The service handle that AppState (or a test's slot) holds; dropping the last one stops the thread.
  std::shared_ptr<hotkey::HotkeyService> service() const { return service_; }
  void release() { service_.reset(); }

  // Binds of this exact combination text are refused with the reason.
  void refuse(const std::string& combo, const std::string& reason) {
    std::lock_guard l(shared_->m);
    shared_->refusals[combo] = reason;
  }

  std::vector<std::string> log() const {
    std::lock_guard l(shared_->m);
    return shared_->log;
  }
  // The log once it has `n` lines (or as it is after ten seconds, for the caller's assertion to show).
  std::vector<std::string> log_when(std::size_t n) const {
    (void)poll_until(std::chrono::seconds(10), [&] { return log().size() >= n; }, std::chrono::milliseconds(5));
    return log();
  }

 private:
  struct Shared {
    std::mutex m;
    Mode mode = Mode::Answer;
    std::map<std::string, std::string> refusals;
    std::vector<std::string> log;
    std::vector<hotkey::Sender<hotkey::Reply>> unanswered;  // kept open while silent
  };

  static void serve(Shared& shared, hotkey::Receiver<hotkey::HotkeyCommand>& rx) {
    for (;;) {
      auto got = rx.recv_for(std::chrono::milliseconds(20));
      if (!got) {
        if (got.error() == hotkey::RecvError::Disconnected) return;
        continue;
      }
      bool stop = false;
      std::visit(
          [&](auto& c) {
            using C = std::decay_t<decltype(c)>;
            std::lock_guard l(shared.m);
            if constexpr (std::is_same_v<C, hotkey::BindCommand>) {
              shared.log.push_back("bind " + c.action.debug() + " " + c.combo);
              answer(shared, c.reply, c.combo);
            } else if constexpr (std::is_same_v<C, hotkey::UnbindCommand>) {
              shared.log.push_back("unbind " + c.action.debug());
              answer(shared, c.reply, {});
            } else if constexpr (std::is_same_v<C, hotkey::SetHoldThreshold>) {
              shared.log.push_back(
                  "hold " +
                  std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(c.value).count()) + "ms");
            } else if constexpr (std::is_same_v<C, hotkey::SetDoubleTapLock>) {
              shared.log.push_back(std::string("double-tap ") + (c.on ? "on" : "off"));
            } else if constexpr (std::is_same_v<C, hotkey::SetPaused>) {
              shared.log.push_back(std::string("paused ") + (c.on ? "on" : "off"));
            } else {
              shared.log.push_back("shutdown");
              stop = true;
            }
          },
          *got);
      if (stop) return;
    }
  }

  static void answer(Shared& shared, hotkey::Sender<hotkey::Reply>& reply, const std::string& combo) {
    if (shared.mode == Mode::Silent) {
      shared.unanswered.push_back(std::move(reply));
      return;
    }
    if (auto it = shared.refusals.find(combo); !combo.empty() && it != shared.refusals.end()) {
      (void)reply.send(std::unexpected(it->second));
    } else {
      (void)reply.send(hotkey::Reply{});
    }
  }

  std::shared_ptr<Shared> shared_;
  std::shared_ptr<hotkey::HotkeyService> service_;
};

}  // namespace vorbellix::testing
