// Workbooks as text: xlsx, xlsm, ods and xls by the document library (src/meeting/documents/),
// xlsb from its binary records here. Each sheet's used range becomes rows of display texts; the
// cells filled, the used ranges and the text made are capped.
#include <algorithm>
#include <cstring>
#include <memory>
#include <map>

#include "core/try.hpp"
#include "meeting/import/document_library.hpp"
#include "meeting/import/importer.hpp"
#include "meeting/internal/import.hpp"
#include "text/white_space.hpp"

namespace vorbellix::meeting::importer {

namespace {

// The sheet's used range as rows of fields, one row at a time (an empty cell is a field too, so the
// range, not the cells, decides what the text costs).
std::expected<std::string, std::string> sheet_rows_text(const std::filesystem::path& path, const documents::Sheet& sheet,
                                                        std::uint64_t& range_cells) {
  if (sheet.cells.empty()) return std::string();
  std::uint64_t min_col = UINT32_MAX, max_col = 0, rows_used = 0;
  std::optional<std::uint32_t> last_row;
  for (const auto& [at, text] : sheet.cells) {
    min_col = std::min<std::uint64_t>(min_col, at.second), max_col = std::max<std::uint64_t>(max_col, at.second);
    if (at.first != last_row) ++rows_used, last_row = at.first;
  }
  const std::uint64_t width = max_col - min_col + 1;
  if (width > kSheetRangeCap || rows_used > (kSheetRangeCap - range_cells) / width)
    return std::unexpected(too_large_to_import(
        path, "its sheets' used ranges pass " + std::to_string(kSheetRangeCap / 1'000'000) + " million cells"));
  range_cells += rows_used * width;
  std::string out;
  std::vector<Row> one(1, Row(static_cast<std::size_t>(width)));
  auto it = sheet.cells.begin();
  while (it != sheet.cells.end()) {
    for (auto& field : one[0]) field.clear();
    const auto r = it->first.first;
    for (; it != sheet.cells.end() && it->first.first == r; ++it) one[0][it->first.second - min_col] = it->second;
    const auto line = rows_text(one);
    if (line.empty()) continue;
    if (!out.empty()) out.push_back('\n');
    out += line;
    if (out.size() > kImportTextCap)
      return std::unexpected(too_large_to_import(path, "its text passes " + std::to_string(kImportTextCap >> 20) + " MB"));
  }
  return out;
}

// --- xlsb: BIFF12 records (a variable-length type and size, then the payload) ---

std::string error_name(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    default: return "#ERROR!";
  }
}

struct Biff12Reader {
  std::string_view data;
  std::size_t pos = 0;

