/*
 * Turns a token list in which some tokens are marked as dropped back into text. When nothing was
 * dropped, render_tokens returns the tokens' text unchanged; otherwise it joins the kept tokens
 * and decides at each gap whether a space belongs there. The joined text then goes through the
 * repair table, drop_leading_commas and finish_ends, round after round, until a whole round
 * changes nothing.
 */
#include "dictionary/internal/disfluency/render.hpp"

#include <string_view>

#include "text/chars.hpp"
#include "text/sentence_ends.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::dictionary::disfluency {

namespace {

// Every replacement in the table is shorter than its pattern, and this is what lets the repair
// loop in render_tokens end; a row that keeps or adds length could make it run forever.
struct Repair {
  std::string_view pattern;
  std::string_view replacement;
};

// Applied in this order, each row once over the whole text per repair pass.
constexpr Repair kRepairs[] = {
    {" ,", ","},   {" .", "."},   {" !", "!"},   {" ?", "?"},   {" ;", ";"},   {" :", ":"},   {",,", ","},
    {", ,", ","},  {",.", "."},   {", .", "."},  {",?", "?"},   {", ?", "?"},  {",!", "!"},   {", !", "!"},
    {",;", ";"},   {",:", ":"},   {"  ", " "},   {" \n", "\n"}, {"\n ", "\n"}, {"，，", "，"}, {"、、", "、"},
    {"，、", "，"}, {"、，", "、"}, {"，。", "。"}, {"、。", "。"}, {"，？", "？"}, {"、？", "？"}, {"，！", "！"},
    {"、！", "！"}, {" ،", "،"},   {"،،", "،"},   {"، ،", "،"},  {"،.", "."},   {"، .", "."},  {"،؟", "؟"},
    {"، ؟", "؟"},  {" ؟", "؟"},   {"،!", "!"},   {"، !", "!"},  {" ؛", "؛"},
};

bool is_opening(std::string_view punct) {
  return punct == "(" || punct == "[" || punct == "{" || punct == "«" || punct == "\"";
}

// The character before a gap also counts CJK symbols and the full-width forms as unspaced.
bool no_space_before_gap(char32_t c) {
  return text::is_no_space_char(c) || (c >= 0x3000 && c <= 0x303F) || (c >= 0xFF00 && c <= 0xFFEF);
}

// Commas that come before any other text of a sentence are skipped. White space after a sentence
// end is copied without leaving that state, so a whole run of commas goes.
std::string drop_leading_commas(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool sentence_start = true;
  for (std::size_t pos = 0; pos < text.size();) {
    const text::Utf8Char c = text::decode_at(text, pos);
    const std::string_view raw = text.substr(pos, c.len);
    pos += c.len;
    if (sentence_start) {
      if (is_comma(c.cp)) continue;
      if (c.cp == U' ' && (out.empty() || out.back() == '\n')) continue;
    }
    out.append(raw);
    if (text::is_sentence_end(c.cp, text::SentenceEnd::leading_comma)) {
      sentence_start = true;
    } else if (!text::is_white_space(c.cp)) {
      sentence_start = false;
    }
  }
  return out;
}

std::string finish_ends(std::string_view text) {
  std::string_view t = text::trim(text);
  while (!t.empty()) {
    const std::size_t p = text::prev_char_start(t, t.size());
    if (!is_comma(text::decode_at(t, p).cp)) break;
    t = t.substr(0, p);
  }
  return std::string(text::trim_end(t));
}

}  // namespace

std::string render_tokens(std::span<const Token> tokens) {
  std::string out;
  bool dropped_any = false;
  for (const Token& t : tokens) {
    if (!t.kept) dropped_any = true;
  }
  if (!dropped_any) {
    for (const Token& t : tokens) out.append(t.text);
    return out;
  }

  bool gap_space = false;
  bool gap_dropped = false;
  for (const Token& t : tokens) {
    if (!t.kept) {
      gap_dropped = true;
      continue;
    }
    if (t.kind == TokenKind::Space) {
      // White space with a line feed is copied as it stands and closes the gap, so no extra space
      // is put after it.
      if (has_line_feed(t)) {
        out.append(t.text);
        gap_space = gap_dropped = false;
      } else {
        gap_space = true;
      }
      continue;
    }
    const bool spaced_like_word = t.kind == TokenKind::Word || is_opening(t.text);
    if (spaced_like_word && (gap_space || gap_dropped) && !out.empty()) {
      const char32_t last = text::last_char(out).cp;
      // A gap that held a space gets one back. Where only dropped tokens lay between, a space is
      // added unless either neighbour is an unspaced character: losing the comma of "two,three"
      // gives "two three".
      if (!text::is_white_space(last) &&
          (gap_space || !(no_space_before_gap(last) || text::is_no_space_char(text::decode_at(t.text, 0).cp)))) {
        out.push_back(' ');
      }
    }
    out.append(t.text);
    gap_space = gap_dropped = false;
  }

  while (true) {
    std::string before = out;
    for (const Repair& r : kRepairs) text::replace_all(out, r.pattern, r.replacement);
    out = finish_ends(drop_leading_commas(out));
    if (out == before) break;
  }
  return out;
}

}  // namespace vorbellix::dictionary::disfluency
