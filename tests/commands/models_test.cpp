/*
 * Runs the model commands against a small catalog, a temporary home and a fake hub that serves the
 * model files over HTTP. SetUp turns one list of specs into both the catalog and the hub's
 * replies, so names, sizes and hashes agree. Each call gets a new Services that refers to the
 * fixture's settings, engines, download slot and cancel flag; calls made one after another or from
 * two threads therefore share that state. The tests then look at the answer and at what the
 * command left behind: files on disk, settings, progress events, and engines unloaded or kept.
 */
#include "commands/models.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "core/json.hpp"
#include "core/sha256.hpp"
#include "fakes/fake_local_engine.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "models/download.hpp"

namespace vorbellix::commands::model_commands {
namespace {

namespace fs = std::filesystem;
namespace reg = models::registry;
using core::json::Json;
using reg::ModelEngine;
using vorbellix::testing::FakeLocalEngine;
using vorbellix::testing::FakeReply;
using vorbellix::testing::FakeServer;
using vorbellix::testing::RecordedRequest;
using std::chrono::milliseconds;

constexpr std::string_view kHubRepo = "tester/tiny-speech";
constexpr std::string_view kHubRevision = "89abcdef0123456789abcdef0123456789abcdef";

// Fills the file with a pattern that repeats every 31 bytes, starting from `seed`. The hub sends
// pieces of 100 bytes, and 100 is no multiple of 31, so two neighbouring full pieces differ and a
// swap would change the content.
std::string model_bytes(std::size_t n, char seed) {
  std::string s(n, seed);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + static_cast<char>(i % 31));
  return s;
}

// A small catalog of every listed and unlisted kind, with a fake hub that serves its files.
class ModelCommands : public ::testing::Test {
 protected:
  // Owns the bytes as well as the names, so the hub, install() and the checks after a download all
  // work from the same content.
  struct Spec {
    std::string id;
    std::string name;
    ModelEngine engine;
    std::optional<std::string> subdir;
    std::vector<std::pair<std::string, std::string>> files;  // name, bytes
  };

  void SetUp() override {
    // The voice-activity model is present, so a download fetches only the model asked for.
    vorbellix::testing::write_text(reg::model_path(reg::voice_activity_model()), "vad");
    // The sizes return in the expected numbers: tiny-whisper has 2000 bytes, tiny-parakeet 1200 +
    // 300 = 1500 in its folder "pk", tiny-text 500. The list is filled once and not changed
    // afterwards, so references into it stay valid.
    specs_ = {
        {"tiny-whisper", "Tiny Whisper", ModelEngine::Whisper, std::nullopt, {{"w.bin", model_bytes(2000, 'a')}}},
        {"tiny-parakeet", "Tiny Parakeet", ModelEngine::Parakeet, "pk",
         {{"p1.bin", model_bytes(1200, 'b')}, {"p2.bin", model_bytes(300, 'c')}}},
        {"tiny-langid", "Tiny Language ID", ModelEngine::LangId, std::nullopt, {{"l.bin", model_bytes(400, 'd')}}},
        {"tiny-text", "Tiny Text", ModelEngine::Llama, std::nullopt, {{"t.gguf", model_bytes(500, 'e')}}},
    };
    // First pass: hash every file, describe it for the catalog and put it on the hub. The catalog
    // entries are made in a second pass, when all file lists are complete.
    for (const auto& spec : specs_) {
      auto& files = files_.emplace_back();
      for (const auto& [name, bytes] : spec.files) {
        shas_.push_back(core::sha256_hex(bytes));
        files.push_back(reg::ModelFile{name, shas_.back(), bytes.size()});
        serve(name, bytes);
      }
    }
    for (std::size_t i = 0; i < specs_.size(); ++i) {
      reg::CatalogModel m;
      m.id = specs_[i].id;
      m.name = specs_[i].name;
      m.repo = kHubRepo;
      m.revision = kHubRevision;
      m.engine = specs_[i].engine;
      // Set only for tiny-parakeet; the others keep the default and have no folder of their own.
      if (specs_[i].subdir) m.subdir = *specs_[i].subdir;
      m.files = files_[i];
      m.language_count = 1;
      m.best_for = "tests";
      m.license = "MIT";
      m.ram_hint_mb = 10;
      catalog_.push_back(m);
    }
  }

