#pragma once
// Propagating failures. Both macros evaluate a std::expected once; on success they are its value
// (nothing for a Status), on failure they return its error from the enclosing function.
//
//   auto rows = VX_TRY(load_rows(db, search, limit, 0));              // the same error type
//   VX_TRY_AS(sqlite::execute(conn, kSql, {id}), HistoryError::from_db);  // converted at the call
//
// VX_TRY passes the error on unchanged, so it only compiles where the caller's error type accepts
// it implicitly; a change of area is written out with VX_TRY_AS, whose second argument is called on
// the error (an area's error constructor, core::message_of, or a lambda), so every conversion is
// visible where it happens. The first argument of VX_TRY_AS needs parentheses when it holds a comma
// outside brackets.
//
// They are GCC statement expressions (hence __extension__, which keeps -Wpedantic quiet): usable in
// any function body, including lambdas (the return leaves the lambda), not in coroutines.
#include <expected>
#include <string>
#include <utility>

#define VX_TRY_CONVERTED_(expr, ...)                                                              \
  __extension__({                                                                                 \
    auto&& vx_try_result_ = (expr);                                                               \
    if (!vx_try_result_) [[unlikely]]                                                             \
      return ::std::unexpected(__VA_ARGS__(::std::forward<decltype(vx_try_result_)>(vx_try_result_).error())); \
    *::std::forward<decltype(vx_try_result_)>(vx_try_result_);                                    \
  })

#define VX_TRY(...) VX_TRY_CONVERTED_((__VA_ARGS__), )
#define VX_TRY_AS(expr, ...) VX_TRY_CONVERTED_(expr, __VA_ARGS__)

namespace vorbellix::core {

// The error's sentence, for callers whose failures are plain text.
template <class E>
std::string message_of(const E& e) {
  return std::string(e.message());
}

}  // namespace vorbellix::core
