#pragma once
// The updater: the feed and the release key come from the shell configuration. Checking and installing are
// the update subsystem's; this plugin only holds where to look and offers nothing to pages.
#include <string>
#include <vector>

#include "platform/shell_build.hpp"

namespace vorbellix::platform::plugins {

struct UpdateFeed {
  std::vector<std::string> endpoints;
  std::string public_key;
};

class UpdaterPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "updater"; }
  [[nodiscard]] core::Status start(Shell& shell) override;
  const UpdateFeed& feed() const { return feed_; }

 private:
  UpdateFeed feed_;
};

}  // namespace vorbellix::platform::plugins
