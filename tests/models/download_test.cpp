/*
 * Downloads small generated models from a fake hub into a temporary home and checks the files,
 * partial files, requests and progress reports that result. The fixture builds a two-model catalog
 * and registers a handler per file; a test then changes what the hub answers or what lies on disk
 * before it starts a download. All tests go through the fixture's slot and cancel flag when they
 * use download_model or download_bundle, while download_model_files is called without the slot to
 * reach the lock below it. Later tests cover single helpers: free space, progress steps, checksums
 * and error texts.
 */
#include "models/download.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "core/log.hpp"
#include "core/sha256.hpp"
#include "fakes/fake_server.hpp"
#include "fakes/temp_home.hpp"
#include "fixtures/generated.hpp"

namespace vorbellix::models::download {
namespace {

namespace fs = std::filesystem;
using vorbellix::testing::FakeReply;
using vorbellix::testing::FakeServer;
using vorbellix::testing::RecordedRequest;
using Json = nlohmann::json;
using std::chrono::milliseconds;

constexpr std::string_view kRepo = "tester/tiny-models";
constexpr std::string_view kRevision = "0123456789abcdef0123456789abcdef01234567";

// An error answer sent chunked, so the fake's server does not apply the Range header to it.
FakeReply status_only(int status) {
  auto reply = FakeReply::stream({"no"}, milliseconds(0));
  reply.status = status;
  return reply;
}

// The same size and seed give the same bytes on every run, so checksums and resumed parts can be
// compared. A different seed gives a body of equal length but other content, which the checksum
// test uses.
std::string generated(std::size_t n, unsigned seed) {
  std::string s(n, '\0');
  unsigned x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1103515245u + 12345u;
    // Takes bits from the middle of the state, because the low bits of such a generator repeat
    // after very few steps.
    c = static_cast<char>(x >> 16);
  }
  return s;
}

// A test catalog of small generated files, and a fake hub that serves them.
class Downloading : public ::testing::Test {
 protected:
  struct File {
    std::string name;
    std::string bytes;
    std::string sha;
  };

  void SetUp() override {
    // The voice-activity model is on this computer, so a download fetches only what it is asked for.
    vorbellix::testing::write_text(registry::model_path(registry::voice_activity_model()), "vad");
    add_model("tiny-a", std::nullopt, {{"a.bin", generated(3000, 1)}});
    add_model("tiny-b", "b-folder", {{"b1.bin", generated(1500, 2)}, {"b2.txt", generated(700, 3)}});
    // The catalog is made from files_ and subdirs_, so both models have to be added first.
    build();
    for (const auto& [id, files] : files_)
      for (const auto& f : files) serve(f.name, f.bytes);
  }

  // Adds one entry to files_ and one to subdirs_ on each call. build() pairs the two by index, so
  // they have to stay the same length.
  void add_model(std::string id, std::optional<std::string> subdir,
                 std::vector<std::pair<std::string, std::string>> files) {
    auto& list = files_.emplace_back(std::move(id), std::vector<File>{}).second;
    for (auto& [name, bytes] : files) list.push_back({name, bytes, core::sha256_hex(bytes)});
    subdirs_.push_back(std::move(subdir));
  }

  // Makes the file lists of all models first and the catalog entries second, so each entry takes
  // its list from a container that no longer changes.
  void build() {
    model_files_.clear();
    models_.clear();
    for (const auto& [id, files] : files_) {
      auto& mf = model_files_.emplace_back();
      for (const auto& f : files) mf.push_back(registry::ModelFile{f.name, f.sha, f.bytes.size()});
    }
    for (std::size_t i = 0; i < files_.size(); ++i) {
      registry::CatalogModel m;
      m.id = files_[i].first;
      m.name = files_[i].first;
      m.repo = kRepo;
      m.revision = kRevision;
      if (subdirs_[i]) m.subdir = *subdirs_[i];
      m.files = model_files_[i];
      models_.push_back(m);
    }
  }

  std::string path_of(const std::string& file) {
    return "/" + std::string(kRepo) + "/resolve/" + std::string(kRevision) + "/" + file;
  }

