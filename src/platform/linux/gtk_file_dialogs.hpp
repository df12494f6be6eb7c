#pragma once
// Open and save dialogs as GTK file choosers, shown on the main thread; a caller on another thread
// waits for the user's answer.
#include "platform/file_dialogs.hpp"

namespace vorbellix::platform::linux_impl {

// A dialog opens in the folder of the last file or folder chosen in any of them, else in the home
// folder (never in the process's working folder). That folder is read and written on the main
// thread only, where every dialog runs.
class GtkFileDialogs final : public FileDialogs {
 public:
  std::vector<std::filesystem::path> pick_open(const OpenRequest& req) override;
  std::optional<std::filesystem::path> pick_save(const SaveRequest& req) override;

 private:
  std::filesystem::path last_folder_;
};

}  // namespace vorbellix::platform::linux_impl
