/*
 * Checks, with tables of inputs and expected results, how language tags become a short list of
 * base codes and how installed memory becomes a class from 0 to 2. Lists of tags are split first,
 * and each tag is then reduced to its base code while the lists are merged by priority. The memory
 * reader yields an optional byte count, the same type the classifier takes, so an unreadable value
 * still gets a class.
 */
#include "models/languages.hpp"

#include <gtest/gtest.h>

#include "fakes/temp_home.hpp"

namespace vorbellix::models::registry {
namespace {

using Strings = std::vector<std::string>;

// A tag is trimmed, cut at the first '-' or '_' and lowered, and what remains must be two or three
// letters: "  PT-br " gives "pt", while "x-klingon" leaves only "x" and gives nothing.
TEST(BaseLanguage, Table) {
  struct Row {
    const char* name;
    const char* tag;
    std::optional<std::string> base;
  };
  const std::vector<Row> rows = {
      {"region cut", "en-US", "en"},
      {"underscore cut", "zh_Hant", "zh"},
      {"three letters stand", "yue", "yue"},
      {"upper case and spaces", "  PT-br ", "pt"},
      {"three-letter base", "por_BR", "por"},
      {"one letter", "e", std::nullopt},
      {"four letters", "engl", std::nullopt},
      {"private use", "x-klingon", std::nullopt},
      {"digits", "e1", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& row : rows) EXPECT_EQ(base_language(row.tag), row.base) << row.name;
  EXPECT_EQ(base_languages({}), Strings{"en"});
  // "x" is dropped, "DE-at" and "de" merge at the first one's place, and "en" comes from "en_GB",
  // not from the fallback for an empty result.
  EXPECT_EQ(base_languages({"x", "DE-at", "de", "en_GB"}), (Strings{"de", "en"}));
}

TEST(EffectiveLanguages, Table) {
  struct Row {
    const char* name;
    Strings pinned, recent, system;
    std::optional<std::string> hint;
    Strings expected;
  };
  // Pinned tags shut out the other sources only if at least one has a base code. Otherwise recent,
  // system and hint are merged in that order up to three: ru, ru-RU, en-US, de fill the list as
  // ru, en, de, so fr and the hint es fall out.
  const std::vector<Row> rows = {
      {"pinned win alone", {"pt-BR", "PT_pt", "english", "x"}, {"ru"}, {"de"}, "es", {"pt"}},
      {"pinned keep order without limit", {"de", "fr", "it", "es"}, {}, {}, std::nullopt, {"de", "fr", "it", "es"}},
      {"recent, system, hint up to three", {}, {"ru", "ru-RU"}, {"en-US", "de", "fr"}, "es", {"ru", "en", "de"}},
      {"hint after the rest", {}, {}, {"en-US"}, "es", {"en", "es"}},
      {"pinned without any base code", {"english"}, {}, {"fr_FR"}, std::nullopt, {"fr"}},
      {"nothing anywhere", {}, {}, {}, std::nullopt, {"en"}},
  };
  for (const auto& row : rows)
    EXPECT_EQ(effective_languages(row.pinned, row.recent, row.system, row.hint), row.expected) << row.name;
}

TEST(SystemLanguages, ListsAreSplitAndCleaned) {
  struct Row {
    const char* name;
    const char* text;
    Strings expected;
  };
  const std::vector<Row> rows = {
      {"quoted list with parentheses", "(\n    \"en-US\",\n    \"de-DE\"\n)\n", {"en-US", "de-DE"}},
      {"colon list", "de_DE:en_US:fr", {"de_DE", "en_US", "fr"}},
      {"locale codeset and modifier", "ca_ES.UTF-8@valencia", {"ca_ES"}},
      {"empty pieces dropped", " , ,\n", {}},
  };
  for (const auto& row : rows) EXPECT_EQ(split_language_list(row.text), row.expected) << row.name;
}

TEST(MemoryClass, ByInstalledMemory) {
  constexpr std::uint64_t GiB = 1024ull * 1024 * 1024;
  struct Row {
    const char* name;
    std::optional<std::uint64_t> bytes;
    std::uint8_t expected;
  };
  // Both limits belong to the upper class, so 12 GiB is already 1 and 24 GiB already 2. An unknown
  // or zero amount takes the middle class, not the lowest.
  const std::vector<Row> rows = {
      {"8 GiB", 8 * GiB, 0},           {"just below 12 GiB", 12 * GiB - 1, 0}, {"exactly 12 GiB", 12 * GiB, 1},
      {"16 GiB", 16 * GiB, 1},         {"exactly 24 GiB", 24 * GiB, 2},        {"64 GiB", 64 * GiB, 2},
      {"unknown", std::nullopt, 1},    {"zero", 0, 1},
  };
  for (const auto& row : rows) EXPECT_EQ(memory_class(row.bytes), row.expected) << row.name;
}

TEST(InstalledMemory, ReadFromMeminfo) {
  testing::TempHome home;
  struct Row {
    const char* name;
    const char* text;
    std::optional<std::uint64_t> expected;
  };
  // The value counts only with the unit kB and is multiplied by 1024; another unit gives no result
  // rather than a wrong size.
  const std::vector<Row> rows = {
      {"kB line", "MemTotal:       16318412 kB\nMemFree:  1 kB\n", 16318412ull * 1024},
      {"not first line", "Other: 1 kB\nMemTotal: 8 kB\n", 8192},
      {"no total", "MemFree: 12 kB\n", std::nullopt},
      {"garbage value", "MemTotal: lots kB\n", std::nullopt},
      {"unknown unit", "MemTotal: 12 MB\n", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto path = testing::write_text(home.root() / "meminfo", row.text);
    EXPECT_EQ(installed_memory(path), row.expected) << row.name;
  }
  EXPECT_EQ(installed_memory(home.root() / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vorbellix::models::registry
