#pragma once
// Opens an address in the user's browser (Linux: xdg-open; headless: recorded).
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace vorbellix::platform {

class UrlOpener {
 public:
  virtual ~UrlOpener() = default;
  [[nodiscard]] virtual core::Status open(const std::string& url) = 0;
};

namespace headless {
// The opener held until the desktop shell installs the real one: it opens nothing and reports no
// failure.
std::shared_ptr<UrlOpener> inert_url_opener();

// Notes every address it is asked to open (tests read `opened`).
class RecordingUrlOpener final : public UrlOpener {
 public:
  [[nodiscard]] core::Status open(const std::string& url) override {
    std::lock_guard<std::mutex> l(m_);
    opened.push_back(url);
    return {};
  }
  std::vector<std::string> opened;

 private:
  std::mutex m_;
};
}  // namespace headless

namespace linux_impl {
// Runs xdg-open with the address as its only argument (no shell).
class XdgUrlOpener final : public UrlOpener {
 public:
  [[nodiscard]] core::Status open(const std::string& url) override;
};
}  // namespace linux_impl

}  // namespace vorbellix::platform
