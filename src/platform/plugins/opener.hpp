#pragma once
// The URL opener: "opener|open_url" and "opener|reveal_item_in_dir" for pages, and a link handler
// in every page that hands certain clicks to the system's default handler instead of the page.
#include <memory>
#include <string_view>

#include "platform/shell_build.hpp"
#include "platform/url_opener.hpp"

namespace vorbellix::platform::plugins {

// The script: a left click without Meta or Alt on a link whose target is "_blank", or with Ctrl or
// Shift held, goes to "opener|open_url" when its scheme is http, https, mailto or tel.
extern const std::string_view kLinkHandlerScript;

class OpenerPlugin final : public Plugin {
 public:
  explicit OpenerPlugin(std::shared_ptr<UrlOpener> opener) : opener_(std::move(opener)) {}
  std::string_view name() const override { return "opener"; }
  std::string_view group() const override { return "opener"; }
  std::vector<std::string> init_scripts() const override { return {std::string(kLinkHandlerScript)}; }
  [[nodiscard]] CommandReply call(Shell& shell, std::string_view operation, const CommandCall& call) override;
  const std::shared_ptr<UrlOpener>& opener() const { return opener_; }

 private:
  std::shared_ptr<UrlOpener> opener_;
};

}  // namespace vorbellix::platform::plugins
