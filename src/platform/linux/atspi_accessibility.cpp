/*
 * Answers the accessibility interface, which speaks AX attribute names, from AT-SPI.
 * AtspiAccessibility hands out AtspiElement wrappers, each holding an AT-SPI object and sharing
 * the Workspace; asking for a parent, child, window or focused element makes further wrappers. The
 * system-wide element has no object: it takes the frontmost process from the Workspace, finds that
 * application on the AT-SPI desktop and searches it for the focus. AT-SPI counts text in code
 * points, TextRange in UTF-16 units and std::string in bytes, so text methods convert through
 * text_units. ready must succeed before elements are handed out.
 */
#include "platform/linux/atspi_accessibility.hpp"

#include <atspi/atspi.h>

#include <deque>
#include <mutex>

#include "platform/main_thread_accessibility.hpp"
#include "platform/text_units.hpp"

namespace vorbellix::platform::linux_atspi {

namespace {

constexpr std::size_t kFocusSearch = 3000;  // elements visited looking for the focused one

struct RoleRow {
  std::string_view atspi;
  std::string_view name;
};
// Rows are matched on the whole role name, so "text" does not catch "password text" and the order
// of rows does not matter. Several AT-SPI roles share one AX role; a role without a row gets a
// name built by role_name.
constexpr RoleRow kRoles[] = {
    {"password text", "AXSecureTextField"}, {"entry", "AXTextField"},      {"text", "AXTextArea"},
    {"document web", "AXWebArea"},          {"document frame", "AXWebArea"}, {"list item", "AXRow"},
    {"table row", "AXRow"},                 {"tree item", "AXRow"},       {"page tab", "AXRadioButton"},
    {"radio button", "AXRadioButton"},      {"frame", "AXWindow"},        {"window", "AXWindow"},
    {"dialog", "AXWindow"},                 {"application", "AXApplication"}, {"push button", "AXButton"},
    {"label", "AXStaticText"},              {"static", "AXStaticText"},   {"terminal", "AXTextArea"},
    {"heading", "AXHeading"},               {"toggle button", "AXToggle"}, {"check box", "AXCheckBox"},
    {"page tab list", "AXTabGroup"},        {"progress bar", "AXProgressIndicator"}, {"panel", "AXGroup"},
    {"section", "AXGroup"},                 {"grouping", "AXGroup"},
};

// Copies a string that AT-SPI allocated for the caller and frees the original. Null becomes an
// empty string, so callers test for empty and need no separate null check.
std::string take(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

// Frees the error but cannot clear the caller's pointer, which is passed by value. GLib expects a
// null error on entry, so a caller that reuses its variable must set it to nullptr first.
void drop(GError* e) {
  if (e) g_error_free(e);
}

bool has_state(AtspiAccessible* a, AtspiStateType state) {
  AtspiStateSet* set = atspi_accessible_get_state_set(a);
  if (!set) return false;
  const bool on = atspi_state_set_contains(set, state);
  g_object_unref(set);
  return on;
}

// Initialises AT-SPI once per process and remembers the outcome, so a failed start is not tried
// again. atspi_init returns 1 when the library was already initialised, which is why the test is
// >= 0 and not == 0.
bool ready() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] { ok = atspi_init() >= 0; });
  return ok;
}

class AtspiElement final : public Element {
 public:
  // Takes over the caller's reference to `a` without adding one; the destructor releases it. Pass
  // only a reference you own and do not unref it afterwards. `a` is null for the system-wide
  // element, so methods check a_ before using it.
  AtspiElement(AtspiAccessible* a, std::shared_ptr<Workspace> workspace, bool system = false)
      : a_(a), workspace_(std::move(workspace)), system_(system) {}
  ~AtspiElement() override {
    if (a_) g_object_unref(a_);
  }

