/*
 * Rewrites dictated text so that spoken file names and identifiers appear as the editor writes
 * them. Names are cut into lower-cased pieces, the text into lower-cased word spans, and
 * match_words compares the two by spelling, wherever the word boundaries fall. spoken_code_passes
 * runs the file pass before the identifier pass, and code_editor_step adds the dictionary terms
 * for the injector. Spans hold byte offsets into the text they were made from, so each pass makes
 * its own spans and copies the stretches between matches unchanged.
 */
#include "context/ide.hpp"

#include <algorithm>
#include <array>

#include "core/ascii.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::context::ide {

namespace {

using front_app::AppSurface;

constexpr std::size_t kLongestIdentifier = 50;
constexpr std::size_t kLongestFileName = 100;
constexpr std::size_t kHexRun = 24;
constexpr std::size_t kRandomSegment = 40;

// Compared with lower-cased span text, so an entry must be lower case and a single run of letters;
// a phrase with a space could not match.
constexpr std::array<std::string_view, 9> kDotWords = {"dot", "punt", "punto", "point", "punkt",
                                                       "ponto", "nokta", "kropka", "точка"};
constexpr std::array<std::string_view, 3> kCueWords = {"at", "tag", "tagged"};
// An identifier with one of these among its pieces is not matched, because its words are too
// common in prose: isReady holds the piece "is", so a spoken "is ready" stays two words.
constexpr std::array<std::string_view, 26> kStopWords = {"a",  "an", "the", "is",   "are",  "was", "were",
                                                         "be", "been", "it", "its", "of",   "in",  "at",
                                                         "by", "for", "with", "from", "and", "or", "as",
                                                         "if", "so", "not", "no", "to"};
// Looked up with a lower-cased bundle identifier, so the entries must be lower case too.
constexpr std::array<std::string_view, 2> kMentionEditors = {"com.todesktop.230313mzl4w4u92",
                                                             "com.exafunction.windsurf"};

template <std::size_t N>
bool one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

bool ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return ascii_upper(c) || ascii_lower(c); }
bool ident_char(char c) { return ascii_alnum(c) || c == '_' || c == '$'; }
bool hex_digit(char c) { return ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }


std::string joined(const std::vector<std::string>& pieces) {
  std::string out;
  for (const auto& p : pieces) out += p;
  return out;
}

bool is_dot_word(std::string_view w) { return one_of(w, kDotWords); }

// Decodes the last code point rather than testing the last byte, so a letter outside ASCII counts
// as well.
bool ends_alnum(std::string_view s) {
  if (s.empty()) return false;
  const char32_t c = text::last_char(s).cp;
  return text::is_alphabetic(c) || text::is_numeric(c);
}

// A file name with its spoken pieces: userService.test.ts has the full pieces user, service, test,
// ts and the base pieces user, service, test.
struct FileCandidate {
  std::string name;
  std::vector<std::string> full;
  std::vector<std::string> base;
};

}  // namespace

namespace {

// Calls piece(begin, end) for every piece of the text, in order; stops early when it returns false.
template <class F>
void for_each_piece(std::string_view text, F&& piece) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !ascii_alnum(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && ascii_alnum(text[i])) ++i;
    if (i == start) continue;
    std::size_t piece_start = start;
    // Looks for capitals that start a new piece inside one run. In XMLParser the M and L follow a
    // capital and precede one, so they do not cut; the P follows a capital but precedes a
    // lower-case letter, so it does, giving XML and Parser.
    for (std::size_t k = start + 1; k < i; ++k) {
      if (!ascii_upper(text[k])) continue;
      const char prev = text[k - 1];
      // A digit cuts only when a capital follows: utf8Decoder gives utf8 and Decoder, while
      // base64url stays one piece.
      const bool after_lower = ascii_lower(prev) || ascii_digit(prev);
      const bool acronym_end = ascii_upper(prev) && k + 1 < i && ascii_lower(text[k + 1]);
      if (after_lower || acronym_end) {
        if (!piece(piece_start, k)) return;
        piece_start = k;
      }
    }
    if (!piece(piece_start, i)) return;
  }
}

}  // namespace

