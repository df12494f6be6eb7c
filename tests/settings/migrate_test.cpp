/*
 * Exercises the settings migration at two levels. The per-step rows pull a single entry out of
 * MIGRATION_STEPS and run it on a small document, so neither the reading nor the stamping of
 * schema_version is involved. The whole-run tests go through migrate() and compare the complete
 * result, which also shows how later steps build on what earlier ones wrote. The hook passed to
 * migrate() records which steps ran for a given starting version, including versions of an
 * unusable kind, and the last tests pin the refusals that must come before any step. Many
 * expectations hold the literal version 31, so a new schema version means updating them along with
 * the table.
 */
#include "settings/migrate.hpp"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace vorbellix::settings::migrate {
namespace {

Json doc(const std::string& text) { return Json::parse(text); }

// Text equality, so that 320.0 and 320, or 150 and 150.0, differ as the stored kinds do.
void expect_same(const Json& actual, const Json& expected) { EXPECT_EQ(actual.dump(2), expected.dump(2)); }

// Runs a whole migration that is expected to succeed. The message is streamed only when the check
// fails, so error() is not called on a success. After a failure a null Json comes back instead of
// a dereferenced empty result, and the caller's comparison then fails as well.
Json migrated(const std::string& text) {
  auto r = migrate(doc(text));
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : Json();
}

// Collects the step numbers that the hook reports, in the order of the calls. An empty list alone
// could mean either an up-to-date document or a refusal; the check on r tells the two apart.
std::vector<std::uint32_t> steps_run(Json input) {
  std::vector<std::uint32_t> seen;
  auto r = migrate(std::move(input), [&seen](std::uint32_t k) { seen.push_back(k); });
  EXPECT_TRUE(r) << r.error().message();
  return seen;
}

// The step numbers a document at version `first` still has to go through. The upper end is
// exclusive because step k takes version k to k + 1: with a current version of 31, steps_from(29)
// is {29, 30} and steps_from(31) is empty.
std::vector<std::uint32_t> steps_from(std::uint32_t first) {
  std::vector<std::uint32_t> v;
  for (std::uint32_t k = first; k < CURRENT_SCHEMA_VERSION; ++k) v.push_back(k);
  return v;
}

// The mode that step 18 must insert, spelled out in full. The step 18 test and the version 0 run
// both compare against this text, so a changed identifier or a different order in "values" fails
// in both.
const char* const kCodeMode = R"({
  "id": "code", "name": "Code editors", "polish_prompt_id": "code",
  "language": null, "injection_strategy": null, "polish": null,
  "match": {"type": "bundle_id", "values": [
    "com.microsoft.VSCode", "com.microsoft.VSCodeInsiders", "com.todesktop.230313mzl4w4u92",
    "com.exafunction.windsurf", "dev.zed.Zed", "dev.zed.Zed-Preview", "com.jetbrains.intellij",
    "com.jetbrains.intellij.ce", "com.jetbrains.WebStorm", "com.jetbrains.PhpStorm", "com.jetbrains.pycharm",
    "com.jetbrains.pycharm.ce", "com.jetbrains.goland", "com.jetbrains.rider", "com.jetbrains.CLion",
    "com.jetbrains.rubymine", "com.jetbrains.datagrip", "com.jetbrains.rustrover", "com.jetbrains.fleet",
    "com.apple.dt.Xcode", "com.sublimetext.4", "com.panic.Nova"]}
})";

// The built-in transforms as every insertion must hold them: id, name, description, shortcut,
// spoken-code flag and the byte length of the instruction text.
struct Builtin {
  const char* id;
  const char* name;
  const char* description;
  // Null for a transform without a shortcut; the document must then hold the key with a JSON null,
  // not leave it out.
  const char* hotkey;
  bool needs_spoken_code;
  // Counted as std::string::size() does, in bytes, so a non-ASCII character in the instruction
  // adds more than one. Editing an instruction text usually means updating this number.
  std::size_t system_bytes;
};
// The order matters twice: the tests compare this table with the migrated list index by index, and
// the step 18 and version 17 tests take the "code" transform from index 3. Insert or move a row
// and those indexes have to follow.
const Builtin kBuiltins[] = {
    {"clean", "Clean up", "Punctuation, capitalization and filler words", "Opt+1", false, 3637},
    {"technical", "Technical / terminal", "Spoken syntax becomes real syntax", "Opt+2", true, 394},
    {"professional_email", "Professional email", "Laid out as an email, your words kept", "Opt+3", false, 1234},
    {"code", "Code", "Spoken code becomes code, prose keeps its language", nullptr, true, 1126},
    {"casual", "Chat", "Light cleanup, stays conversational", nullptr, false, 502},
    {"bullets", "Bullet points", "One idea per bullet", nullptr, false, 101},
    {"translate_en", "Translate to English", "Any language in, English out", nullptr, false, 320},
    {"prompt_engineer", "Prompt engineer", "Turn a rough idea into a usable prompt", nullptr, false, 365},
    {"transform", "Transform selection", "Clean up selected text in place", nullptr, false, 235},
};

