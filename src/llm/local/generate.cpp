#include "llm/local/generate.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/try.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"

namespace vorbellix::llm::local {

namespace {

constexpr std::string_view kTarget = "vorbellix_lib::llm::local";
constexpr float kGreedyBelow = 1.1920929e-7f;  // 2^-23

using Clock = std::chrono::steady_clock;

LlmError provider_error(std::string text) { return LlmError::provider(std::move(text)); }

// Runs of `key.size()` tokens of `history` that equal its last ones, as candidate proposals.
std::vector<Token> lookup(std::span<const Token> h, std::size_t width, std::size_t prompt_tokens, std::size_t user_end,
                          std::uint32_t limit) {
  const std::size_t k = h.size();
  const auto key = h.subspan(k - width);
  auto matches = [&](std::size_t s) { return std::equal(key.begin(), key.end(), h.begin() + static_cast<std::ptrdiff_t>(s)); };
  auto take = [&](std::size_t from, std::size_t end) {
    const std::size_t stop = std::min(end, from + limit);
    return std::vector<Token>(h.begin() + static_cast<std::ptrdiff_t>(from), h.begin() + static_cast<std::ptrdiff_t>(stop));
  };
  // Generated part: runs starting at or after the prompt, the one ending just before the key first.
  if (k >= width + 1 + prompt_tokens) {
    for (std::size_t s = k - width - 1;; --s) {
      if (matches(s)) return take(s + width, k);
      if (s == prompt_tokens) break;
    }
  }
  // Prompt: runs that end before the user text does, the latest first.
  if (user_end >= width + 1) {
    const std::size_t top = std::min(user_end - 1, k - 1);
    if (top >= width) {
      for (std::size_t s = top - width;; --s) {
        if (matches(s)) return take(s + width, user_end);
        if (s == 0) break;
      }
    }
  }
  return {};
}

}  // namespace

std::uint32_t context_ceiling(const TextModel& model) {
  const int train = model.n_ctx_train();
  return static_cast<std::uint32_t>(
      std::clamp<long long>(train, static_cast<long long>(kSmallContext), static_cast<long long>(kLargestContext)));
}

TokenCounts count_tokens(const TextModel& model, std::span<const std::string> texts) {
  TokenCounts out;
  out.ceiling = context_ceiling(model);
  for (const std::string& text : texts) {
    auto tokens = model.tokenize(text, false, true);
    out.counts.push_back(tokens ? tokens->size() : 0);
  }
  return out;
}

core::Result<std::string> render_prompt(const TextModel& model, std::string_view system, std::string_view user) {
  const auto tmpl = model.chat_template();
  if (!tmpl) return core::fail("the model carries no chat template: the file holds none");
  const std::vector<ChatTurn> turns = {{"system", std::string(system)}, {"user", std::string(user)}};
  auto rendered = model.apply_chat_template(*tmpl, turns, true);
  if (rendered && text::is_valid_utf8(*rendered)) return *rendered;
  if (tmpl->find("<|turn>") != std::string::npos && tmpl->find("<turn|>") != std::string::npos) {
    return fmt::format("<|turn>system\n{}<turn|>\n<|turn>user\n{}<turn|>\n<|turn>model\n", system, user);
  }
  return core::fail("the chat template would not render: " +
                    (rendered ? std::string("it gave text that is not UTF-8") : rendered.error().text));
}

AnswerLimit answer_limit(bool bounded, std::uint32_t user_tokens, std::uint32_t max_tokens) {
  if (!bounded) return {max_tokens, false, 0};
  const float scaled = std::ceil(1.3f * static_cast<float>(user_tokens));
  const auto cap = static_cast<std::uint32_t>(std::min(scaled, 4294967295.0f)) + 48u;
  return {std::min(cap, max_tokens), cap < max_tokens, cap};
}

ContextPlan plan_context(std::uint32_t maximum, std::uint32_t prompt_tokens, std::uint32_t draft, std::uint32_t ceiling) {
  const std::uint64_t fixed = std::uint64_t{prompt_tokens} + draft + 1;
  const std::uint64_t need = std::uint64_t{maximum} + fixed;
  std::uint64_t size = kSmallContext;
  if (need > kSmallContext) size = std::min<std::uint64_t>(ceiling, (need + kContextStep - 1) / kContextStep * kContextStep);
  const std::uint64_t room = size > fixed ? size - fixed : 0;
  return {static_cast<std::uint32_t>(size), static_cast<std::uint32_t>(room)};
}

std::uint32_t draft_limit(std::optional<std::string_view> value) {
  if (!value) return kDefaultDraft;
  std::string_view v = *value;
  if (v.starts_with('+')) v.remove_prefix(1);
  if (v.empty() || v.front() == '-' || v.front() == '+') return kDefaultDraft;
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return kDefaultDraft;
  return n;
}

std::vector<Token> propose_draft(std::span<const Token> history, std::size_t prompt_tokens, std::size_t user_end,
                                 std::uint32_t limit) {
  if (limit == 0) return {};
  const std::size_t k = history.size();
  if (k >= 4) {
    if (auto d = lookup(history, 3, prompt_tokens, user_end, limit); !d.empty()) return d;
  }
  if (k >= 3) return lookup(history, 2, prompt_tokens, user_end, limit);
  return {};
}

Token best_token(std::span<const float> scores) {
  // Two passes over four-wide vectors with four running maxima each (the highest score, then its
  // first place): over a 32,000-entry vocabulary a few microseconds, where std::max_element's
  // dependent scalar comparisons take about a hundred, a fifth of a small model's answer.
  using Four = float __attribute__((vector_size(16)));
  using FourMasks = std::int32_t __attribute__((vector_size(16)));
  const float* s = scores.data();
  const std::size_t n = scores.size();
  auto load = [s](std::size_t at) {
    Four v;
    std::memcpy(&v, s + at, sizeof v);
    return v;
  };
  constexpr float kNone = -std::numeric_limits<float>::infinity();
  Four m0 = {kNone, kNone, kNone, kNone};
  Four m1 = m0;
  Four m2 = m0;
  Four m3 = m0;
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const Four a = load(i), b = load(i + 4), c = load(i + 8), d = load(i + 12);
    m0 = a > m0 ? a : m0;
    m1 = b > m1 ? b : m1;
    m2 = c > m2 ? c : m2;
    m3 = d > m3 ? d : m3;
  }
  m0 = m1 > m0 ? m1 : m0;
  m2 = m3 > m2 ? m3 : m2;
  m0 = m2 > m0 ? m2 : m0;
  float top = kNone;
  for (int l = 0; l < 4; ++l) top = m0[l] > top ? m0[l] : top;
  for (std::size_t j = i; j < n; ++j) top = s[j] > top ? s[j] : top;

