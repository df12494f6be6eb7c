#include "llm/catalog.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/log.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::llm::catalog {
namespace {

const std::string kOneModel =
    R"({"id":"m","display_name":"M","context_length":null,"prompt_price_per_m":null,"completion_price_per_m":null,"supports_streaming":true})";

std::string cached_text(std::uint64_t fetched_at, std::optional<std::string> version, std::string models = "[" + kOneModel + "]") {
  std::string v = version ? R"(,"version":")" + *version + "\"" : "";
  return R"({"models":)" + models + R"(,"fetched_at":)" + std::to_string(fetched_at) + R"(,"stale":false)" + v + "}";
}

TEST(CachedList, ReadsOnlyTheExactFormat) {
  testing::TempHome home;
  struct Row {
    const char* name;
    std::string text;
    bool readable;
  };
  const std::vector<Row> rows = {
      {"well formed", cached_text(10, "1.4.1"), true},
      {"without version", cached_text(10, std::nullopt), true},
      {"trailing white space", cached_text(10, "1.4.1") + " \n\t\r", true},
      {"text after the object", cached_text(10, "1.4.1") + "x", false},
      {"model without supports_streaming", cached_text(10, "1.4.1", R"([{"id":"m","display_name":"M"}])"), false},
      {"negative fetched_at", cached_text(10, "1.4.1").replace(cached_text(10, "1.4.1").find("10"), 2, "-1"), false},
      {"duplicate key", R"({"models":[],"models":[],"fetched_at":1,"stale":false})", false},
      {"price as text", cached_text(1, "1.4.1", R"([{"id":"m","display_name":"M","prompt_price_per_m":"1","supports_streaming":true}])"), false},
      {"not JSON", "{", false},
  };
  for (const auto& row : rows) {
    testing::write_text(cache_path("openai"), row.text);
    EXPECT_EQ(read_cached("openai").has_value(), row.readable) << row.name;
  }
  EXPECT_EQ(read_cached("openai/../x"), std::nullopt);
  EXPECT_EQ(read_cached("groq"), std::nullopt) << "absent file";
  EXPECT_EQ(cache_path("openai"), home.app_dir() / "catalog" / "openai.json");
}

TEST(CachedList, WriteRoundTripsAndRenames) {
  testing::TempHome home;
  const Cached c{{{"a", "A", 128000u, 1.5, std::nullopt, true}, {"b", "B", std::nullopt, std::nullopt, 0.25, false}},
                 1700000000, false, "1.4.1"};
  ASSERT_TRUE(write_cached("openrouter", c));
  EXPECT_EQ(testing::read_text(cache_path("openrouter")),
            R"({"models":[{"id":"a","display_name":"A","context_length":128000,"prompt_price_per_m":1.5,"completion_price_per_m":null,"supports_streaming":true},)"
            R"({"id":"b","display_name":"B","context_length":null,"prompt_price_per_m":null,"completion_price_per_m":0.25,"supports_streaming":false}],)"
            R"("fetched_at":1700000000,"stale":false,"version":"1.4.1"})");
  EXPECT_EQ(read_cached("openrouter"), c);
  EXPECT_FALSE(std::filesystem::exists(home.app_dir() / "catalog" / "openrouter.json.partial"));
  EXPECT_FALSE(write_cached("../escape", c));
}

TEST(CachedList, FreshnessBoundaries) {
  const std::int64_t now = 1'700'000'000;
  struct Row {
    const char* name;
    std::uint64_t fetched_at;
    std::string version;
    std::int64_t now;
    bool fresh;
  };
  const std::vector<Row> rows = {
      {"one second in the future", now + 1, "1.4.1", now, true},
      {"86,400 s old", now - 86400, "1.4.1", now, true},
      {"86,401 s old", now - 86401, "1.4.1", now, false},
      {"older version", now, "1.4.0", now, false},
      {"no version", now, "", now, false},
      {"clock before the epoch", 5, "1.4.1", -10, true},
  };
  for (const auto& row : rows) EXPECT_EQ(is_fresh(Cached{{}, row.fetched_at, false, row.version}, row.now), row.fresh) << row.name;
}

TEST(CachedList, ModelsThroughTheCache) {
  testing::TempHome home;
  const std::int64_t now = 1'700'000'000;
  const std::vector<ModelInfo> listed{{"m", "M", std::nullopt, std::nullopt, std::nullopt, true}};
  int fetches = 0;
  LlmResult<std::vector<ModelInfo>> answer = listed;
  auto fetch = [&]() {
    ++fetches;
    return answer;
  };

  auto first = models_with_cache("groq", fetch, false, now);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->models, listed);
  EXPECT_EQ(first->fetched_at, static_cast<std::uint64_t>(now));
  EXPECT_EQ(fetches, 1);

  EXPECT_TRUE(models_with_cache("groq", fetch, false, now + 86400));
  EXPECT_EQ(fetches, 1) << "a list a day old is still fresh";

  answer = std::unexpected(LlmError::network("down"));
  auto stale = models_with_cache("groq", fetch, false, now + 86401);
  ASSERT_TRUE(stale);
  EXPECT_TRUE(stale->stale);
  EXPECT_EQ(stale->models, listed);
  EXPECT_EQ(fetches, 2);
  EXPECT_FALSE(read_cached("groq")->stale) << "the file keeps stale false";

  answer = std::vector<ModelInfo>{};
  EXPECT_TRUE(models_with_cache("groq", fetch, true, now)->stale) << "an empty answer serves the stored list";
  EXPECT_EQ(models_with_cache("openai", fetch, false, now), std::unexpected(LlmError::message_of("that provider returned no models")));
  answer = std::unexpected(LlmError::network("down"));
  EXPECT_EQ(models_with_cache("openai", fetch, false, now), std::unexpected(LlmError::network("down")));

  // A failed write still answers, with a warning.
  std::filesystem::remove_all(catalog_dir());
  testing::write_text(catalog_dir() / "anthropic.json.partial" / "blocker", "x");
  answer = listed;
  core::log::Capture cap;
  EXPECT_TRUE(models_with_cache("anthropic", fetch, false, now));
  bool warned = false;
  for (const auto& r : cap.of("vorbellix_lib::llm::catalog")) warned |= r.message.starts_with("could not cache the anthropic catalogue: ");
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace vorbellix::llm::catalog