// Checks one inserted transform against its table row. The ASSERT lines return from this helper
// only, so a caller's loop still goes on to the next item.
void expect_builtin(const Json& item, const Builtin& b) {
  ASSERT_TRUE(item.is_object());
  // The ten keys are the ones checked one by one below; together with the size this rules out an
  // additional key.
  EXPECT_EQ(item.size(), 10u) << item.dump();
  EXPECT_EQ(item["id"], b.id);
  EXPECT_EQ(item["name"], b.name);
  EXPECT_EQ(item["description"], b.description);
  EXPECT_EQ(item["kind"], "ai");
  EXPECT_EQ(item["steps"], Json::array());
  // Holds both right after the inserting step and after a complete run, because step 21, which
  // rewrites model values, leaves "auto" as it is.
  EXPECT_EQ(item["model"], "auto");
  // The branch is needed because a null pointer must not be turned into a string; it has to be
  // compared as JSON null.
  EXPECT_EQ(item["hotkey"], b.hotkey ? Json(b.hotkey) : Json(nullptr));
  EXPECT_EQ(item["builtin"], true);
  EXPECT_EQ(item["needs_spoken_code"], b.needs_spoken_code);
  ASSERT_TRUE(item["system"].is_string());
  EXPECT_EQ(item["system"].get<std::string>().size(), b.system_bytes) << b.id;
}

// --- one row per step, each step run on its own -------------------------------------------------

struct StepRow {
  // Becomes the last part of the GoogleTest test name, so it must be unique within the table and
  // made of letters, digits and underscores.
  const char* name;
  std::uint32_t step;
  std::string input;
  // Compared in full, so it also proves that the step left the rest of the document alone. Where a
  // step must do nothing, it repeats the input.
  std::string expected;
};
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of StepRow. Without it a failing row would be printed as raw bytes.
void PrintTo(const StepRow& row, std::ostream* os) { *os << row.name; }

class Step : public ::testing::TestWithParam<StepRow> {};

// Runs the step in place on the parsed input, without the steps before it. A row can therefore
// show a state that a full run would not reach, such as step 22 meeting a "transforms" section
// without auto_apply.
TEST_P(Step, EditsTheDocument) {
  const auto& row = GetParam();
  Json root = doc(row.input);
  // at() throws for a step number beyond the table, so a mistyped row fails instead of reading out
  // of range.
  MIGRATION_STEPS.at(row.step).run(root);
  // The expected texts don't follow insertion order: s28_keeps_present lists the added enabled_at
  // between two keys that were already there. The comparison thus depends on dump() writing the
  // keys of equal objects in the same order.
  expect_same(root, doc(row.expected));
}

