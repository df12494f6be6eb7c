#pragma once
// The model catalog: the fixed list of local models the application knows (speech, language
// identification, text clean-up and the meeting speaker models), compiled in as constant data and
// read without locks from every thread. Each entry names a hub repository pinned to one commit and
// lists the files that make up the model with their sizes and SHA-256 digests.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorbellix::models::registry {

// The runtime that loads a model, in declaration order; `engine_name` gives the shown names.
enum class ModelEngine : std::uint8_t { Whisper, Parakeet, Qwen, LangId, Llama, Speaker };

std::string_view engine_name(ModelEngine engine);
// Whisper, Parakeet and Qwen: the speech recognisers.
bool is_speech(ModelEngine engine);

struct ModelFile {
  std::string_view filename;  // the name on the hub and on disk
  std::string_view sha256;    // 64 lower-case hexadecimal digits
  std::uint64_t size_bytes = 0;
};

// One immutable catalog record; the field names are also the JSON keys of the model list.
struct CatalogModel {
  std::string_view id;
  std::string_view name;
  std::string_view repo;      // "<account>/<repository>"
  std::string_view revision;  // 40 lower-case hexadecimal digits
  ModelEngine engine = ModelEngine::Whisper;
  std::optional<std::string_view> subdir;
  std::span<const ModelFile> files;  // in download order
  std::uint16_t language_count = 0;
  std::span<const std::string_view> languages;  // empty: not limited to a list
  std::string_view best_for;
  std::string_view license;
  std::optional<std::string_view> attribution;
  std::uint32_t ram_hint_mb = 0;
  bool supports_translation = false;
  bool holds_full_prompt = false;

  // The sum of the files' sizes: what downloads and plans count as the model's size.
  std::uint64_t size_bytes() const;
};

// The main table, in catalog order. The speaker models are not part of it.
std::span<const CatalogModel> catalog();
// The live voice model of meetings (wespeaker-resnet34).
const CatalogModel& voice_model();
// The two models that refine a meeting's speakers afterwards, segmentation first.
std::span<const CatalogModel> refine_models();

// The voice-activity model (Silero VAD 5) that tells speech from silence in dictation. Not part of
// any list: a copy beside the executable serves when there is one, else a model download fetches it
// into the models folder.
const CatalogModel& voice_activity_model();
// Where the voice-activity model may lie, in order: beside the executable ("resources/models"), then
// the models folder.
std::vector<std::filesystem::path> voice_activity_places();
// One of those places holds a regular file.
bool has_voice_activity_model();

// The entry of the main table with exactly this id (case-sensitive), or null.
const CatalogModel* find_model(std::string_view id);
// The entry of the main table that owns a file of exactly this name, or null.
const CatalogModel* model_for_file(std::string_view filename);

// The models folder: "models" in the application's data folder, shared by every profile.
std::filesystem::path models_root();
// The model's folder: the models folder, or its `subdir` inside it.
std::filesystem::path model_folder(const CatalogModel& model);
// The full path of every file of the model, in file order.
std::vector<std::filesystem::path> model_dir(const CatalogModel& model);
// The model's main path: its folder when it has a `subdir`, else its first file.
std::filesystem::path model_path(const CatalogModel& model);
// Every file of the model is present (true for a model without files); for a speech model and the
// language classifier, each at its catalog size (or remembered as checked, `integrity::in_place`).
bool is_downloaded(const CatalogModel& model);
// The entries of the main table whose files are all present, in catalog order.
std::vector<const CatalogModel*> downloaded_models();

// The configured model when it is a downloaded speech model, else the first downloaded speech
// model in catalog order, else none.
const CatalogModel* local_speech_model(std::string_view configured_id);
// The configured model when it is a downloaded text model; else the downloaded "gemma-4-e4b-it";
// else the first downloaded text model in catalog order; else none.
const CatalogModel* pick_local_text_model(std::string_view model_id);

// How often model weights were loaded in this process (start-up paths must not load any).
std::uint64_t model_loads();
void note_model_load();

}  // namespace vorbellix::models::registry
