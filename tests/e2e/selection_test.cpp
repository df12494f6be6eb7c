// The shortcuts that work on text the user already wrote, through the real application: a transform's
// own shortcut over text selected in the GTK field (its model a fake Ollama server where the
// application looks for one, so the road runs on a loopback of its own), the undo shortcut after it,
// the same shortcut with nothing selected, with a model that fails, and with nothing selected after a
// dictation (the dictation's text transformed onto the clipboard); then a snippet's shortcut,
// which pastes its body with the date, the time and the clipboard filled in and gives the user's
// clipboard back.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;

constexpr auto kTextLimit = 60s;
constexpr auto kShown = 30s;

constexpr std::string_view kWritten = "see you at noon";
constexpr std::string_view kTransformed = "See you at noon!";
// What the model makes of the dictation, the text of the history's newest row.
constexpr std::string_view kDictationTransformed = "The cat sat on a mat!";

// The OpenAI-compatible chat answer, streamed or whole as the request asks.
testing::FakeReply chat_answer(const testing::RecordedRequest& request, std::string_view content) {
  const auto body = nlohmann::json::parse(request.body, nullptr, false);
  if (!(body.is_object() && body.value("stream", false))) {
    return testing::FakeReply::json(
        {{"id", "chatcmpl-e2e"},
         {"object", "chat.completion"},
         {"choices", nlohmann::json::array({{{"index", 0},
                                             {"message", {{"role", "assistant"}, {"content", content}}},
                                             {"finish_reason", "stop"}}})}});
  }
  const nlohmann::json delta = {
      {"choices", nlohmann::json::array({{{"index", 0}, {"delta", {{"content", content}}}}})}};
  return testing::FakeReply::stream({"data: " + delta.dump() + "\n\n", "data: [DONE]\n\n"}, 10ms);
}

// "21 December 2026 at 15:58", the date and time a snippet's variables hold at `t` (local time).
std::string date_and_time(std::time_t t) {
  static constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                            "July",    "August",   "September", "October", "November", "December"};
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{} {} {} at {:02}:{:02}", local.tm_mday, kMonths[local.tm_mon], local.tm_year + 1900,
                     local.tm_hour, local.tm_min);
}

// An Ollama server holding "tidy:1b", whose chat answers fail while `fails` holds.
std::unique_ptr<testing::FakeServer> fake_ollama(const std::atomic<bool>& fails) {
  auto ollama = std::make_unique<testing::FakeServer>(11434);
  ollama->on("GET", "/api/tags",
             testing::FakeReply::json({{"models", nlohmann::json::array({{{"name", "tidy:1b"}}})}}));
  ollama->on("POST", "/api/generate", testing::FakeReply::json({{"done", true}}));
  ollama->on("POST", "/v1/chat/completions", [&fails](const testing::RecordedRequest& r) {
    if (fails) return testing::FakeReply::json({{"error", {{"message", "model crashed"}}}}, 500);
    return chat_answer(r, r.body.find(std::string(kDictatedText)) != std::string::npos ? kDictationTransformed
                                                                                       : kTransformed);
  });
  return ollama;
}

// Clean-up by a model is off: a transform asked for by its shortcut runs its model all the same.
std::string scene_settings() {
  const nlohmann::json settings = {
      {"polish", {{"enabled", false}, {"provider", "ollama"}, {"model", "tidy:1b"}, {"timeout_ms", 30000}}},
      // Dictations are typed key by key; a snippet is pasted all the same.
      {"injection", {{"strategy", "keystroke"}}},
      {"transforms",
       {{"items", nlohmann::json::array({{{"id", "tidy"},
                                          {"name", "Tidy"},
                                          {"description", "Capitals and a closing mark"},
                                          {"kind", "ai"},
                                          {"system", "Give the sentence a capital and a closing mark."},
                                          {"hotkey", "Opt+Shift+Y"}},
                                         {{"id", "shout"},
                                          {"name", "Shout"},
                                          {"description", "Capitals throughout"},
                                          {"kind", "rules"},
                                          {"system", ""},
                                          {"steps", nlohmann::json::array({{{"op", "case"}, {"mode", "upper"}}})},
                                          {"hotkey", "Opt+Shift+U"}}})}}},
      {"snippets",
       {{"enabled", true},
        {"items", nlohmann::json::array({{{"id", "sig"},
                                          {"trigger", "my signature"},
                                          {"body", "Sent {date} at {time} from {app}: {clipboard}"},
                                          {"hotkey", "Opt+Shift+K"}}})}}}};
  return settings.dump();
}