// Rows for one step set the case it edits against those it must leave. Some steps fill only an
// absent key: step 12 adds 150 but keeps 300, and step 3 keeps a null that is present. Others
// overwrite: steps 13, 15 and 20 force their value whatever the user had. A section or list of the
// wrong kind is passed over, not replaced. Step 16 also looks at the number's kind: the integer
// 150 becomes 120, while 150.0 and "150" stay. In step 22 the first fallback mode decides alone,
// even if its prompt id is the number 5 and a later fallback holds a usable one.
INSTANTIATE_TEST_SUITE_P(
    Migrate, Step,
    ::testing::Values(
        StepRow{"s00_adds_privacy", 0, "{}", R"({"privacy": {"telemetry": false, "redact_history_in_logs": true}})"},
        StepRow{"s00_keeps_privacy_of_any_kind", 0, R"({"privacy": 5})", R"({"privacy": 5})"},
        StepRow{"s01_parakeet_to_whisper", 1,
                R"({"stt": {"active_provider": "local.parakeet", "active_model": "parakeet-tdt-0.6b-v3"}})",
                R"({"stt": {"active_provider": "local.whisper", "active_model": "whisper-large-v3-turbo"}})"},
        StepRow{"s01_case_sensitive_and_independent", 1,
                R"({"stt": {"active_provider": "Local.Parakeet", "active_model": "parakeet-tdt-0.6b-v3"}})",
                R"({"stt": {"active_provider": "Local.Parakeet", "active_model": "whisper-large-v3-turbo"}})"},
        StepRow{"s02_creates_privacy", 2, "{}", R"({"privacy": {"privacy_mode": false}})"},
        StepRow{"s02_keeps_null_and_non_object", 2, R"({"privacy": {"privacy_mode": null}})",
                R"({"privacy": {"privacy_mode": null}})"},
        StepRow{"s02_privacy_list_passed_over", 2, R"({"privacy": []})", R"({"privacy": []})"},
        StepRow{"s03_fills_absent_keys_only", 3, R"({"transforms": {"items": []}})",
                R"({"transforms": {"items": [], "auto_apply": "clean", "writing_samples": ""}})"},
        StepRow{"s03_present_null_kept", 3, R"({"transforms": {"items": 1, "auto_apply": null, "writing_samples": "w"}})",
                R"({"transforms": {"items": 1, "auto_apply": null, "writing_samples": "w"}})"},
        StepRow{"s04_creates_snippets", 4, "{}", R"({"snippets": {"enabled": true, "items": []}})"},
        StepRow{"s04_keeps_enabled", 4, R"({"snippets": {"enabled": false}})",
                R"({"snippets": {"enabled": false, "items": []}})"},
        StepRow{"s05_scratchpad_shortcut_and_section", 5, R"({"hotkeys": {}})",
                R"({"hotkeys": {"scratchpad": "Opt+S"}, "scratchpad": {"geometry":
                    {"x": 320.0, "y": 220.0, "width": 492.0, "height": 412.0}, "last_note_id": null}})"},
        StepRow{"s05_no_hotkeys_section_created", 5, R"({"scratchpad": {"geometry": null, "last_note_id": 4}})",
                R"({"scratchpad": {"geometry": null, "last_note_id": 4}})"},
        StepRow{"s06_snippet_hotkey_null", 6, R"({"snippets": {"items": [{"id": "a"}, {"id": "b", "hotkey": "Opt+X"}, 7]}})",
                R"({"snippets": {"items": [{"id": "a", "hotkey": null}, {"id": "b", "hotkey": "Opt+X"}, 7]}})"},
        StepRow{"s06_items_not_a_list", 6, R"({"snippets": {"items": {"id": "a"}}})",
                R"({"snippets": {"items": {"id": "a"}}})"},
        StepRow{"s07_paste_and_undo", 7, R"({"hotkeys": {"paste_last": ""}})",
                R"({"hotkeys": {"paste_last": "", "undo_edit": "Opt+Shift+Z"}})"},
        StepRow{"s07_absent_hotkeys_not_created", 7, "{}", "{}"},
        StepRow{"s08_command_mode", 8, R"({"hotkeys": {}})", R"({"hotkeys": {"command_mode": "Opt+Shift+Space"}})"},
        StepRow{"s09_terminal_english_cleared", 9,
                R"({"modes": [{"id": "terminal", "language": "en"}, {"id": "terminal", "language": "de"},
                              {"id": "code", "language": "en"}, "terminal"]})",
                R"({"modes": [{"id": "terminal", "language": null}, {"id": "terminal", "language": "de"},
                              {"id": "code", "language": "en"}, "terminal"]})"},
        StepRow{"s10_ollama_path_model", 10, R"({"polish": {"provider": "ollama", "model": "library/llama3"}})",
                R"({"polish": {"provider": "ollama", "model": "qwen2.5:7b"}})"},
        StepRow{"s10_ollama_plain_model_kept", 10, R"({"polish": {"provider": "ollama", "model": "llama3"}})",
                R"({"polish": {"provider": "ollama", "model": "llama3"}})"},
        StepRow{"s10_other_provider_kept", 10, R"({"polish": {"provider": "local.llama", "model": "a/b"}})",
                R"({"polish": {"provider": "local.llama", "model": "a/b"}})"},
        StepRow{"s11_translate_to_english", 11, R"({"stt": {}})", R"({"stt": {"translate_to_english": false}})"},
        StepRow{"s12_hold_threshold", 12, R"({"hotkeys": {}})", R"({"hotkeys": {"hold_threshold_ms": 150}})"},
        StepRow{"s12_hold_threshold_kept", 12, R"({"hotkeys": {"hold_threshold_ms": 300}})",
                R"({"hotkeys": {"hold_threshold_ms": 300}})"},
        StepRow{"s13_double_tap_forced_off", 13, R"({"hotkeys": {"double_tap_lock": true}})",
                R"({"hotkeys": {"double_tap_lock": false}})"},
        StepRow{"s14_built_in_mic", 14, R"({"audio": {}})", R"({"audio": {"prefer_built_in_mic": true}})"},
        StepRow{"s15_dock_forced_on", 15, R"({"general": {"show_in_dock": false}})",
                R"({"general": {"show_in_dock": true}})"},
        StepRow{"s16_threshold_150_to_120", 16, R"({"hotkeys": {"hold_threshold_ms": 150}})",
                R"({"hotkeys": {"hold_threshold_ms": 120}})"},
        StepRow{"s16_float_150_kept", 16, R"({"hotkeys": {"hold_threshold_ms": 150.0}})",
                R"({"hotkeys": {"hold_threshold_ms": 150.0}})"},
        StepRow{"s16_text_150_kept", 16, R"({"hotkeys": {"hold_threshold_ms": "150"}})",
                R"({"hotkeys": {"hold_threshold_ms": "150"}})"},
        StepRow{"s17_backtrack", 17, R"({"general": {}})", R"({"general": {"backtrack": true}})"},
        StepRow{"s17_backtrack_kept", 17, R"({"general": {"backtrack": false}})", R"({"general": {"backtrack": false}})"},
        StepRow{"s18_code_present_nothing_added", 18,
                R"({"modes": [{"id": "code"}], "transforms": {"items": [{"id": "code"}]}})",
                R"({"modes": [{"id": "code"}], "transforms": {"items": [{"id": "code"}]}})"},
        StepRow{"s18_modes_not_a_list", 18, R"({"modes": {"id": "x"}})", R"({"modes": {"id": "x"}})"},
        StepRow{"s19_onboarding", 19, R"({"general": {}})", R"({"general": {"onboarding_completed": true}})"},
        StepRow{"s20_store_audio_forced_on", 20, R"({"history": {"store_audio": false}})",
                R"({"history": {"store_audio": true}})"},
        StepRow{"s21_models_become_choices", 21,
                R"({"polish": {"provider": "openai"}, "transforms": {"items": [
                    {"model": null}, {}, {"model": "  "}, {"model": "\u3000"}, {"model": "auto"}, {"model": " auto"},
                    {"model": 7}, {"model": {"provider": "p", "model": "m"}}, {"model": "gpt-4o "}, "x"]}})",
                R"({"polish": {"provider": "openai"}, "transforms": {"items": [
                    {"model": "auto"}, {"model": "auto"}, {"model": "auto"}, {"model": "auto"}, {"model": "auto"},
                    {"model": {"provider": "openai", "model": " auto"}}, {"model": 7},
                    {"model": {"provider": "p", "model": "m"}}, {"model": {"provider": "openai", "model": "gpt-4o "}},
                    "x"]}})"},
        StepRow{"s21_no_polish_empty_provider", 21, R"({"transforms": {"items": [{"model": "gemma"}]}})",
                R"({"transforms": {"items": [{"model": {"provider": "", "model": "gemma"}}]}})"},
        StepRow{"s22_fallback_prompt_becomes_auto_apply", 22,
                R"({"modes": [{"match": {"type": "bundle_id"}, "polish_prompt_id": "x"},
                              {"match": {"type": "fallback"}, "polish_prompt_id": "casual"}],
                    "transforms": {"auto_apply": "clean"}})",
                R"({"modes": [{"match": {"type": "bundle_id"}, "polish_prompt_id": "x"},
                              {"match": {"type": "fallback"}, "polish_prompt_id": "casual"}],
                    "transforms": {"auto_apply": "casual", "also_apply": []}})"},
        StepRow{"s22_fallback_clean_leaves_auto_apply", 22,
                R"({"modes": [{"match": {"type": "fallback"}, "polish_prompt_id": "clean"}],
                    "transforms": {"auto_apply": "bullets", "also_apply": ["x"]}})",
                R"({"modes": [{"match": {"type": "fallback"}, "polish_prompt_id": "clean"}],
                    "transforms": {"auto_apply": "bullets", "also_apply": ["x"]}})"},
        StepRow{"s22_fallback_empty_leaves_auto_apply", 22,
                R"({"modes": [{"match": {"type": "fallback"}, "polish_prompt_id": ""}], "transforms": {}})",
                R"({"modes": [{"match": {"type": "fallback"}, "polish_prompt_id": ""}], "transforms": {"also_apply": []}})"},
        StepRow{"s22_only_first_fallback_counts", 22,
                R"({"modes": [{"match": {"type": "fallback"}, "polish_prompt_id": 5},
                              {"match": {"type": "fallback"}, "polish_prompt_id": "bullets"}], "transforms": {}})",
                R"({"modes": [{"match": {"type": "fallback"}, "polish_prompt_id": 5},
                              {"match": {"type": "fallback"}, "polish_prompt_id": "bullets"}],
                    "transforms": {"also_apply": []}})"},
        StepRow{"s23_rules_first", 23, R"({"polish": {}})", R"({"polish": {"rules_first": true}})"},
        StepRow{"s24_spoken_send", 24, R"({"injection": {}})", R"({"injection": {"spoken_send": false}})"},
        StepRow{"s25_gmail_account_removed", 25, R"({"notetaker": {"gmail_account": "me@example.com", "enabled": true}})",
                R"({"notetaker": {"enabled": true}})"},
        StepRow{"s26_learn_from_edits", 26, R"({"dictionary": {}})", R"({"dictionary": {"learn_from_edits": true}})"},
        StepRow{"s27_free_combination_given", 27, R"({"hotkeys": {"cancel": "Escape"}})",
                R"({"hotkeys": {"cancel": "Escape", "translate_selection": "Opt+Shift+L"}})"},
        StepRow{"s27_transform_in_lower_case_takes_it", 27,
                R"({"hotkeys": {}, "transforms": {"items": [{"hotkey": "opt+shift+l"}]}})",
                R"({"hotkeys": {"translate_selection": ""}, "transforms": {"items": [{"hotkey": "opt+shift+l"}]}})"},
        StepRow{"s27_binding_alias_takes_it", 27, R"({"hotkeys": {"primary": {"combo": "Alt+Shift+L"}}})",
                R"({"hotkeys": {"primary": {"combo": "Alt+Shift+L"}, "translate_selection": ""}})"},
        StepRow{"s27_snippet_reordered_takes_it", 27,
                R"({"hotkeys": {}, "snippets": {"items": [{"hotkey": "L+Option+Shift"}]}})",
                R"({"hotkeys": {"translate_selection": ""}, "snippets": {"items": [{"hotkey": "L+Option+Shift"}]}})"},
        StepRow{"s27_one_sided_or_unparsable_do_not", 27,
                R"({"hotkeys": {"a": "lopt+shift+l", "b": "Opt+Shift+L+Q", "c": 5}})",
                R"({"hotkeys": {"a": "lopt+shift+l", "b": "Opt+Shift+L+Q", "c": 5, "translate_selection": "Opt+Shift+L"}})"},
        StepRow{"s27_present_null_kept", 27, R"({"hotkeys": {"translate_selection": null}})",
                R"({"hotkeys": {"translate_selection": null}})"},
        StepRow{"s28_creates_sync", 28, "{}", R"({"sync": {"enabled": false, "enabled_at": null, "family": "macos"}})"},
        StepRow{"s28_keeps_present", 28, R"({"sync": {"enabled": true, "family": "x"}})",
                R"({"sync": {"enabled": true, "enabled_at": null, "family": "x"}})"},
        StepRow{"s29_whisper_language_pinned", 29,
                R"({"stt": {"active_provider": "local.whisper", "language": "en", "languages": []}})",
                R"({"stt": {"active_provider": "local.auto", "language": "en", "languages": ["en"],
                            "auto_detect": false, "routing_offer": true}})"},
        StepRow{"s29_whisper_languages_kept", 29,
                R"({"stt": {"active_provider": "local.whisper", "language": "en", "languages": ["de"]}})",
                R"({"stt": {"active_provider": "local.auto", "language": "en", "languages": ["de"], "routing_offer": true}})"},
        StepRow{"s29_whisper_empty_language", 29, R"({"stt": {"active_provider": "local.whisper", "language": ""}})",
                R"({"stt": {"active_provider": "local.auto", "language": "", "routing_offer": true}})"},
        StepRow{"s29_parakeet_offer_only", 29, R"({"stt": {"active_provider": "local.parakeet"}})",
                R"({"stt": {"active_provider": "local.parakeet", "routing_offer": true}})"},
        StepRow{"s29_cloud_untouched", 29, R"({"stt": {"active_provider": "cloud.groq", "language": "en"}})",
                R"({"stt": {"active_provider": "cloud.groq", "language": "en"}})"},
        StepRow{"s30_offered_for_hosted_provider", 30, R"({"polish": {"provider": "vorbellix.api"}})",
                R"({"polish": {"provider": "vorbellix.api", "vorbellix_offered": true}})"},
        StepRow{"s30_not_offered_otherwise", 30, R"({"polish": {"provider": "local.llama"}})",
                R"({"polish": {"provider": "local.llama", "vorbellix_offered": false}})"},
        StepRow{"s30_present_kept", 30, R"({"polish": {"provider": "vorbellix.api", "vorbellix_offered": false}})",
                R"({"polish": {"provider": "vorbellix.api", "vorbellix_offered": false}})"}),
    [](const auto& info) { return std::string(info.param.name); });

