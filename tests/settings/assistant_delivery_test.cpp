/*
 * Checks how an assistant answer reaches the user: it is inserted through the injector, and when
 * that fails it is put on the pasteboard and one pipeline error is reported. Harness wires
 * DeliveryServices to a fake injector and a memory pasteboard and records what passes through the
 * callbacks. Each test sets a failure or a setting first, makes one delivery and then reads those
 * records.
 */
#include "settings/assistant_delivery.hpp"

#include <gtest/gtest.h>

#include "inject/injector.hpp"

namespace vorbellix::settings {
namespace {

// An injector that fails with a set error, or records what it inserted.
class FakeInjector final : public inject::Injector {
 public:
  std::optional<inject::InjectError> fail;
  std::vector<std::pair<std::string, inject::InjectOptions>> inserted;

  std::string_view name() const override { return "clipboard"; }
  bool is_available() override { return true; }
  std::expected<void, inject::InjectError> inject(const std::string& text, const inject::InjectOptions& o) override {
    if (fail) return std::unexpected(*fail);
    inserted.emplace_back(text, o);
    return {};
  }
};

struct Emitted {
  std::string code, message;
  std::optional<std::string> action;
};

struct Harness {
  FakeInjector injector;
  platform::headless::MemoryPasteboard pasteboard;
  std::vector<Emitted> errors;
  std::vector<InjectionStrategy> strategies;
  Settings settings = default_settings();

  // The callbacks capture this and the pasteboard is handed over by address, so the Harness must
  // outlive the services it returns.
  DeliveryServices context() {
    DeliveryServices c;
    c.snapshot = [this] { return settings; };
    c.insert_text = [this](InjectionStrategy s, const std::string& text,
                           const Settings& snap) -> std::expected<void, std::string> {
      // Recorded before the injector runs, so a failed attempt is listed too.
      strategies.push_back(s);
      // Delay and restore flag come from the snapshot passed in, not from the Harness settings,
      // which lets a test see what the delivery handed over.
      auto r = injector.inject(text, {std::nullopt, snap.injection.paste_delay_ms, snap.injection.restore_clipboard});
      if (!r) return std::unexpected(r.error().message());
      return {};
    };
    c.pasteboard = &pasteboard;
    c.emit_pipeline_error = [this](const std::string& code, const std::string& msg,
                                   const std::optional<std::string>& action) {
      errors.push_back({code, msg, action});
    };
    return c;
  }
};

TEST(DeliverAssistantAnswer, FailedInsertionLeavesTheAnswerOnThePasteboardAndReportsOnce) {
  Harness h;
  h.injector.fail = inject::InjectError{inject::InjectError::Kind::AccessibilityDenied, {}};
  deliver_assistant_answer(h.context(), "The answer.", InjectionStrategy::Ax);
  EXPECT_EQ(h.pasteboard.read_text(), "The answer.");
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0].code, "inject");
  EXPECT_EQ(h.errors[0].message, "Copied to clipboard \u2014 paste failed: accessibility permission is not granted");
  EXPECT_FALSE(h.errors[0].action);
  // A single entry shows that a failed insertion is not tried again with another strategy.
  EXPECT_EQ(h.strategies, std::vector<InjectionStrategy>{InjectionStrategy::Ax});
}

TEST(DeliverAssistantAnswer, AFailingPasteboardStillReportsTheInsertionError) {
  Harness h;
  h.injector.fail = inject::InjectError{inject::InjectError::Kind::Failed, "typing failed: x"};
  // Insertion and fallback both fail here. The message still carries the insertion error, and the
  // pasteboard failure adds no second report.
  h.pasteboard.set_fail_writes(true);
  deliver_assistant_answer(h.context(), "a", InjectionStrategy::Keystroke);
  ASSERT_EQ(h.errors.size(), 1u);
  EXPECT_EQ(h.errors[0].message, "Copied to clipboard \u2014 paste failed: injection failed: typing failed: x");
}

TEST(DeliverAssistantAnswer, SuccessReportsNothingAndUsesTheSnapshot) {
  Harness h;
  h.settings.injection.paste_delay_ms = 90;
  h.settings.injection.restore_clipboard = false;
  deliver_assistant_answer(h.context(), "ok", InjectionStrategy::Clipboard);
  EXPECT_TRUE(h.errors.empty());
  // No value means the delivery itself wrote nothing to the pasteboard; the answer goes there only
  // after a failed insertion.
  EXPECT_FALSE(h.pasteboard.read_text());
  ASSERT_EQ(h.injector.inserted.size(), 1u);
  EXPECT_EQ(h.injector.inserted[0].second.paste_delay_ms, 90u);
  EXPECT_FALSE(h.injector.inserted[0].second.restore_clipboard);
}

}  // namespace
}  // namespace vorbellix::settings
