#include "models/integrity.hpp"

#include <sys/stat.h>

#include <atomic>
#include <charconv>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "models/download.hpp"

namespace vorbellix::models::integrity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::models::integrity";
// The record holds one short line per model file; anything larger is not ours.
constexpr std::size_t kCheckedMaxBytes = 1u << 20;
constexpr std::size_t kCheckedMaxLines = 512;

std::atomic<std::uint64_t> g_hashed{0};

// Reads and rewrites of the record are serialised within the process; across processes the record is
// replaced whole, so a reader sees an old or a new record, never a torn one.
std::mutex& record_mutex() {
  static std::mutex m;
  return m;
}

struct FileStamp {
  bool regular = false;
  std::uint64_t size = 0;
  std::int64_t mtime_ns = 0;
};

std::optional<FileStamp> stamp_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  FileStamp s;
  s.regular = S_ISREG(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

// The file's name in the record: its path below the models folder, or its whole path outside it.
std::string record_key(const fs::path& path) {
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
    if (b == std::string_view::npos || b + 1 >= line.size()) continue;
    const auto size = number<std::uint64_t>(line.substr(0, a));
    const auto mtime = number<std::int64_t>(line.substr(a + 1, b - a - 1));
    if (!size || !mtime) continue;
    out.push_back({*size, *mtime, std::string(line.substr(b + 1))});
  }
  return out;
}

bool remembered(const fs::path& path, const FileStamp& stamp) {
  std::lock_guard<std::mutex> l(record_mutex());
  const std::string key = record_key(path);
  for (const Line& line : read_record())
    if (line.key == key && line.size == stamp.size && line.mtime_ns == stamp.mtime_ns) return true;
  return false;
}

void remember(const fs::path& path, const FileStamp& stamp) {
  std::lock_guard<std::mutex> l(record_mutex());
  const std::string key = record_key(path);
  if (key.find('\n') != std::string::npos) return;
  std::vector<Line> lines = read_record();
  std::erase_if(lines, [&](const Line& line) { return line.key == key; });
  lines.push_back({stamp.size, stamp.mtime_ns, key});
  const std::size_t skip = lines.size() > kCheckedMaxLines ? lines.size() - kCheckedMaxLines : 0;
  std::string text;
  for (std::size_t i = skip; i < lines.size(); ++i)
    text += fmt::format("{} {} {}\n", lines[i].size, lines[i].mtime_ns, lines[i].key);
  if (auto dir = core::fs::create_dirs(registry::models_root()); !dir) return;
  if (auto written = core::fs::write_atomic(registry::models_root() / std::string(kCheckedFile), text); !written)
    core::log::warn(kTarget, "could not remember a checked model file: {}", written.error().message());
}

std::string set_aside(const CatalogModel& model, const fs::path& path, const std::string& reason) {
  fs::path aside = path;
  aside += std::string(kDamagedSuffix);
  std::error_code ec;
  fs::rename(path, aside, ec);
  const std::string text = fmt::format("{} is damaged and was set aside ({} {}); download it again in Settings",
                                       model.name, path.filename().string(), reason);
  if (ec)
    core::log::warn(kTarget, "{}; it could not be renamed: {}", text, ec.message());
  else
    core::log::warn(kTarget, "{}; it now lies at {}", text, aside.string());
  return text;
}

std::expected<void, std::string> check_file(const CatalogModel& model, const ModelFile& entry, const fs::path& path) {
  const auto stamp = stamp_of(path);
  if (!stamp) return std::unexpected(fmt::format("{} is incomplete: {} is missing", model.name, path.filename().string()));
  if (!stamp->regular) return std::unexpected(set_aside(model, path, "is not a regular file"));
  if (remembered(path, *stamp)) return {};
  if (stamp->size != entry.size_bytes)
    return std::unexpected(set_aside(model, path, fmt::format("is {} bytes, not {}", stamp->size, entry.size_bytes)));
  g_hashed.fetch_add(1, std::memory_order_relaxed);
  const auto matches = download::file_has_sha256(path, entry.sha256);
  if (!matches)
    return std::unexpected(
        fmt::format("{} could not be checked: {}: {}", model.name, path.string(), matches.error().message()));
  if (!*matches) return std::unexpected(set_aside(model, path, "does not match its checksum"));
  // The time is read again: a file replaced while it was hashed must be hashed again next time.
  if (const auto after = stamp_of(path); after && after->size == stamp->size && after->mtime_ns == stamp->mtime_ns)
    remember(path, *after);
  return {};
}

}  // namespace

bool in_place(const fs::path& path, const ModelFile& entry) {
  const auto stamp = stamp_of(path);
  if (!stamp || !stamp->regular) return false;
  return stamp->size == entry.size_bytes || remembered(path, *stamp);
}

std::expected<void, std::string> check_before_load(const CatalogModel& model) {
  const auto paths = registry::model_dir(model);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (auto ok = check_file(model, model.files[i], paths[i]); !ok) return ok;
  return {};
}

std::expected<void, std::string> check_path_before_load(const fs::path& path) {
  const auto same = [&](const CatalogModel& m) { return registry::model_path(m).lexically_normal() == path.lexically_normal(); };
  for (const auto& m : registry::catalog())
    if (same(m)) return check_before_load(m);
  if (same(registry::voice_model())) return check_before_load(registry::voice_model());
  for (const auto& m : registry::refine_models())
    if (same(m)) return check_before_load(m);
  return {};
}

void remember_checked(const fs::path& path) {
  if (const auto stamp = stamp_of(path); stamp && stamp->regular) remember(path, *stamp);
}

std::uint64_t files_hashed() { return g_hashed.load(); }

}  // namespace vorbellix::models::integrity
