/*
 * Decodes, encodes and repairs UTF-8 with two separate sequence readers. decode_at builds code
 * points, and the walking functions step by the length it returns. sequence_at only measures,
 * reporting how many bytes a malformed sequence spans; the repair, the validity test and the
 * stream decoder rest on it. Both readers accept the same well-formed sequences, so a change to
 * one has to be matched in the other. Only the stream decoder holds state, an unfinished tail
 * carried to the next call, so its pieces must be fed in order.
 */
#include "text/utf8.hpp"

namespace vorbellix::text {

Utf8Char decode_at(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return {0, 0};
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t need = 0;
  char32_t cp = 0;
  char32_t min = 0;
  // C0 and C1 could only start overlong forms, and F5 upwards would pass U+10FFFF, so they end in
  // the last branch together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3, cp = b0 & 0x07, min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // `pos + need` is the index of the sequence's last byte. A sequence cut off by the end of the
  // text costs one byte, not all that is left.
  if (pos + need >= text.size()) return {0xFFFD, 1};
  for (std::size_t i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC (€).
    cp = (cp << 6) | (b & 0x3F);
  }
  // An overlong form shows only once decoded: E0 80 80 gives 0, below its minimum of 0x800. The
  // other tests turn away surrogates and values past the Unicode range.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need + 1};
}

std::size_t prev_char_start(std::string_view text, std::size_t pos) {
  if (pos == 0) return 0;
  // Walk back over at most three continuation bytes and accept the lead byte only when the
  // sequence it starts ends exactly at `pos`; otherwise the last byte stands alone.
  std::size_t start = pos - 1;
  for (std::size_t back = 0; back < 3 && start > 0; ++back) {
    if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) break;
    --start;
  }
  const Utf8Char c = decode_at(text, start);
  // For "a" followed by a stray 0x80 and `pos` 2, the walk reaches 0, but "a" ends at 1 and not at
  // 2, so the stray byte at 1 is returned as its own character.
  if (start + c.len == pos) return start;
  return pos - 1;
}

Utf8Char last_char(std::string_view text) {
  if (text.empty()) return {0, 0};
  return decode_at(text, prev_char_start(text, text.size()));
}

void append_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    // The reverse of decoding: U+20AC is split into 0x2, 0x02 and 0x2C and gives E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::size_t char_count(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t pos = 0; pos < text.size(); pos += decode_at(text, pos).len) ++n;
  return n;
}

std::u32string to_u32(std::string_view text) {
  std::u32string out;
  // A character takes at least one byte, so the byte count is an upper bound and the loop never
  // reallocates.
  out.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const Utf8Char c = decode_at(text, pos);
    out.push_back(c.cp);
    pos += c.len;
  }
  return out;
}

std::string to_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) append_utf8(out, c);
  return out;
}

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence at `i`, or 0 with `bad` set to the bytes to replace.
std::size_t sequence_at(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  std::size_t need = 0;
  // The allowed range of the second byte is narrowed for some leads, which rejects overlong forms
  // (E0, F0), surrogates (ED) and values past U+10FFFF (F4) without decoding.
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
      // The offending byte is not counted, so it is read again as a possible start. `bad` is at
      // least 1 here, which keeps the callers' loops moving.
      bad = j - i;
      return 0;
    }
    // Only the second byte can have a narrowed range; later ones take the full 80..BF.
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
    // A bad run that reaches the end after a possible lead byte may still be completed. The lead
    // test matters because a stray 0x80 in last place also reaches the end, yet no later byte can
    // repair it.
    if (lead >= 0xC2 && lead <= 0xF4 && i + bad == s.size()) return i;
    i += bad;
  }
  return s.size();
}

}  // namespace

std::string Utf8StreamDecoder::feed(std::string_view bytes) {
  // Joining first lets a split character complete: E2 82 gives an empty result and stays, then AC
  // makes it €.
  pending_.append(bytes);
  const std::size_t whole = without_cut_tail(pending_);
  std::string out = lossy_utf8(std::string_view(pending_).substr(0, whole));
  // What stays is at most three bytes, the longest cut of a four-byte sequence.
  pending_.erase(0, whole);
  return out;
}

std::string lossy_utf8(std::string_view bytes) {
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

bool is_valid_utf8(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t bad = 0;
    const std::size_t len = sequence_at(bytes, i, bad);
    // A sequence cut off at the end also measures 0, so a truncated text is not valid.
    if (len == 0) return false;
    i += len;
  }
  return true;
}

}  // namespace vorbellix::text
