/*
 * Picks the content type of a served file from its path and its bytes. content_type decides: a
 * name ending in .svg settles the matter at once, otherwise sniff compares the opening bytes with
 * its two tables, and by_extension answers when sniff finds nothing. The returned views point at
 * string literals, never into the arguments, so they stay valid after path and bytes are gone.
 */
#include "assets/internal/mime.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "core/ascii.hpp"

namespace vorbellix::assets::mime {

namespace {

struct Signature {
  std::size_t offset;
  // Needs the sv suffix in the table: several signatures contain zero bytes, and a plain literal
  // would end at the first one, leaving an empty magic that matches every file.
  std::string_view magic;
  std::string_view type;
};

using namespace std::string_view_literals;

// Checked in order; the first whose bytes match wins.
constexpr auto kSignatures = std::to_array<Signature>({
    {0, "\x89PNG\r\n\x1a\n"sv, "image/png"},
    {0, "\xFF\xD8\xFF"sv, "image/jpeg"},
    {0, "GIF87a"sv, "image/gif"},
    {0, "GIF89a"sv, "image/gif"},
    {8, "WEBP"sv, "image/webp"},
    {8, "WAVE"sv, "audio/wav"},
    {0, "\x00\x00\x01\x00"sv, "image/vnd.microsoft.icon"},
    {0, "wOFF"sv, "font/woff"},
    {0, "wOF2"sv, "font/woff2"},
    {0, "\x00\x01\x00\x00\x00"sv, "font/ttf"},
    {0, "OTTO"sv, "font/otf"},
    {0, "%PDF-"sv, "application/pdf"},
    {0, "\x00" "asm"sv, "application/wasm"},
    {0, "OggS"sv, "audio/ogg"},
    {0, "ID3"sv, "audio/mpeg"},
    {0, "fLaC"sv, "audio/x-flac"},
    {4, "ftyp"sv, "video/mp4"},
    {0, "\x1A\x45\xDF\xA3"sv, "video/webm"},
    {0, "PK\x03\x04"sv, "application/zip"},
    {0, "\x1F\x8B"sv, "application/gzip"},
});

// Text documents whose opening shows their kind, after leading white space, compared without case.
constexpr auto kTextOpenings = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"<!doctype html", "text/html"},
    {"<html", "text/html"},
    {"<?xml", "text/xml"},
});

// Keys are lower case and without the dot, the form by_extension looks up.
constexpr auto kExtensions = std::to_array<std::pair<std::string_view, std::string_view>>({
    {"html", "text/html"},
    {"htm", "text/html"},
    {"js", "text/javascript"},
    {"mjs", "text/javascript"},
    {"css", "text/css"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain"},
    {"csv", "text/csv"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"wasm", "application/wasm"},
    {"pdf", "application/pdf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"m4a", "audio/mp4"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
});


}  // namespace

std::string_view sniff(std::string_view bytes) {
  for (const auto& s : kSignatures) {
    if (bytes.size() >= s.offset + s.magic.size() && bytes.substr(s.offset, s.magic.size()) == s.magic) {
      // RIFF containers name their kind at offset 8.
      if (s.offset == 8 && !bytes.starts_with("RIFF")) continue;
      return s.type;
    }
  }
  // Empty or all-blank content has no opening to judge and yields "".
  const auto start = bytes.find_first_not_of(" \t\r\n\f");
  if (start == std::string_view::npos) return {};
  // Sixteen bytes are enough for the longest opening, "<!doctype html" with 14; a longer entry in
  // kTextOpenings needs a larger cut.
  const std::string head = core::ascii::lower(bytes.substr(start, 16));
  for (const auto& [opening, type] : kTextOpenings) {
    if (head.starts_with(opening)) return type;
  }
  return {};
}

std::string_view by_extension(std::string_view path) {
  // Cutting off the directories first keeps a dot in them from counting: "a.b/readme" has no
  // extension, while "js/app.min.JS" yields "js".
  const auto slash = path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string ext = core::ascii::lower(name.substr(dot + 1));
  for (const auto& [e, type] : kExtensions) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::string_view content_type(std::string_view path, std::string_view bytes) {
  // Must come before sniffing, since an SVG file that opens with "<?xml" would otherwise be
  // reported as text/xml.
  if (core::ascii::lower(path).ends_with(".svg")) return "image/svg+xml";
  const std::string_view sniffed = sniff(bytes);
  // A recognised signature outranks the name: JPEG bytes under "photo.png" are served as
  // image/jpeg.
  if (sniffed.empty() || sniffed == "text/plain") return by_extension(path);
  return sniffed;
}

}  // namespace vorbellix::assets::mime
