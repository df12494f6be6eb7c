// Reading a code editor's tree on the fake desktop, and the page address of a browser.
#include "context/editor_read.hpp"

#include <gtest/gtest.h>

#include "context/focused.hpp"
#include "platform/headless/desktop.hpp"

namespace vorbellix::context {
namespace {

using platform::headless::FakeDesktop;
using platform::headless::FakeElement;
using front_app::FrontApp;

std::shared_ptr<FakeElement> node(std::string role, std::string description = {}) {
  auto e = std::make_shared<FakeElement>(std::move(role));
  if (!description.empty()) e->texts["AXDescription"] = std::move(description);
  return e;
}

struct EditorScene {
  std::shared_ptr<FakeDesktop> fake = FakeDesktop::make();
  platform::headless::FakeApp& app = fake->add_app(5, "com.microsoft.VSCode", "Code", "\u25CF main.ts \u2014 project \u2014 Visual Studio Code");
  std::shared_ptr<FakeElement> web = app.window->add(node("AXWebArea"));

  EditorScene() {
    web->add(node("AXRadioButton", "utils.py, Editor Group 1"));
    web->add(node("AXRow", "README.md"));
    web->add(node("AXStaticText", "Screen Reader Optimized"));
    auto code = web->add(node("AXTextArea"));
    code->value = "fooBar fooBar fooBar fooBar fooBar bazQux bazQux alphaBeta zetaEta";
    auto chat = web->add(node("AXGroup"));
    chat->classes = {"monaco-box", "chat-input-part"};
    auto box = chat->add(node("AXTextArea"));
    app.focused = box;
  }
};

TEST(ReadEditor, FilesNamesFocusAndScreenReader) {
  EditorScene scene;
  const auto ctx = read_editor(scene.fake->desktop(), nullptr, "com.microsoft.VSCode", 5);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->files, (std::vector<std::string>{"main.ts", "utils.py", "README.md"}));
  EXPECT_EQ(ctx->names, (std::vector<std::string>{"fooBar", "bazQux", "alphaBeta", "zetaEta"}));
  EXPECT_EQ(ctx->focus, EditorFocus::Chat);
  EXPECT_TRUE(ctx->screen_reader);
  EXPECT_EQ(scene.app.element->flags["AXManualAccessibility"], true);

