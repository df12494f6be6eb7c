/*
 * Converts transforms, their rule steps and their model choice between JSON and the settings
 * types. Readers return a value or an error, and VX_TRY hands an inner error straight to the
 * caller. A step is read in two stages: read_step finds the op in an object or an array, then
 * read_step_fields passes the rest to the reader for that op. The write_json overloads nest in the
 * same way and write a step as an object, whichever form it was read from.
 */
#include "settings/transforms.hpp"

#include "core/try.hpp"
#include "settings/json_forms.hpp"
#include "settings/transform_readers.hpp"
#include "text/white_space.hpp"

namespace vorbellix::settings {

namespace cj = core::json;
using cj::field;

namespace {

// The name tables for kinds and modes serve both directions, so changing a text here changes both
// what is written and what stored files must contain.
constexpr cj::Variant<TransformKind> kKinds[] = {{"ai", TransformKind::Ai}, {"rules", TransformKind::Rules}};
constexpr cj::Variant<CaseMode> kCaseModes[] = {
    {"upper", CaseMode::Upper},
    {"lower", CaseMode::Lower},
    {"title", CaseMode::Title},
    {"sentence", CaseMode::Sentence},
};
constexpr cj::Variant<LinesMode::Kind> kLinesModes[] = {
    {"bullets", LinesMode::Kind::Bullets},
    {"numbered", LinesMode::Kind::Numbered},
    {"join", LinesMode::Kind::Join},
    {"split_on", LinesMode::Kind::SplitOn},
};
enum class Op { Replace, Case, Wrap, Lines, Trim };
// Writing does not use this table: write_json for a Step spells the op names itself, so a name
// changed here must be changed there too.
constexpr cj::Variant<Op> kOps[] = {
    {"replace", Op::Replace}, {"case", Op::Case}, {"wrap", Op::Wrap}, {"lines", Op::Lines}, {"trim", Op::Trim},
};

De<CaseMode> read_case_mode(const Json& v) { return read_unit_enum<CaseMode>(v, kCaseModes); }

// "bullets" | "numbered" | "join" | {"split_on": text}; a one-member object may also name a
// payload-free value with null.
De<LinesMode> read_lines_mode(const Json& v) {
  // A null pointer stands for the bare string form; otherwise payload is the member's value. So
  // "join" and {"join": null} both pass, {"join": 1} fails, and a bare "split_on" fails for lack
  // of its text.
  auto with_payload = [](LinesMode::Kind kind, const Json* payload) -> De<LinesMode> {
    if (kind == LinesMode::Kind::SplitOn) {
      if (!payload) return std::unexpected(cj::custom("invalid type: unit variant, expected newtype variant"));
      auto text = VX_TRY(cj::read_string(*payload));
      return LinesMode{kind, std::move(text)};
    }
    if (payload && !payload->is_null()) return std::unexpected(cj::invalid_type(*payload, "unit"));
    return LinesMode{kind, {}};
  };
  if (v.is_string()) {
    auto kind = VX_TRY(cj::read_enum<LinesMode::Kind>(v, kLinesModes, "string or map"));
    return with_payload(kind, nullptr);
  }
  if (v.is_object()) {
    // Rules out an empty object before v.begin() is dereferenced, and an object naming two modes,
    // where nothing says which one is meant.
    if (v.size() != 1) return std::unexpected(cj::invalid_value("map", "map with a single key"));
    auto it = v.begin();
    auto kind = VX_TRY(cj::read_enum<LinesMode::Kind>(Json(it.key()), kLinesModes, "string or map"));
    return with_payload(kind, &it.value());
  }
  return std::unexpected(cj::invalid_type(v, "string or map"));
}

De<Step::Replace> read_replace(const Json& v) {
  // The array form of a step gives its fields by position, so the order of the rows is part of the
  // format: ["replace", "a", "b", true] sets find, with and regex in turn. The same goes for the
  // tables of the other steps.
  static const cj::Field<Step::Replace> fields[] = {
      field("find", true, &Step::Replace::find, cj::read_string),
      field("with", true, &Step::Replace::with, cj::read_string),
      field("regex", false, &Step::Replace::regex, cj::read_bool),
      field("case_insensitive", false, &Step::Replace::case_insensitive, cj::read_bool),
  };
  return cj::read_struct<Step::Replace>(v, "Replace", fields, {});
}
De<Step::Case> read_case(const Json& v) {
  static const cj::Field<Step::Case> fields[] = {field("mode", true, &Step::Case::mode, read_case_mode)};
  return cj::read_struct<Step::Case>(v, "Case", fields, {});
}
De<Step::Wrap> read_wrap(const Json& v) {
  static const cj::Field<Step::Wrap> fields[] = {
      field("prefix", true, &Step::Wrap::prefix, cj::read_string),
      field("suffix", true, &Step::Wrap::suffix, cj::read_string),
  };
  return cj::read_struct<Step::Wrap>(v, "Wrap", fields, {});
}
De<Step::Lines> read_lines(const Json& v) {
  static const cj::Field<Step::Lines> fields[] = {field("mode", true, &Step::Lines::mode, read_lines_mode)};
  return cj::read_struct<Step::Lines>(v, "Lines", fields, {});
}

template <class T>
De<Step> as_step(De<T> r) {
  // On an error VX_TRY returns it from here; otherwise the value becomes the alternative that the
  // Step holds.
  return Step{VX_TRY(std::move(r))};
}

// The step's fields: the object itself, or the items after the op name of the array form.
De<Step> read_step_fields(Op op, const Json& fields) {
  // In the object form, fields is the whole step, so it still contains "op" when a field reader
  // gets it.
  switch (op) {
    case Op::Replace: return as_step(read_replace(fields));
    case Op::Case: return as_step(read_case(fields));
    case Op::Wrap: return as_step(read_wrap(fields));
    case Op::Lines: return as_step(read_lines(fields));
    case Op::Trim: break;
  }
  // The reported length counts the op name that read_step cut off: ["trim", 1] arrives here as one
  // item and is reported as 2.
  if (fields.is_array() && !fields.empty()) return std::unexpected(cj::invalid_length(fields.size() + 1, "1 element"));
  return Step{Step::Trim{}};
}

std::string lines_mode_name(LinesMode::Kind k) { return std::string(cj::enum_name<LinesMode::Kind>(kLinesModes, k)); }

}  // namespace

// Null, "auto" and a blank string all mean no choice. Any other string is a model with an empty
// provider, so "m1" gives the pair "" and "m1". An object needs both members as strings; one with
// only a model falls through to the error at the end.
De<Stored> read_stored(const Json& v) {
  if (v.is_null()) return Stored{};
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s == "auto" || text::is_blank(s)) return Stored{};
    return Stored{ModelPair{"", s}};
  }
  if (v.is_object()) {
    auto p = v.find("provider");
    auto m = v.find("model");
    if (p != v.end() && m != v.end() && p->is_string() && m->is_string())
      return Stored{ModelPair{p->get<std::string>(), m->get<std::string>()}};
  }
  return std::unexpected(cj::custom("data did not match any variant of untagged enum Stored"));
}