// The tests pick steps by index, and the hook expectations count versions from zero, so an entry's
// position and its `from` must agree. A step put in the wrong place shows up here before its
// effects are puzzled over elsewhere.
TEST(MigrateSteps, TableHoldsOneStepPerVersionInOrder) {
  for (std::uint32_t k = 0; k < MIGRATION_STEPS.size(); ++k) EXPECT_EQ(MIGRATION_STEPS[k].from, k);
}

// Covers the one part of step 3 that its table rows avoid by supplying "items": with no list
// present, the step writes all the built-in transforms.
TEST(MigrateSteps, Step3InsertsTheBuiltInTransformsInOrder) {
  Json root = doc("{}");
  MIGRATION_STEPS[3].run(root);
  const Json& items = root["transforms"]["items"];
  // Stops the test on a wrong count, because the loop below indexes the list by the table's size.
  ASSERT_EQ(items.size(), std::size(kBuiltins));
  for (std::size_t i = 0; i < std::size(kBuiltins); ++i) expect_builtin(items[i], kBuiltins[i]);
  // expect_builtin compares only the length of an instruction, so the opening words of the first
  // one are checked here in addition.
  EXPECT_TRUE(items[0]["system"].get<std::string>().starts_with(
      "Punctuate and capitalize the transcript like a careful typist, not an editor:"));
}

