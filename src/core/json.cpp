/*
 * Parses JSON text into value trees, reads checked scalars out of them and turns values back into
 * text. The parse functions share parse_document, which lets the Builder receive the library's
 * parse events; the first fault stops the parse, stays in the Builder and is worded as a DeError
 * afterwards. The scalar readers work on a finished tree and take their messages from the small
 * DeError makers. Faults travel as return values, and the exceptions caught around the library's
 * parsers are turned into them too.
 */
#include "core/json.hpp"

#include "core/try.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>
#include <type_traits>

namespace vorbellix::core::json {

namespace {

std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\u{{{:x}}}", c);
        else out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

// The shortest text that reads back as the same double. A whole number gets ".0" so that a message
// tells it from an integer: 2 becomes "2.0", while "2.5" and "1e+30" stay as they are.
std::string float_text(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  std::string s(buf, r.ptr);
  if (std::isfinite(d) && s.find_first_of(".eE") == std::string::npos) s += ".0";
  return s;
}

// Accepts only numbers stored as unsigned, which is how the parser stores integers without a minus
// sign. For u8, 300 and -1 are invalid values, as the kind is right but the range is not; 2.5 or a
// string is an invalid type.
template <class T>
De<T> read_unsigned(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > std::numeric_limits<T>::max())
      return std::unexpected(invalid_value(unexpected(v), name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) return std::unexpected(invalid_value(unexpected(v), name));
  return std::unexpected(invalid_type(v, name));
}

// The unsigned case must come first: the library's is_number_integer is also true for unsigned
// numbers, and reading 2^63 as int64 would wrap to a negative value before the range check.
template <class T>
De<T> read_signed(const Json& v, std::string_view name) {
  if (v.is_number_unsigned()) {
    auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
      return std::unexpected(invalid_value(unexpected(v), name));
    return static_cast<T>(u);
  }
  if (v.is_number_integer()) {
    auto i = v.get<std::int64_t>();
    if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max())
      return std::unexpected(invalid_value(unexpected(v), name));
    return static_cast<T>(i);
  }
  return std::unexpected(invalid_type(v, name));
}

}  // namespace

std::string unexpected(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "unit value";
    case Json::value_t::boolean: return v.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", float_text(v.get<double>()));
    case Json::value_t::string: return "string " + debug_quoted(v.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Binary and discarded values, which parsing JSON text does not leave in a tree.
    default: return "unit value";
  }
}

DeError missing_field(std::string_view f) { return {fmt::format("missing field `{}`", f)}; }
DeError duplicate_field(std::string_view f) { return {fmt::format("duplicate field `{}`", f)}; }
DeError invalid_type(const Json& found, std::string_view expected) {
  return {fmt::format("invalid type: {}, expected {}", unexpected(found), expected)};
}
DeError invalid_value(std::string_view found, std::string_view expected) {
  return {fmt::format("invalid value: {}, expected {}", found, expected)};
}
DeError invalid_length(std::size_t length, std::string_view expected) {
  return {fmt::format("invalid length {}, expected {}", length, expected)};
}

