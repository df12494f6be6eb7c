/*
 * Makes random and time-ordered UUIDs and converts between their 16 bytes and the 36-character
 * text. Both makers fill the whole array from random_bytes and then overwrite the fixed bits.
 * Nothing is kept between calls, so ids made in the same millisecond have no order among
 * themselves.
 */
#include "core/ids.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vorbellix::core::ids {

const Uuid kNamespaceDns = {0x6b, 0xa7, 0xb8, 0x10, 0x9d, 0xad, 0x11, 0xd1,
                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};
const Uuid kNamespaceUrl = {0x6b, 0xa7, 0xb8, 0x11, 0x9d, 0xad, 0x11, 0xd1,
                            0x80, 0xb4, 0x00, 0xc0, 0x4f, 0xd4, 0x30, 0xc8};

// The kernel's source, read directly (OpenSSL's own generator seeds from it): the file helpers draw
// their temporary names here, and the command-line program that uses them then loads no crypto
// library.
void random_bytes(std::uint8_t* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(out, n, 0);
    // A signal came before any byte was delivered; out and n are unchanged, so the same request is
    // repeated.
    if (got < 0 && errno == EINTR) continue;
    // The system's random source failing is not something to run on without.
    if (got <= 0) std::abort();
    // The kernel may deliver fewer bytes than asked, so the loop goes on with the rest.
    out += got;
    n -= static_cast<std::size_t>(got);
  }
}

std::string to_text(const Uuid& u) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[u[i] >> 4];
    s += hex[u[i] & 15];
  }
  return s;
}

std::optional<Uuid> parse(std::string_view t) {
  // The fixed length keeps t[i + 1] in range below. Each group has an even number of digits, so a
  // pair never straddles a dash.
  if (t.size() != 36) return std::nullopt;
  Uuid u{};
  int byte = 0;
  for (std::size_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    auto nib = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int hi = nib(t[i]), lo = nib(t[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    u[byte++] = static_cast<std::uint8_t>(hi << 4 | lo);
    i += 2;
  }
  return u;
}

bool is_uuid(std::string_view t) { return parse(t).has_value(); }

Uuid v4_bytes() {
  Uuid u;
  random_bytes(u.data(), u.size());
  // The high half of byte 6 is the version: 0xab becomes 0x4b.
  u[6] = (u[6] & 0x0f) | 0x40;
  u[8] = (u[8] & 0x3f) | 0x80;
  return u;
}

std::string v4() { return to_text(v4_bytes()); }

std::string v7(std::int64_t unix_ms) {
  Uuid u;
  random_bytes(u.data(), u.size());
  // A time before 1970 counts as 0; cast directly, it would become a huge number.
  const auto ms = static_cast<std::uint64_t>(unix_ms < 0 ? 0 : unix_ms);
  // Most significant byte first, so that later times sort later as text.
  for (int i = 0; i < 6; ++i) u[i] = static_cast<std::uint8_t>(ms >> (40 - 8 * i));
  u[6] = (u[6] & 0x0f) | 0x70;
  u[8] = (u[8] & 0x3f) | 0x80;
  return to_text(u);
}

}  // namespace vorbellix::core::ids