  static std::string hub_path(const std::string& file) {
    return "/" + std::string(kHubRepo) + "/resolve/" + std::string(kHubRevision) + "/" + file;
  }

  // Serves the file in pieces, `pause` before each but the first.
  void serve(const std::string& file, const std::string& bytes, milliseconds pause = milliseconds(0)) {
    // The handler keeps its own copy of the bytes. A test can call serve() again for the same file
    // to replace a fast reply with a slow one.
    hub.on("GET", hub_path(file), [bytes, pause](const RecordedRequest&) {
      std::vector<std::string> pieces;
      // 2000 bytes make 20 pieces; with a pause of 200 ms before all but the first, the file takes
      // about 3.8 seconds.
      for (std::size_t at = 0; at < bytes.size(); at += 100) pieces.push_back(bytes.substr(at, 100));
      return FakeReply::stream(pieces, pause, "application/octet-stream");
    });
  }

  // The pointer leads into catalog_, which no longer changes after SetUp. An unknown id gives
  // null, and the commands receive this same lookup through Services.
  const reg::CatalogModel* find(std::string_view id) const {
    for (const auto& m : catalog_)
      if (m.id == id) return &m;
    return nullptr;
  }
  const Spec& spec(std::string_view id) const {
    for (const auto& s : specs_)
      if (s.id == id) return s;
    throw std::logic_error("no such test model");
  }

  // The model's files on disk, as a finished download leaves them.
  void install(std::string_view id) {
    // The paths come in the order of the model's files, so path `i` gets the bytes of file `i`.
    const auto paths = reg::model_dir(*find(id));
    for (std::size_t i = 0; i < paths.size(); ++i) vorbellix::testing::write_text(paths[i], spec(id).files[i].second);
  }

  Services services() {
    // The callbacks read the fixture when they are called, not when Services is built: a test can
    // change `free` and the next call sees it. Events are added under a mutex because a download
    // may run on another thread.
    return Services{
        .running = settings::RunningSettings{tree, [this](const settings::Settings&) { ++published; }},
        .engine = engine,
        .cache = cache,
        .download = download,
        .cancel = cancel,
        .free_model_offer = offer,
        .downloads = downloads,
        .emit = [this](std::string_view event, const Json& payload) {
          std::lock_guard lock(events_m);
          events.emplace_back(std::string(event), payload);
        },
        .catalog = catalog_,
        .find = [this](std::string_view id) { return find(id); },
        .free_space = [this](const fs::path&) { return free; },
    };
  }

  PageAnswer call(Body body, Json args = Json::object()) {
    auto svc = services();
    return body(svc, args);
  }
  // Only for answers that succeeded, since it reads the text without looking at the error side.
  static Json json_of(const PageAnswer& a) { return Json::parse(a->text); }
  static PageAnswer refused(std::string text) { return std::unexpected(std::move(text)); }

  settings::Settings current() { return settings::settings_snapshot(tree); }
  // The settings stay locked until `change` returns, so it must not take the same lock, for
  // instance through current().
  void edit(const std::function<void(settings::Settings&)>& change) { change(**tree.lock()); }

  vorbellix::testing::TempHome home;
  FakeServer hub;
  std::vector<Spec> specs_;
  // A deque, like files_ below: adding at the end leaves references to earlier elements valid,
  // where a growing vector could move them away from under the catalog.
  std::deque<std::string> shas_;
  std::deque<std::vector<reg::ModelFile>> files_;
  std::vector<reg::CatalogModel> catalog_;

