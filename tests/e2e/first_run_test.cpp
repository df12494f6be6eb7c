// A new user's first run of the real application: the main window opens on the introduction, which
// the real pointer walks to its end (the clicks land where the window shows its buttons, found in
// pictures of the window), so that the settings record it as finished; then a push-to-talk dictation
// into the GTK target window, and its recording played from the History screen. A picture of the
// window at each step goes to <build>/artifacts/first-run/NN-name.png.
//
// The speech model is placed in the models folder before the start, as for the roads: a download
// from a fake model hub could not deliver the bytes the catalog checks, so the introduction's model
// step finds the model there already.
#include <gtest/gtest.h>

#include <cairo.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "e2e/harness.hpp"
#include "fakes/wait.hpp"

// Last: Xlib's macros (None, Bool, Status) would break the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#undef Status

namespace vorbellix::e2e {
namespace {

using namespace std::chrono_literals;

// Generous, for a sanitizer build on a loaded two-core machine.
constexpr auto kWindowLimit = 60s;
constexpr auto kRedrawLimit = 30s;
constexpr auto kTextLimit = 60s;
// The colour of the page's primary buttons and of the current tab (its --accent).
constexpr std::uint32_t kAccent = 0x3a7bd5;

// An RGB picture of what the screen shows of a window, row by row, 0x00RRGGBB.
struct FirstRunPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  std::uint32_t at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  bool operator==(const FirstRunPicture&) const = default;
};

// A rectangle in window coordinates.
struct FirstRunBox {
  int left = 0, top = 0, right = 0, bottom = 0;  // inclusive
  int cx() const { return (left + right) / 2; }
  int cy() const { return (top + bottom) / 2; }
};

bool first_run_is_accent(std::uint32_t p) {
  const auto near = [](std::uint32_t a, std::uint32_t b) { return (a > b ? a - b : b - a) <= 8; };
  return near((p >> 16) & 0xff, (kAccent >> 16) & 0xff) && near((p >> 8) & 0xff, (kAccent >> 8) & 0xff) &&
         near(p & 0xff, kAccent & 0xff);
}

// The accent-coloured areas at least 24 pixels wide and 12 high (their labels inside them): the
// primary buttons and the current tab, top to bottom.
std::vector<FirstRunBox> first_run_accent_boxes(const FirstRunPicture& pic) {
  std::vector<FirstRunBox> open;
  std::vector<FirstRunBox> done;
  for (int y = 0; y < pic.height; ++y) {
    std::vector<FirstRunBox> next;
    for (int x = 0; x < pic.width;) {
      if (!first_run_is_accent(pic.at(x, y))) {
        ++x;
        continue;
      }
      // A label's white letters break a button's row: accent within a few pixels joins the run.
      int end = x;
      for (int gap = 0, i = x + 1; i < pic.width && gap <= 12; ++i) {
        if (first_run_is_accent(pic.at(i, y))) {
          end = i;
          gap = 0;
        } else {
          ++gap;
        }
      }
      if (end - x + 1 >= 24) {
        FirstRunBox run{x, y, end, y};
        auto grown = std::find_if(open.begin(), open.end(), [&](const FirstRunBox& b) {
          return b.bottom == y - 1 && b.left <= run.right && run.left <= b.right;
        });
        if (grown != open.end()) {
          run.top = grown->top;
          run.left = std::min(run.left, grown->left);
          run.right = std::max(run.right, grown->right);
          open.erase(grown);
        }
        next.push_back(run);
      }
      x = end + 1;
    }
    for (const FirstRunBox& b : open) done.push_back(b);
    open = std::move(next);
  }
  for (const FirstRunBox& b : open) done.push_back(b);
  std::erase_if(done, [](const FirstRunBox& b) { return b.bottom - b.top + 1 < 12; });
  std::sort(done.begin(), done.end(), [](const FirstRunBox& a, const FirstRunBox& b) { return a.top < b.top; });
  return done;
}

// How far left of the Delete label the middle of the Play button is: Delete's padding and border,
// the "Save recording…" button between them with its gaps, and half of Play's width (the page's own
// font on the test display, where Play spans 170 to 215 pixels left of the label).
constexpr int kPlayOffset = 192;

// The red label of the Delete button (the page's --danger colour, antialiased), as a box.
std::optional<FirstRunBox> first_run_danger_text(const FirstRunPicture& pic) {
  std::optional<FirstRunBox> box;
  for (int y = 0; y < pic.height; ++y) {
    for (int x = 0; x < pic.width; ++x) {
      const std::uint32_t p = pic.at(x, y);
      const unsigned r = (p >> 16) & 0xff, g = (p >> 8) & 0xff, b = p & 0xff;
      if (r < 150 || g > 110 || b > 110 || r < g + 60) continue;
      if (!box) box = FirstRunBox{x, y, x, y};
      box->left = std::min(box->left, x);
      box->right = std::max(box->right, x);
      box->top = std::min(box->top, y);
      box->bottom = std::max(box->bottom, y);
    }
  }
  return box;
}

bool first_run_save_png(const FirstRunPicture& pic, const fs::path& file) {
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_RGB24, pic.width, pic.height);
  if (cairo_surface_status(surface) != CAIRO_STATUS_SUCCESS) return false;
  cairo_surface_flush(surface);
  unsigned char* data = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < pic.height; ++y) {
    std::copy_n(pic.pixels.begin() + static_cast<std::ptrdiff_t>(y) * pic.width, pic.width,
                reinterpret_cast<std::uint32_t*>(data + static_cast<std::ptrdiff_t>(y) * stride));
  }
  cairo_surface_mark_dirty(surface);
  const bool ok = cairo_surface_write_to_png(surface, file.c_str()) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(surface);
  return ok;
}

