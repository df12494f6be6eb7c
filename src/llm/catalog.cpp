/*
 * Keeps one JSON file per provider holding its last good model list and decides when that file may
 * answer in place of a request. `models_with_cache` and `models_for` both read the stored list,
 * return it if it is fresh and no refresh was asked for, and otherwise pass the provider's answer
 * to `fetched_or_stale`. That step stores a good answer or falls back to the old list marked
 * stale. Reading is strict, so a damaged file counts as absent, and writing goes through a partial
 * file and a rename.
 */
#include "llm/catalog.hpp"

#include <cmath>
#include <system_error>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/try.hpp"
#include "llm/catalog/server.hpp"
#include "llm/cli/status.hpp"

namespace vorbellix::llm::catalog {

namespace {

using core::json::Json;
using core::json::OrderedJson;

constexpr std::string_view kTarget = "vorbellix_lib::llm::catalog";
// A cached list is a few hundred models at most; anything far larger is not one of ours.
constexpr std::size_t kMaxCachedBytes = 16u << 20;

// JSON has no NaN or infinity, so such a price is written as null, which `model_of` reads back as
// unset.
OrderedJson opt_json(const std::optional<double>& v) { return v && std::isfinite(*v) ? OrderedJson(*v) : OrderedJson(nullptr); }

// Reads back one entry of `model_info_json`. The id, name and streaming flag must be present with
// the right type; the context length and prices may be absent or null, but a wrong type there
// rejects the entry, and with it the whole file in `parse_cached`.
std::optional<ModelInfo> model_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  ModelInfo m;
  const auto id = v.find("id");
  const auto name = v.find("display_name");
  const auto streaming = v.find("supports_streaming");
  if (id == v.end() || !id->is_string() || name == v.end() || !name->is_string() || streaming == v.end() ||
      !streaming->is_boolean())
    return std::nullopt;
  m.id = id->get<std::string>();
  m.display_name = name->get<std::string>();
  m.supports_streaming = streaming->get<bool>();
  if (const auto ctx = v.find("context_length"); ctx != v.end() && !ctx->is_null()) {
    auto n = core::json::read_u32(*ctx);
    if (!n) return std::nullopt;
    m.context_length = *n;
  }
  // Pairs each key with the address of the field it fills, so both prices follow the same rules.
  for (auto [key, into] : {std::pair{"prompt_price_per_m", &m.prompt_price_per_m},
                           std::pair{"completion_price_per_m", &m.completion_price_per_m}}) {
    const auto p = v.find(key);
    if (p == v.end() || p->is_null()) continue;
    if (!p->is_number()) return std::nullopt;
    *into = p->get<double>();
  }
  return m;
}

}  // namespace

std::filesystem::path catalog_dir() { return core::paths::app_support_dir() / "catalog"; }

std::filesystem::path cache_path(std::string_view key) { return catalog_dir() / (std::string(key) + ".json"); }

bool is_cache_key(std::string_view key) {
  // The explicit length of 4 makes the trailing NUL part of the searched set; built from the bare
  // literal, the view would stop before it. For example "anthropic" passes, while "a/b" and "a..b"
  // do not.
  return !key.empty() && key.find_first_of(std::string_view("/\\#\0", 4)) == std::string_view::npos &&
         key.find("..") == std::string_view::npos;
}

OrderedJson model_info_json(const std::vector<ModelInfo>& list) {
  OrderedJson models = OrderedJson::array();
  for (const auto& m : list) {
    OrderedJson o = OrderedJson::object();
    o["id"] = m.id;
    o["display_name"] = m.display_name;
    o["context_length"] = m.context_length ? OrderedJson(*m.context_length) : OrderedJson(nullptr);
    o["prompt_price_per_m"] = opt_json(m.prompt_price_per_m);
    o["completion_price_per_m"] = opt_json(m.completion_price_per_m);
    o["supports_streaming"] = m.supports_streaming;
    models.push_back(std::move(o));
  }
  return models;
}

OrderedJson cached_json(const Cached& cached) {
  OrderedJson doc = OrderedJson::object();
  doc["models"] = model_info_json(cached.models);
  doc["fetched_at"] = cached.fetched_at;
  doc["stale"] = cached.stale;
  doc["version"] = cached.version;
  return doc;
}

