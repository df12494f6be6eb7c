/*
 * Turns the dictionary section into JSON and back, built up from its entries: `read_dictionary`
 * reads its lists through the readers of `Term` and `Replacement`, and the dictionary's writer
 * calls their writers. Keys must match between each reader and its writer.
 */
#include "settings/dictionary.hpp"

#include "settings/json_forms.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

De<Term> read_term(const Json& v) {
  static const cj::Field<Term> fields[] = {
      field("term", true, &Term::term, cj::read_string),
      field("variants", false, &Term::variants, read_strings),
  };
  return cj::read_struct<Term>(v, "Term", fields, Term{});
}

De<Replacement> read_replacement(const Json& v) {
  static const cj::Field<Replacement> fields[] = {
      field("from", true, &Replacement::from, cj::read_string),
      field("to", true, &Replacement::to, cj::read_string),
  };
  return cj::read_struct<Replacement>(v, "Replacement", fields, Replacement{});
}

De<Dictionary> read_dictionary(const Json& v) {
  // `terms` and `replacements` need lambdas because `read_vec` takes the element reader as a
  // second argument, while a table entry holds a reader of the JSON value alone.
  static const cj::Field<Dictionary> fields[] = {
      field("enabled", true, &Dictionary::enabled, cj::read_bool),
      field("terms", true, &Dictionary::terms, [](const Json& j) { return cj::read_vec<Term>(j, read_term); }),
      field("replacements", true, &Dictionary::replacements,
            [](const Json& j) { return cj::read_vec<Replacement>(j, read_replacement); }),
      field("learn_from_edits", false, &Dictionary::learn_from_edits, cj::read_bool),
  };
  return cj::read_struct<Dictionary>(v, "Dictionary", fields, Dictionary{});
}

OrderedJson write_json(const Term& t) {
  OrderedJson o = OrderedJson::object();
  o["term"] = t.term;
  o["variants"] = write_strings(t.variants);
  return o;
}

OrderedJson write_json(const Replacement& r) {
  OrderedJson o = OrderedJson::object();
  o["from"] = r.from;
  o["to"] = r.to;
  return o;
}

OrderedJson write_json(const Dictionary& d) {
  OrderedJson o = OrderedJson::object();
  o["enabled"] = d.enabled;
  // Starting from `array()` makes an empty list come out as [] and not null. Entries keep their
  // order, which matters to the CSV import: it merges into the first entry with a given key.
  OrderedJson terms = OrderedJson::array();
  for (const auto& t : d.terms) terms.push_back(write_json(t));
  o["terms"] = std::move(terms);
  OrderedJson reps = OrderedJson::array();
  for (const auto& r : d.replacements) reps.push_back(write_json(r));
  o["replacements"] = std::move(reps);
  o["learn_from_edits"] = d.learn_from_edits;
  return o;
}

}  // namespace vorbellix::settings