// Bytes other than ASCII letters and digits separate pieces and are dropped, so a name written
// wholly in another script gives no pieces.
std::vector<std::string> split_identifier(std::string_view text) {
  std::vector<std::string> pieces;
  for_each_piece(text, [&](std::size_t from, std::size_t to) {
    pieces.push_back(core::ascii::lower(text.substr(from, to - from)));
    return true;
  });
  return pieces;
}

// The views returned point into the text passed in and must not outlive its storage.
std::vector<std::string_view> extract_identifiers(std::string_view text) {
  std::vector<std::string_view> found;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && !ident_char(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && ident_char(text[i])) ++i;
    const std::string_view run = text.substr(start, i - start);
    if (run.empty() || run.size() > kLongestIdentifier) continue;
    // A run that starts with a digit or "$" is skipped whole, not trimmed to a later valid start.
    if (!ascii_letter(run.front()) && run.front() != '_') continue;
    std::size_t pieces = 0;
    // Counting stops at the second piece, since that already proves the name compound: userName is
    // kept, user is not.
    for_each_piece(run, [&](std::size_t, std::size_t) { return ++pieces < 2; });
    if (pieces >= 2) found.push_back(run);
  }
  return found;
}

std::optional<std::string> single_identifier(std::string_view token) {
  const std::string_view t = text::trim(token);
  // Inner white space, Unicode kinds included, rules the token out, so a dictionary term of
  // several words is not taken for an identifier here.
  for (std::size_t i = 0; i < t.size();) {
    const auto ch = text::decode_at(t, i);
    if (text::is_white_space(ch.cp)) return std::nullopt;
    i += ch.len;
  }
  if (extract_identifiers(t).size() != 1) return std::nullopt;
  return std::string(t);
}

// Asks for a dot, no white space, and a letter at the start or right after one leading dot:
// .gitignore passes, while 3.14 fails on its first digit. The later tests drop web addresses,
// abbreviations and strings that look machine-made.
bool is_file_name_like(std::string_view text) {
  if (text.find('.') == std::string_view::npos) return false;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = text::decode_at(text, i);
    if (text::is_white_space(ch.cp)) return false;
    i += ch.len;
  }
  if (text == ".") return false;
  const std::string_view after_dot = text.starts_with('.') ? text.substr(1) : text;
  if (after_dot.empty() || !ascii_letter(after_dot.front())) return false;
  if (text.size() > kLongestFileName) return false;
  if (text.find("://") != std::string_view::npos) return false;
  // A name never ends with its full stop: "e.g." and "etc." are abbreviations.
  if (text.ends_with('.')) return false;
  std::size_t hex = 0;
  // Counts consecutive hexadecimal digits and starts again at any other byte, so 24 in a row, as
  // in a hash, reject the text wherever they stand.
  for (const char c : text) {
    hex = hex_digit(c) ? hex + 1 : 0;
    if (hex >= kHexRun) return false;
  }
  std::size_t start = 0;
  // After a closing separator start equals the size, for which substr still gives an empty
  // segment.
  while (start <= text.size()) {
    const std::size_t sep = text.find_first_of("./-:@\\_", start);
    const std::string_view seg = text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    // A segment of 40 or more letters and digits counts as random when no piece of it reaches
    // three bytes; a single longer piece, as in a real long name, keeps it.
    if (seg.size() >= kRandomSegment && std::all_of(seg.begin(), seg.end(), ascii_alnum)) {
      const auto pieces = split_identifier(seg);
      if (std::all_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p.size() < 3; })) return false;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return true;
}

