/*
 * Talks to an Ollama server over HTTP: checks whether it answers, lists its models, loads one
 * ahead of use and downloads one with progress. The calls block their thread, except that
 * start_keep_warm hands its work to the runtime. Each request gets a client of its own, so the
 * calls share no connection state. Failures end differently: the checks turn them into a plain no,
 * keep_warm at most logs them, and pull_model returns an error text.
 */
#include "llm/ollama.hpp"

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "llm/cli/tools.hpp"
#include "llm/wire.hpp"
#include "net/http.hpp"
#include "net/status.hpp"
#include "text/white_space.hpp"

namespace vorbellix::llm::ollama {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::llm::ollama";
constexpr std::chrono::milliseconds kProbeLimit{600};
constexpr std::chrono::milliseconds kWarmLimit{60000};
constexpr std::chrono::milliseconds kStatusLimit{800};
constexpr std::array<std::string_view, 3> kInstallPlaces{"/Applications/Ollama.app", "/opt/homebrew/bin/ollama",
                                                         "/usr/local/bin/ollama"};

using core::json::Json;
using core::json::OrderedJson;

// One entry without a string name voids the whole list. An empty array is valid and gives an empty
// list, which server_status reports as running with no models.
std::optional<std::vector<std::string>> read_tags(std::string_view body) {
  auto doc = core::json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const auto models = doc->find("models");
  if (models == doc->end() || !models->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& tag : *models) {
    if (!tag.is_object()) return std::nullopt;
    const auto name = tag.find("name");
    if (name == tag.end() || !name->is_string()) return std::nullopt;
    names.push_back(name->get<std::string>());
  }
  return names;
}

bool place_exists(const std::filesystem::path& p) {
  // The error_code overload does not throw for a place that cannot be examined; it counts as
  // absent.
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

// Besides the application bundles and the install script's place, the `ollama` command wherever the
// user's shell would find it (a distribution's package puts it in /usr/bin, a user's own in ~/.local/bin):
// the same search that starting the server makes.
bool installed_here() {
  for (auto place : kInstallPlaces)
    if (place_exists(place)) return true;
  const char* home = std::getenv("HOME");
  if (home && place_exists(std::filesystem::path(home) / "Applications/Ollama.app")) return true;
  return llm::cli::find_tool("ollama").has_value();
}

// A progress line, or none when it is not one; `error` set when the line carries one.
std::optional<PullProgress> read_progress(std::string_view line, std::optional<std::string>& error) {
  // A missing field leaves its member as it was, but one of the wrong type voids the line. A line
  // with status "pulling", completed 5 and total 20 fills all three; one with only an error leaves
  // the status empty and sets `error`.
  auto doc = core::json::parse(line);
  if (!doc || !doc->is_object()) return std::nullopt;
  PullProgress p;
  if (const auto v = doc->find("status"); v != doc->end()) {
    if (!v->is_string()) return std::nullopt;
    p.status = v->get<std::string>();
  }
  // Both counts follow one rule, so the loop writes through a pointer to each member; null counts
  // as missing.
  for (auto [key, into] : {std::pair{"completed", &p.completed}, std::pair{"total", &p.total}}) {
    const auto v = doc->find(key);
    if (v == doc->end() || v->is_null()) continue;
    auto n = core::json::read_u64(*v);
    if (!n) return std::nullopt;
    *into = *n;
  }
  if (const auto v = doc->find("error"); v != doc->end() && !v->is_null()) {
    if (!v->is_string()) return std::nullopt;
    error = v->get<std::string>();
  }
  return p;
}

}  // namespace

bool is_reachable(std::string_view provider_id, std::string_view api_base) {
  // Other providers count as reachable without a request.
  if (provider_id != kProviderId) return true;
  net::ClientOptions options;
  options.timeout = kProbeLimit;
  options.connect_timeout = kProbeLimit;
  const net::HttpClient client(options);
  auto request = net::Request::get(std::string(api_base) + "/tags");
  auto answer = client.send(request.with_limits(net::answer_limits(net::AnswerKind::ModelList)));
  // The body is not looked at, so unlike in server_status an unreadable list still counts. An HTTP
  // error status arrives as an error and means unreachable.
  return answer.has_value();
}

void keep_warm(const std::string& model, std::string_view api_base) {
  net::ClientOptions options;
  options.timeout = kWarmLimit;
  const net::HttpClient client(options);
  const auto started = std::chrono::steady_clock::now();
  // With no prompt in the body, Ollama only loads the model, and keep_alive holds it in memory for
  // 30 minutes.
  core::json::OrderedJson body = core::json::OrderedJson::object();
  body["keep_alive"] = "30m";
  body["model"] = model;
  // The replace handler turns invalid UTF-8 in the model name into a replacement character, where
  // the default would throw.
  auto request = net::Request::post(std::string(api_base) + "/generate",
                                    body.dump(-1, ' ', false, core::json::Json::error_handler_t::replace),
                                    "application/json");
  auto answer = client.send(request.with_limits(net::answer_limits(net::AnswerKind::WarmUp)));
  if (answer) {
    core::log::info(kTarget, "ollama: {} ready in {} ms", model, core::ms_since(started, std::chrono::steady_clock::now()));
    return;
  }
  // Only a refusal by the server is logged; a timeout or a failed connection ends quietly.
  if (answer.error().kind == net::HttpErrorKind::Status)
    core::log::info(kTarget, "ollama: could not load {} ({})", model, net::status_text(answer.error().status));
}

Status server_status(std::string_view api_base) {
  net::ClientOptions options;
  options.timeout = kStatusLimit;
  options.connect_timeout = kStatusLimit;
  const net::HttpClient client(options);
  auto request = net::Request::get(std::string(api_base) + "/tags");
  auto answer = client.send(request.with_limits(net::answer_limits(net::AnswerKind::ModelList)));
  // A readable list proves that the server runs, so installed is set without a search of the disk.
  // An answer that read_tags rejects ends like no answer at all.
  if (answer)
    if (auto names = read_tags(answer->body)) return Status{true, true, std::move(*names)};
  return Status{installed_here(), false, {}};
}

OrderedJson status_json(const Status& status) {
  OrderedJson o = OrderedJson::object();
  o["installed"] = status.installed;
  o["running"] = status.running;
  o["models"] = status.models;
  return o;
}

OrderedJson progress_json(std::string_view model, const PullProgress& progress) {
  OrderedJson o = OrderedJson::object();
  o["model"] = std::string(model);
  o["status"] = progress.status;
  // An unknown count is written as null, so that it differs from zero and the key is still there.
  o["completed"] = progress.completed ? OrderedJson(*progress.completed) : OrderedJson(nullptr);
  o["total"] = progress.total ? OrderedJson(*progress.total) : OrderedJson(nullptr);
  return o;
}

std::expected<void, std::string> pull_model(std::string_view model, const ProgressFn& on_progress, std::string_view api_base) {
  const std::string name(text::trim(model));
  // Checked after trimming: " llama3 " is sent as "llama3", while "my model" or a blank name is
  // refused before any request.
  if (name.empty() || text::contains_white_space(name))
    return std::unexpected(fmt::format("{} is not an Ollama model name", model));
  OrderedJson body = OrderedJson::object();
  body["model"] = name;
  body["stream"] = true;
  // Made without the short limits above, which would cut off a long download.
  const net::HttpClient client;
  // Tells a server that never answered from a download that broke off later, since both come back
  // as a failed stream call.
  bool opened = false;
  std::optional<std::string> server_error;
  net::StreamHandler handler;
  handler.on_open = [&](const net::ResponseHead&) {
    opened = true;
    return true;
  };
  // Lives outside the handler because one progress line may be split over several chunks.
  wire::Lines lines(net::answer_limits(net::AnswerKind::ProgressLine).max_body);
  handler.on_chunk = [&](std::string_view chunk) {
    return lines.feed(chunk, [&](std::string_view line) {
      auto progress = read_progress(line, server_error);
      // Returning false stops the stream at an error line. A line that is not progress is skipped
      // and the download goes on.
      if (server_error) return false;
      if (progress && on_progress) on_progress(name, *progress);
      return true;
    });
  };
  auto sent = client.stream(net::Request::json("POST", std::string(api_base) + "/pull", body), handler);
  // Comes before the test of `sent`, because stopping the stream may itself count as a failure,
  // and the server's own text says more.
  if (server_error) return std::unexpected(std::move(*server_error));
  if (!sent) {
    if (sent.error().kind == net::HttpErrorKind::Status)
    {
      const int code = sent.error().status;
      // With code 404 and the phrase "Not Found" the message ends in (404 Not Found); a code
      // without a phrase gets the placeholder.
      const std::string_view phrase = net::reason_phrase(code);
      return std::unexpected(
          fmt::format("Ollama refused the download ({} {})", code, phrase.empty() ? "<unknown status code>" : phrase));
    }
    if (!opened) return std::unexpected(std::string("Ollama is not running"));
    return std::unexpected(fmt::format("the download stopped: {}", sent.error().message()));
  }
  return {};
}

void start_keep_warm(core::Runtime& runtime, std::string model, std::string api_base) {
  // Built before the lambda, whose captures move both strings away and own them while the task
  // runs.
  std::string key = fmt::format("ollama warm-up\n{}\n{}", api_base, model);
  (void)runtime.spawn_joined(std::move(key),
                             [model = std::move(model), api_base = std::move(api_base)] { keep_warm(model, api_base); });
}

}  // namespace vorbellix::llm::ollama
