#pragma once
// Full-text search with the trigram tokenizer (substring matches of three or more characters) is
// what the meetings search stands on; this checks that the linked SQLite provides it.
#include "db/connection.hpp"

namespace vorbellix::db {

// True when an FTS5 table with tokenize='trigram' can be made and finds a substring. Works in the
// connection's temp schema only; the database file is not touched.
bool fts5_trigram_available(Connection& conn);

}  // namespace vorbellix::db