  // Serves the file in pieces of `piece` bytes, honouring "Range: bytes=N-" unless told not to.
  void serve(const std::string& file, const std::string& bytes, bool honour_range = true, std::size_t piece = 512,
             milliseconds pause = milliseconds(0)) {
    // Captures by value, since the handler runs long after the arguments of serve() are gone.
    // Tests call serve() again for the same path when they need another behaviour.
    server.on("GET", path_of(file), [=](const RecordedRequest& r) {
      std::size_t from = 0;
      int status = 200;
      if (auto range = r.header("Range"); range && honour_range && range->starts_with("bytes=")) {
        // stoul stops at the dash, so "bytes=1000-" gives 1000.
        from = std::stoul(range->substr(6));
        if (from >= bytes.size()) return FakeReply::text("", 416);
        status = 206;
      }
      std::vector<std::string> pieces;
      // With the default piece size a 3000-byte file goes out as five pieces of 512 bytes and one
      // of 440.
      for (std::size_t at = from; at < bytes.size(); at += piece) pieces.push_back(bytes.substr(at, piece));
      auto reply = FakeReply::stream(pieces, pause, "application/octet-stream");
      reply.status = status;
      return reply;
    });
  }

  // Points into models_, so the result holds only while the catalog is not rebuilt. An unknown id
  // gives null, which the bundle test relies on through lookup().
  const registry::CatalogModel* find(std::string_view id) const {
    for (const auto& m : models_)
      if (m.id == id) return &m;
    return nullptr;
  }
  // The id has to be in the catalog, because the null of an unknown one is not caught here.
  const registry::CatalogModel& model(std::string_view id) const { return *find(id); }
  Lookup lookup() const {
    return [this](std::string_view id) { return find(id); };
  }
  const File& file(std::string_view id, std::size_t i) const {
    for (const auto& [mid, files] : files_)
      if (mid == id) return files[i];
    throw std::logic_error("no such test file");
  }
  fs::path final_path(std::string_view id, std::size_t i) const { return registry::model_dir(model(id))[i]; }

  Downloads downloads(FreeSpace free = nullptr) {
    // Reports 2^40 bytes free by default, so the outcome does not depend on the disk the tests run
    // on.
    if (!free) free = [](const fs::path&) -> std::expected<std::uint64_t, std::error_code> { return 1ull << 40; };
    return Downloads(server.url(), std::move(free));
  }

  Emit recorder() {
    return [this](std::string_view event, const Json& payload) {
      // Payloads pile up in events across downloads; a test that looks at one download alone
      // clears the list first.
      EXPECT_EQ(event, "model://progress");
      events.push_back(payload);
    };
  }

  vorbellix::testing::TempHome home;
  FakeServer server;
  std::vector<std::pair<std::string, std::vector<File>>> files_;
  std::vector<std::optional<std::string>> subdirs_;
  std::deque<std::vector<registry::ModelFile>> model_files_;
  std::vector<registry::CatalogModel> models_;
  std::vector<Json> events;
  // Holds the id of the running download, and one slot serves all models: while it is taken, a
  // download of any other model is refused.
  DownloadSlot slot{"download"};
  std::atomic<bool> cancel{false};
};

TEST_F(Downloading, FreshModelLandsVerifiedWithBoundedProgress) {
  auto d = downloads();
  core::log::Capture logs;
  ASSERT_TRUE(d.download_model(slot, cancel, "tiny-b", recorder(), lookup()));
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(vorbellix::testing::read_text(final_path("tiny-b", i)), file("tiny-b", i).bytes);
    // The partial file must be gone once its bytes are in the final file; left behind, it would be
    // leftover disk use next to a finished model.
    EXPECT_FALSE(fs::exists(partial_file_path(final_path("tiny-b", i))));
  }
  EXPECT_TRUE(fs::is_directory(home.app_dir() / "models" / "b-folder"));
  auto gets = server.requests("GET", path_of("b1.bin"));
  ASSERT_EQ(gets.size(), 1u);
  EXPECT_EQ(gets[0].query, "download=true");
  // Nothing was on disk, so the whole file is asked for.
  EXPECT_FALSE(gets[0].header("Range"));
  EXPECT_EQ(gets[0].header("User-Agent"), "Vorbellix/1.4.1");
  ASSERT_FALSE(events.empty());
  // At most one report per percent and one more, however many pieces arrive.
  EXPECT_LE(events.size(), 101u);
  // The count runs over the model's files together: 1500 + 700 = 2200.
  EXPECT_EQ(events.back(), (Json{{"model_id", "tiny-b"}, {"downloaded_bytes", 2200}, {"total_bytes", 2200}}));
  for (std::size_t i = 1; i < events.size(); ++i)
    EXPECT_LT(events[i - 1]["downloaded_bytes"], events[i]["downloaded_bytes"]);
  EXPECT_TRUE(logs.contains(core::log::Level::Info, "b2.txt downloaded and verified"));
}

