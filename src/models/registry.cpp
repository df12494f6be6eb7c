/*
 * Holds the compiled-in model tables and answers questions about them: which models exist, where
 * their files belong on disk and which are present. Lookups hand out pointers and references into
 * constant tables, so they stay valid for the whole process. Paths are built from the models
 * folder, an optional subfolder and the file names; presence is looked up on disk at each call and
 * not cached. The choice of a speech or text model builds on both, trying the configured id first
 * and then falling back in table order.
 */
#include "models/registry.hpp"

#include <array>
#include <atomic>
#include <numeric>
#include <string>

#include "core/paths.hpp"
#include "models/integrity.hpp"

namespace vorbellix::models::registry {

namespace {

using namespace std::string_view_literals;

// The hub accounts that publish the converted models: one organisation and three individual
// publishers. Repositories are written "<account>/<name>" in the table below.
#define VX_HUB_A "vorbellix-models"
#define VX_HUB_B "brindlet-onnx"
#define VX_HUB_C "brindlet-speakers"
#define VX_HUB_D "brindlet-gguf"

// The catalog entries keep only spans over these file arrays, so the arrays must have static
// storage, as they do at namespace scope. Size and digest must both describe exactly the bytes at
// the pinned revision: a file that differs in either is set aside as damaged before loading.
constexpr std::array kWhisperTurboFiles{ModelFile{
    "whisper-large-v3-turbo-Q5_K_M.gguf", "977b5db4e004349dffd1ab9caa10ba5aaba3fc3edd3ba72cadb84328a3203e36",
    619628128}};
constexpr std::array kWhisperSmallFiles{ModelFile{
    "whisper-small-Q5_K_M.gguf", "326cd00c3e7217c751667c7c1600eaf7e0de174e186ca2c16b4bf590251c3c3b", 193749056}};
constexpr std::array kWhisperBaseFiles{ModelFile{
    "whisper-base-Q5_K_M.gguf", "8e0feb7bc35780353cf31821018e601bb7b7cff6c9a0e17ada5a5db23f4db867", 63786048}};
// The only model here made of several files, together 670619706 bytes. Its entry sets a subdir, so
// model_path gives the folder and not the encoder file that stands first.
constexpr std::array kParakeetTdtFiles{
    ModelFile{"encoder-model.int8.onnx", "6139d2fa7e1b086097b277c7149725edbab89cc7c7ae64b23c741be4055aff09",
              652183999},
    ModelFile{"decoder_joint-model.int8.onnx", "eea7483ee3d1a30375daedc8ed83e3960c91b098812127a0d99d1c8977667a70",
              18202004},
    ModelFile{"nemo128.onnx", "a9fde1486ebfcc08f328d75ad4610c67835fea58c73ba57e3209a6f6cf019e9f", 139764},
    ModelFile{"vocab.txt", "d58544679ea4bc6ac563d1f545eb7d474bd6cfa467f0a6e2c1dc1c7d37e3c35d", 93939},
};
constexpr std::array kParakeetUltraFiles{ModelFile{
    "parakeet-ultra-Q8_0.gguf", "007a59761e9258779f189df396b50d12b83bb5b79e66df4b955c230d2f2a0a59", 740363168}};
constexpr std::array kQwenAsrFiles{ModelFile{
    "Qwen3-ASR-1.7B-Q8_0.gguf", "9a0d81792dfea2d5f278b8a63deb3ea6e02139ce42c2301f32ea19c4f77526b7", 2185030624}};
// Comes from the same repository and revision as the Q8_0 file above; the two entries are told
// apart by id and file name alone.
constexpr std::array kQwenAsrQ5Files{ModelFile{
    "Qwen3-ASR-1.7B-Q5_K_M.gguf", "034c557fe92ff8fcd9a9c041cbdaad347be0a86a58d3a348f63cf3f0180879d0", 1517290464}};
constexpr std::array kLangIdFiles{ModelFile{"lang-id-voxlingua107-ecapa-Q8_0.gguf",
                                            "063e6cb0af3d53085fc7d68356dfde5ecee2ffa7bc79855f7e4ff930081bfe3a",
                                            26693632}};
constexpr std::array kQwen3bFiles{ModelFile{
    "qwen2.5-3b-instruct-q4_k_m.gguf", "626b4a6678b86442240e33df819e00132d3ba7dddfe1cdc4fbb18e0a9615c62d",
    2104932768}};
constexpr std::array kGemmaFiles{ModelFile{
    "gemma-4-E4B-it-Q4_0.gguf", "a555b900214b477d8880e7832e0b8925e139b0159640036b09fe472b6f2097f2", 4590807392}};
constexpr std::array kQwen7bFiles{ModelFile{
    "Qwen2.5-7B-Instruct-Q4_K_M.gguf", "65b8fcd92af6b4fefa935c625d1ac27ea29dcb6ee14589c55a8f115ceaaa1423",
    4683074240}};
constexpr std::array kWespeakerFiles{ModelFile{
    "wespeaker_en_voxceleb_resnet34.onnx", "5ef208a9da1453335308a6b6f4e6dfbd7e183a38b604de0a57664f45d257fe94",
    26534365}};
// A name as general as model.onnx could clash in the shared models folder, so the entry that uses
// this file has a subdir of its own.
constexpr std::array kPyannoteFiles{
    ModelFile{"model.onnx", "220ad67ca923bef2fa91f2390c786097bf305bceb5e261d4af67b38e938e1079", 5992913}};
constexpr std::array kEres2netFiles{ModelFile{"3dspeaker_speech_eres2netv2_sv_zh-cn_16k-common.onnx",
                                              "bf1a75b9930474cf3389ef415e6e5d38ca96fea4a3a00f7e301d080a58ee2239",
                                              71441526}};

constexpr std::array kSileroFiles{ModelFile{
    "silero_vad_v5.onnx", "2623a2953f6ff3d2c1e61740c6cdb7168133479b267dfef114a4a3cc5bdd788f", 2327524}};

// The 25 codes here must agree with the language_count of 25 written by hand in both Parakeet
// entries; nothing checks it. The codes have the form base_language returns, so the two can be
// compared directly.
constexpr std::array kParakeetLanguages{"bg"sv, "hr"sv, "cs"sv, "da"sv, "nl"sv, "en"sv, "et"sv, "fi"sv, "fr"sv,
                                        "de"sv, "el"sv, "hu"sv, "it"sv, "lv"sv, "lt"sv, "mt"sv, "pl"sv, "pt"sv,
                                        "ro"sv, "sk"sv, "sl"sv, "es"sv, "sv"sv, "ru"sv, "uk"sv};
// Has 30 codes, matching the language_count of both Qwen3-ASR entries. Three-letter codes such as
// yue and fil are valid base codes as well.
constexpr std::array kQwenAsrLanguages{"zh"sv, "en"sv, "yue"sv, "ar"sv, "de"sv, "fr"sv, "es"sv, "pt"sv,
                                       "id"sv, "it"sv, "ko"sv, "ru"sv, "th"sv, "vi"sv, "ja"sv, "tr"sv,
                                       "hi"sv, "ms"sv, "nl"sv, "sv"sv, "da"sv, "fi"sv, "pl"sv, "cs"sv,
                                       "fil"sv, "fa"sv, "el"sv, "ro"sv, "hu"sv, "mk"sv};

// An empty list means no restriction, not no languages: the Whisper entries use it together with a
// language_count of 99.
constexpr std::span<const std::string_view> kUnlimited{};

// The order matters: when the configured model is not usable, the first downloaded entry of the
// right kind is taken. Ids and file names must be unique, since the lookups return the first
// match. Fields are given by position, so the two closing booleans are supports_translation and
// then holds_full_prompt, and swapping them would still compile. A hub macro and the literal after
// it join into one "<account>/<name>" string.
constexpr std::array kModels{
    CatalogModel{"whisper-large-v3-turbo", "Whisper Large v3 Turbo", VX_HUB_A "/whisper-large-v3-turbo-gguf",
                 "5eaf945c7978e564bae5b28a5b1639dd93c2bfb1", ModelEngine::Whisper, std::nullopt, kWhisperTurboFiles,
                 99, kUnlimited, "Best accuracy, strong on Russian and heavy accents", "MIT", std::nullopt, 1100,
                 false, false},
    CatalogModel{"whisper-small", "Whisper Small", VX_HUB_A "/whisper-small-gguf",
                 "c0214bd34be9296695486f838e0142f900803159", ModelEngine::Whisper, std::nullopt, kWhisperSmallFiles,
                 99, kUnlimited, "Low RAM, still multilingual", "MIT", std::nullopt, 500, true, false},
    CatalogModel{"whisper-base", "Whisper Base", VX_HUB_A "/whisper-base-gguf",
                 "e0f69524f648720eca44c024d1d0dbb7027d1fa0", ModelEngine::Whisper, std::nullopt, kWhisperBaseFiles,
                 99, kUnlimited, "Fastest download, lowest accuracy", "MIT", std::nullopt, 300, true, false},
    CatalogModel{"parakeet-tdt-0.6b-v3", "Parakeet TDT 0.6B v3", VX_HUB_B "/parakeet-tdt-0.6b-v3-onnx",
                 "8f23f0c03c8761650bdb5b40aaf3e40d2c15f1ce", ModelEngine::Parakeet, "parakeet-tdt-0.6b-v3-int8",
                 kParakeetTdtFiles, 25, kParakeetLanguages,
                 "Fast on the processor, 25 languages incl. Russian and Ukrainian", "CC-BY-4.0",
                 "NVIDIA (Parakeet TDT 0.6B v3, NeMo)", 1200, false, false},
    CatalogModel{"parakeet-ultra", "Parakeet Ultra", VX_HUB_A "/parakeet-ultra-gguf",
                 "39eeb55181f0d354fd934f06e92fd8d5037fed8e", ModelEngine::Parakeet, std::nullopt, kParakeetUltraFiles,
                 25, kParakeetLanguages, "Most accurate on European languages, Russian and Ukrainian; the fastest",
                 "CC-BY-4.0", "Moondream (Parakeet Ultra) and NVIDIA (Parakeet TDT, NeMo)", 1200, false, false},
    CatalogModel{"qwen3-asr-1.7b", "Qwen3-ASR 1.7B", VX_HUB_A "/Qwen3-ASR-1.7B-gguf",
                 "3555bd238a8572bbace3ebf60d23b036dc0a5dbe", ModelEngine::Qwen, std::nullopt, kQwenAsrFiles, 30,
                 kQwenAsrLanguages, "Most accurate on English, Korean, Arabic, Chinese and Hindi", "Apache-2.0",
                 "Qwen team, Alibaba Cloud", 3800, false, false},
    CatalogModel{"qwen3-asr-1.7b-q5", "Qwen3-ASR 1.7B (compact)", VX_HUB_A "/Qwen3-ASR-1.7B-gguf",
                 "3555bd238a8572bbace3ebf60d23b036dc0a5dbe", ModelEngine::Qwen, std::nullopt, kQwenAsrQ5Files, 30,
                 kQwenAsrLanguages, "Qwen3-ASR for computers with 8 GB of memory, nearly as accurate", "Apache-2.0",
                 "Qwen team, Alibaba Cloud", 2800, false, false},
    CatalogModel{"lang-id-voxlingua107-ecapa", "Language identification (VoxLingua107)",
                 VX_HUB_A "/lang-id-voxlingua107-ecapa-gguf", "41cf26039e317c6b8883bf0a61b0785dc663fc26",
                 ModelEngine::LangId, std::nullopt, kLangIdFiles, 107, kUnlimited,
                 "Tells which language is spoken, so each one goes to its best engine", "Apache-2.0",
                 "SpeechBrain (VoxLingua107 ECAPA-TDNN)", 60, false, false},
    CatalogModel{"qwen2.5-3b-instruct", "Qwen2.5 3B Instruct", "Qwen/Qwen2.5-3B-Instruct-GGUF",
                 "7dabda4d13d513e3e842b20f0d435c732f172cbe", ModelEngine::Llama, std::nullopt, kQwen3bFiles, 29,
                 kUnlimited, "The balance: clean Russian and English, still under a second", "Apache-2.0",
                 "Qwen team, Alibaba Cloud", 3000, false, false},
    CatalogModel{"gemma-4-e4b-it", "Gemma 4 E4B", "ggml-org/gemma-4-E4B-it-GGUF",
                 "b8093469224f83f5c38f691eb906c380e9e63114", ModelEngine::Llama, std::nullopt, kGemmaFiles, 140,
                 kUnlimited, "Best quality: keeps every language, handles self-corrections — about 0.6 s",
                 "Apache-2.0", "Google DeepMind", 6500, false, true},
    CatalogModel{"qwen2.5-7b-instruct", "Qwen2.5 7B Instruct", VX_HUB_D "/Qwen2.5-7B-Instruct-GGUF",
                 "8911e8a47f92bac19d6f5c64a2e2095bd2f7d031", ModelEngine::Llama, std::nullopt, kQwen7bFiles, 29,
                 kUnlimited, "Qwen's larger model: as good as Gemma 4 E4B, a little slower — about 1 s", "Apache-2.0",
                 "Qwen team, Alibaba Cloud", 6000, false, true},
};

// Kept out of kModels, so find_model and downloaded_models do not see it; the integrity check asks
// for it separately. Its language_count of 0 goes with kUnlimited.
constexpr CatalogModel kVoiceModel{
    "wespeaker-resnet34", "WeSpeaker ResNet34 (VoxCeleb)", VX_HUB_C "/speaker-embedding-models",
    "0743f301363dec56491a490f6d6cbc9d67f9a3bf", ModelEngine::Speaker, std::nullopt, kWespeakerFiles, 0,
    kUnlimited, "Telling voices apart in meeting notes", "CC-BY-4.0", "WeSpeaker (ResNet34, VoxCeleb)", 150,
    false, false};

// The embedding model here shares its repository and revision with the live voice model but names
// another file. As neither entry is in kModels, find_model does not find them by id.
constexpr std::array kRefineModels{
    CatalogModel{"pyannote-segmentation-3.0", "pyannote segmentation-3.0",
                 VX_HUB_C "/sherpa-onnx-pyannote-segmentation-3-0", "9403a6902bb58e3d5ae8c7e77c3422de279db2e0",
                 ModelEngine::Speaker, "pyannote-segmentation-3.0", kPyannoteFiles, 0, kUnlimited,
                 "Finding where each voice speaks in meeting notes", "MIT",
                 "pyannote segmentation-3.0 (pyannote.audio)", 50, false, false},
    CatalogModel{"3dspeaker-eres2netv2", "3D-Speaker ERes2NetV2", VX_HUB_C "/speaker-embedding-models",
                 "0743f301363dec56491a490f6d6cbc9d67f9a3bf", ModelEngine::Speaker, std::nullopt, kEres2netFiles, 0,
                 kUnlimited, "Telling voices apart after a meeting", "Apache-2.0",
                 "3D-Speaker ERes2NetV2 (Alibaba DAMO Academy)", 200, false, false},
};

// Silero VAD 5, the model of voice activity; no list shows it, so its texts are for the log alone. Its
// file is fetched at the branch's head and kept only when its digest matches, which pins the bytes.
constexpr CatalogModel kVoiceActivityModel{
    "silero-vad-v5", "Silero VAD 5", VX_HUB_A "/silero-vad", "main", ModelEngine::Speaker, std::nullopt,
    kSileroFiles, 0, kUnlimited, "Telling speech from silence while dictating", "MIT", "Silero Team (Silero VAD)", 20,
    false, false};

#undef VX_HUB_A
#undef VX_HUB_B
#undef VX_HUB_C
#undef VX_HUB_D

// Indexed by the numeric value of ModelEngine, so a new engine needs its name at the same position
// here as in the enum.
constexpr std::array kEngineNames{"Whisper"sv, "Parakeet"sv, "Qwen"sv, "LangId"sv, "Llama"sv, "Speaker"sv};

std::atomic<std::uint64_t> g_loads{0};

}  // namespace

// A value outside the enum makes at() throw std::out_of_range instead of reading past the table.
std::string_view engine_name(ModelEngine engine) { return kEngineNames.at(static_cast<std::size_t>(engine)); }

// Decides more than a label: is_downloaded demands the right file size of these engines, and
// local_speech_model offers only them.
bool is_speech(ModelEngine engine) {
  return engine == ModelEngine::Whisper || engine == ModelEngine::Parakeet || engine == ModelEngine::Qwen;
}

std::uint64_t CatalogModel::size_bytes() const {
  // The type of the start value is the type of the sum. A plain 0 would add up in int, which the
  // Gemma file alone, at 4590807392 bytes, overflows.
  return std::accumulate(files.begin(), files.end(), std::uint64_t{0},
                         [](std::uint64_t sum, const ModelFile& f) { return sum + f.size_bytes; });
}

std::span<const CatalogModel> catalog() { return kModels; }
const CatalogModel& voice_model() { return kVoiceModel; }
std::span<const CatalogModel> refine_models() { return kRefineModels; }
const CatalogModel& voice_activity_model() { return kVoiceActivityModel; }

// Lists candidates only and does not look whether a file is there. When the path of the executable
// is unknown, the models folder is the single entry.
std::vector<std::filesystem::path> voice_activity_places() {
  std::vector<std::filesystem::path> out;
  const std::string file(kVoiceActivityModel.files.front().filename);
  if (const auto exe = core::paths::executable_path()) out.push_back(exe->parent_path() / "resources" / "models" / file);
  out.push_back(model_path(kVoiceActivityModel));
  return out;
}

bool has_voice_activity_model() {
  for (const auto& place : voice_activity_places()) {
    // With an error code a missing or unreadable place counts as no file, and the search goes on
    // instead of throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(place, ec)) return true;
  }
  return false;
}

// An empty or unknown id gives null, which callers use to move on to their fallback. The pointer
// refers to the static table and must not be freed.
const CatalogModel* find_model(std::string_view id) {
  for (const auto& m : kModels)
    if (m.id == id) return &m;
  return nullptr;
}

// Compares the bare name without any folder, so a full path never matches. Files of the voice,
// refining and voice-activity models are not searched.
const CatalogModel* model_for_file(std::string_view filename) {
  for (const auto& m : kModels)
    for (const auto& f : m.files)
      if (f.filename == filename) return &m;
  return nullptr;
}

// Only builds the path; the folder need not exist.
std::filesystem::path models_root() { return core::paths::app_support_dir() / "models"; }

std::filesystem::path model_folder(const CatalogModel& model) {
  auto dir = models_root();
  if (model.subdir) dir /= std::string(*model.subdir);
  return dir;
}

// Entry i belongs to model.files[i]. is_downloaded and the integrity check walk both lists with
// one index, so leaving out or reordering a path here would compare files with the wrong size and
// digest.
std::vector<std::filesystem::path> model_dir(const CatalogModel& model) {
  const auto dir = model_folder(model);
  std::vector<std::filesystem::path> out;
  out.reserve(model.files.size());
  for (const auto& f : model.files) out.push_back(dir / std::string(f.filename));
  return out;
}

// whisper-small gives models/whisper-small-Q5_K_M.gguf, while parakeet-tdt-0.6b-v3 gives the
// folder models/parakeet-tdt-0.6b-v3-int8. The integrity check finds the model for a path by
// comparing it with this result, so a change here also changes which paths it recognises.
std::filesystem::path model_path(const CatalogModel& model) {
  if (model.subdir || model.files.empty()) return model_folder(model);
  return model_folder(model) / std::string(model.files.front().filename);
}

bool is_downloaded(const CatalogModel& model) {
  // The speech engines and the language classifier load their files here, and a file cut short or
  // swollen by a write gone wrong can crash them: such a file does not count.
  const bool sized = is_speech(model.engine) || model.engine == ModelEngine::LangId;
  const auto paths = model_dir(model);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (sized) {
      if (!integrity::in_place(paths[i], model.files[i].size_bytes)) return false;
      continue;
    }
    std::error_code ec;
    // For text and speaker models existence is enough, whatever the size; a wrong size shows up
    // only in the check before loading. A file system error counts as missing.
    if (!std::filesystem::exists(paths[i], ec)) return false;
  }
  return true;
}

