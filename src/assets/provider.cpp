/*
 * Answers page requests from the packed, Brotli-compressed front end. serve turns the request path
 * into a key, tries several forms of it through AssetProvider::get, which looks the entry up and
 * decompresses it, and attaches the content type. For HTML it also extends the configured content
 * policy with the script and style hashes of that page. The provider is only read, and each
 * request decompresses its asset again.
 */
#include "assets/provider.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

#include <fmt/format.h>

#include "assets/internal/mime.hpp"
#include "core/log.hpp"
#include "core/percent.hpp"
#include "text/utf8.hpp"

namespace vorbellix::assets {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::assets::provider";
// Limits both the input offered and the output taken in one decoder call.
constexpr std::size_t kChunk = 4096;

struct DecoderDeleter {
  void operator()(BrotliDecoderState* s) const { BrotliDecoderDestroyInstance(s); }
};

// Splits at ";" and then at white space; the first word of a part is the name, the others its
// sources. Empty parts vanish, so "a x;; b" gives two directives, a with source x and b with none.
std::vector<CspDirective> parse_policy(std::string_view policy) {
  std::vector<CspDirective> out;
  while (!policy.empty()) {
    const auto semi = policy.find(';');
    std::string_view part = policy.substr(0, semi);
    policy = semi == std::string_view::npos ? std::string_view{} : policy.substr(semi + 1);
    CspDirective d;
    while (!part.empty()) {
      const auto start = part.find_first_not_of(" \t\r\n");
      if (start == std::string_view::npos) break;
      part.remove_prefix(start);
      const auto end = part.find_first_of(" \t\r\n");
      const std::string_view word = part.substr(0, end);
      if (d.name.empty()) d.name = std::string(word);
      else d.sources.emplace_back(word);
      part = end == std::string_view::npos ? std::string_view{} : part.substr(end);
    }
    if (!d.name.empty()) out.push_back(std::move(d));
  }
  return out;
}

// Adds 'self' and the hashes of one kind to the named directive, creating it if missing and
// skipping sources already listed. Without a hash of that kind nothing changes unless always is
// set.
void add_hashes(std::vector<CspDirective>& policy, std::string_view name, HashKind kind,
                std::span<const CspHash> hashes, bool always) {
  const bool any = std::ranges::any_of(hashes, [&](const CspHash& h) { return h.kind == kind; });
  if (!any && !always) return;
  auto it = std::ranges::find(policy, name, &CspDirective::name);
  if (it == policy.end()) {
    // push_back may move the elements, so the iterator is taken afresh afterwards. A new directive
    // replaces the default-src fallback for its kind, which is why 'self' has to be added along
    // with the hashes.
    policy.push_back(CspDirective{std::string(name), {}});
    it = std::prev(policy.end());
  }
  auto add = [&](std::string_view source) {
    if (std::ranges::find(it->sources, source) == it->sources.end()) it->sources.emplace_back(source);
  };
  add("'self'");
  for (const CspHash& h : hashes) {
    if (h.kind == kind) add(h.text);
  }
}

}  // namespace

// Returns the whole output or nothing: damaged, truncated and empty streams give nullopt, as do
// extra bytes after the end.
std::optional<std::string> decompress(std::span<const unsigned char> stream) {
  std::unique_ptr<BrotliDecoderState, DecoderDeleter> state(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr));
  if (!state) return std::nullopt;
  std::string out;
  out.reserve(stream.size());
  std::array<std::uint8_t, kChunk> buffer;
  std::size_t consumed = 0;
  for (;;) {
    const std::size_t offered = std::min(kChunk, stream.size() - consumed);
    std::size_t available_in = offered;
    const std::uint8_t* next_in = stream.data() + consumed;
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    const BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    // The decoder may leave part of the offered input unread; counting only what it took makes the
    // next round offer the rest again.
    consumed += offered - available_in;
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
    switch (r) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        if (consumed != stream.size()) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        break;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:
        // The decoder wants more but the stream has run out, so it was cut short. Without this
        // test the loop would offer zero bytes forever.
        if (consumed == stream.size()) return std::nullopt;
        break;
      case BROTLI_DECODER_RESULT_ERROR:
      default:
        return std::nullopt;
    }
  }
}