  // The same window keeps the files found before; another window starts afresh.
  EditorContext previous = *ctx;
  previous.files.push_back("old.rs");
  EXPECT_EQ(read_editor(scene.fake->desktop(), &previous, "com.microsoft.VSCode", 5)->files.back(), "old.rs");
  previous.window_title = "other";
  EXPECT_EQ(read_editor(scene.fake->desktop(), &previous, "com.microsoft.VSCode", 5)->files.back(), "README.md");
}

TEST(ReadEditor, TerminalFocusAndNothingShown) {
  EditorScene scene;
  scene.app.focused->parent.lock()->classes = {"xterm-screen"};
  EXPECT_EQ(read_editor(scene.fake->desktop(), nullptr, "com.microsoft.VSCode", 5)->focus, EditorFocus::Terminal);

  auto fake = FakeDesktop::make();
  auto& bare = fake->add_app(6, "com.vscodium", "VSCodium", "Welcome");
  bare.window->add(node("AXWebArea"));
  std::vector<std::chrono::milliseconds> waits;
  EXPECT_EQ(read_editor(fake->desktop(), nullptr, "com.vscodium", 6), std::nullopt);

  EditorContextSlot slot{"editor context"};
  read_editor_context(fake->desktop(), nullptr, "com.vscodium", 6, slot);
  EXPECT_FALSE(**slot.lock());
  read_editor_context(scene.fake->desktop(), nullptr, "com.microsoft.VSCode", 5, slot);
  ASSERT_TRUE(**slot.lock());
  EXPECT_EQ((**slot.lock())->bundle_id, "com.microsoft.VSCode");
  EXPECT_TRUE(is_code_editor("com.microsoft.VSCode"));
  EXPECT_FALSE(is_code_editor("com.apple.textedit"));
}

TEST(ReadEditor, WithoutAWebAreaEveryPassRuns) {
  auto fake = FakeDesktop::make();
  auto& app = fake->add_app(6, "com.vscodium", "VSCodium", "a.ts \u2014 x");
  (void)app;
  const auto ctx = read_editor(fake->desktop(), nullptr, "com.vscodium", 6);
  ASSERT_TRUE(ctx);
  const auto events = fake->events();
  EXPECT_EQ(std::count(events.begin(), events.end(), "wait 300"), 5);
}

// While the dictation's shortcut is held, its key grab hides the editor's window and focused
// element until the keys are up: the read waits for them rather than coming back empty, and a
// stop ends a wait for a window that never shows.
TEST(ReadEditor, WaitsForTheWindowTheShortcutsGrabHides) {
  EditorScene scene;
  auto& hidden = scene.app.element->failing;
  hidden = {"AXFocusedWindow", "AXFocusedUIElement"};
  platform::Desktop desktop = scene.fake->desktop();
  int waits = 0;
  desktop.sleep = [&](std::chrono::milliseconds) {
    if (++waits == 3) hidden.clear();  // the keys go up
  };
  const auto ctx = read_editor(desktop, nullptr, "com.microsoft.VSCode", 5);
  ASSERT_TRUE(ctx);
  EXPECT_EQ(ctx->names.front(), "fooBar");
  EXPECT_EQ(ctx->focus, EditorFocus::Chat);

  hidden = {"AXFocusedWindow"};
  std::stop_source stop;
  waits = 0;
  desktop.sleep = [&](std::chrono::milliseconds) {
    if (++waits == 3) stop.request_stop();
  };
  EXPECT_EQ(read_editor(desktop, nullptr, "com.microsoft.VSCode", 5, stop.get_token()), std::nullopt);
  EXPECT_EQ(waits, 3);

  // A window shown only once the keys are up: the dictation is over and its finish waits for the
  // read, so one pass and none of the pauses between passes that a window shown at once gets.
  auto fake = FakeDesktop::make();
  auto& bare = fake->add_app(6, "com.vscodium", "VSCodium", "a.ts \u2014 x");
  bare.element->failing = {"AXFocusedWindow"};
  platform::Desktop late = fake->desktop();
  std::vector<std::chrono::milliseconds> slept;
  late.sleep = [&](std::chrono::milliseconds d) {
    slept.push_back(d);
    if (slept.size() == 2) bare.element->failing.clear();
  };
  ASSERT_TRUE(read_editor(late, nullptr, "com.vscodium", 6));
  EXPECT_EQ(slept, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(50), std::chrono::milliseconds(50)}));
}

TEST(PageAddress, FirstWebAreaWithAnAddressAndOnlyForTheSameBrowser) {
  auto fake = FakeDesktop::make();
  auto& browser = fake->add_app(8, "com.google.Chrome", "Chrome", "Inbox");
  auto frame = browser.window->add(node("AXGroup"));
  auto top = frame->add(node("AXWebArea"));
  top->texts["AXURL"] = "https://mail.google.com/mail/u/0";
  auto inner = top->add(node("AXWebArea"));
  inner->texts["AXURL"] = "https://ads.example/frame";

  core::Guarded<FrontApp> record{"front app", FrontApp{"com.google.Chrome", "Chrome", {}, {}, {}}};
  read_page_address(fake->desktop(), record);
  EXPECT_EQ((**record.lock()).page_url, "https://mail.google.com/mail/u/0");

  // The user switched to another application meanwhile: its record stays untouched.
  core::Guarded<FrontApp> other{"front app", FrontApp{"com.apple.mail", "Mail", {}, {}, {}}};
  read_page_address(fake->desktop(), other);
  EXPECT_EQ((**other.lock()).page_url, std::nullopt);

  // A settings page without web content leaves the address empty.
  auto blank = FakeDesktop::make();
  blank->add_app(9, "org.mozilla.firefox", "Firefox", "Settings");
  core::Guarded<FrontApp> fox{"front app", FrontApp{"org.mozilla.firefox", "Firefox", {}, {}, {}}};
  read_page_address(blank->desktop(), fox);
  EXPECT_EQ((**fox.lock()).page_url, std::nullopt);
}

}  // namespace
}  // namespace vorbellix::context
