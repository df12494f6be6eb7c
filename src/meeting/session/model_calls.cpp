/*
 * Sends the notetaker's requests to a language model and prepares text to fit them. local_context
 * decides the unit for the rest: without a local model, count_units counts words and call_budget
 * returns a fixed number; with one, both ask the model thread for token counts. The counts and the
 * budget then go to group_by_budget, which cuts the texts into the groups. Every request to the
 * local thread passes through local_model_call, which loads the model first and waits for the
 * reply.
 */
#include "meeting/session/model_calls.hpp"

#include <chrono>
#include <future>

#include "core/log.hpp"
#include "core/try.hpp"
#include "meeting/session/llm_settings.hpp"
#include "text/case.hpp"
#include "text/chars.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::session {

namespace {

constexpr std::uint64_t kWordGroup = 600;
constexpr std::size_t kRemoteTerms = 50;
constexpr std::size_t kLocalTerms = 30;

bool is_word_char(char32_t c) { return text::is_alphabetic(c) || text::is_numeric(c); }

// Whether `term` occurs in `text` with a non-word character or the edge on each side.
bool occurs_as_word(std::string_view text, std::string_view term) {
  if (term.empty()) return false;
  // Moves on one byte after a rejected hit, so a later whole word is still found: for "cat" in
  // "cats cat" the hit at 0 fails on the "s", and the one at 5 is accepted.
  for (std::size_t at = text.find(term); at != std::string_view::npos; at = text.find(term, at + 1)) {
    const bool left = at == 0 || !is_word_char(text::decode_at(text, text::prev_char_start(text, at)).cp);
    const std::size_t end = at + term.size();
    const bool right = end >= text.size() || !is_word_char(text::decode_at(text, end).cp);
    if (left && right) return true;
  }
  return false;
}

}  // namespace

settings::Settings notes_llm_settings(const settings::Settings& settings, const ModelAccess& access, bool assistant) {
  return notetaker_llm_settings(settings, assistant, access.provider_ready);
}

std::expected<std::string, std::string> call_model(const llm::LlmProvider& provider, const settings::Settings& llm_settings,
                                                   std::string_view system, std::string_view user, std::uint32_t max_tokens) {
  llm::CompletionRequest request;
  request.model = llm_settings.polish.model;
  request.system = std::string(system);
  request.user = std::string(user);
  request.timeout_ms = kCallTimeoutMs;
  request.max_tokens = max_tokens;
  request.temperature = kTemperature;
  request.bounded = false;
  const auto started = std::chrono::steady_clock::now();
  // Returns early with the error's text, so the duration is logged for answered calls only.
  auto answer = VX_TRY_AS(provider.complete(request), core::message_of);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  core::log::info(kSummaryLog, "summary: a call of {} tokens at most took {} ms", max_tokens, elapsed.count());
  return answer;
}

llm::LlmResult<llm::local::TokenCounts> local_model_call(const ModelAccess& access, std::string_view model,
                                                         std::vector<std::string> texts) {
  VX_TRY(access.ensure_local_model(model));
  // The promise is moved into the request and no copy stays here. That matters: if the thread
  // drops the request, the last owner is gone and get() throws broken_promise, whereas a copy kept
  // here would leave this wait without an end.
  auto reply = std::make_shared<std::promise<llm::LlmResult<llm::local::TokenCounts>>>();
  auto answer = reply->get_future();
  if (!access.send_local(llm::local::CountTokensRequest{std::move(texts), std::move(reply)}))
    return std::unexpected(llm::LlmError::provider(std::string(kLocalThreadGone)));
  try {
    return answer.get();
  } catch (const std::future_error&) {
    // The thread dropped the reply slot without answering.
    return std::unexpected(llm::LlmError::provider(std::string(kLocalThreadGone)));
  }
}

std::expected<std::optional<LocalContext>, std::string> local_context(const ModelAccess& access,
                                                                      const settings::Settings& llm_settings) {
  if (llm_settings.polish.provider != kLocalProvider) return std::optional<LocalContext>();
  // Sent with no texts, since only the ceiling in the reply is wanted.
  auto reply = VX_TRY_AS(local_model_call(access, llm_settings.polish.model, {}), core::message_of);
  return std::optional<LocalContext>(LocalContext{llm_settings.polish.model, reply.ceiling});
}