  std::optional<std::string> text(std::string_view attribute) override {
    if (system_ || !a_) return std::nullopt;
    GError* e = nullptr;
    if (attribute == "AXRole" || attribute == "AXSubrole") {
      // No subrole is offered; a password field is told apart by its role, AXSecureTextField.
      if (attribute == "AXSubrole") return std::nullopt;
      const std::string role = take(atspi_accessible_get_role_name(a_, &e));
      drop(e);
      if (role.empty()) return std::nullopt;
      return role_name(role, has_state(a_, ATSPI_STATE_MULTI_LINE));
    }
    // An empty name is returned as an empty text, unlike the description and the URL, where empty
    // means nullopt.
    if (attribute == "AXTitle") {
      std::string name = take(atspi_accessible_get_name(a_, &e));
      drop(e);
      return name;
    }
    if (attribute == "AXDescription") {
      std::string d = take(atspi_accessible_get_description(a_, &e));
      drop(e);
      if (d.empty()) return std::nullopt;
      return d;
    }
    if (attribute == "AXURL") {
      AtspiDocument* doc = atspi_accessible_get_document_iface(a_);
      if (!doc) return std::nullopt;
      // Firefox names the page's address "DocURL"; Chromium-family browsers and WebKit name it "URI".
      std::string url;
      for (const char* name : {"DocURL", "URI"}) {
        url = take(atspi_document_get_document_attribute_value(doc, const_cast<gchar*>(name), &e));
        drop(e);
        e = nullptr;
        if (!url.empty()) break;
      }
      g_object_unref(doc);
      if (url.empty()) return std::nullopt;
      return url;
    }
    if (attribute == "AXValue") return whole_text();
    // A browser's page elements carry their DOM id and placeholder as object attributes.
    if (attribute == "AXDOMIdentifier") return object_attribute("id");
    if (attribute == "AXPlaceholderValue") return object_attribute("placeholder-text");
    // A bare caret counts as an empty selection and gives an empty text, not nullopt. Offsets go
    // from code points to bytes before the cut: in "añb" the selection 1 to 2 becomes bytes 1 to
    // 3, because ñ takes two bytes, and the result is "ñ".
    if (attribute == "AXSelectedText") {
      const auto all = whole_text();
      const auto sel = selection_code_points();
      if (!all || !sel) return std::nullopt;
      const std::size_t from = text_units::byte_at_code_point(*all, sel->first);
      const std::size_t to = text_units::byte_at_code_point(*all, sel->second);
      return all->substr(from, to - from);
    }
    return std::nullopt;
  }

  std::optional<std::int64_t> number(std::string_view attribute) override {
    if (attribute != "AXNumberOfCharacters") return std::nullopt;
    const auto all = whole_text();
    if (!all) return std::nullopt;
    // The length is in UTF-16 units so that it agrees with the ranges taken by string_for_range
    // and set_range; a character such as 😀 counts as two.
    return static_cast<std::int64_t>(text_units::utf16_length(*all));
  }

  // Converts both ends separately and subtracts, since a character may take one or two UTF-16
  // units. In "😀ab" with "a" selected, code points 1 to 2 become units 2 to 3, so the range is
  // location 2, length 1.
  std::optional<TextRange> range(std::string_view attribute) override {
    if (attribute != "AXSelectedTextRange") return std::nullopt;
    const auto all = whole_text();
    const auto sel = selection_code_points();
    if (!all || !sel) return std::nullopt;
    const std::int64_t start = text_units::code_points_to_utf16(*all, sel->first);
    const std::int64_t end = text_units::code_points_to_utf16(*all, sel->second);
    return TextRange{start, end - start};
  }

  // AT-SPI's screen coordinates are the root window's: y grows downward from its top.
  std::optional<ValuePair> value_pair(std::string_view attribute) override {
    const bool position = attribute == "AXPosition";
    if (system_ || !a_ || (!position && attribute != "AXSize")) return std::nullopt;
    AtspiComponent* c = atspi_accessible_get_component_iface(a_);
    if (!c) return std::nullopt;
    GError* e = nullptr;
    AtspiPoint* p = position ? atspi_component_get_position(c, ATSPI_COORD_TYPE_SCREEN, &e) : atspi_component_get_size(c, &e);
    std::optional<ValuePair> out;
    // Position and size both arrive as an AtspiPoint; for a size, x is the width and y the height.
    if (p && !e)
      out = ValuePair{position ? ValueKind::Point : ValueKind::Size, static_cast<double>(p->x), static_cast<double>(p->y)};
    if (p) g_free(p);
    drop(e);
    g_object_unref(c);
    return out;
  }

  std::optional<std::string> string_for_range(TextRange r) override {
    const auto all = whole_text();
    if (!all || r.location < 0 || r.length < 0) return std::nullopt;
    // A range that runs past the end is refused, not shortened. One that ends exactly at the
    // text's length is accepted, as is an empty one.
    if (r.location + r.length > static_cast<std::int64_t>(text_units::utf16_length(*all))) return std::nullopt;
    const std::size_t from = text_units::byte_at_utf16(*all, r.location);
    const std::size_t to = text_units::byte_at_utf16(*all, r.location + r.length);
    return all->substr(from, to - from);
  }

