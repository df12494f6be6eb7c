#pragma once
// Reading record rows of sync.sqlite by a fixed condition, and the order dirty rows are pushed in.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "db/connection.hpp"
#include "sync/store.hpp"

namespace vorbellix::sync::engine {

// The conditions in use; each is program text, never built from outside input.
inline constexpr std::string_view kDirtyClause = "WHERE dirty = 1";
inline constexpr std::string_view kPendingClause = "WHERE pending = 1";
inline constexpr std::string_view kEveryRowClause = "";

// "SELECT <columns> FROM sync_records <clause> ORDER BY rowid". A clause with a parameter fails
// without being run.
[[nodiscard]] db::Result<std::vector<SyncRecordRow>> select_records(db::Connection& conn, std::string_view clause);

// (kind rank, created_ms): preference groups first, dictations and unknown kinds last; an absent
// created_ms counts as 0.
std::pair<int, std::int64_t> push_order_key(std::string_view kind, std::optional<std::int64_t> created_ms);
std::pair<int, std::int64_t> push_order_key(const SyncRecordRow& row);
// A stable sort by push_order_key: rows of equal keys keep their order.
void sort_for_push(std::vector<SyncRecordRow>& rows);

}  // namespace vorbellix::sync::engine
