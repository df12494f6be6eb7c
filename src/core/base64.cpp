/*
 * Turns bytes into base64 text and back, 24 bits at a time. Both decoders check every character
 * and the length first, then hand whole groups of four to one shared routine that trusts its
 * input. The URL-safe forms are built on the standard ones by swapping two characters and adding
 * or dropping the padding.
 */
#include "core/base64.hpp"

#include <algorithm>
#include <cstdint>

namespace vorbellix::core {

namespace {

constexpr std::string_view kBase64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The value of a character of the standard alphabet; padding counts as zero. Only checked text comes here.
std::uint32_t base64_sextet(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<std::uint32_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<std::uint32_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

// Checked text of the standard alphabet in whole groups of four, with `pad` "=" at its end.
std::string base64_decode_groups(std::string_view text, std::size_t pad) {
  // Padding decodes as zero bits, so every group yields three bytes and the surplus is cut at the
  // end. "Zg==" gives 25 and 32, the bytes 0x66 0 0, and with `pad` 2 only "f" stays. A `pad`
  // above zero needs at least one group, or the resize would underflow.
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
    const std::uint32_t v = base64_sextet(text[i]) << 18 | base64_sextet(text[i + 1]) << 12 |
                            base64_sextet(text[i + 2]) << 6 | base64_sextet(text[i + 3]);
    out.push_back(static_cast<char>((v >> 16) & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
    out.push_back(static_cast<char>(v & 0xff));
  }
  out.resize(out.size() - pad);
  return out;
}

}  // namespace

std::optional<std::string> base64url_decode(std::string_view text) {
  // One character left over carries 6 bits, too few for a byte, so no encoder produces that
  // length.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std_form;
  std_form.reserve(text.size() + 3);
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (plain) std_form.push_back(c);
    else if (c == '-') std_form.push_back('+');
    else if (c == '_') std_form.push_back('/');
    else return std::nullopt;
  }
  // The outer remainder turns 4 into 0 for a length already whole; 2 left over gives 2, 3 gives 1.
  const std::size_t pad = (4 - std_form.size() % 4) % 4;
  std_form.append(pad, '=');
  return base64_decode_groups(std_form, pad);
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve(4 * ((bytes.size() + 2) / 3));
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    // Going through unsigned char keeps a byte of 0x80 or more from being sign-extended over its
    // neighbours' bits.
    std::uint32_t v = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (n > 1) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (n > 2) v |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
    out.push_back(kBase64Alphabet[(v >> 18) & 63]);
    out.push_back(kBase64Alphabet[(v >> 12) & 63]);
    out.push_back(n > 1 ? kBase64Alphabet[(v >> 6) & 63] : '=');
    out.push_back(n > 2 ? kBase64Alphabet[v & 63] : '=');
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::size_t pad = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    // "=" counts only in the last two places, and the test below refuses a letter after it, so
    // "Zg=A" and "Z===" both fail.
    if (c == '=' && i + 2 >= text.size()) {
      ++pad;
      continue;
    }
    if (!plain || pad > 0) return std::nullopt;
  }
  return base64_decode_groups(text, pad);
}

std::string base64url_encode(std::string_view bytes) {
  std::string text = base64_encode(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  for (char& c : text) {
    if (c == '+') c = '-';
    else if (c == '/') c = '_';
  }
  return text;
}

}  // namespace vorbellix::core