  std::shared_ptr<Element> element(std::string_view attribute) override;

  std::vector<std::shared_ptr<Element>> children() override {
    std::vector<std::shared_ptr<Element>> out;
    if (!a_) return out;
    GError* e = nullptr;
    const int n = atspi_accessible_get_child_count(a_, &e);
    drop(e);
    // On failure the count is -1 and the loop does not run. A child that cannot be fetched is
    // skipped, so the list may be shorter than the count. Each fetched child comes with its own
    // reference, which the new wrapper takes over.
    for (int i = 0; i < n; ++i) {
      GError* ce = nullptr;
      AtspiAccessible* c = atspi_accessible_get_child_at_index(a_, i, &ce);
      drop(ce);
      if (c) out.push_back(std::make_shared<AtspiElement>(c, workspace_));
    }
    return out;
  }

  std::vector<std::string> dom_classes() override {
    std::vector<std::string> out;
    if (!a_) return out;
    GError* e = nullptr;
    GHashTable* attrs = atspi_accessible_get_attributes(a_, &e);
    drop(e);
    if (!attrs) return out;
    if (auto* value = static_cast<const char*>(g_hash_table_lookup(attrs, "class"))) {
      std::string one;
      // The loop has no end condition because the terminating zero must also act as a separator,
      // or the last class would be lost. Runs of spaces give no empty entries: "a  b" yields "a"
      // and "b".
      for (const char* p = value;; ++p) {
        if (*p == ' ' || *p == 0) {
          if (!one.empty()) out.push_back(one);
          one.clear();
          if (*p == 0) break;
        } else {
          one.push_back(*p);
        }
      }
    }
    g_hash_table_unref(attrs);
    return out;
  }

  bool is_settable(std::string_view attribute) override {
    if (attribute != "AXSelectedText" || !a_) return false;
    AtspiEditableText* edit = atspi_accessible_get_editable_text_iface(a_);
    if (!edit) return false;
    g_object_unref(edit);
    return has_state(a_, ATSPI_STATE_EDITABLE);
  }

  // AXValue replaces the whole content and is handled before is_settable, which accepts only
  // AXSelectedText. For a password field AXValue falls through to that check and is refused there.
  // AXSelectedText replaces the selection, or inserts at the caret when nothing is selected.
  bool set_text(std::string_view attribute, std::string_view value) override {
    if (attribute == "AXValue" && a_ && !secure()) {
      AtspiEditableText* edit = atspi_accessible_get_editable_text_iface(a_);
      if (!edit) return false;
      GError* e = nullptr;
      const std::string v(value);
      const bool ok = atspi_editable_text_set_text_contents(edit, v.c_str(), &e);
      drop(e);
      g_object_unref(edit);
      return ok;
    }
    if (!is_settable(attribute)) return false;
    const auto sel = selection_code_points();
    if (!sel) return false;
    AtspiEditableText* edit = atspi_accessible_get_editable_text_iface(a_);
    if (!edit) return false;
    GError* e = nullptr;
    bool ok = true;
    // Deletion comes first so that the insertion can use the selection's start, which the deletion
    // does not move. If it fails, nothing is inserted.
    if (sel->second > sel->first) ok = atspi_editable_text_delete_text(edit, sel->first, sel->second, &e);
    drop(e);
    e = nullptr;
    const std::string v(value);
    if (ok) ok = atspi_editable_text_insert_text(edit, sel->first, v.c_str(), static_cast<gint>(v.size()), &e);
    drop(e);
    g_object_unref(edit);
    if (ok) {
      if (AtspiText* t = atspi_accessible_get_text_iface(a_)) {
        GError* ce = nullptr;
        // The insertion takes its length in bytes, but the caret offset is in code points.
        // Replacing 1 to 2 in "abc" with "éé" inserts four bytes and puts the caret at 1 + 2 = 3.
        // A failure to move the caret does not change the result, because the text is already in
        // place.
        atspi_text_set_caret_offset(t, sel->first + static_cast<gint>(text_units::code_point_count(v)), &ce);
        drop(ce);
        g_object_unref(t);
      }
    }
    return ok;
  }

  bool set_flag(std::string_view attribute, bool value) override {
    // Only a request to take the focus reaches the application. Other flags, and AXFocused with
    // false, are accepted without any effect.
    if (attribute == "AXFocused" && value && a_) {
      AtspiComponent* c = atspi_accessible_get_component_iface(a_);
      if (!c) return false;
      GError* e = nullptr;
      const bool ok = atspi_component_grab_focus(c, &e);
      drop(e);
      g_object_unref(c);
      return ok;
    }
    return true;
  }

