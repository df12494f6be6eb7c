#pragma once
// A shared library of the program's own (a module beside the executable that holds the code needing a
// library the program must not load at start), opened the first time its code is needed.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vorbellix::core::own_module {

struct Module {
  std::string_view role;     // what it is to the user: "listener", "calendar"
  std::string_view file;     // its file name: "libvorbellix-loopback.so"
  const char* entry;         // the one symbol it exports
  std::string_view install;  // what to install when a library it needs is missing
};

// The entry point of the first of `candidates` that exists, opened for good (its code stays in use).
// Each failure names the file: "the <role> module <file> was not found (looked for …)", "<path> could
// not be loaded: <why> (install <install>)", "<path> is not the <role> module: it lacks <entry>".
[[nodiscard]] std::expected<void*, std::string> open(const Module& module,
                                                     const std::vector<std::filesystem::path>& candidates);

// Where a module is looked for: beside the running program, then at `built` (the build's own output,
// which the tests use) when there is one.
[[nodiscard]] std::vector<std::filesystem::path> places(std::string_view file, const char* built);

}  // namespace vorbellix::core::own_module
