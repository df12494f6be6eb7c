#include "llm/ollama.hpp"

#include <chrono>

#include "core/json.hpp"
#include "core/log.hpp"
#include "net/http.hpp"
#include "net/status.hpp"

namespace vorbellix::llm::ollama {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::llm::ollama";
constexpr std::chrono::milliseconds kProbeLimit{600};
constexpr std::chrono::milliseconds kWarmLimit{60000};

}  // namespace

bool is_reachable(std::string_view provider_id, std::string_view api_base) {
  if (provider_id != kProviderId) return true;
  net::ClientOptions options;
  options.timeout = kProbeLimit;
  options.connect_timeout = kProbeLimit;
  const net::HttpClient client(options);
  auto answer = client.send(net::Request::get(std::string(api_base) + "/tags"));
  return answer.has_value();
}

void keep_warm(const std::string& model, std::string_view api_base) {
  net::ClientOptions options;
  options.timeout = kWarmLimit;
  const net::HttpClient client(options);
  const auto started = std::chrono::steady_clock::now();
  core::json::OrderedJson body = core::json::OrderedJson::object();
  body["keep_alive"] = "30m";
  body["model"] = model;
  auto answer = client.send(net::Request::post(std::string(api_base) + "/generate",
                                               body.dump(-1, ' ', false, core::json::Json::error_handler_t::replace),
                                               "application/json"));
  if (answer) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    core::log::info(kTarget, "ollama: {} ready in {} ms", model, ms);
    return;
  }
  if (answer.error().kind == net::HttpErrorKind::Status)
    core::log::info(kTarget, "ollama: could not load {} ({})", model, net::status_text(answer.error().status));
}

void start_keep_warm(core::Runtime& runtime, std::string model, std::string api_base) {
  (void)runtime.spawn_blocking([model = std::move(model), api_base = std::move(api_base)] { keep_warm(model, api_base); });
}

}  // namespace vorbellix::llm::ollama
