#pragma once
// Deep links: a "vorbellix:" address reaches the program as an argument of the executable (the
// desktop entry's handler for the scheme). The first process keeps the ones it was started with;
// a later process hands its arguments to the running one (single instance), where the addresses
// are sent to the back end's listeners as "deep-link://new-url" with the list of address texts.
//
// The desktop learns of the program through a desktop entry in the user's applications folder,
// <data home>/applications/<identifier>.desktop, whose MimeType names x-scheme-handler/<scheme> for
// each scheme. The entry is made the user's default handler of a scheme in <config home>/mimeapps.list
// only where the user has no default for it yet: a handler the user chose stays.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

// The program that the desktop starts for an address, with the address as its one argument.
struct LinkHandler {
  std::filesystem::path program;
  std::string identifier;  // the entry is <identifier>.desktop
  std::string name;        // what the desktop's menus show
};

// A program path as one argument of a desktop entry's Exec= value: quoted, with ", `, $ and \ escaped
// inside the quotes; then the value as a whole escapes \ once more, and a field code sign % is
// doubled.
std::string desktop_exec_argument(const std::filesystem::path& program);

// <data home>/applications/<identifier>.desktop
std::filesystem::path link_handler_entry_path(std::string_view identifier);
// The entry's text.
std::string link_handler_entry(const LinkHandler& handler, const std::vector<std::string>& schemes);
// mimeapps.list text with `desktop_id` as the default application of each MIME type in `types` that
// has none (an empty value counts as none) under [Default Applications]; every other line is kept
// as it stands. `added` gets the types that were given the default.
std::string with_default_handlers(std::string_view mimeapps, std::string_view desktop_id,
                                  const std::vector<std::string>& types, std::vector<std::string>* added = nullptr);

// Writes the entry (only when its text changed) and makes it the default of each scheme that has
// none; answers the schemes it was made the default of. The failure names the file.
[[nodiscard]] core::Result<std::vector<std::string>> register_link_handler(const LinkHandler& handler,
                                                                           const std::vector<std::string>& schemes);

class DeepLinkPlugin final : public Plugin {
 public:
  // With a handler program, start() also registers it with the desktop for the configured schemes,
  // under the configuration's identifier and product name.
  explicit DeepLinkPlugin(std::vector<std::string> launch_args, std::filesystem::path handler_program = {})
      : launch_args_(std::move(launch_args)), handler_program_(std::move(handler_program)) {}
  std::string_view name() const override { return "deep-link"; }
  // Reads the schemes from the configuration's "deep-link" plugin settings. A handler that cannot be
  // registered is logged; the links of a running program still arrive.
  [[nodiscard]] core::Status start(Shell& shell) override;

  // The addresses among the process's own arguments; nothing when there are none.
  std::optional<std::vector<std::string>> current() const;
  // Sends the addresses among `args` as one "deep-link://new-url" event (none when there are none).
  void handle_urls(Shell& shell, const std::vector<std::string>& args) const;
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> launch_args_;
  std::filesystem::path handler_program_;
  std::vector<std::string> schemes_;
};

}  // namespace vorbellix::platform::plugins