TEST_F(Downloading, ResumeFromPartialFile) {
  struct Row {
    const char* name;
    std::size_t partial;     // bytes of the partial file before the download
    bool honour_range;
    std::optional<std::string> range;  // the header sent
    const char* log;                   // a line expected in the log
  };
  const std::vector<Row> rows = {
      {"shorter partial resumes with 206", 1000, true, "bytes=1000-", "resuming a.bin at 1000 bytes"},
      {"a server ignoring Range restarts the file", 1000, false, "bytes=1000-", "a.bin did not honour Range; restarting it"},
      {"a partial as long as the file is fetched whole", 3000, true, std::nullopt, nullptr},
      {"a partial longer than the file is fetched whole", 4000, true, std::nullopt, nullptr},
  };
  for (const auto& row : rows) {
    // Each row starts without the final file of the row before, which would leave nothing to
    // download.
    fs::remove_all(home.app_dir() / "models");
    const auto& f = file("tiny-a", 0);
    const auto final = final_path("tiny-a", 0);
    // A partial file holding the right bytes (or garbage past the end).
    std::string start = row.partial <= f.bytes.size() ? f.bytes.substr(0, row.partial) : f.bytes + std::string(row.partial - f.bytes.size(), 'z');
    vorbellix::testing::write_text(partial_file_path(final), start);
    // Only a partial file shorter than the real one can be resumed. At 3000 or 4000 bytes it
    // counts as 0, since there is no remainder to ask for.
    EXPECT_EQ(partial_len(final, f.bytes.size()), row.partial < f.bytes.size() ? row.partial : 0) << row.name;
    serve("a.bin", f.bytes, row.honour_range);
    events.clear();
    // The server keeps the requests of earlier rows, so the count is compared with what it was
    // before this download.
    const auto before = server.requests("GET", path_of("a.bin")).size();
    core::log::Capture logs;
    auto d = downloads();
    auto r = d.download_model(slot, cancel, "tiny-a", recorder(), lookup());
    ASSERT_TRUE(r) << row.name << ": " << r.error();
    EXPECT_EQ(vorbellix::testing::read_text(final), f.bytes) << row.name;
    const auto gets = server.requests("GET", path_of("a.bin"));
    ASSERT_EQ(gets.size(), before + 1) << row.name;
    EXPECT_EQ(gets.back().header("Range"), row.range) << row.name;
    if (row.log) {
      // Resuming is normal and logged as information; a server that ignores the range costs a
      // repeated transfer and is logged as a warning.
      EXPECT_TRUE(logs.contains(row.honour_range ? core::log::Level::Info : core::log::Level::Warn, row.log)) << row.name;
    }
    // The count never runs past the total; a resumed file first reports what was already present.
    for (const auto& e : events) EXPECT_LE(e["downloaded_bytes"], 3000) << row.name;
    if (row.partial < 3000) {
      EXPECT_EQ(events.front()["downloaded_bytes"], row.partial) << row.name;
    }
    EXPECT_EQ(events.back()["downloaded_bytes"], 3000) << row.name;
    if (!row.honour_range) {
      // Restarted from zero: the discarded partial length left the count, so every later report is a
      // count of body pieces (512 bytes each) rather than 1000 plus pieces.
      for (std::size_t i = 1; i < events.size(); ++i) {
        // The first report is still the 1000 bytes found on disk, so the loop starts at the
        // second. Had those bytes stayed in the count, the next report could be 1000 + 512 = 1512,
        // which is no multiple of 512.
        const auto n = events[i]["downloaded_bytes"].get<std::uint64_t>();
        EXPECT_TRUE(n % 512 == 0 || n == 3000) << row.name << ": " << n;
      }
    }
  }
}

