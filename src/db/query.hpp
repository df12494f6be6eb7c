#pragma once
// One-call helpers over the connection's statement cache. Each binds its values to ?1..?n (exactly
// as many as the statement has) and releases the statement before it returns, so no read snapshot
// is left open.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/try.hpp"
#include "db/connection.hpp"

namespace vorbellix::db {

using Args = std::initializer_list<Arg>;

namespace detail {
template <class T>
struct is_result : std::false_type {};
template <class T>
struct is_result<Result<T>> : std::true_type {};

[[nodiscard]] inline Result<CachedStatement> bound(Connection& conn, std::string_view sql, std::span<const Arg> args) {
  auto stmt = VX_TRY(conn.cached(sql));
  VX_TRY(stmt->bind_all(args));
  return stmt;
}
}  // namespace detail

// Runs one statement to its end; gives the number of rows it changed.
[[nodiscard]] inline Result<std::int64_t> execute(Connection& conn, std::string_view sql, std::span<const Arg> args) {
  auto stmt = VX_TRY(detail::bound(conn, sql, args));
  VX_TRY(stmt->execute());
  return conn.changes();
}
[[nodiscard]] inline Result<std::int64_t> execute(Connection& conn, std::string_view sql, Args args = {}) {
  return execute(conn, sql, std::span<const Arg>(args.begin(), args.size()));
}

// The first row read by `read` (which returns T or Result<T>), or nullopt when there is no row.
template <class F>
auto query_one(Connection& conn, std::string_view sql, std::span<const Arg> args, F&& read) {
  using R = std::invoke_result_t<F&, const Row&>;
  using T = typename std::conditional_t<detail::is_result<R>::value, R, Result<R>>::value_type;
  using Out = Result<std::optional<T>>;
  auto stmt = detail::bound(conn, sql, args);
  if (!stmt) return Out(std::unexpected(stmt.error()));
  auto more = (*stmt)->step();
  if (!more) return Out(std::unexpected(more.error()));
  if (!*more) return Out(std::optional<T>());
  if constexpr (detail::is_result<R>::value) {
    R v = read((*stmt)->row());
    if (!v) return Out(std::unexpected(v.error()));
    return Out(std::optional<T>(std::move(*v)));
  } else {
    return Out(std::optional<T>(read((*stmt)->row())));
  }
}
template <class F>
auto query_one(Connection& conn, std::string_view sql, Args args, F&& read) {
  return query_one(conn, sql, std::span<const Arg>(args.begin(), args.size()), std::forward<F>(read));
}

// Calls on_row for every row; on_row returns void or Status (an error stops the walk).
template <class F>
[[nodiscard]] Status query_all(Connection& conn, std::string_view sql, std::span<const Arg> args, F&& on_row) {
  auto stmt = VX_TRY(detail::bound(conn, sql, args));
  return stmt->each_row(std::forward<F>(on_row));
}
template <class F>
[[nodiscard]] Status query_all(Connection& conn, std::string_view sql, Args args, F&& on_row) {
  return query_all(conn, sql, std::span<const Arg>(args.begin(), args.size()), std::forward<F>(on_row));
}

}  // namespace vorbellix::db
