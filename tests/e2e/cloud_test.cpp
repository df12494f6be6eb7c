// Cloud speech in the real application: the user picks OpenAI as the speech engine in Settings and
// types its API key there (it goes to the keyring, never to a file or the log), then dictates; a
// stand-in for OpenAI's audio API on 127.0.0.1 (found through VX_OPENAI_BASE) answers. The text
// lands and the history row names the provider; the key's test in Settings reaches the same
// service. Then the service is rate limited: the application waits the answer's retry-after between
// attempts, then the engine on this computer takes the dictation and the bar says so. Then the
// service refuses the key: the bar tells the user, and nothing falls back. With the key removed, the
// engine on this computer takes the dictation at once.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/meeting_scene.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "fakes/wait.hpp"
#include "platform/accessibility.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

constexpr auto kUiLimit = 60s;
constexpr auto kTextLimit = 60s;
constexpr auto kRecordingLimit = 30s;
constexpr std::string_view kKey = "sk-e2e-cloud-speech-4711";
constexpr std::string_view kTranscriptions = "/v1/audio/transcriptions";
constexpr std::string_view kHud = "Vorbellix HUD";

class CloudSpeech : public ::testing::Test {
 protected:
  void SetUp() override {
    provider.on("GET", "/v1/models", FakeReply::json({{"object", "list"}, {"data", nlohmann::json::array()}}));
    provider.on("POST", std::string(kTranscriptions), FakeReply::json({{"text", kDictatedText}}));
    ::setenv("VX_OPENAI_BASE", provider.url().c_str(), 1);
  }
  void TearDown() override { ::unsetenv("VX_OPENAI_BASE"); }

  int pid() { return scene->app_pid().value_or(-1); }
  std::string report() { return "\n" + ui->texts(pid()) + scene->app_report(); }
  std::size_t transcriptions() const { return provider.requests("POST", kTranscriptions).size(); }

  // Picks `option` in the page's drop-down list of that accessible name, with the option's own
  // action (as a screen reader picks it): the list's pop-up is a menu of the toolkit's that a test
  // display without a window manager does not place where a pointer could reach it.
  bool choose(std::string_view list, std::string_view option) {
    auto box = ui->find(pid(), "AXComboBox", list, kUiLimit);
    if (!box) return false;
    for (const auto& menu : box->children())
      for (const auto& item : menu ? menu->children() : std::vector<std::shared_ptr<platform::Element>>{})
        if (item && item->text("AXTitle").value_or("") == option) return item->perform("AXPress");
    return false;
  }
  // Types into the page's field of that accessible name.
  bool fill(std::string_view name, std::string_view text) {
    auto field = ui->find(pid(), "", name, kUiLimit);
    if (!field || !AppUi::click(field)) return false;
    type_text(scene->keys(), text);
    return true;
  }
  // One hands-free dictation by two `vorbellix --toggle` launches; false (the failure recorded) when it
  // could not be driven.
  bool dictate() {
    if (!scene->clear_window() || !scene->focus_window()) {
      ADD_FAILURE() << "the target window could not be readied" << report();
      return false;
    }
    const std::size_t before = scene->recordings_started();
    EXPECT_EQ(scene->launcher({"--toggle"}), 0) << "the first `vorbellix --toggle` failed";
    if (!scene->wait_for_recording(before, kRecordingLimit)) {
      ADD_FAILURE() << "the dictation's recording did not start" << report();
      return false;
    }
    scene->pulse().speak(scene->speech());
    if (!scene->pulse().wait_spoken(15s) || !scene->pulse().wait_taken(15s)) {
      ADD_FAILURE() << "the speech did not reach the sound server";
      return false;
    }
    EXPECT_EQ(scene->launcher({"--toggle"}), 0) << "the second `vorbellix --toggle` failed";
    return true;
  }
  // The files of the application's data folder (its profiles' settings, databases and logs) that
  // hold `text`.
  std::vector<std::string> files_holding(std::string_view text) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(scene->data_root(), ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
      if (it->is_regular_file(ec) && testing::read_text(it->path()).find(text) != std::string::npos)
        found.push_back(it->path().string());
    return found;
  }
  // The newest history row once it is delivered and it is the `count`th.
  std::optional<HistoryRow> delivered_row(std::size_t count) {
    std::vector<HistoryRow> rows;
    (void)testing::poll_until(kTextLimit, [&] {
      rows = scene->history();
      return rows.size() >= count && rows.back().injected_ok;
    });
    if (rows.size() < count) return std::nullopt;
    return rows.back();
  }

  testing::FakeServer provider;
  std::unique_ptr<Scene> scene;
  std::unique_ptr<AppUi> ui;
};

