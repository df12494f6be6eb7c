#include "llm/catalog.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"

namespace vorbellix::llm::catalog {

namespace {

using core::json::Json;
using core::json::OrderedJson;

constexpr std::string_view kTarget = "vorbellix_lib::llm::catalog";
// A cached list is a few hundred models at most; anything far larger is not one of ours.
constexpr std::size_t kMaxCachedBytes = 16u << 20;

OrderedJson opt_json(const std::optional<double>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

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
  return !key.empty() && key.find_first_of(std::string_view("/\\#\0", 4)) == std::string_view::npos &&
         key.find("..") == std::string_view::npos;
}

std::string write_cached_json(const Cached& cached) {
  OrderedJson models = OrderedJson::array();
  for (const auto& m : cached.models) {
    OrderedJson o = OrderedJson::object();
    o["id"] = m.id;
    o["display_name"] = m.display_name;
    o["context_length"] = m.context_length ? OrderedJson(*m.context_length) : OrderedJson(nullptr);
    o["prompt_price_per_m"] = opt_json(m.prompt_price_per_m);
    o["completion_price_per_m"] = opt_json(m.completion_price_per_m);
    o["supports_streaming"] = m.supports_streaming;
    models.push_back(std::move(o));
  }
  OrderedJson doc = OrderedJson::object();
  doc["models"] = std::move(models);
  doc["fetched_at"] = cached.fetched_at;
  doc["stale"] = cached.stale;
  doc["version"] = cached.version;
  return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<Cached> parse_cached(std::string_view text) {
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
  if (!is_cache_key(key)) return std::nullopt;
  auto text = core::fs::read_file(cache_path(key), kMaxCachedBytes);
  if (!text) return std::nullopt;
  return parse_cached(*text);
}

std::expected<void, std::string> write_cached(std::string_view key, const Cached& cached) {
  if (!is_cache_key(key)) return std::unexpected(std::string("not a provider id: ") + std::string(key));
  if (auto made = core::fs::create_dirs(catalog_dir()); !made) return std::unexpected(made.error().message());
  const auto target = cache_path(key);
  auto partial = target;
  partial += ".partial";
  if (auto w = core::fs::write_file(partial, write_cached_json(cached)); !w) return std::unexpected(w.error().message());
  std::error_code ec;
  std::filesystem::rename(partial, target, ec);
  if (ec) {
    std::error_code ignore;
    std::filesystem::remove(partial, ignore);
    return std::unexpected(core::fs::io_text(ec));
  }
  return {};
}

bool is_fresh(const Cached& cached, std::int64_t now_secs, std::string_view version) {
  if (cached.version != version) return false;
  if (now_secs < 0) return true;
  const auto now = static_cast<std::uint64_t>(now_secs);
  const std::uint64_t age = now > cached.fetched_at ? now - cached.fetched_at : 0;
  return age <= static_cast<std::uint64_t>(kFreshSeconds);
}

LlmResult<Cached> models_with_cache(std::string_view key, const std::function<LlmResult<std::vector<ModelInfo>>()>& fetch,
                                    bool refresh, std::int64_t now_secs) {
  auto stored = read_cached(key);
  if (!refresh && stored && is_fresh(*stored, now_secs)) return *stored;
  auto fresh = fetch();
  if (fresh && !fresh->empty()) {
    Cached out{std::move(*fresh), now_secs < 0 ? 0 : static_cast<std::uint64_t>(now_secs), false, std::string(kAppVersion)};
    if (auto w = write_cached(key, out); !w)
      core::log::warn(kTarget, "could not cache the {} catalogue: {}", key, w.error());
    return out;
  }
  if (stored) {
    stored->stale = true;
    return *stored;
  }
  if (!fresh) return std::unexpected(fresh.error());
  return std::unexpected(LlmError::message_of("that provider returned no models"));
}

}  // namespace vorbellix::llm::catalog
