/*
 * Answers a request for one stored recording with the whole audio or with a slice of it.
 * serve_recording reads the id from the path, fetches the blob while it holds the history, lets
 * the hold go, and then names the type and cuts the range from its own copy. A bad id, a missing
 * history, a failed read or absent audio ends in recording_error. A range header that cannot be
 * used is no error: the full body goes out with status 200.
 */
#include "commands/recording.hpp"

#include <charconv>
#include <limits>

#include "core/ascii.hpp"
#include "core/log.hpp"
#include "db/value.hpp"
#include "history/entries.hpp"
#include "text/white_space.hpp"
#include "history/hold.hpp"

namespace vorbellix::commands {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::commands";

bool all_digits(std::string_view s) {
  // An empty text is no number, so a lone "+" or "-" is refused once its sign has been stripped.
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// An optional single "+", then digits only.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  // std::from_chars accepts no leading plus, so it goes first. "++5" still fails, because the
  // second sign is not a digit.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (!all_digits(s)) return std::nullopt;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Digits alone can still be too large: 18446744073709551616 is one past the 64-bit maximum and
  // gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// An optional single sign, then digits only; within the signed 64-bit range.
std::optional<std::int64_t> parse_id(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (!all_digits(s)) return std::nullopt;
  // Read unsigned, because the lowest id has a magnitude one above the largest positive value.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), magnitude);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  if (!negative) {
    if (magnitude > kMax) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
  }
  if (magnitude > kMax + 1) return std::nullopt;
  // The lowest value is returned directly, since its magnitude does not fit the signed type and
  // could not be negated there. "-7" takes the other branch and gives -7.
  return magnitude == kMax + 1 ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
}

std::string_view content_type_of(const db::Blob& bytes) {
  // Compares without a bounds check, so a caller must first make sure that from plus the tag's
  // length lies within the blob.
  const auto at = [&](std::size_t from, std::string_view tag) {
    return std::string_view(reinterpret_cast<const char*>(bytes.data()) + from, tag.size()) == tag;
  };
  if (bytes.size() > 3 && at(0, "RIFF")) return "audio/wav";
  // The tag sits behind four other bytes, hence the minimum of eight.
  if (bytes.size() >= 8 && at(4, "ftyp")) return "audio/mp4";
  return "application/octet-stream";
}

// Anything below 0x20 but the tab, and 0x7F and above, makes the header unusable.
bool visible_ascii(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != '\t') || c >= 0x7F) return false;
  return true;
}

// The first matching header wins. The pointer leads into the request's own headers and is valid
// only as long as they are.
const std::string* range_header(const platform::UriRequest& request) {
  for (const auto& [name, value] : request.headers) {
    if (core::ascii::equal_ignoring_case(name, "range")) return &value;
  }
  return nullptr;
}

// The URI's path: what follows the authority, up to a query or fragment.
std::string_view uri_path(const platform::UriRequest& request) {
  // The URI is taken apart only when the request carries no ready path.
  if (!request.path.empty() || request.uri.empty()) return request.path;
  std::string_view u = request.uri;
  const auto scheme_end = u.find("://");
  if (scheme_end == std::string_view::npos) return {};
  u.remove_prefix(scheme_end + 3);
  const auto slash = u.find('/');
  // An authority with no path counts as the root, which serve_recording strips to nothing and
  // refuses as an id.
  if (slash == std::string_view::npos) return "/";
  u.remove_prefix(slash);
  return u.substr(0, u.find_first_of("?#"));
}

}  // namespace

// With a total of 1000, "bytes=0-99" gives 0 to 99, "bytes=900-" and "bytes=-100" both give 900 to
// 999, and "bytes=500-2000" is cut to 500 to 999.
std::optional<ByteRange> parse_byte_range(std::string_view value, std::uint64_t total) {
  constexpr std::string_view kUnit = "bytes=";
  if (!value.starts_with(kUnit)) return std::nullopt;
  std::string_view rest = value.substr(kUnit.size());
  if (rest.find(',') != std::string_view::npos) return std::nullopt;
  const auto dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view a = text::trim(rest.substr(0, dash));
  const std::string_view b = text::trim(rest.substr(dash + 1));
  if (a.empty() && b.empty()) return std::nullopt;
  std::uint64_t first = 0, last = 0;
  if (a.empty()) {
    const auto k = parse_u64(b);
    if (!k) return std::nullopt;
    // A suffix longer than the recording starts at 0. A suffix of 0 puts first at total, which the
    // final test refuses.
    first = *k > total ? 0 : total - *k;
    last = total - 1;
  } else {
    const auto f = parse_u64(a);
    if (!f) return std::nullopt;
    first = *f;
    if (b.empty()) {
      last = total - 1;
    } else {
      const auto l = parse_u64(b);
      if (!l) return std::nullopt;
      last = std::min(*l, total - 1);
    }
  }
  // With total 0 the subtractions above wrap; the first test below refuses every such range.
  if (!(first < total && first <= last)) return std::nullopt;
  return ByteRange{first, last};
}

platform::UriResponse recording_error(int status, std::string_view message) {
  core::log::warn(kTarget, "recording request refused: {}", message);
  platform::UriResponse r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::string(message);
  return r;
}

platform::UriResponse serve_recording(history::HistoryLock* history, const platform::UriRequest& request) {
  std::string_view path = uri_path(request);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto id = parse_id(path);
  // The id is judged before the history, so a malformed one gets 400 even when no history exists.
  if (!id) return recording_error(400, "that is not a dictation id");
  if (!history) return recording_error(503, "history is not available");

  // Declared outside the block so that the audio outlives the hold; typing and copying then happen
  // without it.
  std::optional<db::Blob> audio;
  {
    auto held = history::hold_history(*history);
    if (!held) return recording_error(500, held.error().message());
    if (!held->db) return recording_error(503, "history is not available");
    auto read = history::db::get_entry_audio(*held->db, *id);
    // The log gets the detailed error, the requester only a fixed sentence.
    if (!read) {
      core::log::warn(kTarget, "reading the recording of entry {} failed: {}", *id,
                      history::db::history_error_text(read.error()));
      return recording_error(500, "the recording could not be read");
    }
    audio = std::move(*read);
  }
  // Only absent audio is a 404. A present but empty blob goes on, can satisfy no range, and is
  // answered with 200 and an empty body.
  if (!audio) return recording_error(404, "that dictation has no audio");

  const std::uint64_t n = audio->size();
  const std::string_view type = content_type_of(*audio);
  std::optional<ByteRange> range;
  if (const std::string* value = range_header(request); value && visible_ascii(*value))
    range = parse_byte_range(*value, n);
  core::log::info(kTarget, "serving the recording of entry {}: {} bytes of {}{}", *id, n, type,
                  range ? fmt::format(", range {}-{}", range->first, range->second) : std::string());

  platform::UriResponse r;
  r.content_type = std::string(type);
  r.headers.emplace_back("Accept-Ranges", "bytes");
  const auto* bytes = reinterpret_cast<const char*>(audio->data());
  if (!range) {
    r.status = 200;
    r.body.assign(bytes, audio->size());
    return r;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", range->first, range->second, n));
  // Both ends are inclusive, hence the added one: 0 to 99 copies 100 bytes. parse_byte_range has
  // already kept last below n.
  r.body.assign(bytes + range->first, range->second - range->first + 1);
  return r;
}

}  // namespace vorbellix::commands
