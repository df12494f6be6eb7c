/*
 * Pins how a Settings tree is read from JSON and written back in three forms. Reader tests turn
 * the default tree into a JSON document, change it at a few pointers and pass it to
 * settings_from_value, which yields either a tree or one error text. Writer tests compare the
 * indented text, the compact text and the JSON value with fixtures, then read the forms back and
 * expect an equal tree. The two texts keep a fixed section order with unknown root keys last,
 * while the JSON value sorts its keys.
 */
#include "settings/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "fakes/temp_home.hpp"
#include "settings/shipped_transforms.hpp"

namespace vorbellix::settings {
namespace {

// One edit of the factory document: set the value at a JSON pointer, or remove it (no value).
struct Edit {
  // List entries are reached by index: /modes/1/polish_prompt_id is a member of the second mode.
  std::string pointer;
  // The tables write {} for an empty optional, which removes the key, and nullptr for a JSON null,
  // which stays in the document. The reader tells them apart: hotkeys.cancel removed gives a
  // missing field, while null gives an invalid type.
  std::optional<Json> value;
};

// The document starts out complete and readable, so a row's outcome comes from its own edits.
Json factory_doc() { return settings_to_json_value(default_settings()); }

// Edits are applied in the order given to a fresh document, so rows do not see each other's
// changes.
Json edited(std::initializer_list<Edit> edits) {
  Json doc = factory_doc();
  for (const auto& e : edits) {
    const Json::json_pointer ptr(e.pointer);
    if (e.value) {
      // Indexing by pointer creates a missing member, which lets a row add an unknown key such as
      // /general/colour as well as overwrite a known one.
      doc[ptr] = *e.value;
    } else {
      // Removal goes through the parent: /general/sounds/volume erases volume from
      // /general/sounds, and /theme erases theme from the root, whose pointer is empty. The last
      // part is passed as a text key, so this serves object members and not list entries.
      doc[ptr.parent_pointer()].erase(ptr.back());
    }
  }
  return doc;
}

// Malformed text throws here, so a typing slip in a table cannot pass as a document the reader
// refused.
Json j(const char* text) { return Json::parse(text); }

// The factory notetaker by position, with `more` further values after its 30.
Json notetaker_array_with(int more) {
  Json a = Json::array();
  // The values must come in field order, which the ordered writer gives. The members of
  // factory_doc are sorted by key and would land in the wrong positions.
  const OrderedJson fields = write_json(Notetaker{});
  for (const auto& value : fields) a.push_back(core::json::to_sorted(value));
  // With one extra value the list has 31 elements, and the reader must object to the length.
  for (int i = 0; i < more; ++i) a.push_back(true);
  return a;
}

std::string fixture(const std::string& name) {
  const char* src = std::getenv("VX_SOURCE_DIR");
  // Without VX_SOURCE_DIR the path is relative, so the tests then have to be started from the
  // source root.
  const std::filesystem::path dir = src ? std::filesystem::path(src) : std::filesystem::path(".");
  return testing::read_text(dir / "tests/fixtures/settings" / name);
}

// Reading stops at the first fault and returns a single message. A present value of the wrong type
// is reported before an absent key: with theme removed and launch_at_login set to "yes", the
// message is about the boolean. When model and enabled are both absent from polish, enabled is the
// one named, although the row removes model first.
TEST(SettingsReader, BadDocumentsGiveTheReadersErrorText) {
  struct Row {
    const char* name;
    Json doc;
    // Compared as a whole, so the wording, the quoting and the number format are part of the
    // contract: 1e39 is reported as 1e+39.
    const char* error;
  };
  // Integer fields refuse a float even when it is whole, so 31.0 fails as u32. They also refuse
  // values out of range: 4294967296 is one above the u32 maximum and 9223372036854775808 one above
  // that of i64. The 32-bit float fields refuse 1e39, since their range ends near 3.4e38. In list
  // forms the elements are read before the length is judged: the twelve values for general fail on
  // the first, a number where a boolean belongs, and not on being one too many.
  const Row rows[] = {
      // root
      {"root is a list", j("[]"), "invalid type: sequence, expected struct Settings"},
      {"empty object", j("{}"), "missing field `schema_version`"},
      {"no theme", edited({{"/theme", {}}}), "missing field `theme`"},
      {"bad section reported before a missing key",
       edited({{"/theme", {}}, {"/general/launch_at_login", "yes"}}),
       "invalid type: string \"yes\", expected a boolean"},
      {"sections are read in key order", edited({{"/general/backtrack", 1}, {"/audio/vad_enabled", 1}}),
       "invalid type: integer `1`, expected a boolean"},
      {"float version", edited({{"/schema_version", 31.0}}), "invalid type: floating point `31.0`, expected u32"},
      {"negative version", edited({{"/schema_version", -1}}), "invalid value: integer `-1`, expected u32"},
      // general and sounds
      {"null apps", edited({{"/general/suppressed_apps", nullptr}}),
       "invalid type: unit value, expected a sequence"},
      {"no check_for_updates", edited({{"/general/check_for_updates", {}}}), "missing field `check_for_updates`"},
      {"no sounds", edited({{"/general/sounds", {}}}), "missing field `sounds`"},
      {"general a text", edited({{"/general", "x"}}), "invalid type: string \"x\", expected struct General"},
      {"general short array", edited({{"/general", j("[true, true]")}}),
       "invalid length 2, expected struct General with 11 elements"},
      {"general long array", edited({{"/general", j("[1,2,3,4,5,6,7,8,9,10,11,12]")}}),
       "invalid type: integer `1`, expected a boolean"},
      {"no volume", edited({{"/general/sounds/volume", {}}}), "missing field `volume`"},
      {"no start", edited({{"/general/sounds/start", {}}}), "missing field `start`"},
      {"volume beyond f32", edited({{"/general/sounds/volume", 1e39}}),
       "invalid value: floating point `1e+39`, expected f32"},
      {"interface language a number", edited({{"/general/interface_language", 2}}),
       "invalid type: integer `2`, expected a string"},
      // hotkeys
      {"no cancel", edited({{"/hotkeys/cancel", {}}}), "missing field `cancel`"},
      {"no hold threshold", edited({{"/hotkeys/hold_threshold_ms", {}}}), "missing field `hold_threshold_ms`"},
      {"unknown behavior", edited({{"/hotkeys/primary/behavior", "hold"}}),
       "unknown variant `hold`, expected `push_to_talk` or `toggle`"},
      {"binding without combo", edited({{"/hotkeys/primary/combo", {}}}), "missing field `combo`"},
      {"null shortcut", edited({{"/hotkeys/cancel", nullptr}}), "invalid type: unit value, expected a string"},
      {"negative threshold", edited({{"/hotkeys/hold_threshold_ms", -1}}),
       "invalid value: integer `-1`, expected u32"},
      // audio, stt, injection
      {"no pre_roll_ms", edited({{"/audio/pre_roll_ms", {}}}), "missing field `pre_roll_ms`"},
      {"audio array short", edited({{"/audio", j("[null, true, true, 0.5, 2500, 400, 180]")}}),
       "invalid length 7, expected struct Audio with 8 elements"},
      {"audio null", edited({{"/audio", nullptr}}), "invalid type: unit value, expected struct Audio"},
      {"vad beyond f32", edited({{"/audio/vad_sensitivity", -3.5e38}}),
       "invalid value: floating point `-3.5e+38`, expected f32"},
      {"silence timeout too big", edited({{"/audio/silence_timeout_ms", 4294967296}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"override to null", edited({{"/stt/engine_overrides", j(R"({"fr": null})")}}),
       "invalid type: unit value, expected a string"},
      {"overrides a list", edited({{"/stt/engine_overrides", j("[]")}}),
       "invalid type: sequence, expected a map"},
      {"languages null", edited({{"/stt/languages", nullptr}}), "invalid type: unit value, expected a sequence"},
      {"profile in capitals", edited({{"/stt/english_profile", "Fast"}}),
       "unknown variant `Fast`, expected `best` or `fast`"},
      {"stt array short", edited({{"/stt", j(R"(["local.auto", "m", null, false, "cloud.groq", null])")}}),
       "invalid length 6, expected struct Stt with 12 elements"},
      {"strategy in capitals", edited({{"/injection/strategy", "Clipboard"}}),
       "unknown variant `Clipboard`, expected one of `clipboard`, `ax`, `keystroke`"},
      {"strategy object with a value", edited({{"/injection/strategy", j(R"({"ax": 1})")}}),
       "invalid type: integer `1`, expected unit"},
      {"strategy empty object", edited({{"/injection/strategy", j("{}")}}),
       "invalid value: map, expected map with a single key"},
      {"strategy a number", edited({{"/injection/strategy", 5}}),
       "invalid type: integer `5`, expected string or map"},
      {"paste delay float", edited({{"/injection/paste_delay_ms", 40.0}}),
       "invalid type: floating point `40.0`, expected u64"},
      {"paste delay negative", edited({{"/injection/paste_delay_ms", -1}}),
       "invalid value: integer `-1`, expected u64"},
      {"no paste delay", edited({{"/injection/paste_delay_ms", {}}}), "missing field `paste_delay_ms`"},
      // polish and modes
      {"no show_diff", edited({{"/polish/show_diff", {}}}), "missing field `show_diff`"},
      {"first missing in table order", edited({{"/polish/model", {}}, {"/polish/enabled", {}}}),
       "missing field `enabled`"},
      {"negative timeout", edited({{"/polish/timeout_ms", -5}}), "invalid value: integer `-5`, expected u64"},
      {"fractional timeout", edited({{"/polish/timeout_ms", 4000.5}}),
       "invalid type: floating point `4000.5`, expected u64"},
      {"unknown on_timeout", edited({{"/polish/on_timeout", "raw"}}),
       "unknown variant `raw`, expected `use_raw` or `show_error`"},
      {"temperature beyond f32", edited({{"/polish/temperature", 1e300}}),
       "invalid value: floating point `1e+300`, expected f32"},
      {"polish a number", edited({{"/polish", 5}}), "invalid type: integer `5`, expected struct Polish"},
      {"modes null", edited({{"/modes", nullptr}}), "invalid type: unit value, expected a sequence"},
      {"mode without prompt", edited({{"/modes/1/polish_prompt_id", {}}}), "missing field `polish_prompt_id`"},
      {"mode a number", edited({{"/modes/0", 5}}), "invalid type: integer `5`, expected struct Mode"},
      {"unknown matcher", edited({{"/modes/0/match", j(R"({"type": "app_name"})")}}),
       "unknown variant `app_name`, expected one of `bundle_id`, `window_title`, `fallback`"},
      {"title matcher without pattern", edited({{"/modes/0/match", j(R"({"type": "window_title"})")}}),
       "missing field `pattern`"},
      {"bundle matcher without values", edited({{"/modes/0/match", j(R"({"type": "bundle_id"})")}}),
       "missing field `values`"},
      {"matcher without type", edited({{"/modes/0/match", j(R"({"values": []})")}}), "missing field `type`"},
      {"matcher null", edited({{"/modes/0/match", nullptr}}),
       "invalid type: unit value, expected internally tagged enum Matcher"},
      {"mode strategy unknown", edited({{"/modes/0/injection_strategy", "typing"}}),
       "unknown variant `typing`, expected one of `clipboard`, `ax`, `keystroke`"},
      // dictionary
      {"no terms", edited({{"/dictionary/terms", {}}}), "missing field `terms`"},
      {"replacement too short", edited({{"/dictionary/replacements", j(R"([["teh"]])")}}),
       "invalid length 1, expected struct Replacement with 2 elements"},
      {"term a number", edited({{"/dictionary/terms", j("[5]")}}), "invalid type: integer `5`, expected struct Term"},
      {"dictionary array short", edited({{"/dictionary", j("[true, []]")}}),
       "invalid length 2, expected struct Dictionary with 4 elements"},
      // theme, history, privacy, scratchpad
      {"no hud_position", edited({{"/theme/hud_position", {}}}), "missing field `hud_position`"},
      {"offset with a fraction", edited({{"/theme/hud_offset_px", 120.0}}),
       "invalid type: floating point `120.0`, expected u32"},
      {"negative offset", edited({{"/theme/hud_offset_px", -1}}), "invalid value: integer `-1`, expected u32"},
      {"theme array short", edited({{"/theme", j(R"(["a", "b", "c", "d"])")}}),
       "invalid length 4, expected struct Theme with 7 elements"},
      {"hud_x a text", edited({{"/theme/hud_x", "left"}}), "invalid type: string \"left\", expected f64"},
      {"history array long", edited({{"/history", j("[true, 90, true, 1]")}}),
       "invalid length 4, expected fewer elements in array"},
      {"no privacy_mode", edited({{"/privacy/privacy_mode", {}}}), "missing field `privacy_mode`"},
      {"fractional note id", edited({{"/scratchpad/last_note_id", 3.5}}),
       "invalid type: floating point `3.5`, expected i64"},
      {"note id too big", edited({{"/scratchpad/last_note_id", 9223372036854775808ull}}),
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"no height", edited({{"/scratchpad/geometry/height", {}}}), "missing field `height`"},
      {"scratchpad array without note id",
       edited({{"/scratchpad", j(R"([{"x": 1, "y": 2, "width": 3, "height": 4}])")}}),
       "invalid length 1, expected struct Scratchpad with 2 elements"},
      {"geometry null x", edited({{"/scratchpad/geometry/x", nullptr}}), "invalid type: unit value, expected f64"},
      // transforms
      {"no writing_samples", edited({{"/transforms/writing_samples", {}}}), "missing field `writing_samples`"},
      {"no items", edited({{"/transforms/items", {}}}), "missing field `items`"},
      {"model with provider only", edited({{"/transforms/items/0/model", j(R"({"provider": "x"})")}}),
       "data did not match any variant of untagged enum Stored"},
      {"model a number", edited({{"/transforms/items/0/model", 5}}),
       "data did not match any variant of untagged enum Stored"},
      {"replace without with", edited({{"/transforms/items/0/steps", j(R"([{"op": "replace", "find": "a"}])")}}),
       "missing field `with`"},
      {"unknown op", edited({{"/transforms/items/0/steps", j(R"([{"op": "upper"}])")}}),
       "unknown variant `upper`, expected one of `replace`, `case`, `wrap`, `lines`, `trim`"},
      {"step without op", edited({{"/transforms/items/0/steps", j(R"([{"mode": "upper"}])")}}),
       "missing field `op`"},
      {"bare split_on", edited({{"/transforms/items/0/steps", j(R"([{"op": "lines", "mode": "split_on"}])")}}),
       "invalid type: unit variant, expected newtype variant"},
      {"unknown case mode", edited({{"/transforms/items/0/steps", j(R"([{"op": "case", "mode": "camel"}])")}}),
       "unknown variant `camel`, expected one of `upper`, `lower`, `title`, `sentence`"},
      {"unknown kind", edited({{"/transforms/items/0/kind", "neural"}}),
       "unknown variant `neural`, expected `ai` or `rules`"},
      {"transform without system", edited({{"/transforms/items/2/system", {}}}), "missing field `system`"},
      {"null builtin", edited({{"/transforms/items/0/builtin", nullptr}}),
       "invalid type: unit value, expected a boolean"},
      // snippets
      {"no snippets", edited({{"/snippets", {}}}), "missing field `snippets`"},
      {"snippets without enabled", edited({{"/snippets", j(R"({"items": []})")}}), "missing field `enabled`"},
      {"snippets without items", edited({{"/snippets", j(R"({"enabled": true})")}}), "missing field `items`"},
      {"snippets null", edited({{"/snippets", nullptr}}), "invalid type: unit value, expected struct Snippets"},
      {"snippet hotkey a number",
       edited({{"/snippets/items", j(R"([{"id": "1", "trigger": "t", "body": "b", "hotkey": 5}])")}}),
       "invalid type: integer `5`, expected a string"},
      {"snippet array short", edited({{"/snippets/items", j(R"([["1", "t"]])")}}),
       "invalid length 2, expected struct Snippet with 4 elements"},
      // account, sync, notetaker
      {"numeric user id", edited({{"/account/user_id", 42}}), "invalid type: integer `42`, expected a string"},
      {"null sync switch", edited({{"/sync/enabled", nullptr}}), "invalid type: unit value, expected a boolean"},
      {"null family", edited({{"/sync/family", nullptr}}), "invalid type: unit value, expected a string"},
      {"notetaker null", edited({{"/notetaker", nullptr}}), "invalid type: unit value, expected struct Notetaker"},
      {"fractional retention", edited({{"/notetaker/retention_days", 1.5}}),
       "invalid type: floating point `1.5`, expected u32"},
      {"negative retention", edited({{"/notetaker/retention_days", -1}}),
       "invalid value: integer `-1`, expected u32"},
      {"retention too big", edited({{"/notetaker/retention_days", 4294967296}}),
       "invalid value: integer `4294967296`, expected u32"},
      {"calendar entry a number", edited({{"/notetaker/google_calendars", j("[1]")}}),
       "invalid type: integer `1`, expected a string"},
      {"notetaker array too long", edited({{"/notetaker", notetaker_array_with(1)}}),
       "invalid length 31, expected fewer elements in array"},
  };
  for (const auto& r : rows) {
    auto got = settings_from_value(r.doc);
    // Has to be an ASSERT, as error() may be used only after a failed read. The first document
    // that is wrongly accepted therefore ends the test.
    ASSERT_FALSE(got.has_value()) << r.name;
    EXPECT_EQ(got.error().message(), r.error) << r.name;
  }
}

// Shows which keys may be absent, what they then hold, and which unusual values are kept instead
// of corrected. A missing section and a missing key inside a present section are separate cases,
// and for account they give different results.
TEST(SettingsReader, MissingKeysTakeTheirDefaults) {
  struct Row {
    const char* name;
    Json doc;
    // The rows look at different parts of the tree, so each brings its own checks. A failed ASSERT
    // inside one leaves that function alone, and the loop goes on to the next row.
    std::function<void(const Settings&)> check;
  };
  // Unknown members inside a section are dropped, unlike unknown keys at the root, which are kept
  // in extra. The parsed document sorts its members, so it makes no difference where a matcher's
  // type stands in the text.
  const Row rows[] = {
      {"general with only its required keys",
       edited({{"/general", j(R"({"launch_at_login": true, "show_in_menu_bar": true, "show_in_dock": true,
                                  "check_for_updates": true,
                                  "sounds": {"start": true, "error": true, "volume": 0.4}})")}}),
       [](const Settings& s) {
         // The JSON repeats values that General{} already has, so equality shows that the omitted
         // keys took their defaults.
         EXPECT_EQ(s.general, General{});
         // stop and theme are absent from the sounds object of this row; the other three members
         // are given.
         EXPECT_TRUE(s.general.sounds.stop);
         EXPECT_EQ(s.general.sounds.theme, "hush");
       }},
      {"theme name kept in its own case", edited({{"/general/sounds/theme", "Hush"}}),
       [](const Settings& s) { EXPECT_EQ(s.general.sounds.theme, "Hush"); }},
      {"volumes are kept as given", edited({{"/general/sounds/volume", 1.5}}),
       [](const Settings& s) { EXPECT_EQ(s.general.sounds.volume, 1.5f); }},
      {"unknown member of a section dropped", edited({{"/general/colour", "red"}}),
       [](const Settings& s) { EXPECT_EQ(serialize_settings_ipc(s).find("colour"), std::string::npos); }},
      {"missing last three sections", edited({{"/notetaker", {}}, {"/account", {}}, {"/sync", {}}}),
       [](const Settings& s) {
         // Unlike theme or snippets, these three sections may be missing altogether.
         EXPECT_EQ(s.notetaker, Notetaker{});
         EXPECT_EQ(s.account, Account{});
         // A missing account section gives on_since this text, while a present section without the
         // key leaves it empty, as a later row checks.
         EXPECT_EQ(s.account.on_since, "0.7.4");
         EXPECT_EQ(s.sync, SyncSettings{});
       }},
      {"hotkeys later keys", edited({{"/hotkeys/notetaker", {}}, {"/hotkeys/translate_to", {}}}),
       [](const Settings& s) {
         // An absent notetaker shortcut becomes the default combination, not an empty one.
         EXPECT_EQ(s.hotkeys.notetaker, "Opt+Shift+N");
         EXPECT_EQ(s.hotkeys.translate_to, "en");
       }},
      {"behavior as a one-member object", edited({{"/hotkeys/secondary/behavior", j(R"({"push_to_talk": null})")}}),
       [](const Settings& s) { EXPECT_EQ(s.hotkeys.secondary.behavior, BindingBehavior::PushToTalk); }},
      {"audio without input device and by position",
       edited({{"/audio", j("[null, true, true, 1, 2500, 400, 180, 300]")}}),
       [](const Settings& s) {
         // In the list form a position cannot be skipped, so input_device is filled with null and
         // the values after it keep their places.
         EXPECT_FALSE(s.audio.input_device);
         // A JSON integer is accepted for a float field, so 1 becomes 1.0f. The reverse, a float
         // for an integer field, is refused.
         EXPECT_EQ(s.audio.vad_sensitivity, 1.0f);
       }},
      {"stt with only its required keys",
       edited({{"/stt", j(R"({"active_provider": "local.auto", "active_model": "m", "translate_to_english": false,
                              "fallback_provider": "cloud.groq", "fallback_on_error": true, "foo": 1})")}}),
       [](const Settings& s) {
         Stt want;
         // The model name is the one value in the JSON that differs from the defaults, and the
         // unknown key foo must leave no trace.
         want.active_model = "m";
         EXPECT_EQ(s.stt, want);
       }},
      {"language empty text stays present", edited({{"/stt/language", ""}}),
       [](const Settings& s) { EXPECT_EQ(s.stt.language, std::optional<std::string>("")); }},
      {"overrides taken as stored", edited({{"/stt/engine_overrides", j(R"({"fr": "anything", "de": "whisper"})")}}),
       [](const Settings& s) {
         // Overrides are ordered by language and not by their place in the text. Their values are
         // not checked, so "anything" is kept.
         EXPECT_EQ(s.stt.engine_overrides.begin()->first, "de");
         EXPECT_EQ(s.stt.engine_overrides.at("fr"), "anything");
       }},
      {"injection by position", edited({{"/injection", j(R"(["ax", true, 40, false])")}}),
       [](const Settings& s) {
         // Four elements are enough here, and fields past the end of the list take their defaults.
         // The short lists for general and stt are refused instead.
         EXPECT_EQ(s.injection.strategy, InjectionStrategy::Ax);
         EXPECT_FALSE(s.injection.trailing_space);
         EXPECT_FALSE(s.injection.spoken_send);
         EXPECT_TRUE(s.injection.ide_variables);
         EXPECT_TRUE(s.injection.ide_file_tagging);
       }},
      {"strategy as a one-member object", edited({{"/injection/strategy", j(R"({"ax": null})")}}),
       [](const Settings& s) { EXPECT_EQ(s.injection.strategy, InjectionStrategy::Ax); }},
      {"polish with only its required keys",
       edited({{"/polish", j(R"({"enabled": true, "provider": "p", "model": "m", "timeout_ms": 1, "on_timeout":
                                "show_error", "max_tokens": 2, "temperature": 1, "show_diff": true})")}}),
       [](const Settings& s) {
         EXPECT_TRUE(s.polish.favourite_models.empty());
         EXPECT_FALSE(s.polish.free_model_offered);
         EXPECT_FALSE(s.polish.vorbellix_offered);
         // Of the four keys checked here that the JSON leaves out, this is the one that defaults
         // to true.
         EXPECT_TRUE(s.polish.rules_first);
         EXPECT_EQ(s.polish.temperature, 1.0f);
       }},
      {"mode without its optional keys, matcher type last",
       edited({{"/modes", j(R"([{"id": "x", "name": "X", "match": {"values": ["a"], "type": "bundle_id"},
                               "polish_prompt_id": ""}])")}}),
       [](const Settings& s) {
         ASSERT_EQ(s.modes.size(), 1u);
         EXPECT_EQ(s.modes[0].match, Matcher{Matcher::BundleId{{"a"}}});
         // All three are optional, so an absent polish stays distinct from one set to false.
         EXPECT_FALSE(s.modes[0].language || s.modes[0].injection_strategy || s.modes[0].polish);
       }},
      {"fallback matcher ignores other members",
       edited({{"/modes/4/match", j(R"({"type": "fallback", "pattern": "x"})")}}),
       [](const Settings& s) { EXPECT_EQ(s.modes[4].match, Matcher{Matcher::Fallback{}}); }},
      {"modes empty", edited({{"/modes", j("[]")}}), [](const Settings& s) { EXPECT_TRUE(s.modes.empty()); }},
      {"transforms without auto_apply", edited({{"/transforms/auto_apply", {}}}),
       [](const Settings& s) { EXPECT_FALSE(s.transforms.auto_apply); }},
      {"transform with only its required keys",
       edited({{"/transforms/items", j(R"([{"id": "t", "name": "T", "description": "d", "system": "s"}])")}}),
       [](const Settings& s) {
         // An absent kind means Ai. Steps, model and hotkey start empty, and both flags are false.
         EXPECT_EQ(s.transforms.items.at(0), (Transform{"t", "T", "d", TransformKind::Ai, "s", {}, {}, {}, false, false}));
       }},
      {"model texts",
       edited({{"/transforms/items/0/model", "gemma-4-e4b-it"}, {"/transforms/items/1/model", " auto"},
               {"/transforms/items/2/model", "  "}, {"/transforms/items/3/model", nullptr},
               {"/transforms/items/4/model", j(R"({"provider": "p", "model": "m", "x": 1})")}}),
       [](const Settings& s) {
         // A bare text names a model without a provider.
         EXPECT_EQ(s.transforms.items[0].model, (ModelPair{"", "gemma-4-e4b-it"}));
         // The leading space keeps this from being the word auto, so it is stored as a model name,
         // space included. Blank text and null in the next two items mean no model.
         EXPECT_EQ(s.transforms.items[1].model, (ModelPair{"", " auto"}));
         EXPECT_FALSE(s.transforms.items[2].model);
         EXPECT_FALSE(s.transforms.items[3].model);
         EXPECT_EQ(s.transforms.items[4].model, (ModelPair{"p", "m"}));
       }},
      {"steps", edited({{"/transforms/items/0/steps", j(R"([{"op": "replace", "find": "a", "with": "b"},
                                                            {"mode": "upper", "op": "trim"},
                                                            {"op": "lines", "mode": {"split_on": ", "}}])")}}),
       [](const Settings& s) {
         const auto& steps = s.transforms.items[0].steps;
         ASSERT_EQ(steps.size(), 3u);
         EXPECT_EQ(steps[0], (Step{Step::Replace{"a", "b", false, false}}));
         // The trim step ignores the extra mode member of its object, whereas an extra element in
         // the list form is an error.
         EXPECT_EQ(steps[1], (Step{Step::Trim{}}));
         EXPECT_EQ(steps[2], (Step{Step::Lines{LinesMode{LinesMode::Kind::SplitOn, ", "}}}));
       }},
      {"snippet without hotkey, duplicates kept",
       edited({{"/snippets/items", j(R"([{"id": "1", "trigger": "t", "body": "b", "x": 1}, ["1", "u", "c"]])")}}),
       [](const Settings& s) {
         ASSERT_EQ(s.snippets.items.size(), 2u);
         EXPECT_EQ(s.snippets.items[0], (Snippet{"1", "t", "b", std::nullopt}));
         // Both entries have the id "1", and the reader keeps both. This one came as a list of
         // three, which may end before hotkey.
         EXPECT_EQ(s.snippets.items[1], (Snippet{"1", "u", "c", std::nullopt}));
       }},
      {"dictionary without learn_from_edits, term by position",
       edited({{"/dictionary", j(R"({"enabled": true, "terms": [["k8s"]], "replacements": []})")}}),
       [](const Settings& s) {
         EXPECT_TRUE(s.dictionary.learn_from_edits);
         // The list ["k8s"] fills the first field of Term, and the second stays empty.
         EXPECT_EQ(s.dictionary.terms.at(0), (Term{"k8s", {}}));
       }},
      {"theme and privacy optional keys", edited({{"/theme/hud_x", {}}, {"/theme/hud_y", 640}, {"/privacy/hide_from_screen_share", {}}, {"/scratchpad/last_note_id", {}}}),
       [](const Settings& s) {
         EXPECT_FALSE(s.theme.hud_x);
         // The document holds the integer 640, which is read into a double.
         EXPECT_EQ(s.theme.hud_y, 640.0);
         EXPECT_FALSE(s.privacy.hide_from_screen_share);
         EXPECT_FALSE(s.scratchpad.last_note_id);
       }},
      {"account without on_since or address", edited({{"/account", j(R"({"enabled": false})")}}),
       [](const Settings& s) {
         EXPECT_FALSE(s.account.enabled);
         // Here the section is present, so a missing on_since means empty and does not become
         // 0.7.4. The address still gets its default.
         EXPECT_FALSE(s.account.on_since);
         EXPECT_EQ(s.account.api_base_url, kDefaultApiBaseUrl);
       }},
      {"empty address kept", edited({{"/account/api_base_url", ""}}),
       [](const Settings& s) { EXPECT_EQ(s.account.api_base_url, ""); }},
      {"sync with only enabled", edited({{"/sync", j(R"({"enabled": true})")}}),
       [](const Settings& s) {
         EXPECT_TRUE(s.sync.enabled);
         // enabled_at has no default and stays empty, while family falls back to a text.
         EXPECT_FALSE(s.sync.enabled_at);
         EXPECT_EQ(s.sync.family, "macos");
       }},
      {"notetaker null reminder and empty object", edited({{"/notetaker", j(R"({"remind_seconds": null, "max_minutes": 0})")}}),
       [](const Settings& s) {
         // An explicit null leaves the reminder empty, whereas a missing key gives 60, as the next
         // row checks. A max_minutes of 0 is kept as 0 and not replaced by a default.
         EXPECT_FALSE(s.notetaker.remind_seconds);
         EXPECT_EQ(s.notetaker.max_minutes, 0u);
         EXPECT_EQ(s.notetaker.consent_message, kDefaultConsentMessage);
       }},
      {"notetaker missing reminder", edited({{"/notetaker", j("{}")}}),
       [](const Settings& s) { EXPECT_EQ(s.notetaker.remind_seconds, 60u); }},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = settings_from_value(r.doc);
    // The check function below receives the dereferenced result, so a failed read has to stop here
    // with its message.
    ASSERT_TRUE(got.has_value()) << got.error().message();
    r.check(*got);
  }
}

// Whole texts are compared, so a change of key order, spacing or number format fails here. The
// later checks name the details to keep when a fixture is renewed.
TEST(SettingsWriters, FreshTreeInAllThreeFormsMatchesTheGoldenText) {
  const Settings fresh = default_settings();
  const std::string pretty = *serialize_settings_pretty(fresh);
  EXPECT_EQ(pretty, fixture("fresh.pretty.json"));
  EXPECT_EQ(serialize_settings_ipc(fresh), fixture("fresh.compact.json"));
  EXPECT_EQ(core::json::compact(settings_to_json_value(fresh)), fixture("fresh.value.json"));

  EXPECT_TRUE(pretty.starts_with("{\n  \"schema_version\": 31,\n  \"general\": {\n"));
  // The text ends with the closing brace, with no newline after it.
  EXPECT_EQ(pretty.back(), '}');
  // The 32-bit volume is written as 0.4, without the digits that widening it to a double would
  // bring.
  EXPECT_NE(pretty.find("\"volume\": 0.4,"), std::string::npos);
  // A whole number in a float field keeps its .0 in the text.
  EXPECT_NE(pretty.find("\"x\": 320.0,"), std::string::npos);
  // Pins the nesting order: theme is the last member of sounds, sounds the last member of general,
  // and hotkeys follows.
  EXPECT_NE(pretty.find("\"theme\": \"hush\"\n    }\n  },\n  \"hotkeys\""), std::string::npos);
  const std::string value = core::json::compact(settings_to_json_value(fresh));
  // The value form is sorted by key, so account comes first here, where the indented text starts
  // with schema_version.
  EXPECT_TRUE(value.starts_with("{\"account\":{\"api_base_url\":"));
  // A JSON value holds doubles, so the 32-bit 0.4 is widened exactly and prints the digits of the
  // float nearest to 0.4.
  EXPECT_NE(value.find("\"volume\":0.4000000059604645"), std::string::npos);
  EXPECT_NE(value.find("\"temperature\":0.20000000298023224"), std::string::npos);
}

TEST(SettingsWriters, FreshTreeHoldsTheShippedRecords) {
  const Settings fresh = default_settings();
  // The default tree carries the shipped records unchanged, flags included.
  EXPECT_EQ(fresh.transforms.items, builtin_transforms());
  ASSERT_EQ(fresh.transforms.items.size(), 9u);
  // Sizes are in bytes and catch an accidental cut or addition in a long text. A deliberate change
  // of the prompt or the consent message has to change its number here too.
  EXPECT_EQ(fresh.transforms.items[0].system.size(), 3637u);
  // The default tree names clean, but a document without the key leaves auto_apply empty instead
  // of falling back to this.
  EXPECT_EQ(fresh.transforms.auto_apply, "clean");
  ASSERT_EQ(fresh.modes.size(), 5u);
  EXPECT_EQ(fresh.modes[0], code_editors_mode());
  // std::get throws if the first mode is not matched by bundle id, which fails the test.
  EXPECT_EQ(std::get<Matcher::BundleId>(fresh.modes[0].match.kind).values.size(), 22u);
  EXPECT_EQ(fresh.notetaker.consent_message.size(), 134u);
  EXPECT_TRUE(fresh.extra.empty());
}

// The tree is filled with optional values, extra list entries and an unknown key, so that a field
// lost by a writer or by the reader breaks the final equality.
TEST(SettingsWriters, EveryFormReadsBackToTheSameTree) {
  Settings s = default_settings();
  s.general.interface_language = "de";
  // 0.3 and 0.7 have no exact binary form, so they show whether the written digits lead back to
  // the same 32-bit value.
  s.audio.vad_sensitivity = 0.3f;
  s.polish.temperature = 0.7f;
  s.theme.hud_x = 640;
  s.scratchpad.last_note_id = -4;
  // Given as fr, then de; the compact text must list de first.
  s.stt.engine_overrides = {{"fr", "ultra"}, {"de", "whisper"}};
  s.modes[1].injection_strategy = InjectionStrategy::Keystroke;
  // false has to come back as false and not as absent.
  s.modes[1].polish = false;
  // Adds a title matcher, an empty prompt id and a language, with the strategy left unset.
  s.modes.push_back(Mode{"t", "T", Matcher{Matcher::WindowTitle{"Jira"}}, "", "en", std::nullopt, true});
  // The two Lines steps cover both kinds of mode: SplitOn carries a text and is written as an
  // object, {"split_on":";"}, while Numbered carries none.
  s.transforms.items[0].steps = {Step{Step::Case{CaseMode::Title}}, Step{Step::Wrap{"<", ">"}},
                                 Step{Step::Lines{LinesMode{LinesMode::Kind::SplitOn, ";"}}},
                                 Step{Step::Lines{LinesMode{LinesMode::Kind::Numbered, {}}}}};
  s.transforms.items[0].model = ModelPair{"ollama", "qwen"};
  s.snippets.items.push_back(Snippet{"1", "sig", "Best, {app}", "Opt+Shift+L"});
  s.dictionary.terms.push_back(Term{"Kubernetes", {"kuber netes"}});
  // An unknown root key must keep its nested content, including a negative number, a fraction and
  // a null.
  s.extra["zz"] = Json::parse(R"({"b": [1, -2, 2.5], "a": null})");
  // Both texts pass through the JSON parser first; the value form is given to the reader directly
  // further down.
  for (const auto& text : {*serialize_settings_pretty(s), serialize_settings_ipc(s)}) {
    auto back = settings_from_value(Json::parse(text));
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, s);
  }
  // Here the floats arrive widened, and 0.30000001192092896 must narrow to the same 32-bit value
  // as 0.3f.
  auto back = settings_from_value(settings_to_json_value(s));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(*back, s);
  const std::string compact = serialize_settings_ipc(s);
  EXPECT_NE(compact.find(R"("engine_overrides":{"de":"whisper","fr":"ultra"})"), std::string::npos);
  EXPECT_NE(compact.find(R"({"op":"lines","mode":{"split_on":";"}})"), std::string::npos);
  EXPECT_NE(compact.find(R"("model":{"provider":"ollama","model":"qwen"})"), std::string::npos);
  // Assigned from the integer 640, but the field is a double and is written as one.
  EXPECT_NE(compact.find(R"("hud_x":640.0)"), std::string::npos);
  // The comma is part of the search text: it shows that the number ends after 0.3 with no further
  // digits.
  EXPECT_NE(compact.find(R"("vad_sensitivity":0.3,)"), std::string::npos);
  EXPECT_NE(core::json::compact(settings_to_json_value(s)).find(R"("vad_sensitivity":0.30000001192092896)"),
            std::string::npos);
}

TEST(SettingsWriters, UnknownRootKeysComeBackAfterSyncInKeyOrder) {
  Json doc = factory_doc();
  doc["zeta"] = Json::parse(R"({"list": [1, 2.5, -3]})");
  // Set after zeta but written before it, as the unknown keys come out sorted.
  doc["alpha"] = 7;
  auto s = settings_from_value(doc);
  ASSERT_TRUE(s.has_value());
  // Counts the two added keys and nothing else, so a known section that slipped into extra would
  // show here.
  ASSERT_EQ(s->extra.size(), 2u);
  const std::string pretty = *serialize_settings_pretty(*s);
  // The unknown keys follow sync, the last known section, and nested values are indented like the
  // rest.
  EXPECT_TRUE(pretty.ends_with(
      "    \"family\": \"macos\"\n  },\n  \"alpha\": 7,\n  \"zeta\": {\n    \"list\": [\n      1,\n      2.5,\n"
      "      -3\n    ]\n  }\n}"))
      << pretty.substr(pretty.size() - 200);
  EXPECT_TRUE(serialize_settings_ipc(*s).ends_with(R"("family":"macos"},"alpha":7,"zeta":{"list":[1,2.5,-3]}})"));
  const Json value = settings_to_json_value(*s);
  EXPECT_EQ(value.begin().key(), "account");
  // In the value form unknown keys are sorted in among the sections, so alpha comes right after
  // account.
  EXPECT_EQ(std::next(value.begin()).key(), "alpha");
  // The number types are checked directly, because comparing JSON numbers treats 1 and 1.0 as
  // equal and would hide a change of type.
  EXPECT_EQ(value["zeta"]["list"][0].type(), Json::value_t::number_unsigned);
  EXPECT_EQ(value["zeta"]["list"][1].type(), Json::value_t::number_float);
  EXPECT_EQ(value["zeta"]["list"][2].type(), Json::value_t::number_integer);
}

TEST(SettingsWriters, TextsEscapeOnlyQuotesBackslashesAndControls) {
  Settings s = default_settings();
  s.general.suppressed_apps = {std::string("a\x01") + "\t\"\\/é—"};
  EXPECT_NE(serialize_settings_ipc(s).find(R"("suppressed_apps":["a\u0001\t\"\\/é—"])"), std::string::npos);
}

// A float beyond the 32-bit range would be written as null and refused at the next start; the
// reader refuses it up front, so no stored file ever holds one.
TEST(SettingsWriters, NonFiniteFloatsWriteNull) {
  Settings s = default_settings();
  // Set on the tree directly, since no document the reader accepts can lead to this value.
  s.general.sounds.volume = std::numeric_limits<float>::infinity();
  // JSON has no notation for infinity or NaN, so the 32-bit and the 64-bit field both end up as
  // null.
  s.theme.hud_x = std::numeric_limits<double>::quiet_NaN();
  const std::string compact = serialize_settings_ipc(s);
  EXPECT_NE(compact.find(R"("volume":null)"), std::string::npos);
  EXPECT_NE(compact.find(R"("hud_x":null)"), std::string::npos);
  // These fit in a double, so parsing succeeds and the refusal comes from the 32-bit range, on the
  // negative side as well.
  for (const char* big : {"3.5e38", "1e39", "-1e39"}) {
    auto doc = edited({{"/audio/vad_sensitivity", Json::parse(big)}});
    EXPECT_FALSE(settings_from_value(doc).has_value()) << big;
  }
  // Just inside the range, which ends near 3.4028e38. The written digits must not come out as a
  // number the reader refuses.
  auto max = settings_from_value(edited({{"/audio/vad_sensitivity", 3.4e38}}));
  ASSERT_TRUE(max.has_value());
  auto again = settings_from_value(Json::parse(*serialize_settings_pretty(*max)));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  // Compared with the first read and not with 3.4e38 itself, since the field holds the nearest
  // 32-bit value.
  EXPECT_EQ(again->audio.vad_sensitivity, max->audio.vad_sensitivity);
}

}  // namespace
}  // namespace vorbellix::settings