TEST_F(CloudSpeech, KeyTypedInSettingsThenRateLimitedThenRefused) {
  // The engine on this computer stands in when the cloud fails.
  scene = std::make_unique<Scene>("cloud_speech",
                                  R"({"stt": {"fallback_provider": "local.parakeet", "fallback_on_error": true}})");
  ASSERT_FALSE(scene->failure()) << *scene->failure();
  ui = std::make_unique<AppUi>();
  ASSERT_EQ(scene->launcher({}), 0) << scene->app_report();
  ASSERT_TRUE(ui->press(pid(), "AXButton", "Settings", kUiLimit)) << report();

  // Settings → Speech: OpenAI, and its key typed into the form that comes with it.
  ASSERT_TRUE(choose("Speech engine", "OpenAI (needs an API key)")) << report();
  ASSERT_TRUE(fill("OpenAI API key", kKey)) << report();
  scene->keys().tap({"Return"});
  ASSERT_TRUE(ui->wait_for_text(pid(), "The OpenAI key is stored", kUiLimit)) << report();
  // The Cloud providers list further down the same page shows it too.
  EXPECT_TRUE(ui->wait_for_text(pid(), "OpenAI clean-up and notes, speech Key •••• 4711", kUiLimit)) << report();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] {
    const auto doc = nlohmann::json::parse(testing::read_text(scene->settings_file()), nullptr, false);
    return doc.is_object() && doc.contains("stt") && doc["stt"].value("active_provider", "") == "cloud.openai";
  })) << report();
  // Its test asks the service with the key just stored.
  ASSERT_TRUE(ui->press(pid(), "AXButton", "Test OpenAI", kUiLimit)) << report();
  EXPECT_TRUE(ui->wait_for_text(pid(), "It answered in", kUiLimit)) << report();
  const auto checks = provider.requests("GET", "/v1/models");
  ASSERT_FALSE(checks.empty()) << report();
  EXPECT_EQ(checks.back().header("Authorization").value_or(""), "Bearer " + std::string(kKey));
  (void)screenshot(scene->work() / "01-openai-chosen.png");

  // A dictation goes to the service with the key; its text lands and the row names the provider.
  ASSERT_TRUE(dictate());
  EXPECT_EQ(scene->wait_for_text(kDictatedText, kTextLimit), kDictatedText) << report();
  auto row = delivered_row(1);
  ASSERT_TRUE(row) << report();
  EXPECT_EQ(row->stt_provider.value_or(""), "cloud.openai");
  const auto sent = provider.requests("POST", kTranscriptions);
  ASSERT_EQ(sent.size(), 1u) << report();
  EXPECT_EQ(sent.front().header("Authorization").value_or(""), "Bearer " + std::string(kKey));
  EXPECT_NE(sent.front().part("file"), nullptr);
  // The key is in the keyring only.
  EXPECT_EQ(files_holding(kKey), std::vector<std::string>{});
  EXPECT_EQ(scene->app_log_text().find(kKey), std::string::npos);

  // Rate limited: three attempts a second apart (the answer's retry-after), then the engine on this
  // computer, and the bar says which engine transcribed.
  provider.on("POST", std::string(kTranscriptions), FakeReply::text("slow down", 429).header("Retry-After", "1"));
  ASSERT_TRUE(dictate());
  EXPECT_EQ(scene->wait_for_text(kDictatedText, kTextLimit), kDictatedText) << report();
  row = delivered_row(2);
  ASSERT_TRUE(row) << report();
  EXPECT_EQ(row->stt_provider.value_or(""), "local.parakeet");
  EXPECT_EQ(transcriptions(), 4u);
  EXPECT_TRUE(ui->wait_for_text(pid(), "did not answer", kUiLimit, kHud)) << report();
  (void)screenshot(scene->work() / "02-rate-limited.png");

  // The key refused: the user is told, one attempt, no fallback, nothing typed.
  provider.on("POST", std::string(kTranscriptions), FakeReply::json({{"error", {{"message", "bad key"}}}}, 401));
  ASSERT_TRUE(dictate());
  EXPECT_TRUE(ui->wait_for_text(pid(), "authentication rejected by OpenAI", kUiLimit, kHud)) << report();
  (void)screenshot(scene->work() / "03-key-refused.png");
  EXPECT_EQ(transcriptions(), 5u);
  EXPECT_EQ(scene->window_text(), "");
  EXPECT_EQ(scene->history().size(), 2u);
  EXPECT_EQ(scene->app_log_text().find(kKey), std::string::npos);

  // The key removed in Settings: the dictation goes to the engine on this computer at once, and the
  // bar says why; the service is not asked.
  ASSERT_TRUE(ui->press(pid(), "AXButton", "Remove the OpenAI key", kUiLimit)) << report();
  ASSERT_TRUE(ui->wait_for_text(pid(), "The OpenAI key is removed", kUiLimit)) << report();
  ASSERT_TRUE(dictate());
  EXPECT_EQ(scene->wait_for_text(kDictatedText, kTextLimit), kDictatedText) << report();
  row = delivered_row(3);
  ASSERT_TRUE(row) << report();
  EXPECT_EQ(row->stt_provider.value_or(""), "local.parakeet");
  EXPECT_TRUE(ui->wait_for_text(pid(), "OpenAI has no API key", kUiLimit, kHud)) << report();
  (void)screenshot(scene->work() / "04-key-removed.png");
  EXPECT_EQ(transcriptions(), 5u);
}

}  // namespace
}  // namespace vorbellix::e2e
