/*
 * Brings a CSV file of terms or replacements into the running dictionary. The bytes are checked as
 * UTF-8 and parsed into `CsvRows`, merged into a copy of the settings under the lock, and the copy
 * replaces the running tree only if it can be serialized. After the lock is released the change is
 * announced and the answer is built from a new snapshot. The dialog entry point wraps the same
 * import and turns its result into JSON text.
 */
#include "settings/dictionary_csv.hpp"

#include <algorithm>
#include <array>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "text/case.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "core/try.hpp"

namespace vorbellix::settings::dictionary_csv {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::array<std::string_view, 4> kHeaderWords = {"term", "from", "термин", "из"};
constexpr std::string_view kNotUtf8Text = "stream did not contain valid UTF-8";

bool is_header(const std::vector<std::string>& fields) {
  if (fields.empty()) return false;
  // Only the first field is compared, lowercased, so "Term,Variants" counts as a header whatever
  // follows the comma.
  const std::string word = text::lowercase_root_locale(fields.front());
  return std::find(kHeaderWords.begin(), kHeaderWords.end(), word) != kHeaderWords.end();
}

}  // namespace

std::vector<std::string> split_line(std::string_view line) {
  std::vector<std::string> fields;
  std::string field;
  // Example: `"say ""hi""",x` gives `say "hi"` and `x`. The doubled quotes each add one quote, and
  // the third quote before the comma, having no partner, ends the quoting.
  bool quoting = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoting) {
      if (c == '"') {
        if (i + 1 < line.size() && line[i + 1] == '"') {
          field.push_back('"');
          ++i;
        } else {
          quoting = false;
        }
      } else {
        field.push_back(c);
      }
    } else if (c == '"') {
      quoting = true;
    } else if (c == ',') {
      fields.push_back(std::move(field));
      // A moved-from string has unspecified content, so it is cleared before the next field is
      // collected.
      field.clear();
    } else {
      field.push_back(c);
    }
  }
  // Done even when nothing was collected, so the result has at least one field; `parse_rows`
  // relies on that when it reads `fields[0]`. "a," gives "a" and an empty field.
  fields.push_back(std::move(field));
  // Trimming comes after the quotes are gone, so blanks at the ends of a quoted field are lost
  // too.
  for (auto& f : fields) f = std::string(text::trim(f));
  return fields;
}

CsvRows parse_rows(std::string_view text, bool replacements) {
  CsvRows rows;
  std::uint64_t number = 0;
  std::size_t start = 0;
  // `<=` lets a text that ends in a newline make one more pass with an empty last line, which the
  // break below discards. An unterminated last line sets `start` past the size and ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!last && line.ends_with('\r')) line.remove_suffix(1);
    start = end + 1;
    // Counted before blank lines and comments are dropped, so the numbers in `skipped` match those
    // a text editor shows.
    ++number;
    if (last && line.empty()) break;

    while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
    line = text::trim(line);
    if (line.empty() || line.front() == '#') continue;

    std::vector<std::string> fields = split_line(line);
    if (number == 1 && is_header(fields)) continue;

    if (replacements) {
      // The size test must precede `fields[1]`. Fields after the second are ignored.
      if (fields[0].empty() || fields.size() < 2 || fields[1].empty()) {
        rows.skipped.push_back(number);
        continue;
      }
      rows.replacements.push_back(Replacement{std::move(fields[0]), std::move(fields[1])});
    } else {
      if (fields[0].empty()) {
        rows.skipped.push_back(number);
        continue;
      }
      Term term{std::move(fields[0]), {}};
      for (std::size_t i = 1; i < fields.size(); ++i)
        if (!fields[i].empty()) term.variants.push_back(std::move(fields[i]));
      rows.terms.push_back(std::move(term));
    }
  }
  return rows;
}

