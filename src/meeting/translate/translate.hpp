#pragma once
// Live translation of a recording meeting's lines. One worker runs per recording meeting: it keeps
// its own copy of the recent lines, decides which need the language model, groups waiting lines
// into calls of the notetaker's assistant model (one call at a time), applies the answers and
// reports each line ("meeting://translation") and its own condition ("meeting://translation-state").
// It never writes to the meetings database.
//
// Threads: the worker's state belongs to the worker's task alone. Producers (the live line sink,
// the line-edit and retry commands, the target command) reach it only through `submit_line`, which
// holds the worker's cell (`WorkerCell`) just while it queues the job. The running call blocks on
// a task of its own and hands its answer back through the worker's inbox; its deadline is kept by
// the worker's timer.
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/json.hpp"
#include "core/timer.hpp"
#include "llm/provider.hpp"
#include "meeting/store/rows.hpp"
#include "platform/shell.hpp"
#include "settings/settings.hpp"

namespace vorbellix::meeting::translate {

inline constexpr std::string_view kTranslateLog = "vorbellix_lib::meeting::translate";
inline constexpr std::string_view kNotRecording = "Translation works while the meeting records";
inline constexpr std::size_t kMaxLines = 400;
inline constexpr std::size_t kMaxCache = 400;
inline constexpr std::size_t kReplayLines = 40;
inline constexpr std::size_t kBatchLines = 12;
inline constexpr std::int64_t kWarmUpBudgetMs = 30'000;
inline constexpr std::int64_t kGroupDeadlineMs = 4'000;

// ---- lines, targets, engines ------------------------------------------------------------------

struct TranslationKey {
  std::int64_t start_ms = 0;
  store::SegmentSource source = store::SegmentSource::Mic;
  auto operator<=>(const TranslationKey&) const = default;
};

struct TranslationLine {
  std::string speaker;
  std::string text;
  std::optional<std::string> language;
  std::int64_t start_ms = 0;
  store::SegmentSource source = store::SegmentSource::Mic;
  std::int64_t id = 0;
  TranslationKey key() const { return {start_ms, source}; }
  bool operator==(const TranslationLine&) const = default;
};

struct TranslationTarget {
  std::string_view code;
  std::string_view name;
};
// The 23 target languages, in the order the pickers list them.
std::span<const TranslationTarget> translation_targets();
// The row of exactly this code (letter case included), or null.
const TranslationTarget* find_translation_target(std::string_view code);

enum class EngineKind : std::uint8_t { Assistant = 0, Apple = 1 };

struct TranslationEngine {
  std::string model_id;
  std::optional<std::string> label;
  EngineKind kind = EngineKind::Assistant;
  bool on_device = false;
  std::shared_ptr<const llm::LlmProvider> provider;
};

enum class TranslationStatus : std::uint8_t { Pending = 0, Translated = 1, Failed = 2 };
enum class TranslationPhase : std::uint8_t { Idle = 0, Switching = 1, Active = 2, Degraded = 3, Unavailable = 4, NeedsDownload = 5 };
enum class TranslationReason : std::uint8_t { NoModel = 0, Offline = 1, Deadline = 2, Failed = 3 };

std::string_view status_name(TranslationStatus status);
std::string_view phase_name(TranslationPhase phase);
std::string_view reason_name(TranslationReason reason);       // "no_model"
std::string_view reason_type_name(TranslationReason reason);  // "NoModel", for the log

// A failed call: the provider's error, or the worker's own deadline (no error).
struct TranslateError {
  std::optional<llm::LlmError> llm;
  bool is_deadline() const { return !llm; }
};
// "Deadline", or "Llm(...)" with the error's kind and text.
std::string translate_error_debug(const TranslateError& error);
TranslationReason reason_of(const TranslateError& error);

// ---- the inbox --------------------------------------------------------------------------------

struct LineJob {
  TranslationLine line;
};
struct RemovedJob {
  std::int64_t id = 0;
};
struct EditedJob {
  std::int64_t id = 0;
  std::string text;
};
struct SetTargetJob {
  std::vector<TranslationLine> lines;
  const TranslationTarget* target = nullptr;
  std::variant<TranslationEngine, TranslationReason> engine = TranslationReason::NoModel;
};
struct RetryJob {
  TranslationKey key;
};
using TranslationJob = std::variant<LineJob, RemovedJob, EditedJob, SetTargetJob, RetryJob>;

// What a finished call hands back: its answer, or why it has none.
struct CallOutcome {
  std::uint64_t generation = 0;
  std::uint64_t call = 0;
  std::expected<std::string, TranslateError> answer;
};

// The worker's inbox: jobs from the producers, outcomes from its own calls. Closed once its one
// sender has gone.
class JobInbox {
 public:
  bool push_job(TranslationJob job);  // false once closed
  void push_outcome(CallOutcome outcome);
  void close();
  // Waits for an outcome or a job (outcomes first); none once closed with no job left.
  std::optional<std::variant<TranslationJob, CallOutcome>> next();

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<TranslationJob> jobs_;
  std::deque<CallOutcome> outcomes_;
  bool closed_ = false;
};

// The producers' end of one inbox; the inbox closes when it goes.
class JobSender {
 public:
  explicit JobSender(std::shared_ptr<JobInbox> inbox) : inbox_(std::move(inbox)) {}
  ~JobSender() { inbox_->close(); }
  JobSender(const JobSender&) = delete;
  JobSender& operator=(const JobSender&) = delete;
  bool send(TranslationJob job) { return inbox_->push_job(std::move(job)); }