  std::optional<std::uint32_t> varint(int max_bytes) {
    std::uint32_t v = 0;
    for (int i = 0; i < max_bytes; ++i) {
      if (pos >= data.size()) return std::nullopt;
      const auto b = static_cast<std::uint8_t>(data[pos++]);
      v |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
      if (!(b & 0x80)) return v;
    }
    return v;
  }
  // The next record's type and payload, or none at the end (or at a record cut short).
  std::optional<std::pair<std::uint32_t, std::string_view>> next() {
    const auto type = varint(2);
    const auto size = varint(4);
    if (!type || !size || *size > data.size() - pos) return std::nullopt;
    const auto payload = data.substr(pos, *size);
    pos += *size;
    return std::pair{*type, payload};
  }
};

std::uint32_t le32(std::string_view p, std::size_t at) {
  if (at + 4 > p.size()) return 0;
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(p[at + static_cast<std::size_t>(i)]);
  return v;
}

// An XLWideString at `at`: a character count and UTF-16LE; none when it does not fit.
std::optional<std::string> wide_string(std::string_view p, std::size_t at, std::size_t* end = nullptr) {
  if (at + 4 > p.size()) return std::nullopt;
  const auto count = le32(p, at);
  if (count == 0xFFFFFFFF) {
    if (end) *end = at + 4;
    return std::string();
  }
  if (count > (p.size() - at - 4) / 2) return std::nullopt;
  if (end) *end = at + 4 + count * 2;
  return decode_text_bytes(std::string("\xFF\xFE") + std::string(p.substr(at + 4, count * 2)));
}

// The display text of one cell record's value: a number, an error, a truth value or a string.
std::string xlsb_cell_text(std::uint32_t type, std::string_view p, const std::vector<std::string>& shared) {
  std::string text;
  switch (type) {
    case 2: {
      const auto rk = le32(p, 8);
      double v = 0;
      if (rk & 2) {
        v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
      } else {
        const std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
        std::memcpy(&v, &bits, sizeof v);
      }
      if (rk & 1) v /= 100;
      text = sheet_number_text(v);
      break;
    }
    case 3:
    case 11: text = p.size() > 8 ? error_name(static_cast<std::uint8_t>(p[8])) : ""; break;
    case 4:
    case 10: text = p.size() > 8 ? (p[8] ? "true" : "false") : ""; break;
    case 5:
    case 9:
      if (p.size() >= 16) {
        double v = 0;
        std::memcpy(&v, p.data() + 8, sizeof v);
        text = sheet_number_text(v);
      }
      break;
    case 6:
    case 8: text = wide_string(p, 8).value_or(""); break;
    case 7: {
      const auto n = le32(p, 8);
      text = n < shared.size() ? shared[n] : "";
      break;
    }
    default: break;
  }
  return text;
}

// The sheets the workbook names, each as its name and its part.
std::vector<std::pair<std::string, std::string>> xlsb_listed_sheets(const std::string& workbook,
                                                                   const std::map<std::string, std::string>& targets) {
  std::vector<std::pair<std::string, std::string>> listed;
  Biff12Reader wb{workbook};
  while (auto rec = wb.next()) {
    if (rec->first != 156) continue;  // one sheet of the bundle
    std::size_t after_rel = 0;
    const auto rel = wide_string(rec->second, 8, &after_rel);
    const auto name = rel ? wide_string(rec->second, after_rel) : std::nullopt;
    if (!rel || !name) continue;
    const auto it = targets.find(*rel);
    if (it != targets.end()) listed.emplace_back(*name, it->second);
  }
  return listed;
}

// One sheet's filled cells, read from its part's records within the import's budget.
std::expected<void, std::string> read_xlsb_cells(documents::Sheet& sheet, std::string_view body,
                                                 const std::vector<std::string>& shared, CellBudget& budget,
                                                 const std::filesystem::path& path) {
  Biff12Reader r{body};
  std::uint32_t row = 0;
  while (auto cell = r.next()) {
    const auto [type, p] = *cell;
    if (type == 0) {
      row = le32(p, 0);
      continue;
    }
    if (type < 1 || type > 11 || p.size() < 8) continue;
    const auto col = le32(p, 0);
    // A place outside the largest sheet is no cell (and would stretch the row past any width).
    if (row >= kSheetRows || col >= kSheetColumns) continue;
    std::string text = xlsb_cell_text(type, p, shared);
    if (text.empty()) continue;
    if (!budget.take(1, text.size())) return std::unexpected(budget.refusal(path));
    sheet.cells[{row, col}] = std::move(text);
  }
  return {};
}

documents::Sheets xlsb_sheets(const documents::Library& docs, const std::filesystem::path& path) {
  // The workbook's own parts first, then only the sheets it names.
  auto parts = VX_TRY(docs.zip_entries(path, {"xl/workbook.bin", "xl/_rels/workbook.bin.rels", "xl/sharedStrings.bin"},
                                       kZipEntryCap));
  auto part = [&](const std::string& name) -> const std::string* {
    const auto it = parts.find(name);
    return it == parts.end() ? nullptr : &it->second;
  };
  const auto* workbook = part("xl/workbook.bin");
  if (!workbook) return std::unexpected(std::string("could not read the workbook: it has no xl/workbook.bin"));
  std::map<std::string, std::string> targets;
  if (const auto* rels_xml = part("xl/_rels/workbook.bin.rels")) targets = docs.workbook_targets(*rels_xml);
  std::vector<std::string> shared;
  if (const auto* sst = part("xl/sharedStrings.bin")) {
    Biff12Reader r{*sst};
    while (auto rec = r.next())
      if (rec->first == 19) shared.push_back(wide_string(rec->second, 1).value_or(""));
  }
  const auto listed = xlsb_listed_sheets(*workbook, targets);
  std::vector<std::string> wanted;
  for (const auto& [name, target] : listed) wanted.push_back(target);
  const auto bodies = VX_TRY(docs.zip_entries(path, wanted, kZipEntryCap));
  CellBudget budget;
  std::vector<documents::Sheet> sheets;
  for (const auto& [name, target] : listed) {
    documents::Sheet sheet{name, {}};
    const auto body = bodies.find(target);
    if (body == bodies.end()) continue;
    VX_TRY(read_xlsb_cells(sheet, body->second, shared, budget, path));
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace

std::expected<std::string, std::string> spreadsheet_text(const std::filesystem::path& path) {
  auto ext = path.extension().string();
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const auto& docs = *VX_TRY(documents::library());
  documents::Sheets sheets;
  if (ext == ".xlsx" || ext == ".xlsm") {
    sheets = docs.xlsx_sheets(path);
  } else if (ext == ".ods") {
    sheets = docs.ods_sheets(path);
  } else if (ext == ".xls") {
    sheets = docs.xls_sheets(path);
  } else if (ext == ".xlsb") {
    sheets = xlsb_sheets(docs, path);
  } else {
    sheets = docs.xlsx_sheets(path);
    if (!sheets) sheets = docs.ods_sheets(path);
    if (!sheets) sheets = docs.xls_sheets(path);
  }
  const auto read = VX_TRY(std::move(sheets));
  std::string out;
  std::uint64_t range_cells = 0;
  for (const auto& sheet : read) {
    const auto text = VX_TRY(sheet_rows_text(path, sheet, range_cells));
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += "## " + sheet.name + "\n" + text;
  }
  if (out.empty()) return std::unexpected(std::string("the spreadsheet is empty"));
  return out;
}

}  // namespace vorbellix::meeting::importer