// The application's main window on the test display, seen and clicked as a user does: pictures of
// what the screen shows of it, pointer clicks at positions inside it.
class FirstRunWindow {
 public:
  FirstRunWindow() : display_(XOpenDisplay(nullptr)) {}
  ~FirstRunWindow() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  FirstRunWindow(const FirstRunWindow&) = delete;
  FirstRunWindow& operator=(const FirstRunWindow&) = delete;

  // Waits until a viewable top-level window titled "Vorbellix" (or, without a title, of the class
  // vorbellix-app) is on the screen.
  bool find(milliseconds limit) {
    if (display_ == nullptr) return false;
    return testing::poll_until(limit, [&] {
      const auto w = search();
      if (w) window_ = *w;
      return w.has_value();
    }, 100ms);
  }

  FirstRunPicture picture() {
    FirstRunPicture pic;
    XWindowAttributes attrs{};
    if (window_ == 0 || !XGetWindowAttributes(display_, window_, &attrs)) return pic;
    const Window root = DefaultRootWindow(display_);
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display_, window_, root, 0, 0, &x, &y, &child);
    // What the screen shows: the part of the window on the screen, from the root window.
    const int sw = DisplayWidth(display_, DefaultScreen(display_));
    const int sh = DisplayHeight(display_, DefaultScreen(display_));
    const int left = std::max(0, x), top = std::max(0, y);
    const int width = std::min(sw, x + attrs.width) - left, height = std::min(sh, y + attrs.height) - top;
    if (width <= 0 || height <= 0) return pic;
    origin_x_ = left;
    origin_y_ = top;
    XImage* image = XGetImage(display_, root, left, top, static_cast<unsigned>(width), static_cast<unsigned>(height),
                              AllPlanes, ZPixmap);
    if (image == nullptr) return pic;
    pic.width = width;
    pic.height = height;
    pic.pixels.resize(static_cast<std::size_t>(width) * height);
    for (int j = 0; j < height; ++j) {
      for (int i = 0; i < width; ++i) {
        pic.pixels[static_cast<std::size_t>(j) * width + i] =
            static_cast<std::uint32_t>(XGetPixel(image, i, j) & 0xffffff);
      }
    }
    XDestroyImage(image);
    return pic;
  }

  // Waits until the window shows something other than `before` and then holds still for a moment
  // (the page finished drawing); the picture it settled on, or none.
  std::optional<FirstRunPicture> settle(const std::optional<FirstRunPicture>& before, milliseconds limit) {
    std::optional<FirstRunPicture> last, settled;
    int still = 0;
    // Pictures a moment apart: the first is only the one the next is compared with.
    (void)testing::poll_until(limit, [&] {
      FirstRunPicture now = picture();
      const bool changed = !before || now != *before;
      if (last && now == *last && now.width > 0 && changed) {
        if (++still >= 2) settled = std::move(now);
      } else {
        still = 0;
      }
      if (settled) return true;
      last = std::move(now);
      return false;
    }, 300ms);
    return settled;
  }

  // A left click at (x, y) of the window's picture; the pointer then moves out of the way so that
  // no hover shows in the next picture. The server has each event once XSync returns and the
  // application gets them in order, so only the button's time down (a finger's) is waited.
  void click(int x, int y) {
    const int screen = DefaultScreen(display_);
    XTestFakeMotionEvent(display_, screen, origin_x_ + x, origin_y_ + y, CurrentTime);
    XSync(display_, False);
    XTestFakeButtonEvent(display_, 1, True, CurrentTime);
    XSync(display_, False);
    std::this_thread::sleep_for(80ms);
    XTestFakeButtonEvent(display_, 1, False, CurrentTime);
    XSync(display_, False);
    XTestFakeMotionEvent(display_, screen, origin_x_ + 2, origin_y_ + 2, CurrentTime);
    XSync(display_, False);
  }

  void click(const FirstRunBox& box) { click(box.cx(), box.cy()); }

  // Clicks `box` until the window shows something other than `before`: a click that reaches the
  // window while the application is still busy starting up can go unanswered. The picture it
  // settled on, or none.
  std::optional<FirstRunPicture> click_until_changed(const FirstRunBox& box, const FirstRunPicture& before) {
    for (int attempt = 0; attempt < 4; ++attempt) {
      click(box);
      if (auto now = settle(before, 10s)) return now;
    }
    return std::nullopt;
  }

 private:
  std::optional<Window> search() {
    const Window root = DefaultRootWindow(display_);
    Window parent = 0, unused = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display_, root, &unused, &parent, &children, &count)) return std::nullopt;
    std::optional<Window> found;
    for (unsigned i = 0; i < count && !found; ++i) {
      XWindowAttributes attrs{};
      if (!XGetWindowAttributes(display_, children[i], &attrs) || attrs.map_state != IsViewable) continue;
      char* name = nullptr;
      const bool titled = XFetchName(display_, children[i], &name) && name != nullptr && std::string(name) == "Vorbellix";
      if (name != nullptr) XFree(name);
      XClassHint hint{};
      bool classed = false;
      if (XGetClassHint(display_, children[i], &hint)) {
        classed = hint.res_name != nullptr && std::string(hint.res_name) == "vorbellix-app" && attrs.width > 600;
        if (hint.res_name != nullptr) XFree(hint.res_name);
        if (hint.res_class != nullptr) XFree(hint.res_class);
      }
      if (titled || classed) found = children[i];
    }
    if (children != nullptr) XFree(children);
    return found;
  }

  Display* display_ = nullptr;
  Window window_ = 0;
  int origin_x_ = 0;
  int origin_y_ = 0;
};

