#pragma once
// The cached model list of each language-model provider, "<provider id>.json" in the catalog
// folder: the models its `list_models` gave, when they were fetched and by which version. One
// folder for the whole user, shared by every account profile.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account/runtime_source.hpp"
#include "core/json_fwd.hpp"
#include "llm/provider.hpp"
#include "llm/providers.hpp"

namespace vorbellix::llm::catalog {

namespace server {
class Fetcher;
}

inline constexpr std::string_view kAppVersion = "1.4.1";
inline constexpr std::int64_t kFreshSeconds = 86400;

struct Cached {
  std::vector<ModelInfo> models;
  std::uint64_t fetched_at = 0;
  bool stale = false;
  std::string version;
  bool operator==(const Cached&) const = default;
};

// <Application Support>/com.brindlet.vorbellix/catalog; not created here.
std::filesystem::path catalog_dir();
std::filesystem::path cache_path(std::string_view key);

// A plain provider id may name a file: not empty, no "/", no "\\", no "..", no "#" and no NUL.
bool is_cache_key(std::string_view key);

// Each model {"id", "display_name", "context_length", "prompt_price_per_m",
// "completion_price_per_m", "supports_streaming"}; a price that is not finite is null.
core::json::OrderedJson model_info_json(const std::vector<ModelInfo>& models);
// {"models", "fetched_at", "stale", "version"}.
core::json::OrderedJson cached_json(const Cached& cached);
// The compact form of cached_json.
std::string write_cached_json(const Cached& cached);
// The record of a cached list's text, or none when it is not exactly that format.
std::optional<Cached> parse_cached(std::string_view text);
// The stored list of a key, or none when it is absent, unreadable or not the format.
std::optional<Cached> read_cached(std::string_view key);
// Writes the list whole: to "<key>.json.partial", then renamed over "<key>.json", so a reader
// sees the old list or the new one, never half of one. Creates the folder.
[[nodiscard]] std::expected<void, std::string> write_cached(std::string_view key, const Cached& cached);

// Fresh: at most 86,400 s old (a time in the future is age 0; a clock before the epoch is fresh)
// and written by this version.
bool is_fresh(const Cached& cached, std::int64_t now_secs, std::string_view version = kAppVersion);

// A provider's models through its cached list: a fresh stored list unless `refresh`; else the
// provider's answer, stored when not empty; when that fails or is empty, a stored list marked
// stale; with none stored, "that provider returned no models" or the provider's error.
[[nodiscard]] LlmResult<Cached> models_with_cache(std::string_view key, const std::function<LlmResult<std::vector<ModelInfo>>()>& fetch,
                                                  bool refresh, std::int64_t now_secs);

// The model list of a provider id for the model pickers: a fresh cached list without any request
// (unless `refresh`); else, for the command-line agents after bringing the server catalog at
// `base` up to date, the provider's own list, cached; a failing or empty answer falls back to the
// cached list marked stale. The cache's age is read on the fetcher's clock. An id the table lacks
// fails with "unknown provider {}" before any file is named after it. A key provider's request
// reads its key with the runtime `keys` hands out then.
[[nodiscard]] LlmResult<Cached> models_for(const account::RuntimeSource& keys, std::string_view id, std::string_view base,
                                           bool refresh, server::Fetcher& fetcher, const Endpoints& endpoints = {});

}  // namespace vorbellix::llm::catalog
