#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fakes/temp_home.hpp"
#include "meeting/import/document_library.hpp"

namespace vorbellix::meeting::documents {
namespace {

namespace fs = std::filesystem;

std::string document_library_maps() {
  std::ifstream in("/proc/self/maps");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The test program is not beside the library, so it is found where the build put it, and it brings
// the libraries that the meeting module no longer links.
TEST(DocumentLibrary, OpensOnFirstUseWithItsReaders) {
  const auto docs = library();
  ASSERT_TRUE(docs) << docs.error();
  EXPECT_EQ(library().value(), *docs);  // opened once, the same table after
  const auto maps = document_library_maps();
  EXPECT_NE(maps.find(std::string(kLibraryFile)), std::string::npos);
  for (const char* lib : {"libpoppler-cpp.so", "libpugixml.so", "libfreexl.so"})
    EXPECT_NE(maps.find(lib), std::string::npos) << lib << " is not mapped after the library was opened";
  // Its table is whole.
  for (const void* fn : {reinterpret_cast<const void*>((*docs)->zip_entries),
                         reinterpret_cast<const void*>((*docs)->docx_text), reinterpret_cast<const void*>((*docs)->odt_text),
                         reinterpret_cast<const void*>((*docs)->pdf_text), reinterpret_cast<const void*>((*docs)->xlsx_sheets),
                         reinterpret_cast<const void*>((*docs)->ods_sheets), reinterpret_cast<const void*>((*docs)->xls_sheets),
                         reinterpret_cast<const void*>((*docs)->workbook_targets)})
    EXPECT_NE(fn, nullptr);
}

TEST(DocumentLibrary, MissingOrForeignLibraryNamesItself) {
  vorbellix::testing::TempHome home;
  const auto dir = home.root() / "lib";
  fs::create_directories(dir);
  std::ofstream(dir / "not-a-library.so") << "text, not ELF";
  struct Case {
    std::vector<fs::path> candidates;
    std::string error_start;
    std::string error_has;
  };
  const std::string missing = std::string(kLibraryFile) + " could not be loaded: ";
  const std::vector<Case> cases = {
      {{dir / "none" / kLibraryFile, home.root() / "nowhere" / kLibraryFile}, missing + "it is in none of ",
       "(build the vorbellix-documents target)"},
      {{dir / "none" / kLibraryFile, dir / "not-a-library.so"}, missing, "not-a-library.so"},
      // A shared library without the entry, as a library of another build would be.
      {{"/lib/x86_64-linux-gnu/libfreexl.so.1"}, missing, "is of another build"},
  };
  for (const auto& c : cases) {
    const auto opened = open_library(c.candidates);
    ASSERT_FALSE(opened) << c.candidates.back();
    EXPECT_EQ(opened.error().substr(0, c.error_start.size()), c.error_start) << opened.error();
    EXPECT_NE(opened.error().find(c.error_has), std::string::npos) << opened.error();
  }
  EXPECT_NE(open_library({{dir / "none" / kLibraryFile, home.root() / "nowhere" / kLibraryFile}}).error().find(
                (home.root() / "nowhere").string()),
            std::string::npos);
}

}  // namespace
}  // namespace vorbellix::meeting::documents