  std::vector<std::shared_ptr<Element>> elements(std::string_view attribute) override {
    // An application's children are its windows; a tab list's children its tabs.
    if (attribute == "AXWindows" || attribute == "AXTabs" || attribute == "AXChildren") return children();
    return {};
  }

  bool perform(std::string_view action) override {
    if (action != "AXPress" || !a_) return false;
    AtspiAction* act = atspi_accessible_get_action_iface(a_);
    if (!act) return false;
    GError* e = nullptr;
    const int n = atspi_action_get_n_actions(act, &e);
    drop(e);
    bool ok = false;
    if (n > 0) {
      e = nullptr;
      // AT-SPI numbers an object's actions and has no fixed "press", so the first one, index 0,
      // stands for AXPress. An object without actions returns false.
      ok = atspi_action_do_action(act, 0, &e);
      drop(e);
    }
    g_object_unref(act);
    return ok;
  }

  std::optional<std::string> object_attribute(const char* key) {
    if (!a_) return std::nullopt;
    GError* e = nullptr;
    GHashTable* attrs = atspi_accessible_get_attributes(a_, &e);
    drop(e);
    if (!attrs) return std::nullopt;
    std::optional<std::string> out;
    // An attribute that is present but empty is treated as absent. The value belongs to the table,
    // so it is copied before the table is released.
    if (auto* value = static_cast<const char*>(g_hash_table_lookup(attrs, key)); value && *value) out = std::string(value);
    g_hash_table_unref(attrs);
    return out;
  }

  // Selects a UTF-16 range after checking it against the current text. The ends are converted to
  // code points for AT-SPI: location 2, length 1 in "😀ab" becomes 1 to 2. An empty range only
  // moves the caret.
  bool set_range(std::string_view attribute, TextRange r) override {
    if (attribute != "AXSelectedTextRange" || !a_ || secure()) return false;
    const auto all = whole_text();
    if (!all || r.location < 0 || r.length < 0) return false;
    if (r.location + r.length > static_cast<std::int64_t>(text_units::utf16_length(*all))) return false;
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return false;
    const auto from = static_cast<gint>(text_units::utf16_to_code_points(*all, r.location));
    const auto to = static_cast<gint>(text_units::utf16_to_code_points(*all, r.location + r.length));
    GError* e = nullptr;
    bool ok = false;
    if (from == to) {
      ok = atspi_text_set_caret_offset(t, from, &e);
    } else {
      // A text with no selection yet has none to set: the first one is added.
      ok = atspi_text_set_selection(t, 0, from, to, &e);
      drop(e);
      e = nullptr;
      if (!ok) ok = atspi_text_add_selection(t, from, to, &e);
    }
    drop(e);
    g_object_unref(t);
    return ok;
  }

  void set_timeout(double) override {}

  AtspiAccessible* raw() const { return a_; }

 private:
  // Guards the text reads, the selection and the writes of set_text and set_range against password
  // fields. An element without an object counts as secure, so those paths stop before using a null
  // a_.
  bool secure() {
    if (!a_) return true;
    GError* e = nullptr;
    const AtspiRole role = atspi_accessible_get_role(a_, &e);
    drop(e);
    return role == ATSPI_ROLE_PASSWORD_TEXT;
  }

  // The whole text; never for a password field.
  std::optional<std::string> whole_text() {
    if (system_ || !a_ || secure()) return std::nullopt;
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return std::nullopt;
    GError* e = nullptr;
    const gint n = atspi_text_get_character_count(t, &e);
    drop(e);
    e = nullptr;
    std::optional<std::string> out;
    if (n >= 0) {
      gchar* s = atspi_text_get_text(t, 0, n, &e);
      // The string is kept only if the call reported no error; otherwise it is freed and the
      // result stays nullopt. An empty field gives an empty text, so callers can tell "no text"
      // from "not readable".
      if (!e) out = take(s);
      else g_free(s);
    }
    drop(e);
    g_object_unref(t);
    return out;
  }

