#pragma once
// A library of the system whose C functions a module calls through a table of its own, opened the
// first time they are needed instead of being linked: whatever a program records is loaded,
// relocated and initialised at every start, though an idle application may never call it.
//
// Thread contract: open() itself is safe from any thread; a table built from it is filled once (a
// function-local static) and read-only after. The library stays open for the rest of the process.
//
//   #define VX_SOXR_FUNCTIONS(X) X(soxr_create) X(soxr_delete)
//   struct Soxr { VX_SOXR_FUNCTIONS(VX_SYSTEM_FUNCTION_MEMBER) };
//   static const auto soxr = core::system_library::open_table<Soxr>("libsoxr.so.0", "libsoxr0",
//       {VX_SOXR_FUNCTIONS(VX_SYSTEM_FUNCTION_NAME)});
#include <array>
#include <cstring>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "core/try.hpp"

namespace vorbellix::core::system_library {

// Opens `soname` and resolves each of `names` into the slot of the same place in `slots`; all of
// them or none. Errors: "<soname> could not be loaded: <why> (install <package>)", and "<soname>
// lacks <name>, <name>" for a library that loads but does not hold every function.
[[nodiscard]] std::expected<void, std::string> open(std::string_view soname, std::string_view package,
                                                    std::span<const char* const> names, std::span<void*> slots);

// A struct whose members are only function pointers, in the order of `names`, filled from `soname`.
template <class Table>
[[nodiscard]] std::expected<Table, std::string> open_table(std::string_view soname, std::string_view package,
                                                           std::initializer_list<const char*> names) {
  constexpr std::size_t count = sizeof(Table) / sizeof(void*);
  static_assert(sizeof(Table) == count * sizeof(void*), "a table holds function pointers only");
  if (names.size() != count) return std::unexpected(std::string("a function table does not match its names"));
  std::array<void*, count> slots{};
  VX_TRY(open(soname, package, std::span(names.begin(), names.size()), slots));
  Table table;
  static_assert(std::is_trivially_copyable_v<Table>);
  std::memcpy(static_cast<void*>(&table), slots.data(), sizeof(Table));
  return table;
}

// A table opened once (a function-local static), by its address, or why it could not be opened.
template <class Table>
[[nodiscard]] std::expected<const Table*, std::string> table_of(const std::expected<Table, std::string>& opened) {
  if (!opened) return std::unexpected(opened.error());
  return &*opened;
}

}  // namespace vorbellix::core::system_library

// One member of a table: the function's own type, named as the library names it.
#define VX_SYSTEM_FUNCTION_MEMBER(name) decltype(&::name) name = nullptr;
#define VX_SYSTEM_FUNCTION_NAME(name) #name,
