#pragma once
// Importing dictionary terms or replacements from a CSV file.
//
// The file is read and parsed whole before the settings lock is taken; the lock is held only
// while the rows are merged. A merge never removes or reorders entries: a row whose key (a term,
// or a replacement's "from", compared byte for byte) is already there adds its new variants or
// replaces the "to"; any other row is appended and counted.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "settings/file_choice.hpp"
#include "settings/running.hpp"
#include "settings/settings.hpp"

namespace vorbellix::settings::dictionary_csv {

inline constexpr std::string_view kDialogWentAwayText = "the file dialog went away";

// The usable rows of one file and the 1-based numbers of the lines that could not be used.
struct CsvRows {
  std::vector<Term> terms;                // terms file
  std::vector<Replacement> replacements;  // replacements file
  std::vector<std::uint64_t> skipped;
};

// The fields of one line, each trimmed. A double quote switches quoting on or off and is dropped;
// inside quotes a doubled quote is one quote and a comma is text; quoting ends with the line.
std::vector<std::string> split_line(std::string_view line);

// Blank lines, "#" comments and a header on line 1 ("term", "from", "термин" or "из" in any
// letter case) are ignored and not counted.
CsvRows parse_rows(std::string_view text, bool replacements);

// Merges in file order, so a later row sees what earlier rows added. Gives how many entries were
// appended.
std::uint64_t merge_rows(Dictionary& dictionary, const CsvRows& rows);

struct DictionaryImport {
  Settings settings;  // taken after the merge was published
  std::vector<std::uint64_t> skipped;
  std::uint64_t added = 0;
};

// {"added":…,"skipped":[…],"settings":…} with the tree in the compact reply form.
std::string serialize_dictionary_import(const DictionaryImport& import);

// Reads, merges under the lock, publishes (always, even when nothing was added) and answers with
// a fresh snapshot. Errors: "could not read {path}: {reason}", "settings lock poisoned".
[[nodiscard]] core::Result<DictionaryImport> import_dictionary_csv_file(const RunningSettings& running, const std::string& path,
                                                                        bool replacements);

// Asks for the file first (filter "CSV": csv, txt). The answer is the JSON text of the reply:
// null when the user cancelled, else the import's answer form.
[[nodiscard]] core::Result<std::string> choose_and_import_dictionary_csv(const RunningSettings& running,
                                                                         const file_choice::DialogHost& host, bool replacements);

}  // namespace vorbellix::settings::dictionary_csv
