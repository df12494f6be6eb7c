#pragma once
// Deep links: a "vorbellix:" address reaches the program as an argument of the executable (the
// desktop entry's handler for the scheme). The first process keeps the ones it was started with;
// a later process hands its arguments to the running one (single instance), where the addresses
// are sent to the back end's listeners as "deep-link://new-url" with the list of address texts.
#include <string>
#include <vector>

#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";

class DeepLinkPlugin final : public Plugin {
 public:
  explicit DeepLinkPlugin(std::vector<std::string> launch_args) : launch_args_(std::move(launch_args)) {}
  std::string_view name() const override { return "deep-link"; }
  // Reads the schemes from the configuration's "deep-link" plugin settings.
  [[nodiscard]] core::Status start(Shell& shell) override;

  // The addresses among the process's own arguments; nothing when there are none.
  std::optional<std::vector<std::string>> current() const;
  // Sends the addresses among `args` as one "deep-link://new-url" event (none when there are none).
  void handle_urls(Shell& shell, const std::vector<std::string>& args) const;
  std::vector<std::string> links_in(const std::vector<std::string>& args) const;
  const std::vector<std::string>& schemes() const { return schemes_; }

 private:
  std::vector<std::string> launch_args_;
  std::vector<std::string> schemes_;
};

}  // namespace vorbellix::platform::plugins
