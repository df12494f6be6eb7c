#pragma once
// Helpers the importer's readers share (here and in the document library, src/meeting/documents/):
// capped ZIP parts, a child process under limits, the windows-1252 decoding and the cells' numbers.
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::meeting::importer {

// What one imported file may expand to. A small file can name a great deal (a part that inflates a
// thousandfold, one shared string in a million cells, a space repeated a thousand times, a row
// repeated a million times), so each reader counts what it makes and refuses the file past these,
// with a sentence that names the file. Together they keep an import within about a gigabyte.
//
// The parts of a zipped document that one read inflates, each and all together:
inline constexpr std::size_t kZipEntryCap = 64u * 1024 * 1024;
// A file read whole (text, subtitles, CSV, HTML, RTF):
inline constexpr std::size_t kImportFileCap = 64u * 1024 * 1024;
// The text that a document or a workbook gives:
inline constexpr std::size_t kImportTextCap = 64u * 1024 * 1024;
// The filled cells of one workbook, each repeat counted, and the cells of its sheets' used ranges
// (empty ones included, as each becomes a field of its row):
inline constexpr std::uint64_t kSheetCellCap = 2'000'000;
inline constexpr std::uint64_t kSheetRangeCap = 20'000'000;
// The largest sheet a spreadsheet program makes; a cell outside it is no cell of the sheet.
inline constexpr std::uint64_t kSheetRows = 1'048'576;
inline constexpr std::uint64_t kSheetColumns = 16'384;
// The pages of a PDF, and the time its text may take (counted between pages).
inline constexpr int kPdfPageCap = 5'000;
inline constexpr std::chrono::seconds kPdfTimeLimit{60};
// A child's standard output or error may not grow past these.
inline constexpr std::size_t kChildOutputCap = 256u * 1024 * 1024;
inline constexpr std::uint64_t kChildMemoryLimit = 1024ull * 1024 * 1024;
inline constexpr const char* kAntiwordPath = "/usr/bin/antiword";

// "Notes.odt is too large to import: its text passes 64 MB".
inline std::string too_large_to_import(const std::filesystem::path& path, std::string_view why) {
  return path.filename().string() + " is too large to import: " + std::string(why);
}

// The filled cells one workbook has given so far, repeats counted, and the bytes of their texts.
class CellBudget {
 public:
  // Takes `count` cells of `text_bytes` each; false once the workbook passes either bound (and
  // from then on).
  bool take(std::uint64_t count, std::size_t text_bytes) {
    if (over_ || count > kSheetCellCap - cells_ ||
        (text_bytes > 0 && count > (kImportTextCap - bytes_) / text_bytes)) {
      over_ = true;
      return false;
    }
    cells_ += count;
    bytes_ += count * text_bytes;
    return true;
  }
  // The refusal of the workbook at `path` that passed a bound.
  std::string refusal(const std::filesystem::path& path) const {
    return too_large_to_import(path, "its filled cells pass " + std::to_string(kSheetCellCap / 1'000'000) +
                                         " million or their text " + std::to_string(kImportTextCap >> 20) + " MB");
  }

 private:
  std::uint64_t cells_ = 0, bytes_ = 0;
  bool over_ = false;
};

[[nodiscard]] std::expected<std::string, std::string> read_import_bytes(const std::filesystem::path& path);
std::string windows_1252_text(std::string_view bytes);

// The named parts of a ZIP file (all parts when `wanted` is empty), each and all together inflated
// to at most `cap` bytes; read by the document library, whose loading error it answers when it cannot be opened.
[[nodiscard]] std::expected<std::map<std::string, std::string>, std::string> zip_entries(const std::filesystem::path& path,
                                                                                         const std::vector<std::string>& wanted,
                                                                                         std::size_t cap = kZipEntryCap);

// A cell's number as the sheet shows it: whole numbers without a fraction, others in their shortest form.
inline std::string sheet_number_text(double v) {
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e15) return std::to_string(static_cast<long long>(v));
  char buf[64];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc{} ? std::string(buf, end) : std::string("NaN");
}

struct ChildResult {
  std::optional<std::string> start_error;  // the system's text when the program could not start
  bool success = false;                    // exited with status 0
  bool timed_out = false;
  bool over_cap = false;
  std::string out, err;
};
// Runs an absolute program with an argument vector (no shell), standard input from /dev/null,
// under a memory and CPU limit, killed at `time_limit`.
ChildResult run_import_child(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::seconds time_limit);

}  // namespace vorbellix::meeting::importer
