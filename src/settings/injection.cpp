/*
 * Turns the injection record and its strategy enumeration into JSON and back. One name table
 * serves the reader, the optional reader and both ways of writing a strategy, so the names stay in
 * step. The record's reader fills a default-constructed Injection through a member table whose
 * keys the writer repeats by hand.
 */
#include "settings/injection.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {
// A new enumerator needs an entry here, or it has no name to be read from or written as.
constexpr cj::Variant<InjectionStrategy> kStrategies[] = {
    {"clipboard", InjectionStrategy::Clipboard},
    {"ax", InjectionStrategy::Ax},
    {"keystroke", InjectionStrategy::Keystroke},
};
}  // namespace

De<InjectionStrategy> read_injection_strategy(const Json& v) {
  return read_unit_enum<InjectionStrategy>(v, kStrategies);
}
De<std::optional<InjectionStrategy>> read_opt_injection_strategy(const Json& v) {
  return cj::read_optional<InjectionStrategy>(v, read_injection_strategy);
}
std::string_view strategy_name(InjectionStrategy s) { return cj::enum_name<InjectionStrategy>(kStrategies, s); }
OrderedJson write_opt_strategy(const std::optional<InjectionStrategy>& s) {
  // An absent strategy is written as null rather than left out, so the member stays visible in the
  // object that holds it.
  return s ? OrderedJson(std::string(strategy_name(*s))) : OrderedJson(nullptr);
}

De<Injection> read_injection(const Json& v) {
  static const cj::Field<Injection> fields[] = {
      field("strategy", true, &Injection::strategy, read_injection_strategy),
      field("restore_clipboard", true, &Injection::restore_clipboard, cj::read_bool),
      field("paste_delay_ms", true, &Injection::paste_delay_ms, cj::read_u64),
      field("trailing_space", true, &Injection::trailing_space, cj::read_bool),
      field("spoken_send", false, &Injection::spoken_send, cj::read_bool),
      field("ide_variables", false, &Injection::ide_variables, cj::read_bool),
      field("ide_file_tagging", false, &Injection::ide_file_tagging, cj::read_bool),
  };
  return cj::read_struct<Injection>(v, "Injection", fields, Injection{});
}

OrderedJson write_json(const Injection& i) {
  OrderedJson o = OrderedJson::object();
  // The name is copied into a string because strategy_name returns only a view.
  o["strategy"] = std::string(strategy_name(i.strategy));
  o["restore_clipboard"] = i.restore_clipboard;
  o["paste_delay_ms"] = i.paste_delay_ms;
  o["trailing_space"] = i.trailing_space;
  o["spoken_send"] = i.spoken_send;
  o["ide_variables"] = i.ide_variables;
  o["ide_file_tagging"] = i.ide_file_tagging;
  return o;
}

}  // namespace vorbellix::settings
