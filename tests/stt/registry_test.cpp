/*
 * Drives provider_registry, which turns a provider id and the settings into an engine, against
 * models that each case installs through the fixture. The cases follow one path: id to dispatcher,
 * dispatcher to the local engine behind it, and engine to the model file it was built for. They
 * share the fixture's speech object, whose cache of local engines lets two lookups return the same
 * handle. Models have to be installed before the lookup, because the choice depends on what is on
 * disk. One case goes on to transcribe, since a damaged file is noticed only at its first load.
 */
#include "stt/registry.hpp"

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "installed_models.hpp"
#include "stt/local/dispatcher.hpp"

namespace vorbellix::stt {
namespace {

namespace reg = models::registry;
using ProviderRegistry = testing::InstalledModels;

// The local engine value behind a dispatcher, or null for any other engine.
std::shared_ptr<local::LocalEngine> local_value(const std::unique_ptr<SttEngine>& engine) {
  // An empty engine pointer also ends up as null, because dynamic_cast of a null pointer gives
  // null. The shared_ptr handed back keeps the local engine alive after a temporary dispatcher is
  // destroyed, which is how most callers here use it.
  auto* dispatcher = dynamic_cast<local::LocalDispatcher*>(engine.get());
  return dispatcher ? dispatcher->engine() : nullptr;
}

// With whisper-small as the one installed model, each valid local id falls back to the Whisper
// engine, so "local.parakeet" reports "local.whisper". Ids match exactly: another letter case, a
// trailing space or an empty id gives no engine.
TEST_F(ProviderRegistry, EveryIdOfTheTable) {
  install("whisper-small");
  settings::Settings s;
  s.stt.active_model = "whisper-small";
  struct Row {
    const char* id;
    std::optional<std::string> engine_id;
  };
  const std::vector<Row> rows = {
      {"cloud.openai", "cloud.openai"},     {"cloud.groq", "cloud.groq"},
      {"cloud.deepgram", "cloud.deepgram"}, {"cloud.elevenlabs", "cloud.elevenlabs"},
      {"local.whisper", "local.whisper"},   {"local.parakeet", "local.whisper"},
      {"local.qwen", "local.whisper"},      {"local.auto", "local.whisper"},
      {"Local.Whisper", std::nullopt},      {"cloud.OpenAI", std::nullopt},
      {"local.whisper ", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto engine = provider_registry(speech, row.id, s);
    // A null engine becomes nullopt, so one comparison covers both outcomes; the quotes in the
    // message make a trailing space visible.
    EXPECT_EQ(engine ? std::optional(engine->id()) : std::nullopt, row.engine_id) << '"' << row.id << '"';
  }
}

TEST_F(ProviderRegistry, WhichModelALocalIdLoads) {
  struct Row {
    const char* name;
    std::vector<const char*> installed;
    const char* provider;
    const char* active;
    const char* expected;  // null: no engine
  };
  // The configured model wins if it is an installed speech model, even under another family's id;
  // otherwise an installed speech model stands in. In the second row whisper-small is configured
  // but absent, and whisper-base is taken although parakeet-ultra is there too.
  const std::vector<Row> rows = {
      {"parakeet id with a whisper model configured", {"whisper-small"}, "local.parakeet", "whisper-small", "whisper-small"},
      {"configured model not downloaded", {"parakeet-ultra", "whisper-base"}, "local.whisper", "whisper-small",
       "whisper-base"},
      {"the classifier is not a speech model", {"lang-id-voxlingua107-ecapa", "parakeet-ultra"}, "local.whisper",
       "lang-id-voxlingua107-ecapa", "parakeet-ultra"},
      {"a text model is not a speech model", {"gemma-4-e4b-it", "qwen3-asr-1.7b"}, "local.qwen", "gemma-4-e4b-it",
       "qwen3-asr-1.7b"},
      {"no speech model downloaded", {"gemma-4-e4b-it"}, "local.whisper", "whisper-small", nullptr},
  };
  for (const auto& row : rows) {
    // Each row gets a home of its own; the last row expects no engine, which could not hold if
    // whisper-small from the first row were still found.
    vorbellix::testing::TempHome own_home;
    for (const char* id : row.installed) install(id);
    settings::Settings s;
    s.stt.active_model = row.active;
    const auto value = local_value(provider_registry(speech, row.provider, s));
    if (!row.expected) {
      EXPECT_EQ(value, nullptr) << row.name;
      continue;
    }
    ASSERT_NE(value, nullptr) << row.name;
    EXPECT_EQ(value->model_path(), reg::model_path(*model(row.expected))) << row.name;
    // GoogleTest calls TearDown again after the body, so it has to bear repeated calls. The row
    // without an engine skips this line through continue.
    TearDown();
  }
}

TEST_F(ProviderRegistry, LocalHandlesAreSharedUntilTheModelChanges) {
  install("whisper-small");
  install("whisper-base");
  settings::Settings s;
  s.stt.active_model = "whisper-small";
  // The dispatcher is a temporary and is gone after this line, so the equality below shows that
  // the engine itself is shared and not just its wrapper.
  const auto first = local_value(provider_registry(speech, "local.whisper", s));
  const auto again = local_value(provider_registry(speech, "local.whisper", s));
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first, again) << "one engine for one model";
  s.stt.active_model = "whisper-base";
  const auto other = local_value(provider_registry(speech, "local.whisper", s));
  ASSERT_NE(other, nullptr);
  // first is still held here, so a new engine cannot have been placed at its old address and the
  // pointers can be compared.
  EXPECT_NE(other, first);
  EXPECT_EQ(first->model_path(), reg::model_path(*model("whisper-small"))) << "earlier holders keep theirs";
  EXPECT_TRUE(local::is_cached_engine(speech.local->cache, local::Family::Whisper, other.get()));
}

TEST_F(ProviderRegistry, AutomaticProviderRoutesTheFirstEffectiveLanguage) {
  install("whisper-small");
  install("parakeet-ultra");
  struct Row {
    const char* name;
    std::vector<std::string> languages;
    const char* line;
    const char* model;
  };
  // Only the first language decides: {"ja", "de"} goes to whisper. For "en-GB" the log names
  // qwen-q8 as best, but it is not installed, so ultra runs, although the active model is
  // whisper-small.
  const std::vector<Row> rows = {
      {"a regional english tag routes by its base code", {"en-GB"}, "en goes to ultra (best: qwen-q8)", "parakeet-ultra"},
      {"the first pinned language", {"ja", "de"}, "ja goes to whisper (best: whisper)", "whisper-small"},
  };
  for (const auto& row : rows) {
    settings::Settings s;
    s.stt.languages = row.languages;
    s.stt.active_model = "whisper-small";
    // Has to exist before the lookup to catch its log line, and is made anew for each row so that
    // a line from an earlier row cannot satisfy the check.
    core::log::Capture logs;
    const auto value = local_value(provider_registry(speech, "local.auto", s));
    ASSERT_NE(value, nullptr) << row.name;
    EXPECT_TRUE(logs.contains(core::log::Level::Info, row.line)) << row.name;
    EXPECT_EQ(value->model_path(), reg::model_path(*model(row.model))) << row.name;
  }
  EXPECT_EQ(default_language(), "en");
}

TEST_F(ProviderRegistry, AutomaticProviderRunsTheOnnxParakeetAlone) {
  install("parakeet-tdt-0.6b-v3");
  settings::Settings s;
  s.stt.languages = {"de"};
  const auto value = local_value(provider_registry(speech, "local.auto", s));
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->family(), local::Family::Parakeet);
  EXPECT_EQ(value->model_path(), reg::model_path(*model("parakeet-tdt-0.6b-v3")));
}

// A whisper.cpp model header whose shape claims tensors of gigabytes, padded to the catalog's size of
// the entry, so that nothing but its digest tells it from the real file.
void place_swollen_whisper(const reg::CatalogModel& entry) {
  std::string header = "lmgg";  // the format's magic, little-endian
  // Eleven 32-bit fields follow the magic, making a header of 4 + 44 = 48 bytes. The values run
  // from 0x7fff0000 to 0x7fff000a, so they stay positive even when read as signed.
  for (int i = 0; i < 11; ++i) {
    const std::uint32_t huge = 0x7fff0000u + static_cast<std::uint32_t>(i);
    header.append(reinterpret_cast<const char*>(&huge), sizeof huge);
  }
  const auto path = reg::model_path(entry);
  vorbellix::testing::write_text(path, header);
  // Growing the file fills the rest with zero bytes. This has to come after the write, which sets
  // the header and leaves the file far too short.
  std::filesystem::resize_file(path, entry.files.front().size_bytes);
}

TEST_F(ProviderRegistry, ADamagedModelIsSetAsideAtItsFirstLoadAndTheNextIsTaken) {
  place_swollen_whisper(*model("whisper-small"));
  install("whisper-base");
  settings::Settings s;
  s.stt.active_provider = "local.whisper";
  s.stt.active_model = "whisper-small";
  const auto engine = provider_registry(speech, "local.whisper", s);
  ASSERT_NE(local_value(engine), nullptr);
  ASSERT_EQ(local_value(engine)->model_path(), reg::model_path(*model("whisper-small"))) << "its size fits";

  // Taken before the transcription, so that the equal count afterwards shows the digest check
  // stopped the load before the model was read.
  const auto loads = reg::model_loads();
  AudioClip clip{std::vector<float>(16000, 0.0f), 16000, 1000};
  const auto heard = engine->transcribe(clip, {});
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error().message(),
            "provider error: Whisper Small is damaged and was set aside (whisper-small-Q5_K_M.gguf does not match its "
            "checksum); download it again in Settings");
  EXPECT_EQ(reg::model_loads(), loads) << "whisper.cpp never read it";
  EXPECT_FALSE(reg::is_downloaded(*model("whisper-small")));

  // The settings still name whisper-small, but it no longer counts as downloaded, so the same
  // lookup now falls back to whisper-base.
  const auto next = local_value(provider_registry(speech, "local.whisper", s));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->model_path(), reg::model_path(*model("whisper-base")));
}

TEST_F(ProviderRegistry, AutomaticProviderWithoutAnyEngine) {
  settings::Settings s;
  s.stt.languages = {"en"};
  EXPECT_EQ(provider_registry(speech, "local.auto", s), nullptr);
}

}  // namespace
}  // namespace vorbellix::stt
