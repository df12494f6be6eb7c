#pragma once
// The web front end packed into the program: each built file as one brotli stream under its URL
// path, with the content-security-policy hashes of the scripts.
//
// Nothing here holds a lock or keeps state between requests: the tables are constant data, and
// every request decompresses only its own entry into its own buffer, so requests of different
// windows may run at the same time on any threads.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::assets {

enum class HashKind { Script, Style };

// "'sha256-<base64 of the digest of the plain bytes>'"
struct CspHash {
  HashKind kind = HashKind::Script;
  std::string_view text;
  bool operator==(const CspHash&) const = default;
};

struct PackedEntry {
  std::string_view path;                // begins with "/"
  std::span<const unsigned char> stream;  // one complete brotli stream, nothing else
};

struct PageHashes {
  std::string_view page;  // "/index.html"
  std::span<const CspHash> hashes;  // inline scripts of that page
};

struct PackedSet {
  std::span<const PackedEntry> entries;  // ascending by path
  std::span<const CspHash> script_hashes;  // one per script, ascending by text
  std::span<const PageHashes> page_hashes;  // ascending by page
};

// The set built from the web front end when the program was built.
PackedSet packed_web_assets();

// Decompresses one brotli stream, 4 KiB of input and of output at a time. Nothing when the stream
// is damaged, truncated or followed by other bytes.
std::optional<std::string> decompress(std::span<const unsigned char> stream);

class AssetProvider {
 public:
  explicit AssetProvider(PackedSet set = packed_web_assets()) : set_(set) {}

  // The plain bytes under the path ("/" is put in front when missing); nothing when the path is
  // not packed or its stream does not decompress.
  std::optional<std::string> get(std::string_view path) const;
  // The shared script hashes, then the page's own.
  std::vector<CspHash> script_hashes(std::string_view page) const;
  const PackedSet& set() const { return set_; }

 private:
  const PackedEntry* find(std::string_view key) const;
  PackedSet set_;
};

// One directive of a content-security policy: its name, then its sources in order.
struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

// The directives as a policy text: "name source source; name source".
std::string policy_text(std::span<const CspDirective> policy);

// The configured policy with a script-src that allows 'self' and every script hash (created when
// the policy has none), and style hashes in style-src the same way.
std::string csp_header(std::string_view configured, std::span<const CspHash> hashes);

// The request path as the table is keyed: one trailing "/" dropped, percent escapes decoded and
// read as UTF-8 (invalid sequences replaced), "" made "index.html", the leading "/" dropped.
std::string normalize_request_path(std::string_view request_path);

struct Response {
  int status = 200;
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // the Content-Security-Policy header, pages only
  std::string served;              // the table key that was served; empty on failure
};

// Answers a window's request for a path under the application's scheme. `request_path` is the
// URI's path; `configured_csp` the application's policy.
Response serve(const AssetProvider& provider, std::string_view configured_csp, std::string_view request_path);

}  // namespace vorbellix::assets