// The two insertions go to opposite ends: the mode to the front, ahead of "default" and "mail",
// and the transform behind the existing items.
TEST(MigrateSteps, Step18PutsTheCodeModeFirstAndAppendsTheCodeTransform) {
  // Neither list has an entry with the id "code", which is what makes the step insert. The bare 3
  // checks that the search gets past an item that is not an object and that the item is kept: the
  // list ends as clean, 3, code, so the new transform is at index 2.
  Json root = doc(R"({"modes": [{"id": "default"}, {"id": "mail"}],
                      "transforms": {"items": [{"id": "clean"}, 3]}})");
  MIGRATION_STEPS[18].run(root);
  ASSERT_EQ(root["modes"].size(), 3u);
  expect_same(root["modes"][0], doc(kCodeMode));
  expect_same(root["modes"][1], doc(R"({"id": "default"})"));
  expect_same(root["modes"][2], doc(R"({"id": "mail"})"));
  ASSERT_EQ(root["transforms"]["items"].size(), 3u);
  expect_builtin(root["transforms"]["items"][2], kBuiltins[3]);

  // An empty list still receives the mode. That differs from a document without "modes", where no
  // list is created, as the run on an empty object shows.
  Json empty = doc(R"({"modes": []})");
  MIGRATION_STEPS[18].run(empty);
  ASSERT_EQ(empty["modes"].size(), 1u);
  expect_same(empty["modes"][0], doc(kCodeMode));
}

// --- whole runs --------------------------------------------------------------------------------

TEST(MigrateRun, EmptyObjectGainsExactlyTheCreatedSections) {
  // Steps that need a section such as hotkeys, general, stt or modes find none here and add none.
  // What remains are the sections that steps 0, 3, 4, 5 and 28 create, with privacy_mode added by
  // step 2 and also_apply by step 22.
  Json out = migrated("{}");
  const Json items = out["transforms"]["items"];
  // Must be fatal: the loop runs to items.size() and would read past kBuiltins if the list were
  // longer.
  ASSERT_EQ(items.size(), 9u);
  for (std::size_t i = 0; i < items.size(); ++i) expect_builtin(items[i], kBuiltins[i]);
  // The items are checked by now. Taking them out lets the rest be compared as a single text
  // without repeating the long instructions.
  out["transforms"].erase("items");
  expect_same(out, doc(R"({
    "privacy": {"telemetry": false, "redact_history_in_logs": true, "privacy_mode": false},
    "transforms": {"auto_apply": "clean", "writing_samples": "", "also_apply": []},
    "snippets": {"enabled": true, "items": []},
    "scratchpad": {"geometry": {"x": 320.0, "y": 220.0, "width": 492.0, "height": 412.0}, "last_note_id": null},
    "sync": {"enabled": false, "enabled_at": null, "family": "macos"},
    "schema_version": 31
  })"));
  // The text comparison can't see this, since a signed and an unsigned 31 are written alike.
  EXPECT_TRUE(out["schema_version"].is_number_unsigned());
}

