/*
 * Turns the shortcut settings into JSON and back. Reading nests: read_hotkeys uses read_binding
 * for the two bindings, which in turn uses read_binding_behavior for the enumeration, and the
 * writers nest the same way through write_json and behavior_name. Shortcut texts pass through as
 * plain strings without being parsed here, so a text that names no valid combination is still read
 * and written back.
 */
#include "settings/hotkeys.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {
// Used for reading and for writing, so a name that is written can be read again. A new enumerator
// needs an entry here.
constexpr cj::Variant<BindingBehavior> kBehaviors[] = {
    {"push_to_talk", BindingBehavior::PushToTalk},
    {"toggle", BindingBehavior::Toggle},
};
}  // namespace

De<BindingBehavior> read_binding_behavior(const Json& v) {
  // Takes "toggle" as well as {"toggle": null}, and both give Toggle; {"toggle": 1} is an error
  // because the member's value must be null. Writing gives the plain string in either case.
  return read_unit_enum<BindingBehavior>(v, kBehaviors);
}

std::string_view behavior_name(BindingBehavior b) { return cj::enum_name<BindingBehavior>(kBehaviors, b); }

De<Binding> read_binding(const Json& v) {
  static const cj::Field<Binding> fields[] = {
      field("combo", true, &Binding::combo, cj::read_string),
      field("behavior", true, &Binding::behavior, read_binding_behavior),
  };
  return cj::read_struct<Binding>(v, "Binding", fields, Binding{});
}

De<Hotkeys> read_hotkeys(const Json& v) {
  // Keys must match those in write_json below. The translate_to member is read like the shortcuts
  // around it although it holds a language code.
  static const cj::Field<Hotkeys> fields[] = {
      field("primary", true, &Hotkeys::primary, read_binding),
      field("secondary", true, &Hotkeys::secondary, read_binding),
      field("cancel", true, &Hotkeys::cancel, cj::read_string),
      field("repolish_last", true, &Hotkeys::repolish_last, cj::read_string),
      field("double_tap_lock", true, &Hotkeys::double_tap_lock, cj::read_bool),
      field("scratchpad", true, &Hotkeys::scratchpad, cj::read_string),
      field("paste_last", true, &Hotkeys::paste_last, cj::read_string),
      field("undo_edit", true, &Hotkeys::undo_edit, cj::read_string),
      field("command_mode", true, &Hotkeys::command_mode, cj::read_string),
      field("notetaker", false, &Hotkeys::notetaker, cj::read_string),
      field("assistant", false, &Hotkeys::assistant, cj::read_string),
      field("mark", false, &Hotkeys::mark, cj::read_string),
      field("translate", false, &Hotkeys::translate, cj::read_string),
      field("translate_selection", false, &Hotkeys::translate_selection, cj::read_string),
      field("translate_to", false, &Hotkeys::translate_to, cj::read_string),
      field("hold_threshold_ms", true, &Hotkeys::hold_threshold_ms, cj::read_u32),
  };
  return cj::read_struct<Hotkeys>(v, "Hotkeys", fields, Hotkeys{});
}

OrderedJson write_json(const Binding& b) {
  OrderedJson o = OrderedJson::object();
  o["combo"] = b.combo;
  o["behavior"] = std::string(behavior_name(b.behavior));
  return o;
}

OrderedJson write_json(const Hotkeys& h) {
  OrderedJson o = OrderedJson::object();
  // The two bindings become nested objects with "combo" and "behavior"; the other shortcuts are
  // bare strings.
  o["primary"] = write_json(h.primary);
  o["secondary"] = write_json(h.secondary);
  o["cancel"] = h.cancel;
  o["repolish_last"] = h.repolish_last;
  o["double_tap_lock"] = h.double_tap_lock;
  o["scratchpad"] = h.scratchpad;
  o["paste_last"] = h.paste_last;
  o["undo_edit"] = h.undo_edit;
  o["command_mode"] = h.command_mode;
  o["notetaker"] = h.notetaker;
  o["assistant"] = h.assistant;
  o["mark"] = h.mark;
  o["translate"] = h.translate;
  o["translate_selection"] = h.translate_selection;
  o["translate_to"] = h.translate_to;
  o["hold_threshold_ms"] = h.hold_threshold_ms;
  return o;
}

}  // namespace vorbellix::settings