 private:
  std::shared_ptr<JobInbox> inbox_;
};

// The running worker's meeting and sender.
struct WorkerSlot {
  std::string meeting_id;
  std::unique_ptr<JobSender> sender;
};
// The recording meeting's worker, if one runs; held only to hand a job over or to change the slot.
using WorkerCell = core::Guarded<std::optional<WorkerSlot>>;

// Hands the job to the worker of that meeting (of whichever meeting when none is named); false,
// with the job dropped, when no worker takes it.
bool submit_line(WorkerCell& worker, std::optional<std::string_view> meeting_id, TranslationJob job);
// Whether a worker runs for exactly this meeting.
bool worker_runs_for(WorkerCell& worker, std::string_view meeting_id);

// ---- events -----------------------------------------------------------------------------------

struct TranslationUpdate {
  std::string meeting_id;
  TranslationKey key;
  TranslationStatus status = TranslationStatus::Pending;
  std::optional<std::string> text;
  std::optional<std::string> source_language;
};
struct EngineView {
  EngineKind kind = EngineKind::Assistant;
  std::optional<std::string> model;
  bool on_device = false;
};
struct TranslationState {
  std::string meeting_id;
  std::optional<std::string> target;
  std::optional<EngineView> engine;
  TranslationPhase phase = TranslationPhase::Idle;
  std::optional<TranslationReason> reason;
};
core::json::OrderedJson update_json(const TranslationUpdate& update);
core::json::OrderedJson state_json(const TranslationState& state);

class TranslationSink {
 public:
  virtual ~TranslationSink() = default;
  virtual void update(const TranslationUpdate& update) = 0;
  virtual void state(const TranslationState& state) = 0;
};
// "meeting://translation" and "meeting://translation-state" to every web view.
std::shared_ptr<TranslationSink> shell_translation_sink(vorbellix::platform::Shell& app);

// ---- the worker -------------------------------------------------------------------------------

struct WorkerConfig {
  // The caller's clock: the warm-up's and the calls' times are read on it.
  std::shared_ptr<const core::Clock> clock;
  std::shared_ptr<core::Timer> timer = core::timer();
  // Runs one blocking model call off the worker's thread.
  std::function<void(std::function<void()>)> spawn_call;
};

// What a worker holds at the end (for the bench and the tests).
struct WorkerFootprint {
  std::size_t lines = 0;
  std::size_t cache = 0;
  std::size_t statuses = 0;
  std::size_t queue = 0;
};

// The worker's body: runs until its inbox closes, then reports its pending lines failed.
WorkerFootprint translation_worker(std::string meeting_id, std::shared_ptr<TranslationSink> sink, std::shared_ptr<JobInbox> inbox,
                                   WorkerConfig config);

// The meeting's main task at its start: the initial state sent, a fresh worker spawned, its sender
// in the slot (a sender held there before is dropped).
void start_translation_worker(vorbellix::platform::Shell& app, WorkerCell& worker, std::string meeting_id,
                              std::shared_ptr<const core::Clock> clock);
// At its end: the slot emptied while it still holds this meeting's worker, which closes its inbox.
void stop_translation_worker(WorkerCell& worker, std::string_view meeting_id);

// ---- prompt and answers -----------------------------------------------------------------------

struct ContextLine {
  std::string speaker;
  std::string text;
};
std::string collapse_white_space(std::string_view text);
// The system text of a one-line call.
std::string translation_prompt(std::string_view language_name, std::span<const ContextLine> context);
// The same with the batch sentence before the context heading.
std::string batch_prompt(std::string_view language_name, std::span<const ContextLine> context);
// One line: its text collapsed; several: "1. text" lines.
std::string user_text(std::span<const std::string> lines);
// 16 + 4 × ⌈characters / 2⌉, saturating at the 32-bit maximum.
std::uint32_t max_tokens_for(std::string_view user);
std::uint64_t deadline_to_ms(std::chrono::nanoseconds deadline);
llm::CompletionRequest translation_request(std::string_view model, std::string_view language_name,
                                           std::span<const ContextLine> context, std::span<const std::string> lines,
                                           std::chrono::nanoseconds deadline);
std::string clean_answer(std::string_view answer);
// One tidied answer per line, or none when the numbered answer is garbled.
std::optional<std::vector<std::string>> read_numbered_answer(std::string_view answer, std::size_t lines);

}  // namespace vorbellix::meeting::translate