  const Four wanted = {top, top, top, top};
  for (i = 0; i + 16 <= n; i += 16) {
    const FourMasks hit = (load(i) == wanted) | (load(i + 4) == wanted) | (load(i + 8) == wanted) | (load(i + 12) == wanted);
    std::uint64_t halves[2];
    std::memcpy(halves, &hit, sizeof halves);
    if ((halves[0] | halves[1]) != 0) break;
  }
  for (; i < n; ++i) {
    if (s[i] == top) return static_cast<Token>(i);
  }
  return 0;
}

namespace {

std::optional<std::string_view> env(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string_view(v);
}

// The prompt's token count up to byte `end` of its text (special tokens added), 0 on failure.
std::size_t tokens_before(const TextModel& model, std::string_view prompt, std::size_t end) {
  auto tokens = model.tokenize(prompt.substr(0, end), true, true);
  return tokens ? tokens->size() : 0;
}

// One generation, in the order go() takes its steps; each step leaves what the next reads in the
// members below.
class Run {
 public:
  Run(TextModel& model, ContextSlots& slots, const GenerateJob& job, const PieceFn& pieces)
      : model_(model), slots_(slots), job_(job), pieces_(pieces), start_(Clock::now()) {}

  LlmResult<std::string> go(RunStats& stats);

