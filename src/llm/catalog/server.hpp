#pragma once
// The saved copy of the server model catalog, "server-models.json" in the catalog folder: per
// vendor, its models, which of them its subscription agent can run, and the agent's default.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.hpp"
#include "llm/cli/status.hpp"
#include "settings/settings.hpp"

namespace vorbellix::llm::catalog::server {

struct Model {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> release_date;
  std::optional<std::uint64_t> context;
  std::optional<std::uint64_t> output;
  bool subscription = false;
  bool default_for_subscription = false;
  bool operator==(const Model&) const = default;
};

struct Vendor {
  std::string id;
  std::optional<std::string> subscription_provider;
  std::optional<std::string> api_provider;
  std::vector<Model> models;
  bool operator==(const Vendor&) const = default;
};

struct Catalog {
  std::uint32_t schema = 1;
  std::optional<std::string> generated_at;
  std::vector<Vendor> vendors;
  bool operator==(const Catalog&) const = default;
};

struct Saved {
  std::string base;
  std::optional<std::string> etag;
  std::uint64_t fetched_at = 0;
  Catalog catalog;
  bool operator==(const Saved&) const = default;
};

std::filesystem::path saved_path();

// A saved copy's text as a record; a bad model entry is left out, any other fault gives none.
std::optional<Saved> parse_saved(std::string_view text);
std::optional<Saved> read_saved(const std::filesystem::path& file);
// The catalog of the saved copy in the catalog folder.
std::optional<Catalog> saved_catalog();

inline constexpr std::size_t kMaxCatalogBytes = 1048576;
inline constexpr std::int64_t kCatalogFreshSeconds = 86400;
inline constexpr std::string_view kUserAgent = "Vorbellix/1.4.1";
inline constexpr std::string_view kCatalogPath = "/catalog/models";

// A published catalog document: one JSON value of schema 1 (only white space after it), every
// required key present with its type; none otherwise.
std::optional<Catalog> parse_catalog(std::string_view body);
// The saved copy as compact JSON, keys in the order base, etag, fetched_at, catalog.
std::string saved_json(const Saved& saved);
// Writes through "server-models.json.partial" renamed over the file, so readers never see half a
// copy; failures are logged and otherwise ignored.
void write_saved(const std::filesystem::path& file, const Saved& saved);

// The account service's address, which also serves the catalog.
std::string client_base(const settings::Settings& settings);

// Downloads of the catalog, one at a time for the whole process (the application state owns the
// value): a saved copy of the same base younger than a day is answered without a request, an
// older one is revalidated with its ETag. Never fails: problems are logged and answered with the
// saved copy (of any base) or none.
// The age of the saved copy and of the cached model lists is read on `clock` (the application's).
class Fetcher {
 public:
  explicit Fetcher(std::shared_ptr<const core::Clock> clock = std::make_shared<core::SystemClock>());
  std::optional<Catalog> fetch(std::string_view base, bool refresh);
  const core::Clock& clock() const { return *clock_; }

 private:
  const std::shared_ptr<const core::Clock> clock_;
  std::mutex mutex_;
};

// The agent's built-in default model.
std::string_view builtin_default(cli::CliTool tool);
// The default model of the first vendor whose subscription agent is the tool, among its first 100
// subscription models with a well-formed id; else the built-in default.
std::string default_subscription_model(cli::CliTool tool);
std::string default_subscription_model(cli::CliTool tool, const std::optional<Catalog>& catalog);

// 1 to 100 bytes of ASCII letters, digits and "-._:/[]", not starting with "-".
bool is_model_id(std::string_view id);

}  // namespace vorbellix::llm::catalog::server