// Binary search, so set_.entries must be sorted ascending by path; the key must carry its leading
// slash.
const PackedEntry* AssetProvider::find(std::string_view key) const {
  const auto it = std::ranges::lower_bound(set_.entries, key, {}, &PackedEntry::path);
  if (it == set_.entries.end() || it->path != key) return nullptr;
  return &*it;
}

// Accepts the path with or without the leading slash. A missing entry and one that fails to
// decompress both give nullopt.
std::optional<std::string> AssetProvider::get(std::string_view path) const {
  const PackedEntry* entry = nullptr;
  if (path.starts_with('/')) {
    entry = find(path);
  } else {
    entry = find("/" + std::string(path));
  }
  if (entry == nullptr) return std::nullopt;
  return decompress(entry->stream);
}

// Hashes shared by all pages come first, then those of this page. The name must equal the stored
// one exactly; an unknown page gets the shared ones alone.
std::vector<CspHash> AssetProvider::script_hashes(std::string_view page) const {
  std::vector<CspHash> out(set_.script_hashes.begin(), set_.script_hashes.end());
  const auto it = std::ranges::find(set_.page_hashes, page, &PageHashes::page);
  if (it != set_.page_hashes.end()) out.insert(out.end(), it->hashes.begin(), it->hashes.end());
  return out;
}

std::string policy_text(std::span<const CspDirective> policy) {
  std::string out;
  for (const CspDirective& d : policy) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
  }
  return out;
}

// script-src is always present in the result, style-src is extended only if there is a style hash.
// Browsers ignore 'unsafe-inline' in a list that holds a hash, so adding one there changes what
// inline styles may do.
std::string csp_header(std::string_view configured, std::span<const CspHash> hashes) {
  auto policy = parse_policy(configured);
  add_hashes(policy, "script-src", HashKind::Script, hashes, true);
  add_hashes(policy, "style-src", HashKind::Style, hashes, false);
  return policy_text(policy);
}

// Drops one trailing slash, decodes, then drops one leading slash: "/" becomes "index.html" and
// "/hud.html/" becomes "hud.html". The trailing slash goes before decoding, so an encoded one
// stays.
std::string normalize_request_path(std::string_view request_path) {
  if (request_path.ends_with('/')) request_path.remove_suffix(1);
  std::string path = text::lossy_utf8(core::percent_decode(request_path));
  if (path.empty()) return "index.html";
  if (path.starts_with('/')) path.erase(0, 1);
  return path;
}

Response serve(const AssetProvider& provider, std::string_view configured_csp, std::string_view request_path) {
  const std::string path = normalize_request_path(request_path);
  // For "notes" the order is "notes", "notes.html", "notes/index.html", "index.html". The last
  // form answers unknown paths with the main page, so the 500 below is reached only when that page
  // cannot be read either.
  const std::array<std::string, 4> candidates = {path, path + ".html", path + "/index.html", "index.html"};
  for (const std::string& candidate : candidates) {
    auto bytes = provider.get(candidate);
    if (!bytes) {
      core::log::debug(kTarget, "asset `{}` not found; trying the next form", candidate);
      continue;
    }
    Response r;
    r.served = "/" + candidate;
    if (r.served.ends_with(".html")) {
      r.body = text::lossy_utf8(*bytes);
      r.csp = csp_header(configured_csp, provider.script_hashes(r.served));
    } else {
      r.body = std::move(*bytes);
    }
    // Needs the final body and served name, since the type is judged from both.
    r.content_type = std::string(mime::content_type(r.served, r.body));
    return r;
  }
  const std::string text = fmt::format("asset not found: {}", path);
  core::log::error(kTarget, "{}", text);
  Response r;
  r.status = 500;
  r.content_type = "text/plain";
  r.body = text;
  return r;
}

}  // namespace vorbellix::assets