std::string one_of(std::span<const std::string_view> names) {
  if (names.empty()) return "there are no variants";
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

DeError unknown_variant(std::string_view variant, std::span<const std::string_view> expected) {
  return {fmt::format("unknown variant `{}`, expected {}", variant, one_of(expected))};
}
DeError unknown_field(std::string_view field, std::span<const std::string_view> expected) {
  // Handled here because one_of words an empty list as "there are no variants".
  if (expected.empty()) return {fmt::format("unknown field `{}`, there are no fields", field)};
  return {fmt::format("unknown field `{}`, expected {}", field, one_of(expected))};
}
DeError custom(std::string text) { return {std::move(text)}; }

std::pair<std::size_t, std::size_t> line_column(std::string_view text, std::size_t offset) {
  if (offset > text.size()) offset = text.size();
  std::size_t line = 1, col = 1;
  for (std::size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return {line, col};
}

namespace {

// Builds the value through the library's own tree builder and stops it at the first fault, so the
// library's exceptions never get thrown: a fault is kept with the byte count where the lexer stood.
class Builder : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // With `only` empty every key must be unique in its object; otherwise only the keys it lists.
  Builder(Json& root, bool unique_keys, std::span<const std::string_view> only = {})
      : Base(root, false), unique_keys_(unique_keys), only_(only) {}

  // What stopped the parse. Each handler that sets a fault also returns false, which ends the
  // parse, so a later fault cannot overwrite it.
  enum class Fault { None, Syntax, NumberRange, TooDeep, DuplicateKey };
  Fault fault = Fault::None;
  std::size_t position = 0;  // bytes the lexer had read
  std::string what;          // the library's text of a syntax fault
  std::string duplicate;

  // The depth is checked before anything is added, so a refused object leaves no key set behind.
  // Each open object has its own set, and the same key may appear in a parent and its child.
  bool start_object(std::size_t len) {
    if (!enter()) return false;
    if (unique_keys_) keys_.emplace_back();
    return Base::start_object(len);
  }
  bool end_object() {
    --depth_;
    if (unique_keys_) keys_.pop_back();
    return Base::end_object();
  }
  // Arrays count towards the depth but push no key set, as keys arrive only inside objects.
  bool start_array(std::size_t len) { return enter() && Base::start_array(len); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool key(std::string& k) {
    const bool watched = only_.empty() || std::find(only_.begin(), only_.end(), k) != only_.end();
    if (unique_keys_ && watched && !keys_.back().insert(k).second) {
      fault = Fault::DuplicateKey;
      duplicate = k;
      return false;
    }
    return Base::key(k);
  }
  // A template, so that the exception's static type survives and picks the branch at compile time.
  // It hides the base class's handler, and returning false is what stops the parser.
  template <class Exception>
  bool parse_error(std::size_t pos, const std::string& token, const Exception& ex) {
    position = pos;
    // Out-of-range 406 is the lexer's "number overflow"; everything else it reports is syntax.
    if constexpr (std::is_base_of_v<nlohmann::detail::out_of_range, Exception>) {
      fault = Fault::NumberRange;
      // The lexer stands just after the number; stepping back by its length gives its first byte.
      // In "[1e400]" that is 6 - 5 = 1, reported as column 2. The test keeps the unsigned
      // subtraction from wrapping.
      position = pos >= token.size() ? pos - token.size() : 0;
    } else {
      fault = Fault::Syntax;
      // Copied because the exception need not outlive this call.
      what = ex.what();
    }
    return false;
  }

 private:
  // Called for each opening bracket: 128 levels pass and the 129th is refused. The count is not
  // taken back on refusal, since the parse ends there.
  bool enter() {
    if (++depth_ <= kMaxDepth) return true;
    fault = Fault::TooDeep;
    return false;
  }
  bool unique_keys_;
  std::span<const std::string_view> only_;
  std::size_t depth_ = 0;
  // One set per open object, innermost last; stays empty when keys are not checked.
  std::vector<std::set<std::string>> keys_;
};

// Offset of the bracket that opens level kMaxDepth + 1. Only asked once the parser has accepted
// everything before that bracket, so strings and escapes are well-formed up to there.
std::size_t too_deep_offset(std::string_view text) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      // The same limit as Builder::enter, so both stop at the same bracket.
      if (++depth > kMaxDepth) return i;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return text.size();
}

DeError at(std::string_view text, std::size_t offset, std::string_view msg) {
  auto [line, col] = line_column(text, offset);
  return DeError{fmt::format("{} at line {} column {}", msg, line, col)};
}

// Words a syntax fault by searching the library's message for known phrases, so it depends on that
// wording: a phrase that is not found ends as "expected value". The order of the tests matters,
// because one message can hold several of the phrases.
DeError syntax_fault(std::string_view text, const std::string& what, std::size_t byte) {
  // The lexer counts the byte it stopped at from 1; point at that byte.
  std::size_t offset = byte > 0 ? byte - 1 : 0;
  std::string msg;
  // Tested first, since a text cut off after "{" gives a message that also speaks of an object
  // key.
  const bool eof = what.find("unexpected end of input") != std::string::npos;
  if (eof) {
    // No byte is at fault when the text ends too early, so the position is the end of the text.
    offset = text.size();
    if (what.find("parsing object") != std::string::npos) msg = "EOF while parsing an object";
    else if (what.find("parsing array") != std::string::npos) msg = "EOF while parsing a list";
    else if (what.find("parsing value") != std::string::npos && what.find("string") != std::string::npos)
      msg = "EOF while parsing a string";
    else msg = "EOF while parsing a value";
  } else if (what.find("expected end of input") != std::string::npos) {
    msg = "trailing characters";
  } else if (what.find("object key") != std::string::npos || what.find("string literal") != std::string::npos) {
    msg = "key must be a string";
  } else if (what.find("invalid string") != std::string::npos) {
    msg = "invalid escape or control character in string";
  } else if (what.find("number") != std::string::npos) {
    msg = "invalid number";
  } else {
    msg = "expected value";
  }
  // Column counts from the start of the line to the offending byte, 1-based.
  auto [line, col] = line_column(text, offset);
  // Points at the last byte instead of the one after it: "[1" gives column 2, not 3. After a final
  // line break the column is already 1 and stays.
  if (eof && col > 1) --col;
  return DeError{fmt::format("{} at line {} column {}", msg, line, col)};
}

// Runs one parse and turns the Builder's fault into the result. With unique_keys false, `only` has
// no effect.
De<Json> parse_document(std::string_view text, bool unique_keys, std::span<const std::string_view> only = {}) {
  Json root;
  // The Builder fills root in place, so root must be declared before it and outlive it.
  Builder builder(root, unique_keys, only);
  try {
    // The returned bool is not needed, because builder.fault says whether and why the parse
    // stopped. By default the library also refuses text after the document.
    Json::sax_parse(text.begin(), text.end(), &builder);
  } catch (const std::exception& e) {
    // Only allocation can fail here; the tree builder reports every fault through the handler.
    return std::unexpected(DeError{fmt::format("could not read the document: {}", e.what())});
  }
  switch (builder.fault) {
    case Builder::Fault::None: return root;
    case Builder::Fault::Syntax: return std::unexpected(syntax_fault(text, builder.what, builder.position));
    case Builder::Fault::NumberRange: return std::unexpected(at(text, builder.position, "number out of range"));
    case Builder::Fault::TooDeep:
      return std::unexpected(at(text, too_deep_offset(text), "recursion limit exceeded"));
    // Names the key only; this message carries no line and column.
    case Builder::Fault::DuplicateKey: return std::unexpected(duplicate_field(builder.duplicate));
  }
  return root;
}

}  // namespace

// A repeated key is accepted, and its last value wins.
De<Json> parse(std::string_view text) { return parse_document(text, false); }
// Passing no list makes the Builder watch every key.
De<Json> parse_unique_keys(std::string_view text) { return parse_document(text, true); }
De<OrderedJson> parse_ordered(std::string_view text) {
  // The checked read first: its limits (nesting, number range) hold before the library's own
  // reader, which has none, sees the text.
  VX_TRY(parse(text));
  // This reader reports faults by throwing, so they are caught here and returned like the others.
  try {
    return OrderedJson::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return std::unexpected(DeError{fmt::format("could not read the document: {}", e.what())});
  }
}
De<Json> parse_unique(std::string_view text, std::span<const std::string_view> unique_keys) {
  // The Builder takes an empty list to mean every key, the opposite of what an empty list asks for
  // here.
  if (unique_keys.empty()) return parse(text);
  return parse_document(text, true, unique_keys);
}

// No conversion: 0, 1 and "true" are refused as the wrong type.
De<bool> read_bool(const Json& v) {
  if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
  return v.get<bool>();
}
De<std::string> read_string(const Json& v) {
  if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
  return v.get<std::string>();
}
De<std::uint8_t> read_u8(const Json& v) { return read_unsigned<std::uint8_t>(v, "u8"); }
De<std::uint16_t> read_u16(const Json& v) { return read_unsigned<std::uint16_t>(v, "u16"); }
De<std::uint32_t> read_u32(const Json& v) { return read_unsigned<std::uint32_t>(v, "u32"); }
De<std::uint64_t> read_u64(const Json& v) { return read_unsigned<std::uint64_t>(v, "u64"); }
De<std::int32_t> read_i32(const Json& v) { return read_signed<std::int32_t>(v, "i32"); }
De<std::int64_t> read_i64(const Json& v) { return read_signed<std::int64_t>(v, "i64"); }

// Integers are accepted too; beyond 2^53 they may be rounded to the nearest double.
De<double> read_f64(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f64"));
  return v.get<double>();
}

De<float> read_f32(const Json& v) {
  if (!v.is_number()) return std::unexpected(invalid_type(v, "f32"));
  const double d = v.get<double>();
  const float f = static_cast<float>(d);
  // A number too large for a float, such as 1e39, has become infinite by now and is refused. One
  // too small, such as 1e-60, has become 0 and passes.
  if (!std::isfinite(f)) return std::unexpected(invalid_value(unexpected(v), "f32"));
  return f;
}

// Goes through the float's shortest decimal text, because a direct cast would keep the float's
// rounding error and show it in the written number. JSON has no infinity or NaN, hence the null.
Json f32_value(float f) {
  if (!std::isfinite(f)) return nullptr;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  std::from_chars(buf, r.ptr, d);
  return d;
}
OrderedJson f32_ordered(float f) {
  // Must come before the call below: f32_value would give null, and get<double>() throws on null.
  if (!std::isfinite(f)) return nullptr;
  return f32_value(f).get<double>();
}
Json f32_widened(float f) {
  if (!std::isfinite(f)) return nullptr;
  // Exact, since a double can hold every float value.
  return static_cast<double>(f);
}
Json f64_value(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

// The `replace` handler writes U+FFFD for bytes that are not valid UTF-8; the library's default
// would throw. The `false` leaves non-ASCII characters unescaped.
std::string pretty(const OrderedJson& v) { return v.dump(2, ' ', false, OrderedJson::error_handler_t::replace); }
std::string pretty(const Json& v) { return v.dump(2, ' ', false, Json::error_handler_t::replace); }
// An indent of -1 selects the library's one-line form.
std::string compact(const OrderedJson& v) { return v.dump(-1, ' ', false, OrderedJson::error_handler_t::replace); }
std::string compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Rebuilds the tree from the leaves up, recursing once per nesting level; parsed values are at
// most kMaxDepth deep.
Json to_sorted(const OrderedJson& v) {
  switch (v.type()) {
    case OrderedJson::value_t::object: {
      Json o = Json::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_sorted(it.value());
      return o;
    }
    case OrderedJson::value_t::array: {
      Json a = Json::array();
      for (const auto& e : v) a.push_back(to_sorted(e));
      return a;
    }
    case OrderedJson::value_t::null: return nullptr;
    case OrderedJson::value_t::boolean: return v.get<bool>();
    // Signed and unsigned numbers are copied as their own kinds, because read_unsigned and
    // read_signed choose by the stored kind.
    case OrderedJson::value_t::number_unsigned: return v.get<std::uint64_t>();
    case OrderedJson::value_t::number_integer: return v.get<std::int64_t>();
    case OrderedJson::value_t::number_float: return v.get<double>();
    case OrderedJson::value_t::string: return v.get<std::string>();
    default: return nullptr;
  }
}

// Members are added in the sorted order in which they are visited, so the order of an original
// text does not come back after to_sorted.
OrderedJson to_ordered(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      OrderedJson o = OrderedJson::object();
      for (auto it = v.begin(); it != v.end(); ++it) o[it.key()] = to_ordered(it.value());
      return o;
    }
    case Json::value_t::array: {
      OrderedJson a = OrderedJson::array();
      for (const auto& e : v) a.push_back(to_ordered(e));
      return a;
    }
    case Json::value_t::null: return nullptr;
    case Json::value_t::boolean: return v.get<bool>();
    case Json::value_t::number_unsigned: return v.get<std::uint64_t>();
    case Json::value_t::number_integer: return v.get<std::int64_t>();
    case Json::value_t::number_float: return v.get<double>();
    case Json::value_t::string: return v.get<std::string>();
    default: return nullptr;
  }
}

}  // namespace vorbellix::core::json
