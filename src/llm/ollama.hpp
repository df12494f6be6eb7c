#pragma once
// The local Ollama server's native API: a quick probe that tells whether it answers at all, and a
// warm-up that asks it to load a model and hold it for half an hour.
#include <string>
#include <string_view>

#include "core/runtime.hpp"

namespace vorbellix::llm::ollama {

inline constexpr std::string_view kNativeBase = "http://127.0.0.1:11434/api";
inline constexpr std::string_view kProviderId = "ollama";

// True at once for any id but "ollama"; for "ollama", whether GET /tags answers 2xx within 600 ms.
bool is_reachable(std::string_view provider_id, std::string_view api_base = kNativeBase);

// Asks the server to load `model` (POST /generate, keep_alive 30m) and logs how it went; a server
// that does not answer leaves no trace. Blocks up to 60 s.
void keep_warm(const std::string& model, std::string_view api_base = kNativeBase);

// keep_warm as a task of the runtime's blocking pool, never awaited.
void start_keep_warm(core::Runtime& runtime, std::string model, std::string api_base = std::string(kNativeBase));

}  // namespace vorbellix::llm::ollama
