#include "db/internal/fts.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "db/fts.hpp"
#include "db/statement.hpp"

namespace vorbellix::db {

namespace {

bool probe_finds_substring(Connection& conn) {
  if (!conn.exec("INSERT INTO temp.vx_trigram_probe (body) VALUES ('probe of a substring')")) return false;
  // Prepared afresh, not cached: the probe table is gone again when the caller returns.
  auto stmt = conn.prepare("SELECT COUNT(*) FROM temp.vx_trigram_probe WHERE vx_trigram_probe MATCH ?1");
  if (!stmt || !stmt->bind_all({"\"bstr\""})) return false;
  auto row = stmt->step();
  if (!row || !*row) return false;
  auto count = stmt->get<std::int64_t>(0);
  return count && *count == 1;
}

}  // namespace

bool fts5_trigram_available(Connection& conn) {
  // Only clears a probe left by an earlier call; the CREATE below reports any real failure.
  (void)conn.exec("DROP TABLE IF EXISTS temp.vx_trigram_probe");
  if (!conn.exec("CREATE VIRTUAL TABLE temp.vx_trigram_probe USING fts5(body, tokenize = 'trigram')")) return false;
  const bool found = probe_finds_substring(conn);
  // A temporary table: one this fails to drop goes with the connection, and the next call clears it first.
  (void)conn.exec("DROP TABLE temp.vx_trigram_probe");
  return found;
}

namespace {

// Scratch kept between rows: one list of (column, offset) a phrase.
struct PhrasesAt {
  std::vector<std::vector<std::pair<int, int>>> hits;
  std::vector<int> offsets;
};

// Whether the text names `n` offsets, read into `out`.
bool read_offsets(std::string_view text, std::size_t n, std::vector<int>& out) {
  out.clear();
  const char* at = text.data();
  const char* end = text.data() + text.size();
  while (at < end) {
    while (at < end && *at == ' ') ++at;
    if (at == end) break;
    int v = 0;
    const auto [next, ec] = std::from_chars(at, end, v);
    if (ec != std::errc() || next == at) return false;
    out.push_back(v);
    at = next;
  }
  return out.size() == n;
}

void phrases_at(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  auto& scratch = *static_cast<PhrasesAt*>(api->xUserData(fts));
  const int phrases = api->xPhraseCount(fts);
  if (phrases < 2 || argc < 1) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  const std::string_view offsets(text ? text : "", text ? static_cast<std::size_t>(sqlite3_value_bytes(argv[0])) : 0);
  if (!read_offsets(offsets, static_cast<std::size_t>(phrases), scratch.offsets)) {
    sqlite3_result_int(ctx, 1);
    return;
  }
  // Every phrase's places in the row, in the order FTS5 walks them (by column, then offset).
  scratch.hits.resize(static_cast<std::size_t>(phrases));
  for (int p = 0; p < phrases; ++p) {
    auto& hits = scratch.hits[static_cast<std::size_t>(p)];
    hits.clear();
    Fts5PhraseIter it;
    int col = 0, off = 0;
    if (const int rc = api->xPhraseFirst(fts, p, &it, &col, &off); rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    while (col >= 0) {
      hits.emplace_back(col, off);
      api->xPhraseNext(fts, &it, &col, &off);
    }
    if (hits.empty()) {
      sqlite3_result_int(ctx, 0);
      return;
    }
  }
  const int first = scratch.offsets[0];
  for (const auto& [col, off] : scratch.hits[0]) {
    bool all = true;
    for (std::size_t p = 1; p < scratch.hits.size() && all; ++p) {
      const std::pair<int, int> want{col, off - first + scratch.offsets[p]};
      all = std::binary_search(scratch.hits[p].begin(), scratch.hits[p].end(), want);
    }
    if (all) {
      sqlite3_result_int(ctx, 1);
      return;
    }
  }
  sqlite3_result_int(ctx, 0);
}

// The connection's FTS5 interface, or null when the library has none.
fts5_api* fts5_of(Connection& conn) {
  fts5_api* api = nullptr;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &stmt, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(stmt, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  (void)sqlite3_step(stmt);
  sqlite3_finalize(stmt);
  return api;
}

}  // namespace

Status add_phrases_at_function(Connection& conn) {
  fts5_api* api = fts5_of(conn);
  if (api == nullptr) return std::unexpected(DbError::wrapper(DbErrorKind::Sqlite, "this SQLite has no FTS5"));
  auto scratch = std::make_unique<PhrasesAt>();
  const int rc = api->xCreateFunction(api, "phrases_at", scratch.get(), phrases_at,
                                      [](void* p) { delete static_cast<PhrasesAt*>(p); });
  if (rc != SQLITE_OK) return std::unexpected(DbError::from_sqlite(conn.handle(), rc));
  (void)scratch.release();
  return {};
}

}  // namespace vorbellix::db
