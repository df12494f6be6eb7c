#pragma once
// The local Ollama server's native API: a quick probe that tells whether it answers at all, and a
// warm-up that asks it to load a model and hold it for half an hour.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_fwd.hpp"
#include "core/runtime.hpp"

namespace vorbellix::llm::ollama {

inline constexpr std::string_view kNativeBase = "http://127.0.0.1:11434/api";
inline constexpr std::string_view kProviderId = "ollama";

// True at once for any id but "ollama"; for "ollama", whether GET /tags answers 2xx within 600 ms.
bool is_reachable(std::string_view provider_id, std::string_view api_base = kNativeBase);

// Asks the server to load `model` (POST /generate, keep_alive 30m) and logs how it went; a server
// that does not answer leaves no trace. Blocks up to 60 s.
void keep_warm(const std::string& model, std::string_view api_base = kNativeBase);

// keep_warm as a task of the runtime, never awaited; a start while a warm-up of the same model on
// the same server still runs joins that one and sends nothing.
void start_keep_warm(core::Runtime& runtime, std::string model, std::string api_base = std::string(kNativeBase));

// Whether Ollama is here, whether its server answers, and the models it holds in its order.
struct Status {
  bool installed = false;
  bool running = false;
  std::vector<std::string> models;
  bool operator==(const Status&) const = default;
};

// GET /tags within 800 ms; a server that answers a tag list is running (and so installed);
// otherwise installed when one of the usual install places exists.
Status server_status(std::string_view api_base = kNativeBase);
// {"installed", "running", "models"}.
core::json::OrderedJson status_json(const Status& status);

// One line of a pull's answer stream.
struct PullProgress {
  std::string status;
  std::optional<std::uint64_t> completed;
  std::optional<std::uint64_t> total;
};

// {"model", "status", "completed", "total"}: the payload of "ollama://progress".
core::json::OrderedJson progress_json(std::string_view model, const PullProgress& progress);

using ProgressFn = std::function<void(const std::string& model, const PullProgress& progress)>;

// Has the server pull the model (name trimmed), handing every progress line on as it arrives;
// fails with "{} is not an Ollama model name", "Ollama is not running", "Ollama refused the
// download ({})", the server's own error text or "the download stopped: {}".
[[nodiscard]] std::expected<void, std::string> pull_model(std::string_view model, const ProgressFn& on_progress,
                                                          std::string_view api_base = kNativeBase);

}  // namespace vorbellix::llm::ollama