TEST_F(Downloading, FailuresAndWhatTheyLeave) {
  struct Row {
    const char* name;
    FakeReply reply;
    std::size_t partial;
    std::string error;
    bool partial_kept;
  };
  // A refused request says nothing about the bytes already on disk, so the partial file survives
  // it and can be resumed later. A body that fails its checksum is deleted, since resuming from
  // wrong bytes could never succeed. That body has the right length of 3000, so only the checksum
  // can tell it apart.
  const std::vector<Row> rows = {
      {"404", status_only(404), 0, "network error: a.bin returned 404 Not Found", false},
      {"404 keeps the partial file", status_only(404), 100, "network error: a.bin returned 404 Not Found", true},
      {"416 to a Range request", status_only(416), 100, "network error: a.bin returned 416 Range Not Satisfiable", true},
      {"corrupted body", FakeReply::stream({generated(3000, 99)}, milliseconds(0), "application/octet-stream"), 0,
       "a.bin failed its checksum and was discarded", false},
  };
  for (const auto& row : rows) {
    fs::remove_all(home.app_dir() / "models");
    const auto final = final_path("tiny-a", 0);
    if (row.partial) vorbellix::testing::write_text(partial_file_path(final), file("tiny-a", 0).bytes.substr(0, row.partial));
    server.on("GET", path_of("a.bin"), row.reply);
    auto d = downloads();
    auto r = d.download_model(slot, cancel, "tiny-a", nullptr, lookup());
    ASSERT_FALSE(r) << row.name;
    EXPECT_EQ(r.error(), row.error) << row.name;
    EXPECT_EQ(fs::exists(partial_file_path(final)), row.partial_kept) << row.name;
    // Whatever went wrong, nothing may appear under the final name, because a file of the right
    // size there is taken as complete.
    EXPECT_FALSE(fs::exists(final)) << row.name;
  }
  // The service gone altogether (as offline): the model is named, curl's own text is not shown.
  const auto url = server.url();
  server.stop();
  Downloads d(url, nullptr);
  auto r = d.download_model(slot, cancel, "tiny-a", nullptr, lookup());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "tiny-a could not be downloaded: this computer could not reach the download server. Check the internet "
            "connection, then try again.");
}

TEST_F(Downloading, CancelThenResume) {
  const auto& f = file("tiny-a", 0);
  // Twelve pieces with 30 ms between them leave time for the cancel to take effect before the body
  // ends.
  serve("a.bin", f.bytes, true, 256, milliseconds(30));
  auto d = downloads();
  // Cancelled as soon as the first bytes have been written.
  Emit cancel_on_bytes = [&](std::string_view, const Json& payload) {
    // The report of zero or no bytes is passed over, so the cancel falls after there is something
    // on disk to resume from.
    if (payload["downloaded_bytes"].get<std::uint64_t>() > 0) cancel.store(true, std::memory_order_release);
  };
  auto first = d.download_model(slot, cancel, "tiny-a", cancel_on_bytes, lookup());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), "cancelled");
  const auto part = partial_file_path(final_path("tiny-a", 0));
  ASSERT_TRUE(fs::exists(part));
  const auto kept = fs::file_size(part);
  EXPECT_GT(kept, 0u);
  // Strictly between nothing and the whole file: otherwise the second download would have no range
  // to ask for.
  EXPECT_LT(kept, f.bytes.size());
  EXPECT_FALSE(fs::exists(final_path("tiny-a", 0)));

  // The next download clears the flag and resumes from the kept length.
  auto second = d.download_model(slot, cancel, "tiny-a", recorder(), lookup());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(server.requests("GET", path_of("a.bin")).back().header("Range"), "bytes=" + std::to_string(kept) + "-");
  EXPECT_EQ(vorbellix::testing::read_text(final_path("tiny-a", 0)), f.bytes);
}

