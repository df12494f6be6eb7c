#pragma once
// Open and save dialogs as GTK file choosers, shown on the main thread; a caller on another thread
// waits for the user's answer.
#include "platform/file_dialogs.hpp"

namespace vorbellix::platform::linux_impl {

class GtkFileDialogs final : public FileDialogs {
 public:
  std::vector<std::filesystem::path> pick_open(const OpenRequest& req) override;
  std::optional<std::filesystem::path> pick_save(const SaveRequest& req) override;
};

}  // namespace vorbellix::platform::linux_impl
