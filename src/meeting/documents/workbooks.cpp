// The workbook readers of the document library: xlsx and xlsm from their XML, ods from content.xml,
// xls through FreeXL. Each sheet's cells become display texts; the cells a workbook fills (repeats
// and shared strings counted as often as they are used) and their text are capped.
#include <freexl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <date/date.h>

#include "core/try.hpp"
#include "meeting/documents/readers.hpp"
#include "meeting/internal/import.hpp"

namespace vorbellix::meeting::documents {

namespace {

// The serial day number of "YYYY-MM-DD[Thh:mm[:ss]]" (days since 1899-12-30), or the text itself.
std::string date_serial_text(std::string_view iso) {
  // The scan fills these in place, so they start at zero.
  int y = 0;
  unsigned m = 0, d = 0;
  // Only the first ten characters count as the date. Shorter text, or text that does not scan as
  // three numbers, goes back unchanged, so an odd value is still shown as the workbook has it.
  if (iso.size() < 10 || std::sscanf(std::string(iso.substr(0, 10)).c_str(), "%d-%u-%u", &y, &m, &d) != 3)
    return std::string(iso);
  const date::year_month_day ymd{date::year{y}, date::month{m}, date::day{d}};
  // A day the calendar lacks, such as 2023-02-30, scans well but has no serial number; it too goes
  // back as text.
  if (!ymd.ok()) return std::string(iso);
  // Counting from 1899-12-30 gives the numbers spreadsheets show from March 1900 on: 1900-03-01
  // becomes 61, 2024-01-15 becomes 45306.
  const auto days = (date::sys_days{ymd} - date::sys_days{date::year{1899} / 12 / 30}).count();
  double value = static_cast<double>(days);
  unsigned hh = 0, mm = 0, ss = 0;
  // The time starts after the separator at index 10 and needs hours and minutes; missing seconds
  // stay 0. "2024-01-15T12:00" adds 43200 / 86400 and gives 45306.5. A time that does not scan
  // leaves the whole day number.
  if (iso.size() >= 16 && std::sscanf(std::string(iso.substr(11)).c_str(), "%u:%u:%u", &hh, &mm, &ss) >= 2)
    value += (hh * 3600.0 + mm * 60.0 + ss) / 86400.0;
  return importer::sheet_number_text(value);
}

// "BC12" -> (11, 54): zero-based row and column, none outside the largest sheet.
std::optional<std::pair<std::uint32_t, std::uint32_t>> cell_ref(std::string_view ref) {
  // Both are counted one-based in 64 bits, so 0 can mean that the letters or the digits were
  // missing.
  std::uint64_t col = 0, row = 0;
  std::size_t i = 0;
  // The letters are digits of base 26 without a zero: B is 2, then C makes 2 * 26 + 3 = 55. The
  // loop stops once the number passes the largest sheet, so a long run of letters cannot overflow
  // it. The cast to unsigned char is needed because isalpha is undefined for negative values.
  for (; i < ref.size() && std::isalpha(static_cast<unsigned char>(ref[i])) && col <= importer::kSheetColumns; ++i)
    col = col * 26 + static_cast<std::uint64_t>(std::toupper(static_cast<unsigned char>(ref[i])) - 'A' + 1);
  for (; i < ref.size() && std::isdigit(static_cast<unsigned char>(ref[i])) && row <= importer::kSheetRows; ++i)
    row = row * 10 + static_cast<std::uint64_t>(ref[i] - '0');
  // Characters left over mean a stray sign, a wrong order or a number cut short by the limits
  // above; all are refused. After this check both numbers fit 32 bits and are at least 1, which
  // the subtraction below relies on.
  if (i != ref.size() || col == 0 || row == 0 || col > importer::kSheetColumns || row > importer::kSheetRows)
    return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(row - 1), static_cast<std::uint32_t>(col - 1)};
}

// Takes 64-bit positions so that callers can test a computed place before they narrow it to 32
// bits; a test after the cast could accept a wrapped number.
bool in_sheet(std::uint64_t row, std::uint64_t col) { return row < importer::kSheetRows && col < importer::kSheetColumns; }

// Rich text runs: every <t> below, phonetic runs left out.
std::string xml_inline_text(const pugi::xml_node& node) {
  std::string out;
  // Only "r" elements are entered, so a "t" is found directly below the node or inside a run,
  // while the "t" of a phonetic run (rPh) is never reached. Runs holding "Q" and "1" join to "Q1".
  // A "t" is not entered either, since its text has been taken already.
  walk_nodes(
      node,
      [&](const pugi::xml_node& n) {
        if (n.type() != pugi::node_element) return false;
        const auto name = local_name(n);
        if (name == "t") out += n.text().get();
        return name == "r";
      },
      [](const pugi::xml_node&) {});
  return out;
}

// Numbers and dates come from the typed attributes, not from the formatted paragraphs, so a cell
// shown as 25% with the value 0.25 gives the number 0.25. Other types, and cells without one, give
// their paragraphs; an empty result makes the caller treat the cell as unfilled.
std::string ods_cell_text(const pugi::xml_node& cell) {
  const std::string_view type = cell.attribute("office:value-type").as_string();
  if (type == "float" || type == "percentage" || type == "currency")
    return importer::sheet_number_text(cell.attribute("office:value").as_double());
  if (type == "boolean") return std::string_view(cell.attribute("office:boolean-value").as_string()) == "true" ? "true" : "false";
  if (type == "date") return date_serial_text(cell.attribute("office:date-value").as_string());
  std::string out;
  for (auto p : cell.children()) {
    // Only the cell's own paragraphs count. A note attached to the cell holds its paragraphs one
    // level deeper and so stays out.
    if (p.type() != pugi::node_element || local_name(p) != "p") continue;
    // The break goes between paragraphs, so "a" and "b" give "a\nb"; empty paragraphs before the
    // first text add nothing.
    if (!out.empty()) out += '\n';
    for (auto t : p.children()) {
      if (t.type() == pugi::node_pcdata) out += t.value();
      else if (local_name(t) == "s") out += ' ';
      else if (t.type() == pugi::node_element) out += t.text().get();
    }
  }
  return out;
}

// The shared strings in their order; more text than the import takes refuses the workbook.
std::expected<std::vector<std::string>, std::string> xlsx_shared_strings(const std::string* sst_xml,
                                                                         const std::filesystem::path& path) {
  // Stays empty when the workbook has no such part or the part does not parse; cells that point
  // into it then come out empty.
  std::vector<std::string> shared;
  std::size_t shared_bytes = 0;
  if (sst_xml) {
    if (auto sst = parse_import_xml(*sst_xml))
      for (auto si : sst->document_element().children())
        if (local_name(si) == "si") {
          // Empty strings are pushed too, because cells refer to a string by its position; leaving
          // one out would shift all that follow.
          shared.push_back(xml_inline_text(si));
          shared_bytes += shared.back().size();
          // Checked after each string, so the list stops growing soon after the cap is passed
          // rather than at its end.
          if (shared_bytes > importer::kImportTextCap) return std::unexpected(text_too_large(path));
        }
  }
  return shared;
}

// The sheets the workbook names, each as its name and its part (by its relation, else by its place).
std::vector<std::pair<std::string, std::string>> xlsx_listed_sheets(const pugi::xml_document& workbook,
                                                                   const std::map<std::string, std::string>& targets) {
  std::vector<std::pair<std::string, std::string>> listed;
  for (auto node : workbook.document_element().children()) {
    if (local_name(node) != "sheets") continue;
    for (auto s : node.children()) {
      if (local_name(s) != "sheet") continue;
      std::string rid;
      // The attribute is usually "r:id", but a document may pick another prefix for that
      // namespace, so only the ending is compared. "sheetId" has no colon and does not match.
      for (auto a : s.attributes())
        if (std::string_view(a.name()).ends_with(":id")) rid = a.value();
      const auto target = targets.find(rid);
      // The place counts the sheets listed so far: with two already in the list, a sheet without a
      // known relation is looked for at xl/worksheets/sheet3.xml.
      listed.emplace_back(s.attribute("name").as_string(), target != targets.end()
                                                               ? target->second
                                                               : "xl/worksheets/sheet" + std::to_string(listed.size() + 1) + ".xml");
    }
  }
  return listed;
}

// A cell's display text: a shared or inline string, a truth value, a number as shown, else its value.
std::string xlsx_cell_value(const pugi::xml_node& c, const std::vector<std::string>& shared) {
  // A cell without a "t" attribute is a number, as the format defines it. Types with no branch
  // below, such as formula strings and errors, keep the raw text of "v".
  const std::string_view type = c.attribute("t").as_string("n");
  std::string value;
  for (auto ch : c.children())
    if (local_name(ch) == "v" && std::string_view(ch.text().get()).size()) value = ch.text().get();
  if (type == "s") {
    const auto n = static_cast<std::size_t>(std::strtoull(value.c_str(), nullptr, 10));
    // An index past the end of the list gives an empty text, which the caller drops, instead of
    // reading outside the vector.
    value = n < shared.size() ? shared[n] : std::string();
  } else if (type == "inlineStr") {
    for (auto ch : c.children())
      if (local_name(ch) == "is") value = xml_inline_text(ch);
  } else if (type == "b") {
    // An empty value stays empty, so a truth cell without content is not shown as false.
    value = value == "1" ? "true" : value.empty() ? "" : "false";
  } else if (type == "n" && !value.empty()) {
    char* end = nullptr;
    const double d = std::strtod(value.c_str(), &end);
    // The number is reformatted only when strtod consumed the whole text: "1.5e3" is passed on as
    // 1500, while "12x" stays as written.
    if (end && *end == '\0') value = importer::sheet_number_text(d);
  }
  return value;
}

// One sheet's filled cells from its sheetData, within the import's budget.
std::expected<void, std::string> read_xlsx_cells(Sheet& sheet, const pugi::xml_document& doc,
                                                 const std::vector<std::string>& shared, importer::CellBudget& budget,
                                                 const std::filesystem::path& path) {
  for (auto data : doc.document_element().children()) {
    if (local_name(data) != "sheetData") continue;
    // Rows may leave out their number; such a row follows the one before it, the first being row
    // 0.
    std::uint64_t next_row = 0;
    for (auto row : data.children()) {
      if (local_name(row) != "row") continue;
      // r is one-based; 0 or a number past the sheet leaves the row's cells without a place.
      const std::uint64_t row_at = row.attribute("r") ? std::uint64_t{row.attribute("r").as_uint()} - 1 : next_row;
      next_row = row_at + 1;
      std::uint64_t next_col = 0;
      for (auto c : row.children()) {
        if (local_name(c) != "c") continue;
        // A cell's own reference decides both its row and its column, even against the number of
        // the row around it. Only a cell without a reference takes its place from the running
        // position.
        std::optional<std::pair<std::uint64_t, std::uint64_t>> at;
        if (c.attribute("r")) {
          if (const auto ref = cell_ref(c.attribute("r").as_string())) at = *ref;
        } else {
          at = std::pair{row_at, next_col};
        }
        // A reference that cannot be read drops the cell and leaves next_col as it was.
        if (!at) continue;
        // Moves on even for cells that are dropped below, since an empty cell still takes up its
        // column: after C1, a cell without a reference lands in D1.
        next_col = at->second + 1;
        // Must come before the casts to 32 bits below, because a row number of 0 has wrapped to a
        // huge value.
        if (!in_sheet(at->first, at->second)) continue;
        std::string value = xlsx_cell_value(c, shared);
        if (value.empty()) continue;
        // The budget is charged before the cell is stored, and a refusal ends the whole import
        // rather than returning part of a sheet. Two cells with the same place are both charged,
        // and the later one stays.
        if (!budget.take(1, value.size())) return std::unexpected(budget.refusal(path));
        sheet.cells[{static_cast<std::uint32_t>(at->first), static_cast<std::uint32_t>(at->second)}] = std::move(value);
      }
    }
  }
  return {};
}

}  // namespace

