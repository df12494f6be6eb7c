#pragma once
// Launch at login: an XDG autostart entry, <config home>/autostart/<product name>.desktop, that
// starts the executable with no extra arguments.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

// The text of the entry. The executable path is quoted as the desktop entry format asks.
std::string autostart_entry(std::string_view product_name, const std::filesystem::path& executable);

class AutostartManager {
 public:
  AutostartManager(std::string product_name, std::filesystem::path executable)
      : product_(std::move(product_name)), executable_(std::move(executable)) {}
  [[nodiscard]] core::Result<bool> is_enabled() const;
  [[nodiscard]] core::Status enable() const;
  [[nodiscard]] core::Status disable() const;
  std::filesystem::path entry_path() const;

 private:
  std::string product_;
  std::filesystem::path executable_;
};

class AutostartPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "autostart"; }
  [[nodiscard]] core::Status start(Shell& shell) override;
  // Present once the plugin has started.
  const AutostartManager* manager() const { return manager_ ? &*manager_ : nullptr; }

 private:
  std::optional<AutostartManager> manager_;
};

}  // namespace vorbellix::platform::plugins