// A hub that sends without end, falls silent or stalls cannot keep a download, nor the slot, for
// longer than the file's size, the idle limit or the user's Cancel.
TEST_F(Downloading, HostileHubs) {
  const auto& f = file("tiny-a", 0);
  const std::string junk(4096, 'j');
  FakeReply file_then_more = FakeReply::endless(junk, 200, "application/octet-stream");
  // The endless answer starts with the complete right file, so the download has to stop at the
  // known size and succeed without waiting for the end of the body.
  file_then_more.chunks = {{f.bytes, milliseconds(0)}};
  FakeReply stalled = FakeReply::stream({f.bytes.substr(0, 100)}, milliseconds(0), "application/octet-stream");
  // Longer than the five seconds each row may take, so the hub's own close cannot be what ends the
  // download.
  stalled.hold_open = std::chrono::seconds(30);
  struct Row {
    const char* name;
    FakeReply reply;
    bool cancel;
    std::string error;  // empty: the download succeeds
  };
  const std::vector<Row> rows = {
      {"the file, then bytes without end", file_then_more, false, ""},
      {"bytes without end", FakeReply::endless(junk, 200, "application/octet-stream"), false,
       "a.bin failed its checksum and was discarded"},
      {"silent hub", FakeReply::silent(), false, "network error: no data arrived for 300 ms"},
      {"hub that stalls mid-file", stalled, false, "network error: no data arrived for 300 ms"},
      {"Cancel while the hub is silent", FakeReply::silent(), true, "cancelled"},
  };
  for (const auto& row : rows) {
    fs::remove_all(home.app_dir() / "models");
    FakeServer hub;
    hub.on("GET", path_of("a.bin"), row.reply);
    // In the Cancel row the idle limit is an hour, so only the flag can end the wait; in the
    // others 300 ms is the limit that the error text names.
    const milliseconds idle = row.cancel ? milliseconds(std::chrono::hours(1)) : milliseconds(300);
    Downloads d(hub.url(), nullptr, net::AnswerLimits{0, idle});
    std::jthread canceller([&] {
      if (!row.cancel) return;
      // The flag may be set only once the request is out. A download clears it when it starts, so
      // a cancel sent earlier would be lost and the row would wait for the idle limit.
      hub.wait_for_requests(1, std::chrono::seconds(5));
      std::this_thread::sleep_for(milliseconds(100));
      cancel.store(true, std::memory_order_release);
    });
    const auto start = std::chrono::steady_clock::now();
    auto r = d.download_model(slot, cancel, "tiny-a", nullptr, lookup());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << row.name;
    EXPECT_EQ(r ? std::string() : r.error(), row.error) << row.name;
    EXPECT_EQ(fs::exists(final_path("tiny-a", 0)), row.error.empty()) << row.name;
    if (row.error.empty()) {
      EXPECT_EQ(vorbellix::testing::read_text(final_path("tiny-a", 0)), f.bytes) << row.name;
    }
    const auto part = partial_file_path(final_path("tiny-a", 0));
    if (fs::exists(part)) {
      // Even an endless body writes no more than the size in the catalog, here 3000 bytes.
      EXPECT_LE(fs::file_size(part), f.bytes.size()) << row.name;
    }
    // The thread uses this row and its hub by reference, and no late store to the flag may reach
    // the next row.
    canceller.join();
    auto held = slot.lock();
    ASSERT_TRUE(held);
    // The lock yields the slot's content, which is empty when no download holds it. A slot left
    // taken would refuse the next row.
    EXPECT_FALSE(**held) << row.name << ": the slot is free again";
  }
}