TEST(SelectionShortcuts, TransformTheSelectionThenPasteASnippet) {
  std::atomic<bool> model_fails = false;
  std::unique_ptr<testing::FakeServer> ollama;
  ASSERT_NO_THROW(ollama = fake_ollama(model_fails)) << "Ollama's address is taken";
  Scene scene("selection_shortcuts", scene_settings());
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  Keyboard& keys = scene.keys();
  ASSERT_TRUE(testing::poll_until(30s, [&] {
    return keys.alt_grabbed("y", true) && keys.alt_grabbed("u", true) && keys.alt_grabbed("k", true);
  })) << "the transforms' and the snippet's shortcuts were never bound\n" << scene.app_report();
  const auto shown = [&](std::string_view code, std::string_view message) {
    const std::string line = fmt::format("error shown to the user [{}]: {}", code, message);
    return testing::poll_until(kShown, [&] { return scene.app_log_text().find(line) != std::string::npos; });
  };

  // Written, selected, transformed in place.
  ASSERT_TRUE(scene.focus_window());
  keys.type(kWritten);
  ASSERT_EQ(scene.wait_for_text(kWritten, 10s), kWritten);
  keys.tap({"Control_L", "a"});
  keys.tap({"Alt_L", "Shift_L", "y"});
  EXPECT_EQ(scene.wait_for_text(kTransformed, kTextLimit), kTransformed) << scene.app_report();
  bool asked = false;
  for (const auto& r : ollama->requests("POST", "/v1/chat/completions"))
    asked = asked || r.body.find(std::string(kWritten)) != std::string::npos;
  EXPECT_TRUE(asked) << "the model was not asked with the selected text";

  // The undo shortcut puts the written text back; pressed again, the transformed one.
  keys.tap({"Alt_L", "Shift_L", "z"});
  EXPECT_EQ(scene.wait_for_text(kWritten, kTextLimit), kWritten) << scene.app_report();
  keys.tap({"Alt_L", "Shift_L", "z"});
  EXPECT_EQ(scene.wait_for_text(kTransformed, kTextLimit), kTransformed) << scene.app_report();

  // A transform of rules runs without the model.
  const std::size_t asked_before = ollama->requests("POST", "/v1/chat/completions").size();
  keys.tap({"Control_L", "a"});
  keys.tap({"Alt_L", "Shift_L", "u"});
  EXPECT_EQ(scene.wait_for_text("SEE YOU AT NOON!", kTextLimit), "SEE YOU AT NOON!") << scene.app_report();
  EXPECT_EQ(ollama->requests("POST", "/v1/chat/completions").size(), asked_before);

  // Nothing selected and nothing dictated yet: the user is told, the field stays empty.
  ASSERT_TRUE(scene.clear_window());
  keys.tap({"Alt_L", "Shift_L", "y"});
  EXPECT_TRUE(shown("transform", "Nothing selected, and no recent dictation to fall back on")) << scene.app_report();
  EXPECT_EQ(scene.window_text(), "");

  // A model that fails leaves the selected text as it was and says so.
  model_fails = true;
  keys.type(kWritten);
  ASSERT_EQ(scene.wait_for_text(kWritten, 10s), kWritten);
  keys.tap({"Control_L", "a"});
  keys.tap({"Alt_L", "Shift_L", "y"});
  EXPECT_TRUE(shown("transform", "The model did not return anything usable")) << scene.app_report();
  EXPECT_EQ(scene.window_text(), kWritten);

  // A dictation, then nothing selected: the newest history row is transformed and put on the
  // clipboard, and the user is told so.
  model_fails = false;
  ASSERT_TRUE(scene.clear_window());
  const std::size_t before_recording = scene.recordings_started();
  ASSERT_EQ(scene.launcher({"--toggle"}), 0) << "the first `vorbellix --toggle` failed";
  ASSERT_TRUE(scene.wait_for_recording(before_recording, 30s)) << scene.app_report();
  scene.pulse().speak(scene.speech());
  ASSERT_TRUE(scene.pulse().wait_spoken(15s) && scene.pulse().wait_taken(15s));
  ASSERT_EQ(scene.launcher({"--toggle"}), 0) << "the second `vorbellix --toggle` failed";
  ASSERT_EQ(scene.wait_for_text(kDictatedText, kTextLimit), kDictatedText) << scene.app_report();
  ASSERT_TRUE(testing::poll_until(kTextLimit, [&] { return !scene.history().empty(); }));
  ASSERT_TRUE(scene.clear_window());
  keys.tap({"Alt_L", "Shift_L", "y"});
  EXPECT_TRUE(shown("transform", "Nothing was selected — transformed your last dictation and copied it"))
      << scene.app_report();
  EXPECT_EQ(keys.clipboard_text(), std::string(kDictationTransformed));
  EXPECT_EQ(scene.window_text(), "");
  // Not pasted, the transformed text is nowhere in the field: the undo leaves the dictation's own
  // text on the clipboard instead.
  keys.tap({"Alt_L", "Shift_L", "z"});
  EXPECT_TRUE(testing::poll_until(kShown, [&] { return keys.clipboard_text() == std::string(kDictatedText); }))
      << "the clipboard holds \"" << keys.clipboard_text().value_or("(nothing)") << "\"\n" << scene.app_report();
  EXPECT_EQ(scene.window_text(), "");

  // The snippet: its body pasted with the date, the time and what the user had copied, and the
  // clipboard holding that copy again afterwards.
  keys.type(kWritten);
  ASSERT_EQ(scene.wait_for_text(kWritten, 10s), kWritten);
  keys.tap({"Control_L", "a"});
  keys.tap({"Control_L", "c"});
  ASSERT_TRUE(testing::poll_until(10s, [&] { return keys.clipboard_text() == std::string(kWritten); }));
  ASSERT_TRUE(scene.clear_window());
  const std::time_t before = std::time(nullptr);
  keys.tap({"Alt_L", "Shift_L", "k"});
  // The application's name is its window's class; the paste keeps the trailing space of a paste.
  const auto pasted = [&](std::time_t at) {
    return fmt::format("Sent {} from Vx_e2e_target: {} ", date_and_time(at), kWritten);
  };
  std::string text;
  ASSERT_TRUE(testing::poll_until(kTextLimit, [&] {
    text = scene.window_text();
    return text == pasted(before) || text == pasted(std::time(nullptr));
  })) << "the field holds \"" << text << "\"\n" << scene.app_report();
  EXPECT_TRUE(testing::poll_until(10s, [&] { return keys.clipboard_text() == std::string(kWritten); }))
      << "the clipboard holds \"" << keys.clipboard_text().value_or("(nothing)") << "\"";

  // The local model server stopped: the user is told before anything is read or changed.
  ollama->stop();
  const std::string field = scene.window_text();
  keys.tap({"Control_L", "a"});
  keys.tap({"Alt_L", "Shift_L", "y"});
  EXPECT_TRUE(shown("model", "ollama is not running — start it, or choose a cloud provider in Settings"))
      << scene.app_report();
  EXPECT_EQ(scene.window_text(), field);
  EXPECT_EQ(keys.clipboard_text(), std::string(kWritten));
}

// A field that shows nothing on the accessibility bus: the selection is read with a copy, and the
// result pasted over it.
TEST(SelectionShortcuts, ATransformOverAFieldWithoutAccessibilityIsPastedOverTheCopy) {
  const std::atomic<bool> model_fails = false;
  std::unique_ptr<testing::FakeServer> ollama;
  ASSERT_NO_THROW(ollama = fake_ollama(model_fails)) << "Ollama's address is taken";
  SceneOptions options;
  options.target_accessible = false;
  Scene scene("selection_copied", scene_settings(), options);
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  Keyboard& keys = scene.keys();
  ASSERT_TRUE(testing::poll_until(30s, [&] { return keys.alt_grabbed("y", true); }))
      << "the transform's shortcut was never bound\n" << scene.app_report();
  ASSERT_TRUE(scene.focus_window());
  keys.type(kWritten);
  ASSERT_EQ(scene.wait_for_text(kWritten, 10s), kWritten);
  keys.tap({"Control_L", "a"});
  keys.tap({"Alt_L", "Shift_L", "y"});
  EXPECT_EQ(scene.wait_for_text(kTransformed, kTextLimit), kTransformed) << scene.app_report();
}

}  // namespace
}  // namespace vorbellix::e2e
