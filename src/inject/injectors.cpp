/*
 * Puts text into the focused application in one of three ways and falls back to the pasteboard
 * when that fails. inject_with_fallback picks the injector, run_injector adds the trailing space
 * and calls it, and a failed Ax or Keystroke attempt goes on to paste_or_copy. The paste and
 * press_key share one KeyEventBackend held in InsertionState, while type_text opens a handle of
 * its own for each call. Injectors report an InjectError, which the dispatch turns into text for
 * its callers.
 */
#include "inject/injectors.hpp"

#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "core/try.hpp"
#include "inject/ax.hpp"
#include "inject/keycode.hpp"
#include "inject/rich.hpp"
#include "platform/pasteboard.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::inject {

std::string_view strategy_variant_name(InjectionStrategy strategy) {
  switch (strategy) {
    case InjectionStrategy::Clipboard: return "Clipboard";
    case InjectionStrategy::Ax: return "Ax";
    case InjectionStrategy::Keystroke: return "Keystroke";
  }
  // Reached only by a value that matches no case, which a C++ enum can hold.
  return "Clipboard";
}

std::expected<void, InjectError> ClipboardInjector::inject(const std::string& text, const InjectOptions& options) {
  // backend_ must not be null; paste_or_copy hands over the pointer of a successful
  // open_input_backend.
  return keycode::paste(desktop_, *backend_, text, options);
}

bool AxInjector::is_available() { return desktop_.accessibility && desktop_.accessibility->trusted(); }

// The options concern the pasteboard only, so Ax and Keystroke ignore them; run_injector has
// already put any trailing space into the text.
std::expected<void, InjectError> AxInjector::inject(const std::string& text, const InjectOptions&) {
  return ax::inject(desktop_, text);
}

bool KeystrokeInjector::is_available() { return desktop_.accessibility && desktop_.accessibility->trusted(); }

std::expected<void, InjectError> KeystrokeInjector::inject(const std::string& text, const InjectOptions&) {
  return type_text(desktop_, text);
}

std::expected<void, InjectError> type_text(const platform::Desktop& desktop, const std::string& text) {
  if (!desktop.accessibility || !desktop.accessibility->trusted()) {
    return std::unexpected(InjectError{InjectError::Kind::AccessibilityDenied, {}});
  }
  if (!desktop.open_key_events) return failed("could not open the keyboard: no key-event library");
  auto keys = desktop.open_key_events();
  if (!keys) return failed("could not open the keyboard: " + keys.error().text);
  // Checked after the open, so even empty text reports denied access or a keyboard that cannot be
  // opened.
  if (text.empty()) return {};
  if (auto typed = (*keys)->type_text(text); !typed) return failed("typing failed: " + typed.error().text);
  return {};
}

std::expected<std::shared_ptr<KeyEventBackend>, std::string> open_input_backend(InsertionState& state) {
  // The lock is held from the check to the store, so two callers cannot both open a backend. The
  // slot is filled only on success, so the call after a failure tries again.
  auto slot = VX_TRY_AS(state.input_backend.lock(), core::message_of);
  if (*slot) return *slot;
  if (!state.desktop.open_key_events) {
    return std::unexpected(failure_text(InjectError{InjectError::Kind::Failed,
                                                    "could not open the input backend: no key-event library"}));
  }
  auto keys = state.desktop.open_key_events();
  if (!keys) {
    return std::unexpected(
        failure_text(InjectError{InjectError::Kind::Failed, "could not open the input backend: " + keys.error().text}));
  }
  *slot = std::make_shared<KeyEventBackend>(std::move(*keys));
  return *slot;
}

std::expected<void, InjectError> press_key(KeyEventBackend& backend, std::uint16_t key) {
  // A paste holds this same lock for its whole chord, so the click cannot land while Command is
  // down for it.
  auto events = backend.events.lock();
  if (!events) return failed("input backend lock poisoned");
  if (auto clicked = (**events)->click(key); !clicked) return failed(clicked.error().text);
  return {};
}

std::expected<void, InjectError> run_injector(const platform::Desktop& desktop, const std::string& text,
                                              Injector& injector, const settings::Settings& settings) {
  std::string handed = text;
  // "Done." becomes "Done. ", while text ending in a space or in a character of a no-space script
  // stays as it is. Empty text has no last character to test and becomes a single space.
  if (settings.injection.trailing_space) {
    if (handed.empty()) {
      handed = " ";
    } else {
      const char32_t last = text::last_char(handed).cp;
      if (last != U' ' && !text::is_no_space_script(last)) handed.push_back(' ');
    }
  }
  const InjectOptions options{std::nullopt, settings.injection.paste_delay_ms, settings.injection.restore_clipboard};
  auto result = injector.inject(handed, options);
  // Leaves the text with its added space for a manual paste. The result of this write is dropped
  // so that the caller gets the injector's own error.
  if (!result && desktop.pasteboard) (void)rich::write_pasteboard(*desktop.pasteboard, handed);
  return result;
}

std::expected<void, std::string> paste_or_copy(InsertionState& state, const std::string& text,
                                               const settings::Settings& settings) {
  auto backend = open_input_backend(state);
  if (!backend) {
    // run_injector is not reached on this path, so the text is copied without the trailing space.
    if (state.desktop.pasteboard) (void)rich::write_pasteboard(*state.desktop.pasteboard, text);
    return std::unexpected(backend.error());
  }
  ClipboardInjector clipboard(state.desktop, *backend);
  VX_TRY_AS(run_injector(state.desktop, text, clipboard, settings), failure_text);
  return {};
}

std::expected<void, std::string> inject_with_fallback(InsertionState& state, InjectionStrategy strategy,
                                                      const std::string& text, const settings::Settings& settings) {
  if (strategy == InjectionStrategy::Clipboard) return paste_or_copy(state, text, settings);

  std::unique_ptr<Injector> chosen;
  if (strategy == InjectionStrategy::Ax) {
    chosen = std::make_unique<AxInjector>(state.desktop);
  } else {
    chosen = std::make_unique<KeystrokeInjector>(state.desktop);
  }
  auto result = run_injector(state.desktop, text, *chosen, settings);
  if (result) return {};
  core::log::warn("vorbellix_lib", "{} injection failed ({}); pasting instead", strategy_variant_name(strategy),
                  failure_text(result.error()));
  // Passes the original text, not the copy run_injector extended, so the trailing space is added
  // once.
  return paste_or_copy(state, text, settings);
}

std::expected<void, std::string> paste_on_main(InsertionState state, const std::string& text,
                                               const settings::Settings& settings) {
  // The job runs only while this frame waits, so it may point into it.
  VX_TRY_AS(core::on_main([&] { (void)paste_or_copy(state, text, settings); }), core::message_of);
  return {};
}

}  // namespace vorbellix::inject
