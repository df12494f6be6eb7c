/*
 * Carries a finished dictation into the focused field and remembers what was inserted.
 * insert_dictation takes the current state from the slots and calls insert_text, which strips a
 * spoken send, reads the text around the cursor, fits the dictation to it and injects it whole or,
 * with file mentions, in pieces. Return and the LastInsertion record come only after a successful
 * injection. The order matters: the context has to be read before the paste changes the field.
 */
#include "inject/insert.hpp"

#include <chrono>

#include "context/ide.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/main_loop.hpp"
#include "inject/ax.hpp"
#include "inject/injectors.hpp"
#include "inject/internal/wait.hpp"
#include "inject/rich.hpp"
#include "settings/prompt_terms.hpp"

namespace vorbellix::inject {

namespace {

using namespace std::chrono_literals;
using front_app::AppSurface;

constexpr std::int64_t kContextChars = 200;
// Only decides whether a slow read is logged; it does not cut the read short.
constexpr auto kSlowRead = 24ms;
constexpr auto kSendDelay = 100ms;
constexpr auto kAfterText = 150ms;
constexpr auto kAfterMention = 350ms;

std::optional<fit::CursorContext> read_context_on_main(const platform::Desktop& desktop) {
  auto element = ax::focused_element(desktop);
  // Tested before any text is requested, so the contents of a password field are never read here.
  if (!element || ax::is_secure_field(*element)) return std::nullopt;
  const auto selection = element->range("AXSelectedTextRange");
  if (!selection || selection->location < 0) return std::nullopt;
  // A cursor at 500 reads 200 characters from 300; one at 50 reads 50 from 0.
  const std::int64_t from = std::max<std::int64_t>(0, selection->location - kContextChars);
  auto before = ax::string_for_range(*element, from, selection->location - from);
  if (!before) return std::nullopt;
  // Selected text belongs to neither side, as the paste replaces it: a selection at 10 of length 5
  // reads on from 15.
  const std::int64_t after_at = selection->location + selection->length;
  auto after = ax::string_for_range(*element, after_at, kContextChars);
  // A range past the end of the text is refused, so a field with fewer characters left gives the rest
  // of its text: the edit watch needs what follows the paste, and one character of it would cut the
  // pasted stretch short at the first place that character recurs.
  if (!after) {
    // With 120 characters and a start of 100, the retry asks for the remaining 20.
    const auto count = element->number("AXNumberOfCharacters");
    if (count && *count >= after_at && *count - after_at < kContextChars) {
      after = ax::string_for_range(*element, after_at, *count - after_at);
    }
  }
  // Last try, for a field that gives no usable count. If this fails too, the text after counts as
  // empty and the context is still returned; only an unreadable text before voids it.
  if (!after) after = ax::string_for_range(*element, after_at, 1);
  return fit::CursorContext{std::move(*before), after.value_or("")};
}

// The Return of a spoken send; its failure is logged and ignored.
void press_return(InsertionState& state) {
  wait_for(state.desktop, kSendDelay);
  auto backend = open_input_backend(state);
  if (!backend) {
    core::log::warn("vorbellix_lib::inject", "spoken send: Return failed ({})", backend.error());
    return;
  }
  if (auto pressed = press_key(**backend, platform::kKeyReturn); !pressed) {
    core::log::warn("vorbellix_lib::inject", "spoken send: Return failed ({})", failure_text(pressed.error()));
    return;
  }
  core::log::info("vorbellix_lib::inject", "spoken send: Return pressed after the paste");
}

std::expected<void, std::string> inject_pieces(InsertionState& state, const std::string& text,
                                               const std::vector<std::string>& file_names,
                                               const settings::Settings& last_settings) {
  const auto pieces = context::ide::split_mentions(text, file_names);
  // Pieces before the last must not gain a space in the middle of the text. The last gets the
  // caller's setting only if it is text, since a mention is followed by Tab.
  settings::Settings quiet = last_settings;
  quiet.injection.trailing_space = false;
  auto fail = [&](std::string error) -> std::expected<void, std::string> {
    // Replaces the single piece that a failed injection left on the pasteboard with the whole
    // text. Pieces already pasted stay in the application.
    if (state.desktop.pasteboard) (void)rich::write_pasteboard(*state.desktop.pasteboard, text);
    return std::unexpected(std::move(error));
  };
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const auto& piece = pieces[i];
    const bool last = i + 1 == pieces.size();
    const bool last_text = last && piece.kind == context::ide::TextPiece::Kind::Text;
    // Pieces go through the clipboard whatever strategy the request names.
    if (auto put = inject_with_fallback(state, InjectionStrategy::Clipboard, piece.text, last_text ? last_settings : quiet);
        !put) {
      return fail(put.error());
    }
    if (piece.kind == context::ide::TextPiece::Kind::Text) {
      if (!last) wait_for(state.desktop, kAfterText);
      continue;
    }
    // The pause falls between the pasted mention and its Tab, which is pressed even when the
    // mention is the last piece.
    wait_for(state.desktop, kAfterMention);
    auto backend = open_input_backend(state);
    if (!backend) return fail(backend.error());
    if (auto tab = press_key(**backend, platform::kKeyTab); !tab) return fail(failure_text(tab.error()));
  }
  return {};
}

}  // namespace

