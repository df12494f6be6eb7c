#include "vorbellix_sync/ids.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace vorbellix_sync {

namespace {

constexpr std::uint64_t kTimeLimit = std::uint64_t{1} << 48;
constexpr char kHex[] = "0123456789abcdef";

std::string uuid_text(const std::array<std::uint8_t, 16>& b) {
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0F]);
  }
  return out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ieq_prefix(std::string_view text, std::string_view lower_prefix) {
  if (text.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<void> fill_random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const std::size_t want = std::min<std::size_t>(256, out.size() - done);
    const ssize_t got = ::getrandom(out.data() + done, want, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SyncError{SyncError::Kind::RandomSourceFailed, std::strerror(errno)});
    }
    done += static_cast<std::size_t>(got);
  }
  return {};
}

Result<std::string> new_sync_id(std::uint64_t ms) {
  std::array<std::uint8_t, 10> r{};
  if (auto ok = fill_random(r); !ok) return std::unexpected(ok.error());
  if (ms >= kTimeLimit) {
    return std::unexpected(SyncError{SyncError::Kind::InvalidId, std::to_string(ms) + " ms does not fit 48 bits"});
  }
  std::array<std::uint8_t, 16> b{};
  for (int i = 0; i < 6; ++i) b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  b[6] = static_cast<std::uint8_t>(0x70 | (r[0] & 0x0F));
  b[7] = r[1];
  b[8] = static_cast<std::uint8_t>(0x80 | (r[2] & 0x3F));
  for (std::size_t i = 3; i < r.size(); ++i) b[6 + i] = r[i];
  return uuid_text(b);
}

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
    b[nibble / 2] = static_cast<std::uint8_t>(b[nibble / 2] | (nibble % 2 == 0 ? v << 4 : v));
    ++nibble;
  }
  return uuid_text(b);
}

}  // namespace vorbellix_sync
