// A speech model downloaded from the Models screen of the real application, off a model hub on
// 127.0.0.1 that VX_MODEL_HUB_BASE names. The scene's Parakeet model has lost its vocabulary file,
// so the model is offered for download and only that file is fetched. The hub first has no such
// file, then closes the answer half-way through it, then serves the rest of a file that is not the
// catalog's; last, its user cancels it half-way. Each time the screen says how it ended and offers
// the download again; a half-done file is kept for the next attempt, which asks only for the rest,
// and a file that fails its checksum leaves nothing behind.
//
// A download that succeeds is not driven here: the catalog checks each file's SHA-256, which a
// stand-in hub cannot meet with bytes of its own. Parakeet is the only speech model of the catalog
// that runs on this system (the others are GGUF models), and the scene stands it in place already.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "e2e/harness.hpp"
#include "e2e/meeting_scene.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/wait.hpp"

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;
using testing::FakeChunk;
using testing::FakeReply;

constexpr auto kUiLimit = 60s;
// Where the hub keeps the Parakeet model's vocabulary at the catalog's revision.
constexpr std::string_view kFilePath =
    "/brindlet-onnx/parakeet-tdt-0.6b-v3-onnx/resolve/8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce/vocab.txt";
constexpr std::string_view kModel = "Parakeet TDT 0.6B v3";
// The catalog's vocabulary has 93,939 bytes; the hub sends this many, then the rest.
constexpr std::size_t kHalf = 40'000;
constexpr std::size_t kRest = 93'939 - kHalf;

// VX_MODEL_HUB_BASE for the programs this test starts, for as long as it lives.
struct HubVariable {
  explicit HubVariable(const std::string& url) { ::setenv("VX_MODEL_HUB_BASE", url.c_str(), 1); }
  ~HubVariable() { ::unsetenv("VX_MODEL_HUB_BASE"); }
};

// The file's bytes as the stand-in hub has them: not the catalog's.
std::string stand_in_bytes(std::size_t length, char fill) { return std::string(length, fill); }

std::uintmax_t size_of(const fs::path& file) {
  std::error_code ec;
  const auto size = fs::file_size(file, ec);
  return ec ? 0 : size;
}

TEST(ModelDownload, FailuresOnTheModelsScreenSayWhatWentWrongAndOfferItAgain) {
  auto hub = std::make_unique<testing::FakeServer>();
  const std::uint16_t port = hub->port();
  const std::string path(kFilePath);
  FakeReply half_then_held;
  half_then_held.content_type = "application/octet-stream";
  // The second piece waits until the hub goes away, which ends the answer half-way.
  half_then_held.chunks = {FakeChunk{stand_in_bytes(kHalf, 'a'), 0ms}, FakeChunk{stand_in_bytes(kRest, 'b'), 3600s}};
  hub->on("GET", path, std::vector<FakeReply>{FakeReply::text("Entry not found", 404), half_then_held});
  HubVariable variable(hub->url());

  Scene scene("model_download", "{}");
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  AppUi ui;
  const auto pid = scene.app_pid();
  ASSERT_TRUE(pid);
  const auto report = [&] { return "\n" + ui.texts(*pid) + scene.app_report(); };
  const fs::path file = scene.data_root() / "models" / "parakeet-tdt-0.6b-v3-int8" / "vocab.txt";
  const fs::path part = fs::path(file) += ".part";
  ASSERT_TRUE(fs::remove(file));
  const std::string download = "Download " + std::string(kModel);
  ASSERT_EQ(scene.launcher({}), 0) << "the main window did not open";
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Models", kUiLimit)) << report();

  // The hub has no such file.
  ASSERT_TRUE(ui.press(*pid, "AXButton", download, kUiLimit)) << report();
  ASSERT_TRUE(ui.wait_for_text(*pid, "network error: vocab.txt returned 404 Not Found", kUiLimit))
      << report();
  const auto asked = hub->requests("GET", path);
  ASSERT_EQ(asked.size(), 1u) << report();
  EXPECT_EQ(asked[0].param("download"), "true");
  EXPECT_FALSE(asked[0].header("Range"));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(screenshot(scene.work() / "01-not-found.png"));

  // Offered again: this time half the file comes, with the progress on the screen, and then the hub
  // is gone.
  ASSERT_TRUE(ui.press(*pid, "AXButton", download, kUiLimit)) << report();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] { return size_of(part) == kHalf; })) << report();
  EXPECT_TRUE(ui.wait_for_role(*pid, "AXProgressIndicator", kUiLimit)) << report();
  EXPECT_TRUE(ui.find(*pid, "AXButton", "Cancel " + std::string(kModel), kUiLimit)) << report();
  // How the last attempt ended is no longer said while this one runs.
  EXPECT_EQ(ui.texts(*pid).find("404 Not Found"), std::string::npos) << report();
  EXPECT_TRUE(screenshot(scene.work() / "02-half-way.png"));
  hub->stop();
  ASSERT_TRUE(ui.wait_for_text(*pid, "network error: ", kUiLimit)) << report();
  EXPECT_TRUE(ui.find(*pid, "AXButton", download, kUiLimit)) << report();
  // What came is kept, for the next attempt to go on from.
  EXPECT_EQ(size_of(part), kHalf);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(screenshot(scene.work() / "03-cut-off.png"));

  // The hub back: the rest of the file is asked for and comes, but the whole is not the catalog's.
  hub = std::make_unique<testing::FakeServer>(port);
  FakeReply rest = FakeReply::text(stand_in_bytes(kRest, 'b'), 206);
  rest.content_type = "application/octet-stream";
  hub->on("GET", path, rest);
  ASSERT_TRUE(ui.press(*pid, "AXButton", download, kUiLimit)) << report();
  ASSERT_TRUE(ui.wait_for_text(*pid, "vocab.txt failed its checksum and was discarded", kUiLimit))
      << report();
  const auto resumed = hub->requests("GET", path);
  ASSERT_EQ(resumed.size(), 1u) << report();
  EXPECT_EQ(resumed[0].header("Range"), "bytes=" + std::to_string(kHalf) + "-");
  EXPECT_FALSE(fs::exists(part));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(ui.find(*pid, "AXButton", download, kUiLimit)) << report();
  EXPECT_TRUE(screenshot(scene.work() / "04-checksum.png"));

  // Cancelled by its user while the hub is silent half-way.
  hub->on("GET", path, half_then_held);
  ASSERT_TRUE(ui.press(*pid, "AXButton", download, kUiLimit)) << report();
  ASSERT_TRUE(testing::poll_until(kUiLimit, [&] { return size_of(part) == kHalf; })) << report();
  ASSERT_TRUE(ui.press(*pid, "AXButton", "Cancel " + std::string(kModel), kUiLimit)) << report();
  ASSERT_TRUE(ui.find(*pid, "AXButton", download, kUiLimit)) << report();
  // Offered again once the download's answer came: the screen says it was cancelled, and not as a
  // failure; what came is kept for the next attempt.
  EXPECT_NE(ui.texts(*pid).find("AXStatusBar  | Download cancelled\n"), std::string::npos) << report();
  EXPECT_EQ(size_of(part), kHalf);
  EXPECT_TRUE(screenshot(scene.work() / "05-cancelled.png"));
}

}  // namespace
}  // namespace vorbellix::e2e
