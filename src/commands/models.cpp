/*
 * Lists, downloads, deletes and activates the models of the catalog for the page. Each command
 * finds its model by id, refuses what cannot work on this system, and leaves the transfer itself
 * to svc.downloads, which shares the download slot and the cancel flag with the commands here.
 * Deleting or activating a speech model touches three things that must agree: the files on disk,
 * the choice in the settings tree, and the engine already loaded in memory. The settings are
 * therefore written before keep_resident is given the new model.
 */
#include "commands/models.hpp"

#include <array>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "commands/dispatcher.hpp"
#include "commands/settings.hpp"
#include "core/args.hpp"
#include "core/json.hpp"
#include "stt/local/model_engines.hpp"

namespace vorbellix::commands::model_commands {

namespace {

namespace fs = std::filesystem;
namespace reg = models::registry;
using core::json::Json;
using core::json::OrderedJson;
using reg::CatalogModel;
using reg::ModelEngine;

constexpr std::string_view kLocalTextProvider = "local.llama";

// Engines that are neither speech nor Llama stay off the page's list, though delete_model still
// accepts their ids.
bool listed(ModelEngine engine) { return reg::is_speech(engine) || engine == ModelEngine::Llama; }

// A finder in the services takes the place of the built-in registry. Callers must check for null,
// which stands for an unknown id.
const CatalogModel* lookup(Services& svc, std::string_view id) { return svc.find ? svc.find(id) : reg::find_model(id); }

std::string unknown_model_text(std::string_view id) { return fmt::format("unknown model {}", id); }

// Text models run on llama.cpp, which every build links; a speech model on disk is judged by its
// files, one not downloaded yet by the catalog's file names.
bool model_runs_here(const CatalogModel& m) {
  if (!reg::is_speech(m.engine)) return true;
  return reg::is_downloaded(m) ? stt::local::runs_here(m) : stt::local::could_run_here(m);
}

std::string not_here_text(const CatalogModel& m) {
  return fmt::format("{} does not run on this system; choose another model", m.name);
}

// The downloaded speech models of the catalog other than `except`, in catalog order.
std::vector<const CatalogModel*> other_speech_models(Services& svc, std::string_view except) {
  // The pointers lead into svc.catalog and are not copies. The order matters, since delete_model
  // makes the first one the new active model.
  std::vector<const CatalogModel*> out;
  for (const CatalogModel& m : svc.catalog)
    if (reg::is_speech(m.engine) && m.id != except && reg::is_downloaded(m)) out.push_back(&m);
  return out;
}

// Takes the pipeline's engine out of its slot and frees its model, so the next dictation loads
// the settings' choice. The slot's lock is let go before the model is freed.
void empty_engine_slot(Services& svc) {
  std::optional<stt::local::SpeechEngineSlot> taken;
  // The guard lives just as long as this if statement, which is what frees the lock before the
  // unload below. If the lock cannot be taken, taken stays empty and nothing is unloaded.
  if (auto g = svc.engine.lock()) taken = std::exchange(**g, std::nullopt);
  if (taken && taken->engine) stt::local::unload_any(*taken->engine);
}

// Removes one file when it is there (a link itself, never its target) and adds what it held.
std::expected<void, std::string> remove_counted(const fs::path& path, std::uint64_t& freed) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  // A file that is not there, or whose status cannot be read, counts as success. So delete_model
  // can name both the finished and the partial file without knowing which exists.
  if (ec || !fs::exists(st)) return {};
  std::uint64_t size = 0;
  // Just regular files add to the count: a 600-byte file adds 600, a link adds 0, and so does a
  // file whose size cannot be read.
  if (fs::is_regular_file(st)) {
    const auto n = fs::file_size(path, ec);
    if (!ec) size = n;
  }
  // False without an error code means the path was already gone, which is not a failure.
  if (!fs::remove(path, ec) && ec) return std::unexpected(ec.message());
  freed += size;
  return {};
}

PageAnswer answer_settings(Services& svc) {
  const settings::Settings now = settings::settings_snapshot(svc.running.tree);
  if (svc.running.settings_changed) svc.running.settings_changed(now);
  // Taken again after the callback, so a change the callback makes to the tree is already in the
  // answer.
  return settings_commands::respond_with_settings(settings::settings_snapshot(svc.running.tree));
}

// Declares var from a parsed argument or returns the parse error from the enclosing function. As
// it expands to several statements, use it at the top level of a command's body.
#define VX_MODEL_ARG(var, expr)                                 \
  auto var##_read = (expr);                                     \
  if (!var##_read) return respond_string(var##_read.error());   \
  auto var = std::move(*var##_read)

// The array takes its size from the rows, so adding a command needs no count to be changed.
constexpr std::array kCommands{
    Named{"list_models", list_models},
    Named{"download_model", download_model},
    Named{"download_bundle", download_bundle},
    Named{"download_refine_models", download_refine_models},
    Named{"download_voice_model", download_voice_model},
    Named{"cancel_download", cancel_download},
    Named{"downloading_model", downloading_model},
    Named{"delete_model", delete_model},
    Named{"available_disk_space", available_disk_space},
    Named{"set_active_model", set_active_model},
    Named{"take_free_model_offer", take_free_model_offer},
};

}  // namespace

// An empty result means the engine has no speech provider. Both places that store the result in
// the settings pass speech models, so the empty text is not written there. The switch has no
// default, which lets a compiler warn when a new engine is not handled.
std::string_view engine_provider_id(ModelEngine engine) {
  switch (engine) {
    case ModelEngine::Whisper: return "local.whisper";
    case ModelEngine::Parakeet: return "local.parakeet";
    case ModelEngine::Qwen: return "local.qwen";
    case ModelEngine::LangId:
    case ModelEngine::Llama:
    case ModelEngine::Speaker: return {};
  }
  return {};
}

// Builds one row of the model list. Keys go out in the order they are set here, and optional
// fields become null rather than being left out, so each row has the same keys.
OrderedJson model_row_json(const CatalogModel& m, const settings::Settings& s) {
  OrderedJson row = OrderedJson::object();
  row["id"] = std::string(m.id);
  row["name"] = std::string(m.name);
  row["repo"] = std::string(m.repo);
  row["revision"] = std::string(m.revision);
  row["engine"] = std::string(reg::engine_name(m.engine));
  row["subdir"] = m.subdir ? OrderedJson(std::string(*m.subdir)) : OrderedJson(nullptr);
  OrderedJson files = OrderedJson::array();
  for (const auto& f : m.files) {
    OrderedJson file = OrderedJson::object();
    file["filename"] = std::string(f.filename);
    file["sha256"] = std::string(f.sha256);
    file["size_bytes"] = f.size_bytes;
    files.push_back(std::move(file));
  }
  row["files"] = std::move(files);
  row["language_count"] = m.language_count;
  OrderedJson languages = OrderedJson::array();
  for (std::string_view code : m.languages) languages.push_back(std::string(code));
  row["languages"] = std::move(languages);
  row["best_for"] = std::string(m.best_for);
  row["license"] = std::string(m.license);
  row["attribution"] = m.attribution ? OrderedJson(std::string(*m.attribution)) : OrderedJson(nullptr);
  row["ram_hint_mb"] = m.ram_hint_mb;
  row["supports_translation"] = m.supports_translation;
  row["holds_full_prompt"] = m.holds_full_prompt;
  row["downloaded"] = reg::is_downloaded(m);
  // A speech model is active by its id alone. A text model also needs the local provider to be
  // chosen: with another provider, a stored polish.model of the same id does not make the row
  // active.
  const bool active = reg::is_speech(m.engine)
                          ? m.id == s.stt.active_model
                          : s.polish.provider == kLocalTextProvider && m.id == s.polish.model;
  row["active"] = active;
  row["size_bytes"] = m.size_bytes();
  // For a model not downloaded yet this rests on the catalog's file names, so the value may differ
  // once the files are on disk.
  row["runs_here"] = model_runs_here(m);
  return row;
}

PageAnswer list_models(Services& svc, const Json&) {
  // One snapshot serves all the rows, so a change made meanwhile cannot mark two speech models as
  // active in one list.
  const settings::Settings s = settings::settings_snapshot(svc.running.tree);
  OrderedJson rows = OrderedJson::array();
  for (const CatalogModel& m : svc.catalog)
    if (listed(m.engine)) rows.push_back(model_row_json(m, s));
  return respond_ordered(rows);
}

PageAnswer download_model(Services& svc, const Json& a) {
  VX_MODEL_ARG(id, core::args::required_string("download_model", a, "modelId"));
  // Checked first, so no large transfer starts for a model that could not be used. An unknown id
  // passes this test and is left to the download code, whose error becomes the answer.
  if (const CatalogModel* model = lookup(svc, id); model && !model_runs_here(*model))
    return respond_string(not_here_text(*model));
  auto done = svc.downloads.download_model(svc.download, svc.cancel, id, svc.emit, svc.find);
  if (!done) return respond_string(done.error());
  return respond_null();
}

PageAnswer download_bundle(Services& svc, const Json& a) {
  VX_MODEL_ARG(ids, core::args::required<std::vector<std::string>>("download_bundle", a, "modelIds", [](const Json& v) {
                 return core::json::read_vec<std::string>(v, core::json::read_string);
               }));
  // The whole list is checked before anything is fetched: if the second of two models cannot run
  // here, the first is not downloaded either.
  for (const auto& id : ids)
    if (const CatalogModel* model = lookup(svc, id); model && !model_runs_here(*model))
      return respond_string(not_here_text(*model));
  auto done = svc.downloads.download_bundle(svc.download, svc.cancel, ids, svc.emit, svc.find);
  if (!done) return respond_string(done.error());
  return respond_null();
}

PageAnswer download_refine_models(Services& svc, const Json&) {
  auto done = svc.downloads.download_refine_models();
  if (!done) return respond_string(done.error());
  return respond_null();
}

PageAnswer download_voice_model(Services& svc, const Json&) {
  auto done = svc.downloads.download_voice_model();
  if (!done) return respond_string(done.error());
  return respond_null();
}

PageAnswer cancel_download(Services& svc, const Json&) {
  // Just raises the flag that the download calls were given, and does not wait for them. The null
  // answer therefore says nothing about whether a download was running or has stopped.
  svc.cancel.store(true, std::memory_order_release);
  return respond_null();
}

PageAnswer downloading_model(Services& svc, const Json&) {
  auto g = svc.download.lock();
  // No download and a lock that cannot be taken look the same to the page: both give null.
  if (!g || !**g) return respond_null();
  return respond_json(Json(***g));
}

// Deletes a model's files, then lets go of its engine and, if it was the active one, moves the
// settings to another speech model. The answer is the number of bytes freed.
PageAnswer delete_model(Services& svc, const Json& a) {
  VX_MODEL_ARG(id, core::args::required_string("delete_model", a, "modelId"));
  const CatalogModel* model = lookup(svc, id);
  if (!model) return respond_string(unknown_model_text(id));

  // Remembered now because the steps below change the active model.
  const bool was_active = settings::settings_snapshot(svc.running.tree).stt.active_model == model->id;
  // Only a speech model can stand in for the active one; the language classifier and the text
  // models never become the speech model.
  const std::vector<const CatalogModel*> others = other_speech_models(svc, model->id);
  if (was_active && others.empty() && reg::is_downloaded(*model))
    return respond_string(fmt::format("{} is the only model you have; download another first", model->name));

  std::uint64_t freed = 0;
  const fs::path folder = reg::model_folder(*model);
  for (const auto& f : model->files) {
    const fs::path path = folder / std::string(f.filename);
    // The first failure ends the command and leaves earlier files deleted. A second try passes
    // over those, as missing files succeed, but counts just what it removes itself.
    if (auto removed = remove_counted(path, freed); !removed) return respond_string(removed.error());
    // The remains of a broken-off download go too and are counted: files of 300 and 200 bytes plus
    // a 50-byte partial give 550.
    if (auto removed = remove_counted(models::download::partial_file_path(path), freed); !removed)
      return respond_string(removed.error());
  }
  // Only an emptied folder goes: anything else in it is not the model's.
  if (model->subdir) {
    std::error_code ignored;
    // This remove does not delete a folder that still holds something; it fails, and the error is
    // dropped on purpose.
    fs::remove(folder, ignored);
  }

  if (const auto family = stt::local::family_of(*model)) {
    const auto engine = stt::local::loaded_engine(svc.cache, *family);
    // The cache is asked by family, so the engine found may hold a different model of that family.
    // Comparing paths keeps that one loaded.
    if (engine && engine->model_path() == reg::model_path(*model)) stt::local::unload_any(*engine);
  }

  if (was_active) {
    empty_engine_slot(svc);
    if (!others.empty()) {
      {
        // Model and provider change under one lock, so no reader of the tree sees the new id
        // beside the old provider. If a Parakeet model comes first, the provider becomes
        // "local.parakeet".
        auto g = svc.running.tree.lock();
        if (!g) return respond_string(std::string(settings::kLockPoisonedText));
        (*g)->stt.active_model = std::string(others.front()->id);
        (*g)->stt.active_provider = std::string(engine_provider_id(others.front()->engine));
      }
      // The settings guard has ended by now, so neither the engine's loading nor the callback runs
      // with the tree locked.
      if (svc.local) stt::local::keep_resident(*svc.local, *others.front());
      if (svc.running.settings_changed) svc.running.settings_changed(settings::settings_snapshot(svc.running.tree));
    }
  }
  return respond_json(Json(freed));
}

PageAnswer available_disk_space(Services& svc, const Json&) {
  // Measured where the models are stored. A size that cannot be determined gives null, which the
  // page can tell from 0 bytes free.
  const auto free = svc.free_space ? svc.free_space(reg::models_root())
                                   : models::download::available_space(reg::models_root());
  if (!free) return respond_null();
  return respond_json(Json(*free));
}

PageAnswer set_active_model(Services& svc, const Json& a) {
  VX_MODEL_ARG(id, core::args::required_string("set_active_model", a, "modelId"));
  const CatalogModel* model = lookup(svc, id);
  if (!model) return respond_string(unknown_model_text(id));
  // The tests go from general to specific, and each has its own text. Speech comes first because
  // other engines have no provider id to store; being downloaded comes before running here, so
  // that the last test judges the real files.
  if (!reg::is_speech(model->engine)) return respond_string(fmt::format("{} is not a speech model", model->name));
  if (!reg::is_downloaded(*model)) return respond_string(fmt::format("{} is not downloaded", model->name));
  if (!model_runs_here(*model)) return respond_string(not_here_text(*model));
  {
    auto g = svc.running.tree.lock();
    if (!g) return respond_string(std::string(settings::kLockPoisonedText));
    (*g)->stt.active_model = std::string(model->id);
    (*g)->stt.active_provider = std::string(engine_provider_id(model->engine));
  }
  // Must follow the write above. If the slot were emptied first, a dictation starting in between
  // could load the old choice again and keep it.
  empty_engine_slot(svc);
  if (svc.local) stt::local::keep_resident(*svc.local, *model);
  return answer_settings(svc);
}

PageAnswer take_free_model_offer(Services& svc, const Json&) {
  // Reads the offer and clears it in one atomic step, so when two windows ask at once, one gets
  // true and the other false.
  return respond_json(Json(svc.free_model_offer.exchange(false)));
}

// The span covers a static table, so the caller may keep it.
std::span<const Named> speech_model_commands() { return kCommands; }

}  // namespace vorbellix::commands::model_commands