std::expected<std::vector<std::uint64_t>, std::string> count_units(const ModelAccess& access, const std::optional<LocalContext>& local,
                                                                   std::span<const std::string> texts) {
  std::vector<std::uint64_t> counts;
  if (!local) {
    counts.reserve(texts.size());
    for (const std::string& t : texts) counts.push_back(text::count_words(t));
    return counts;
  }
  auto reply = VX_TRY_AS((local_model_call(access, local->model, std::vector<std::string>(texts.begin(), texts.end()))), core::message_of);
  counts = std::move(reply.counts);
  // Keeps one count per text, in step with the input; a text the reply has no count for gets 0.
  counts.resize(texts.size(), 0);
  return counts;
}

std::expected<std::uint64_t, std::string> call_budget(const ModelAccess& access, const std::optional<LocalContext>& local,
                                                      std::string_view prompt, std::optional<std::uint64_t> cap,
                                                      std::uint64_t reserve) {
  // Prompt, cap and reserve matter only for the local model.
  if (!local) return kRemoteBudget;
  const std::string prompt_text(prompt);
  auto counts = VX_TRY(count_units(access, local, std::span<const std::string>(&prompt_text, 1)));
  const std::uint64_t used = counts.at(0) + reserve + kLocalMargin;
  // Unsigned subtraction would wrap, so an overfull context yields 0. With a context of 4096, a
  // prompt of 300 and a reserve of 1000, used is 1428 and 2668 tokens are left; a cap of 2000
  // lowers that to 2000. A prompt of 3500 makes used 4628, and the budget is 0.
  const std::uint64_t left = local->context_length > used ? local->context_length - used : 0;
  return cap ? std::min(*cap, left) : left;
}

std::vector<std::vector<std::string>> group_by_budget(std::span<const std::string> texts, std::span<const std::uint64_t> counts,
                                                      std::uint64_t budget) {
  std::vector<std::vector<std::string>> groups;
  std::uint64_t sum = 0;
  // Texts beyond the shorter of the two lists are left out, so callers must pass one count per
  // text.
  const std::size_t n = std::min(texts.size(), counts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Texts are never split, so one above the budget still goes in whole. With a budget of 600,
    // counts of 200, 300, 700 and 100 give the groups 200+300, 700 and 100. The test for a zero
    // sum keeps a group holding only zero counts open for the next text, whatever its size.
    if (groups.empty() || (sum != 0 && sum + counts[i] > budget)) {
      groups.emplace_back();
      sum = 0;
    }
    groups.back().push_back(texts[i]);
    sum += counts[i];
  }
  return groups;
}

// Measures in words for the local model too, so no request is needed to form these groups.
std::vector<std::vector<std::string>> group_by_words(std::span<const std::string> texts) {
  std::vector<std::uint64_t> counts;
  counts.reserve(texts.size());
  for (const std::string& t : texts) counts.push_back(text::count_words(t));
  return group_by_budget(texts, counts, kWordGroup);
}

std::vector<std::string> content_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // A start equal to the size is valid: after a final line feed it gives an empty line, which is
  // skipped.
  while (start <= text.size()) {
    const std::size_t feed = text.find('\n', start);
    const std::size_t end = feed == std::string_view::npos ? text.size() : feed;
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (!line.empty()) lines.emplace_back(line);
    if (feed == std::string_view::npos) break;
    start = feed + 1;
  }
  return lines;
}

std::vector<std::string> dictionary_terms_in(const settings::Settings& llm_settings, std::string_view text) {
  std::vector<std::string> found;
  if (!llm_settings.dictionary.enabled) return found;
  const std::size_t limit = llm_settings.polish.provider == kLocalProvider ? kLocalTerms : kRemoteTerms;
  const std::string lower = text::lowercase_full_mapping(text);
  std::size_t looked = 0;
  for (const settings::Term& t : llm_settings.dictionary.terms) {
    const std::string_view term = text::trim(t.term);
    if (term.empty()) continue;
    // Counts the non-blank terms examined, not those found: with a limit of 30, the 31st is not
    // looked at even if none before it occurred. Order in the dictionary therefore decides which
    // terms can be found.
    if (looked++ == limit) break;
    // Both sides are lowercased for the comparison, but the term is returned in the dictionary's
    // own spelling.
    if (occurs_as_word(lower, text::lowercase_full_mapping(term))) found.emplace_back(term);
  }
  return found;
}

}  // namespace vorbellix::meeting::session
