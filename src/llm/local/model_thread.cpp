#include "llm/local/model_thread.hpp"

#include <mutex>

namespace vorbellix::llm::local {

namespace {
std::mutex g_sender_m;
Sender& sender() {
  static auto* s = new Sender();
  return *s;
}
}  // namespace

void install_sender(Sender s) {
  std::lock_guard<std::mutex> l(g_sender_m);
  sender() = std::move(s);
}

std::expected<void, Request> send_request(Request request) {
  Sender s;
  {
    std::lock_guard<std::mutex> l(g_sender_m);
    s = sender();
  }
  if (!s) return std::unexpected(std::move(request));
  if (auto back = s(std::move(request))) return std::unexpected(std::move(*back));
  return {};
}

core::Guarded<std::optional<std::string>>& loaded_model() {
  static auto* m = new core::Guarded<std::optional<std::string>>("local model");
  return *m;
}

}  // namespace vorbellix::llm::local
