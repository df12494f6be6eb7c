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

// One inflated ZIP part, and a child's standard output or error, may not grow past these.
inline constexpr std::size_t kZipEntryCap = 256u * 1024 * 1024;
inline constexpr std::size_t kChildOutputCap = 256u * 1024 * 1024;
inline constexpr std::uint64_t kChildMemoryLimit = 1024ull * 1024 * 1024;
// Cells a spreadsheet may spread into through its repeat counts.
inline constexpr std::uint64_t kSheetCellCap = 20'000'000;
inline constexpr const char* kAntiwordPath = "/usr/bin/antiword";

std::expected<std::string, std::string> read_import_bytes(const std::filesystem::path& path);
std::string windows_1252_text(std::string_view bytes);

// The named parts of a ZIP file (all parts when `wanted` is empty), each inflated to at most
// `cap` bytes; read by the document library, whose loading error it answers when it cannot be opened.
std::expected<std::map<std::string, std::string>, std::string> zip_entries(const std::filesystem::path& path,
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
