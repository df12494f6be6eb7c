#pragma once
// What the three cloud speech engines share: the key lookup, the service address they may send a
// key to, the failures of transport and of unreadable answers, and the normalisation of the
// language a service reports.
#include <chrono>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "account/runtime_source.hpp"
#include "core/json_fwd.hpp"
#include "net/http.hpp"
#include "stt/engine.hpp"

namespace vorbellix::stt::cloud {

// A code of the cloud language table for a reported language name or code ("English", "en-US",
// "eng", "mandarin"), or none.
std::optional<std::string> normalize_language(const std::optional<std::string>& reported);

// The key for a request, read with the runtime `keys` hands out now: none when no key is stored,
// the keychain cannot be read or there is no runtime. An empty key is returned as it is (the
// service's refusal then decides).
std::optional<std::string> request_key(const account::RuntimeSource& keys, std::string_view provider_id);
// `check` of a key-based engine: MissingKey with the display name unless a non-empty key is stored.
[[nodiscard]] std::expected<void, SttError> check_key(const account::RuntimeSource& keys, std::string_view provider_id,
                                                      std::string_view display_name);

// The address a provider's requests go to. A provider's key may only reach its built-in https
// address; `override_url` (tests) is taken only when it is a loopback address, any other is refused
// and the built-in address used.
std::string service_address(std::string_view builtin, std::string_view override_url);
// The built-in address `builtin`, or its path under the root that the environment variable `env`
// names (`settings::service_root_from_env`: https, or http on this computer; another value is
// refused with a warning and the built-in address stays).
std::string configured_address(std::string_view builtin, std::string_view env);

// Network with the transport's own text; an answer past its cap is unreadable instead.
SttError network_error(const net::HttpError& error);
// A request of the engines with the transcript's cap and idle limit and the dictation's cancel.
net::Request& bounded(net::Request& request, const net::AnswerLimits& limits, const TranscribeOptions& options);
// The error of a non-2xx answer for the engines without an upload limit or retry header:
// Unauthorized for 401/403, RateLimited 1000 ms for 429, else Provider "{name} returned HTTP {status}".
SttError answer_status_error(std::string_view display_name, int status);
// Provider "unreadable response: {detail}".
SttError unreadable(std::string_view detail);
// The clip as an in-memory WAV file; a failure of the encoder becomes a Provider error.
[[nodiscard]] std::expected<std::string, SttError> wav_of(const AudioClip& clip);
// An answer body parsed as JSON; `unique_keys` may each appear once per object.
[[nodiscard]] std::expected<core::json::Json, SttError> parse_answer(std::string_view body,
                                                                     std::span<const std::string_view> unique_keys);
// An answer of the form {"text": ..., "<language_key>": ...}: the text, required, and the
// language, optional; each key at most once.
struct TextAnswer {
  std::string text;
  std::optional<std::string> language;
};
[[nodiscard]] std::expected<TextAnswer, SttError> read_text_answer(std::string_view body, std::string_view language_key);
// A required text member of an answer object.
[[nodiscard]] std::expected<std::string, SttError> required_text(const core::json::Json& object, std::string_view key);
// An optional text member: absent or null gives none; anything but a string is unreadable.
[[nodiscard]] std::expected<std::optional<std::string>, SttError> optional_text(const core::json::Json& object,
                                                                                std::string_view key);
// What the engines that cannot translate do before their request: refuse a translation, fetch the
// key (MissingKey without one), encode the clip (its samples are freed) and start the stopwatch.
struct Upload {
  std::string key;
  std::string wav;
  std::chrono::steady_clock::time_point start;
};
[[nodiscard]] std::expected<Upload, SttError> prepare_upload(const account::RuntimeSource& keys, std::string_view provider_id,
                                                             std::string_view display_name, AudioClip& clip,
                                                             const TranscribeOptions& options);

// The text without Unicode white space at either end.
std::string trimmed(std::string_view text);

// A reported language through `normalize_language`, else an unchanged copy of the requested one.
std::optional<std::string> reported_or_requested(const std::optional<std::string>& reported,
                                                 const std::optional<std::string>& requested);

}  // namespace vorbellix::stt::cloud
