/*
 * Checks the strict JSON layer from both sides: turning text into typed values with exact error
 * messages, and writing values back as text. A small struct and its field table stand in for real
 * settings, so that required keys, defaults and type faults can be tried apart from them. Parser
 * tests feed broken, oversized and deeply nested text and expect an error with its position
 * instead of a crash. Two further parsers add checks for repeated keys, which the plain one
 * accepts.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

namespace vorbellix::core::json {
namespace {

// The initial values matter: a key that is not required and is absent leaves them in place, which
// is why name reads back as "x".
struct Rec {
  bool flag = false;
  std::string name = "x";
  std::uint32_t count = 0;
  float volume = 0;
  std::optional<std::string> lang;
};

// The order of this table is part of the behaviour. It decides which missing key is reported first
// and which position each field has when the document is an array. The second argument marks a
// field as required.
De<Rec> read_rec(const Json& v) {
  static const Field<Rec> fields[] = {
      field<Rec>("flag", true, &Rec::flag, read_bool),
      field<Rec>("name", false, &Rec::name, read_string),
      field<Rec>("count", true, &Rec::count, read_u32),
      field<Rec>("volume", false, &Rec::volume, read_f32),
      field<Rec>("lang", false, &Rec::lang,
                 [](const Json& j) { return read_optional<std::string>(j, read_string); }),
  };
  return read_struct<Rec>(v, "Rec", fields, Rec{});
}

TEST(StrictReader, ErrorTexts) {
  struct Row {
    const char* name;
    const char* doc;
    const char* error;
  };
  // A whole number outside the range is an invalid value, whereas 31.0 is an invalid type although
  // it equals an integer. 4294967296 is 2^32, one more than a u32 holds. In {"name":5} the
  // required keys are missing too, but the bad value is reported first.
  const Row rows[] = {
      {"not an object", "5", "invalid type: integer `5`, expected struct Rec"},
      {"missing required", R"({"flag":true})", "missing field `count`"},
      {"first missing in table order", R"({})", "missing field `flag`"},
      {"string for bool", R"({"flag":"yes","count":1})", "invalid type: string \"yes\", expected a boolean"},
      {"null for bool", R"({"flag":null,"count":1})", "invalid type: unit value, expected a boolean"},
      {"negative u32", R"({"flag":true,"count":-1})", "invalid value: integer `-1`, expected u32"},
      {"too big u32", R"({"flag":true,"count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {"float u32", R"({"flag":true,"count":31.0})", "invalid type: floating point `31.0`, expected u32"},
      {"f32 out of range", R"({"flag":true,"count":1,"volume":1e300})",
       "invalid value: floating point `1e+300`, expected f32"},
      {"bad value beats missing key", R"({"name":5})", "invalid type: integer `5`, expected a string"},
      {"array short", R"([true])", "invalid length 1, expected struct Rec with 5 elements"},
      {"array long", R"([true,"a",1,0.5,null,7])", "invalid length 6, expected fewer elements in array"},
      {"map for string", R"({"flag":true,"count":1,"lang":{}})", "invalid type: map, expected a string"},
      {"sequence for bool", R"({"flag":[],"count":1})", "invalid type: sequence, expected a boolean"},
  };
  for (const auto& r : rows) {
    auto v = Json::parse(r.doc);
    auto got = read_rec(v);
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
  }
}

TEST(StrictReader, DefaultsAndUnknownKeys) {
  // The unknown key "colour" is skipped without an error.
  auto got = read_rec(Json::parse(R"({"flag":true,"count":3,"colour":"red"})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->name, "x");
  EXPECT_EQ(got->count, 3u);
  EXPECT_FALSE(got->lang.has_value());
  // Three elements are enough because the last required field, count, is the third; volume and
  // lang keep their defaults. One element alone, as in the table above, stops short of count.
  auto arr = read_rec(Json::parse(R"([false,"n",2])"));
  ASSERT_TRUE(arr.has_value());
  EXPECT_EQ(arr->name, "n");
}

TEST(StrictReader, Enums) {
  enum class Color { Red, Green, Blue };
  static const Variant<Color> colors[] = {{"red", Color::Red}, {"green", Color::Green}, {"blue", Color::Blue}};
  EXPECT_EQ(*read_enum<Color>(Json("green"), colors, "a string"), Color::Green);
  EXPECT_EQ(read_enum<Color>(Json("pink"), colors, "a string").error().message(),
            "unknown variant `pink`, expected one of `red`, `green`, `blue`");
  // Two choices are joined by "or", while three are listed after "one of", so both wordings need a
  // case.
  static const Variant<Color> two[] = {{"red", Color::Red}, {"green", Color::Green}};
  EXPECT_EQ(read_enum<Color>(Json("x"), two, "a string").error().message(),
            "unknown variant `x`, expected `red` or `green`");
}

TEST(StrictReader, ParseFaultsCarryLineAndColumn) {
  auto r = parse("{");
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find(" at line 1 column "), std::string::npos) << r.error().message();
  // The fault is on the second line, which shows that line breaks in the text are counted.
  auto r2 = parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(r2.has_value());
  EXPECT_NE(r2.error().message().find(" at line 2 column "), std::string::npos) << r2.error().message();
  auto r3 = parse("{} x");
  ASSERT_FALSE(r3.has_value());
  // rfind with position 0 tests for a prefix, leaving the position in the message open.
  EXPECT_EQ(r3.error().message().rfind("trailing characters", 0), 0u);
  EXPECT_TRUE(parse("  {\"a\": [1, 2.5, -3]}\n").has_value());
}

TEST(StrictReader, HostileDocumentsBecomeErrors) {
  const std::string deep(kMaxDepth, '[');
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: the document is read
  };
  // Columns count from 1: in {"a": 1e400} the number starts at column 7. A number too large is an
  // error, but one too small becomes zero. The full depth of opening brackets is read and the next
  // one is refused, at column 129, whether it opens an array or an object. Brackets inside strings
  // add no depth.
  const Row rows[] = {
      {"number beyond a double", R"({"a": 1e400})", "number out of range at line 1 column 7"},
      {"negative number beyond a double", "[\n  -1e400\n]", "number out of range at line 2 column 3"},
      {"tiny number rounds to zero", "[1e-400]", ""},
      {"nesting at the limit", deep + std::string(kMaxDepth, ']'), ""},
      {"nesting one past the limit", deep + "[]" + std::string(kMaxDepth, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"objects count as levels", std::string(kMaxDepth, '[') + "{\"a\": 1}" + std::string(kMaxDepth, ']'),
       "recursion limit exceeded at line 1 column 129"},
      {"brackets in strings do not count", "[\"" + std::string(1000, '[') + "\\\"[\"]", ""},
      {"100,000 levels", std::string(100000, '['), "recursion limit exceeded at line 1 column 129"},
      {"a syntax fault before the limit wins", "[x" + std::string(1000, '['), "expected value at line 1 column 2"},
      {"invalid UTF-8 in a string", "[\"\xC3\x28\"]", "invalid escape or control character in string at line 1 column 4"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const auto got = parse(r.text);
    if (r.error.empty()) {
      // The streamed part is evaluated only when the check fails, so error() is not called on a
      // good result.
      EXPECT_TRUE(got.has_value()) << got.error().message();
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), r.error);
    }
  }
}

TEST(StrictReader, TwentyMegabytesOfOpeningBracketsStopAtTheLimit) {
  // 20u << 20 is 20,971,520 brackets. The error is still at column 129, so the parser gives up
  // there instead of descending further.
  const auto got = parse(std::string(20u << 20, '['));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "recursion limit exceeded at line 1 column 129");
}

TEST(StrictReader, DuplicateKeysAreRefusedOnlyWhenAsked) {
  const std::string text = R"({"a": {"b": 1, "b": 2}})";
  EXPECT_TRUE(parse(text).has_value());
  const auto strict = parse_unique_keys(text);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().message(), "duplicate field `b`");
  // Keys are compared within one object, so the same key in two neighbouring objects is no repeat.
  EXPECT_TRUE(parse_unique_keys(R"([{"b": 1}, {"b": 2}])").has_value());
}


TEST(ParseUnique, RepeatedKeysAndDepth) {
  // Only these keys are checked, at any depth but within each object separately. That is why "x"
  // may appear twice in the first row.
  const std::string_view keys[] = {"text", "language"};
  struct Row {
    const char* name;
    std::string text;
    std::string error;  // empty: parses
  };
  const std::vector<Row> rows = {
      {"distinct keys", R"({"text":"a","language":"en","x":1,"x":2})", ""},
      {"a listed key twice", R"({"text":"a","text":"b"})", "duplicate field `text`"},
      {"the same key in two objects", R"({"text":"a","inner":{"text":"b"}})", ""},
      {"twice in a nested object", R"({"inner":[{"language":"a","language":"b"}]})", "duplicate field `language`"},
      {"not json", "nope", "expected value at line 1 column "},
      {"127 levels", std::string(127, '[') + std::string(127, ']'), ""},
      {"129 levels", std::string(129, '[') + std::string(129, ']'),
       "recursion limit exceeded at line 1 column 129"},
  };
  for (const auto& row : rows) {
    auto doc = parse_unique(row.text, keys);
    const std::string got = doc ? "" : doc.error().message();
    // An empty expectation is tested apart, because every message starts with the empty string and
    // the prefix test would pass on any error.
    EXPECT_TRUE(row.error.empty() ? got.empty() : got.starts_with(row.error)) << row.name << ": " << got;
  }
}

TEST(JsonWriters, FloatFormsAndEscapes) {
  OrderedJson o = OrderedJson::object();
  // The float is written by its own shortest form, 0.4. Widened to a double it shows the digits of
  // the nearest float, 0.4000000059604645, as the last check pins down.
  o["volume"] = f32_ordered(0.4f);
  o["x"] = 320.0;
  o["nan"] = f32_ordered(std::numeric_limits<float>::quiet_NaN());
  o["text"] = std::string("a\x01") + "é—/\"\\\n";
  o["empty_obj"] = OrderedJson::object();
  o["empty_arr"] = OrderedJson::array();
  // The keys come out in the order they were set, so the whole text can be compared. A
  // whole-valued double keeps its ".0", NaN turns into null, and neither the slash nor the
  // non-ASCII letters are escaped.
  EXPECT_EQ(compact(o),
            "{\"volume\":0.4,\"x\":320.0,\"nan\":null,\"text\":\"a\\u0001é—/\\\"\\\\\\n\",\"empty_obj\":{},"
            "\"empty_arr\":[]}");
  EXPECT_EQ(pretty(OrderedJson::parse(R"({"a":[1,{"b":true}]})")),
            "{\n  \"a\": [\n    1,\n    {\n      \"b\": true\n    }\n  ]\n}");
  EXPECT_EQ(compact(f32_widened(0.4f)), "0.4000000059604645");
}

}  // namespace
}  // namespace vorbellix::core::json