 private:
  LlmResult<void> tokenise_prompt(RunStats& stats);
  LlmResult<void> plan_answer(RunStats& stats);
  LlmResult<void> take_context();
  void keep_cached_prefix();
  LlmResult<void> read_prompt(RunStats& stats);
  void prepare_sampling();
  LlmResult<void> produce(RunStats& stats);
  // One decode of the token chosen last and its draft; the draft's run of accepted tokens is kept.
  LlmResult<Token> step(Token t, RunStats& stats);
  void accept(Token t, RunStats& stats) {
    append_text(t);
    stats.tokens.push_back(t);
    ++produced_;
    stats.produced = produced_;
  }

  // Chooses from batch entry `index` of the last decode and records the choice once.
  core::Result<Token> choose(TextContext& context, std::int32_t index) {
    if (!sampler_) return best_token(context.logits(index));
    return sampler_->sample(context, index);
  }
  std::string text_of(std::span<const Token> tokens) const {
    std::string bytes;
    for (Token t : tokens) bytes += model_.token_bytes(t);
    return text::lossy_utf8(bytes);
  }
  void append_text(Token t) {
    const std::string bytes = model_.token_bytes(t);
    if (bytes.empty()) {
      core::log::debug(kTarget, "a token would not decode: token {} has no bytes", t);
      return;
    }
    answer_ += decoder_.feed(bytes);
  }

  TextModel& model_;
  ContextSlots& slots_;
  const GenerateJob& job_;
  const PieceFn& pieces_;
  Clock::time_point start_;
  std::unique_ptr<TextSampler> sampler_;
  text::Utf8StreamDecoder decoder_;
  std::string answer_;