// Takes a document through the entire table and relies on steps feeding each other. The parakeet
// provider becomes local.whisper in step 1, and only because of that does step 29 turn it into
// local.auto and pin "languages" to ["de"], with auto_detect false. Likewise step 12 adds a hold
// threshold of 150, which step 16 lowers to 120.
TEST(MigrateRun, VersionZeroFileComesUpToDate) {
  Json out = migrated(R"({
    "schema_version": 0,
    "general": {"launch_at_login": true, "show_in_menu_bar": true, "show_in_dock": false, "check_for_updates": true,
                "sounds": {"start": true, "stop": true, "error": true, "volume": 0.4, "theme": "hush"}},
    "hotkeys": {"primary": {"combo": "Alt+Space", "behavior": "push_to_talk"},
                "secondary": {"combo": "Alt+Shift+L", "behavior": "toggle"},
                "cancel": "Escape", "repolish_last": "Option+Shift+P"},
    "audio": {"input_device": null, "vad_enabled": true},
    "stt": {"active_provider": "local.parakeet", "active_model": "parakeet-tdt-0.6b-v3", "language": "de"},
    "polish": {"enabled": true, "provider": "ollama", "model": "library/llama3:8b"},
    "injection": {"strategy": "clipboard"},
    "modes": [{"id": "terminal", "name": "Terminal", "match": {"type": "bundle_id", "values": ["com.apple.Terminal"]},
               "polish_prompt_id": "technical", "language": "en"},
              {"id": "default", "name": "Default", "match": {"type": "fallback"}, "polish_prompt_id": "casual"}],
    "dictionary": {"terms": []},
    "history": {"enabled": true, "retention_days": 90}
  })");
  const Json items = out["transforms"]["items"];
  // Still nine, not ten: step 3 has already inserted the "code" transform, so step 18 finds its id
  // and appends nothing.
  ASSERT_EQ(items.size(), 9u);
  for (std::size_t i = 0; i < items.size(); ++i) expect_builtin(items[i], kBuiltins[i]);
  out["transforms"].erase("items");
  // Step 18 put the code mode in front of the two modes from the input. It is checked and removed
  // so that the remaining modes can be written out below in their original order.
  expect_same(out["modes"][0], doc(kCodeMode));
  out["modes"].erase(0);
  // Three values here depend on the input's other entries. translate_selection is empty because
  // the secondary shortcut "Alt+Shift+L" is the same combination as step 27's "Opt+Shift+L" once
  // names are matched. auto_apply is "casual" because step 22 takes the fallback mode's prompt
  // over the "clean" that step 3 wrote. The model is replaced in step 10 because, with the ollama
  // provider, "library/llama3:8b" contains a slash. The aliases in the existing shortcuts stay as
  // the user wrote them.
  expect_same(out, doc(R"({
    "schema_version": 31,
    "general": {"launch_at_login": true, "show_in_menu_bar": true, "show_in_dock": true, "check_for_updates": true,
                "sounds": {"start": true, "stop": true, "error": true, "volume": 0.4, "theme": "hush"},
                "backtrack": true, "onboarding_completed": true},
    "hotkeys": {"primary": {"combo": "Alt+Space", "behavior": "push_to_talk"},
                "secondary": {"combo": "Alt+Shift+L", "behavior": "toggle"},
                "cancel": "Escape", "repolish_last": "Option+Shift+P", "scratchpad": "Opt+S",
                "paste_last": "Cmd+Ctrl+V", "undo_edit": "Opt+Shift+Z", "command_mode": "Opt+Shift+Space",
                "hold_threshold_ms": 120, "double_tap_lock": false, "translate_selection": ""},
    "audio": {"input_device": null, "vad_enabled": true, "prefer_built_in_mic": true},
    "stt": {"active_provider": "local.auto", "active_model": "whisper-large-v3-turbo", "language": "de",
            "translate_to_english": false, "languages": ["de"], "auto_detect": false, "routing_offer": true},
    "polish": {"enabled": true, "provider": "ollama", "model": "qwen2.5:7b", "rules_first": true,
               "vorbellix_offered": false},
    "injection": {"strategy": "clipboard", "spoken_send": false},
    "modes": [{"id": "terminal", "name": "Terminal", "match": {"type": "bundle_id", "values": ["com.apple.Terminal"]},
               "polish_prompt_id": "technical", "language": null},
              {"id": "default", "name": "Default", "match": {"type": "fallback"}, "polish_prompt_id": "casual"}],
    "dictionary": {"terms": [], "learn_from_edits": true},
    "history": {"enabled": true, "retention_days": 90, "store_audio": true},
    "privacy": {"telemetry": false, "redact_history_in_logs": true, "privacy_mode": false},
    "transforms": {"auto_apply": "casual", "writing_samples": "", "also_apply": []},
    "snippets": {"enabled": true, "items": []},
    "scratchpad": {"geometry": {"x": 320.0, "y": 220.0, "width": 492.0, "height": 412.0}, "last_note_id": null},
    "sync": {"enabled": false, "enabled_at": null, "family": "macos"}
  })"));
}

