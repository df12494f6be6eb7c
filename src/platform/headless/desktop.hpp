#pragma once
// A desktop in memory: applications with windows and element trees (text fields with a value
// and a selection, password fields, editor trees), a pasteboard, a keyboard layout and key events
// that act on the focused field as a real application would: the paste chord inserts the
// pasteboard's text, typed text replaces the selection. Tests build the scene and read what
// landed; no program links it (the application starts on platform/headless/empty_desktop.hpp).
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/desktop.hpp"

namespace vorbellix::platform::headless {

class FakeDesktop;

class FakeElement final : public Element, public std::enable_shared_from_this<FakeElement> {
 public:
  explicit FakeElement(std::string role) : role(std::move(role)) {}

  std::string role;
  std::optional<std::string> subrole;
  std::optional<std::string> value;       // the field's text (UTF-8)
  TextRange selection;                    // in UTF-16 units
  bool editable = false;                  // "AXSelectedText" is settable
  std::map<std::string, std::string, std::less<>> texts;  // AXTitle, AXDescription, AXURL, ...
  std::vector<std::string> classes;       // the DOM class list
  std::set<std::string, std::less<>> failing;  // attributes whose reads fail
  // Reads of a range longer than this fail (0: no limit), as some fields refuse long ranges.
  std::int64_t longest_range = 0;
  std::weak_ptr<FakeElement> parent;
  std::vector<std::shared_ptr<FakeElement>> kids;
  std::map<std::string, bool, std::less<>> flags;
  std::map<std::string, ValuePair, std::less<>> pairs;  // AXPosition, AXSize
  double timeout = 0;

  std::shared_ptr<FakeElement> add(std::shared_ptr<FakeElement> child);
  void select(std::int64_t location, std::int64_t length) { selection = {location, length}; }
  // Puts `text` in place of the selection and leaves the caret after it.
  void replace_selection(std::string_view text);

  std::optional<std::string> text(std::string_view attribute) override;
  std::optional<std::int64_t> number(std::string_view attribute) override;
  std::optional<TextRange> range(std::string_view attribute) override;
  std::optional<ValuePair> value_pair(std::string_view attribute) override;
  std::optional<std::string> string_for_range(TextRange range) override;
  std::shared_ptr<Element> element(std::string_view attribute) override;
  std::vector<std::shared_ptr<Element>> children() override;
  std::vector<std::string> dom_classes() override { return classes; }
  bool is_settable(std::string_view attribute) override;
  bool set_text(std::string_view attribute, std::string_view value) override;
  bool set_flag(std::string_view attribute, bool on) override;
  bool set_range(std::string_view attribute, TextRange range) override;
  void set_timeout(double seconds) override { timeout = seconds; }

 private:
  friend class FakeDesktop;
  FakeDesktop* desktop_ = nullptr;
  std::int32_t app_pid_ = -1;  // set on an application element
  bool is_secure() const;
};

struct FakeApp {
  std::int32_t pid = 0;
  std::optional<std::string> bundle_id;
  std::optional<std::string> name;
  std::shared_ptr<FakeElement> element;  // role "AXApplication"; its children are the windows
  std::shared_ptr<FakeElement> window;   // the focused window
  std::shared_ptr<FakeElement> focused;  // the focused element
};

class FakeDesktop : public std::enable_shared_from_this<FakeDesktop> {
 public:
  static std::shared_ptr<FakeDesktop> make();

  // The services of this desktop.
  Desktop desktop();

  // An application with one window titled `title` holding one text field, in front.
  FakeApp& add_app(std::int32_t pid, std::optional<std::string> bundle_id, std::optional<std::string> name,
                   std::string title = "Untitled");
  // A text field added to the app's window and focused.
  std::shared_ptr<FakeElement> add_field(FakeApp& app, std::string value, std::string role = "AXTextArea");
  void bring_to_front(std::optional<std::int32_t> pid) { front_ = pid; }
  FakeApp* app(std::int32_t pid);
  FakeApp* front_app();

  // Knobs.
  bool trusted = true;
  std::optional<std::string> open_error;    // opening the key-event library fails with this text
  std::optional<std::string> click_error;   // clicks fail with this text
  std::optional<std::string> modifier_error;
  std::optional<std::string> type_error;
  // The front application ignores the copy chord (Command-C).
  bool ignores_copy = false;
  // The front application never fetches the pasteboard (a window gone, a program that takes no paste).
  bool ignores_paste = false;
  // Modifier keys the user holds down ("Alt", "Super"): a chord arrives with them added, and the
  // application takes no paste from one that has more than its own.
  std::set<std::string> user_held;
  std::optional<LayoutError> layout_error;
  std::optional<std::string> input_language;
  std::vector<std::u16string> layout;  // 128 entries; QWERTY by default
  void use_dvorak_layout();

  // What happened, one line per event: "down Command", "click 9", "up Command", "type …",
  // "paste …" (the text the focused field took from the pasteboard).
  std::vector<std::string> events();
  // How many key-event handles were opened.
  int opened_handles() const { return opened_; }
  // Reads of a password field's text (there must never be any).
  int secret_reads() const { return secret_reads_; }
  MemoryPasteboard& pasteboard() { return *pasteboard_; }

  // Called by elements and key events.
  void note(std::string line);
  void note_secret_read() { ++secret_reads_; }
  void on_click(std::uint16_t code);
  void on_modifier(Modifier m, bool down);
  void on_type(std::string_view text);
  std::vector<std::string> held_modifiers();

 private:
  FakeDesktop();
  std::shared_ptr<MemoryPasteboard> pasteboard_;
  std::deque<FakeApp> apps_;  // references stay valid as apps are added
  std::optional<std::int32_t> front_;
  std::set<Modifier> held_;
  std::vector<std::string> events_;
  int opened_ = 0;
  int secret_reads_ = 0;
  std::shared_ptr<FakeElement> system_wide_;
  std::mutex events_mutex_;
};

}  // namespace vorbellix::platform::headless