std::string write_cached_json(const Cached& cached) {
  return cached_json(cached).dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Cached> parse_cached(std::string_view text) {
  // A document that repeats a key is refused, so there is no question of which of two values
  // counts.
  auto doc = core::json::parse_unique_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto models = doc->find("models");
  const auto fetched = doc->find("fetched_at");
  const auto stale = doc->find("stale");
  if (models == doc->end() || !models->is_array() || fetched == doc->end() || stale == doc->end() ||
      !stale->is_boolean())
    return std::nullopt;
  Cached out;
  auto at = core::json::read_u64(*fetched);
  if (!at) return std::nullopt;
  out.fetched_at = *at;
  out.stale = stale->get<bool>();
  // A file without `version` still parses, but its version stays empty and so differs from
  // `kAppVersion`. `is_fresh` then rejects it, and it can only serve as the stale fallback.
  if (const auto version = doc->find("version"); version != doc->end()) {
    if (!version->is_string()) return std::nullopt;
    out.version = version->get<std::string>();
  }
  out.models.reserve(models->size());
  for (const Json& m : *models) {
    auto model = model_of(m);
    if (!model) return std::nullopt;
    out.models.push_back(std::move(*model));
  }
  return out;
}

std::optional<Cached> read_cached(std::string_view key) {
  // The check comes before the path is built, so a key with a separator or ".." can't lead outside
  // the catalog folder.
  if (!is_cache_key(key)) return std::nullopt;
  auto text = core::fs::read_file(cache_path(key), kMaxCachedBytes);
  if (!text) return std::nullopt;
  return parse_cached(*text);
}

std::expected<void, std::string> write_cached(std::string_view key, const Cached& cached) {
  if (!is_cache_key(key)) return std::unexpected(std::string("not a provider id: ") + std::string(key));
  VX_TRY_AS(core::fs::create_dirs(catalog_dir()), core::message_of);
  const auto target = cache_path(key);
  auto partial = target;
  // Appended to the full name, so "anthropic.json" becomes "anthropic.json.partial" in the same
  // folder, where a rename needs no copy across file systems.
  partial += ".partial";
  VX_TRY_AS(core::fs::write_file(partial, write_cached_json(cached)), core::message_of);
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    // The clean-up has its own error code so that `ec` still holds the reason the rename failed.
    std::error_code ignore;
    std::filesystem::remove(partial, ignore);
    return std::unexpected(core::fs::io_text(ec));
  }
  return {};
}

bool is_fresh(const Cached& cached, std::int64_t now_secs, std::string_view version) {
  // A list written under another version is never fresh, whatever its age.
  if (cached.version != version) return false;
  if (now_secs < 0) return true;
  const auto now = static_cast<std::uint64_t>(now_secs);
  // Both times are unsigned, so subtracting a later `fetched_at` would wrap to a huge age; the
  // test makes it 0 instead. With `fetched_at` 1000, a `now` of 87400 gives age 86400 and is still
  // fresh, and 87401 is not.
  const std::uint64_t age = now > cached.fetched_at ? now - cached.fetched_at : 0;
  return age <= static_cast<std::uint64_t>(kFreshSeconds);
}

namespace {

// After the cache had its say: the provider's answer, cached, or the stored list marked stale.
LlmResult<Cached> fetched_or_stale(std::string_view key, std::optional<Cached> stored, LlmResult<std::vector<ModelInfo>> fresh,
                                   std::int64_t now_secs) {
  // An empty list is treated like a failure, so it does not overwrite a stored list that has
  // models.
  if (fresh && !fresh->empty()) {
    Cached out{std::move(*fresh), now_secs < 0 ? 0 : static_cast<std::uint64_t>(now_secs), false, std::string(kAppVersion)};
    // The caller gets the fetched list even when it can't be stored; the next call then simply
    // asks again.
    if (auto w = write_cached(key, out); !w)
      core::log::warn(kTarget, "could not cache the {} catalogue: {}", key, w.error());
    return out;
  }
  if (stored) {
    // The mark is set on the returned copy only; the file keeps its old time and flag, so the next
    // call tries the provider again.
    stored->stale = true;
    return *stored;
  }
  if (!fresh) return std::unexpected(fresh.error());
  return std::unexpected(LlmError::message_of("that provider returned no models"));
}

}  // namespace

LlmResult<Cached> models_with_cache(std::string_view key, const std::function<LlmResult<std::vector<ModelInfo>>()>& fetch,
                                    bool refresh, std::int64_t now_secs) {
  // Read even on a refresh, because the old list is still the fallback if `fetch` fails.
  auto stored = read_cached(key);
  if (!refresh && stored && is_fresh(*stored, now_secs)) return *stored;
  return fetched_or_stale(key, std::move(stored), fetch(), now_secs);
}

LlmResult<Cached> models_for(const account::RuntimeSource& keys, std::string_view id, std::string_view base, bool refresh,
                             server::Fetcher& fetcher, const Endpoints& endpoints) {
  // The id names a file only once the provider table knows it.
  const auto provider = provider_for_id(keys, id, endpoints);
  if (!provider) return std::unexpected(LlmError::message_of(fmt::format("unknown provider {}", id)));
  // Taken once, before the requests, so the freshness check and the stored `fetched_at` use the
  // same moment.
  const std::int64_t now = fetcher.clock().now_secs();
  auto stored = read_cached(id);
  if (!refresh && stored && is_fresh(*stored, now)) return *stored;
  // Must come before `list_models` below. The returned catalog is dropped because what counts here
  // is the saved copy it brings up to date, and a failed download doesn't stop the provider from
  // being asked.
  if (cli::tool_for(id)) (void)fetcher.fetch(base, refresh);
  return fetched_or_stale(id, std::move(stored), provider->list_models(), now);
}

}  // namespace vorbellix::llm::catalog
