// The live translation worker against a scripted model whose every call waits for the test's
// answer: shortcuts, batches and their deadlines, garbled and failed answers, the warm-up, a target
// switch during a call, the cache, and closing with lines still waiting.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core/clock.hpp"
#include "core/timer.hpp"
#include "meeting/translate/translate.hpp"

namespace vorbellix::meeting::testing {
namespace {

namespace tr = translate;
using namespace std::chrono_literals;
constexpr auto kWorkerWait = 20s;

// Every call is held until the test answers it by its number.
class HeldTranslator final : public llm::LlmProvider {
 public:
  std::string_view id() const override { return "scripted"; }
  std::string display_name() const override { return "Scripted"; }
  bool requires_api_key() const override { return false; }
  llm::LlmResult<std::vector<llm::ModelInfo>> list_models() const override { return std::vector<llm::ModelInfo>{}; }
  llm::LlmResult<std::string> complete(const llm::CompletionRequest& r) const override {
    std::unique_lock l(m_);
    const std::size_t mine = requests_.size();
    requests_.push_back(r);
    cv_.notify_all();
    cv_.wait(l, [&] { return answers_.size() > mine && answers_[mine].has_value(); });
    return *answers_[mine];
  }
  // Waits until `n` calls have come; their requests.
  std::vector<llm::CompletionRequest> wait_calls(std::size_t n) const {
    std::unique_lock l(m_);
    EXPECT_TRUE(cv_.wait_for(l, kWorkerWait, [&] { return requests_.size() >= n; })) << "calls: " << requests_.size();
    return requests_;
  }
  void answer(std::size_t call, llm::LlmResult<std::string> a) const {
    std::lock_guard l(m_);
    if (answers_.size() <= call) answers_.resize(call + 1);
    answers_[call] = std::move(a);
    cv_.notify_all();
  }
  // Each line of the call's user text answered as "[x] text", numbered as it came.
  void echo(std::size_t call) const {
    const std::string user = wait_calls(call + 1)[call].user;
    const bool numbered = user.starts_with("1. ") && user.find('\n') != std::string::npos;
    std::string out;
    std::size_t begin = 0;
    int n = 0;
    while (begin <= user.size()) {
      std::size_t end = user.find('\n', begin);
      if (end == std::string::npos) end = user.size();
      std::string line = user.substr(begin, end - begin);
      ++n;
      if (numbered) line = std::to_string(n) + ". [x] " + line.substr(line.find(". ") + 2);
      else line = "[x] " + line;
      if (!out.empty()) out += '\n';
      out += line;
      begin = end + 1;
    }
    answer(call, out);
  }
  void release_all() const {
    std::lock_guard l(m_);
    answers_.resize(std::max(answers_.size(), requests_.size() + 64));
    for (auto& a : answers_)
      if (!a) a = std::string("late");
    cv_.notify_all();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  mutable std::vector<llm::CompletionRequest> requests_;
  mutable std::vector<std::optional<llm::LlmResult<std::string>>> answers_;
};

class RecordingTranslationSink final : public tr::TranslationSink {
 public:
  void update(const tr::TranslationUpdate& u) override { push(updates_, tr::update_json(u).dump()); }
  void state(const tr::TranslationState& s) override { push(states_, tr::state_json(s).dump()); }
  // Waits until `n` line updates have come; all of them.
  std::vector<std::string> wait(std::size_t n) { return wait_for(updates_, n); }
  // Waits until the last state sent is `want`.
  bool wait_state(const std::string& want) {
    std::unique_lock l(m_);
    return cv_.wait_for(l, kWorkerWait, [&] { return !states_.empty() && states_.back() == want; });
  }
  std::size_t size() {
    std::lock_guard l(m_);
    return updates_.size();
  }
  std::vector<std::string> states() {
    std::lock_guard l(m_);
    return states_;
  }

