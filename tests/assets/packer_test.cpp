// The packer run on a small distribution folder made here: keys, the script hash list and the
// hashes of inline page scripts in its output.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"

namespace vorbellix::assets {
namespace {

namespace fs = std::filesystem;

// VX_BUILD_DIR wins if it is set. Otherwise the running executable is taken to lie one folder
// below the build folder, so <build>/tests/name gives <build>. The link under /proc exists on
// Linux only.
fs::path build_dir() {
  if (const char* build = std::getenv("VX_BUILD_DIR")) return build;
  return fs::read_symlink("/proc/self/exe").parent_path().parent_path();
}

// Computes the expected hash independently of the packer, in the quoted form a content security
// policy uses.
std::string hash_text(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  // The buffer is larger than needed because EVP_EncodeBlock also writes a terminating zero. A
  // digest of 32 bytes gives 44 characters, and the resize cuts the rest.
  std::string b64(64, '\0');
  b64.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, static_cast<int>(len))));
  return "'sha256-" + b64 + "'";
}

// Counts occurrences, overlapping ones included, since the search resumes one character after each
// hit.
std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The page holds one script loaded by address, two inline ones, one of them in upper-case tags,
// and a `<scripts>` element that merely begins like a script tag.
TEST(AssetPacker, KeysScriptHashesAndInlineScripts) {
  testing::TempHome home;
  const fs::path dist = home.root() / "dist";
  const std::string page =
      "<!doctype html><html><head>"
      "<script type=\"module\" crossorigin src=\"/assets/b.js\"></script>"
      "<SCRIPT>window.a = 1;</SCRIPT>"
      "<script type=\"module\">import './x.js'</script>"
      "<scripts>not a script</scripts>"
      "</head><body></body></html>";
  testing::write_text(dist / "index.html", page);
  testing::write_text(dist / "plain.html", "<!doctype html><p>no scripts</p>");
  testing::write_text(dist / "assets/b.js", "export const b = 2;\n");
  testing::write_text(dist / "assets/a.js", "export const a = 1;\n");
  testing::write_text(dist / "assets/s.css", "p{color:red}");

  const fs::path out = home.root() / "packed.cpp";
  // The single quotes keep a path with spaces in one piece when the shell splits the command.
  const std::string command =
      (build_dir() / "src/assets/vx_asset_packer").string() + " '" + dist.string() + "' '" + out.string() + "' >/dev/null";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  const std::string cpp = testing::read_text(out);

  for (const auto key : {"/assets/a.js", "/assets/b.js", "/assets/s.css", "/index.html", "/plain.html"}) {
    // The text includes the start of the stream reference, so it matches the asset's own entry and
    // not another mention of the path.
    EXPECT_EQ(count(cpp, std::string("{\"") + key + "\", {kStream"), 1u) << key;
  }
  // One hash per script, in ascending order, none for the stylesheet or the pages.
  std::vector<std::string> scripts = {hash_text("export const a = 1;\n"), hash_text("export const b = 2;\n")};
  // The order of the hashes need not follow the order of the file names, so the expected list is
  // sorted by the hash text itself.
  std::ranges::sort(scripts);
  const auto list = cpp.find("kScriptHashes[] = {");
  ASSERT_NE(list, std::string::npos);
  // Cut at the first "};" so that the count below does not include the hashes of inline scripts,
  // which are listed elsewhere in the output.
  const std::string block = cpp.substr(list, cpp.find("};", list) - list);
  EXPECT_EQ(count(block, "HashKind::Script"), 2u);
  EXPECT_LT(block.find(scripts[0]), block.find(scripts[1]));

  // Inline scripts of index.html, none for plain.html.
  EXPECT_NE(cpp.find(hash_text("window.a = 1;")), std::string::npos);
  // The hash covers exactly the text between the tags; one added space would give another value.
  EXPECT_NE(cpp.find(hash_text("import './x.js'")), std::string::npos);
  EXPECT_EQ(cpp.find(hash_text("not a script")), std::string::npos);
  EXPECT_NE(cpp.find("{\"/index.html\", kPage"), std::string::npos);
  EXPECT_NE(cpp.find("{\"/plain.html\", {}}"), std::string::npos);
}

// A folder without files must give a failing exit status and leave no output behind, so that a
// build cannot go on with an empty set.
TEST(AssetPacker, EmptyFolderFails) {
  testing::TempHome home;
  fs::create_directories(home.root() / "dist");
  const std::string command = (build_dir() / "src/assets/vx_asset_packer").string() + " '" + (home.root() / "dist").string() +
                              "' '" + (home.root() / "out.cpp").string() + "' 2>/dev/null";
  EXPECT_NE(std::system(command.c_str()), 0);
  EXPECT_FALSE(fs::exists(home.root() / "out.cpp"));
}

}  // namespace
}  // namespace vorbellix::assets
