#pragma once
// The meetings MCP server: `vorbellix mcp` reads JSON-RPC 2.0 messages from standard input, one per
// line, and answers each request on one line of standard output, compact, with the members of every
// object in ascending byte order. It only reads: an existing meetings.sqlite is opened query-only
// and none of the store's start-up repairs run (a missing one gets the schema). A line longer than
// 1 MiB is read to its end and dropped; a line that is not UTF-8 ends the server.
//
// One thread does everything: a request is read, handled and answered before the next line.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.hpp"
#include "core/json_fwd.hpp"
#include "core/time_zone.hpp"
#include "meeting/store/rows.hpp"
#include "meeting/store/store.hpp"

namespace vorbellix::meeting::mcp {

inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
inline constexpr std::string_view kServerName = "vorbellix-meetings";
inline constexpr std::string_view kServerVersion = "1.4.1";

// Serves until standard input ends; returns the process exit code.
int serve_stdio();
// The loop on the given streams and database file: 0 when the input ends or a stream fails, 1 when
// the database cannot be opened ("vorbellix mcp: {}" on `err`). Times are written, and plain dates
// read, in `zone`; a missing file is made on `clock`.
int serve(std::streambuf& in, std::ostream& out, std::ostream& err, const std::filesystem::path& database,
          const core::TimeZone& zone, const core::Clock& clock);

// The server's own connection, query-only: a missing file is made with the schema; an existing one
// gains the tables and columns it lacks, and its rows stay as they are.
[[nodiscard]] store::Result<store::MeetingDb> open_server_db(const std::filesystem::path& path, const core::Clock& clock);

// The answer to one parsed message; none for a notification or anything that is not a request.
std::optional<core::json::Json> handle_request(const core::json::Json& message, store::MeetingDb& db,
                                               const core::TimeZone& zone);

// The five tools with their descriptions and input schemas.
core::json::Json tool_list();
// The tool's text, or its failure sentence.
[[nodiscard]] std::expected<std::string, std::string> call_tool(std::string_view name, const core::json::Json& args,
                                                                store::MeetingDb& db, const core::TimeZone& zone);

// A non-negative JSON integer clamped to 1..maximum; anything else gives the default.
std::uint32_t limit_arg(const core::json::Json& args, std::uint32_t fallback, std::uint32_t maximum);
// An RFC 3339 date-time with an offset, or a plain date as its midnight in the zone; none otherwise.
std::optional<std::int64_t> time_arg(const core::json::Json& value, const core::TimeZone& zone);
// The instant as RFC 3339 in the zone with its numeric offset; milliseconds only when there
// are any; empty outside years 0000 to 9999.
std::string local_time_text(std::int64_t unix_ms, const core::TimeZone& zone);

core::json::Json meeting_list_json(const store::MeetingListItem& item, const core::TimeZone& zone);
core::json::Json search_hit_json(const store::SearchHit& hit, const core::TimeZone& zone);
std::string get_meeting_markdown(const store::MeetingDetail& detail, const core::TimeZone& zone);
// Two-space indented, members in byte order.
std::string pretty_json(const core::json::Json& value);
std::string store_error_text(store::MeetingStoreError&& error);

}  // namespace vorbellix::meeting::mcp
