#include "db/internal/fts.hpp"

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

}  // namespace vorbellix::db