TEST_F(Downloading, FreeSpace) {
  struct Row {
    const char* name;
    std::optional<std::uint64_t> free;  // none: the query fails
    bool present;                       // the model's files are already there
    std::string error;                  // empty: succeeds
  };
  // The margin comes on top of the file's own size, and exactly this much is enough: one byte less
  // is refused.
  const std::uint64_t need = 3000 + kSpaceMargin;
  // Of the file's size: a final file is trusted whatever it holds, but not at another size.
  std::string held = "trusted whatever it holds";
  held.resize(3000, '.');
  const std::vector<Row> rows = {
      {"enough room", need, false, ""},
      {"one byte short", need - 1,  false,
       fmt::format("not enough disk space: {} bytes needed, {} available", need, need - 1)},
      {"unknown free space is no obstacle", std::nullopt, false, ""},
      {"nothing to fetch needs no room", 0, true, ""},
  };
  for (const auto& row : rows) {
    fs::remove_all(home.app_dir() / "models");
    if (row.present) vorbellix::testing::write_text(final_path("tiny-a", 0), held);
    auto d = downloads([&](const fs::path&) -> std::expected<std::uint64_t, std::error_code> {
      // A file system that cannot tell its free space must not block a download that might well
      // fit.
      if (!row.free) return std::unexpected(std::make_error_code(std::errc::io_error));
      return *row.free;
    });
    const std::vector<std::string> ids{"tiny-a"};
    // Both entry points have to give the same outcome. In the rows that succeed, the second call
    // finds the file already there and has nothing to fetch.
    auto bundle = d.download_bundle(slot, cancel, ids, nullptr, lookup());
    auto single = d.download_model(slot, cancel, "tiny-a", nullptr, lookup());
    EXPECT_EQ(bundle ? "" : bundle.error(), row.error) << row.name;
    EXPECT_EQ(single ? "" : single.error(), row.error) << row.name;
  }
  // Looks at what the last row left, so the row with the file present has to stay last. The
  // content is not that of the catalog, which shows that a final file of the right size is neither
  // hashed again nor replaced.
  EXPECT_EQ(vorbellix::testing::read_text(final_path("tiny-a", 0)), held);
}

TEST_F(Downloading, BundleOrderDuplicatesAndUnknownIds) {
  auto d = downloads();
  const std::vector<std::string> unknown{"tiny-a", "nope"};
  EXPECT_EQ(d.download_bundle(slot, cancel, unknown, recorder(), lookup()).error(), "unknown model nope");
  // The ids are all looked up before the first request, so an unknown one at the end does not
  // leave the earlier models half fetched.
  EXPECT_TRUE(server.requests().empty());

  vorbellix::testing::write_text(final_path("tiny-b", 0), file("tiny-b", 0).bytes);
  vorbellix::testing::write_text(final_path("tiny-b", 1), file("tiny-b", 1).bytes);
  // tiny-b is complete on disk and tiny-a is named twice, yet only one request is made in all.
  const std::vector<std::string> ids{"tiny-b", "tiny-a", "tiny-a"};
  ASSERT_TRUE(d.download_bundle(slot, cancel, ids, recorder(), lookup()));
  EXPECT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests("GET", path_of("a.bin")).size(), 1u);
  // A model that needs nothing is passed over without a report.
  for (const auto& e : events) EXPECT_EQ(e["model_id"], "tiny-a");
  // The status is the number of bytes still to fetch, so 0 means complete.
  EXPECT_EQ(model_files_status(model("tiny-a")), 0u);
}