De<TransformKind> transform_kind_from_str(std::string_view text) {
  return cj::read_enum<TransformKind>(Json(std::string(text)), kKinds, "string or map");
}

De<TransformKind> read_transform_kind(const Json& v) { return read_unit_enum<TransformKind>(v, kKinds); }

De<Step> read_step(const Json& v) {
  if (v.is_array()) {
    // Both v[0] and v.begin() + 1 below need at least one item.
    if (v.empty()) return std::unexpected(cj::invalid_length(0, "internally tagged enum Step"));
    if (!v[0].is_string()) return std::unexpected(cj::invalid_type(v[0], "variant identifier"));
    auto op = VX_TRY(cj::read_enum<Op>(v[0], kOps, "variant identifier"));
    // Copies the items after the op name into an array of their own, so ["wrap", "<", ">"] reaches
    // read_wrap as ["<", ">"].
    return read_step_fields(op, Json(Json::array_t(v.begin() + 1, v.end())));
  }
  if (!v.is_object()) return std::unexpected(cj::invalid_type(v, "internally tagged enum Step"));
  auto tag = v.find("op");
  if (tag == v.end()) return std::unexpected(cj::missing_field("op"));
  if (!tag->is_string()) return std::unexpected(cj::invalid_type(*tag, "variant identifier"));
  auto op = VX_TRY(cj::read_enum<Op>(*tag, kOps, "variant identifier"));
  return read_step_fields(op, v);
}

De<std::vector<Step>> read_steps(const Json& v) { return cj::read_vec<Step>(v, read_step); }

De<Transform> read_transform(const Json& v) {
  static const cj::Field<Transform> fields[] = {
      field("id", true, &Transform::id, cj::read_string),
      field("name", true, &Transform::name, cj::read_string),
      field("description", true, &Transform::description, cj::read_string),
      field("kind", false, &Transform::kind, read_transform_kind),
      field("system", true, &Transform::system, cj::read_string),
      field("steps", false, &Transform::steps, read_steps),
      field("model", false, &Transform::model, read_stored),
      field("hotkey", false, &Transform::hotkey, read_opt_string),
      field("builtin", false, &Transform::builtin, cj::read_bool),
      field("needs_spoken_code", false, &Transform::needs_spoken_code, cj::read_bool),
  };
  return cj::read_struct<Transform>(v, "Transform", fields, Transform{});
}

