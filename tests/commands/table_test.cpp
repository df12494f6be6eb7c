/*
 * Checks the command table and the lookup on top of it: find_command turns a name into the index
 * of its row, and that row gives the run mode and the area. The totals and name lengths are fixed
 * numbers, so adding or removing a command means updating them here. The lookup is tested from
 * both sides, with each name in the table and with texts that come close to one.
 */
#include "commands/table.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace vorbellix::commands {
namespace {

TEST(CommandTable, NamesAreUniqueAndOfTheTableLengths) {
  std::set<std::string_view> names;
  std::set<std::size_t> lengths;
  std::size_t spawned = 0;
  for (const auto& c : command_table()) {
    names.insert(c.name);
    lengths.insert(c.name.size());
    spawned += c.run == commands::Run::Spawned ? 1 : 0;
  }
  EXPECT_EQ(names.size(), 232u);
  EXPECT_EQ(spawned, 64u);
  // Lengths between the shortest and the longest name that no command has. The lookup rows of 25,
  // 30 and 31 bytes below use them.
  for (std::size_t n : {25u, 30u, 31u}) EXPECT_FALSE(lengths.contains(n)) << n;
  EXPECT_EQ(*lengths.begin(), 8u);
  EXPECT_EQ(*lengths.rbegin(), 32u);
}

// A name used by two rows would fail here, because a lookup can return only one index.
TEST(CommandTable, EveryNameIsFoundAtItsOwnRow) {
  const auto table = command_table();
  for (std::size_t i = 0; i < table.size(); ++i) {
    // A copy, so that the match cannot lean on the table's own storage.
    const std::string name(table[i].name);
    EXPECT_EQ(find_command(name), std::optional<std::size_t>(i)) << name;
  }
}

TEST(CommandTable, OnlyTheExactWholeNameMatches) {
  struct Row {
    const char* name;
    std::string text;
  };
  // "insight" has 7 bytes, one fewer than the shortest name, and the trailing underscore makes 33,
  // one more than the longest. The NUL row passes its length, 9, because the text would otherwise
  // end at the NUL and match "insights".
  const Row rows[] = {
      {"empty", ""},
      {"shorter than any name", "insight"},
      {"upper case", "Insights"},
      {"all upper case", "GET_SETTINGS"},
      {"leading space", " insights"},
      {"trailing space", "insights "},
      {"prefix of a name", "get_setting"},
      {"name with a suffix", "get_settingsx"},
      {"last byte differs", "get_settingz"},
      {"first byte differs", "xet_settings"},
      {"25 bytes", std::string(25, 'a')},
      {"30 bytes", std::string(30, 'a')},
      {"31 bytes", std::string(31, 'a')},
      {"longer than any name", "choose_and_import_dictionary_csv_"},
      {"a name with a NUL inside", std::string("insights\0", 9)},
      {"shell operation form", "event|listen"},
  };
  for (const auto& r : rows) EXPECT_EQ(find_command(r.text), std::nullopt) << r.name;
}

TEST(CommandTable, DirectAndSpawnedAsListed) {
  struct Row {
    std::string_view name;
    commands::Run run;
    Area area;
  };
  const Row rows[] = {
      {"get_settings", commands::Run::Direct, Area::Settings},
      {"insights", commands::Run::Direct, Area::History},
      {"export_history_audio", commands::Run::Spawned, Area::History},
      {"choose_and_import_dictionary_csv", commands::Run::Spawned, Area::SettingsStore},
      {"set_live_translation_target", commands::Run::Spawned, Area::MeetingSession},
      {"installed_apps", commands::Run::Spawned, Area::Applications},
      {"download_model", commands::Run::Spawned, Area::SpeechModels},
      {"sync_recovery_code", commands::Run::Direct, Area::Sync},
      {"sync_now", commands::Run::Spawned, Area::Sync},
  };
  for (const auto& r : rows) {
    const auto i = find_command(r.name);
    // Stops the test before the empty result would be used as an index.
    ASSERT_TRUE(i) << r.name;
    EXPECT_EQ(command_table()[*i].run, r.run) << r.name;
    EXPECT_EQ(command_table()[*i].area, r.area) << r.name;
  }
}

}  // namespace
}  // namespace vorbellix::commands
