/*
 * Checks the JSON report that routing_plan builds from the settings, the installed models and a
 * few machine facts. For each language it names the engine in use, the best one and the
 * alternatives; beside these routes stand the bundle to download, the model list and the disk
 * space. Memory size and free space are passed in through inputs(), so the results do not depend
 * on the machine running the tests. The installed models come from the fixture and have to be in
 * place before the plan is built.
 */
#include "stt/routing_plan.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "installed_models.hpp"

namespace vorbellix::stt {
namespace {

using core::json::OrderedJson;
using RoutingPlanTest = testing::InstalledModels;
constexpr std::uint64_t GiB = 1ull << 30;

// The default of 32 GiB counts as a roomy machine; cases about low memory pass their own figure.
RoutingPlanInputs inputs(std::vector<std::string> languages, std::uint64_t memory = 32 * GiB) {
  RoutingPlanInputs in;
  in.languages = std::move(languages);
  in.memory_bytes = memory;
  in.free_space = [](const std::filesystem::path&) -> std::expected<std::uint64_t, std::error_code> {
    return 1234567;
  };
  return in;
}

// The lookup is dereferenced unchecked, so the id has to be in the catalog. The size is the
// catalog's, whether or not the model is installed.
std::uint64_t size_of(std::string_view id) { return models::registry::find_model(id)->size_bytes(); }

// Builds the object expected wherever the plan describes an engine. The JSON type is an ordered
// one, so keep the keys in this sequence.
OrderedJson info(const char* engine, const char* id, bool installed) {
  OrderedJson j = OrderedJson::object();
  j["engine"] = engine;
  j["model_id"] = id;
  j["model_name"] = std::string(models::registry::find_model(id)->name);
  j["installed"] = installed;
  j["size_bytes"] = size_of(id);
  return j;
}

const OrderedJson& route_of(const OrderedJson& plan, std::string_view language) {
  for (const auto& r : plan["routes"])
    if (r["language"] == language) return r;
  // Static, so that the returned reference stays valid when no route matches. In the other case
  // the reference points into plan, which therefore has to outlive it.
  static const OrderedJson none;
  return none;
}

TEST_F(RoutingPlanTest, NothingInstalledShowsDefaultModelsAndTheBundle) {
  const OrderedJson plan = routing_plan(settings::Settings{}, inputs({"en", "de", "ja", "sv"}));
  EXPECT_EQ(plan["set"], OrderedJson::parse(R"(["en","de","ja","sv"])"));
  const auto& en = route_of(plan, "en");
  EXPECT_TRUE(en["engine"].is_null()) << "nothing installed fits";
  EXPECT_EQ(en["best"], info("qwen-q8", "qwen3-asr-1.7b", false));
  EXPECT_EQ(en["automatic"], info("qwen-q8", "qwen3-asr-1.7b", false));
  EXPECT_TRUE(en["chosen"].is_null());
  EXPECT_TRUE(en["gave_way"].is_null());
  // The compact Qwen does not suit a roomy machine and serves nothing installed.
  EXPECT_EQ(en["choices"], (OrderedJson{info("qwen-q8", "qwen3-asr-1.7b", false),
                                        info("ultra", "parakeet-ultra", false),
                                        info("whisper", "whisper-large-v3-turbo", false)}));
  // Pins the order of the keys as well as their names.
  std::vector<std::string> keys;
  for (const auto& [key, value] : en.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"language", "engine", "best", "chosen", "automatic", "choices", "gave_way"}));

  struct BundleRow {
    const char* id;
    std::vector<std::string> languages;
  };
  // The language classifier comes first and lists no languages. Each following model lists those
  // of the requested set that it would serve, so ja and sv share one Whisper download.
  const std::vector<BundleRow> bundle = {
      {"lang-id-voxlingua107-ecapa", {}}, {"qwen3-asr-1.7b", {"en"}}, {"parakeet-ultra", {"de"}},
      {"whisper-large-v3-turbo", {"ja", "sv"}}};
  ASSERT_EQ(plan["bundle"].size(), bundle.size());
  for (std::size_t i = 0; i < bundle.size(); ++i) {
    const auto& row = plan["bundle"][i];
    EXPECT_EQ(row["model_id"], bundle[i].id);
    EXPECT_EQ(row["languages"].get<std::vector<std::string>>(), bundle[i].languages) << bundle[i].id;
    // With nothing on disk, what remains to be fetched is the full size.
    EXPECT_EQ(row["remaining_bytes"], size_of(bundle[i].id)) << bundle[i].id;
    EXPECT_EQ(row["size_bytes"], size_of(bundle[i].id)) << bundle[i].id;
    EXPECT_EQ(row["downloaded"], false) << bundle[i].id;
  }

  ASSERT_EQ(plan["models"].size(), 4u);
  const std::vector<std::pair<const char*, bool>> models = {
      {"qwen3-asr-1.7b", false}, {"qwen3-asr-1.7b-q5", false}, {"parakeet-ultra", false}, {"whisper-large-v3-turbo", true}};
  for (std::size_t i = 0; i < models.size(); ++i) {
    EXPECT_EQ(plan["models"][i]["model_id"], models[i].first);
    EXPECT_EQ(plan["models"][i]["serves_others"], models[i].second);
    EXPECT_TRUE(plan["models"][i]["used_for"].empty());
  }
  // The four lists together name sixteen languages, each of them once: five for Qwen, none for its
  // compact form, eight for Parakeet and three for Whisper. A language outside them, such as sv,
  // goes to the model marked serves_others.
  EXPECT_EQ(plan["models"][0]["serves"], OrderedJson::parse(R"(["en","ko","ar","zh","hi"])"));
  EXPECT_EQ(plan["models"][1]["serves"], OrderedJson::array());
  EXPECT_EQ(plan["models"][2]["serves"], OrderedJson::parse(R"(["es","de","fr","it","pt","pl","nl","uk"])"));
  EXPECT_EQ(plan["models"][3]["serves"], OrderedJson::parse(R"(["ja","tr","ru"])"));
  EXPECT_EQ(plan["low_memory"], false);
  EXPECT_EQ(plan["free_bytes"], 1234567);
  // 512 MiB, that is 512 × 1024 × 1024 bytes.
  EXPECT_EQ(plan["margin_bytes"], 536870912);
}

