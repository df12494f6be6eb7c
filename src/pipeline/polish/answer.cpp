#include "pipeline/internal/polish/answer.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "core/log.hpp"
#include "dictionary/formatting/lists.hpp"
#include "dictionary/matching.hpp"
#include "dictionary/replacements.hpp"
#include "pipeline/internal/guard/guard.hpp"
#include "pipeline/shape.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::pipeline::polish {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::pipeline::polish";
constexpr std::array<std::string_view, 4> kCleanupIds{"clean", "casual", "technical", "professional_email"};
constexpr std::size_t kHeadingMaxChars = 60;
constexpr std::size_t kEndingMaxWords = 4;
constexpr std::size_t kGreetingMaxWords = 4;

// Length of the longest common subsequence of two word lists, two rows at a time.
std::size_t common_words(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::size_t> prev(b.size() + 1, 0);
  std::vector<std::size_t> row(b.size() + 1, 0);
  for (const std::string& wa : a) {
    for (std::size_t j = 0; j < b.size(); ++j) row[j + 1] = wa == b[j] ? prev[j] + 1 : std::max(prev[j + 1], row[j]);
    std::swap(prev, row);
  }
  return prev[b.size()];
}

bool ends_with_colon(std::string_view line) { return line.ends_with(":") || line.ends_with("\uFF1A"); }

}  // namespace

bool is_cleanup_id(std::string_view id) { return std::find(kCleanupIds.begin(), kCleanupIds.end(), id) != kCleanupIds.end(); }

bool in_cleanup_family(const settings::Transform& transform) { return transform.builtin && is_cleanup_id(transform.id); }

std::string drop_added_heading(std::string_view answer, std::string_view input) {
  const std::string_view text = text::trim_start(answer);
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return std::string(answer);
  const std::string_view line = text::trim(text.substr(0, lf));
  const std::string_view rest = text.substr(lf + 1);
  if (!ends_with_colon(line) || text::char_count(line) > kHeadingMaxChars || text::is_blank(rest))
    return std::string(answer);
  const std::vector<std::string> words = text::word_list(line);
  const bool spoken = !words.empty() && 2 * common_words(words, text::word_list(input)) >= words.size();
  if (spoken) return std::string(answer);
  core::log::info(kTarget, "dropped a heading the model added: {}", line);
  return std::string(text::trim_start(rest));
}

std::string drop_added_ending(std::string_view answer, std::string_view input) {
  const std::string_view text = text::trim_end(answer);
  const std::size_t blank = text.rfind("\n\n");
  if (blank == std::string_view::npos) return std::string(answer);
  const std::string_view before = text.substr(0, blank);
  const std::string_view last = text.substr(blank + 2);
  const std::vector<std::string> words = text::word_list(last);
  if (words.empty() || words.size() > kEndingMaxWords || text::is_blank(before)) return std::string(answer);
  const std::string_view lead = text::trim_start(last);
  if (lead.starts_with("-") || lead.starts_with("\u2022")) return std::string(answer);
  const std::vector<std::string> spoken = text::word_list(input);
  for (const std::string& w : words)
    if (std::find(spoken.begin(), spoken.end(), w) != spoken.end()) return std::string(answer);
  core::log::info(kTarget, "dropped an ending the model added: {}", text::trim(last));
  return std::string(text::trim_end(before));
}

std::string capital_after_greeting(std::string_view answer) {
  const std::size_t blank = answer.find("\n\n");
  if (blank == std::string_view::npos || blank + 2 >= answer.size()) return std::string(answer);
  const std::string_view greeting = text::trim_end(answer.substr(0, blank));
  if (!greeting.ends_with(",") || greeting.find('\n') != std::string_view::npos ||
      text::word_list(greeting).size() > kGreetingMaxWords)
    return std::string(answer);
  const text::Utf8Char first = text::decode_at(answer, blank + 2);
  if (!text::is_lowercase(first.cp)) return std::string(answer);
  std::string out(answer.substr(0, blank + 2));
  text::push_uppercase(out, first.cp, text::has_turkic_letter(answer));
  out.append(answer.substr(blank + 2 + first.len));
  return out;
}

std::optional<std::string> post_process(std::string_view answer, std::string_view input, std::string_view seen,
                                        const settings::Transform& transform, const settings::Settings& settings,
                                        std::span<const std::string> domain_terms) {
  const bool family = in_cleanup_family(transform);
  const bool cleanup_id = is_cleanup_id(transform.id);
  std::string text = drop_added_heading(answer, input);
  if (family) {
    text = drop_added_ending(text, input);
    text = capital_after_greeting(text);
  }
  if (cleanup_id && settings.general.smart_formatting) text = dictionary::formatting::join_spoken_lists(text, std::nullopt);
  if (cleanup_id && settings.dictionary.enabled) {
    const dictionary::Dictionary dictionary = shape::to_dictionary(settings.dictionary);
    text = dictionary::apply_replacements(dictionary::replacement_list(dictionary), text).text;
    text = dictionary::respell_terms(text, dictionary::replace_in_model_output(dictionary.terms, input));
  }
  // The words after a cut were never sent, so they follow the judged answer as spoken.
  const std::string_view tail = input.substr(std::min(seen.size(), input.size()));
  const guard::GuardOutcome judged = guard::check_cleanup_of_cut(seen, tail, text, transform, domain_terms);
  const auto* accepted = std::get_if<guard::Accept>(&judged);
  if (!accepted || text::is_blank(accepted->text)) return std::nullopt;
  return accepted->text;
}

}  // namespace vorbellix::pipeline::polish
