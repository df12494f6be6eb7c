// Build-time tool: packs the web front end's distribution folder into a C++ source file.
//
//   vx_asset_packer <dist folder> <output .cpp>
//
// Every file becomes one brotli stream (quality 11, 22-bit window) under "/" + its relative path;
// each ".js" file adds "'sha256-<base64 digest of its plain bytes>'" to the sorted script hash
// list; each ".html" file gets the hashes of its inline script elements. The output defines
// vorbellix::assets::packed_web_assets() over constant tables.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// One file of the folder. The plain bytes stay in memory after compression because the hashes and
// the size totals are taken from them once the whole list is sorted.
struct Entry {
  std::string key;
  std::string plain;
  std::string packed;
};

// Binary mode keeps line endings as they are on disk, so the bytes hashed and packed match the
// file. An empty file succeeds with an empty string.
bool read_all(const fs::path& p, std::string& out) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

bool compress(const std::string& plain, std::string& out) {
  std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
  // Brotli reports 0 when the worst-case size does not fit in size_t; the guess then serves as
  // capacity, and the encoder returns false if the stream outgrows it.
  if (size == 0) size = plain.size() + 1024;
  out.resize(size);
  // size goes in as the buffer capacity and comes back as the stream length, hence the second
  // resize. Even empty input yields at least one byte, so the generated array for an empty file is
  // never zero-length.
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, 22, BROTLI_MODE_GENERIC, plain.size(),
                             reinterpret_cast<const std::uint8_t*>(plain.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string hash_text(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // Base64 writes 4 characters per started group of 3 bytes, plus a terminating NUL. For a 32-byte
  // digest that is 4 * 11 + 1 = 45; EVP_EncodeBlock returns 44, without the NUL, and the resize
  // drops it.
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len));
  b64.resize(static_cast<std::size_t>(n));
  // The single quotes belong to the hash source syntax of Content-Security-Policy.
  return "'sha256-" + b64 + "'";
}

std::string lower(std::string s) {
  // Taking unsigned char matters: tolower is undefined for the negative values a signed char gives
  // for bytes above 0x7f.
  std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

// Contents of the page's <script> elements that have no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  // Searching happens in the lowercase copy, cutting in the original. Lowering works byte for
  // byte, so offsets agree, and the hash sees the script with its case intact.
  const std::string low = lower(html);
  std::size_t pos = 0;
  while ((pos = low.find("<script", pos)) != std::string::npos) {
    const std::size_t after_name = pos + 7;
    // The tag name must end here, so an element such as <scripted> is passed over.
    if (after_name < low.size() && !std::isspace(static_cast<unsigned char>(low[after_name])) && low[after_name] != '>') {
      pos = after_name;
      continue;
    }
    const std::size_t tag_end = low.find('>', after_name);
    if (tag_end == std::string::npos) break;
    const std::string attrs = low.substr(after_name, tag_end - after_name);
    bool has_src = false;
    // Looks for src as a whole attribute name. "data-src" fails because a '-' precedes it,
    // "srcset" because an 's' follows; "src = x" matches after the blanks are skipped.
    for (std::size_t a = attrs.find("src"); a != std::string::npos; a = attrs.find("src", a + 3)) {
      const bool starts = a == 0 || std::isspace(static_cast<unsigned char>(attrs[a - 1]));
      std::size_t e = a + 3;
      while (e < attrs.size() && std::isspace(static_cast<unsigned char>(attrs[e]))) ++e;
      if (starts && (e == attrs.size() || attrs[e] == '=' || attrs[e] == '/' || std::isspace(static_cast<unsigned char>(attrs[e])))) {
        has_src = true;
        break;
      }
    }
    const std::size_t close = low.find("</script", tag_end);
    // An unclosed script runs to the end of the page.
    const std::size_t body_end = close == std::string::npos ? low.size() : close;
    // In "<script>a</script>" tag_end is 7 and body_end is 9, so one byte is cut from offset 8. An
    // empty body gets no hash.
    if (!has_src && body_end > tag_end + 1) out.push_back(html.substr(tag_end + 1, body_end - tag_end - 1));
    // Resuming at the closing tag keeps a "<script" inside the body from being taken for a new
    // element.
    pos = body_end;
  }
  return out;
}

// Turns bytes into a quoted C++ literal.
std::string cpp_string(const std::string& s) {
  std::string out = "\"";
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      // An octal escape ends after three digits, so a digit that follows stays separate: a newline
      // before "1" becomes \0121, read as \012 and then 1. A hex escape would swallow it.
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

void write_bytes(std::ostream& out, const std::string& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string line;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    line += "0x";
    line += kHex[b >> 4];
    line += kHex[b & 15];
    line += ',';
    // Rows hold 20 bytes; the check after the loop writes a shorter last row.
    if (i % 20 == 19) {
      out << "    " << line << '\n';
      line.clear();
    }
  }
  if (!line.empty()) out << "    " << line << '\n';
}

}  // namespace