// The ids of the streams that clients play into the sound server (the scene's own loopback is a
// module's, not a client's).
std::set<std::string> first_run_client_streams(const std::string& server, const fs::path& scratch) {
  const fs::path out = scratch / "sink-inputs.txt";
  std::set<std::string> ids;
  if (run_program({"pactl", "-s", server, "list", "short", "sink-inputs"}, out, 10s) == 0) {
    std::istringstream lines(testing::read_text(out));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("protocol-native.c") != std::string::npos) ids.insert(line.substr(0, line.find_first_of(" \t")));
    }
  }
  std::error_code ec;
  fs::remove(out, ec);
  return ids;
}

bool first_run_onboarding_completed(const Scene& scene) {
  const auto doc = nlohmann::json::parse(testing::read_text(scene.settings_file()), nullptr, false);
  return doc.is_object() && doc.contains("general") && doc["general"].is_object() &&
         doc["general"].value("onboarding_completed", false) == true;
}

TEST(FirstRun, Scenario) {
  Scene scene("first-run", R"({"general": {"onboarding_completed": false}})");
  ASSERT_FALSE(scene.failure()) << *scene.failure();
  const fs::path shots = VX_E2E_FIRST_RUN_ARTIFACTS;
  std::error_code ec;
  fs::remove_all(shots, ec);
  fs::create_directories(shots);
  int shot_number = 0;
  const auto keep = [&](const FirstRunPicture& pic, const std::string& name) {
    const std::string prefix = fmt::format("{:02}-", ++shot_number);
    EXPECT_TRUE(first_run_save_png(pic, shots / (prefix + name + ".png"))) << name;
  };

  FirstRunWindow window;
  ASSERT_TRUE(window.find(kWindowLimit)) << "no main window on the display\n" << scene.app_report();

  // The introduction, step by step: each step's Continue is its lowest primary button; the last
  // step's is "Start dictating".
  const char* const steps[] = {"welcome", "microphone", "model", "shortcut", "permissions", "ready"};
  std::optional<FirstRunPicture> shown = window.settle(std::nullopt, kRedrawLimit);
  for (const char* step : steps) {
    SCOPED_TRACE(step);
    // The first picture of a step may come before its button is drawn.
    std::vector<FirstRunBox> buttons;
    for (const auto end = Clock::now() + kRedrawLimit; shown && Clock::now() < end;) {
      buttons = first_run_accent_boxes(*shown);
      if (!buttons.empty()) break;
      shown = window.settle(std::nullopt, kRedrawLimit);
    }
    ASSERT_TRUE(shown) << "the main window never held still\n" << scene.app_report();
    keep(*shown, std::string("intro-") + step);
    ASSERT_FALSE(buttons.empty()) << "no primary button on the introduction's step\n" << scene.app_report();
    // The sidebar's current tab is the only accent at the window's left: the screens instead of the
    // introduction.
    ASSERT_GT(buttons.back().left, shown->width / 4) << "the main window shows its screens, not the introduction";
    EXPECT_FALSE(first_run_onboarding_completed(scene)) << "the introduction counts as finished before its end";
    shown = window.click_until_changed(buttons.back(), *shown);
    ASSERT_TRUE(shown) << "the clicks on the step's button changed nothing\n" << scene.app_report();
  }
  const bool completed = testing::poll_until(kRedrawLimit, [&] { return first_run_onboarding_completed(scene); }, 100ms);
  keep(*shown, "history-empty");
  ASSERT_TRUE(completed) << "the finished introduction is not in settings.json:\n"
                         << testing::read_text(scene.settings_file()) << "\n" << scene.app_report();

  // Push-to-talk: Alt+Space held while the speech plays, let go shortly after it.
  ASSERT_TRUE(scene.clear_window()) << scene.app_report();
  ASSERT_TRUE(scene.focus_window()) << "the target window lost the input focus\n" << scene.app_report();
  const std::size_t recordings = scene.recordings_started();
  // A hand's timing: Alt a moment before Space, and let go in reverse.
  scene.keys().press("Alt_L");
  std::this_thread::sleep_for(50ms);
  scene.keys().press("space");
  // Speech before the recording runs would not be in it.
  const bool recording = scene.wait_for_recording(recordings, 30s);
  if (recording) scene.pulse().speak(scene.speech());
  const bool spoken = recording && scene.pulse().wait_spoken(15s).has_value() && scene.pulse().wait_taken(15s);
  // Let go a moment after the last word, as a user does.
  std::this_thread::sleep_for(300ms);
  scene.keys().release("space");
  std::this_thread::sleep_for(50ms);
  scene.keys().release("Alt_L");
  ASSERT_TRUE(recording) << "the dictation's recording did not start\n" << scene.app_report();
  ASSERT_TRUE(spoken) << "the speech did not go into the pipe source";
  ASSERT_EQ(scene.wait_for_text(kDictatedText, kTextLimit), kDictatedText) << scene.app_report();
  std::vector<HistoryRow> rows;
  (void)testing::poll_until(60s, [&] {
    rows = scene.history();
    // The row is written before the paste; the paste's outcome and the recording's length follow.
    return !rows.empty() && rows.back().audio_ms && rows.back().injected_ok;
  }, 50ms);
  ASSERT_EQ(rows.size(), 1u) << scene.app_report();
  EXPECT_EQ(rows[0].raw_text, kDictatedText);
  EXPECT_TRUE(rows[0].injected_ok);
  EXPECT_GT(rows[0].audio_ms.value_or(0), 0) << "the dictation kept no recording";

  // History, from its tab (the sidebar's current one, drawn in the accent colour).
  std::optional<FirstRunPicture> main_view = window.settle(std::nullopt, kRedrawLimit);
  ASSERT_TRUE(main_view);
  std::vector<FirstRunBox> accents = first_run_accent_boxes(*main_view);
  const auto tab = std::find_if(accents.begin(), accents.end(),
                                [&](const FirstRunBox& b) { return b.right < main_view->width / 4; });
  ASSERT_NE(tab, accents.end()) << "no current tab in the sidebar\n" << scene.app_report();
  window.click(*tab);
  // The tab was the current one already: the screen is drawn again, maybe to the same picture.
  std::optional<FirstRunPicture> history = window.settle(std::nullopt, kRedrawLimit);
  ASSERT_TRUE(history);
  keep(*history, "history-row");

  // Play: the button two to the left of the row's Delete, whose label is the only red on the screen.
  const auto del = first_run_danger_text(*history);
  ASSERT_TRUE(del) << "no Delete button in the history row\n" << scene.app_report();
  const std::set<std::string> before = first_run_client_streams(scene.pulse().server(), shots);
  window.click(del->left - kPlayOffset, del->cy());
  // The recording is read through the application (its log says so) and a new stream plays into
  // the sound server. The page shows nothing else of the playback outside the window: the picture
  // shows its player.
  bool served = false, playing = false;
  (void)testing::poll_until(kRedrawLimit, [&] {
    served = served || scene.app_log_text().find("serving the recording of entry ") != std::string::npos;
    if (!playing) {
      for (const std::string& id : first_run_client_streams(scene.pulse().server(), shots)) {
        playing = playing || !before.contains(id);
      }
    }
    return served && playing;
  }, 100ms);
  if (auto pic = window.settle(history, 10s)) keep(*pic, "history-playing");
  EXPECT_TRUE(served) << "the Play button did not ask for the recording\n" << scene.app_report();
  EXPECT_TRUE(playing) << "no stream of the application played into the sound server\n" << scene.app_report();
}

}  // namespace
}  // namespace vorbellix::e2e