De<Transforms> read_transforms(const Json& v) {
  static const cj::Field<Transforms> fields[] = {
      field("items", true, &Transforms::items,
            [](const Json& j) { return cj::read_vec<Transform>(j, read_transform); }),
      field("auto_apply", false, &Transforms::auto_apply, read_opt_string),
      field("also_apply", false, &Transforms::also_apply, read_strings),
      field("writing_samples", true, &Transforms::writing_samples, cj::read_string),
  };
  // The base for absent fields is not a plain default: auto_apply is cleared, so a section without
  // that key reads as having none instead of taking the default value.
  Transforms missing;
  missing.auto_apply.reset();
  return cj::read_struct<Transforms>(v, "Transforms", fields, std::move(missing));
}

// No choice becomes "auto", which read_stored turns back into none. A model that was read from a
// bare string is written as an object with an empty provider, which reads back as the same pair.
OrderedJson write_json(const Stored& s) {
  if (!s) return "auto";
  OrderedJson o = OrderedJson::object();
  o["provider"] = s->provider;
  o["model"] = s->model;
  return o;
}

// The last branch stands for trim without testing for it, so a new alternative of Step without a
// branch of its own would be saved as trim.
OrderedJson write_json(const Step& s) {
  OrderedJson o = OrderedJson::object();
  if (const auto* r = std::get_if<Step::Replace>(&s.op)) {
    o["op"] = "replace";
    o["find"] = r->find;
    o["with"] = r->with;
    o["regex"] = r->regex;
    o["case_insensitive"] = r->case_insensitive;
  } else if (const auto* c = std::get_if<Step::Case>(&s.op)) {
    o["op"] = "case";
    o["mode"] = std::string(cj::enum_name<CaseMode>(kCaseModes, c->mode));
  } else if (const auto* w = std::get_if<Step::Wrap>(&s.op)) {
    o["op"] = "wrap";
    o["prefix"] = w->prefix;
    o["suffix"] = w->suffix;
  } else if (const auto* l = std::get_if<Step::Lines>(&s.op)) {
    o["op"] = "lines";
    // Only split_on carries a text, so it takes the one-member object form; the other modes are
    // plain strings. read_lines_mode accepts both.
    if (l->mode.kind == LinesMode::Kind::SplitOn) {
      OrderedJson m = OrderedJson::object();
      m["split_on"] = l->mode.split_on;
      o["mode"] = std::move(m);
    } else {
      o["mode"] = lines_mode_name(l->mode.kind);
    }
  } else {
    o["op"] = "trim";
  }
  return o;
}

OrderedJson write_json(const Transform& t) {
  OrderedJson o = OrderedJson::object();
  o["id"] = t.id;
  o["name"] = t.name;
  o["description"] = t.description;
  o["kind"] = std::string(cj::enum_name<TransformKind>(kKinds, t.kind));
  o["system"] = t.system;
  // Steps are written whatever the kind, as an empty array when there are none, so an "ai"
  // transform keeps its steps across a save.
  OrderedJson steps = OrderedJson::array();
  for (const auto& s : t.steps) steps.push_back(write_json(s));
  o["steps"] = std::move(steps);
  o["model"] = write_json(t.model);
  o["hotkey"] = write_opt_string(t.hotkey);
  o["builtin"] = t.builtin;
  o["needs_spoken_code"] = t.needs_spoken_code;
  return o;
}

OrderedJson write_json(const std::vector<Transform>& list) {
  OrderedJson a = OrderedJson::array();
  for (const auto& t : list) a.push_back(write_json(t));
  return a;
}

OrderedJson write_json(const Transforms& t) {
  OrderedJson o = OrderedJson::object();
  o["items"] = write_json(t.items);
  o["auto_apply"] = write_opt_string(t.auto_apply);
  o["also_apply"] = write_strings(t.also_apply);
  o["writing_samples"] = t.writing_samples;
  return o;
}

// The two value functions turn the ordered tree into Json through to_sorted, while the compact
// text is made from the ordered tree itself.
Json transform_value(const Transform& t) { return cj::to_sorted(write_json(t)); }
Json transforms_value(const std::vector<Transform>& list) { return cj::to_sorted(write_json(list)); }
std::string transforms_compact(const std::vector<Transform>& list) { return cj::compact(write_json(list)); }

}  // namespace vorbellix::settings
