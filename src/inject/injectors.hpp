#pragma once
// The three injectors, the dispatch that falls back to the clipboard paste when the chosen one
// fails, and the shared key-event backend that the paste and single key presses go through.
// Everything here runs on the main thread.
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "inject/injector.hpp"
#include "inject/state.hpp"
#include "settings/settings.hpp"

namespace vorbellix::inject {

class ClipboardInjector final : public Injector {
 public:
  ClipboardInjector(platform::Desktop desktop, std::shared_ptr<KeyEventBackend> backend)
      : desktop_(std::move(desktop)), backend_(std::move(backend)) {}
  std::string_view name() const override { return "clipboard"; }
  bool is_available() override { return true; }
  [[nodiscard]] std::expected<void, InjectError> inject(const std::string& text, const InjectOptions& options) override;

 private:
  platform::Desktop desktop_;
  std::shared_ptr<KeyEventBackend> backend_;
};

class AxInjector final : public Injector {
 public:
  explicit AxInjector(platform::Desktop desktop) : desktop_(std::move(desktop)) {}
  std::string_view name() const override { return "ax"; }
  bool is_available() override;
  [[nodiscard]] std::expected<void, InjectError> inject(const std::string& text, const InjectOptions& options) override;

 private:
  platform::Desktop desktop_;
};

class KeystrokeInjector final : public Injector {
 public:
  explicit KeystrokeInjector(platform::Desktop desktop) : desktop_(std::move(desktop)) {}
  std::string_view name() const override { return "keystroke"; }
  bool is_available() override;
  [[nodiscard]] std::expected<void, InjectError> inject(const std::string& text, const InjectOptions& options) override;

 private:
  platform::Desktop desktop_;
};

// The clipboard paste of `text` through the shared key-event backend; when the backend cannot be
// opened, only a write of the pasteboard. Runs on the main thread; the error says why the text did
// not land (it is on the pasteboard then).
[[nodiscard]] std::expected<void, std::string> paste_or_copy(InsertionState& state, const std::string& text,
                                                             const settings::Settings& settings);

// paste_or_copy from any thread, waiting for the main thread to run it. Failures of the paste
// itself are ignored; only a main thread that does not run it answers its text. The history's
// "paste last" command pastes through it.
[[nodiscard]] std::expected<void, std::string> paste_on_main(InsertionState state, const std::string& text,
                                                             const settings::Settings& settings);

// The keystroke injector's inject: types the text through a private key-event handle.
[[nodiscard]] std::expected<void, InjectError> type_text(const platform::Desktop& desktop, const std::string& text);

// The shared backend, created on first use and kept for the life of the application.
[[nodiscard]] std::expected<std::shared_ptr<KeyEventBackend>, std::string> open_input_backend(InsertionState& state);

// One click of a named key (platform::kKeyReturn, platform::kKeyTab) under the backend's lock.
[[nodiscard]] std::expected<void, InjectError> press_key(KeyEventBackend& backend, std::uint16_t key);

// Runs one injector with the settings' trailing space and paste options; a failure leaves the
// text on the pasteboard.
[[nodiscard]] std::expected<void, InjectError> run_injector(const platform::Desktop& desktop, const std::string& text,
                                                            Injector& injector, const settings::Settings& settings);

// The chosen strategy, falling back to the clipboard paste; the error as the user reads it.
[[nodiscard]] std::expected<void, std::string> inject_with_fallback(InsertionState& state, InjectionStrategy strategy,
                                                                    const std::string& text, const settings::Settings& settings);

}  // namespace vorbellix::inject