// Looks at the disk for each model in the table, so the answer can differ from one call to the
// next.
std::vector<const CatalogModel*> downloaded_models() {
  std::vector<const CatalogModel*> out;
  for (const auto& m : kModels)
    if (is_downloaded(m)) out.push_back(&m);
  return out;
}

const CatalogModel* local_speech_model(std::string_view configured_id) {
  // The configured id must name a model that is both a speech model and complete; a text model's
  // id falls through to the search below.
  if (const auto* m = find_model(configured_id); m && is_speech(m->engine) && is_downloaded(*m)) return m;
  // Table order decides here: with whisper-small and parakeet-tdt-0.6b-v3 both downloaded,
  // whisper-small is returned because it stands first.
  for (const auto* m : downloaded_models())
    if (is_speech(m->engine)) return m;
  return nullptr;
}

const CatalogModel* pick_local_text_model(std::string_view model_id) {
  if (const auto* m = find_model(model_id); m && m->engine == ModelEngine::Llama && is_downloaded(*m)) return m;
  // Comes before the search in table order because qwen2.5-3b-instruct stands ahead of Gemma in
  // the table and would otherwise win whenever both are downloaded.
  if (const auto* gemma = find_model("gemma-4-e4b-it"); gemma && is_downloaded(*gemma)) return gemma;
  for (const auto* m : downloaded_models())
    if (m->engine == ModelEngine::Llama) return m;
  return nullptr;
}

// The count rises only through note_model_load, so code that loads weights has to call it. The
// counter is atomic, so loads on several threads are not lost.
std::uint64_t model_loads() { return g_loads.load(); }
void note_model_load() { ++g_loads; }

}  // namespace vorbellix::models::registry