// Starts at step 17, so values that earlier steps would change must survive: double_tap_lock stays
// true (step 13) and the threshold stays 150 (step 16). Sections from earlier steps, such as
// privacy and snippets, must not appear either. The unknown custom_root has to come through
// untouched, including the kinds of its numbers.
TEST(MigrateRun, VersionSeventeenFileRunsOnlyTheLaterSteps) {
  Json out = migrated(R"({
    "schema_version": 17,
    "general": {"launch_at_login": true, "show_in_dock": true},
    "hotkeys": {"primary": {"combo": "Alt+Space", "behavior": "push_to_talk"}, "cancel": "Escape",
                "double_tap_lock": true, "hold_threshold_ms": 150},
    "stt": {"active_provider": "cloud.groq", "language": null},
    "polish": {"enabled": true, "provider": "openai", "model": "gpt-4o-mini"},
    "modes": [{"id": "code", "name": "Code"},
              {"id": "default", "name": "Default", "match": {"type": "fallback"}, "polish_prompt_id": "clean"}],
    "transforms": {"items": [{"id": "clean", "name": "Clean up", "description": "d", "system": "s", "model": ""},
                             {"id": "mine", "name": "Mine", "description": "", "system": "x", "model": "gpt-4o",
                              "hotkey": "opt+shift+l"}],
                   "auto_apply": "clean", "writing_samples": ""},
    "history": {"enabled": true, "retention_days": 30, "store_audio": false},
    "notetaker": {"enabled": true, "gmail_account": "me@example.com"},
    "injection": {},
    "dictionary": {"terms": []},
    "custom_root": {"kept": [1, 2.5, -3]}
  })");
  // Two items from the input plus one from step 18. The mode with the id "code" does not count as
  // the transform: each list is searched for itself, so here only the transform is added.
  ASSERT_EQ(out["transforms"]["items"].size(), 3u);
  expect_builtin(out["transforms"]["items"][2], kBuiltins[3]);
  // Leaves the two original items for the comparison. Their models show both outcomes of step 21:
  // the blank one becomes "auto", and "gpt-4o" becomes an object that takes its provider,
  // "openai", from the polish section. The "opt+shift+l" on the second item is what makes step 27
  // write an empty translate_selection; letter case does not matter there.
  out["transforms"]["items"].erase(2);
  expect_same(out, doc(R"({
    "schema_version": 31,
    "general": {"launch_at_login": true, "show_in_dock": true, "backtrack": true, "onboarding_completed": true},
    "hotkeys": {"primary": {"combo": "Alt+Space", "behavior": "push_to_talk"}, "cancel": "Escape",
                "double_tap_lock": true, "hold_threshold_ms": 150, "translate_selection": ""},
    "stt": {"active_provider": "cloud.groq", "language": null},
    "polish": {"enabled": true, "provider": "openai", "model": "gpt-4o-mini", "rules_first": true,
               "vorbellix_offered": false},
    "modes": [{"id": "code", "name": "Code"},
              {"id": "default", "name": "Default", "match": {"type": "fallback"}, "polish_prompt_id": "clean"}],
    "transforms": {"items": [{"id": "clean", "name": "Clean up", "description": "d", "system": "s", "model": "auto"},
                             {"id": "mine", "name": "Mine", "description": "", "system": "x",
                              "model": {"provider": "openai", "model": "gpt-4o"}, "hotkey": "opt+shift+l"}],
                   "auto_apply": "clean", "writing_samples": "", "also_apply": []},
    "history": {"enabled": true, "retention_days": 30, "store_audio": true},
    "notetaker": {"enabled": true},
    "injection": {"spoken_send": false},
    "dictionary": {"terms": [], "learn_from_edits": true},
    "sync": {"enabled": false, "enabled_at": null, "family": "macos"},
    "custom_root": {"kept": [1, 2.5, -3]}
  })"));
}

// Nearly every value is bait for an earlier step: the hidden dock icon for 15, the double tap for
// 13, the threshold for 16, the whisper provider for 29, store_audio for 20 and the missing
// privacy_mode for 2. If the run started too early, at least one of them would change.
TEST(MigrateRun, VersionThirtyFileGetsOnlyTheLastStep) {
  const std::string v30 = R"({
    "schema_version": 30,
    "general": {"show_in_dock": false},
    "hotkeys": {"double_tap_lock": true, "hold_threshold_ms": 150},
    "stt": {"active_provider": "local.whisper", "language": "en", "languages": []},
    "polish": {"enabled": true, "provider": "vorbellix.api", "model": "fast"},
    "history": {"store_audio": false},
    "privacy": {"telemetry": true}
  })";
  Json out = migrated(v30);
  // Built from the input itself, so the two assignments below are the complete list of permitted
  // differences.
  Json expected = doc(v30);
  expected["schema_version"] = 31u;
  // True because the provider is "vorbellix.api"; for another provider step 30 writes false.
  expected["polish"]["vorbellix_offered"] = true;
  expect_same(out, expected);
}

// A current document must not be normalized in passing: the double tap that step 13 would switch
// off stays on, no section is created, and 2.5 keeps its form.
TEST(MigrateRun, CurrentVersionComesBackUnchanged) {
  const std::string v31 = R"({"schema_version": 31, "hotkeys": {"double_tap_lock": true}, "x": [1, 2.5]})";
  expect_same(migrated(v31), doc(v31));
}

// --- which steps run ---------------------------------------------------------------------------

TEST(MigrateHook, VersionZeroRunsEveryStepOnceInOrder) {
  // Comparing whole lists catches a skipped, repeated or misplaced step, and also a table whose
  // length does not match CURRENT_SCHEMA_VERSION.
  EXPECT_EQ(steps_run(doc(R"({"schema_version": 0})")), steps_from(0));
}

TEST(MigrateHook, CurrentVersionRunsNone) { EXPECT_TRUE(steps_run(doc(R"({"schema_version": 31})")).empty()); }

// A stored version of k means that steps 0 to k - 1 are already done. Version 27 therefore runs
// 27, 28, 29 and 30, and version 30 runs just the last one.
TEST(MigrateHook, MiddleVersionsStartAtTheirOwnStep) {
  EXPECT_EQ(steps_run(doc(R"({"schema_version": 1})")), steps_from(1));
  EXPECT_EQ(steps_run(doc(R"({"schema_version": 27})")), steps_from(27));
  EXPECT_EQ(steps_run(doc(R"({"schema_version": 30})")), steps_from(30));
}