  std::string prompt_;
  std::vector<Token> prompt_tokens_;
  std::uint32_t user_tokens_ = 0;
  AnswerLimit limit_{};
  std::uint32_t draft_max_ = 0;
  std::uint32_t context_size_ = 0;
  TextContext* context_ = nullptr;
  std::vector<Token>* cached_ = nullptr;  // the context slot's tokens, as its memory holds them
  std::size_t keep_ = 0;                  // prompt tokens the slot already held
  std::size_t fed_ = 0;
  std::int32_t last_index_ = 0;
  Clock::duration deadline_{};
  bool drafting_ = false;
  std::size_t user_end_ = 0;  // where the user text ends in the prompt's tokens, for the drafts
  std::vector<Token> history_;
  std::uint32_t produced_ = 0;
  std::size_t sent_ = 0;  // the answer's bytes handed to `pieces_`
};

LlmResult<void> Run::tokenise_prompt(RunStats& stats) {
  auto prompt = render_prompt(model_, job_.system, job_.user);
  if (!prompt) return std::unexpected(provider_error(prompt.error().text));
  prompt_ = std::move(*prompt);
  auto tokenised = model_.tokenize(prompt_, true, true);
  if (!tokenised) return std::unexpected(provider_error("the prompt could not be tokenised: " + tokenised.error().text));
  if (tokenised->empty()) return std::unexpected(provider_error("the prompt could not be tokenised: it gave no tokens"));
  prompt_tokens_ = std::move(*tokenised);
  stats.prompt_tokens = static_cast<std::uint32_t>(prompt_tokens_.size());
  return {};
}

LlmResult<void> Run::plan_answer(RunStats& stats) {
  const auto P = static_cast<std::uint32_t>(prompt_tokens_.size());
  if (job_.bounded) {
    auto u = model_.tokenize(job_.user, false, true);
    user_tokens_ = u ? static_cast<std::uint32_t>(u->size()) : 0;
  }
  limit_ = answer_limit(job_.bounded, user_tokens_, job_.max_tokens);
  draft_max_ = draft_limit(env("VX_MAX_DRAFT"));

  const std::uint32_t ceiling = context_ceiling(model_);
  const ContextPlan plan = plan_context(limit_.maximum, P, draft_max_, ceiling);
  if (plan.room < kLeastRoom) {
    return std::unexpected(provider_error(fmt::format("the prompt is {} tokens, too long for this model's {}", P, ceiling)));
  }
  limit_.maximum = std::min(plan.room, limit_.maximum);
  // A maximum that the context's room lowered below the cap is the room's limit, not the input's.
  limit_.limited_by_input = limit_.limited_by_input && limit_.maximum == limit_.cap;
  context_size_ = plan.size;
  stats.context_size = plan.size;
  return {};
}

LlmResult<void> Run::take_context() {
  std::optional<ContextSlot>& slot = context_size_ == kSmallContext ? slots_.small : slots_.large;
  if (!slot) {
    auto context = model_.open_context(context_size_, kBatch);
    if (!context) return std::unexpected(provider_error("could not open a context: " + context.error().text));
    slot = ContextSlot{std::move(*context), {}};
  }
  context_ = slot->context.get();
  cached_ = &slot->cached_tokens;
  return {};
}

void Run::keep_cached_prefix() {
  std::vector<Token>& cached = *cached_;
  const auto common = static_cast<std::size_t>(
      std::mismatch(cached.begin(), cached.end(), prompt_tokens_.begin(), prompt_tokens_.end()).first - cached.begin());
  keep_ = std::min<std::size_t>(common, prompt_tokens_.size() - 1);
  if (!context_->remove_from(static_cast<std::int32_t>(keep_))) {
    context_->clear_memory();
    keep_ = 0;
  }
  cached.resize(keep_);
}

LlmResult<void> Run::read_prompt(RunStats& stats) {
  const std::size_t P = prompt_tokens_.size();
  std::size_t share = 0;
  if (job_.bounded) {
    if (const auto at = prompt_.find(job_.user); at != std::string::npos) {
      const std::size_t before = tokens_before(model_, prompt_, at);
      share = before > keep_ ? before - keep_ : 0;
    }
  }

  const auto read_start = Clock::now();
  fed_ = P - keep_;
  for (std::size_t pos = keep_; pos < P;) {
    const std::size_t take = std::min<std::size_t>(kBatch, P - pos);
    if (take > context_->batch_capacity()) {
      return std::unexpected(provider_error(fmt::format("the prompt would not fit a batch: {} tokens for {}", take,
                                                        context_->batch_capacity())));
    }
    const bool final_chunk = pos + take == P;
    const auto chunk = std::span<const Token>(prompt_tokens_).subspan(pos, take);
    if (auto read = context_->decode(chunk, static_cast<std::int32_t>(pos), final_chunk ? take - 1 : take); !read) {
      return std::unexpected(provider_error("the prompt could not be read: " + read.error().text));
    }
    ++stats.decodes;
    cached_->insert(cached_->end(), chunk.begin(), chunk.end());
    last_index_ = static_cast<std::int32_t>(take - 1);
    pos += take;
  }
  stats.fed = static_cast<std::uint32_t>(fed_);
  const auto reading = Clock::now() - read_start;
  // The part of the reading spent before the user text is not the caller's time.
  const auto excused = reading * static_cast<long long>(std::min(fed_, share)) / static_cast<long long>(fed_);
  deadline_ = std::chrono::milliseconds(job_.timeout_ms) + excused;
  return {};
}

void Run::prepare_sampling() {
  const float temperature = job_.bounded ? 0.0f : job_.temperature;
  if (temperature > kGreedyBelow) {
    ChainParams chain;
    chain.temperature = temperature;
    sampler_ = model_.sampling_chain(chain);
  }

  drafting_ = !env("VX_NO_LOOKUP").has_value() && draft_max_ > 0;
  // Where the user text ends, for the drafts' lookups in the prompt: it costs a second tokenising of
  // the prompt, so only when there will be drafts.
  const std::string_view trimmed = text::trim(job_.user);
  if (drafting_ && !trimmed.empty()) {
    if (const auto at = prompt_.find(trimmed); at != std::string::npos) {
      user_end_ = tokens_before(model_, prompt_, at + trimmed.size());
    }
  }
  history_ = prompt_tokens_;
}

LlmResult<Token> Run::step(Token t, RunStats& stats) {
  TextContext& context = *context_;
  const std::size_t n = cached_->size();
  history_.push_back(t);
  std::vector<Token> draft;
  if (drafting_) draft = propose_draft(history_, prompt_tokens_.size(), user_end_, draft_max_);
  stats.drafts_proposed += static_cast<std::uint32_t>(draft.size());

  std::vector<Token> batch;
  batch.reserve(draft.size() + 1);
  batch.push_back(t);
  batch.insert(batch.end(), draft.begin(), draft.end());
  if (batch.size() > context.batch_capacity()) {
    return std::unexpected(provider_error(
        fmt::format("generation ran out of batch: {} tokens for {}", batch.size(), context.batch_capacity())));
  }
  if (auto decoded = context.decode(batch, static_cast<std::int32_t>(n), 0); !decoded) {
    return std::unexpected(provider_error("generation failed: " + decoded.error().text));
  }
  ++stats.decodes;
  cached_->push_back(t);

  std::size_t kept = 0;
  Token next = 0;
  for (std::size_t j = 0;; ++j) {
    auto v = choose(context, static_cast<std::int32_t>(j));
    if (!v) return std::unexpected(provider_error("generation failed: " + v.error().text));
    next = *v;
    if (j == draft.size() || next != draft[j] || model_.is_end_of_generation(next) || produced_ + 1 >= limit_.maximum) break;
    cached_->push_back(next);
    history_.push_back(next);
    accept(next, stats);
    ++kept;
  }
  stats.drafts_accepted += static_cast<std::uint32_t>(kept);

  if (pieces_ && answer_.size() > sent_) {
    pieces_(answer_.substr(sent_));
    sent_ = answer_.size();
  }
  if (!draft.empty()) {
    core::log::debug(kTarget, "draft {} → kept {}, then {}", text_of(draft), kept, text_of(std::span<const Token>(&next, 1)));
  }
  if (kept < draft.size() && !context.remove_from(static_cast<std::int32_t>(n + kept + 1))) {
    return std::unexpected(provider_error("the KV cache would not drop a rejected draft"));
  }
  return next;
}

LlmResult<void> Run::produce(RunStats& stats) {
  auto first = choose(*context_, last_index_);
  if (!first) return std::unexpected(provider_error("generation failed: " + first.error().text));
  Token t = *first;
  while (true) {
    if (model_.is_end_of_generation(t)) break;
    accept(t, stats);
    if (produced_ >= limit_.maximum) {
      if (limit_.limited_by_input) {
        core::log::warn(kTarget, "local model ran past {} tokens on a {}-token input", limit_.maximum, user_tokens_);
        return std::unexpected(provider_error("the answer ran past the input's length"));
      }
      break;
    }
    if (Clock::now() - start_ >= deadline_) return std::unexpected(LlmError::timeout(job_.timeout_ms));
    t = VX_TRY(step(t, stats));
  }
  return {};
}

LlmResult<std::string> Run::go(RunStats& stats) {
  VX_TRY(tokenise_prompt(stats));
  VX_TRY(plan_answer(stats));
  VX_TRY(take_context());
  keep_cached_prefix();
  VX_TRY(read_prompt(stats));
  prepare_sampling();
  VX_TRY(produce(stats));

  const auto elapsed = std::chrono::duration<float>(Clock::now() - start_).count();
  const auto ms = core::ms_since(start_, Clock::now());
  core::log::info(kTarget, "local model read {} of {} prompt tokens and produced {} in {} ms ({:.1f} tok/s; drafts {} of {} accepted)",
                  fed_, prompt_tokens_.size(), produced_, ms, static_cast<float>(produced_) / std::max(elapsed, 0.001f),
                  stats.drafts_accepted, stats.drafts_proposed);
  return answer_;
}

}  // namespace

LlmResult<std::string> generate(TextModel& model, ContextSlots& slots, const GenerateJob& job, const PieceFn& pieces,
                                RunStats* stats) {
  RunStats local;
  RunStats& s = stats ? *stats : local;
  s = RunStats{};
  auto result = Run(model, slots, job, pieces).go(s);
  slots.large.reset();
  if (!result) slots.small.reset();
  return result;
}

}  // namespace vorbellix::llm::local
