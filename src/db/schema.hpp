#pragma once
// Column-by-column upgrades of a file in place, and the file's user_version. Table and column names
// cannot be bound, so they are refused unless they are plain identifiers.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/connection.hpp"

namespace vorbellix::db {

// [A-Za-z_][A-Za-z0-9_]*
bool is_identifier(std::string_view name);

struct ColumnInfo {
  int position = 0;
  std::string name;
  std::string declared_type;
  bool not_null = false;
  std::optional<std::string> default_value;  // as SQL text
  int primary_key = 0;                       // 1-based place in the primary key; 0 when not in it
};

// The table's columns in physical order; empty when there is no such table.
[[nodiscard]] Result<std::vector<ColumnInfo>> table_columns(Connection& conn, std::string_view table);
// Names compare byte for byte.
[[nodiscard]] Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column);
// Adds the column when the table lacks it: true when it was added, false when it was there.
// `declaration` is the column's type and constraints ("TEXT", "INTEGER NOT NULL DEFAULT 0",
// "TEXT REFERENCES projects(id) ON DELETE SET NULL").
[[nodiscard]] Result<bool> ensure_column(Connection& conn, std::string_view table, std::string_view column,
                                         std::string_view declaration);

[[nodiscard]] Result<std::int32_t> user_version(Connection& conn);
[[nodiscard]] Status set_user_version(Connection& conn, std::int32_t version);

}  // namespace vorbellix::db