// The version's storage kind must not decide the outcome. A check for unsigned numbers alone would
// treat this 29 as unusable and run all 31 steps instead of two.
TEST(MigrateHook, NonNegativeSignedIntegerCountsAsItsVersion) {
  Json v = Json::object();
  v["schema_version"] = std::int64_t{29};  // a value built in code, not parsed
  EXPECT_EQ(steps_run(v), steps_from(29));
}

// A "schema_version" that can't be used as a version, for which migrate() starts from step 0
// instead of refusing.
struct OddRow {
  const char* name;
  std::string version;  // JSON text of "schema_version", or empty for none
};
void PrintTo(const OddRow& row, std::ostream* os) { *os << row.name; }

class OddVersion : public ::testing::TestWithParam<OddRow> {};

// Checks the starting point through the hook and then again through the document, so that a step
// reported but not applied would be noticed.
TEST_P(OddVersion, RunsEveryStep) {
  // Brings its own trailing comma, so that leaving the field out still gives valid JSON. The row
  // "null" yields a field holding null, while the empty row yields no field at all.
  const std::string version = GetParam().version.empty() ? "" : R"("schema_version": )" + GetParam().version + ",";
  // All three values are the opposite of what steps 13, 15 and 20 force, so each one must have
  // flipped by the end.
  const Json input = doc("{" + version + R"("hotkeys": {"double_tap_lock": true}, "general": {"show_in_dock": false},
                               "history": {"store_audio": false}})");
  EXPECT_EQ(steps_run(input), steps_from(0));
  Json out = *migrate(input);
  // Whatever stood there is replaced by the integer. As this compares text, a leftover 31.0 or
  // "31" would fail.
  expect_same(out["schema_version"], Json(31u));
  EXPECT_EQ(out["hotkeys"]["double_tap_lock"], false);
  EXPECT_EQ(out["general"]["show_in_dock"], true);
  EXPECT_EQ(out["history"]["store_audio"], true);
}

// Several rows look like a valid version but are of the wrong kind: "31" is text, 31.0 and 3e1 are
// floats, and [31] is a list. The last row is 2^64, one more than an unsigned 64-bit integer can
// hold, so it is not an integer version either. The largest value that does fit is handled
// differently: it is refused as too new, as the refusal rows show.
INSTANTIATE_TEST_SUITE_P(Migrate, OddVersion,
                         ::testing::Values(OddRow{"absent", ""}, OddRow{"null", "null"}, OddRow{"boolean", "true"},
                                           OddRow{"text_seven", R"("7")"}, OddRow{"text_thirty_one", R"("31")"},
                                           OddRow{"list", "[31]"}, OddRow{"object", R"({"v": 31})"},
                                           OddRow{"negative", "-3"}, OddRow{"float_five", "5.0"},
                                           OddRow{"float_thirty_one", "31.0"}, OddRow{"exponent", "3e1"},
                                           OddRow{"beyond_64_bits", "18446744073709551616"}),
                         [](const auto& info) { return std::string(info.param.name); });

// --- refusals ----------------------------------------------------------------------------------

struct RefuseRow {
  const char* name;
  std::string document;
  MigrateError::Kind kind;
  std::string message;
};
void PrintTo(const RefuseRow& row, std::ostream* os) { *os << row.name; }

class Refuses : public ::testing::TestWithParam<RefuseRow> {};

// Counts hook calls to show that the refusal comes before the first step, not after part of the
// table has run.
TEST_P(Refuses, BeforeAnyStep) {
  const auto& row = GetParam();
  int steps = 0;
  auto r = migrate(doc(row.document), [&steps](std::uint32_t) { ++steps; });
  // Fatal, because the error is read on the next lines and exists only for a failed result.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, row.kind);
  EXPECT_EQ(r.error().message(), row.message);
  EXPECT_EQ(steps, 0);
}

// Version 32 is the smallest one refused, and 31 the largest accepted. The row with the largest
// unsigned 64-bit value requires the found version to be kept and printed at full width; a
// narrower type would cut it down and could make it look acceptable. The root rows expect the same
// message for a list, a text, a null and a number.
INSTANTIATE_TEST_SUITE_P(
    Migrate, Refuses,
    ::testing::Values(
        RefuseRow{"root_list", "[1, 2]", MigrateError::Kind::NotObject,
                  "settings root must be a JSON object, found root"},
        RefuseRow{"root_text", R"("settings")", MigrateError::Kind::NotObject,
                  "settings root must be a JSON object, found root"},
        RefuseRow{"root_null", "null", MigrateError::Kind::NotObject, "settings root must be a JSON object, found root"},
        RefuseRow{"root_number", "31", MigrateError::Kind::NotObject,
                  "settings root must be a JSON object, found root"},
        RefuseRow{"version_32", R"({"schema_version": 32})", MigrateError::Kind::TooNew,
                  "settings are from schema version 32, newer than this build understands (31)"},
        RefuseRow{"version_40", R"({"schema_version": 40, "general": {}})", MigrateError::Kind::TooNew,
                  "settings are from schema version 40, newer than this build understands (31)"},
        RefuseRow{"version_u64_max", R"({"schema_version": 18446744073709551615})", MigrateError::Kind::TooNew,
                  "settings are from schema version 18446744073709551615, newer than this build understands (31)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Callers can read the two versions as numbers without parsing the message. Comparing with
// too_new(40) also requires that factory to fill in the supported version by itself.
TEST(MigrateError, CarriesFoundAndSupportedVersions) {
  auto r = migrate(doc(R"({"schema_version": 40})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), MigrateError::too_new(40));
  EXPECT_EQ(r.error().version, 40u);
  EXPECT_EQ(r.error().supported, 31u);
}

}  // namespace
}  // namespace vorbellix::settings::migrate
