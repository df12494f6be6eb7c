/*
 * Pins the built-in model tables and the functions that search them and look for their files on
 * disk. The first tests fix order, form and chosen values of the entries, so an edit to a table
 * shows up here. The later ones look up entries by id or file name, then fill a temporary models
 * folder step by step and watch which model is reported as present or picked. That last test
 * depends on its order, since each step builds on the files placed before it.
 */
#include "models/registry.hpp"

#include <gtest/gtest.h>

#include <set>

#include "fakes/temp_home.hpp"

namespace vorbellix::models::registry {
namespace {

// The length must match exactly and upper case fails, so a digest pasted in capitals is caught
// here.
bool lower_hex(std::string_view s, std::size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

TEST(Catalog, TablesInOrder) {
  std::vector<std::string_view> ids;
  for (const auto& m : catalog()) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string_view>{"whisper-large-v3-turbo", "whisper-small", "whisper-base",
                                                "parakeet-tdt-0.6b-v3", "parakeet-ultra", "qwen3-asr-1.7b",
                                                "qwen3-asr-1.7b-q5", "lang-id-voxlingua107-ecapa",
                                                "qwen2.5-3b-instruct", "gemma-4-e4b-it", "qwen2.5-7b-instruct"}));
  EXPECT_EQ(voice_model().id, "wespeaker-resnet34");
  // Stops the test on a wrong count, since the lines below index both entries.
  ASSERT_EQ(refine_models().size(), 2u);
  EXPECT_EQ(refine_models()[0].id, "pyannote-segmentation-3.0");
  EXPECT_EQ(refine_models()[1].id, "3dspeaker-eres2netv2");
}

TEST(Catalog, EveryEntryIsWellFormed) {
  std::vector<const CatalogModel*> all;
  for (const auto& m : catalog()) all.push_back(&m);
  all.push_back(&voice_model());
  for (const auto& m : refine_models()) all.push_back(&m);
  // One set serves all three tables, so an id may not recur even between the catalog and the voice
  // or refine models.
  std::set<std::string_view> ids;
  for (const auto* m : all) {
    EXPECT_TRUE(ids.insert(m->id).second) << m->id;
    EXPECT_TRUE(lower_hex(m->revision, 40)) << m->id;
    EXPECT_NE(m->repo.find('/'), std::string_view::npos) << m->id;
    EXPECT_FALSE(m->files.empty()) << m->id;
    for (const auto& f : m->files) EXPECT_TRUE(lower_hex(f.sha256, 64)) << f.filename;
    // A list may be left empty whatever language_count says; once filled, the two must agree.
    EXPECT_TRUE(m->languages.empty() || m->languages.size() == m->language_count) << m->id;
  }
}

TEST(Catalog, RowsThatMatter) {
  struct Row {
    const char* id;
    ModelEngine engine;
    std::uint64_t size;
    std::uint32_t ram;
    bool translation;
    bool full_prompt;
    std::size_t languages;
  };
  const std::vector<Row> rows = {
      {"whisper-large-v3-turbo", ModelEngine::Whisper, 619628128, 1100, false, false, 0},
      {"whisper-small", ModelEngine::Whisper, 193749056, 500, true, false, 0},
      {"parakeet-tdt-0.6b-v3", ModelEngine::Parakeet, 670619706, 1200, false, false, 25},
      {"qwen3-asr-1.7b-q5", ModelEngine::Qwen, 1517290464, 2800, false, false, 30},
      {"lang-id-voxlingua107-ecapa", ModelEngine::LangId, 26693632, 60, false, false, 0},
      {"gemma-4-e4b-it", ModelEngine::Llama, 4590807392, 6500, false, true, 0},
  };
  for (const auto& row : rows) {
    const auto* m = find_model(row.id);
    ASSERT_NE(m, nullptr) << row.id;
    EXPECT_EQ(m->engine, row.engine) << row.id;
    EXPECT_EQ(m->size_bytes(), row.size) << row.id;
    EXPECT_EQ(m->ram_hint_mb, row.ram) << row.id;
    EXPECT_EQ(m->supports_translation, row.translation) << row.id;
    EXPECT_EQ(m->holds_full_prompt, row.full_prompt) << row.id;
    EXPECT_EQ(m->languages.size(), row.languages) << row.id;
  }
  EXPECT_EQ(find_model("parakeet-tdt-0.6b-v3")->subdir, "parakeet-tdt-0.6b-v3-int8");
  EXPECT_EQ(engine_name(ModelEngine::Speaker), "Speaker");
}

TEST(Catalog, Lookups) {
  struct Row {
    const char* key;
    bool by_file;
    const char* found;  // null: none
  };
  // Ids match exactly, so a capital or a trailing space misses. The voice model is not found by
  // its id either, because find_model does not cover its table.
  const std::vector<Row> rows = {
      {"whisper-base", false, "whisper-base"},
      {"Whisper-Base", false, nullptr},
      {"whisper-base ", false, nullptr},
      {"wespeaker-resnet34", false, nullptr},
      {"vocab.txt", true, "parakeet-tdt-0.6b-v3"},
      {"nemo128.onnx", true, "parakeet-tdt-0.6b-v3"},
      {"encoder-model.int8.onnx", true, "parakeet-tdt-0.6b-v3"},
      {"model.onnx", true, nullptr},
      {"whisper-small-Q5_K_M.gguf", true, "whisper-small"},
  };
  for (const auto& row : rows) {
    const auto* m = row.by_file ? model_for_file(row.key) : find_model(row.key);
    if (row.found) {
      ASSERT_NE(m, nullptr) << row.key;
      EXPECT_EQ(m->id, row.found) << row.key;
    } else {
      EXPECT_EQ(m, nullptr) << row.key;
    }
  }
  // The two Qwen3-ASR entries share a repository and revision but no file.
  const auto* q8 = find_model("qwen3-asr-1.7b");
  const auto* q5 = find_model("qwen3-asr-1.7b-q5");
  EXPECT_EQ(q8->repo, q5->repo);
  EXPECT_EQ(q8->revision, q5->revision);
  // With equal names, model_for_file could not tell the two entries apart.
  EXPECT_NE(q8->files[0].filename, q5->files[0].filename);
  EXPECT_EQ(voice_model().repo, refine_models()[1].repo);
  EXPECT_FALSE(voice_model().subdir);
  EXPECT_FALSE(refine_models()[1].subdir);
}

TEST(Catalog, PathsAndPresence) {
  testing::TempHome home;
  const auto root = home.app_dir() / "models";
  EXPECT_EQ(models_root(), root);
  const auto* parakeet = find_model("parakeet-tdt-0.6b-v3");
  // With a subdir the model's path is that folder; without one, as for whisper-base below, it is
  // the file itself.
  EXPECT_EQ(model_path(*parakeet), root / "parakeet-tdt-0.6b-v3-int8");
  // Holds the full path of each file, in the order of the entry's files, so files[i] and
  // parakeet->files[i] belong together below.
  const auto files = model_dir(*parakeet);
  ASSERT_EQ(files.size(), 4u);
  EXPECT_EQ(files[3], root / "parakeet-tdt-0.6b-v3-int8" / "vocab.txt");
  const auto* base = find_model("whisper-base");
  EXPECT_EQ(model_path(*base), root / "whisper-base-Q5_K_M.gguf");

  // A speech model's file counts at its catalog size (sparse here, so nothing is written).
  const auto place = [](const std::filesystem::path& path, const ModelFile& file) {
    // The file has to exist before resize_file can stretch it to the catalog size.
    testing::write_text(path, "x");
    std::filesystem::resize_file(path, file.size_bytes);
  };
  EXPECT_TRUE(downloaded_models().empty());
  EXPECT_EQ(local_speech_model("whisper-base"), nullptr);
  // Three of the four files are in place, and a model counts only when all of them are.
  for (std::size_t i = 0; i < 3; ++i) place(files[i], parakeet->files[i]);
  EXPECT_FALSE(is_downloaded(*parakeet));
  testing::write_text(files[3], "x");
  EXPECT_FALSE(is_downloaded(*parakeet)) << "a vocabulary of the wrong size";
  place(files[3], parakeet->files[3]);
  EXPECT_TRUE(is_downloaded(*parakeet));
  // The model asked for is absent, so the one complete speech model takes its place; once
  // whisper-base is there too, it is returned itself.
  EXPECT_EQ(local_speech_model("whisper-base"), parakeet);
  place(model_path(*base), base->files[0]);
  EXPECT_EQ(local_speech_model("whisper-base"), base);
  EXPECT_EQ(local_speech_model("gemma-4-e4b-it"), base);  // a text model is not a speech model

  // Two complete speech models are on disk by now, yet neither is offered as a text model.
  EXPECT_EQ(pick_local_text_model("qwen2.5-3b-instruct"), nullptr);
  // One byte is enough here: unlike a speech model's file, a text model's file counts without
  // having its catalog size.
  testing::write_text(root / "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "x");
  EXPECT_EQ(pick_local_text_model("qwen2.5-3b-instruct")->id, "qwen2.5-7b-instruct");
  testing::write_text(root / "gemma-4-E4B-it-Q4_0.gguf", "x");
  EXPECT_EQ(pick_local_text_model("qwen2.5-3b-instruct")->id, "gemma-4-e4b-it");
  testing::write_text(root / "qwen2.5-3b-instruct-q4_k_m.gguf", "x");
  EXPECT_EQ(pick_local_text_model("qwen2.5-3b-instruct")->id, "qwen2.5-3b-instruct");
  // The fallback does not follow catalog order: qwen2.5-3b-instruct is on disk and listed earlier,
  // yet gemma-4-e4b-it is picked. The smaller model wins only when asked for by id, as in the line
  // above.
  EXPECT_EQ(pick_local_text_model("whisper-base")->id, "gemma-4-e4b-it");
}

}  // namespace
}  // namespace vorbellix::models::registry
