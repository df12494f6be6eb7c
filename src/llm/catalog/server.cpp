#include "llm/catalog/server.hpp"

#include "core/fs.hpp"
#include "core/json.hpp"
#include "llm/catalog.hpp"

namespace vorbellix::llm::catalog::server {

namespace {

using core::json::Json;

constexpr std::size_t kMaxCandidates = 100;
// The fetch refuses documents over 1 MiB; a saved copy adds only its small envelope.
constexpr std::size_t kMaxSavedBytes = 2u << 20;

// Reads an optional member: absent (and null where allowed) leave `into` unset; a wrong type fails.
template <class T, class Read>
bool optional_member(const Json& object, const char* key, std::optional<T>& into, Read read) {
  const auto v = object.find(key);
  if (v == object.end() || v->is_null()) return true;
  auto r = read(*v);
  if (!r) return false;
  into = std::move(*r);
  return true;
}

bool bool_member(const Json& object, const char* key, bool& into) {
  const auto v = object.find(key);
  if (v == object.end()) return true;
  if (!v->is_boolean()) return false;
  into = v->get<bool>();
  return true;
}

std::optional<Model> model_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return std::nullopt;
  Model m;
  m.id = id->get<std::string>();
  if (!optional_member(v, "name", m.name, core::json::read_string) ||
      !optional_member(v, "release_date", m.release_date, core::json::read_string) ||
      !optional_member(v, "context", m.context, core::json::read_u64) ||
      !optional_member(v, "output", m.output, core::json::read_u64) || !bool_member(v, "subscription", m.subscription) ||
      !bool_member(v, "default_for_subscription", m.default_for_subscription))
    return std::nullopt;
  return m;
}

std::optional<Vendor> vendor_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto id = v.find("id");
  if (id == v.end() || !id->is_string()) return std::nullopt;
  Vendor out;
  out.id = id->get<std::string>();
  if (!optional_member(v, "subscription_provider", out.subscription_provider, core::json::read_string) ||
      !optional_member(v, "api_provider", out.api_provider, core::json::read_string))
    return std::nullopt;
  if (const auto models = v.find("models"); models != v.end() && !models->is_null()) {
    if (!models->is_array()) return std::nullopt;
    for (const Json& m : *models)
      if (auto model = model_of(m)) out.models.push_back(std::move(*model));
  }
  return out;
}

std::optional<Catalog> catalog_of(const Json& v) {
  if (!v.is_object()) return std::nullopt;
  const auto schema = v.find("schema");
  if (schema == v.end()) return std::nullopt;
  auto number = core::json::read_u32(*schema);
  if (!number) return std::nullopt;
  Catalog out;
  out.schema = *number;
  if (!optional_member(v, "generated_at", out.generated_at, core::json::read_string)) return std::nullopt;
  if (const auto vendors = v.find("vendors"); vendors != v.end()) {
    if (!vendors->is_array()) return std::nullopt;
    for (const Json& entry : *vendors) {
      auto vendor = vendor_of(entry);
      if (!vendor) return std::nullopt;
      out.vendors.push_back(std::move(*vendor));
    }
  }
  return out;
}

}  // namespace

std::filesystem::path saved_path() { return catalog_dir() / "server-models.json"; }

std::optional<Saved> parse_saved(std::string_view text) {
  auto doc = core::json::parse_unique_keys(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto base = doc->find("base");
  const auto fetched = doc->find("fetched_at");
  const auto catalog = doc->find("catalog");
  if (base == doc->end() || !base->is_string() || fetched == doc->end() || catalog == doc->end()) return std::nullopt;
  Saved out;
  out.base = base->get<std::string>();
  if (!optional_member(*doc, "etag", out.etag, core::json::read_string)) return std::nullopt;
  auto at = core::json::read_u64(*fetched);
  if (!at) return std::nullopt;
  out.fetched_at = *at;
  auto parsed = catalog_of(*catalog);
  if (!parsed) return std::nullopt;
  out.catalog = std::move(*parsed);
  return out;
}

std::optional<Saved> read_saved(const std::filesystem::path& file) {
  auto text = core::fs::read_file(file, kMaxSavedBytes);
  if (!text) return std::nullopt;
  return parse_saved(*text);
}

std::optional<Catalog> saved_catalog() {
  auto saved = read_saved(saved_path());
  if (!saved) return std::nullopt;
  return std::move(saved->catalog);
}

std::string_view builtin_default(cli::CliTool tool) {
  switch (tool) {
    case cli::CliTool::Claude: return "claude-sonnet-5-5";
    case cli::CliTool::Codex: return "gpt-5.5";
    case cli::CliTool::Gemini: break;
  }
  return "gemini-2.5-pro";
}

bool is_model_id(std::string_view id) {
  if (id.empty() || id.size() > 100 || id.front() == '-') return false;
  for (const unsigned char c : id) {
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("-._:/[]").find(static_cast<char>(c)) == std::string_view::npos) return false;
  }
  return true;
}

std::string default_subscription_model(cli::CliTool tool, const std::optional<Catalog>& catalog) {
  const std::string fallback(builtin_default(tool));
  if (!catalog) return fallback;
  const std::string_view provider = cli::provider_id(tool);
  for (const auto& vendor : catalog->vendors) {
    if (!vendor.subscription_provider || *vendor.subscription_provider != provider) continue;
    std::size_t candidates = 0;
    for (const auto& m : vendor.models) {
      if (!m.subscription || !is_model_id(m.id)) continue;
      if (m.default_for_subscription) return m.id;
      if (++candidates == kMaxCandidates) break;
    }
    return fallback;
  }
  return fallback;
}

std::string default_subscription_model(cli::CliTool tool) { return default_subscription_model(tool, saved_catalog()); }

}  // namespace vorbellix::llm::catalog::server
