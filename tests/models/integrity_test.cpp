/*
 * Runs the check that a model on disk must pass before loading, using real files in a temporary
 * home. The fixture builds a one-file model of known size and digest; most tests place bytes at
 * its path, call the record's check, then compare the error text, the files left on disk and the
 * hash count. A bad file ends up beside its old place with ".damaged" added to its name, while a
 * good one is remembered so the next load skips the hash. The last test follows the same route
 * with a catalog model.
 */
#include "models/integrity.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "core/sha256.hpp"
#include "fakes/temp_home.hpp"

namespace vorbellix::models::integrity {
namespace {

namespace fs = std::filesystem;

// The same n gives the same bytes, so size and digest are known in advance: 7, 138, then 269 &
// 0xff = 13. As 131 is odd, 256 steps visit each byte value once before the pattern repeats.
std::string weights(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xff);
  return s;
}

// A model of one generated file whose digest is known, lying directly in the models folder.
class ModelOnDisk : public ::testing::Test {
 public:
  // sha_ is computed from bytes_, so bytes_ must stay declared above it. model_.files is a span
  // over file_, not a copy, so file_ has to live as long as model_ is used.
  ModelOnDisk() : bytes_(weights(4096)), sha_(core::sha256_hex(bytes_)) {
    file_ = ModelFile{"tiny.bin", sha_, bytes_.size()};
    model_.id = "tiny";
    model_.name = "Tiny Model";
    model_.files = std::span<const ModelFile>(&file_, 1);
  }
  fs::path path() const { return registry::model_path(model_); }
  fs::path aside() const { return fs::path(path().string() + ".damaged"); }
  void place(const std::string& bytes) const { vorbellix::testing::write_text(path(), bytes); }

  vorbellix::testing::TempHome home;
  std::string bytes_;
  std::string sha_;
  ModelFile file_;
  CatalogModel model_;
  Record record_;
};

TEST_F(ModelOnDisk, DamagedFilesAreNotOfferedOrLoadedAndAreSetAside) {
  struct Row {
    const char* name;
    std::function<void(const ModelOnDisk&)> damage;
    // What in_place() answers before the check runs. It is true for wrong bytes of the right size,
    // which only the digest can expose.
    bool in_place;
    std::string error;  // empty: the check passes
    bool set_aside;
  };
  const std::string tail = "; download it again in Settings";
  // Opening a FIFO for reading normally blocks until a writer comes, so that row would hang if the
  // check opened the file before looking at its type.
  const std::vector<Row> rows = {
      {"the catalog's bytes", [](const ModelOnDisk& t) { t.place(t.bytes_); }, true, "", false},
      {"cut short", [](const ModelOnDisk& t) { t.place(t.bytes_.substr(0, 1000)); }, false,
       "Tiny Model is damaged and was set aside (tiny.bin is 1000 bytes, not 4096)" + tail, true},
      {"grown past its size", [](const ModelOnDisk& t) { t.place(t.bytes_ + t.bytes_); }, false,
       "Tiny Model is damaged and was set aside (tiny.bin is 8192 bytes, not 4096)" + tail, true},
      {"wrong bytes of the right size",
       [](const ModelOnDisk& t) {
         std::string bad = t.bytes_;
         // Flips one bit in the middle, 0x07 to 0x47, so the size stays 4096 and only the digest
         // differs.
         bad[2048] = static_cast<char>(bad[2048] ^ 0x40);
         t.place(bad);
       },
       true, "Tiny Model is damaged and was set aside (tiny.bin does not match its checksum)" + tail, true},
      {"a FIFO in its place", [](const ModelOnDisk& t) { ASSERT_EQ(::mkfifo(t.path().c_str(), 0600), 0); }, false,
       "Tiny Model is damaged and was set aside (tiny.bin is not a regular file)" + tail, true},
      {"missing", [](const ModelOnDisk&) {}, false, "Tiny Model is incomplete: tiny.bin is missing", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The record file lies in this folder too, so wiping it keeps the pass from the first row from
    // reaching later rows.
    fs::remove_all(registry::models_root());
    fs::create_directories(registry::models_root());
    row.damage(*this);
    EXPECT_EQ(in_place(path(), file_.size_bytes), row.in_place);
    const auto checked = record_.check_before_load(model_);
    EXPECT_EQ(checked ? std::string() : checked.error(), row.error);
    EXPECT_EQ(fs::exists(aside()), row.set_aside);
    if (row.set_aside) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(path()))) << "out of the model's place";
    }
  }
}

