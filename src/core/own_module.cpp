/*
 * Finds one of the program's own shared libraries on disk, loads it with dlopen and returns the
 * address of its entry symbol. places builds the candidate list in order of preference, and open
 * takes the first that exists.
 */
#include "core/own_module.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>

#include "core/paths.hpp"

namespace vorbellix::core::own_module {

std::expected<void*, std::string> open(const Module& module, const std::vector<std::filesystem::path>& candidates) {
  std::error_code ec;
  // The choice rests on existence alone: a first match that fails to load is reported, and later
  // candidates are not tried.
  const auto found =
      std::ranges::find_if(candidates, [&ec](const std::filesystem::path& p) { return std::filesystem::exists(p, ec); });
  if (found == candidates.end()) {
    std::string looked;
    for (const auto& p : candidates) looked += (looked.empty() ? "" : ", ") + p.string();
    return std::unexpected(fmt::format("the {} module {} was not found (looked for {})", module.role, module.file,
                                       looked.empty() ? std::string("nothing") : looked));
  }
  // RTLD_NOW makes an unresolved function fail here with a message instead of at a later call.
  void* handle = ::dlopen(found->c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = ::dlerror();
    return std::unexpected(fmt::format("{} could not be loaded: {} (install {})", found->string(),
                                       why ? why : "unknown error", module.install));
  }
  void* entry = ::dlsym(handle, module.entry);
  if (!entry) {
    ::dlclose(handle);
    return std::unexpected(fmt::format("{} is not the {} module: it lacks {}", found->string(), module.role, module.entry));
  }
  return entry;
}

std::vector<std::filesystem::path> places(std::string_view file, const char* built) {
  std::vector<std::filesystem::path> out;
  // An unreadable executable path just leaves this candidate out.
  if (auto exe = paths::executable_path()) out.push_back(exe->parent_path() / std::string(file));
  if (built && *built) out.emplace_back(built);
  return out;
}

}  // namespace vorbellix::core::own_module
