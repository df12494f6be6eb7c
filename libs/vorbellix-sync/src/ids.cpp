/*
 * Creates, parses and normalises the identifiers used in syncing: UUIDs, hybrid clocks, node ids
 * and text used as a key. Its parsers check length and characters before returning a value, and
 * its UUID functions share one lower-case output form. New ids take the caller's time and the
 * kernel's random bytes; no state is kept between calls.
 */
#include "vorbellix_sync/ids.hpp"

#include <sys/random.h>

#include <cstdio>

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/locid.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace vorbellix_sync {

namespace {

// A UUID of version 7 has 48 bits for its milliseconds.
constexpr std::uint64_t kTimeLimit = std::uint64_t{1} << 48;
constexpr char kHex[] = "0123456789abcdef";

}  // namespace

// Hyphens go in before bytes 4, 6, 8 and 10, which gives the 8-4-4-4-12 form.
std::string uuid_text(std::span<const std::uint8_t, 16> b) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Only text is folded, so the prefix must be passed in lower case.
bool ieq_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

bool is_lower_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

// Reads the first eight hex digits, in either case, and ignores what follows: "0000002a-xyz" gives
// 42.
Result<std::uint32_t> parse_node_id(std::string_view text) {
  if (text.size() < 8) return fail(SyncError::Kind::InvalidId, std::string(text));
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    const int v = hex_value(text[i]);
    if (v < 0) return fail(SyncError::Kind::InvalidId, std::string(text));
    value = (value << 4) | static_cast<std::uint32_t>(v);
  }
  return value;
}

// The layout is 13 decimal digits, 4 hex digits and 8 hex digits: "1700000000000-000a-0000002a"
// has counter 10 and node 42. Upper-case hex is refused, so a clock has just one spelling.
// Thirteen digits cannot overflow 64 bits.
Result<Hlc> parse_hlc(std::string_view text) {
  const auto bad = [&] { return fail(SyncError::Kind::InvalidHlc, std::string(text)); };
  if (text.size() != kHlcTextSize || text[13] != '-' || text[18] != '-') return bad();
  Hlc h;
  for (std::size_t i = 0; i < 13; ++i) {
    if (text[i] < '0' || text[i] > '9') return bad();
    h.ms = h.ms * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  std::uint32_t counter = 0;
  for (std::size_t i = 14; i < 18; ++i) {
    if (!is_lower_hex(text[i])) return bad();
    counter = (counter << 4) | static_cast<std::uint32_t>(hex_value(text[i]));
  }
  h.counter = static_cast<std::uint16_t>(counter);
  for (std::size_t i = 19; i < 27; ++i) {
    if (!is_lower_hex(text[i])) return bad();
    h.node = (h.node << 4) | static_cast<std::uint32_t>(hex_value(text[i]));
  }
  return h;
}

Result<std::string> format_hlc(const Hlc& h) {
  // The format pads to 13 digits but does not shorten, so a longer time would shift the fields
  // that the parser finds by position.
  if (h.ms >= kHlcMsLimit) return fail(SyncError::Kind::InvalidHlc, std::to_string(h.ms) + " ms is past 13 digits");
  char buf[64];
  std::snprintf(buf, sizeof buf, "%013llu-%04x-%08x", static_cast<unsigned long long>(h.ms),
                static_cast<unsigned>(h.counter), static_cast<unsigned>(h.node));
  return std::string(buf, kHlcTextSize);
}

// Folds text so that spellings differing in width, case or spacing meet: "  Foo \t Bar " becomes
// "foo bar". Lower-casing uses the root locale, so the result does not depend on the device's
// language. If normalisation fails, the text is still lower-cased and its spaces joined.
std::string normalize_text(std::string_view text) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::UnicodeString folded = U_SUCCESS(status) ? nfkc->normalize(s, status) : s;
  if (U_FAILURE(status)) folded = s;
  folded.toLower(icu::Locale::getRoot());
  // Rebuild with every run of white space as one space, none at either end.
  icu::UnicodeString joined;
  bool pending_space = false;
  for (int32_t i = 0; i < folded.length();) {
    const UChar32 c = folded.char32At(i);
    i += U16_LENGTH(c);
    if (u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) {
      // A space is only noted here and written before the next visible character. Leading space is
      // dropped because joined is still empty, trailing space because nothing follows it.
      pending_space = !joined.isEmpty();
      continue;
    }
    if (pending_space) joined.append(static_cast<UChar>(0x20));
    pending_space = false;
    joined.append(c);
  }
  std::string out;
  joined.toUTF8String(out);
  return out;
}

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min<std::size_t>(256, out.size() - done);
    const ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      // A signal may interrupt the call before any byte arrives; done is unchanged, so the same
      // request is repeated.
      if (errno == EINTR) continue;
      return std::unexpected(SyncError{SyncError::Kind::RandomSourceFailed, std::strerror(errno)});
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

// Builds a version 7 UUID. The time comes first, high byte foremost, so ids sort by millisecond;
// ids from the same millisecond have no set order.
Result<std::string> new_sync_id(std::uint64_t ms) {
  std::array<std::uint8_t, 10> r{};
  VXS_TRY(fill_random(r));
  if (ms >= kTimeLimit) {
    return std::unexpected(SyncError{SyncError::Kind::InvalidId, std::to_string(ms) + " ms does not fit 48 bits"});
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (r[0] & 0x0F));
  b[7] = r[1];
  b[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  // Ten random bytes lose six bits to version and variant, leaving 74. r[3] lands in b[9] and r[9]
  // in b[15].
  for (std::size_t i = 3; i < r.size(); ++i) b[6 + i] = r[i];
  return uuid_text(b);
}

// The length picks the form: 32 bare digits, 36 with hyphens, 38 with braces around those, or 45
// with the nine-character URN prefix. The result is lower case with hyphens; version and variant
// bits are not checked.
Result<std::string> normalize_id(std::string_view text) {
  const auto bad = [&] { return std::unexpected(SyncError{SyncError::Kind::InvalidId, std::string(text)}); };
  std::string_view body;
  bool hyphens = true;
  switch (text.size()) {
    case 32: body = text; hyphens = false; break;
    case 36: body = text; break;
    case 38:
      if (text.front() != '{' || text.back() != '}') return bad();
      body = text.substr(1, 36);
      break;
    case 45:
      if (!ieq_prefix(text, "urn:uuid:")) return bad();
      body = text.substr(9);
      break;
    default: return bad();
  }
  std::array<std::uint8_t, 16> b{};
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (body[i] != '-') return bad();
      continue;
    }
    const int v = hex_value(body[i]);
    if (v < 0) return bad();
    // The first digit of a pair fills the high half: "a7" makes 0xA0, then 0xA7.
    b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return uuid_text(b);
}

}  // namespace vorbellix_sync