TEST_F(ModelOnDisk, AMatchIsRememberedBySizeAndTime) {
  place(bytes_);
  const auto before = files_hashed();
  ASSERT_TRUE(record_.check_before_load(model_));
  EXPECT_EQ(files_hashed(), before + 1);
  ASSERT_TRUE(record_.check_before_load(model_));
  EXPECT_EQ(files_hashed(), before + 1) << "the second load does not hash again";

  // New bytes of the same size with another time are hashed again, and fail.
  std::string bad = bytes_;
  bad[0] = static_cast<char>(bad[0] ^ 1);
  place(bad);
  // Five seconds put the new time clear of the remembered one even where file times are coarse.
  // The size is equal, so the time has to give the change away.
  const auto later = fs::last_write_time(path()) + std::chrono::seconds(5);
  fs::last_write_time(path(), later);
  EXPECT_FALSE(record_.check_before_load(model_));
  EXPECT_EQ(files_hashed(), before + 2);
  EXPECT_TRUE(fs::exists(aside()));
}

TEST_F(ModelOnDisk, AFileRememberedAsCheckedCountsWhateverItsSize) {
  place("a stand-in");
  EXPECT_FALSE(in_place(path(), file_.size_bytes));
  // From here the file passes although it has ten bytes and the model expects 4096: a remembered
  // entry outranks the size.
  record_.remember_checked(path());
  EXPECT_TRUE(in_place(path(), file_.size_bytes));
  const auto before = files_hashed();
  EXPECT_TRUE(record_.check_before_load(model_));
  EXPECT_EQ(files_hashed(), before);
  // A damaged record costs a hash, nothing else.
  vorbellix::testing::write_text(registry::models_root() / std::string(kCheckedFile), "x y\n\n12 z tiny.bin\n");
  EXPECT_FALSE(in_place(path(), file_.size_bytes));
}

// Rewrites through one record take turns: files remembered from many threads at once all stay
// remembered, none lost to a rewrite that read the record before another wrote it.
TEST_F(ModelOnDisk, RewritesAtOnceThroughOneRecordKeepEveryFile) {
  constexpr int kThreads = 8;
  constexpr int kEach = 8;
  std::vector<fs::path> files;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      files.push_back(vorbellix::testing::write_text(registry::models_root() / fmt::format("f{}-{}.bin", t, i), "x"));
  {
    // A jthread joins when destroyed, so the end of this block waits for all writers before the
    // record is read back.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        // Each thread has its own slice, thread 2 taking files 16 to 23, so the threads share the
        // record but no model file.
        for (int i = 0; i < kEach; ++i) record_.remember_checked(files[static_cast<std::size_t>(t * kEach + i)]);
      });
  }
  for (const auto& file : files) {
    const auto stamp = stamp_of(file);
    ASSERT_TRUE(stamp);
    EXPECT_TRUE(remembered(file, *stamp)) << file.filename().string();
  }
}

TEST(CatalogModelsOnDisk, ASpeechModelOfTheWrongSizeIsNotDownloaded) {
  vorbellix::testing::TempHome home;
  Record record;
  const auto* whisper = registry::find_model("whisper-small");
  ASSERT_NE(whisper, nullptr);
  const fs::path path = registry::model_path(*whisper);
  vorbellix::testing::write_text(path, "cut short");
  EXPECT_FALSE(registry::is_downloaded(*whisper));
  EXPECT_EQ(registry::local_speech_model("whisper-small"), nullptr);
  fs::resize_file(path, whisper->files.front().size_bytes);
  EXPECT_TRUE(registry::is_downloaded(*whisper)) << "the size fits; the digest is checked before the first load";
  const auto checked = record.check_path_before_load(path);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error(),
            "Whisper Small is damaged and was set aside (whisper-small-Q5_K_M.gguf does not match its checksum); "
            "download it again in Settings");
  EXPECT_FALSE(registry::is_downloaded(*whisper));
  // No file was written at this path; one that belongs to no catalog model passes even so.
  EXPECT_TRUE(record.check_path_before_load(home.root() / "own-model.bin")) << "not the catalog's to judge";
}

}  // namespace
}  // namespace vorbellix::models::integrity
