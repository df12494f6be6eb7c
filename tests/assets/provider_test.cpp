/*
 * Checks the packed front end from its compressed bytes to the answer for a request. The first
 * tests compare the real packed set with the files of the web build on disk, so that build must be
 * present and be the one this program was packed from. The Serve tests then follow a request path
 * through normalising, the fallback forms and the choice of type and policy. FixtureSet replaces
 * the real set with a small one holding broken streams, to reach the failures that a sound build
 * does not show.
 */
#include "assets/provider.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "assets/context.hpp"
#include "core/log.hpp"

namespace vorbellix::assets {
namespace {

namespace fs = std::filesystem;

// Holds no script-src, so serving a page has to append one. A later test compares this text with
// the generated configuration, which keeps the two from drifting apart.
constexpr std::string_view kConfiguredCsp =
    "default-src 'self'; connect-src 'self' ipc: http://ipc.localhost; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data: asset: http://asset.localhost; media-src 'self' sorec: sorec://localhost blob:";

// The front end's build that this program was packed from: <build>/web/dist, where the test
// executable is <build>/tests/test_assets.
fs::path dist_dir() {
  if (const char* build = std::getenv("VX_BUILD_DIR")) return fs::path(build) / "web" / "dist";
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path() / "web" / "dist";
}

// Reads the build into memory under the keys the packer uses: the path below dist with forward
// slashes and a leading one. The map sorts by key, which the comparison with the packed list
// relies on.
std::map<std::string, std::string> built_files() {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dist_dir())) {
    // The recursive walk also yields the folders themselves, which have no content to compare.
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out["/" + fs::relative(e.path(), dist_dir()).generic_string()] =
        std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  return out;
}

// Hashes the uncompressed bytes, because a browser checks the script it receives and not the
// packed stream.
std::string sha256_hash_text(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
  return "'sha256-" + b64 + "'";
}

// Compresses a whole buffer in one call. The output starts at the largest size the encoder may
// need; `size` goes in as the capacity and comes back as the length used.
std::vector<unsigned char> brotli(std::string_view plain) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  std::vector<unsigned char> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, plain.size(),
                                    reinterpret_cast<const std::uint8_t*>(plain.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// The packed key of the one built asset whose name starts with `stem` and ends with `ext`.
std::string asset_named(std::string_view stem, std::string_view ext) {
  std::vector<std::string> found;
  for (const auto& e : packed_web_assets().entries) {
    const std::string_view name = e.path.substr(e.path.rfind('/') + 1);
    // The hyphen ends the stem, and the extension separates files that share it: "styles" with
    // ".js" finds the module, with ".css" the stylesheet.
    if (e.path.starts_with("/assets/") && name.starts_with(std::string(stem) + "-") && name.ends_with(ext)) {
      found.emplace_back(e.path);
    }
  }
  // No match or several fail the test, but the function still returns, so the caller must cope
  // with an empty name.
  EXPECT_EQ(found.size(), 1u) << stem << ext;
  return found.empty() ? std::string() : found[0];
}

// Checks the set in both directions: the lists of names must be equal, and each file must
// decompress to the exact bytes on disk.
TEST(PackedAssets, DecompressToTheBuiltFiles) {
  const auto files = built_files();
  const AssetProvider provider;
  std::vector<std::string> packed;
  for (const auto& e : provider.set().entries) packed.emplace_back(e.path);
  EXPECT_TRUE(std::ranges::is_sorted(packed));

  std::vector<std::string> built;
  for (const auto& [key, bytes] : files) built.push_back(key);
  // `built` comes from the map in sorted order, so this compares the order as well as the names.
  EXPECT_EQ(packed, built);
  // Three pages and their stylesheet; the rest are scripts: the pages' entry and shared modules and the
  // main page's screens that are fetched on their first show.
  std::size_t pages = 0, styles = 0, scripts = 0;
  for (const auto& [key, bytes] : files) {
    // A bool adds 0 or 1, so each file raises the counter of its kind.
    pages += key.ends_with(".html");
    styles += key.ends_with(".css");
    scripts += key.ends_with(".js");
  }
  EXPECT_EQ(pages, 3u);
  EXPECT_EQ(styles, 1u);
  EXPECT_GT(scripts, 6u);
  // Holds only if every file is a page, a stylesheet or a script; any other kind of file in the
  // build fails here.
  EXPECT_EQ(pages + styles + scripts, files.size());
  for (const auto& [key, bytes] : files) {
    const auto plain = provider.get(key);
    ASSERT_TRUE(plain.has_value()) << key;
    EXPECT_EQ(*plain, bytes) << key;
  }
}

// The file names carry a part that changes with the build, so each name is looked up by its stem
// before it is expected in a page.
TEST(PackedAssets, ModuleSplitAndPageSkeletons) {
  const AssetProvider provider;
  const std::string styles = asset_named("styles", ".js"), mark = asset_named("mark", ".js"),
                    window = asset_named("window", ".js"), css = asset_named("styles", ".css");
  struct Page {
    std::string path, entry, title, root;
    std::vector<std::string> preloads;
  };
  // The preloads differ by page: the hud does not load the window module and the scratchpad does
  // not load mark.
  const std::vector<Page> pages = {
      {"/index.html", asset_named("main", ".js"), "Vorbellix", "root", {styles, mark, window}},
      {"/hud.html", asset_named("hud", ".js"), "Vorbellix HUD", "hud-root", {styles, mark}},
      {"/scratchpad.html", asset_named("scratchpad", ".js"), "Vorbellix Scratchpad", "scratchpad-root", {styles, window}},
  };
  for (const auto& p : pages) {
    // A page that cannot be read becomes an empty string, so the checks below fail with its path
    // and the loop goes on.
    const std::string html = provider.get(p.path).value_or("");
    EXPECT_TRUE(html.starts_with("<!doctype html>")) << p.path;
    EXPECT_NE(html.find("<html lang=\"en\">"), std::string::npos) << p.path;
    EXPECT_NE(html.find("<title>" + p.title + "</title>"), std::string::npos) << p.path;
    EXPECT_NE(html.find("<script type=\"module\" crossorigin src=\"" + p.entry + "\"></script>"), std::string::npos) << p.path;
    std::size_t preloads = 0;
    for (std::size_t at = html.find("modulepreload"); at != std::string::npos; at = html.find("modulepreload", at + 1)) ++preloads;
    // The count catches a surplus preload, which the search for the expected ones would not
    // notice.
    EXPECT_EQ(preloads, p.preloads.size()) << p.path;
    for (const auto& m : p.preloads) {
      EXPECT_NE(html.find("<link rel=\"modulepreload\" crossorigin href=\"" + m + "\">"), std::string::npos) << p.path << m;
    }
    EXPECT_NE(html.find("<link rel=\"stylesheet\" crossorigin href=\"" + css + "\">"), std::string::npos) << p.path;
    EXPECT_NE(html.find("<div id=\"" + p.root + "\"></div>"), std::string::npos) << p.path;

    // The entry module imports exactly the preloaded modules.
    const std::string entry = provider.get(p.entry).value_or("");
    // All three shared modules are tried, so an import without a preload fails just as a preload
    // without an import does. Imports are relative to the same folder, hence only the part after
    // the last slash is searched for.
    for (const auto& m : {styles, mark, window}) {
      const bool imported = entry.find("\"./" + m.substr(m.rfind('/') + 1) + "\"") != std::string::npos;
      EXPECT_EQ(imported, std::ranges::find(p.preloads, m) != p.preloads.end()) << p.entry << " imports " << m;
    }
  }
  const std::string base = provider.get(styles).value_or("");
  EXPECT_EQ(base.find("from\""), std::string::npos) << "the base module imports nothing";
}

// Recomputes the hash of each built script and expects the packed list to be the same in sorted
// order, with no duplicates or extras.
TEST(PackedAssets, OneSortedHashPerScript) {
  const auto files = built_files();
  std::vector<std::string> expected;
  for (const auto& [key, bytes] : files) {
    if (key.ends_with(".js")) expected.push_back(sha256_hash_text(bytes));
  }
  std::ranges::sort(expected);
  ASSERT_GT(expected.size(), 6u);

  std::vector<std::string> listed;
  for (const auto& h : packed_web_assets().script_hashes) {
    EXPECT_EQ(h.kind, HashKind::Script);
    // Eight characters for the quote and "sha256-", 44 for the base64 digest and one for the
    // closing quote make 53.
    EXPECT_EQ(h.text.size(), 53u) << h.text;
    listed.emplace_back(h.text);
  }
  EXPECT_EQ(listed, expected);

  const AssetProvider provider;
  for (const auto page : {"/index.html", "/hud.html", "/scratchpad.html", "/assets/not-a-page.js"}) {
    // Equal counts mean that none of the built pages adds hashes of inline scripts. A path that is
    // not a page still gets the shared list.
    EXPECT_EQ(provider.script_hashes(page).size(), expected.size()) << page;
  }
}

// Each row gives a request, the key that must answer it and whether a policy goes with it. Pages
// carry one; the stylesheet and the modules do not.
TEST(Serve, RequestPaths) {
  const AssetProvider provider;
  const std::string css = asset_named("styles", ".css"),
                    base = asset_named("styles", ".js");
  struct Row {
    std::string name, request, served, type;
    bool csp;
  };
  // One trailing slash is dropped, so "/hud/" finds hud.html, while "/hud//" keeps a slash and
  // falls back to the index. Unknown paths also get the index with status 200, even a missing
  // script, which therefore arrives as text/html. In the last row "/assets/" takes positions 0 to
  // 7, "styles" 8 to 13 and the hyphen 14, so the hyphen is replaced by its escape and the rest
  // starts at 15.
  const std::vector<Row> rows = {
      {"root", "/", "/index.html", "text/html", true},
      {"empty path", "", "/index.html", "text/html", true},
      {"page by name", "/index.html", "/index.html", "text/html", true},
      {"page without .html", "/hud", "/hud.html", "text/html", true},
      {"page without .html, trailing slash", "/hud/", "/hud.html", "text/html", true},
      {"page with trailing slash", "/scratchpad.html/", "/scratchpad.html", "text/html", true},
      {"only one trailing slash dropped", "/hud//", "/index.html", "text/html", true},
      {"percent-escaped dot", "/index%2ehtml", "/index.html", "text/html", true},
      {"percent-escaped dot, upper case", "/index%2Ehtml", "/index.html", "text/html", true},
      {"percent-escaped letters", "/%68ud", "/hud.html", "text/html", true},
      {"broken escape stays literal", "/hud%2", "/index.html", "text/html", true},
      {"invalid UTF-8 after decoding", "/hud%FF", "/index.html", "text/html", true},
      {"client-side route", "/settings/general", "/index.html", "text/html", true},
      {"missing script", "/assets/nothing-AAAAAAAA.js", "/index.html", "text/html", true},
      {"folder of a page", "/assets", "/index.html", "text/html", true},
      {"no leading slash", "scratchpad.html", "/scratchpad.html", "text/html", true},
      {"stylesheet", css, css, "text/css", false},
      {"module", base, base, "text/javascript", false},
      {"module, escaped", "/assets/" + base.substr(8, 6) + "%2D" + base.substr(15), base, "text/javascript", false},
  };
  for (const auto& row : rows) {
    const Response r = serve(provider, kConfiguredCsp, row.request);
    EXPECT_EQ(r.status, 200) << row.name;
    EXPECT_EQ(r.served, row.served) << row.name;
    EXPECT_EQ(r.content_type, row.type) << row.name;
    EXPECT_EQ(r.csp.has_value(), row.csp) << row.name;
    // The "?" stands in for an asset that cannot be read, so a missing one cannot pass as equal to
    // an empty body.
    EXPECT_EQ(r.body, provider.get(row.served).value_or("?")) << row.name;
  }
}

// Browsers refuse module scripts that come without a JavaScript type, so the check covers each
// packed script and not just a sample.
TEST(Serve, EveryModuleIsJavascriptWithoutPolicy) {
  const AssetProvider provider;
  for (const auto& e : provider.set().entries) {
    if (!e.path.ends_with(".js")) continue;
    const Response r = serve(provider, kConfiguredCsp, e.path);
    EXPECT_EQ(r.content_type, "text/javascript") << e.path;
    EXPECT_FALSE(r.csp.has_value()) << e.path;
  }
}

// The configured policy stays unchanged at the front, and script-src follows as a new directive
// with 'self' and the hashes in packed order.
TEST(Serve, PagePolicyAddsSelfAndTheScriptHashes) {
  const AssetProvider provider;
  std::string script_src = "script-src 'self'";
  for (const auto& h : packed_web_assets().script_hashes) script_src += " " + std::string(h.text);
  for (const auto page : {"/index.html", "/hud.html", "/scratchpad.html"}) {
    const Response r = serve(provider, kConfiguredCsp, page);
    // Must stop here if there is no policy, since the next line dereferences it.
    ASSERT_TRUE(r.csp.has_value()) << page;
    EXPECT_EQ(*r.csp, std::string(kConfiguredCsp) + "; " + script_src) << page;
  }
  // The policy the configuration carries is the one served.
  auto ctx = generate_context(std::make_shared<AssetProvider>());
  ASSERT_TRUE(ctx.has_value());
  EXPECT_EQ(ctx->config.security.csp_text(), kConfiguredCsp);
}

// Builds headers from short policies, to show how hashes are merged into directives that may or
// may not exist already.
TEST(CspHeader, Directives) {
  const CspHash script{HashKind::Script, "'sha256-s'"};
  const CspHash style{HashKind::Style, "'sha256-c'"};
  struct Row {
    std::string name, configured;
    std::vector<CspHash> hashes;
    std::string expected;
  };
  // script-src is always present in the result, even without hashes, while style-src is touched
  // only if there is a style hash. An existing directive keeps its place, gains 'self' only if it
  // lacks it and does not repeat a hash. In the style row 'self' and the hash go into style-src,
  // and script-src is still added at the end.
  const std::vector<Row> rows = {
      {"script-src created", "default-src 'self'", {script}, "default-src 'self'; script-src 'self' 'sha256-s'"},
      {"script-src created without hashes", "default-src 'self'", {}, "default-src 'self'; script-src 'self'"},
      {"existing script-src keeps its place and its 'self'", "script-src 'self' x:; img-src data:", {script},
       "script-src 'self' x: 'sha256-s'; img-src data:"},
      {"'self' added to an existing script-src", "script-src x:", {script}, "script-src x: 'self' 'sha256-s'"},
      {"a hash already present is not repeated", "script-src 'self' 'sha256-s'", {script}, "script-src 'self' 'sha256-s'"},
      {"style hash into style-src", "style-src 'unsafe-inline'", {style},
       "style-src 'unsafe-inline' 'self' 'sha256-c'; script-src 'self'"},
      {"no style hash leaves style-src alone", "style-src 'unsafe-inline'", {script},
       "style-src 'unsafe-inline'; script-src 'self' 'sha256-s'"},
      {"white space and empty directives tidied", "  default-src   'self' ;; ", {}, "default-src 'self'; script-src 'self'"},
  };
  for (const auto& row : rows) EXPECT_EQ(csp_header(row.configured, row.hashes), row.expected) << row.name;
}

// A small set made here, to show what the fallbacks do with entries that are missing or broken.
class FixtureSet : public ::testing::Test {
 protected:
  void SetUp() override {
    index_ = brotli("<!doctype html><p>index</p>");
    big_plain_.reserve(300'000);
    // The multiplier scatters the numbers so that the text compresses badly and its stream stays
    // long enough to need many chunks. Fewer than 30,000 lines are made, so the product stays well
    // inside the range of int.
    for (int i = 0; big_plain_.size() < 300'000; ++i) big_plain_ += "line " + std::to_string(i * 7919 % 100'003) + "\n";
    big_ = brotli(big_plain_);
    damaged_ = brotli("<!doctype html><p>hud</p>");
    // An XOR with a non-zero value changes the byte whatever it was, so the damage does not depend
    // on what the encoder wrote.
    damaged_[damaged_.size() / 2] ^= 0x5A;
    damaged_[damaged_.size() / 2 + 1] ^= 0xA5;
    truncated_ = brotli(big_plain_);
    // Half of a valid stream: decoding starts well and then runs out of input.
    truncated_.resize(truncated_.size() / 2);
    trailing_ = brotli("console.log(1)");
    // The stream is complete and followed by one stray byte, so a decoder that merely stops at the
    // end of the stream would accept it.
    trailing_.push_back(0);
    // Different texts for the page's hash and the shared one let a test tell which list a hash in
    // the header came from.
    page_hash_ = {HashKind::Script, "'sha256-page'"};
    shared_hash_ = {HashKind::Script, "'sha256-shared'"};
    // The paths are in ascending order, as in the packed set; keep it when adding an entry.
    entries_ = {
        {"/big.txt", big_},
        {"/cut.js", truncated_},
        {"/hud.html", damaged_},
        {"/index.html", index_},
        {"/trailing.js", trailing_},
    };
    pages_ = {{"/index.html", std::span(&page_hash_, 1)}};
  }
  // Hands out spans over the fixture's own members, so these must not change while a provider uses
  // the set. A provider declared in a test body is destroyed before the fixture.
  PackedSet set(bool with_index = true) {
    std::span<const PackedEntry> entries(entries_);
    if (!with_index) {
      // The shortened list is a member and not a local, because the span returned below would
      // otherwise point to a destroyed vector. Clearing it first keeps a second call from adding
      // the entries again.
      without_index_.clear();
      for (const auto& e : entries_) {
        if (e.path != "/index.html") without_index_.push_back(e);
      }
      entries = without_index_;
    }
    return PackedSet{entries, std::span(&shared_hash_, 1), pages_};
  }

  std::string big_plain_;
  std::vector<unsigned char> index_, big_, damaged_, truncated_, trailing_;
  CspHash page_hash_, shared_hash_;
  std::vector<PackedEntry> entries_, without_index_;
  std::vector<PageHashes> pages_;
};

// A broken stream must look exactly like a missing asset, so that serving falls back to the next
// form instead of sending partial content.
TEST_F(FixtureSet, StreamsThatDoNotDecompressCountAsMissing) {
  const AssetProvider provider(set());
  EXPECT_EQ(provider.get("/big.txt"), big_plain_) << "many 4 KiB chunks of input and output";
  EXPECT_EQ(provider.get("big.txt"), big_plain_) << "leading slash added";
  EXPECT_FALSE(provider.get("/hud.html").has_value()) << "damaged";
  EXPECT_FALSE(provider.get("/cut.js").has_value()) << "truncated";
  EXPECT_FALSE(provider.get("/trailing.js").has_value()) << "bytes after the stream";
  EXPECT_FALSE(provider.get("/none").has_value());

  core::log::Capture capture;
  // The message about the next form is logged at debug level, so the level is lowered around the
  // request and set back to Info for the tests that follow.
  core::log::set_level(core::log::Level::Debug);
  // "/hud" is tried as it stands and then as hud.html, whose stream is damaged, so the request
  // ends at the index.
  const Response r = serve(provider, "default-src 'self'", "/hud");
  core::log::set_level(core::log::Level::Info);
  EXPECT_EQ(r.served, "/index.html");
  EXPECT_TRUE(capture.contains(core::log::Level::Debug, "asset `hud.html` not found; trying the next form"));
  // The hashes follow the page that was served: the index's own hash appears although the request
  // was for the hud. The shared hashes come first.
  EXPECT_EQ(*r.csp, "default-src 'self'; script-src 'self' 'sha256-shared' 'sha256-page'");
}

// The index is the last fallback, and without it the request fails with status 500. The body is
// plain text without a policy and names the normalised path, "settings" without its slash; the
// same text is logged as an error.
TEST_F(FixtureSet, NoIndexFailsTheRequest) {
  const AssetProvider provider(set(false));
  core::log::Capture capture;
  const Response r = serve(provider, "default-src 'self'", "/settings");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.content_type, "text/plain");
  EXPECT_EQ(r.body, "asset not found: settings");
  EXPECT_FALSE(r.csp.has_value());
  EXPECT_TRUE(capture.contains(core::log::Level::Error, "asset not found: settings"));
}

// Turns a request path into a key without a leading slash. One slash is removed at each end, so
// "//x" keeps one, and an empty result means index.html.
TEST(NormalizeRequestPath, Steps) {
  // Escapes are decoded to bytes first and checked as UTF-8 afterwards: %e2%82%ac gives the three
  // bytes of the euro sign, while %e2%82 alone is incomplete and becomes a single replacement
  // character. An escape without two hexadecimal digits stays as it was written.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/", "index.html"},
      {"", "index.html"},
      {"/a/b/", "a/b"},
      {"/a%20b", "a b"},
      {"/%e2%82%ac", "\xE2\x82\xAC"},
      {"/%e2%82", "\xEF\xBF\xBD"},
      {"/%", "%"},
      {"/%4", "%4"},
      {"/%g1", "%g1"},
      {"//x", "/x"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_request_path(in), out) << in;
}

}  // namespace
}  // namespace vorbellix::assets
