#include "context/editor_read.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <thread>

#include "context/ide.hpp"
#include "core/clock.hpp"
#include "core/log.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::context {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::context::ide";
constexpr int kPasses = 6;
constexpr std::size_t kElementsPerPass = 5000;
constexpr std::size_t kDeepest = 70;
constexpr std::size_t kCodeChars = 50000;
constexpr std::size_t kFocusLevels = 40;
constexpr std::size_t kMostFiles = 100;
constexpr std::size_t kMostNames = 300;
constexpr double kTimeout = 0.4;
constexpr std::chrono::milliseconds kBetweenPasses{300};
// While the dictation's shortcut is held, the key grab leaves the editor without an active window
// and without a focused element; they show again once the keys are up. The wait covers a held
// recording of the default longest length.
constexpr std::chrono::milliseconds kFocusPoll{50};
constexpr int kFocusPolls = 3800;

constexpr std::string_view kEditors[] = {"com.microsoft.vscode", "com.microsoft.vscodeinsiders", "com.vscodium",
                                         "com.trae.app",         "com.exafunction.windsurf",
                                         "com.todesktop.230313mzl4w4u92"};

struct FocusRule {
  std::string_view prefix;
  bool exact;
  EditorFocus focus;
};
constexpr FocusRule kFocusRules[] = {
    {"aislash", false, EditorFocus::Chat},          {"composer", false, EditorFocus::Chat},
    {"chat-input", false, EditorFocus::Chat},       {"interactive-input", false, EditorFocus::Chat},
    {"cascade", false, EditorFocus::Chat},          {"xterm", false, EditorFocus::Terminal},
    {"terminal", false, EditorFocus::Terminal},     {"inputarea", true, EditorFocus::Editor},
    {"editor-instance", true, EditorFocus::Editor},
};

void add_file(std::vector<std::string>& files, std::string_view name) {
  if (!ide::is_file_name_like(name)) return;
  if (std::find(files.begin(), files.end(), name) == files.end()) files.emplace_back(name);
}

std::string_view first_chars(std::string_view text, std::size_t n) {
  std::size_t at = 0;
  for (std::size_t i = 0; i < n && at < text.size(); ++i) at += text::decode_at(text, at).len;
  return text.substr(0, at);
}

// The file name a window title shows: the part before " — ", without the unsaved-changes dots.
std::string_view title_file(std::string_view title) {
  std::string_view t = title.substr(0, title.find(" \u2014 "));
  t = text::trim(t);
  while (t.starts_with("\u25CF")) t.remove_prefix(std::string_view("\u25CF").size());
  return text::trim(t);
}

std::optional<EditorFocus> classify(const std::vector<std::string>& classes) {
  for (const std::string& c : classes) {
    for (const FocusRule& r : kFocusRules) {
      if (r.exact ? c == r.prefix : std::string_view(c).starts_with(r.prefix)) return r.focus;
    }
  }
  return std::nullopt;
}

}  // namespace

bool is_code_editor(std::string_view bundle_id) {
  std::string lower(bundle_id);
  for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return std::find(std::begin(kEditors), std::end(kEditors), lower) != std::end(kEditors);
}

