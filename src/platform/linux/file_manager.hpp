#pragma once
// Shows a folder in the desktop's file manager: the file manager's D-Bus service
// (org.freedesktop.FileManager1 ShowItems, the folder selected in its parent), else xdg-open on the
// folder itself.
#include <expected>
#include <filesystem>
#include <string>

namespace vorbellix::platform::linux_impl {

[[nodiscard]] std::expected<void, std::string> show_in_file_manager(const std::filesystem::path& folder);

}  // namespace vorbellix::platform::linux_impl
