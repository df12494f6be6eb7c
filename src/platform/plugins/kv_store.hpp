#pragma once
// The key-value store for pages: named stores, each a JSON object kept in a file under the
// application's data folder, written pretty-printed with a two-space indent after every change.
//
// Operations ("store|<op>", arguments as the page bridge sends them): load {path} -> rid,
// get_store {path} -> rid or null, set {rid, key, value}, get {rid, key} -> [value, exists],
// has / delete {rid, key} -> bool, keys / values / entries / length {rid}, clear / reset / reload /
// save {rid}. A store path is a relative file name below the data folder; ".." and absolute paths
// are refused.
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

class StorePlugin final : public Plugin {
 public:
  // Stores live under `root` (the application's data folder unless a test gives another).
  explicit StorePlugin(std::filesystem::path root = {}) : root_(std::move(root)) {}
  std::string_view name() const override { return "store"; }
  std::string_view group() const override { return "store"; }
  [[nodiscard]] CommandReply call(Shell& shell, std::string_view operation, const CommandCall& call) override;

 private:
  struct Store {
    std::filesystem::path file;
    Json data = Json::object();
  };
  [[nodiscard]] CommandReply load(const Json& args);
  [[nodiscard]] core::Result<std::filesystem::path> resolve(const Json& args) const;
  [[nodiscard]] core::Status save(const Store& s) const;
  Json read(const std::filesystem::path& file) const;

  std::filesystem::path root_;
  std::mutex m_;
  std::map<std::uint64_t, Store> stores_;
  std::map<std::filesystem::path, std::uint64_t> by_path_;
  std::uint64_t next_rid_ = 0;
};

}  // namespace vorbellix::platform::plugins