namespace {

// One breadth-first pass over the focused window's elements: the identifiers of its text areas
// counted, the file names of its rows and tabs kept. True when the window shows a web area.
bool read_window_pass(const std::shared_ptr<platform::Element>& window, EditorContext& ctx,
                      std::map<std::string, std::size_t>& counts) {
  bool web = false;
  std::deque<std::pair<std::shared_ptr<platform::Element>, std::size_t>> queue{{window, 0}};
  std::size_t visited = 0;
  while (!queue.empty() && visited < kElementsPerPass) {
    auto [element, depth] = std::move(queue.front());
    queue.pop_front();
    ++visited;
    const std::string role = element->text("AXRole").value_or("");
    if (role == "AXTextArea") {
      if (auto code = element->text("AXValue")) {
        for (const auto id : ide::extract_identifiers(first_chars(*code, kCodeChars))) ++counts[std::string(id)];
      }
    } else if (role == "AXRow" || role == "AXRadioButton") {
      auto label = element->text("AXDescription");
      if (!label) label = element->text("AXTitle");
      if (label) add_file(ctx.files, text::trim(std::string_view(*label).substr(0, label->find(", "))));
    } else if (role == "AXWebArea") {
      web = true;
    } else if (element->text("AXDescription") == "Screen Reader Optimized") {
      ctx.screen_reader = true;
    }
    if (depth < kDeepest) {
      for (auto& child : element->children()) queue.emplace_back(std::move(child), depth + 1);
    }
  }
  return web;
}

// What the focused element, or the nearest of its parents that tells, is a part of.
void read_focus(platform::Element& app, EditorContext& ctx) {
  if (auto focused = app.element("AXFocusedUIElement")) {
    auto level = focused;
    for (std::size_t i = 0; level && i < kFocusLevels; ++i) {
      if (auto f = classify(level->dom_classes())) {
        ctx.focus = *f;
        break;
      }
      level = level->element("AXParent");
    }
  }
}

// The most used names, and the files the previous read of the same window saw, up to their limits.
void add_names_and_earlier_files(EditorContext& ctx, const std::map<std::string, std::size_t>& counts,
                                 const EditorContext* previous) {
  std::vector<std::pair<std::string, std::size_t>> ranked(counts.begin(), counts.end());
  std::stable_sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  for (std::size_t i = 0; i < ranked.size() && i < kMostNames; ++i) ctx.names.push_back(ranked[i].first);

  if (previous && previous->bundle_id == ctx.bundle_id && previous->window_title == ctx.window_title) {
    for (const std::string& f : previous->files) {
      if (std::find(ctx.files.begin(), ctx.files.end(), f) == ctx.files.end()) ctx.files.push_back(f);
    }
  }
  if (ctx.files.size() > kMostFiles) ctx.files.resize(kMostFiles);
}

void pause(const platform::Desktop& desktop, std::chrono::milliseconds duration) {
  if (desktop.sleep) {
    desktop.sleep(duration);
  } else {
    std::this_thread::sleep_for(duration);
  }
}

enum class WindowShown : std::uint8_t { AtOnce, Late, Never };

// Whether the editor shows its focused window: at once, only once the shortcut's grab that hid it
// let go, or not at all.
WindowShown await_focused_window(const platform::Desktop& desktop, platform::Element& app, const std::stop_token& stop) {
  if (app.element("AXFocusedWindow")) return WindowShown::AtOnce;
  for (int i = 0; i < kFocusPolls && !stop.stop_requested(); ++i) {
    pause(desktop, kFocusPoll);
    if (app.element("AXFocusedWindow")) return WindowShown::Late;
  }
  return WindowShown::Never;
}

}  // namespace

std::optional<EditorContext> read_editor(const platform::Desktop& desktop, const EditorContext* previous,
                                         std::string_view bundle_id, std::int32_t pid, std::stop_token stop) {
  if (!desktop.accessibility) return std::nullopt;
  auto app = desktop.accessibility->application(pid);
  if (!app) return std::nullopt;
  app->set_timeout(kTimeout);
  app->set_flag("AXManualAccessibility", true);
  const WindowShown shown = await_focused_window(desktop, *app, stop);
  if (shown == WindowShown::Never) return std::nullopt;
  // A window shown late means the keys are up: the dictation is over and its finish waits for this
  // read, and the editor has built its tree since the flag above was set at the press, so one pass.
  const int passes = shown == WindowShown::Late ? 1 : kPasses;

  EditorContext ctx;
  ctx.bundle_id = std::string(bundle_id);
  std::map<std::string, std::size_t> counts;
  for (int pass = 0; pass < passes; ++pass) {
    if (pass > 0) pause(desktop, kBetweenPasses);
    auto window = app->element("AXFocusedWindow");
    if (!window) return std::nullopt;
    const std::string title = window->text("AXTitle").value_or("");
    add_file(ctx.files, title_file(title));
    ctx.window_title = title;
    if (read_window_pass(window, ctx, counts)) break;
  }

  read_focus(*app, ctx);
  add_names_and_earlier_files(ctx, counts, previous);
  if (ctx.files.empty() && ctx.names.empty() && ctx.focus == EditorFocus::Other) return std::nullopt;
  return ctx;
}

void read_editor_context(const platform::Desktop& desktop, std::shared_ptr<EditorContext> previous,
                         std::string bundle_id, std::int32_t pid, EditorContextSlot& slot, std::stop_token stop) {
  const auto started = std::chrono::steady_clock::now();
  auto ctx = read_editor(desktop, previous.get(), bundle_id, pid, std::move(stop));
  previous.reset();
  if (!ctx) {
    core::log::info(kTarget, "the editor showed nothing to Accessibility");
    return;
  }
  const auto ms = core::ms_since(started, std::chrono::steady_clock::now());
  core::log::info(kTarget, "read the editor in {} ms: {} files, {} names, focus {}, screen reader {}", ms,
                  ctx->files.size(), ctx->names.size(), focus_name(ctx->focus), ctx->screen_reader);
  if (auto g = slot.lock()) **g = std::make_shared<EditorContext>(std::move(*ctx));
}

}  // namespace vorbellix::context