// Reads the archive twice: first for the list of sheets, their relations and the shared strings,
// then for the sheet parts found that way. Only xl/workbook.xml is required. A sheet whose part is
// absent or does not parse is left out, but passing a text or cell cap refuses the whole workbook.
Sheets xlsx_sheets(const std::filesystem::path& path) {
  // The workbook's own parts first, then only the sheets it names: pictures and the rest stay packed.
  auto parts = VX_TRY(read_zip_entries(path, {"xl/workbook.xml", "xl/_rels/workbook.xml.rels", "xl/sharedStrings.xml"},
                                       importer::kZipEntryCap));
  // The pointer goes into `parts`, so the map must stay unchanged while a result is in use.
  auto part = [&](const std::string& name) -> const std::string* {
    const auto it = parts.find(name);
    return it == parts.end() ? nullptr : &it->second;
  };
  const auto* workbook_xml = part("xl/workbook.xml");
  if (!workbook_xml) return std::unexpected(std::string("could not read the workbook: it has no xl/workbook.xml"));
  auto workbook = VX_TRY(parse_import_xml(*workbook_xml));
  std::map<std::string, std::string> targets;
  if (const auto* rels_xml = part("xl/_rels/workbook.xml.rels")) targets = workbook_targets(*rels_xml);
  const std::vector<std::string> shared = VX_TRY(xlsx_shared_strings(part("xl/sharedStrings.xml"), path));
  const auto listed = xlsx_listed_sheets(workbook, targets);
  std::vector<std::string> wanted;
  for (const auto& [name, target] : listed) wanted.push_back(target);
  const auto bodies = VX_TRY(read_zip_entries(path, wanted, importer::kZipEntryCap));
  // One budget serves all sheets, so splitting the cells over many sheets does not raise the cap.
  importer::CellBudget budget;
  std::vector<Sheet> sheets;
  for (const auto& [name, target] : listed) {
    Sheet sheet{name, {}};
    const auto body = bodies.find(target);
    if (body == bodies.end()) continue;  // a sheet that cannot be read is passed over
    auto doc = parse_import_xml(body->second);
    if (!doc) continue;
    VX_TRY(read_xlsx_cells(sheet, *doc, shared, budget, path));
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

Sheets ods_sheets(const std::filesystem::path& path) {
  auto parts = VX_TRY(read_zip_entries(path, {"content.xml"}, importer::kZipEntryCap));
  if (!parts.contains("content.xml")) return std::unexpected(std::string("could not read the workbook: it has no content.xml"));
  auto doc = VX_TRY(parse_import_xml(parts.at("content.xml")));
  std::vector<Sheet> sheets;
  importer::CellBudget budget;
  // The sheets are the body's own tables: each is walked once for its rows, where tables anywhere
  // (a table in a cell of a table, nested a thousand deep) would walk the same rows again and again.
  const auto tables = doc.select_nodes(
      "/*[local-name()='document-content']/*[local-name()='body']/*[local-name()='spreadsheet']"
      "/*[local-name()='table' and namespace-uri()='urn:oasis:names:tc:opendocument:xmlns:table:1.0']");
  for (const auto& t : tables) {
    const auto table = t.node();
    Sheet sheet{table.attribute("table:name").as_string(), {}};
    // The row position in the sheet, which runs ahead of the count of row elements because one
    // element can stand for many rows.
    std::uint64_t row_at = 0;
    std::vector<pugi::xml_node> rows;
    // Rows may sit inside header rows or row groups, so the search goes below the table's direct
    // children.
    for (const auto& r : table.select_nodes(".//*[local-name()='table-row']")) rows.push_back(r.node());
    for (auto row : rows) {
      // An absent count means 1, and a count of 0 is raised to 1, so that each row element takes
      // up at least one row.
      const std::uint64_t row_repeat = std::max(1u, row.attribute("table:number-rows-repeated").as_uint(1));
      // The filled cells of this row element as column and text, gathered once and then copied
      // into each repeated row.
      std::vector<std::pair<std::uint64_t, std::string>> cells;
      std::uint64_t col = 0;
      for (auto cell : row.children()) {
        const auto n = local_name(cell);
        // Covered cells, hidden under a merged one, still occupy their columns; skipping them
        // would move the cells after them to the left.
        if (n != "table-cell" && n != "covered-table-cell") continue;
        const std::uint64_t repeat = std::max(1u, cell.attribute("table:number-columns-repeated").as_uint(1));
        auto text = ods_cell_text(cell);
        // A text repeated over 3 columns in a row repeated 4 times is charged as 12 cells before
        // any copy is made. Both counts come from 32-bit values, so their product fits 64 bits.
        if (!text.empty()) {
          // Repeats of a filled cell cost as much as the cells they stand for; repeats of empty
          // ones (the rest of a sheet, as spreadsheet programs write it) cost nothing.
          if (!budget.take(repeat * row_repeat, text.size())) return std::unexpected(budget.refusal(path));
          for (std::uint64_t k = 0; k < repeat && in_sheet(0, col + k); ++k) cells.emplace_back(col + k, text);
        }
        // Empty cells move the position as well: after 1000 repeated empty ones the next cell
        // stands 1000 columns further on.
        col += repeat;
      }
      // A row without filled cells skips the loop, so a million repeated empty rows only move
      // row_at. The bound check cuts repeats off at the sheet's last row.
      if (!cells.empty())
        for (std::uint64_t k = 0; k < row_repeat && in_sheet(row_at + k, 0); ++k)
          for (const auto& [c, text] : cells)
            sheet.cells[{static_cast<std::uint32_t>(row_at + k), static_cast<std::uint32_t>(c)}] = text;
      row_at += row_repeat;
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

Sheets xls_sheets(const std::filesystem::path& path) {
  const void* handle = nullptr;
  if (freexl_open(path.c_str(), &handle) != FREEXL_OK) {
    // A failed open may still have set the handle, which then has to be closed here because the
    // owner below does not exist yet.
    if (handle) freexl_close(handle);
    return std::unexpected(std::string("could not read the workbook: not an Excel 97-2003 file"));
  }
  // From here on each return closes the workbook through this owner, including a refusal in the
  // middle of a sheet.
  std::unique_ptr<const void, int (*)(const void*)> owner(handle, &freexl_close);
  unsigned int count = 0;
  if (freexl_get_info(handle, FREEXL_BIFF_SHEET_COUNT, &count) != FREEXL_OK)
    return std::unexpected(std::string("could not read the workbook: it lists no sheets"));
  std::vector<Sheet> sheets;
  importer::CellBudget budget;
  for (unsigned int i = 0; i < count; ++i) {
    const char* name = nullptr;
    if (freexl_get_worksheet_name(handle, static_cast<unsigned short>(i), &name) != FREEXL_OK) continue;
    // FreeXL reads the dimensions and cells of the active worksheet, so the selection has to come
    // before both calls. A sheet that fails at one of these steps is passed over and the next one
    // is tried.
    if (freexl_select_active_worksheet(handle, static_cast<unsigned short>(i)) != FREEXL_OK) continue;
    unsigned int rows = 0;
    unsigned short cols = 0;
    if (freexl_worksheet_dimensions(handle, &rows, &cols) != FREEXL_OK) continue;
    // The product is taken in 64 bits. The loops below visit each position, filled or not, so the
    // area itself is limited here; the budget counts only filled cells.
    if (static_cast<std::uint64_t>(rows) * cols > importer::kSheetRangeCap) continue;
    Sheet sheet{name ? name : "", {}};
    for (unsigned int r = 0; r < rows; ++r) {
      for (unsigned short c = 0; c < cols; ++c) {
        FreeXL_CellValue v{};
        if (freexl_get_cell_value(handle, r, c, &v) != FREEXL_OK) continue;
        std::string text;
        // Cell types without a case, the empty cell among them, leave the text empty and are
        // skipped.
        switch (v.type) {
          case FREEXL_CELL_INT: text = std::to_string(v.value.int_value); break;
          case FREEXL_CELL_DOUBLE: text = importer::sheet_number_text(v.value.double_value); break;
          case FREEXL_CELL_TEXT:
          case FREEXL_CELL_SST_TEXT: text = v.value.text_value ? v.value.text_value : ""; break;
          // FreeXL hands dates over as text; turning them into serial numbers gives the same form
          // as the dates of an ods sheet. Times of day stay text.
          case FREEXL_CELL_DATE:
          case FREEXL_CELL_DATETIME: text = date_serial_text(v.value.text_value ? v.value.text_value : ""); break;
          case FREEXL_CELL_TIME: text = v.value.text_value ? v.value.text_value : ""; break;
          default: break;
        }
        if (text.empty() || !in_sheet(r, c)) continue;
        if (!budget.take(1, text.size())) return std::unexpected(budget.refusal(path));
        sheet.cells[{r, c}] = std::move(text);
      }
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

// Targets are relative to the workbook's folder unless they start with a slash:
// "worksheets/sheet1.xml" and "/xl/worksheets/sheet1.xml" both become "xl/worksheets/sheet1.xml",
// the form of names inside the archive. Relations that do not parse give an empty map, and the
// sheets are then looked for by their place.
std::map<std::string, std::string> workbook_targets(const std::string& rels_xml) {
  std::map<std::string, std::string> targets;
  auto rels = parse_import_xml(rels_xml);
  if (!rels) return targets;
  for (auto rel : rels->document_element().children()) {
    std::string target = rel.attribute("Target").as_string();
    target = target.starts_with('/') ? target.substr(1) : "xl/" + target;
    targets[rel.attribute("Id").as_string()] = target;
  }
  return targets;
}

}  // namespace vorbellix::meeting::documents
