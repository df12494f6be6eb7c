/*
 * Downloads the server's catalog of vendors and models, keeps the last good copy on disk and picks
 * a default model for a command-line agent from it. `Fetcher::fetch` drives it under a lock: it
 * reads the saved copy, returns it while fresh, and otherwise asks the server, sending the saved
 * entity tag when the copy came from the same base. A new document must pass the strict reading
 * before it replaces the file, while the saved file is read more leniently. Failures are not
 * passed to the caller as errors: the old copy is returned if there is one, else nothing.
 * `default_subscription_model` works from whatever catalog is at hand and falls back to a built-in
 * id.
 */
#include "llm/catalog/server.hpp"

#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "llm/catalog.hpp"
#include "net/http.hpp"
#include "net/status.hpp"

namespace vorbellix::llm::catalog::server {

namespace {

using core::json::Json;
using core::json::OrderedJson;

constexpr std::string_view kTarget = "vorbellix_lib::llm::catalog";
constexpr std::chrono::seconds kRequestLimit{5};

// Bounds how many usable models `default_subscription_model` looks through for one vendor.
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
  // Written only after a successful read, so a failed member leaves the target as it was.
  into = std::move(*r);
  return true;
}

// Unlike `optional_member`, null is a wrong type here and fails. An absent key keeps the value
// `into` already has.
bool bool_member(const Json& object, const char* key, bool& into) {
  const auto v = object.find(key);
  if (v == object.end()) return true;
  if (!v->is_boolean()) return false;
  into = v->get<bool>();
  return true;
}

// Only `id` is required. Any other known member of the wrong type rejects the model; what that
// means for the document depends on the caller, since `vendor_of` drops the model and
// `strict_catalog_of` refuses the whole catalog.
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
    // An unreadable model is left out and its vendor kept, whereas an unreadable vendor makes
    // `catalog_of` fail as a whole.
    for (const Json& m : *models)
      if (auto model = model_of(m)) out.models.push_back(std::move(*model));
  }
  return out;
}

// The lenient reading, used directly for the saved copy. It needs a numeric `schema` but accepts
// any value that fits 32 bits, and takes missing `vendors` as an empty list.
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

// The strict reading of a published document: every key that is not optional must be there.
bool has(const Json& object, const char* key) { return object.find(key) != object.end(); }

std::optional<Catalog> strict_catalog_of(const Json& v) {
  // The presence tests must come before `v["vendors"]`: on a const object, `operator[]` with a
  // missing key is undefined behaviour and does not yield null.
  if (!v.is_object() || !has(v, "schema") || !has(v, "vendors") || !v["vendors"].is_array()) return std::nullopt;
  for (const Json& vendor : v["vendors"]) {
    if (!vendor.is_object() || !has(vendor, "id") || !has(vendor, "models") || !vendor["models"].is_array())
      return std::nullopt;
    // Running `model_of` on each model here means one bad model refuses the document. Without it,
    // `vendor_of` would drop that model silently and a damaged document would pass.
    for (const Json& m : vendor["models"])
      if (!m.is_object() || !has(m, "id") || !has(m, "subscription") || !has(m, "default_for_subscription") ||
          !model_of(m))
        return std::nullopt;
  }
  // The conversion is left to the lenient reader, which also checks the types of the optional
  // members. Only schema 1 is accepted from a download.
  auto out = catalog_of(v);
  if (!out || out->schema != 1) return std::nullopt;
  return out;
}

// An unset value is written as null, which `optional_member` reads back as unset, so saving and
// loading keeps the difference between unset and empty text.
OrderedJson opt_text(const std::optional<std::string>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }
OrderedJson opt_u64(const std::optional<std::uint64_t>& v) { return v ? OrderedJson(*v) : OrderedJson(nullptr); }

// Writes the parsed catalog, not the bytes received, so members the parser doesn't know are gone
// from the saved copy. The two flags are written even where the source left them out.
OrderedJson catalog_json(const Catalog& c) {
  OrderedJson vendors = OrderedJson::array();
  for (const auto& v : c.vendors) {
    OrderedJson models = OrderedJson::array();
    for (const auto& m : v.models) {
      OrderedJson o = OrderedJson::object();
      o["id"] = m.id;
      o["name"] = opt_text(m.name);
      o["release_date"] = opt_text(m.release_date);
      o["context"] = opt_u64(m.context);
      o["output"] = opt_u64(m.output);
      o["subscription"] = m.subscription;
      o["default_for_subscription"] = m.default_for_subscription;
      models.push_back(std::move(o));
    }
    OrderedJson o = OrderedJson::object();
    o["id"] = v.id;
    o["subscription_provider"] = opt_text(v.subscription_provider);
    o["api_provider"] = opt_text(v.api_provider);
    o["models"] = std::move(models);
    vendors.push_back(std::move(o));
  }
  OrderedJson out = OrderedJson::object();
  out["schema"] = c.schema;
  out["generated_at"] = opt_text(c.generated_at);
  out["vendors"] = std::move(vendors);
  return out;
}