  core::Guarded<settings::Settings> tree{"settings", settings::default_settings()};
  core::Guarded<std::optional<stt::local::SpeechEngineSlot>> engine{"engine"};
  stt::local::EngineCache cache;
  models::download::DownloadSlot download{"download"};
  std::atomic<bool> cancel{false};
  std::atomic<bool> offer{false};
  // What the disk space command reports. It can also hold an error code, so a test can make the
  // query fail.
  std::expected<std::uint64_t, std::error_code> free = std::uint64_t{1} << 40;
  // Uses hub.url() while it is being constructed, so `hub` must be declared earlier. Its own space
  // check has a fixed result and does not follow `free`.
  models::download::Downloads downloads{hub.url(), [](const fs::path&) -> std::expected<std::uint64_t, std::error_code> {
                                          return std::uint64_t{1} << 40;
                                        }};
  int published = 0;
  std::mutex events_m;
  std::vector<std::pair<std::string, Json>> events;
};

TEST_F(ModelCommands, TheListShowsSpeechAndTextModelsWithTheirState) {
  install("tiny-whisper");
  install("tiny-text");
  struct Row {
    const char* name;
    const char* active_model;
    const char* polish_provider;
    const char* polish_model;
    std::vector<std::string> active;
  };
  // A speech model is active by its id alone, downloaded or not. A text model also needs the
  // provider "local.llama": with "ollama" the matching name "tiny-text" is not enough. A
  // difference in case matches nothing.
  const Row rows[] = {
      {"the speech choice alone", "tiny-whisper", "ollama", "tiny-text", {"tiny-whisper"}},
      {"a speech model is active whatever the provider", "tiny-parakeet", "local.llama", "other", {"tiny-parakeet"}},
      {"the local text model", "none", "local.llama", "tiny-text", {"tiny-text"}},
      {"ids match byte for byte", "Tiny-Whisper", "local.llama", "TINY-TEXT", {}},
  };
  for (const auto& row : rows) {
    edit([&](settings::Settings& s) {
      s.stt.active_model = row.active_model;
      // The same cloud provider in every row, which shows that the speech model's flag does not
      // depend on it.
      s.stt.active_provider = "cloud.groq";
      s.polish.provider = row.polish_provider;
      s.polish.model = row.polish_model;
    });
    const auto answer = call(list_models);
    ASSERT_TRUE(answer) << row.name;
    const Json list = json_of(answer);
    std::vector<std::string> ids, active, downloaded;
    for (const auto& m : list) {
      ids.push_back(m["id"]);
      if (m["active"]) active.push_back(m["id"]);
      if (m["downloaded"]) downloaded.push_back(m["id"]);
    }
    // tiny-langid is in the catalog but not in the list: the language classifier is not offered as
    // a choice.
    EXPECT_EQ(ids, (std::vector<std::string>{"tiny-whisper", "tiny-parakeet", "tiny-text"})) << row.name;
    EXPECT_EQ(active, row.active) << row.name;
    EXPECT_EQ(downloaded, (std::vector<std::string>{"tiny-whisper", "tiny-text"})) << row.name;
  }
  // The members of a row, in their order.
  const auto parakeet = core::json::parse_ordered(call(list_models)->text)->at(1);
  // Read with the order-keeping parser, so the keys appear as the command wrote them and the order
  // can be compared too.
  std::vector<std::string> keys;
  for (const auto& [key, value] : parakeet.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "repo", "revision", "engine", "subdir", "files",
                                            "language_count", "languages", "best_for", "license", "attribution",
                                            "ram_hint_mb", "supports_translation", "holds_full_prompt", "downloaded",
                                            "active", "size_bytes", "runs_here"}));
  EXPECT_EQ(parakeet["engine"], "Parakeet");
  EXPECT_EQ(parakeet["subdir"], "pk");
  // The sum over both files, 1200 + 300.
  EXPECT_EQ(parakeet["size_bytes"], 1500);
  EXPECT_EQ(parakeet["files"][1]["filename"], "p2.bin");
  EXPECT_EQ(parakeet["files"][1]["size_bytes"], 300);
}

