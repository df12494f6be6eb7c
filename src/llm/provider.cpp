/*
 * Turns an LlmError into its sentence and supplies the streaming fallback, through which a
 * provider that implements only complete still answers a streaming call.
 */
#include "llm/provider.hpp"

#include <fmt/format.h>

namespace vorbellix::llm {

std::string LlmError::message() const {
  switch (kind) {
    case Kind::MissingKey: return fmt::format("no API key configured for {}", text);
    case Kind::Unauthorized: return fmt::format("authentication rejected by {}", text);
    case Kind::RateLimited: return fmt::format("rate limited by {}, retry after {}ms", text, ms);
    case Kind::Timeout: return fmt::format("polish timed out after {}ms", ms);
    case Kind::Network: return fmt::format("network error: {}", text);
    case Kind::Provider: return fmt::format("provider error: {}", text);
    // Leaves the switch for the shared return below, where the text stands alone without a prefix.
    case Kind::Message: break;
  }
  return text;
}

LlmResult<std::string> LlmProvider::stream(const CompletionRequest& request, const DeltaFn& on_delta) const {
  auto answer = complete(request);
  if (answer && on_delta) on_delta(*answer);
  return answer;
}

}  // namespace vorbellix::llm