// Printable ASCII (and tab) only; anything else is not an entity tag we can send back.
bool is_visible_ascii(std::string_view v) {
  // Bytes of 0x80 and above, such as those of UTF-8 text, are rejected along with control
  // characters. A tag refused here is simply not stored, so the next request goes out without a
  // condition.
  for (const unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

std::uint64_t now_secs(const core::Clock& clock) {
  // A clock before the epoch gives 0, since a cast of a negative number would become a huge
  // unsigned time.
  const auto s = clock.now_secs();
  return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

struct Downloaded {
  std::optional<std::string> etag;
  std::string body;
};

// 304 gives none; every failure is its text.
std::expected<std::optional<Downloaded>, std::string> download(std::string_view base, const std::optional<std::string>& etag) {
  // Trailing slashes are dropped first, so a base written with or without them leads to the same
  // URL.
  std::string url(base);
  while (url.ends_with('/')) url.pop_back();
  url += kCatalogPath;
  net::ClientOptions options;
  options.user_agent = std::string(kUserAgent);
  options.timeout = kRequestLimit;
  const net::HttpClient client(options);
  auto request = net::Request::get(std::move(url));
  if (etag) request.header("If-None-Match", *etag);
  Downloaded got;
  bool too_large = false;
  net::StreamHandler handler;
  handler.on_open = [&](const net::ResponseHead& head) {
    if (auto tag = head.header("ETag"); tag && is_visible_ascii(*tag)) got.etag = std::string(*tag);
    if (auto length = head.header("Content-Length")) {
      std::uint64_t n = 0;
      const auto* end = length->data() + length->size();
      // The announced length counts only if the whole header value is a number; "12x" leaves the
      // parse short of `end` and is ignored. Such a body, or one with no length, is still held to
      // the limit chunk by chunk.
      if (std::from_chars(length->data(), end, n).ptr == end && n > kMaxCatalogBytes) too_large = true;
    }
    return !too_large;
  };
  handler.on_chunk = [&](std::string_view chunk) {
    // Checked before appending, so `got.body` never grows beyond `kMaxCatalogBytes`. A body of
    // exactly that size is accepted.
    if (got.body.size() + chunk.size() > kMaxCatalogBytes) {
      too_large = true;
      return false;
    }
    got.body.append(chunk);
    return true;
  };
  auto sent = client.stream(request, handler);
  if (!sent) {
    // The client reports 304 as a status error, so it has to be picked out here as the "not
    // modified" result before other statuses become failure texts.
    if (sent.error().kind == net::HttpErrorKind::Status) {
      if (sent.error().status == 304) return std::optional<Downloaded>();
      return std::unexpected(fmt::format("the server answered {}", net::status_text(sent.error().status)));
    }
    return std::unexpected(sent.error().message());
  }
  // At this point `too_large` is what tells a transfer stopped by one of the handlers from a
  // complete body.
  if (too_large) return std::unexpected(std::string("the catalog is too large"));
  return std::optional<Downloaded>(std::move(got));
}

}  // namespace

// For downloaded documents only in this code: it applies the strict reading, whereas `parse_saved`
// uses `catalog_of`.
std::optional<Catalog> parse_catalog(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc) return std::nullopt;
  return strict_catalog_of(*doc);
}

std::string saved_json(const Saved& saved) {
  OrderedJson o = OrderedJson::object();
  o["base"] = saved.base;
  o["etag"] = opt_text(saved.etag);
  o["fetched_at"] = saved.fetched_at;
  o["catalog"] = catalog_json(saved.catalog);
  return o.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Saving is best effort: each failure is logged and nothing is returned, so `fetch` hands out its
// catalog whether or not it reached the disk.
void write_saved(const std::filesystem::path& file, const Saved& saved) {
  auto fail = [](const std::string& why) { core::log::warn(kTarget, "could not save the model catalog: {}", why); };
  if (auto made = core::fs::create_dirs(file.parent_path()); !made) return fail(made.error().message());
  auto partial = file;
  // Replaces ".json" with ".json.partial", so "server-models.json" is first written as
  // "server-models.json.partial" beside it. The rename then swaps in the finished file, and a
  // reader doesn't meet half a document.
  partial.replace_extension("json.partial");
  if (auto w = core::fs::write_file(partial, saved_json(saved)); !w) return fail(w.error().message());
  std::error_code ec;
  std::filesystem::rename(partial, file, ec);
  if (ec) fail(core::fs::io_text(ec));
}

std::string client_base(const settings::Settings& settings) { return settings.account.api_base_url; }

Fetcher::Fetcher(std::shared_ptr<const core::Clock> clock) : clock_(std::move(clock)) {}

std::optional<Catalog> Fetcher::fetch(std::string_view base, bool refresh) {
  // Held through the download as well, so a second caller on the same Fetcher waits and then finds
  // the copy the first one saved, without sending a request of its own unless it asked for a
  // refresh.
  std::lock_guard lock(mutex_);
  const auto file = saved_path();
  auto saved = read_saved(file);
  const std::uint64_t now = now_secs(*clock_);
  // A copy from another base is never fresh for this one, and its entity tag isn't sent, because a
  // tag has meaning only for the server that issued it.
  const bool same_base = saved && saved->base == base;
  if (!refresh && same_base) {
    // A saved time in the future counts as age 0 and does not wrap. The limit itself is outside: a
    // copy exactly `kCatalogFreshSeconds` old is asked for again.
    const std::uint64_t age = now > saved->fetched_at ? now - saved->fetched_at : 0;
    if (age < static_cast<std::uint64_t>(kCatalogFreshSeconds)) return saved->catalog;
  }
  auto got = download(base, same_base ? saved->etag : std::nullopt);
  std::string failure;
  // The outer value says the exchange worked and the inner one is absent on 304.
  if (got && !*got) {
    if (!saved) return std::nullopt;
    if (same_base) {
      // The content is unchanged, so only its time is renewed and saved. Without this the copy
      // would stay expired and each later call would ask the server again.
      saved->fetched_at = now;
      write_saved(file, *saved);
      return saved->catalog;
    }
    // No tag was sent for another base's copy, so a 304 confirms nothing about it and is handled
    // as a failure; `fetched_at` is not renewed.
    failure = "the server answered 304 Not Modified";
  } else if (got) {
    if (auto catalog = parse_catalog((*got)->body)) {
      Saved fresh{std::string(base), std::move((*got)->etag), now, std::move(*catalog)};
      write_saved(file, fresh);
      return std::move(fresh.catalog);
    }
    failure = "not a catalog this version reads";
  } else {
    failure = std::move(got.error());
  }
  core::log::info(kTarget, "model catalog: kept the saved copy: {}", failure);
  // Any saved copy will do here, even an expired one or one from another base; the file itself is
  // left untouched.
  if (saved) return std::move(saved->catalog);
  return std::nullopt;
}

std::filesystem::path saved_path() { return catalog_dir() / "server-models.json"; }

std::optional<Saved> parse_saved(std::string_view text) {
  // As with the provider lists, a repeated key makes the file unreadable. `fetch` then acts as if
  // nothing were saved and downloads without a tag.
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
    // Leaves the switch for the return below, which also covers a value outside the enumerators,
    // so each path returns an id.
    case cli::CliTool::Gemini: break;
  }
  return "gemini-2.5-pro";
}

// Limits an id to 1 to 100 ASCII characters from a fixed set. "gpt-5.5" passes; "a b" fails for
// its space, and "-m" fails because a leading dash looks like a command-line option.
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
    // Only the first vendor whose `subscription_provider` matches is considered: the loop over its
    // models ends in a return either way, so a later vendor with the same provider is not reached.
    if (!vendor.subscription_provider || *vendor.subscription_provider != provider) continue;
    std::size_t candidates = 0;
    for (const auto& m : vendor.models) {
      // Models without a subscription or with an unusable id are passed over before the default
      // flag is looked at, and they don't count towards the limit.
      if (!m.subscription || !is_model_id(m.id)) continue;
      if (m.default_for_subscription) return m.id;
      // Counted after the flag test, so the 100th candidate can still be chosen but a flagged
      // 101st is never seen. With no flagged model the built-in id is returned, not the first
      // candidate.
      if (++candidates == kMaxCandidates) break;
    }
    return fallback;
  }
  return fallback;
}

// Reads the saved file at each call and makes no request, so it sees what the last successful
// `fetch` left on disk, however old.
std::string default_subscription_model(cli::CliTool tool) { return default_subscription_model(tool, saved_catalog()); }

}  // namespace vorbellix::llm::catalog::server
