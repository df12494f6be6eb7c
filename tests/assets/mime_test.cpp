/*
 * Checks how a content type is chosen for a packed asset from its path and its first bytes. Known
 * signatures are tried before the extension, and application/octet-stream is the answer when
 * neither tells.
 */
#include "assets/internal/mime.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vorbellix::assets::mime {
namespace {

TEST(ContentType, SignatureThenExtension) {
  using namespace std::string_literals;
  struct Row {
    std::string name, path, bytes, expected;
  };
  // The `s` suffix keeps embedded zero bytes; a plain literal would end at the first one and cut
  // "RIFF\0\0\0\0WEBP" down to "RIFF". A PNG signature wins over the name /assets/logo.js, but an
  // SVG that opens like XML is still decided by its name. RIFF alone does not settle the type: the
  // four bytes after the length tell WEBP from WAVE. An empty file has no signature, so its
  // extension decides, and a dot in a folder name is not an extension.
  const std::vector<Row> rows = {
      {"page", "/index.html", "<!doctype html>\n<html>", "text/html"},
      {"page with leading space", "/hud.html", "  <!DOCTYPE HTML>", "text/html"},
      {"module", "/assets/main-x.js", "import{a}from\"./b.js\";", "text/javascript"},
      {"stylesheet", "/assets/styles-x.css", ":root{color:red}", "text/css"},
      {"icon", "/assets/app-icon-x.png", "\x89PNG\r\n\x1a\n\0\0\0\rIHDR"s, "image/png"},
      {"signature beats the extension", "/assets/logo.js", "\x89PNG\r\n\x1a\n"s, "image/png"},
      {"svg by name even with an xml opening", "/a.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"svg name in upper case", "/A.SVG", "<svg/>", "image/svg+xml"},
      {"xml opening", "/feed", "<?xml version=\"1.0\"?>", "text/xml"},
      {"woff2", "/f.bin", "wOF2\0\1"s, "font/woff2"},
      {"webp needs its RIFF header", "/a.webp", "RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"WEBP without RIFF is no webp", "/a.txt", "12345678WEBP", "text/plain"},
      {"wav", "/a.bin", "RIFF\0\0\0\0WAVEfmt "s, "audio/wav"},
      {"jpeg", "/a", "\xFF\xD8\xFF\xE0"s, "image/jpeg"},
      {"json by extension", "/data.json", "{\"a\":1}", "application/json"},
      {"wasm", "/m.wasm", "\0asm\1\0\0\0"s, "application/wasm"},
      {"unknown extension", "/file.xyz", "hello", "application/octet-stream"},
      {"no extension", "/LICENSE", "MIT", "application/octet-stream"},
      {"dot in a folder name only", "/a.b/c", "x", "application/octet-stream"},
      {"empty file", "/empty.css", "", "text/css"},
  };
  for (const auto& row : rows) EXPECT_EQ(content_type(row.path, row.bytes), row.expected) << row.name;
}

}  // namespace
}  // namespace vorbellix::assets::mime
