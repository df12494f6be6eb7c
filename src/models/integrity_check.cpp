/*
 * Checks a model's files on disk against the sizes and SHA-256 digests of the catalog before they
 * are loaded. A path is first matched to its catalog model, then that model's files are checked in
 * order until one fails. A file that passes is remembered by its stamp, so an unchanged file is
 * not hashed again, and one found damaged is renamed out of the way.
 */
#include "models/integrity.hpp"

#include <atomic>

#include <fmt/format.h>

#include "core/log.hpp"
#include "models/download.hpp"

namespace vorbellix::models::integrity {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::models::integrity";

std::atomic<std::uint64_t> g_hashed{0};

// The returned text is the same whether or not the rename worked; only the log tells the two
// apart.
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

std::expected<void, std::string> check_file(Record& record, const CatalogModel& model, const ModelFile& entry,
                                            const fs::path& path) {
  const auto stamp = stamp_of(path);
  if (!stamp) return std::unexpected(fmt::format("{} is incomplete: {} is missing", model.name, path.filename().string()));
  if (!stamp->regular) return std::unexpected(set_aside(model, path, "is not a regular file"));
  if (remembered(path, *stamp)) return {};
  // The size is compared first because it costs nothing, while a digest means reading the whole
  // file, which can be gigabytes.
  if (stamp->size != entry.size_bytes)
    return std::unexpected(set_aside(model, path, fmt::format("is {} bytes, not {}", stamp->size, entry.size_bytes)));
  g_hashed.fetch_add(1, std::memory_order_relaxed);
  const auto matches = download::file_has_sha256(path, entry.sha256);
  // A read error proves no damage, so the file stays where it is.
  if (!matches)
    return std::unexpected(
        fmt::format("{} could not be checked: {}: {}", model.name, path.string(), matches.error().message()));
  if (!*matches) return std::unexpected(set_aside(model, path, "does not match its checksum"));
  // The time is read again: a file replaced while it was hashed must be hashed again next time.
  if (const auto after = stamp_of(path); after && after->size == stamp->size && after->mtime_ns == stamp->mtime_ns)
    record.remember(path, *after);
  return {};
}

}  // namespace

std::expected<void, std::string> Record::check_before_load(const CatalogModel& model) {
  const auto paths = registry::model_dir(model);
  for (std::size_t i = 0; i < paths.size(); ++i)
    if (auto ok = check_file(*this, model, model.files[i], paths[i]); !ok) return ok;
  return {};
}

// Paths are compared in normal form, so "models/./a" equals "models/a". A path that matches none
// of these models succeeds unchecked.
std::expected<void, std::string> Record::check_path_before_load(const fs::path& path) {
  const auto same = [&](const CatalogModel& m) { return registry::model_path(m).lexically_normal() == path.lexically_normal(); };
  for (const auto& m : registry::catalog())
    if (same(m)) return check_before_load(m);
  if (same(registry::voice_model())) return check_before_load(registry::voice_model());
  for (const auto& m : registry::refine_models())
    if (same(m)) return check_before_load(m);
  return {};
}

// Counts hashes started, including those that ended in a read error.
std::uint64_t files_hashed() { return g_hashed.load(); }

}  // namespace vorbellix::models::integrity
