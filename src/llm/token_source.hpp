#pragma once
// Where the hosted clean-up gets the signed-in account's bearer token. The account session fills
// the two functions; tests give fakes.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

namespace vorbellix::llm {

struct TokenError {
  enum class Kind { SignedOut, Keychain, Status, Unreachable, Unexpected };
  Kind kind = Kind::Unexpected;
  // Status: the answer's status, its error code text and the Retry-After seconds it gave.
  int status = 0;
  std::string code;
  std::optional<std::uint64_t> retry_after_s;
  // Unreachable: the HTTP client's text; Unexpected: what was wrong.
  std::string text;

  static TokenError signed_out() { return {Kind::SignedOut, 0, {}, std::nullopt, {}}; }
  static TokenError keychain() { return {Kind::Keychain, 0, {}, std::nullopt, {}}; }
  static TokenError of_status(int status, std::string code, std::optional<std::uint64_t> retry_after_s = std::nullopt) {
    return {Kind::Status, status, std::move(code), retry_after_s, {}};
  }
  static TokenError unreachable(std::string text) { return {Kind::Unreachable, 0, {}, std::nullopt, std::move(text)}; }
  static TokenError unexpected(std::string text) { return {Kind::Unexpected, 0, {}, std::nullopt, std::move(text)}; }
};

using TokenResult = std::expected<std::string, TokenError>;

struct TokenSource {
  // A token that stays valid for at least 60 more seconds, renewing the session first when needed.
  std::function<TokenResult()> access_token;
  // Renews the session now (one renewal in flight across the application) and answers its token.
  std::function<TokenResult()> refresh;
};

}  // namespace vorbellix::llm
