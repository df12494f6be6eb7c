/*
 * One scanner, sequence_at, decides what is well formed, and the repair, the validity check and
 * the stream decoder all walk their input with it. The decoder joins each piece to the bytes held
 * back before, repairs everything up to a cut tail and keeps that tail for the next call.
 */
#include "core/utf8.hpp"

namespace vorbellix::core::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the bytes to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // These bounds apply to the second byte only and are widened again after it. The narrower ones
  // refuse overlong forms (after E0 and F0), surrogates (after ED) and values above U+10FFFF
  // (after F4).
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    bad = 1;
    return 0;
  }
  std::size_t j = i + 1;
  for (std::size_t k = 0; k < need; ++k, ++j) {
    if (j >= s.size()) {
      bad = j - i;
      return 0;
    }
    const auto c = static_cast<unsigned char>(s[j]);
    if (c < lo || c > hi) {
      // Leaves out the byte that did not fit, so it is scanned again as a possible start: E2 82 41
      // gives 2 here, and 41 is then read as "A".
      bad = j - i;
      return 0;
    }
    lo = 0x80;
    hi = 0xBF;
  }
  return need + 1;
}

// The length of the bytes without a trailing cut (but so far well-formed) multi-byte sequence.
std::size_t without_cut_tail(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(s, i, bad);
    if (len > 0) {
      i += len;
      continue;
    }
    const auto lead = static_cast<unsigned char>(s[i]);
    // A wrong continuation byte lies inside the text, so `i + bad` reaches the end only when the
    // input ran out or the last byte cannot lead. The range check rules out the latter, which
    // would otherwise wait forever.
    if (lead >= 0xC2 && lead <= 0xF4 && i + bad == s.size()) return i;
    i += bad;
  }
  return s.size();
}

}  // namespace

std::string StreamDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  const std::size_t whole = without_cut_tail(pending_);
  std::string out = lossy(std::string_view(pending_).substr(0, whole));
  // Erased only after lossy() has read its view into this string; at most three bytes stay behind.
  pending_.erase(0, whole);
  return out;
}

std::string lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len > 0) {
      out.append(bytes.substr(i, len));
      i += len;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
  return out;
}

bool valid(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vorbellix::core::utf8
