#pragma once
// The filler table: per language, the filler words and phrases that the disfluency pass may remove,
// each with the positions in which it goes and the neighbours that protect it.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace vorbellix::dictionary::disfluency {

// Where a filler stands when it is removed. The numbering is the table's.
enum class FillerContext : std::uint8_t {
  LeadComma = 0,                       // clause start, a comma follows
  LeadWord = 1,                        // clause start, a word follows directly
  LeadBeforeWords = 2,                 // clause start, the next word is one of the entry's lead words
  CommaThenWord = 3,                   // a comma before, a word follows directly
  CommaThenCommaOrEnd = 4,             // a comma before, a comma or a clause end follows
  CommaThenCommaOrEndNoQuestion = 5,   // as 4, but not before a question mark
  BetweenCommas = 6,                   // a comma before and after
  LeadCommaNoQuestion = 7,             // as 0, but not after a question mark
  LeadWordNoQuestion = 8,              // as 1, but not after a question mark
  TextStartComma = 9,                  // only spaces before it in the whole text, a comma follows
  TrailingAfterWord = 10,              // a word directly before, a clause end other than "?" after
  NotAfterComma = 11,                  // anything but a comma before
};

// The context kinds of one entry, in the order they are tried (at most three).
struct FillerContexts {
  FillerContext kinds[3]{};
  std::uint8_t count = 0;

  constexpr FillerContexts() = default;
  constexpr FillerContexts(std::initializer_list<int> list) {
    for (int k : list) kinds[count++] = static_cast<FillerContext>(k);
  }
  constexpr const FillerContext* begin() const { return kinds; }
  constexpr const FillerContext* end() const { return kinds + count; }
};

struct FillerEntry {
  std::string_view phrase;  // lower case, words separated by single spaces
  FillerContexts contexts;
  std::span<const std::string_view> not_after;
  // An entry that begins with ", " protects only when a comma follows the filler and the rest of
  // the entry follows that comma.
  std::span<const std::string_view> not_before;
  bool model_decides = false;  // only the language model can tell whether it is a filler
  std::span<const std::string_view> lead_words = {};  // the words of LeadBeforeWords
};

struct FillerRow {
  std::string_view code;
  std::span<const FillerEntry> entries;
};

// All rows, in table order.
std::span<const FillerRow> filler_rows();

// The entries of the rows whose code equals the base of the language (with no language the rows
// "en" and "ru"), longest phrase first by characters, table order kept among equal lengths.
std::vector<const FillerEntry*> fillers_for(std::optional<std::string_view> language);

}  // namespace vorbellix::dictionary::disfluency