TEST_F(ModelCommands, ADownloadLandsWithProgressAndFreesTheSlot) {
  const auto answer = call(download_model, {{"modelId", "tiny-parakeet"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "null");
  for (std::size_t i = 0; i < 2; ++i)
    EXPECT_EQ(vorbellix::testing::read_text(reg::model_dir(*find("tiny-parakeet"))[i]), spec("tiny-parakeet").files[i].second);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "model://progress");
  // Progress counts the whole model: the last event says 1500 of 1500, not the 300 bytes of the
  // second file.
  EXPECT_EQ(events.back().second, (Json{{"model_id", "tiny-parakeet"}, {"downloaded_bytes", 1500}, {"total_bytes", 1500}}));
  // The slot is empty again after the download; otherwise the next one would be refused as already
  // running.
  EXPECT_EQ(call(downloading_model)->text, "null");
  EXPECT_TRUE(json_of(call(list_models))[1]["downloaded"]);
}

TEST_F(ModelCommands, ABundleDownloadsItsModelsInTurn) {
  const auto answer = call(download_bundle, {{"modelIds", {"tiny-parakeet", "tiny-whisper"}}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->text, "null");
  EXPECT_TRUE(reg::is_downloaded(*find("tiny-parakeet")));
  EXPECT_TRUE(reg::is_downloaded(*find("tiny-whisper")));
  EXPECT_EQ(call(downloading_model)->text, "null");
}

TEST_F(ModelCommands, BadIdsAndArgumentsChangeNothing) {
  struct Row {
    const char* name;
    Body body;
    Json args;
    std::string error;
  };
  // Ids are compared with case, so "Tiny-Whisper" is unknown even though tiny-whisper is on disk.
  // An existing id can still be refused: for its kind, as with the text model and the classifier,
  // or because its files are missing.
  const Row rows[] = {
      {"download of an unknown id", download_model, {{"modelId", "tiny-nothing"}}, "unknown model tiny-nothing"},
      {"delete of an unknown id", delete_model, {{"modelId", "Tiny-Whisper"}}, "unknown model Tiny-Whisper"},
      {"activating an unknown id", set_active_model, {{"modelId", ""}}, "unknown model "},
      {"activating the text model", set_active_model, {{"modelId", "tiny-text"}}, "Tiny Text is not a speech model"},
      {"activating the language classifier", set_active_model, {{"modelId", "tiny-langid"}},
       "Tiny Language ID is not a speech model"},
      {"activating a model not on disk", set_active_model, {{"modelId", "tiny-parakeet"}}, "Tiny Parakeet is not downloaded"},
      {"a bundle with an unknown id", download_bundle, {{"modelIds", {"tiny-parakeet", "tiny-nothing"}}},
       "unknown model tiny-nothing"},
      {"a bundle that is no list", download_bundle, {{"modelIds", "tiny-parakeet"}},
       "invalid args `modelIds` for command `download_bundle`: invalid type: string \"tiny-parakeet\", expected a sequence"},
      {"a missing id", delete_model, Json::object(),
       "invalid args `modelId` for command `delete_model`: command delete_model missing required key modelId"},
  };
  // Puts a real model on disk, so that a delete acting on the wrong id would be noticed.
  install("tiny-whisper");
  const settings::Settings before = current();
  for (const auto& row : rows) {
    EXPECT_EQ(call(row.body, row.args), refused(row.error)) << row.name;
    EXPECT_EQ(current(), before) << row.name;
    EXPECT_EQ(published, 0) << row.name;
    EXPECT_TRUE(reg::is_downloaded(*find("tiny-whisper"))) << row.name;
  }
  // No request at all, although the bundle names the valid tiny-parakeet first: every id is
  // checked before the first download begins.
  EXPECT_TRUE(hub.requests().empty());
}

TEST_F(ModelCommands, OneDownloadAtATimeAndACancelEndsIt) {
  // The whisper file trickles in, so its download is still running while the others are asked.
  serve("w.bin", spec("tiny-whisper").files[0].second, milliseconds(200));
  EXPECT_EQ(call(cancel_download)->text, "null");  // nothing runs: the next download still starts
  auto first = std::async(std::launch::async, [this] { return call(download_model, {{"modelId", "tiny-whisper"}}); });
  // Once the hub has seen the request, the first download holds the slot. Asking earlier could
  // find the slot still free and start the second model instead.
  ASSERT_TRUE(hub.wait_for_requests(1, milliseconds(10'000)));
  EXPECT_EQ(json_of(call(downloading_model)), "tiny-whisper");
  EXPECT_EQ(call(download_model, {{"modelId", "tiny-parakeet"}}), refused("tiny-whisper is already downloading"));
  EXPECT_EQ(call(cancel_download)->text, "null");
  // Waits for the other thread, so the checks below run after the cancelled download has ended and
  // released the slot.
  EXPECT_EQ(first.get(), refused("cancelled"));
  EXPECT_EQ(call(downloading_model)->text, "null");
  EXPECT_FALSE(fs::exists(reg::model_path(*find("tiny-whisper"))));

  // Shows that neither the slot nor the cancel request carries over to the next download.
  ASSERT_TRUE(call(download_model, {{"modelId", "tiny-parakeet"}}));
  EXPECT_TRUE(reg::is_downloaded(*find("tiny-parakeet")));
}

TEST_F(ModelCommands, DeletingRemovesOnlyTheModelsFilesAndCountsThem) {
  struct Row {
    const char* name;
    const char* id;
    bool installed;
    std::size_t partial;  // bytes of a leftover "{file}.part" beside the first file
    std::uint64_t freed;
  };
  // `freed` is what was really on disk, partial files included: for tiny-whisper 2000 + 90 = 2090.
  // Deleting a model that has no files succeeds with 0.
  const Row rows[] = {
      {"a model not on disk", "tiny-parakeet", false, 0, 0},
      {"a leftover partial file", "tiny-parakeet", false, 700, 700},
      {"a downloaded model", "tiny-parakeet", true, 0, 1500},
      {"a downloaded model with a partial file", "tiny-whisper", true, 90, 2090},
      {"the text model", "tiny-text", true, 0, 500},
  };
  for (const auto& row : rows) {
    // Every row starts from an empty models folder, so leftovers of the previous row cannot add to
    // the count.
    fs::remove_all(reg::models_root());
    const reg::CatalogModel& model = *find(row.id);
    const fs::path first = reg::model_dir(model).front();
    if (row.installed) install(row.id);
    if (row.partial) vorbellix::testing::write_text(models::download::partial_file_path(first), std::string(row.partial, 'x'));
    // What lies beside the model but is not one of its files stays.
    const fs::path foreign = reg::model_folder(model) / "notes.txt";
    vorbellix::testing::write_text(foreign, "mine");
    // A second model that must survive; like tiny-whisper and tiny-text it has no sub-folder.
    install("tiny-langid");
    const auto answer = call(delete_model, {{"modelId", row.id}});
    ASSERT_TRUE(answer) << row.name << ": " << answer.error();
    EXPECT_EQ(json_of(answer), row.freed) << row.name;
    for (const auto& path : reg::model_dir(model)) {
      EXPECT_FALSE(fs::exists(path)) << row.name;
      EXPECT_FALSE(fs::exists(models::download::partial_file_path(path))) << row.name;
    }
    EXPECT_EQ(vorbellix::testing::read_text(foreign), "mine") << row.name;
    EXPECT_TRUE(reg::is_downloaded(*find("tiny-langid"))) << row.name;
  }
  // A sub-folder the model emptied goes with it.
  fs::remove_all(reg::models_root());
  // Without notes.txt this time: in the loop that file kept the folder from being empty, so only
  // here can its removal be seen.
  install("tiny-parakeet");
  ASSERT_TRUE(call(delete_model, {{"modelId", "tiny-parakeet"}}));
  EXPECT_FALSE(fs::exists(reg::model_folder(*find("tiny-parakeet"))));
  EXPECT_TRUE(fs::exists(reg::models_root()));
}

TEST_F(ModelCommands, DeletingTheActiveModelHandsOverToAnotherSpeechModel) {
  // The language classifier and a text model are downloaded too; neither can take over.
  install("tiny-whisper");
  install("tiny-langid");
  install("tiny-text");
  edit([](settings::Settings& s) {
    s.stt.active_model = "tiny-whisper";
    s.stt.active_provider = "local.whisper";
  });
  // The slot holds an engine tied to the file about to be deleted, and counts how often it is
  // unloaded.
  auto in_slot = std::make_shared<FakeLocalEngine>(stt::local::Family::Whisper, reg::model_path(*find("tiny-whisper")));
  **engine.lock() = stt::local::SpeechEngineSlot{in_slot};
  const settings::Settings before = current();
  // The refusal comes before any change: the file stays, the settings stay and the engine in the
  // slot is not unloaded.
  EXPECT_EQ(call(delete_model, {{"modelId", "tiny-whisper"}}),
            refused("Tiny Whisper is the only model you have; download another first"));
  EXPECT_EQ(current(), before);
  EXPECT_TRUE(reg::is_downloaded(*find("tiny-whisper")));
  EXPECT_EQ(in_slot->unloads, 0);

  // Now there is a speech model to take over, so the same delete goes through.
  install("tiny-parakeet");
  auto parakeet = std::make_shared<FakeLocalEngine>(stt::local::Family::Parakeet, reg::model_path(*find("tiny-parakeet")));
  auto whisper = std::make_shared<FakeLocalEngine>(stt::local::Family::Whisper, reg::model_path(*find("tiny-whisper")));
  **cache.slot(stt::local::Family::Parakeet).lock() = parakeet;
  **cache.slot(stt::local::Family::Whisper).lock() = whisper;
  const auto answer = call(delete_model, {{"modelId", "tiny-whisper"}});
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(json_of(answer), 2000);
  EXPECT_EQ(current().stt.active_model, "tiny-parakeet");
  // The provider follows the new model's engine, so model and provider never name different
  // engines after the handover.
  EXPECT_EQ(current().stt.active_provider, "local.parakeet");
  EXPECT_EQ(published, 1);
  // The slot is emptied as well as its engine unloaded, so nothing goes on using the model that
  // was just deleted.
  EXPECT_FALSE(**engine.lock());
  EXPECT_EQ(in_slot->unloads, 1);
  EXPECT_EQ(whisper->unloads, 1);   // loaded from the deleted file
  EXPECT_EQ(parakeet->unloads, 0);  // another model's engine stays
}

TEST_F(ModelCommands, DeletingTheActiveModelThatIsNotOnDiskKeepsTheChoiceWithoutOthers) {
  edit([](settings::Settings& s) { s.stt.active_model = "tiny-whisper"; });
  vorbellix::testing::write_text(models::download::partial_file_path(reg::model_path(*find("tiny-whisper"))), "part");
  const settings::Settings before = current();
  // The only file is the leftover partial one, 4 bytes of "part". Since the active model is not on
  // disk, the delete is not refused for lack of another, and the choice is left as it is.
  EXPECT_EQ(json_of(call(delete_model, {{"modelId", "tiny-whisper"}})), 4);
  EXPECT_EQ(current(), before);
  EXPECT_EQ(published, 0);
}

TEST_F(ModelCommands, ActivatingASpeechModelSetsItsEngineAndEmptiesTheSlot) {
  install("tiny-parakeet");
  auto in_slot = std::make_shared<FakeLocalEngine>(stt::local::Family::Whisper);
  **engine.lock() = stt::local::SpeechEngineSlot{in_slot};
  const auto answer = call(set_active_model, {{"modelId", "tiny-parakeet"}});
  ASSERT_TRUE(answer) << answer.error();
  // The answer carries the updated settings, so the page need not ask for them again.
  EXPECT_EQ(json_of(answer)["stt"]["active_model"], "tiny-parakeet");
  EXPECT_EQ(json_of(answer)["stt"]["active_provider"], "local.parakeet");
  EXPECT_EQ(current().stt.active_provider, "local.parakeet");
  EXPECT_EQ(published, 1);
  // Activating drops the engine of the previous choice and loads nothing in its place; the slot is
  // left empty.
  EXPECT_FALSE(**engine.lock());
  EXPECT_EQ(in_slot->unloads, 1);
}

TEST_F(ModelCommands, FreeSpaceAndTheFreeModelOffer) {
  EXPECT_EQ(json_of(call(available_disk_space)), std::uint64_t{1} << 40);
  free = std::unexpected(std::make_error_code(std::errc::io_error));
  // A failed query is answered with null and not with an error, so the page can tell "unknown"
  // from a number.
  EXPECT_EQ(call(available_disk_space)->text, "null");

  EXPECT_EQ(call(take_free_model_offer)->text, "false");
  offer = true;
  // Reading the offer also clears it: it is true for one call and false from then on.
  EXPECT_EQ(call(take_free_model_offer)->text, "true");
  EXPECT_EQ(call(take_free_model_offer)->text, "false");
}

}  // namespace
}  // namespace vorbellix::commands::model_commands
