#pragma once
// The sentences that prime the local Whisper model with the punctuation and capitals of a language:
// put in its prompt, they make it write the language's usual sentence style.
#include <optional>
#include <string_view>

namespace vorbellix::stt::local::whisper_priming {

// Looked up by an exact two-byte language code ("en-US" has none).
std::optional<std::string_view> priming_prompt(std::string_view code);

}  // namespace vorbellix::stt::local::whisper_priming