std::optional<fit::CursorContext> read_cursor_context(const platform::Desktop& desktop) {
  if (!core::is_main_thread()) {
    ax::log_off_main("AXUIElementCopyParameterizedAttributeValue");
    return std::nullopt;
  }
  const auto started = std::chrono::steady_clock::now();
  auto context = read_context_on_main(desktop);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  // The cast drops fractions, so 24.9 ms counts as 24 and is not logged; logging starts at 25 ms.
  if (took > kSlowRead) core::log::info(ax::kLogTarget, "reading the text around the cursor took {} ms", took.count());
  return context;
}

std::expected<void, std::string> insert_dictation(InsertionSlots& slots, const InsertRequest& request,
                                                  const settings::Settings& settings) {
  auto insertion = slots.state();
  auto inserted = insert_text(insertion, request, settings);
  if (inserted) return {};
  // Overwrites what the failed steps left there, so the user gets the dictation as requested, not
  // fitted to the cursor or stripped of a send phrase.
  if (insertion.desktop.pasteboard) (void)rich::write_pasteboard(*insertion.desktop.pasteboard, request.text);
  return std::unexpected("Copied to clipboard \u2014 paste failed: " + inserted.error());
}

std::expected<void, std::string> insert_text(InsertionState& state, const InsertRequest& request,
                                             const settings::Settings& settings) {
  std::string text = request.text;
  bool send = false;
  if (settings.injection.spoken_send &&
      (request.surface == AppSurface::Chat || request.surface == AppSurface::Assistant)) {
    if (auto stripped = fit::strip_spoken_send(text)) {
      text = std::move(*stripped);
      send = true;
    } else if (request.raw_text && fit::strip_spoken_send(*request.raw_text)) {
      send = true;
    }
  }

  // Cleared first, so a failed or unrecorded insertion does not leave the previous one in place.
  if (auto slot = state.last_insertion.lock()) (*slot)->reset();

  const auto context = read_cursor_context(state.desktop);
  const auto terms = settings::dictionary_prompt_terms(settings.dictionary);
  const std::string fitted = fit::fit_to_cursor(
      text, request.language ? std::optional<std::string_view>(*request.language) : std::nullopt, request.surface,
      context, terms);
  settings::Settings used = settings;
  // With a context, spacing is left to the fit; the setting's space applies only when the
  // surroundings could not be read.
  if (context) used.injection.trailing_space = false;

  // Stored before the injection, so the text is kept here even if that fails.
  if (auto slot = state.last_inserted_text.lock()) **slot = fitted;

  if (!fitted.empty()) {
    auto injected = request.file_names.empty() ? inject_with_fallback(state, request.strategy, fitted, used)
                                               : inject_pieces(state, fitted, request.file_names, used);
    // Returning here also skips Return, so a partly inserted message is not sent.
    if (!injected) return injected;
  }

  // Runs even when the fitted text is empty, as when nothing but the send phrase was spoken.
  if (send) press_return(state);

  // Recorded only for a plain insertion with known surroundings: a Tab after a mention or a Return
  // may change the field, and the stored before and after would no longer match.
  if (context && request.file_names.empty() && !send) {
    if (const auto pid = frontmost_pid(state.desktop)) {
      if (auto slot = state.last_insertion.lock()) **slot = LastInsertion{fitted, context->before, context->after, *pid};
    }
  }
  return {};
}

}  // namespace vorbellix::inject