// The offsets are bytes of the original text while the span text is lower-cased and may differ in
// length, so the size of a word in the text is end minus start.
std::vector<WordSpan> word_spans(std::string_view text) {
  std::vector<WordSpan> spans;
  std::size_t i = 0;
  auto word_char = [](char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); };
  while (i < text.size()) {
    auto ch = text::decode_at(text, i);
    if (!word_char(ch.cp)) {
      i += ch.len;
      continue;
    }
    WordSpan span;
    span.start = i;
    while (i < text.size()) {
      ch = text::decode_at(text, i);
      if (!word_char(ch.cp)) break;
      // Lower-casing one character can give more than one, so the result is collected in a buffer
      // and appended piece by piece.
      char32_t m[3];
      const std::size_t n = text::full_lower(ch.cp, m);
      for (std::size_t k = 0; k < n; ++k) text::append_utf8(span.text, m[k]);
      i += ch.len;
    }
    span.end = i;
    spans.push_back(std::move(span));
  }
  return spans;
}

// A comma or a line break between two words ends a file name, as does a gap of more than three
// bytes.
bool file_name_gap(std::string_view gap) {
  if (gap.empty() || gap.size() > 3) return false;
  return std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' ' || c == '-' || c == '.' || c == '/' || c == '_'; });
}

// Underscores and dots are refused, so the parts of a user_name already in the text are not joined
// again; the number of spaces or hyphens is not limited.
bool identifier_gap(std::string_view gap) {
  if (gap.empty()) return false;
  return std::all_of(gap.begin(), gap.end(), [](char c) { return c == ' ' || c == '-'; });
}