TEST_F(Downloading, TheFirstModelDownloadBringsTheVoiceActivityModel) {
  const auto& vad = registry::voice_activity_model();
  const fs::path real = tests::fixtures::deps_data() / "vad-web" / "dist" / std::string(vad.files.front().filename);
  if (!fs::is_regular_file(real)) GTEST_SKIP() << "no Silero model in the third-party prefix";
  const std::string bytes = vorbellix::testing::read_text(real);
  // The catalog's checksum applies to this model as well, so generated bytes cannot stand in for
  // the real file.
  ASSERT_EQ(core::sha256_hex(bytes), vad.files.front().sha256);
  const std::string vad_path = "/" + std::string(vad.repo) + "/resolve/" + std::string(vad.revision) + "/" +
                               std::string(vad.files.front().filename);
  server.on("GET", vad_path, [&](const RecordedRequest&) { return FakeReply::stream({bytes}, milliseconds(0)); });
  // Takes away the stub from SetUp, which otherwise keeps this fetch out of the other tests.
  fs::remove(registry::model_path(vad));
  ASSERT_FALSE(registry::has_voice_activity_model());

  auto d = downloads();
  ASSERT_TRUE(d.download_model(slot, cancel, "tiny-a", recorder(), lookup()));
  EXPECT_EQ(server.requests("GET", vad_path).size(), 1u);
  EXPECT_EQ(vorbellix::testing::read_text(registry::model_path(vad)), bytes);
  EXPECT_TRUE(registry::has_voice_activity_model());
  for (const auto& e : events) EXPECT_EQ(e["model_id"], "tiny-a") << "its fetch reports no progress";

  // Once there, later downloads leave it alone; a failed fetch of it never fails the model asked for.
  ASSERT_TRUE(d.download_model(slot, cancel, "tiny-b", nullptr, lookup()));
  EXPECT_EQ(server.requests("GET", vad_path).size(), 1u);
  fs::remove(registry::model_path(vad));
  server.on("GET", vad_path, [](const RecordedRequest&) { return status_only(404); });
  core::log::Capture logs;
  const std::vector<std::string> ids{"tiny-a"};
  // tiny-a is already on disk, and the voice-activity model is still tried; its 404 ends up in the
  // log and not in the result.
  EXPECT_TRUE(d.download_bundle(slot, cancel, ids, nullptr, lookup()));
  EXPECT_TRUE(logs.contains(core::log::Level::Warn,
                            "the voice-activity model was not fetched: network error: silero_vad_v5.onnx returned 404 Not Found"));
}

TEST_F(Downloading, AFinalFileOfAnotherSizeIsFetchedAgain) {
  vorbellix::testing::write_text(final_path("tiny-a", 0), "cut short");
  // A final file of the wrong size counts for nothing: its 9 bytes are not resumed, and the full
  // 3000 are still to fetch.
  EXPECT_EQ(partial_len(final_path("tiny-a", 0), 3000), 0u);
  EXPECT_EQ(model_files_status(model("tiny-a")), 3000u);
  auto d = downloads();
  ASSERT_TRUE(d.download_model(slot, cancel, "tiny-a", nullptr, lookup()));
  EXPECT_EQ(server.requests("GET", path_of("a.bin")).size(), 1u);
  EXPECT_EQ(vorbellix::testing::read_text(final_path("tiny-a", 0)), file("tiny-a", 0).bytes);
}

TEST_F(Downloading, SlotAndPerModelLock) {
  auto d = downloads();
  // Takes the slot by hand, as a running download would, so the refusals below need no second
  // thread. The message names the model that holds the slot, not the one asked for.
  ASSERT_TRUE(begin_download(slot, "tiny-a"));
  EXPECT_EQ(begin_download(slot, "tiny-b").error(), "tiny-a is already downloading");
  const std::vector<std::string> ids{"tiny-b"};
  EXPECT_EQ(d.download_bundle(slot, cancel, ids, nullptr, lookup()).error(), "tiny-a is already downloading");
  EXPECT_EQ(d.download_model(slot, cancel, "tiny-b", nullptr, lookup()).error(), "tiny-a is already downloading");
  end_download(slot);
  ASSERT_TRUE(begin_download(slot, "tiny-b"));
  end_download(slot);

  // Two runs of one model never write the same partial file: the second is refused while the first
  // is between two pieces of its body.
  serve("a.bin", file("tiny-a", 0).bytes, true, 256, milliseconds(20));
  std::atomic<bool> second_tried{false};
  std::optional<std::string> second_error;
  const std::atomic<bool> never{false};
  // The second run starts inside the first one's progress callback, on the same thread. The
  // per-model lock therefore has to refuse at once: waiting for it here would never end.
  ProgressReporter progress{"tiny-a", 3000, 0, [&](std::string_view, const Json& p) {
                              // Waits for the first real bytes, when the partial file is in use,
                              // and tries only once.
                              if (p["downloaded_bytes"].get<std::uint64_t>() == 0 || second_tried) return;
                              second_tried = true;
                              auto r = d.download_model_files(model("tiny-a"), never, nullptr);
                              second_error = r ? "" : r.error().message();
                            }};
  ASSERT_TRUE(d.download_model_files(model("tiny-a"), never, &progress));
  EXPECT_EQ(second_error, "tiny-a is already downloading");
  // Once the first is done the model can be fetched again (here: nothing left to do).
  EXPECT_TRUE(d.download_model_files(model("tiny-a"), never, nullptr));
}

