// The readers of a transform's stored forms: its kind, its model choice and its rule steps, each
// in the object and the array forms the web front end and older files use.
#include "settings/transform_readers.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"

namespace vorbellix::settings {
namespace {

using core::json::Json;

Json parsed(const char* text) { return Json::parse(text); }

// Gives a fixed text for a successful read, so a value that should have been refused shows up as a
// plain mismatch and error() is not called on it.
template <class T>
std::string error_of(const core::json::De<T>& r) {
  return r ? std::string("(read fine)") : r.error().message();
}

// A kind is read from a text or from an object with exactly one member whose value is null. Names
// are case-sensitive, so "Rules" is refused. An empty object and one with two members get the same
// message, and {"rules": 1} fails on its value, not on its name.
TEST(TransformKindReader, AcceptsExactNamesAndOneNullMember) {
  struct Row {
    const char* name;
    Json value;
    // Empty means that the read must fail; error is compared in that case alone.
    std::optional<TransformKind> kind;
    const char* error;
  };
  const Row rows[] = {
      {"rules", "rules", TransformKind::Rules, ""},
      {"ai", "ai", TransformKind::Ai, ""},
      {"one member holding null", parsed(R"({"ai": null})"), TransformKind::Ai, ""},
      {"capitalised", "Rules", std::nullopt, "unknown variant `Rules`, expected `ai` or `rules`"},
      {"a member holding data", parsed(R"({"rules": 1})"), std::nullopt, "invalid type: integer `1`, expected unit"},
      {"two members", parsed(R"({"ai": null, "rules": null})"), std::nullopt,
       "invalid value: map, expected map with a single key"},
      {"no member", Json::object(), std::nullopt, "invalid value: map, expected map with a single key"},
      {"a number", 3, std::nullopt, "invalid type: integer `3`, expected string or map"},
  };
  for (const Row& r : rows) {
    const auto got = read_transform_kind(r.value);
    // A result holding an error compares unequal to the kind, so no separate success check is
    // needed.
    if (r.kind) EXPECT_EQ(got, *r.kind) << r.name;
    else EXPECT_EQ(error_of(got), r.error) << r.name;
  }
  // The plain text function must word its refusal like the reader of JSON values.
  EXPECT_EQ(error_of(transform_kind_from_str("AI")), "unknown variant `AI`, expected `ai` or `rules`");
  EXPECT_EQ(transform_kind_from_str("rules"), TransformKind::Rules);
}

TEST(ModelChoiceReader, AutomaticTextsAndPairs) {
  struct Row {
    const char* name;
    Json value;
    // There are two levels of absence: an empty optional means the value is unreadable, while
    // Stored{} means it was read and leaves the model automatic.
    std::optional<Stored> choice;
  };
  // Null, "auto" and blank text give the automatic choice. Other text becomes a model with an
  // empty provider and is not trimmed, so " gpt " keeps both spaces.
  const Row rows[] = {
      {"null", nullptr, Stored{}},
      {"auto", "auto", Stored{}},
      {"blank", "   ", Stored{}},
      {"a model name keeps its spaces", " gpt ", Stored{ModelPair{"", " gpt "}}},
      {"a pair", parsed(R"({"provider": "groq", "model": "llama"})"), Stored{ModelPair{"groq", "llama"}}},
      {"a pair with an empty provider", parsed(R"({"provider": "", "model": "m"})"), Stored{ModelPair{"", "m"}}},
      {"a number", 7, std::nullopt},
      {"a pair without its model", parsed(R"({"provider": "groq"})"), std::nullopt},
  };
  for (const Row& r : rows) {
    const auto got = read_stored(r.value);
    if (r.choice) {
      ASSERT_TRUE(got) << r.name << ": " << got.error().message();
      EXPECT_EQ(*got, *r.choice) << r.name;
    } else {
      // A wrong type and a pair lacking its model share one message, so the text does not tell
      // which shape was nearly met.
      EXPECT_EQ(error_of(got), "data did not match any variant of untagged enum Stored") << r.name;
    }
  }
}

TEST(StepsReader, ObjectAndArrayFormsGiveTheSameSteps) {
  // The last flag appears in neither written form below, so both must fill it with false.
  const Step replace{Step::Replace{"teh", "the", true, false}};
  const Step split{Step::Lines{LinesMode{LinesMode::Kind::SplitOn, ";"}}};
  struct Row {
    const char* name;
    Json value;
    std::vector<Step> steps;
  };
  // In the array form the op comes first and its fields follow in order, so "replace" with three
  // values leaves the fourth field to its default.
  const Row rows[] = {
      {"tagged objects",
       parsed(R"([{"op": "replace", "find": "teh", "with": "the", "regex": true}, {"op": "lines", "mode": {"split_on": ";"}},
             {"op": "trim"}])"),
       {replace, split, Step{Step::Trim{}}}},
      {"arrays of op and fields in order",
       parsed(R"([["replace", "teh", "the", true], ["lines", {"split_on": ";"}], ["trim"],
             ["wrap", "<", ">"], ["case", "title"]])"),
       {replace, split, Step{Step::Trim{}}, Step{Step::Wrap{"<", ">"}}, Step{Step::Case{CaseMode::Title}}}},
      {"an empty list", Json::array(), {}},
  };
  for (const Row& r : rows) {
    const auto got = read_steps(r.value);
    ASSERT_TRUE(got) << r.name << ": " << got.error().message();
    EXPECT_EQ(*got, r.steps) << r.name;
  }
}

// Errors come in list order: after a good trim, "shout" is reported and "nope" is not mentioned.
TEST(StepsReader, TheFirstFaultyStepEndsTheReading) {
  struct Row {
    const char* name;
    Json value;
    const char* error;
  };
  // The lengths are counted differently: ["replace", "a"] reports 1, leaving out the op, while
  // ["trim", 1] reports 2, counting it.
  const Row rows[] = {
      {"not a list", parsed(R"({"op": "trim"})"), "invalid type: map, expected a sequence"},
      {"an unknown op", parsed(R"([{"op": "trim"}, {"op": "shout"}, {"op": "nope"}])"),
       "unknown variant `shout`, expected one of `replace`, `case`, `wrap`, `lines`, `trim`"},
      {"an unknown op in the array form", parsed(R"([["shout"]])"),
       "unknown variant `shout`, expected one of `replace`, `case`, `wrap`, `lines`, `trim`"},
      {"no op", parsed(R"([{"find": "a", "with": "b"}])"), "missing field `op`"},
      {"an array form short of a field", parsed(R"([["replace", "a"]])"),
       "invalid length 1, expected struct Replace with 4 elements"},
      {"an empty array form", parsed(R"([[]])"), "invalid length 0, expected internally tagged enum Step"},
      {"a trim with fields", parsed(R"([["trim", 1]])"), "invalid length 2, expected 1 element"},
      {"a number", parsed("[4]"), "invalid type: integer `4`, expected internally tagged enum Step"},
  };
  for (const Row& r : rows) EXPECT_EQ(error_of(read_steps(r.value)), r.error) << r.name;
}

}  // namespace
}  // namespace vorbellix::settings