// Joins the pieces into one string and consumes it word by word, so spoken boundaries need not
// agree with the pieces. For user, service, ts, both "user service ts" and "userservice ts" match.
// With dot_words, "user service dot ts" matches as well and counts four words. A word that runs
// past the rest of the target fails: "tsx" does not match a remaining "ts".
std::optional<WordMatch> match_words(std::string_view text, const std::vector<WordSpan>& spans, std::size_t first,
                                     const std::vector<std::string>& pieces, bool dot_words, const GapTest& gap) {
  const std::string target = joined(pieces);
  if (target.empty()) return std::nullopt;
  std::size_t pos = 0;
  std::size_t words = 0;
  for (std::size_t k = first; k < spans.size(); ++k) {
    if (k > first && !gap(text.substr(spans[k - 1].end, spans[k].start - spans[k - 1].end))) return std::nullopt;
    const std::string& w = spans[k].text;
    // The spelling is tried before the dot words, so for dotEnv.ts the word "dot" is consumed as
    // part of the name.
    if (std::string_view(target).substr(pos).starts_with(w)) {
      pos += w.size();
      ++words;
      if (pos == target.size()) return WordMatch{k + 1, words};
    } else if (dot_words && k != first && is_dot_word(w)) {
      // A spoken dot has no counterpart in the joined pieces, so the word counts but the position
      // in the target stays.
      ++words;
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Cuts at the earliest mention and, among names found at the same place, takes the longest: with
// a.ts and a.tsx listed, "@a.tsx" is not cut into a.ts and a stray x.
std::vector<TextPiece> split_mentions(std::string_view text, const std::vector<std::string>& file_names) {
  std::vector<TextPiece> pieces;
  std::string_view rest = text;
  while (true) {
    std::size_t best_at = std::string_view::npos;
    const std::string* best = nullptr;
    for (const std::string& name : file_names) {
      if (name.empty()) continue;
      const std::size_t at = rest.find("@" + name);
      if (at == std::string_view::npos) continue;
      // Reading best is valid here: at is a real position, so it can equal best_at only after a
      // name has been chosen.
      if (at < best_at || (at == best_at && name.size() > best->size())) {
        best_at = at;
        best = &name;
      }
    }
    if (!best) {
      if (!rest.empty()) pieces.push_back({TextPiece::Kind::Text, std::string(rest)});
      return pieces;
    }
    // The "@" stays at the end of the text piece and the mention holds the bare name: "see @a.ts
    // now" gives "see @", "a.ts" and " now".
    pieces.push_back({TextPiece::Kind::Text, std::string(rest.substr(0, best_at + 1))});
    pieces.push_back({TextPiece::Kind::Mention, *best});
    rest = rest.substr(best_at + 1 + best->size());
  }
}

// Tagging takes precedence over plain names, but only in the listed editors and outside the
// editing pane. With the focus in the pane, the switch falls through to the plain choice between
// Name and Off, which depends on ide_variables alone.
FileMode file_mode(const EditorContext* context, const settings::Injection& injection) {
  if (!context || (!injection.ide_variables && !injection.ide_file_tagging)) return FileMode::Off;
  if (injection.ide_file_tagging && !context->bundle_id.empty() &&
      one_of(core::ascii::lower(context->bundle_id), kMentionEditors)) {
    switch (context->focus) {
      case EditorFocus::Chat:
      case EditorFocus::Other: return FileMode::TagRecorded;
      case EditorFocus::Terminal: return FileMode::Tag;
      case EditorFocus::Editor: break;
    }
  }
  return injection.ide_variables ? FileMode::Name : FileMode::Off;
}

namespace {

// The editor's file names that look like file names, longest first, with their spoken words and
// those of their name without the extension.
std::vector<FileCandidate> file_candidates(const EditorContext& context) {
  std::vector<FileCandidate> candidates;
  for (const std::string& f : context.files) {
    if (!is_file_name_like(f)) continue;
    FileCandidate c{f, split_identifier(f), {}};
    const std::size_t last_dot = f.rfind('.');
    // The dot is known to exist, as is_file_name_like requires one. For .gitignore it is at
    // position 0, so the base is empty and base_name_at passes the file over.
    c.base = split_identifier(std::string_view(f).substr(0, last_dot));
    candidates.push_back(std::move(c));
  }
  // Callers take the first match, so this order makes the longest name win; names of equal length
  // keep the editor's order.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const FileCandidate& a, const FileCandidate& b) { return a.name.size() > b.name.size(); });
  return candidates;
}

// Where a cue before word i starts: a cue word just before it, or an "@" in the text before it,
// neither inside the last replacement.
std::optional<std::size_t> cue_before(std::string_view text, const std::vector<WordSpan>& spans, std::size_t i,
                                      std::size_t last_end) {
  if (i > 0 && one_of(spans[i - 1].text, kCueWords) && spans[i - 1].end >= last_end) return spans[i - 1].start;
  const std::size_t from = std::max(i > 0 ? spans[i - 1].end : 0, last_end);
  // Keeps the unsigned subtraction below from wrapping around.
  if (from > spans[i].start) return std::nullopt;
  // Trailing space is trimmed, so an "@" set apart from the word by a space is still a cue.
  const std::string_view between = text::trim_end(text.substr(from, spans[i].start - from));
  if (between.ends_with('@')) return from + between.size() - 1;
  return std::nullopt;
}

// Points into the candidate list, which must stay alive and unchanged while the match is in use.
struct FileMatch {
  const FileCandidate* file;
  WordMatch match;
};

// A whole file name spoken from word i: its dot voiced (a dot word, or a dot between the words)
// unless the name has no dot past its leading ones; a name that starts with a dot needs one before it.
std::optional<FileMatch> full_name_at(std::string_view text, const std::vector<WordSpan>& spans, std::size_t i,
                                      const std::vector<FileCandidate>& candidates) {
  for (const FileCandidate& c : candidates) {
    auto m = match_words(text, spans, i, c.full, true, file_name_gap);
    if (!m) continue;
    // Without this test plain words would turn into files: with main.go listed, "main go" stays as
    // spoken, while "main dot go" and "main.go" match.
    bool voiced = false;
    for (std::size_t k = i; k < m->end && !voiced; ++k) voiced = is_dot_word(spans[k].text);
    for (std::size_t k = i + 1; k < m->end && !voiced; ++k) {
      voiced = text.substr(spans[k - 1].end, spans[k].start - spans[k - 1].end).find('.') != std::string_view::npos;
    }
    // is_file_name_like lets through only names with a letter at the start or after one dot, so
    // the search for a character other than a dot succeeds.
    const std::string_view bare = std::string_view(c.name).substr(c.name.find_first_not_of('.'));
    if (bare.find('.') == std::string_view::npos) voiced = true;
    if (!voiced) continue;
    if (c.name.starts_with('.')) {
      const bool dot_before =
          text.substr(0, spans[i].start).ends_with('.') || (i > 0 && is_dot_word(spans[i - 1].text));
      if (!dot_before) continue;
    }
    return FileMatch{&c, *m};
  }
  return std::nullopt;
}

// After a cue, a file named without its extension: the first (longest) name whose base matches,
// unless a later one of another name matches too.
std::optional<FileMatch> base_name_at(std::string_view text, const std::vector<WordSpan>& spans, std::size_t i,
                                      const std::vector<FileCandidate>& candidates) {
  for (std::size_t k = 0; k < candidates.size(); ++k) {
    const FileCandidate& c = candidates[k];
    if (c.base.empty()) continue;
    auto m = match_words(text, spans, i, c.base, false, identifier_gap);
    if (!m) continue;
    bool ambiguous = false;
    // With index.ts and index.css listed, "at index" could mean either, so the words are left as
    // spoken. A later name counts as a rival even when it matches fewer words.
    for (std::size_t later = k + 1; later < candidates.size() && !ambiguous; ++later) {
      const FileCandidate& o = candidates[later];
      ambiguous = o.name != c.name && !o.base.empty() && match_words(text, spans, i, o.base, false, identifier_gap);
    }
    if (ambiguous) return std::nullopt;
    return FileMatch{&c, *m};
  }
  return std::nullopt;
}

}  // namespace

// Walks the words once, tries a file at each and copies the text between matches unchanged.
PassResult file_pass(std::string_view text, const EditorContext& context, FileMode mode) {
  PassResult out;
  if (mode == FileMode::Off) {
    out.text = std::string(text);
    return out;
  }
  const bool tag = mode == FileMode::Tag || mode == FileMode::TagRecorded;
  const std::vector<FileCandidate> candidates = file_candidates(context);
  const auto spans = word_spans(text);
  std::size_t last_end = 0;  // byte end of the last replacement
  std::size_t i = 0;
  while (i < spans.size()) {
    const std::optional<std::size_t> cue = cue_before(text, spans, i, last_end);
    // A whole name is tried at each word, cue or not; a name without its extension is too close to
    // prose and needs a cue.
    std::optional<FileMatch> found = full_name_at(text, spans, i, candidates);
    if (!found && cue) found = base_name_at(text, spans, i, candidates);
    if (!found) {
      ++i;
      continue;
    }
    const FileCandidate& won = *found->file;
    // A tag replaces its cue, a plain name leaves it: "open at user service dot ts" becomes "open
    // @userService.ts" in the tag modes and "open at userService.ts" in Name mode.
    std::size_t from = tag && cue ? *cue : spans[i].start;
    // The name brings its own leading dot, so a dot word spoken before it is replaced along with
    // it.
    if (won.name.starts_with('.') && i > 0 && is_dot_word(spans[i - 1].text)) from = std::min(from, spans[i - 1].start);
    // The start must not fall before text already written, or the substr length below would wrap
    // around.
    from = std::max(from, last_end);
    out.text.append(text.substr(last_end, from - last_end));
    if (tag) {
      if (ends_alnum(out.text)) out.text.push_back(' ');
      out.text += "@" + won.name;
      if (mode == FileMode::TagRecorded &&
          std::find(out.tagged.begin(), out.tagged.end(), won.name) == out.tagged.end()) {
        out.tagged.push_back(won.name);
      }
    } else {
      out.text += won.name;
    }
    last_end = spans[found->match.end - 1].end;
    // Matching resumes after the words just used, so no word serves two replacements.
    i = found->match.end;
  }
  out.text.append(text.substr(last_end));
  return out;
}

std::string identifier_pass(std::string_view text, const EditorContext* context, const settings::Dictionary& dictionary) {
  struct Candidate {
    std::string written;
    std::vector<std::string> pieces;
    std::size_t length;
  };
  std::vector<Candidate> candidates;
  // Keeps only names that are unlikely to be hit by ordinary speech: at least two pieces, one of
  // them longer than two bytes, and no stop word.
  auto consider = [&](std::string written) {
    auto pieces = split_identifier(written);
    if (pieces.size() < 2) return;
    if (std::none_of(pieces.begin(), pieces.end(), [](const std::string& p) { return p.size() > 2; })) return;
    if (std::any_of(pieces.begin(), pieces.end(), [](const std::string& p) { return one_of(p, kStopWords); })) return;
    const std::size_t length = joined(pieces).size();
    candidates.push_back({std::move(written), std::move(pieces), length});
  };
  if (dictionary.enabled) {
    for (const auto& term : dictionary.terms) {
      if (auto id = single_identifier(term.term)) consider(std::move(*id));
    }
  }
  if (context) {
    for (const auto& name : context->names) consider(name);
  }
  // Longer spellings are tried first. Dictionary terms were added before the editor's names and
  // the sort is stable, so at equal length the dictionary's form wins, as with user_name over
  // userName.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.length > b.length; });

  const auto spans = word_spans(text);
  std::string out;
  std::size_t last_end = 0;
  std::size_t i = 0;
  while (i < spans.size()) {
    const Candidate* won = nullptr;
    std::optional<WordMatch> match;
    for (const Candidate& c : candidates) {
      auto m = match_words(text, spans, i, c.pieces, false, identifier_gap);
      // A single word is left alone even when it spells the whole identifier: "username" stays,
      // "user name" becomes userName.
      if (m && m->words >= 2) {
        won = &c;
        match = m;
        break;
      }
    }
    if (!won) {
      ++i;
      continue;
    }
    out.append(text.substr(last_end, spans[i].start - last_end));
    out += won->written;
    last_end = spans[match->end - 1].end;
    i = match->end;
  }
  out.append(text.substr(last_end));
  return out;
}

PassResult spoken_code_passes(std::string_view text, AppSurface surface, std::optional<std::string_view> app_bundle_id,
                              const EditorContext* context, const settings::Injection& injection,
                              const settings::Dictionary& dictionary) {
  if (surface != AppSurface::Code) return {std::string(text), {}};
  // A context of another application is dropped rather than ending the work, so the identifier
  // pass can still use the dictionary.
  if (context && (!app_bundle_id || context->bundle_id != *app_bundle_id)) context = nullptr;
  PassResult result = context ? file_pass(text, *context, file_mode(context, injection)) : PassResult{std::string(text), {}};
  if (injection.ide_variables) result.text = identifier_pass(result.text, context, dictionary);
  return result;
}

CodeEditorStep code_editor_step(std::string_view text, AppSurface surface, std::optional<std::string_view> app_bundle_id,
                                const EditorContext* context, const settings::Injection& injection,
                                const settings::Dictionary& dictionary) {
  CodeEditorStep out;
  // Stricter than spoken_code_passes, which goes on with the dictionary alone: without a context
  // of this very application all three fields stay empty.
  if (surface != AppSurface::Code || !context || !app_bundle_id || context->bundle_id != *app_bundle_id) return out;
  PassResult passes = spoken_code_passes(text, surface, app_bundle_id, context, injection, dictionary);
  if (passes.text != text) out.rewritten = std::move(passes.text);
  out.tagged = std::move(passes.tagged);
  if (injection.ide_variables && dictionary.enabled) {
    for (const auto& term : dictionary.terms) {
      // Applies the tests of identifier_pass to the whole term, so "user service" with its space
      // qualifies here although single_identifier refuses it there.
      const auto words = split_identifier(term.term);
      if (words.size() < 2) continue;
      if (std::none_of(words.begin(), words.end(), [](const std::string& w) { return w.size() > 2; })) continue;
      if (std::any_of(words.begin(), words.end(), [](const std::string& w) { return one_of(w, kStopWords); })) continue;
      out.identifiers.push_back(term.term);
    }
  }
  return out;
}

}  // namespace vorbellix::context::ide

namespace vorbellix::context {

std::string_view focus_name(EditorFocus focus) {
  switch (focus) {
    case EditorFocus::Chat: return "Chat";
    case EditorFocus::Editor: return "Editor";
    case EditorFocus::Terminal: return "Terminal";
    case EditorFocus::Other: return "Other";
  }
  // Reached only by a value outside the enumerators.
  return "Other";
}

}  // namespace vorbellix::context
