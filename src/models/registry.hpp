#pragma once
// The model catalog as the start-up code needs it: find a model by id, tell whether its files are
// on disk, and pick the local speech model to use.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::models::registry {

// The runtime that loads a model; the first three are speech models.
enum class ModelKind : std::uint8_t { Whisper = 0, Parakeet = 1, Qwen3Asr = 2, LangId = 3, Text = 4 };

struct ModelFile {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct CatalogModel {
  std::string id;
  std::string name;
  ModelKind kind = ModelKind::Whisper;
  std::optional<std::string> subdir;
  std::vector<ModelFile> files;
};

bool is_speech(ModelKind k);

// The models folder: "models" in the data root.
std::filesystem::path models_dir();

std::span<const CatalogModel> catalog();
// Replaces the catalog (tests).
void set_catalog(std::vector<CatalogModel> models);

const CatalogModel* find_model(std::string_view id);
// All of the model's files are present in the models folder.
bool is_downloaded(const CatalogModel& model);
std::vector<const CatalogModel*> downloaded_models();

// The configured model when it is a downloaded speech model, else the first downloaded speech
// model in catalog order, else none.
const CatalogModel* local_speech_model(std::string_view configured_id);

// How often model weights were loaded in this process (start-up paths must not load any).
std::uint64_t model_loads();
void note_model_load();

}  // namespace vorbellix::models::registry