  // The first selection, or the caret as an empty one, in code points.
  std::optional<std::pair<gint, gint>> selection_code_points() {
    if (system_ || !a_ || secure()) return std::nullopt;
    AtspiText* t = atspi_accessible_get_text_iface(a_);
    if (!t) return std::nullopt;
    std::optional<std::pair<gint, gint>> out;
    GError* e = nullptr;
    if (atspi_text_get_n_selections(t, &e) > 0 && !e) {
      GError* se = nullptr;
      AtspiRange* r = atspi_text_get_selection(t, 0, &se);
      // Orders the two offsets so that first is never greater than second; a selection reported as
      // 7 to 3 becomes 3 to 7. Callers subtract and delete on that assumption.
      if (r && !se) out = std::pair{std::min(r->start_offset, r->end_offset), std::max(r->start_offset, r->end_offset)};
      if (r) g_free(r);
      drop(se);
    }
    drop(e);
    // Reached when there is no selection or reading it failed. Equal ends mark a caret, which
    // set_text and AXSelectedText rely on to insert or return an empty text.
    if (!out) {
      GError* ce = nullptr;
      const gint caret = atspi_text_get_caret_offset(t, &ce);
      if (!ce && caret >= 0) out = std::pair{caret, caret};
      drop(ce);
    }
    g_object_unref(t);
    return out;
  }

  AtspiAccessible* main_window();

  AtspiAccessible* a_;
  std::shared_ptr<Workspace> workspace_;
  bool system_;
};

// Finds the application among the children of the AT-SPI desktop by process id. The match is
// returned with the reference it was fetched with, which the caller must release or hand to an
// AtspiElement; the others are released on the way. Null if no application matches.
AtspiAccessible* app_for_pid(std::int32_t pid) {
  AtspiAccessible* desktop = atspi_get_desktop(0);
  if (!desktop) return nullptr;
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(desktop, &e);
  drop(e);
  AtspiAccessible* found = nullptr;
  for (int i = 0; i < n && !found; ++i) {
    GError* ce = nullptr;
    AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, &ce);
    drop(ce);
    if (!app) continue;
    GError* pe = nullptr;
    if (static_cast<std::int32_t>(atspi_accessible_get_process_id(app, &pe)) == pid && !pe) {
      found = app;
    } else {
      g_object_unref(app);
    }
    drop(pe);
  }
  g_object_unref(desktop);
  return found;
}

// Breadth-first below `root` for the first element in the state; a new reference or null.
AtspiAccessible* find_in_state(AtspiAccessible* root, AtspiStateType state, std::size_t limit, bool direct_only) {
  std::deque<AtspiAccessible*> queue;
  // The queue owns one reference per entry. The root gets an extra one here because the loop
  // releases whatever it takes out, and the caller still needs its own.
  g_object_ref(root);
  queue.push_back(root);
  AtspiAccessible* found = nullptr;
  std::size_t visited = 0;
  while (!queue.empty()) {
    AtspiAccessible* a = queue.front();
    queue.pop_front();
    // The root is never a match, but it uses up one visit: a limit of 64 tests at most 63 elements
    // below it. Skipping the release with `continue` is what passes the reference on to the
    // caller.
    if (!found && visited++ < limit && a != root && has_state(a, state)) {
      found = a;
      continue;
    }
    // With direct_only just the root is expanded, which limits the search to its children. Once
    // something is found or the limit is reached nothing more is queued, but the loop runs on to
    // release the remaining entries.
    if (!found && visited < limit && (!direct_only || a == root)) {
      GError* e = nullptr;
      const int n = atspi_accessible_get_child_count(a, &e);
      drop(e);
      for (int i = 0; i < n; ++i) {
        GError* ce = nullptr;
        if (AtspiAccessible* c = atspi_accessible_get_child_at_index(a, i, &ce)) queue.push_back(c);
        drop(ce);
      }
    }
    g_object_unref(a);
  }
  return found;
}

// With no window active (another client's keyboard grab, a held shortcut's, takes that from every
// window) the application's window that has the input focus on the X server, found by its title;
// else its first window.
AtspiAccessible* AtspiElement::main_window() {
  GError* e = nullptr;
  const int n = atspi_accessible_get_child_count(a_, &e);
  drop(e);
  if (n <= 0) return nullptr;
  std::optional<std::string> title;
  // With a single window there is nothing to choose, so the Workspace is not asked. The title is
  // used only if this application is the frontmost one; otherwise it would belong to another
  // application's window.
  if (workspace_ && n > 1) {
    e = nullptr;
    const auto pid = static_cast<std::int32_t>(atspi_accessible_get_process_id(a_, &e));
    drop(e);
    const auto front = workspace_->frontmost();
    if (front && front->pid == pid) title = workspace_->frontmost_window_title();
  }
  for (int i = 0; title && i < n; ++i) {
    e = nullptr;
    AtspiAccessible* c = atspi_accessible_get_child_at_index(a_, i, &e);
    drop(e);
    if (!c) continue;
    e = nullptr;
    const std::string name = take(atspi_accessible_get_name(c, &e));
    drop(e);
    // The first window with an equal title wins and keeps its reference for the caller. If none
    // matches, the first child is returned below.
    if (name == *title) return c;
    g_object_unref(c);
  }
  e = nullptr;
  AtspiAccessible* first = atspi_accessible_get_child_at_index(a_, 0, &e);
  drop(e);
  return first;
}

