/*
 * Finds dictionary terms in a decoded line by their normalised words and cuts them out by position
 * in the original words, which is why both lists from echo_words are kept. Control passes from
 * strip_prompt_echo through find_terms and suspect_of_echo, so the costly second decode runs for
 * suspicious texts alone. If that decode fails or confirms the terms, the stripped first text is
 * returned as it stands.
 */
#include "meeting/live/transcribe_echo.hpp"

#include <algorithm>
#include <vector>

#include "core/log.hpp"
#include "dictionary/echo.hpp"
#include "dictionary/learn/align.hpp"
#include "dictionary/similarity.hpp"

namespace vorbellix::meeting::live {

namespace {

constexpr std::string_view kEchoLog = "vorbellix_lib::meeting::transcribe";
// A term counts as heard when some run of up to this many words of the second decode spells it.
constexpr std::size_t kHeardWindow = 3;
// text_similarity is read as a distance: a lower value is a closer match, and exactly 0.5 still
// counts as heard.
constexpr double kHeardDistance = 0.5;

std::vector<std::string> echo_normals_of(const dictionary::echo::EchoWords& words) {
  std::vector<std::string> out;
  out.reserve(words.keyed.size());
  for (const auto& k : words.keyed) out.push_back(k.normal);
  return out;
}

// Both sides are joined without spaces, so a term matches even when the decodes split it
// differently. For heard words a, b, c, d the runs from a are a, ab, abc; from d just d.
bool term_heard_in(const std::string& joined, const std::vector<std::string>& heard) {
  for (std::size_t v = 0; v < heard.size(); ++v) {
    std::string window;
    for (std::size_t l = 1; l <= std::min(kHeardWindow, heard.size() - v); ++l) {
      window += heard[v + l - 1];
      if (dictionary::text_similarity(joined, window) <= kHeardDistance) return true;
    }
  }
  return false;
}

}  // namespace

bool suspect_of_echo(std::size_t words, std::size_t term_words) {
  // Of ten words, five term words are enough (10 >= 10) and four are not (8 < 10).
  return term_words > 0 && (2 * term_words >= words || words < 5);
}

std::string drop_dictionary_echo(std::string_view text, stt::SttEngine& engine, const stt::AudioClip& clip,
                                 const stt::TranscribeOptions& options) {
  std::string first = dictionary::echo::strip_prompt_echo(text, options.vocabulary);
  if (!engine.capabilities().accepts_vocabulary) return first;

  const dictionary::echo::EchoWords first_words = dictionary::echo::echo_words(first);
  const std::vector<std::string> first_normals = echo_normals_of(first_words);
  const std::vector<dictionary::echo::TermMatch> matches =
      dictionary::echo::find_terms(first_normals, options.vocabulary);
  std::size_t term_words = 0;
  for (const auto& m : matches) term_words += m.length;
  if (!suspect_of_echo(first_normals.size(), term_words)) return first;

  stt::TranscribeOptions plain = options;
  plain.vocabulary.clear();
  auto second = engine.transcribe(clip, plain);
  if (!second) {
    core::log::warn(kEchoLog, "meeting line: decode without the dictionary failed ({})", second.error().message());
    return first;
  }

  const std::vector<std::string> heard = echo_normals_of(dictionary::echo::echo_words(second->text));
  std::string result;
  // When the second decode holds no comparable words, the result stays empty and the whole line is
  // dropped.
  if (!heard.empty()) {
    std::vector<bool> dropped(first_words.words.size(), false);
    bool any = false;
    for (const auto& m : matches) {
      std::string joined;
      for (std::size_t k = m.start; k < m.start + m.length; ++k) joined += first_normals[k];
      if (term_heard_in(joined, heard)) continue;
      const std::size_t from = first_words.keyed[m.start].position;
      // The range includes both ends, so words without a key that stand inside a term go with it.
      const std::size_t to = first_words.keyed[m.start + m.length - 1].position;
      std::fill(dropped.begin() + static_cast<std::ptrdiff_t>(from), dropped.begin() + static_cast<std::ptrdiff_t>(to) + 1,
                true);
      any = true;
    }
    if (!any) return first;
    for (std::size_t i = 0; i < first_words.words.size(); ++i) {
      if (dropped[i]) continue;
      if (!result.empty()) result.push_back(' ');
      result.append(first_words.words[i]);
    }
  }
  if (result != first) {
    const std::size_t before = dictionary::learn::split_words(first).size();
    const std::size_t after = dictionary::learn::split_words(result).size();
    core::log::info(kEchoLog, "meeting line: {} of {} words were the dictionary's, not heard", before - after, before);
  }
  return result;
}

}  // namespace vorbellix::meeting::live