std::uint64_t merge_rows(Dictionary& dictionary, const CsvRows& rows) {
  // Keys and known variants are looked up in hash indexes, not by scanning the lists, so a file of
  // many rows (or a row of many variants) merges in time linear in its size. A key's first entry
  // is the one merged into, as a scan from the front finds it.
  std::uint64_t added = 0;
  // `try_emplace` leaves an existing key alone, so among duplicates the lowest index stays.
  std::unordered_map<std::string, std::size_t> from_at;
  for (std::size_t i = 0; i < dictionary.replacements.size(); ++i) from_at.try_emplace(dictionary.replacements[i].from, i);
  for (const auto& row : rows.replacements) {
    // The index offered is the size before `push_back`, which is where a fresh row lands. The
    // index and the append must stay in step, or later rows would update the wrong entry.
    const auto [it, fresh] = from_at.try_emplace(row.from, dictionary.replacements.size());
    if (!fresh) {
      dictionary.replacements[it->second].to = row.to;
    } else {
      dictionary.replacements.push_back(row);
      ++added;
    }
  }
  std::unordered_map<std::string, std::size_t> term_at;
  for (std::size_t i = 0; i < dictionary.terms.size(); ++i) term_at.try_emplace(dictionary.terms[i].term, i);
  // Keyed by position in `terms` and filled at the first merge into that term, so untouched terms
  // cost nothing. With "foo" holding [a], the row "foo,a,b" leaves [a, b] and `added` unchanged.
  std::unordered_map<std::size_t, std::unordered_set<std::string>> known_variants;
  for (const auto& row : rows.terms) {
    const auto [it, fresh] = term_at.try_emplace(row.term, dictionary.terms.size());
    if (fresh) {
      dictionary.terms.push_back(row);
      ++added;
      continue;
    }
    auto& variants = dictionary.terms[it->second].variants;
    auto [known, first_merge] = known_variants.try_emplace(it->second);
    if (first_merge) known->second.insert(variants.begin(), variants.end());
    for (const auto& variant : row.variants)
      if (known->second.insert(variant).second) variants.push_back(variant);
  }
  return added;
}

std::string serialize_dictionary_import(const DictionaryImport& import) {
  // Doubled braces are fmt's escape for literal ones. The settings go in as finished JSON text, so
  // they must not be quoted or escaped again.
  return fmt::format(R"({{"added":{},"skipped":{},"settings":{}}})", import.added,
                     core::json::compact(core::json::Json(import.skipped)), serialize_settings_ipc(import.settings));
}

core::Result<DictionaryImport> import_dictionary_csv_file(const RunningSettings& running, const std::string& path,
                                                          bool replacements) {
  auto bytes = core::fs::read_file(path);
  if (!bytes) return core::fail(fmt::format("could not read {}: {}", path, bytes.error().message()));
  if (!text::is_valid_utf8(*bytes)) return core::fail(fmt::format("could not read {}: {}", path, kNotUtf8Text));
  const CsvRows rows = parse_rows(*bytes, replacements);

  std::uint64_t added = 0;
  {
    auto guard = running.tree.lock();
    if (!guard) return core::fail(std::string(kLockPoisonedText));
    // Merged into a copy first: a dictionary too large for the settings file is refused whole, and
    // the running tree keeps only what can be saved.
    Settings merged = **guard;
    added = merge_rows(merged.dictionary, rows);
    // Serialized only to learn whether it succeeds; the text is not used. Returning here leaves
    // the running tree untouched.
    if (auto fits = serialize_settings_pretty(merged); !fits)
      return core::fail(fmt::format("could not import {}: {}: import fewer or shorter entries", path, fits.error().message()));
    **guard = std::move(merged);
  }
  // Runs after the guard's scope has closed, so the callback is not called with this lock held.
  if (running.settings_changed) running.settings_changed(settings_snapshot(running.tree));
  core::log::info(kCommandsLogTarget, "dictionary import: {} new, {} lines skipped", added, rows.skipped.size());
  // A second snapshot, taken after the callback, so it may already contain changes made since the
  // merge.
  return DictionaryImport{settings_snapshot(running.tree), rows.skipped, added};
}

core::Result<std::string> choose_and_import_dictionary_csv(const RunningSettings& running,
                                                           const file_choice::DialogHost& host, bool replacements) {
  platform::OpenRequest request;
  request.filters = {platform::FileFilter{"CSV", {"csv", "txt"}}};
  auto chosen = file_choice::ask_open(host, std::move(request));
  // No value means the dialog never answered, which is an error; an empty list is a cancel and
  // answers null.
  if (!chosen) return core::fail(std::string(kDialogWentAwayText));
  if (chosen->empty()) return std::string("null");
  auto path = VX_TRY(file_choice::local_path(chosen->front()));
  auto import = VX_TRY(import_dictionary_csv_file(running, path.string(), replacements));
  return serialize_dictionary_import(import);
}

}  // namespace vorbellix::settings::dictionary_csv
