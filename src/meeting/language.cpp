/*
 * Classifies each decoded character of a text by script and tallies the result. count_scripts
 * walks the UTF-8 text once, asks script_run_of for the script of each character, and carries the
 * last script and a separator flag from one character to the next to tell where a run starts.
 * script_count then reads one class out of the finished tally.
 */
#include "meeting/language.hpp"

#include <optional>

#include "text/chars.hpp"
#include "text/utf8.hpp"

namespace vorbellix::meeting::language {

namespace {

enum class ScriptRun : std::uint8_t { Latin, Cyrillic, Han, Kana, Hangul, Arabic, Devanagari };

// The Devanagari block is accepted whole, before is_alphabetic is asked, so that a sign inside a
// word, such as the virama, doesn't end the run. The wide Latin range does need that test, since
// it also holds signs such as × and ÷.
std::optional<ScriptRun> script_run_of(char32_t c) {
  if (c < 0x80) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return ScriptRun::Latin;
    return std::nullopt;
  }
  if (c >= 0x3400 && c <= 0x4DBF) return ScriptRun::Han;
  if (c >= 0x4E00 && c <= 0x9FFF) return ScriptRun::Han;
  if (c >= 0x3040 && c <= 0x30FF) return ScriptRun::Kana;
  if (c >= 0xAC00 && c <= 0xD7AF) return ScriptRun::Hangul;
  if (c >= 0x0900 && c <= 0x097F) return ScriptRun::Devanagari;
  const bool alphabetic = text::is_alphabetic(c);
  if (alphabetic && c >= 0x00AA && c <= 0x024F) return ScriptRun::Latin;
  if (alphabetic && c >= 0x0400 && c <= 0x04FF) return ScriptRun::Cyrillic;
  if (alphabetic && c >= 0x0600 && c <= 0x06FF) return ScriptRun::Arabic;
  return std::nullopt;
}

bool keeps_arabic_run(char32_t c) { return (c >= 0x064B && c <= 0x065F) || c == 0x0670; }

}  // namespace

ScriptCounts count_scripts(std::string_view text) {
  ScriptCounts counts;
  std::optional<ScriptRun> previous;
  bool separated = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char ch = text::decode_at(text, pos);
    pos += ch.len;
    const auto run = script_run_of(ch.cp);
    if (!run) {
      // Digits and letters of other scripts leave the flag alone, so "abc1def" is one Latin run,
      // while "don't" makes two because the apostrophe sets it.
      const bool alphanumeric = text::is_alphabetic(ch.cp) || text::is_numeric(ch.cp);
      if (!alphanumeric && !keeps_arabic_run(ch.cp)) separated = true;
      continue;
    }
    const bool starts = previous != run || separated;
    previous = run;
    separated = false;
    switch (*run) {
      case ScriptRun::Han: ++counts.han; break;
      case ScriptRun::Kana: ++counts.kana; break;
      case ScriptRun::Latin: counts.latin += starts ? 1 : 0; break;
      case ScriptRun::Cyrillic: counts.cyrillic += starts ? 1 : 0; break;
      case ScriptRun::Hangul: counts.hangul += starts ? 1 : 0; break;
      case ScriptRun::Arabic: counts.arabic += starts ? 1 : 0; break;
      case ScriptRun::Devanagari: counts.devanagari += starts ? 1 : 0; break;
    }
  }
  return counts;
}

std::uint64_t script_count(const ScriptCounts& counts, std::string_view script) {
  if (script == "latin") return counts.latin;
  if (script == "cyrillic") return counts.cyrillic;
  // Adding 2 before the integer division by 3 rounds up: 1 character gives 4 / 3 = 1, and 4
  // characters give 10 / 3 = 3.
  if (script == "cjk") return (2 * (counts.han + counts.kana) + 2) / 3;
  if (script == "hangul") return counts.hangul;
  if (script == "arabic") return counts.arabic;
  return counts.devanagari;
}

}  // namespace vorbellix::meeting::language
