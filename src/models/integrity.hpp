#pragma once
// Whether the files of a model in the models folder are the catalog's. A file counts as in place when
// it has the catalog's size; before a model is first loaded, each file's SHA-256 is compared with the
// catalog's once, and the match is remembered by the file's size and modification time in "checked"
// in the models folder, so later loads and launches do not hash gigabytes again. A file that fails is
// renamed to "{file}.damaged", which takes it out of the model and lets the next download fetch it.
// The hashing lives in integrity_check.cpp, apart from the record, so that a program that only asks
// whether a model is downloaded (the launcher) links neither the digest nor the downloader.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "models/registry.hpp"

namespace vorbellix::models::integrity {

using registry::CatalogModel;
using registry::ModelFile;

// Added to a file's name when it is set aside.
inline constexpr std::string_view kDamagedSuffix = ".damaged";
// The record of checked files, in the models folder; one line per file:
// "{size} {modification time in ns} {path below the models folder}".
inline constexpr std::string_view kCheckedFile = "checked";

// A file as stat sees it (a link is followed).
struct FileStamp {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};
std::optional<FileStamp> stamp_of(const std::filesystem::path& path);

// Whether the record holds the file at exactly this size and time. The record is replaced whole, so a
// reader sees an old or a new record, never a torn one, and takes no turn.
bool remembered(const std::filesystem::path& path, const FileStamp& stamp);

// The file is a regular file (a link is followed) of the catalog's size, or one whose size and time
// are remembered as checked.
bool in_place(const std::filesystem::path& path, std::uint64_t size);

// The writer of the record. A rewrite reads the record, changes one line and replaces the whole, so two
// rewrites at once would lose one of them: the rewrites made through one `Record` take turns. The
// speech engines' state keeps one for every loader of the run; a test makes its own.
class Record {
 public:
  Record() = default;
  Record(const Record&) = delete;
  Record& operator=(const Record&) = delete;

  // Records the file at exactly this size and time.
  void remember(const std::filesystem::path& path, const FileStamp& stamp);

  // Remembers the file, at its present size and time, as matching its digest (a download that has
  // just verified it, or a test that stands a file of its own in a model's place).
  void remember_checked(const std::filesystem::path& path);

  // Compares every file of the model with the catalog's size and digest, hashing only files not
  // remembered as checked, and remembers each file that matches. A file that differs is set aside;
  // the failure names the model and the file.
  [[nodiscard]] std::expected<void, std::string> check_before_load(const CatalogModel& model);

  // check_before_load for the catalog model whose main path (`registry::model_path`) is `path`; a
  // path that is no catalog model's is not the catalog's to judge and passes.
  [[nodiscard]] std::expected<void, std::string> check_path_before_load(const std::filesystem::path& path);

 private:
  std::mutex rewrites_;
};

// How many files were hashed in this process.
std::uint64_t files_hashed();

}  // namespace vorbellix::models::integrity