// Returns 2 for wrong usage and 1 for any failure it reports, so a build step can stop on either.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: vx_asset_packer <dist folder> <output .cpp>\n");
    return 2;
  }
  const fs::path dist = argv[1];
  const fs::path output = argv[2];
  std::error_code ec;
  if (!fs::is_directory(dist, ec)) {
    std::fprintf(stderr, "vx_asset_packer: %s is not a folder\n", dist.c_str());
    return 1;
  }

  std::vector<Entry> entries;
  // Errors from opening or advancing the iterator land in ec and end the loop; the check after it
  // tells a failed listing from a finished one. The body must therefore leave ec alone.
  for (auto it = fs::recursive_directory_iterator(dist, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    Entry e;
    // generic_string uses forward slashes on every platform: js/app.js under the folder becomes
    // "/js/app.js".
    e.key = "/" + fs::relative(it->path(), dist).generic_string();
    if (!read_all(it->path(), e.plain)) {
      std::fprintf(stderr, "vx_asset_packer: cannot read %s\n", it->path().c_str());
      return 1;
    }
    if (!compress(e.plain, e.packed)) {
      std::fprintf(stderr, "vx_asset_packer: cannot compress %s\n", it->path().c_str());
      return 1;
    }
    entries.push_back(std::move(e));
  }
  if (ec) {
    std::fprintf(stderr, "vx_asset_packer: cannot list %s: %s\n", dist.c_str(), ec.message().c_str());
    return 1;
  }
  // Without entries the generated kEntries array would have no elements, which C++ does not allow.
  if (entries.empty()) {
    std::fprintf(stderr, "vx_asset_packer: %s holds no files\n", dist.c_str());
    return 1;
  }
  // Directory iteration order is unspecified. Sorting makes the output repeatable and fixes the
  // index that names each kStream array.
  std::ranges::sort(entries, {}, &Entry::key);

  std::vector<std::string> script_hashes;
  std::map<std::string, std::vector<std::string>> page_hashes;
  for (const Entry& e : entries) {
    if (e.key.ends_with(".js")) script_hashes.push_back(hash_text(e.plain));
    if (e.key.ends_with(".html")) {
      // operator[] creates the record even for a page without inline scripts, so the page is still
      // listed, with an empty hash set.
      auto& list = page_hashes[e.key];
      for (const auto& script : inline_scripts(e.plain)) list.push_back(hash_text(script));
      std::ranges::sort(list);
    }
  }
  std::ranges::sort(script_hashes);

  std::ostringstream out;
  std::size_t plain_total = 0, packed_total = 0;
  for (const Entry& e : entries) {
    plain_total += e.plain.size();
    packed_total += e.packed.size();
  }
  out << "// Generated by vx_asset_packer from the web front end's build; rebuilt with it.\n"
      << "// " << entries.size() << " files, " << plain_total << " bytes plain, " << packed_total << " bytes packed.\n"
      << "#include \"assets/provider.hpp\"\n\n"
      << "namespace vorbellix::assets {\n\nnamespace {\n\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    out << "// " << entries[i].key << ": " << entries[i].plain.size() << " -> " << entries[i].packed.size() << "\n"
        << "constexpr unsigned char kStream" << i << "[] = {\n";
    write_bytes(out, entries[i].packed);
    out << "};\n\n";
  }
  out << "constexpr PackedEntry kEntries[] = {\n";
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // The index ties the entry to the stream array written above, so both loops must walk the
    // unchanged list.
    out << "    {" << cpp_string(entries[i].key) << ", {kStream" << i << ", sizeof kStream" << i << "}},\n";
  }
  out << "};\n\n";
  // Empty arrays are left out here, and the PackedSet initializer below puts {} in their place.
  if (!script_hashes.empty()) {
    out << "constexpr CspHash kScriptHashes[] = {\n";
    for (const auto& h : script_hashes) out << "    {HashKind::Script, " << cpp_string(h) << "},\n";
    out << "};\n\n";
  }
  std::size_t page_index = 0;
  for (const auto& [page, list] : page_hashes) {
    if (!list.empty()) {
      out << "constexpr CspHash kPage" << page_index << "[] = {\n";
      for (const auto& h : list) out << "    {HashKind::Script, " << cpp_string(h) << "},\n";
      out << "};\n";
    }
    // Counts pages with no hashes too, so kPage numbers may have gaps. The kPages loop counts the
    // same way over the same map, which keeps the names matched.
    ++page_index;
  }
  if (!page_hashes.empty()) {
    out << "constexpr PageHashes kPages[] = {\n";
    page_index = 0;
    for (const auto& [page, list] : page_hashes) {
      out << "    {" << cpp_string(page) << ", ";
      if (list.empty()) out << "{}";
      else out << "kPage" << page_index;
      out << "},\n";
      ++page_index;
    }
    out << "};\n\n";
  }
  out << "}  // namespace\n\n"
      << "PackedSet packed_web_assets() {\n"
      << "  return PackedSet{" << "kEntries" << ", "
      << (script_hashes.empty() ? "{}" : "kScriptHashes") << ", " << (page_hashes.empty() ? "{}" : "kPages") << "};\n"
      << "}\n\n"
      << "}  // namespace vorbellix::assets\n";

  const fs::path tmp = output.string() + ".tmp";
  {
    // The enclosing block closes the stream, flushing it, before the rename.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << out.str();
    if (!f) {
      std::fprintf(stderr, "vx_asset_packer: cannot write %s\n", tmp.c_str());
      return 1;
    }
  }
  // Renaming a finished file over the output means earlier failures leave the previous output
  // untouched.
  fs::rename(tmp, output, ec);
  if (ec) {
    std::fprintf(stderr, "vx_asset_packer: cannot write %s: %s\n", output.c_str(), ec.message().c_str());
    return 1;
  }
  std::printf("vx_asset_packer: %zu files, %zu bytes plain, %zu bytes packed\n", entries.size(), plain_total, packed_total);
  return 0;
}