TEST_F(RoutingPlanTest, ASmallMachineWithALargeTextModel) {
  install("gemma-4-e4b-it");
  install("whisper-small");
  install("parakeet-ultra");
  install("qwen3-asr-1.7b-q5");
  struct Row {
    const char* name;
    std::map<std::string, std::string> overrides;
    OrderedJson best;
    OrderedJson engine;
    OrderedJson chosen;
    OrderedJson gave_way;
  };
  // What the report says when Qwen yields to the text model: the engine that was passed over and
  // the text model's size in megabytes.
  OrderedJson gave = OrderedJson::object();
  gave["engine"] = info("qwen-q5", "qwen3-asr-1.7b-q5", true);
  gave["text_model_mb"] = 6500;
  const std::vector<Row> rows = {
      {"qwen gives way to the next candidate", {}, info("ultra", "parakeet-ultra", true),
       info("ultra", "parakeet-ultra", true), nullptr, gave},
      {"a qwen pin keeps qwen", {{"en", "qwen-q5"}}, info("qwen-q5", "qwen3-asr-1.7b-q5", true),
       info("qwen-q5", "qwen3-asr-1.7b-q5", true), "qwen-q5", nullptr},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.stt.engine_overrides = row.overrides;
    const OrderedJson plan = routing_plan(s, inputs({"en"}, 8 * GiB));
    const auto& en = route_of(plan, "en");
    EXPECT_EQ(en["best"], row.best) << row.name;
    // Stays ultra in both rows, because it tells what would run without the pin.
    EXPECT_EQ(en["automatic"], info("ultra", "parakeet-ultra", true)) << row.name;
    EXPECT_EQ(en["engine"], row.engine) << row.name;
    EXPECT_EQ(en["chosen"], row.chosen) << row.name;
    EXPECT_EQ(en["gave_way"], row.gave_way) << row.name;
    // Having given way does not remove Qwen from the choices; it still leads them, so the user can
    // pin it.
    EXPECT_EQ(en["choices"][0], info("qwen-q5", "qwen3-asr-1.7b-q5", true)) << row.name;
    EXPECT_EQ(plan["low_memory"], true) << row.name;
    // The Whisper entry shows the installed whisper-small in place of the default
    // whisper-large-v3-turbo.
    EXPECT_EQ(plan["models"][3]["model_id"], "whisper-small") << row.name;
  }
}

TEST_F(RoutingPlanTest, InstalledModelsAreUsedAndCounted) {
  install("whisper-small");
  install("parakeet-ultra");
  settings::Settings s;
  s.stt.languages = {"de", "ja"};
  s.polish.enabled = false;
  RoutingPlanInputs in = inputs({});
  // inputs({}) leaves an empty list, which is still a list. Only an absent one makes the plan fall
  // back to the languages in the settings.
  in.languages.reset();
  // A failed query has to show as null in free_bytes, not as 0, which would read as a full disk.
  in.free_space = [](const std::filesystem::path&) -> std::expected<std::uint64_t, std::error_code> {
    return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  };
  const OrderedJson plan = routing_plan(s, in);
  EXPECT_EQ(plan["set"], OrderedJson::parse(R"(["de","ja"])")) << "the pinned languages stand in";
  EXPECT_EQ(route_of(plan, "de")["engine"], info("ultra", "parakeet-ultra", true));
  EXPECT_EQ(route_of(plan, "ja")["engine"], info("whisper", "whisper-small", true));
  EXPECT_EQ(plan["models"][2]["used_for"], OrderedJson::parse(R"(["de"])"));
  EXPECT_EQ(plan["models"][3]["used_for"], OrderedJson::parse(R"(["ja"])"));
  const auto& bundle = plan["bundle"];
  // The classifier and one model for each language; both speech models are installed, so the
  // bundle names them and not the defaults.
  ASSERT_EQ(bundle.size(), 3u);
  EXPECT_EQ(bundle[1]["model_id"], "parakeet-ultra");
  EXPECT_EQ(bundle[1]["remaining_bytes"], 0) << "present files count as fetched";
  EXPECT_EQ(bundle[1]["downloaded"], true);
  EXPECT_EQ(bundle[2]["model_id"], "whisper-small");
  EXPECT_TRUE(plan["free_bytes"].is_null());
}

TEST_F(RoutingPlanTest, AnUnservedWhisperkitPinLeavesTheLanguageOut) {
  settings::Settings s;
  s.stt.engine_overrides = {{"de", "whisperkit-turbo"}};
  const OrderedJson plan = routing_plan(s, inputs({"de", "en"}));
  // Two languages were asked for, but the engine pinned for de cannot serve it here, so it gets no
  // route at all and no other engine takes its place.
  ASSERT_EQ(plan["routes"].size(), 1u);
  EXPECT_EQ(plan["routes"][0]["language"], "en");
  // Nor may the bundle propose a download meant for de alone.
  for (const auto& row : plan["bundle"]) EXPECT_NE(row["languages"], OrderedJson::parse(R"(["de"])"));
}

}  // namespace
}  // namespace vorbellix::stt