TEST_F(Downloading, ProgressReportsAreBounded) {
  struct Row {
    const char* name;
    std::uint64_t total;
    std::vector<std::uint64_t> counts;
    std::vector<std::uint64_t> sent;
  };
  // One percent of 1000 is 10, so 5 and 15 are held back while 10 and 20 are sent. One percent of
  // 50 would be less than a byte, so the step is 1, and the repeated 1 is not sent again. The
  // total is sent in each row.
  const std::vector<Row> rows = {
      {"a present model reports once at the total", 5000, {5000}, {5000}},
      {"one percent steps; nothing yet is not reported", 1000, {0, 5, 10, 15, 20, 1000}, {10, 20, 1000}},
      {"a small total steps by one", 50, {0, 1, 1, 2, 50}, {1, 2, 50}},
  };
  for (const auto& row : rows) {
    std::vector<std::uint64_t> sent;
    ProgressReporter p{"m", row.total, 0, [&](std::string_view, const Json& j) { sent.push_back(j["downloaded_bytes"]); }};
    for (auto c : row.counts) emit_progress(p, c, row.total);
    EXPECT_EQ(sent, row.sent) << row.name;
  }
}

TEST_F(Downloading, HelpersOnDisk) {
  const auto final = final_path("tiny-a", 0);
  EXPECT_EQ(partial_file_path(final).filename(), "a.bin.part");
  EXPECT_EQ(model_files_status(model("tiny-a")), 3000u);
  vorbellix::testing::write_text(partial_file_path(final), "abc");
  // The three bytes of the partial file count as already fetched: 3000 - 3 = 2997.
  EXPECT_EQ(model_files_status(model("tiny-a")), 2997u);
  vorbellix::testing::write_text(final, file("tiny-a", 0).bytes);
  // The partial file is still there, but a final file of full size takes precedence over its 3
  // bytes.
  EXPECT_EQ(partial_len(final, 3000), 3000u);
  EXPECT_EQ(file_has_sha256(final, file("tiny-a", 0).sha), true);
  EXPECT_EQ(file_has_sha256(final, std::string(64, '0')), false);
  EXPECT_FALSE(file_has_sha256(home.root() / "missing", file("tiny-a", 0).sha));
  // The models folder may not exist before the first download, so the question has to be
  // answerable for a path that is not there yet.
  auto free = available_space(home.root() / "not" / "there" / "yet");
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

TEST(DownloadErrorText, Table) {
  struct Row {
    DownloadError error;
    const char* text;
  };
  // These texts reach the caller as the error of a failed download, so the wording is fixed here.
  // For disk space the needed amount comes first and the available one second.
  const std::vector<Row> rows = {
      {DownloadError::no_space(536870912, 10), "not enough disk space: 536870912 bytes needed, 10 available"},
      {DownloadError::network("x.bin returned 404 Not Found"), "network error: x.bin returned 404 Not Found"},
      {DownloadError::checksum("x.bin"), "x.bin failed its checksum and was discarded"},
      {DownloadError::cancelled(), "cancelled"},
      {DownloadError::io("/m/x.bin.part", "No space left on device"), "could not write /m/x.bin.part: No space left on device"},
      {DownloadError::busy("whisper-base"), "whisper-base is already downloading"},
  };
  for (const auto& row : rows) EXPECT_EQ(fmt_download_error(row.error), row.text);
}

}  // namespace
}  // namespace vorbellix::models::download
