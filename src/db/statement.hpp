#pragma once
// Prepared statements. Values only ever reach SQL through bound parameters (?1, ?2 ... or :name);
// a statement that was stepped holds a read snapshot until it is reset or destroyed.
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/try.hpp"
#include "db/error.hpp"
#include "db/value.hpp"

struct sqlite3_stmt;

namespace vorbellix::db {

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};
}  // namespace detail

// The current row of a stepped statement. Typed reads fail on NULL (use std::optional<T> for
// nullable columns) and on a value of another storage type; an INTEGER reads as double too.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int column_count() const;
  std::string_view column_name(int index) const;
  ColumnType type(int index) const;
  bool is_null(int index) const;

  // T is std::int64_t, bool, double, std::string or Blob, or std::optional of one of them.
  template <class T>
  [[nodiscard]] Result<T> get(int index) const {
    if constexpr (detail::is_optional<T>::value) {
      VX_TRY(check_index(index));
      if (is_null(index)) return std::optional<typename T::value_type>();
      return std::optional<typename T::value_type>(VX_TRY(get<typename T::value_type>(index)));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      return read_int64(index);
    } else if constexpr (std::is_same_v<T, bool>) {
      return VX_TRY(read_int64(index)) != 0;
    } else if constexpr (std::is_same_v<T, double>) {
      return read_double(index);
    } else if constexpr (std::is_same_v<T, std::string>) {
      return read_text(index);
    } else if constexpr (std::is_same_v<T, Blob>) {
      return read_blob(index);
    } else {
      static_assert(sizeof(T) == 0, "columns read as std::int64_t, bool, double, std::string or Blob");
    }
  }

 private:
  [[nodiscard]] Status check_index(int index) const;
  [[nodiscard]] Status check_type(int index, ColumnType want) const;
  [[nodiscard]] Result<std::int64_t> read_int64(int index) const;
  [[nodiscard]] Result<double> read_double(int index) const;
  [[nodiscard]] Result<std::string> read_text(int index) const;
  [[nodiscard]] Result<Blob> read_blob(int index) const;

  sqlite3_stmt* stmt_;
};

// A parameter by position (1-based, as in ?1) or by its full name with the prefix (":id").
class Param {
 public:
  Param(int index) : p_(index) {}
  Param(std::string_view name) : p_(name) {}
  Param(const char* name) : p_(std::string_view(name)) {}
  const std::variant<int, std::string_view>& value() const { return p_; }

 private:
  std::variant<int, std::string_view> p_;
};

class Statement {
 public:
  // Takes ownership of a prepared handle.
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& o) noexcept : stmt_(std::exchange(o.stmt_, nullptr)) {}
  Statement& operator=(Statement&& o) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  std::string sql() const;

  [[nodiscard]] Status bind(Param param, const Arg& value);
  [[nodiscard]] Status bind_null(Param param) { return bind(param, nullptr); }
  // Binds ?1..?n in order; the count must be exactly the statement's parameter count.
  [[nodiscard]] Status bind_all(std::span<const Arg> values);
  [[nodiscard]] Status bind_all(std::initializer_list<Arg> values) {
    return bind_all(std::span<const Arg>(values.begin(), values.size()));
  }

  // true: a row is ready (read it through row() or get<T>); false: the statement is done.
  [[nodiscard]] Result<bool> step();
  // Steps to the end, passing over any rows.
  [[nodiscard]] Status execute();
  // Calls on_row for every row; on_row returns void or Status (an error stops the walk).
  template <class F>
  [[nodiscard]] Status each_row(F&& on_row) {
    for (;;) {
      if (!VX_TRY(step())) return {};
      if constexpr (std::is_void_v<std::invoke_result_t<F&, const Row&>>) {
        on_row(row());
      } else {
        VX_TRY(on_row(row()));
      }
    }
  }

  Row row() const { return Row(stmt_); }
  template <class T>
  [[nodiscard]] Result<T> get(int index) const {
    return row().get<T>(index);
  }

  // Back to the start; the bound values stay.
  void reset();
  void clear_bindings();

  sqlite3_stmt* handle() const { return stmt_; }
  // Gives up ownership of the handle without finalising it.
  sqlite3_stmt* release() { return std::exchange(stmt_, nullptr); }

 private:
  [[nodiscard]] Result<int> index_of(const Param& param) const;

  sqlite3_stmt* stmt_;
};

}  // namespace vorbellix::db
