/*
 * Keeps a small text record of model files that already passed their check, and answers from it
 * whether a file can count as present. A file is identified by its key, size and modification time
 * together, so a rewritten file no longer matches its old line. Queries take a stamp from the file
 * system and parse the record afresh, with nothing cached in memory. Updates read the lines, swap
 * one and replace the whole file under the mutex of the Record.
 */
#include "models/integrity.hpp"

#include <sys/stat.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace vorbellix::models::integrity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::models::integrity";
// The record holds one short line per model file; anything larger is not ours.
constexpr std::size_t kCheckedMaxBytes = 1u << 20;
constexpr std::size_t kCheckedMaxLines = 512;

// The file's name in the record: its path below the models folder, or its whole path outside it.
std::string record_key(const fs::path& path) {
  // Both paths are normalised as text only, so the file need not exist and links are not resolved.
  const fs::path rel = path.lexically_normal().lexically_relative(registry::models_root().lexically_normal());
  if (rel.empty() || *rel.begin() == "..") return path.string();
  return rel.string();
}

struct Line {
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
  std::string key;
};

template <typename T>
std::optional<T> number(std::string_view text) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole field must be digits of a value that fits: "12x", an empty field and an overflow all
  // give nullopt.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Lines that do not read are dropped: the worst a damaged record costs is a second hash.
std::vector<Line> read_record() {
  std::vector<Line> out;
  auto text = core::fs::read_file(registry::models_root() / std::string(kCheckedFile), kCheckedMaxBytes);
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    const std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const std::size_t a = line.find(' ');
    if (a == std::string_view::npos) continue;
    const std::size_t b = line.find(' ', a + 1);
    // The key is everything after the second space, so it may hold spaces itself: "10 20 a b.bin"
    // gives size 10, time 20 and key "a b.bin".
    if (b == std::string_view::npos || b + 1 >= line.size()) continue;
    const auto size = number<std::uint64_t>(line.substr(0, a));
    const auto mtime = number<std::int64_t>(line.substr(a + 1, b - a - 1));
    if (!size || !mtime) continue;
    out.push_back({*size, *mtime, std::string(line.substr(b + 1))});
  }
  return out;
}

}  // namespace

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  // The cast to 64 bits comes before the multiplication; 5 s and 20 ns become 5000000020.
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

bool remembered(const fs::path& path, const FileStamp& stamp) {
  const std::string key = record_key(path);
  for (const Line& line : read_record())
    if (line.key == key && line.size == stamp.size && line.mtime_ns == stamp.mtime_ns) return true;
  return false;
}

void Record::remember(const fs::path& path, const FileStamp& stamp) {
  std::lock_guard<std::mutex> l(rewrites_);
  const std::string key = record_key(path);
  // A newline in the key would split its entry into two lines.
  if (key.find('\n') != std::string::npos) return;
  std::vector<Line> lines = read_record();
  std::erase_if(lines, [&](const Line& line) { return line.key == key; });
  lines.push_back({stamp.size, stamp.mtime_ns, key});
  // New entries go to the end, so the ones remembered longest ago are dropped first: 513 lines
  // give a skip of 1.
  const std::size_t skip = lines.size() > kCheckedMaxLines ? lines.size() - kCheckedMaxLines : 0;
  std::string text;
  for (std::size_t i = skip; i < lines.size(); ++i)
    text += fmt::format("{} {} {}\n", lines[i].size, lines[i].mtime_ns, lines[i].key);
  if (auto dir = core::fs::create_dirs(registry::models_root()); !dir) return;
  if (auto written = core::fs::write_atomic(registry::models_root() / std::string(kCheckedFile), text); !written)
    core::log::warn(kTarget, "could not remember a checked model file: {}", written.error().message());
}

bool in_place(const fs::path& path, std::uint64_t size) {
  const auto stamp = stamp_of(path);
  if (!stamp || !stamp->regular) return false;
  // The record is read only when the size differs from the catalog's.
  return stamp->size == size || remembered(path, *stamp);
}

void Record::remember_checked(const fs::path& path) {
  if (const auto stamp = stamp_of(path); stamp && stamp->regular) remember(path, *stamp);
}

}  // namespace vorbellix::models::integrity
