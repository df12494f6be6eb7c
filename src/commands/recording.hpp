#pragma once
// The `sorec` scheme: a dictation's kept recording, named by its history id alone
// (sorec://localhost/42), with single byte ranges so that an audio element can seek. The bytes
// come from the row's `audio` column; the request's text never reaches a path or a query beyond
// the bound id.
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "history/db.hpp"
#include "platform/shell.hpp"

namespace vorbellix::commands {

inline constexpr std::string_view kRecordingScheme = "sorec";

// First and last byte, both inclusive.
using ByteRange = std::pair<std::uint64_t, std::uint64_t>;

// A `Range` header's value against the recording's length: one satisfiable range, or none (then
// the whole recording is served).
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t total);

// The plain-text refusal, logged.
platform::UriResponse recording_error(int status, std::string_view message);

// `history` is the application's history member; none before the state exists.
platform::UriResponse serve_recording(history::HistoryLock* history, const platform::UriRequest& request);

}  // namespace vorbellix::commands
