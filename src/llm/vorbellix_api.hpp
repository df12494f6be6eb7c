#pragma once
// The hosted clean-up model of the account service: the raw dictation goes to its clean-up
// endpoint with the signed-in account's token, cut into at most three pieces that are cleaned one
// after another within one time limit and joined again.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.hpp"
#include "llm/token_source.hpp"
#include "net/http.hpp"

namespace vorbellix::llm::vorbellix_api {

inline constexpr std::string_view kId = "vorbellix.api";
inline constexpr std::string_view kName = "Vorbellix LLM";
inline constexpr std::string_view kDefaultBase = "https://llm.vorbellix.com";
inline constexpr std::size_t kPieceChars = 2000;
inline constexpr std::size_t kMaxPieces = 3;

struct CleanUpCall {
  // The account-service client's HTTP client (its user agent and defaults).
  const net::HttpClient& http;
  const TokenSource& tokens;
  // Without a trailing "/".
  std::string_view base;
  std::string_view text;
  std::span<const std::string> edits;
  std::string_view transform;
  std::uint64_t timeout_ms = 8000;
  std::string_view app_version = "1.4.1";
};

[[nodiscard]] LlmResult<std::string> clean_up(const CleanUpCall& call);

// The text cut into pieces of at most 2,000 characters, each ending at a sentence end in the second
// half of its window, else before its last white space, else at the window's end.
std::vector<std::string> cut_pieces(std::string_view text);

// The base address from VX_LLM_API_BASE's value (trimmed, trailing "/" removed) when it is an https
// address or plain http on a loopback host; else, or when absent or blank, the built-in one. A
// token never goes to any other address.
std::string base_from(std::optional<std::string_view> env_value);
// base_from of the environment variable.
std::string configured_base();
// Logs the address once at start-up when the environment changes it (or is refused).
void log_configured_base();

// The hosted model as a provider: one model, "current"; it only cleans up dictation, so `complete`
// and `stream` fail at once.
class HostedProvider final : public LlmProvider {
 public:
  std::string_view id() const override { return kId; }
  std::string display_name() const override { return std::string(kName); }
  bool requires_api_key() const override { return false; }
  [[nodiscard]] LlmResult<std::vector<ModelInfo>> list_models() const override;
  [[nodiscard]] LlmResult<std::string> complete(const CompletionRequest& request) const override;
};

}  // namespace vorbellix::llm::vorbellix_api
