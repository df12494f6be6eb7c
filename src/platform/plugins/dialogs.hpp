#pragma once
// File dialogs for pages ("dialog|save"), and in every page a window.confirm whose answer comes as
// a promise (window.alert stays the web view's native message dialog).
#include <memory>

#include "platform/file_dialogs.hpp"
#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

extern const std::string_view kConfirmScript;

class DialogPlugin final : public Plugin {
 public:
  explicit DialogPlugin(std::shared_ptr<FileDialogs> dialogs) : dialogs_(std::move(dialogs)) {}
  std::string_view name() const override { return "dialog"; }
  std::string_view group() const override { return "dialog"; }
  std::vector<std::string> init_scripts() const override { return {std::string(kConfirmScript)}; }
  // save {options: {title, defaultPath, filters: [{name, extensions}]}} -> the chosen path or null.
  [[nodiscard]] CommandReply call(Shell& shell, std::string_view operation, const CommandCall& call) override;
  FileDialogs& dialogs() { return *dialogs_; }

 private:
  std::shared_ptr<FileDialogs> dialogs_;
};

}  // namespace vorbellix::platform::plugins