std::shared_ptr<Element> AtspiElement::element(std::string_view attribute) {
  if (system_) {
    if (attribute != "AXFocusedUIElement" || !workspace_) return nullptr;
    const auto front = workspace_->frontmost();
    if (!front || front->pid <= 0) return nullptr;
    AtspiAccessible* app = app_for_pid(front->pid);
    if (!app) return nullptr;
    // The holder takes over the application's reference and releases it on return. It is not a
    // system element, so the call below goes to the AXFocusedUIElement branch and does not come
    // back here.
    AtspiElement holder(app, workspace_);
    return holder.element("AXFocusedUIElement");
  }
  if (!a_) return nullptr;
  if (attribute == "AXParent") {
    GError* e = nullptr;
    AtspiAccessible* p = atspi_accessible_get_parent(a_, &e);
    drop(e);
    return p ? std::make_shared<AtspiElement>(p, workspace_) : nullptr;
  }
  if (attribute == "AXFocusedWindow" || attribute == "AXMainWindow") {
    AtspiAccessible* w = find_in_state(a_, ATSPI_STATE_ACTIVE, 64, true);
    // AXFocusedWindow stays strict and gives null when no window is active; only AXMainWindow
    // falls back to a guess by title or position.
    if (!w && attribute == "AXMainWindow") w = main_window();
    return w ? std::make_shared<AtspiElement>(w, workspace_) : nullptr;
  }
  if (attribute == "AXFocusedUIElement") {
    AtspiAccessible* window = find_in_state(a_, ATSPI_STATE_ACTIVE, 64, true);
    // Searching the active window first keeps the visit limit for the part of the tree where the
    // focus is likely to be. Without an active window the whole application is searched, up to the
    // same limit.
    AtspiAccessible* root = window ? window : a_;
    AtspiAccessible* focused = find_in_state(root, ATSPI_STATE_FOCUSED, kFocusSearch, false);
    if (window) g_object_unref(window);
    return focused ? std::make_shared<AtspiElement>(focused, workspace_) : nullptr;
  }
  return nullptr;
}

// Entry point for lookups. Each method checks ready first, so the library is initialised on first
// use, and trusted reports only whether that succeeded.
class AtspiAccessibility final : public Accessibility {
 public:
  explicit AtspiAccessibility(std::shared_ptr<Workspace> workspace) : workspace_(std::move(workspace)) {}
  bool trusted() override { return ready(); }
  std::shared_ptr<Element> system_wide() override {
    if (!ready()) return nullptr;
    return std::make_shared<AtspiElement>(nullptr, workspace_, true);
  }
  std::shared_ptr<Element> application(std::int32_t pid) override {
    if (!ready()) return nullptr;
    AtspiAccessible* app = app_for_pid(pid);
    return app ? std::make_shared<AtspiElement>(app, workspace_) : nullptr;
  }

 private:
  std::shared_ptr<Workspace> workspace_;
};

}  // namespace

// A multi-line "entry" is checked before the table, whose row would make it a single-line
// AXTextField. A role missing from the table is turned into a name by dropping spaces and
// capitalising each word: "menu item" becomes "AXMenuItem".
std::string role_name(std::string_view atspi_role, bool multi_line) {
  if (atspi_role == "entry" && multi_line) return "AXTextArea";
  for (const RoleRow& r : kRoles) {
    if (r.atspi == atspi_role) return std::string(r.name);
  }
  std::string out = "AX";
  bool upper = true;
  for (const char c : atspi_role) {
    if (c == ' ') {
      upper = true;
      continue;
    }
    out.push_back(upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c);
    upper = false;
  }
  return out;
}

std::shared_ptr<Accessibility> make_atspi_accessibility(std::shared_ptr<Workspace> workspace) {
  return on_main_thread(std::make_shared<AtspiAccessibility>(std::move(workspace)));
}

}  // namespace vorbellix::platform::linux_atspi
