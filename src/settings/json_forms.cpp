/*
 * Writes and reads the value kinds that the section records share. The writers map an absent
 * optional and a non-finite number to null, and the readers combine a plain value reader with the
 * optional or list reader of core::json.
 */
#include "settings/json_forms.hpp"

#include <cmath>

namespace vorbellix::settings {

namespace cj = core::json;

OrderedJson write_f32(float f, FloatForm form) {
  // JSON has no notation for NaN or infinity, so this test comes before the choice of form. A
  // finite 0.1f gives 0.10000000149011612 when widened and 0.1 in the shortest form.
  if (!std::isfinite(f)) return nullptr;
  if (form == FloatForm::Widened) return static_cast<double>(f);
  return cj::f32_ordered(f);
}

OrderedJson write_f64(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// An absent value and a non-finite one both become null and cannot be told apart afterwards.
OrderedJson write_opt_f64(const std::optional<double>& d) { return d ? write_f64(*d) : OrderedJson(nullptr); }

OrderedJson write_opt_string(const std::optional<std::string>& s) {
  return s ? OrderedJson(*s) : OrderedJson(nullptr);
}

OrderedJson write_strings(const std::vector<std::string>& list) {
  // Starting from an array makes an empty list come out as [] and not as null.
  OrderedJson a = OrderedJson::array();
  for (const auto& s : list) a.push_back(s);
  return a;
}

De<std::optional<std::string>> read_opt_string(const Json& v) {
  return cj::read_optional<std::string>(v, cj::read_string);
}
De<std::vector<std::string>> read_strings(const Json& v) { return cj::read_vec<std::string>(v, cj::read_string); }
De<std::optional<bool>> read_opt_bool(const Json& v) { return cj::read_optional<bool>(v, cj::read_bool); }
De<std::optional<std::uint32_t>> read_opt_u32(const Json& v) {
  return cj::read_optional<std::uint32_t>(v, cj::read_u32);
}
De<std::optional<std::int64_t>> read_opt_i64(const Json& v) {
  return cj::read_optional<std::int64_t>(v, cj::read_i64);
}
De<std::optional<double>> read_opt_f64(const Json& v) { return cj::read_optional<double>(v, cj::read_f64); }

}  // namespace vorbellix::settings
