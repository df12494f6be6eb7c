/*
 * Provides an opener that discards each URL and reports success, so callers carry on although
 * nothing was opened.
 */
#include "platform/url_opener.hpp"

namespace vorbellix::platform::headless {

namespace {

class InertUrlOpener final : public UrlOpener {
 public:
  core::Status open(const std::string&) override { return {}; }
};

}  // namespace

std::shared_ptr<UrlOpener> inert_url_opener() { return std::make_shared<InertUrlOpener>(); }

}  // namespace vorbellix::platform::headless