 private:
  void push(std::vector<std::string>& to, std::string e) {
    std::lock_guard l(m_);
    to.push_back(std::move(e));
    cv_.notify_all();
  }
  std::vector<std::string> wait_for(std::vector<std::string>& from, std::size_t n) {
    std::unique_lock l(m_);
    EXPECT_TRUE(cv_.wait_for(l, kWorkerWait, [&] { return from.size() >= n; })) << "events: " << from.size();
    return from;
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> updates_, states_;
};

std::string line_update(std::int64_t start, std::string_view status, std::optional<std::string> text = {},
                std::optional<std::string> language = {}) {
  return fmt::format(R"({{"meeting_id":"m","key":{{"source":"mic","start_ms":{}}},"status":"{}","text":{},"source_language":{}}})", start,
                     status, text ? fmt::format("\"{}\"", *text) : "null", language ? fmt::format("\"{}\"", *language) : "null");
}
std::string worker_state(std::string_view target, std::string_view phase, std::string_view reason = "null", bool engine = true) {
  return fmt::format(R"({{"meeting_id":"m","target":{},"engine":{},"phase":"{}","reason":{}}})", target,
                     engine ? R"({"kind":"assistant","model":"Scripted model","on_device":false})" : "null", phase, reason);
}

class TranslationWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    inbox_ = std::make_shared<tr::JobInbox>();
    tr::WorkerConfig config;
    config.clock = clock_;
    config.timer = timer_;
    config.spawn_call = [this](std::function<void()> fn) {
      std::lock_guard l(calls_m_);
      calls_.emplace_back(std::move(fn));
    };
    worker_ = std::thread([this, config] { footprint_ = tr::translation_worker("m", sink_, inbox_, config); });
  }
  void TearDown() override {
    close();
    provider_->release_all();
    std::lock_guard l(calls_m_);
    for (auto& t : calls_) t.join();
  }
  void close() {
    inbox_->close();
    if (worker_.joinable()) worker_.join();
  }
  void send(tr::TranslationJob job) { ASSERT_TRUE(inbox_->push_job(std::move(job))); }
  void line(std::int64_t id, std::int64_t start, std::string text, std::optional<std::string> language = {}) {
    send(tr::LineJob{{"Anna", std::move(text), std::move(language), start, store::SegmentSource::Mic, id}});
  }
  void target(std::string_view code, std::vector<tr::TranslationLine> lines = {}) {
    tr::SetTargetJob j;
    j.lines = std::move(lines);
    j.target = tr::find_translation_target(code);
    j.engine = tr::TranslationEngine{"model-1", "Scripted model", tr::EngineKind::Assistant, false, provider_};
    send(std::move(j));
  }
  // One answered call after the target change, so that the worker is warmed; its two updates.
  std::size_t warm_up() {
    target("de");
    line(100, 100'000, "warm up line");
    provider_->wait_calls(1);
    provider_->echo(0);
    return sink_->wait(2).size();
  }
  std::vector<std::string> after(std::size_t from, std::size_t n) {
    auto all = sink_->wait(from + n);
    return {all.begin() + static_cast<std::ptrdiff_t>(from), all.end()};
  }

  std::shared_ptr<core::ManualClock> clock_ = std::make_shared<core::ManualClock>();
  std::shared_ptr<core::ManualTimer> timer_ = std::make_shared<core::ManualTimer>();
  std::shared_ptr<HeldTranslator> provider_ = std::make_shared<HeldTranslator>();
  std::shared_ptr<RecordingTranslationSink> sink_ = std::make_shared<RecordingTranslationSink>();
  std::shared_ptr<tr::JobInbox> inbox_;
  std::thread worker_;
  tr::WorkerFootprint footprint_;
  std::mutex calls_m_;
  std::vector<std::thread> calls_;
};

TEST_F(TranslationWorker, ShortOwnLanguageAndDenseScriptLines) {
  target("de");
  line(1, 1000, "Okay");                            // one word: never sent, no status, nothing said
  line(2, 2000, "Guten Morgen zusammen", "de-AT");  // already German
  line(3, 3000, "会議を始めましょう", "ja");       // no spaces, but many kanji: sent
  auto calls = provider_->wait_calls(1);
  EXPECT_EQ(calls[0].user, "会議を始めましょう");
  EXPECT_EQ(calls[0].timeout_ms, 30'000u);  // the warm-up budget
  // A waiting line that turns out to be German already is shown as it is.
  line(4, 4000, "this will be german");
  line(4, 4000, "das ist schon deutsch", "de-DE");
  sink_->wait(3);
  provider_->echo(0);
  EXPECT_EQ(sink_->wait(4), (std::vector<std::string>{line_update(3000, "pending", {}, "ja"), line_update(4000, "pending"),
                                                       line_update(4000, "translated", "das ist schon deutsch", "de-DE"),
                                                       line_update(3000, "translated", "[x] 会議を始めましょう", "ja")}));
  EXPECT_TRUE(sink_->wait_state(worker_state(R"("de")", "active")));
  // Under a target with a script part the same-language shortcut never applies.
  target("zh-Hans");
  line(5, 5000, "Guten Morgen zusammen", "de-AT");
  line(6, 6000, "zh text here", "zh-Hans");
  EXPECT_EQ(sink_->wait(6)[5], line_update(6000, "pending", {}, "zh-Hans"));
}

TEST_F(TranslationWorker, BatchesFollowTheQueueOnceWarmed) {
  const std::size_t seen = warm_up();
  // One call at a time: while the first of these runs, the others wait.
  line(1, 1000, "first line here");
  provider_->wait_calls(2);
  for (int i = 2; i <= 4; ++i) line(i, i * 1000, fmt::format("line number {}", i));
  sink_->wait(seen + 4);
  provider_->echo(1);
  // Three waiting: the newest alone, 4 s.
  auto calls = provider_->wait_calls(3);
  EXPECT_EQ(calls[2].user, "line number 4");
  EXPECT_EQ(calls[2].timeout_ms, 4000u);
  for (int i = 5; i <= 6; ++i) line(i, i * 1000, fmt::format("line number {}", i));
  sink_->wait(seen + 7);
  provider_->echo(2);
  // Four waiting (2, 3, 5, 6): one numbered call of four, 4 s, with the two lines before the first.
  calls = provider_->wait_calls(4);
  EXPECT_EQ(calls[3].user, "1. line number 2\n2. line number 3\n3. line number 5\n4. line number 6");
  EXPECT_EQ(calls[3].timeout_ms, 4000u);
  EXPECT_NE(calls[3].system.find("several numbered lines"), std::string::npos);
  EXPECT_TRUE(calls[3].system.ends_with("\nAnna: first line here")) << calls[3].system;
  for (int i = 7; i <= 21; ++i) line(i, i * 1000, fmt::format("line number {}", i));
  sink_->wait(seen + 8 + 15);
  provider_->echo(3);
  // Fifteen waiting: the newest twelve, 12 s; then the other three, the newest alone.
  calls = provider_->wait_calls(5);
  EXPECT_TRUE(calls[4].user.starts_with("1. line number 10\n")) << calls[4].user;
  EXPECT_TRUE(calls[4].user.ends_with("12. line number 21")) << calls[4].user;
  EXPECT_EQ(calls[4].timeout_ms, 12'000u);
  provider_->echo(4);
  calls = provider_->wait_calls(6);
  EXPECT_EQ(calls[5].user, "line number 9");
  for (int i = 22; i <= 26; ++i) line(i, i * 1000, fmt::format("line number {}", i));
  sink_->wait(seen + 39 + 5);
  provider_->echo(5);
  calls = provider_->wait_calls(7);  // 7, 8, 22..26: seven lines, 8 s
  EXPECT_EQ(calls[6].timeout_ms, 8000u);
  EXPECT_TRUE(calls[6].user.starts_with("1. line number 7\n2. line number 8\n3. line number 22")) << calls[6].user;
}

TEST_F(TranslationWorker, AGarbledListIsRetriedOneLineAtATimeWithoutFailures) {
  const std::size_t seen = warm_up();
  line(1, 1000, "the first one");
  provider_->wait_calls(2);
  for (int i = 2; i <= 5; ++i) line(i, i * 1000, fmt::format("waiting line {}", i));
  sink_->wait(seen + 5);
  provider_->echo(1);
  provider_->wait_calls(3);
  provider_->answer(2, std::string("1. a\n2. b\n4. d"));
  // Solo lines go one per call, newest first.
  for (std::size_t call = 3; call < 7; ++call) {
    const auto calls = provider_->wait_calls(call + 1);
    EXPECT_EQ(calls[call].user, fmt::format("waiting line {}", 5 - (call - 3)));
    provider_->echo(call);
  }
  const auto events = sink_->wait(seen + 10);
  for (const auto& e : events) EXPECT_EQ(e.find("\"failed\""), std::string::npos) << e;
}

TEST_F(TranslationWorker, WarmUpDeadlinesAndFailuresInARow) {
  target("de");
  line(1, 1000, "slow first answer");
  provider_->wait_calls(1);
  // The first call after a target change that takes longer than 30 s ends translation for now.
  timer_->advance(30s);
  const auto unavailable = worker_state(R"("de")", "unavailable", R"("deadline")", false);
  EXPECT_TRUE(sink_->wait_state(unavailable));
  provider_->answer(0, std::string("too late"));         // never applied
  line(2, 2000, "nothing is translated now");

  // Once warmed, the same slowness fails only its call; two failures in a row end it with the reason.
  target("de");
  line(3, 3000, "a fresh start");
  provider_->wait_calls(2);
  provider_->echo(1);
  sink_->wait(3);
  line(4, 4000, "this one is slow");
  provider_->wait_calls(3);
  timer_->advance(4s);
  EXPECT_EQ(sink_->wait(5)[4], line_update(4000, "failed"));
  EXPECT_TRUE(sink_->wait_state(worker_state(R"("de")", "active")));
  // A retry puts it back alone; a network error twice ends in "offline".
  send(tr::RetryJob{{4000, store::SegmentSource::Mic}});
  provider_->wait_calls(4);
  provider_->answer(3, std::unexpected(llm::LlmError::network("connection refused")));
  const auto last = sink_->wait(7);
  EXPECT_EQ(last[5], line_update(4000, "pending"));
  EXPECT_EQ(last[6], line_update(4000, "failed"));
  EXPECT_TRUE(sink_->wait_state(worker_state(R"("de")", "unavailable", R"("offline")", false)));
  EXPECT_EQ(sink_->size(), 7u);
}

TEST_F(TranslationWorker, TheWarmUpBudgetIsSpentAcrossCalls) {
  target("de");
  line(1, 1000, "answered with an error");
  provider_->wait_calls(1);
  provider_->answer(0, std::unexpected(llm::LlmError::provider("bad gateway")));
  EXPECT_EQ(sink_->wait(2)[1], line_update(1000, "failed"));
  clock_->advance(31s);
  line(2, 2000, "no time is left for this");
  EXPECT_EQ(sink_->wait(3)[2], line_update(2000, "pending"));
  EXPECT_TRUE(sink_->wait_state(worker_state(R"("de")", "unavailable", R"("deadline")", false)));
  EXPECT_EQ(provider_->wait_calls(1).size(), 1u);
}

TEST_F(TranslationWorker, EmptyAndHugeAnswers) {
  const std::size_t seen = warm_up();
  line(1, 1000, "answered by a fence");
  provider_->wait_calls(2);
  provider_->answer(1, std::string("```\n```"));
  EXPECT_EQ(sink_->wait(seen + 2).back(), line_update(1000, "failed"));
  line(2, 2000, "answered at length");
  provider_->wait_calls(3);
  const std::string huge(512 * 1024, 'y');
  provider_->answer(2, "\"" + huge + "\"");
  EXPECT_EQ(sink_->wait(seen + 4).back(), line_update(2000, "translated", huge));
}

TEST_F(TranslationWorker, ASwitchDuringACallDropsItsAnswerAndReplaysNewestFirst) {
  target("de");
  line(1, 1000, "first of two");
  line(2, 2000, "second of two");
  provider_->wait_calls(1);
  std::vector<tr::TranslationLine> stored{{"Anna", "first of two", std::nullopt, 1000, store::SegmentSource::Mic, 1},
                                          {"Anna", "second of two", std::nullopt, 2000, store::SegmentSource::Mic, 2}};
  target("fr", stored);
  const auto switched = sink_->wait(4);
  EXPECT_EQ(switched[2], line_update(2000, "pending"));
  EXPECT_EQ(switched[3], line_update(1000, "pending"));
  provider_->echo(0);  // the German call's answer is never applied
  const auto calls = provider_->wait_calls(2);
  EXPECT_NE(calls[1].system.find("into French."), std::string::npos);
  provider_->echo(1);
  EXPECT_EQ(sink_->wait(5)[4], line_update(2000, "translated", "[x] second of two"));
  provider_->wait_calls(3);
  provider_->echo(2);
  sink_->wait(6);
  // Back to German and then French again: French comes from the cache, without a call.
  target("de", stored);
  provider_->wait_calls(4);
  target("fr", stored);
  const auto cached = sink_->wait(10);
  EXPECT_EQ(cached[8], line_update(2000, "translated", "[x] second of two"));
  EXPECT_EQ(cached[9], line_update(1000, "translated", "[x] first of two"));
  EXPECT_EQ(provider_->wait_calls(4).size(), 4u);
}

TEST_F(TranslationWorker, AChangedLineStaysHeldAndClosingFailsTheWaitingLines) {
  const std::size_t seen = warm_up();
  line(1, 1000, "hello there friend");
  provider_->wait_calls(2);
  provider_->echo(1);
  sink_->wait(seen + 2);
  // The same line with new words is still the worker's line: it is translated again, and an edit
  // of it afterwards still reaches it.
  line(1, 1000, "hello there my friend");
  provider_->wait_calls(3);
  provider_->echo(2);
  EXPECT_EQ(sink_->wait(seen + 4).back(), line_update(1000, "translated", "[x] hello there my friend"));
  send(tr::EditedJob{1, "goodbye now friend"});
  provider_->wait_calls(4);
  EXPECT_EQ(sink_->wait(seen + 5).back(), line_update(1000, "pending"));
  // Retry of a translated or pending line changes nothing; a removed line says nothing.
  send(tr::RetryJob{{1000, store::SegmentSource::Mic}});
  send(tr::RemovedJob{100});
  line(2, 2000, "left waiting at the end");
  line(3, 3000, "also left waiting");
  sink_->wait(seen + 7);
  close();
  const auto events = sink_->wait(seen + 10);
  EXPECT_EQ(std::vector<std::string>(events.begin() + static_cast<std::ptrdiff_t>(seen + 7), events.end()),
            (std::vector<std::string>{line_update(1000, "failed"), line_update(2000, "failed"), line_update(3000, "failed")}));
  EXPECT_EQ(footprint_.lines, 3u);
}

TEST_F(TranslationWorker, SwitchingOffAndAnUnusableEngine) {
  target("de");
  tr::SetTargetJob off;
  send(std::move(off));
  tr::SetTargetJob none;
  none.target = tr::find_translation_target("fr");
  none.engine = tr::TranslationReason::NoModel;
  send(std::move(none));
  line(1, 1000, "nothing happens to this line");
  close();
  EXPECT_EQ(sink_->states(), (std::vector<std::string>{worker_state(R"("de")", "switching"), worker_state(R"("de")", "active"),
                                                        worker_state("null", "idle", "null", false),
                                                        worker_state(R"("fr")", "unavailable", R"("no_model")", false)}));
  EXPECT_EQ(sink_->size(), 0u);
}

TEST(TranslationSlot, SubmitLineReachesOnlyTheNamedOrAnyWorker) {
  tr::WorkerCell worker{"translation worker"};
  EXPECT_FALSE(tr::submit_line(worker, std::nullopt, tr::RemovedJob{1}));
  auto inbox = std::make_shared<tr::JobInbox>();
  (*worker.lock())->emplace(tr::WorkerSlot{"a", std::make_unique<tr::JobSender>(inbox)});
  EXPECT_TRUE(tr::submit_line(worker, std::nullopt, tr::RemovedJob{1}));
  EXPECT_TRUE(tr::submit_line(worker, "a", tr::RemovedJob{2}));
  EXPECT_FALSE(tr::submit_line(worker, "b", tr::RemovedJob{3}));
  tr::stop_translation_worker(worker, "b");
  EXPECT_TRUE(tr::worker_runs_for(worker, "a"));
  tr::stop_translation_worker(worker, "a");
  EXPECT_FALSE(tr::submit_line(worker, "a", tr::RemovedJob{4}));
  // The sender's end closed the inbox: the worker sees two jobs, then the end.
  EXPECT_TRUE(inbox->next());
  EXPECT_TRUE(inbox->next());
  EXPECT_FALSE(inbox->next());
}

}  // namespace
}  // namespace vorbellix::meeting::testing
