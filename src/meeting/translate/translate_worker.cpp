// The live translation worker: its inbox, its lines and queue, the one running call and its
// deadline, the answers applied, and the events that tell the pages.
#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/runtime.hpp"
#include "meeting/translate/translate.hpp"
#include "text/utf8.hpp"
#include "text/white_space.hpp"
#include "text/words.hpp"

namespace vorbellix::meeting::translate {

// ---- names and events -------------------------------------------------------------------------

std::string_view status_name(TranslationStatus s) {
  // The switch has no default, so a compiler can warn about an enumerator added later. The return
  // after it only serves a value outside the enum. The name functions below follow the same
  // pattern.
  switch (s) {
    case TranslationStatus::Pending: return "pending";
    case TranslationStatus::Translated: return "translated";
    case TranslationStatus::Failed: return "failed";
  }
  return "failed";
}

std::string_view phase_name(TranslationPhase p) {
  switch (p) {
    case TranslationPhase::Idle: return "idle";
    case TranslationPhase::Switching: return "switching";
    case TranslationPhase::Active: return "active";
    case TranslationPhase::Degraded: return "degraded";
    case TranslationPhase::Unavailable: return "unavailable";
    case TranslationPhase::NeedsDownload: return "needs_download";
  }
  return "idle";
}

std::string_view reason_name(TranslationReason r) {
  switch (r) {
    case TranslationReason::NoModel: return "no_model";
    case TranslationReason::Offline: return "offline";
    case TranslationReason::Deadline: return "deadline";
    case TranslationReason::Failed: return "failed";
  }
  return "failed";
}

// Spelled like the enumerators for the log line in mark_unavailable; reason_name gives the
// spelling that goes into the state event.
std::string_view reason_type_name(TranslationReason r) {
  switch (r) {
    case TranslationReason::NoModel: return "NoModel";
    case TranslationReason::Offline: return "Offline";
    case TranslationReason::Deadline: return "Deadline";
    case TranslationReason::Failed: return "Failed";
  }
  return "Failed";
}

namespace {

std::string_view llm_kind_name(llm::LlmError::Kind k) {
  using K = llm::LlmError::Kind;
  switch (k) {
    case K::MissingKey: return "MissingKey";
    case K::Unauthorized: return "Unauthorized";
    case K::RateLimited: return "RateLimited";
    case K::Timeout: return "Timeout";
    case K::Network: return "Network";
    case K::Provider: return "Provider";
    case K::Message: return "Message";
  }
  return "Message";
}

}  // namespace

// An error without an llm part is the worker's own deadline, the one its timer pushes. A
// provider's timeout prints its limit, such as Llm(Timeout(8000 ms)).
std::string translate_error_debug(const TranslateError& e) {
  if (!e.llm) return "Deadline";
  // The error's own text only: never a request's headers, key or address.
  if (e.llm->kind == llm::LlmError::Kind::Timeout) return fmt::format("Llm(Timeout({} ms))", e.llm->ms);
  // The {:?} format quotes and escapes the text, so a line break inside a provider's message
  // cannot split the log entry.
  return fmt::format("Llm({}({:?}))", llm_kind_name(e.llm->kind), e.llm->text);
}

// Folds the error kinds into the four reasons a page can show. Both the worker's own deadline and
// a provider's timeout become Deadline, and only Network counts as Offline. fail_call uses this
// for the failure that ends translation.
TranslationReason reason_of(const TranslateError& e) {
  if (!e.llm) return TranslationReason::Deadline;
  using K = llm::LlmError::Kind;
  switch (e.llm->kind) {
    case K::MissingKey: return TranslationReason::NoModel;
    case K::Unauthorized: return TranslationReason::Failed;
    case K::RateLimited: return TranslationReason::Failed;
    case K::Timeout: return TranslationReason::Deadline;
    case K::Network: return TranslationReason::Offline;
    case K::Provider: return TranslationReason::Failed;
    case K::Message: return TranslationReason::NoModel;
  }
  return TranslationReason::Failed;
}

// Every field is present in each event: a missing text or language is written as null, not left
// out.
core::json::OrderedJson update_json(const TranslationUpdate& u) {
  core::json::OrderedJson j = core::json::OrderedJson::object();
  j["meeting_id"] = u.meeting_id;
  core::json::OrderedJson key = core::json::OrderedJson::object();
  key["source"] = std::string(store::segment_source_text(u.key.source));
  key["start_ms"] = u.key.start_ms;
  j["key"] = std::move(key);
  j["status"] = std::string(status_name(u.status));
  j["text"] = u.text ? core::json::OrderedJson(*u.text) : core::json::OrderedJson(nullptr);
  j["source_language"] = u.source_language ? core::json::OrderedJson(*u.source_language) : core::json::OrderedJson(nullptr);
  return j;
}

core::json::OrderedJson state_json(const TranslationState& s) {
  core::json::OrderedJson j = core::json::OrderedJson::object();
  j["meeting_id"] = s.meeting_id;
  j["target"] = s.target ? core::json::OrderedJson(*s.target) : core::json::OrderedJson(nullptr);
  if (s.engine) {
    core::json::OrderedJson e = core::json::OrderedJson::object();
    // Any engine kind other than Apple is reported as "assistant", so a new kind needs its own
    // branch here.
    e["kind"] = s.engine->kind == EngineKind::Apple ? "apple" : "assistant";
    e["model"] = s.engine->model ? core::json::OrderedJson(*s.engine->model) : core::json::OrderedJson(nullptr);
    e["on_device"] = s.engine->on_device;
    j["engine"] = std::move(e);
  } else {
    j["engine"] = nullptr;
  }
  j["phase"] = std::string(phase_name(s.phase));
  j["reason"] = s.reason ? core::json::OrderedJson(std::string(reason_name(*s.reason))) : core::json::OrderedJson(nullptr);
  return j;
}

namespace {

// Holds the Shell by reference, so the Shell must outlive every shared_ptr to this sink, including
// the one the worker task keeps.
class ShellTranslationSink final : public TranslationSink {
 public:
  explicit ShellTranslationSink(vorbellix::platform::Shell& app) : app_(app) {}
  void update(const TranslationUpdate& u) override { app_.emit("meeting://translation", update_json(u)); }
  void state(const TranslationState& s) override { app_.emit("meeting://translation-state", state_json(s)); }

 private:
  vorbellix::platform::Shell& app_;
};

}  // namespace

std::shared_ptr<TranslationSink> shell_translation_sink(vorbellix::platform::Shell& app) {
  return std::make_shared<ShellTranslationSink>(app);
}

// ---- the inbox and the slot ---------------------------------------------------------------------

bool JobInbox::push_job(TranslationJob job) {
  {
    std::lock_guard l(m_);
    // Once closed, the inbox takes no new jobs, and the false result tells the sender that this
    // one was dropped.
    if (closed_) return false;
    jobs_.push_back(std::move(job));
  }
  cv_.notify_all();
  return true;
}

void JobInbox::push_outcome(CallOutcome outcome) {
  {
    // Outcomes are accepted even after close, since a call or its timer may end late; they are
    // handled only if the worker is still reading.
    std::lock_guard l(m_);
    outcomes_.push_back(std::move(outcome));
  }
  cv_.notify_all();
}

void JobInbox::close() {
  {
    std::lock_guard l(m_);
    closed_ = true;
  }
  cv_.notify_all();
}

// Blocks until there is an item or the inbox is closed. Outcomes go before jobs, so a finished
// call is settled before more work is taken in. Items left at close are still handed out; nullopt
// comes only when the inbox is closed and both queues are empty.
std::optional<std::variant<TranslationJob, CallOutcome>> JobInbox::next() {
  std::unique_lock l(m_);
  cv_.wait(l, [&] { return closed_ || !jobs_.empty() || !outcomes_.empty(); });
  if (!outcomes_.empty()) {
    CallOutcome o = std::move(outcomes_.front());
    outcomes_.pop_front();
    return std::variant<TranslationJob, CallOutcome>(std::move(o));
  }
  if (!jobs_.empty()) {
    TranslationJob j = std::move(jobs_.front());
    jobs_.pop_front();
    return std::variant<TranslationJob, CallOutcome>(std::move(j));
  }
  return std::nullopt;
}

// Returns false when the lock is poisoned, no worker is set, or the given meeting is not the one
// being served. Without a meeting_id the job goes to whichever worker is current. The send happens
// under the lock, so the slot cannot be swapped in between.
bool submit_line(WorkerCell& worker, std::optional<std::string_view> meeting_id, TranslationJob job) {
  auto g = worker.lock();
  if (!g || !**g || !(**g)->sender) return false;
  if (meeting_id && *meeting_id != (**g)->meeting_id) return false;
  return (**g)->sender->send(std::move(job));
}

bool worker_runs_for(WorkerCell& worker, std::string_view meeting_id) {
  auto g = worker.lock();
  return g && **g && (**g)->sender && (**g)->meeting_id == meeting_id;
}

// ---- the worker ---------------------------------------------------------------------------------

namespace {

// Counts characters of the Thai, Hiragana, Katakana and Han ranges, which are written without
// spaces between words. own_text needs this because a whole sentence in them can be a single
// spaced piece.
std::size_t dense_script_chars(std::string_view text) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size();) {
    const auto ch = text::decode_at(text, i);
    // Advancing by at least one byte keeps the loop moving even if the decoder reports a zero
    // length.
    i += std::max<std::size_t>(ch.len, 1);
    const char32_t c = ch.cp;
    if ((c >= 0x0E00 && c <= 0x0E7F) || (c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x4DBF) ||
        (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xF900 && c <= 0xFAFF))
      ++n;
  }
  return n;
}

// Folds only ASCII letters, which is enough for language codes and does not depend on the locale.
bool same_language_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The defaulted comparison gives the map its order. The source text is not part of the key, so a
// hit must still be compared with the line's present words.
struct CacheKey {
  std::string target;
  TranslationKey key;
  auto operator<=>(const CacheKey&) const = default;
};

// The lines are copies taken at dispatch. still_wanted compares them with the present lines to
// find out what changed while the call was running.
struct RunningCall {
  std::uint64_t seq = 0;
  std::uint64_t generation = 0;
  std::vector<TranslationLine> lines;  // as sent, in transcript order
};

// All state here is touched only from run, one inbox item at a time, so it needs no lock. The
// timer and the call capture no pointer to the worker; they report back through the inbox alone.
class Worker {
 public:
  Worker(std::string meeting_id, std::shared_ptr<TranslationSink> sink, std::shared_ptr<JobInbox> inbox, WorkerConfig config)
      : meeting_id_(std::move(meeting_id)), sink_(std::move(sink)), inbox_(std::move(inbox)), config_(std::move(config)) {
    // The timer and the spawner fall back to the global ones. The clock has no fallback and is
    // dereferenced in dispatch, so the config must bring one.
    if (!config_.timer) config_.timer = core::timer();
    if (!config_.spawn_call) config_.spawn_call = [](std::function<void()> fn) { core::Runtime::global().spawn(std::move(fn)); };
  }

  // Each item is applied first, then the phase is settled, then a call may start. An edit that
  // arrives just before a dispatch is therefore already in the text that is sent.
  WorkerFootprint run() {
    while (auto item = inbox_->next()) {
      if (auto* job = std::get_if<TranslationJob>(&*item)) handle_job(std::move(*job));
      else apply_outcome(std::move(std::get<CallOutcome>(*item)));
      phase_rule();
      dispatch();
    }
    // The inbox closed: whatever still waits will never be translated.
    for (const TranslationLine& line : lines_) {
      // Lines of a call still running are Pending too, so they are also reported as failed;
      // without this the pages would show them as waiting for good.
      const auto it = statuses_.find(line.key());
      if (it != statuses_.end() && it->second == TranslationStatus::Pending) emit_update(line.key(), TranslationStatus::Failed, {});
    }
    call_.reset();
    return {lines_.size(), cache_.size(), statuses_.size(), queue_.size()};
  }

 private:
  // ---- lines ----
  std::vector<TranslationLine>::iterator find_id(std::int64_t id) {
    return std::find_if(lines_.begin(), lines_.end(), [&](const TranslationLine& l) { return l.id == id; });
  }
  const TranslationLine* find_key(const TranslationKey& key) const {
    const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const TranslationLine& l) { return l.key() == key; });
    return it == lines_.end() ? nullptr : &*it;
  }
  void insert_line(TranslationLine line) {
    // Keeps lines_ sorted by start time, then id. Batches and context are cut out of it by
    // position, so this order is what makes them follow the transcript.
    const auto at = std::upper_bound(lines_.begin(), lines_.end(), line, [](const TranslationLine& a, const TranslationLine& b) {
      return std::tie(a.start_ms, a.id) < std::tie(b.start_ms, b.id);
    });
    lines_.insert(at, std::move(line));
    // The earliest lines go first. A line older than all those held can be dropped right after its
    // own insertion; its key is still returned, and queue_line then finds no line and does
    // nothing.
    while (lines_.size() > kMaxLines) {
      const TranslationKey gone = lines_.front().key();
      lines_.erase(lines_.begin());
      forget_line(gone);
    }
  }
  void forget_line(const TranslationKey& key) {
    // Clears what is tied to the key but leaves the cache alone, where an entry counts only if its
    // source text matches.
    statuses_.erase(key);
    unqueue(key);
    solo_.erase(key);
  }
  void unqueue(const TranslationKey& key) { queue_.erase(std::remove(queue_.begin(), queue_.end(), key), queue_.end()); }
  void enqueue(const TranslationKey& key) {
    unqueue(key);
    queue_.push_back(key);
  }
  bool queued(const TranslationKey& key) const { return std::find(queue_.begin(), queue_.end(), key) != queue_.end(); }

  // The key to translate, when the line is new or its words changed. A line already held is
  // taken out and put back in its place with its new contents.
  std::optional<TranslationKey> record_line(TranslationLine line) {
    // A line is matched by id, not by key. The same line sent twice with equal words and start
    // returns nullopt, so it causes no second translation.
    const auto held = find_id(line.id);
    if (held == lines_.end()) {
      const TranslationKey key = line.key();
      insert_line(std::move(line));
      return key;
    }
    TranslationLine old = std::move(*held);
    lines_.erase(held);
    // An update without a language must not wipe the one already known, since own_text and the
    // events rely on it.
    if (!line.language) line.language = old.language;
    const TranslationKey key = line.key();
    const bool text_changed = line.text != old.text;
    insert_line(std::move(line));
    // The key changes when the line's start or source does. Status and queue entries under the old
    // key would otherwise stay behind, so they are dropped and the line counts as new.
    if (old.key() != key) {
      forget_line(old.key());
      return key;
    }
    if (text_changed) return key;
    return std::nullopt;
  }

  bool own_text(const TranslationLine& line) const {
    // Text with fewer than two spaced pieces and fewer than two dense-script characters is left as
    // it is. "OK" has one piece and no dense character, so it is not sent; a two-character Han
    // word is one piece but is sent.
    if (text::count_spaced_pieces(line.text) < 2 && dense_script_chars(line.text) < 2) return true;
    // A hyphenated target is never matched by language: a line marked "zh" does not say whether it
    // is already Simplified or Traditional.
    if (!line.language || target_->code.find('-') != std::string_view::npos) return false;
    const std::string_view lang = *line.language;
    // Only the primary part is compared: "en_US" and "en-GB" both become "en" and match the target
    // "en". Without a separator the whole code is used.
    const std::string_view first = lang.substr(0, lang.find_first_of("_-"));
    return same_language_ignoring_case(first, target_->code);
  }

  // Settles a new or changed line in one of three ways: its own text serves, the cache answers, or
  // it waits in the queue. The old queue entry goes first, since either of the first two makes it
  // needless.
  void queue_line(const TranslationKey& key) {
    if (!target_) return;
    const TranslationLine* line = find_key(key);
    if (!line) return;
    unqueue(key);
    if (own_text(*line)) {
      // The event is sent only if the line had a status, because the pages may still show it as
      // pending or with the translation of earlier words. A line they were never told about stays
      // silent.
      if (statuses_.erase(key) > 0) emit_update(key, TranslationStatus::Translated, line->text);
      return;
    }
    // The stored source must equal the present text, so an edited line misses. The cache outlives
    // a change of target, so switching from one language to another and back can be answered
    // without a call.
    if (const auto hit = cache_.find(CacheKey{std::string(target_->code), key}); hit != cache_.end() && hit->second.first == line->text) {
      statuses_[key] = TranslationStatus::Translated;
      emit_update(key, TranslationStatus::Translated, hit->second.second);
      return;
    }
    statuses_[key] = TranslationStatus::Pending;
    queue_.push_back(key);
    emit_update(key, TranslationStatus::Pending, {});
  }

  // ---- the inbox ----
  void handle_job(TranslationJob job) {
    std::visit(
        [&](auto& j) {
          using J = std::decay_t<decltype(j)>;
          if constexpr (std::is_same_v<J, LineJob>) {
            if (auto key = record_line(std::move(j.line))) queue_line(*key);
          } else if constexpr (std::is_same_v<J, RemovedJob>) {
            if (const auto it = find_id(j.id); it != lines_.end()) {
              const TranslationKey key = it->key();
              lines_.erase(it);
              forget_line(key);
            }
          } else if constexpr (std::is_same_v<J, EditedJob>) {
            if (const auto it = find_id(j.id); it != lines_.end()) {
              // Edits a copy so that record_line can still compare it with the held line. Start
              // and source stay the same, so only changed words queue it again.
              TranslationLine copy = *it;
              copy.text = std::move(j.text);
              if (auto key = record_line(std::move(copy))) queue_line(*key);
            }
          } else if constexpr (std::is_same_v<J, RetryJob>) {
            const auto it = statuses_.find(j.key);
            // Only a line marked Failed can be retried, and only while a target is set; a repeated
            // click finds it Pending and does nothing.
            if (!target_ || it == statuses_.end() || it->second != TranslationStatus::Failed) return;
            // A retried line goes in a call of its own, so it is not held back by others in a
            // batch. The mark stays after success, until the line is forgotten or the target
            // changes.
            solo_.insert(j.key);
            it->second = TranslationStatus::Pending;
            enqueue(j.key);
            emit_update(j.key, TranslationStatus::Pending, {});
          } else {
            set_target(std::move(j));
          }
        },
        job);
  }

  void set_target(SetTargetJob j) {
    // The new generation makes apply_outcome drop whatever the abandoned call still delivers. That
    // call is not stopped, only no longer listened to.
    ++generation_;
    call_.reset();
    queue_.clear();
    solo_.clear();
    statuses_.clear();
    failures_ = 0;
    warmed_ = false;
    warm_up_started_.reset();
    reason_.reset();
    // Only the newest kReplayLines of the given lines are taken; with fewer than that nothing is
    // skipped.
    const std::size_t skip = j.lines.size() > kReplayLines ? j.lines.size() - kReplayLines : 0;
    std::vector<TranslationKey> replayed;
    for (std::size_t i = skip; i < j.lines.size(); ++i) {
      // The key is noted before the line is moved from. The result of record_line does not matter
      // here, as all replayed keys are queued below, changed or not.
      replayed.push_back(j.lines[i].key());
      (void)record_line(std::move(j.lines[i]));
    }
    if (j.target && std::holds_alternative<TranslationEngine>(j.engine)) {
      target_ = j.target;
      engine_ = std::get<TranslationEngine>(std::move(j.engine));
      phase_ = TranslationPhase::Switching;
      // The state is published before the lines are queued, so the pages know the new target
      // before its first line updates arrive. The lines then go in newest first.
      publish(target_);
      for (auto it = replayed.rbegin(); it != replayed.rend(); ++it) queue_line(*it);
    } else if (j.target) {
      target_ = nullptr;
      engine_.reset();
      phase_ = TranslationPhase::Unavailable;
      reason_ = std::get<TranslationReason>(j.engine);
      // target_ is already null, which stops queueing, so the requested target is passed directly
      // and the pages can still name the one that is unavailable.
      publish(j.target);
    } else {
      target_ = nullptr;
      engine_.reset();
      phase_ = TranslationPhase::Idle;
      publish(nullptr);
    }
  }

  // ---- phase, dispatch, answers ----
  void set_phase(TranslationPhase phase) {
    if (phase == phase_) return;
    phase_ = phase;
    publish(target_);
  }

  // Moves only between Switching and Active; the other phases change through set_target and
  // mark_unavailable. Active means that a translation has arrived or that nothing is waiting or
  // running.
  void phase_rule() {
    if (!target_ || (phase_ != TranslationPhase::Switching && phase_ != TranslationPhase::Active)) return;
    set_phase((!call_ && queue_.empty()) || warmed_ ? TranslationPhase::Active : TranslationPhase::Switching);
  }

  // Starts at most one call at a time; run comes back here after each item, so the next call
  // starts when the last one is settled.
  void dispatch() {
    if (call_ || queue_.empty() || !target_ || !engine_) return;
    std::vector<std::size_t> positions;
    for (const TranslationKey& key : queue_) {
      const auto it = std::find_if(lines_.begin(), lines_.end(), [&](const TranslationLine& l) { return l.key() == key; });
      if (it != lines_.end()) positions.push_back(static_cast<std::size_t>(it - lines_.begin()));
    }
    if (positions.empty()) return;
    // The queue is in arrival order, while the batch must be in transcript order with the newest
    // lines at the end.
    std::sort(positions.begin(), positions.end());
    positions.erase(std::unique(positions.begin(), positions.end()), positions.end());
    std::vector<std::size_t> candidates;
    for (std::size_t p : positions)
      if (!solo_.contains(lines_[p].key())) candidates.push_back(p);
    std::vector<std::size_t> chosen;
    // With fewer than four batchable lines, the newest queued line goes alone, solo or not. With
    // four or more, the newest ones up to kBatchLines go together and solo lines wait. Six queued
    // lines of which three are solo leave three candidates, so one line is sent.
    if (candidates.size() < 4) chosen.push_back(positions.back());
    else chosen.assign(candidates.end() - static_cast<std::ptrdiff_t>(std::min(candidates.size(), kBatchLines)), candidates.end());

    std::int64_t deadline_ms = 0;
    if (warmed_) {
      // One group deadline for every four lines begun: 4 lines give (4+3)/4 = 1 group, 5 lines
      // give 2.
      deadline_ms = kGroupDeadlineMs * static_cast<std::int64_t>((chosen.size() + 3) / 4);
    } else {
      const auto now = config_.clock->steady();
      if (!warm_up_started_) warm_up_started_ = now;
      // Until the first translation arrives, all calls share one budget counted from the first of
      // them, so each later attempt gets only what remains. When nothing is left, translation is
      // given up without another call.
      deadline_ms = kWarmUpBudgetMs - std::chrono::duration_cast<std::chrono::milliseconds>(now - *warm_up_started_).count();
      if (deadline_ms <= 0) return mark_unavailable(TranslationReason::Deadline);
    }

    std::vector<ContextLine> context;
    for (std::size_t i = chosen.front() >= 2 ? chosen.front() - 2 : 0; i < chosen.front(); ++i)
      context.push_back({lines_[i].speaker, lines_[i].text});
    RunningCall call{++call_seq_, generation_, {}};
    std::vector<std::string> texts;
    for (std::size_t p : chosen) {
      call.lines.push_back(lines_[p]);
      texts.push_back(lines_[p].text);
    }
    const auto deadline = std::chrono::milliseconds(deadline_ms);
    llm::CompletionRequest request = translation_request(engine_->model_id, target_->name, context, texts, deadline);
    // The lines leave the queue but stay Pending. If one is queued again during the call, that
    // alone tells still_wanted its answer is out of date.
    for (const TranslationLine& l : call.lines) unqueue(l.key());
    if (phase_ == TranslationPhase::Switching || phase_ == TranslationPhase::Active)
      set_phase(warmed_ ? TranslationPhase::Active : TranslationPhase::Switching);

    const std::uint64_t seq = call.seq, gen = call.generation;
    call_ = std::move(call);
    // The deadline is fixed now, as the call starts; whichever of the answer and the deadline comes
    // first is the call's outcome, the other is dropped.
    std::weak_ptr<JobInbox> weak = inbox_;
    // The weak pointer lets the inbox go when the worker ends; a timer that fires later finds
    // nothing and does no harm.
    config_.timer->after(deadline, [weak, seq, gen] {
      if (auto box = weak.lock()) box->push_outcome(CallOutcome{gen, seq, std::unexpected(TranslateError{})});
    });
    // The request and the provider are captured by value, since engine_ may be reset while the
    // call is still running.
    config_.spawn_call([weak, seq, gen, provider = engine_->provider, request = std::move(request)] {
      llm::LlmResult<std::string> got = provider ? provider->complete(request)
                                                 : llm::LlmResult<std::string>(std::unexpected(llm::LlmError::provider("no model")));
      auto box = weak.lock();
      if (!box) return;
      if (got) box->push_outcome(CallOutcome{gen, seq, *std::move(got)});
      else box->push_outcome(CallOutcome{gen, seq, std::unexpected(TranslateError{std::move(got.error())})});
    });
  }

  // An answer counts only if the line still exists with the same words, is Pending and is not
  // queued again. The queue test also catches a line edited and then changed back during the call:
  // its text matches, but a newer request is waiting.
  bool still_wanted(const TranslationLine& sent) const {
    const TranslationLine* now = find_key(sent.key());
    if (!now || now->text != sent.text) return false;
    const auto it = statuses_.find(sent.key());
    return it != statuses_.end() && it->second == TranslationStatus::Pending && !queued(sent.key());
  }

  void apply_outcome(CallOutcome o) {
    if (!call_ || o.generation != generation_ || o.call != call_->seq) return;  // an older call's, or the loser of the race
    // The call is taken out before anything else, so call_ is free for the next dispatch on every
    // path below, and the lines survive the reset in mark_unavailable.
    RunningCall call = std::move(*call_);
    call_.reset();
    if (!o.answer) return fail_call(call, o.answer.error());
    std::vector<std::string> answers;
    // A single line is answered as plain text, so the whole answer is the translation and an empty
    // one is a failure. Several lines need a numbered list with exactly as many entries as were
    // sent.
    if (call.lines.size() == 1) {
      std::string one = clean_answer(*o.answer);
      if (one.empty()) return fail_call(call, TranslateError{llm::LlmError::provider("an empty answer")});
      answers.push_back(std::move(one));
    } else if (auto read = read_numbered_answer(*o.answer, call.lines.size())) {
      answers = std::move(*read);
    } else {
      // A garbled list is no failure: each of its lines goes again in a call of its own.
      for (const TranslationLine& l : call.lines) {
        if (!still_wanted(l)) continue;
        solo_.insert(l.key());
        queue_.push_back(l.key());
      }
      return;
    }
    // The count is of failures in a row, so one readable answer clears it, even if none of its
    // lines is wanted any more.
    failures_ = 0;
    for (std::size_t i = 0; i < call.lines.size(); ++i) {
      const TranslationLine& l = call.lines[i];
      if (!still_wanted(l)) continue;
      statuses_[l.key()] = TranslationStatus::Translated;
      remember(CacheKey{std::string(target_->code), l.key()}, l.text, answers[i]);
      // The longer start-up budget ends with the first translation that is really used; from here
      // on calls get the deadline per group.
      warmed_ = true;
      warm_up_started_.reset();
      emit_update(l.key(), TranslationStatus::Translated, answers[i]);
    }
  }

  // When full, the cache drops the entry that was inserted first. A new translation for a known
  // key replaces the old one but keeps its place in that order.
  void remember(CacheKey key, const std::string& source, const std::string& answer) {
    auto [it, fresh] = cache_.insert_or_assign(key, std::make_pair(source, answer));
    (void)it;
    // The order list gets a key only when it is new. A second entry for the same key would later
    // evict a translation that had been counted once.
    if (fresh) cache_order_.push_back(std::move(key));
    while (cache_.size() > kMaxCache && !cache_order_.empty()) {
      cache_.erase(cache_order_.front());
      cache_order_.pop_front();
    }
  }

  // After the first success a failed call marks only its own lines as failed, and they then wait
  // for a retry. The second failure in a row gives up on the target, with the reason of the latest
  // error.
  void fail_call(const RunningCall& call, const TranslateError& error) {
    // Before anything has been translated, running out of time means the model never got ready, so
    // it ends at once without marking single lines.
    if (!warmed_ && error.is_deadline()) return mark_unavailable(TranslationReason::Deadline);
    core::log::warn(kTranslateLog, "meeting {}: a translation call of {} line(s) failed: {}", meeting_id_, call.lines.size(),
                    translate_error_debug(error));
    ++failures_;
    for (const TranslationLine& l : call.lines) {
      if (!still_wanted(l)) continue;
      statuses_[l.key()] = TranslationStatus::Failed;
      emit_update(l.key(), TranslationStatus::Failed, {});
    }
    if (failures_ >= 2) mark_unavailable(reason_of(error));
  }

  // Drops the engine and all waiting work. Lines are still recorded afterwards, but with target_
  // null none is queued until a new SetTargetJob arrives.
  void mark_unavailable(TranslationReason reason) {
    core::log::warn(kTranslateLog, "meeting {}: live translation unavailable: {}", meeting_id_, reason_type_name(reason));
    ++generation_;
    engine_.reset();
    call_.reset();
    queue_.clear();
    statuses_.clear();
    solo_.clear();
    phase_ = TranslationPhase::Unavailable;
    reason_ = reason;
    // Published while target_ is still set, so the event names the language that became
    // unavailable; the engine is already gone and goes out as null.
    publish(target_);
    target_ = nullptr;
  }

  // ---- events ----
  void emit_update(const TranslationKey& key, TranslationStatus status, std::optional<std::string> text) {
    // The language is looked up at the moment of sending; a line no longer held is reported
    // without one.
    const TranslationLine* line = find_key(key);
    sink_->update(TranslationUpdate{meeting_id_, key, status, std::move(text), line ? line->language : std::nullopt});
  }
  void publish(const TranslationTarget* target) {
    TranslationState s{meeting_id_, std::nullopt, std::nullopt, phase_, reason_};
    if (target) s.target = std::string(target->code);
    if (engine_) s.engine = EngineView{engine_->kind, engine_->label, engine_->on_device};
    sink_->state(s);
  }

  std::string meeting_id_;
  std::shared_ptr<TranslationSink> sink_;
  std::shared_ptr<JobInbox> inbox_;
  WorkerConfig config_;

  std::vector<TranslationLine> lines_;  // by (start_ms, id), at most 400
  std::vector<TranslationKey> queue_;   // arrival order, no repeats
  std::map<TranslationKey, TranslationStatus> statuses_;
  std::set<TranslationKey> solo_;
  std::map<CacheKey, std::pair<std::string, std::string>> cache_;  // (source text, translation)
  std::deque<CacheKey> cache_order_;
  std::optional<TranslationEngine> engine_;
  const TranslationTarget* target_ = nullptr;
  std::uint64_t generation_ = 0;
  std::uint64_t call_seq_ = 0;
  std::uint32_t failures_ = 0;
  bool warmed_ = false;
  std::optional<std::chrono::steady_clock::time_point> warm_up_started_;
  TranslationPhase phase_ = TranslationPhase::Idle;
  std::optional<TranslationReason> reason_;
  std::optional<RunningCall> call_;
};

}  // namespace

WorkerFootprint translation_worker(std::string meeting_id, std::shared_ptr<TranslationSink> sink, std::shared_ptr<JobInbox> inbox,
                                   WorkerConfig config) {
  return Worker(std::move(meeting_id), std::move(sink), std::move(inbox), std::move(config)).run();
}

void start_translation_worker(vorbellix::platform::Shell& app, WorkerCell& worker, std::string meeting_id,
                              std::shared_ptr<const core::Clock> clock) {
  auto sink = shell_translation_sink(app);
  // The pages hear Idle before the slot is filled, so no event of the new worker can come ahead of
  // it.
  sink->state(TranslationState{meeting_id, std::nullopt, std::nullopt, TranslationPhase::Idle, std::nullopt});
  auto inbox = std::make_shared<JobInbox>();
  {
    std::unique_ptr<JobSender> gone;  // let go of after the lock
    // Any earlier worker's sender is moved out and replaced in one step under the lock. It is
    // destroyed after the guard, because it was declared first.
    auto g = worker.lock_ignoring_poison();
    if (*g) gone = std::move((*g)->sender);
    *g = WorkerSlot{meeting_id, std::make_unique<JobSender>(inbox)};
  }
  WorkerConfig config;
  config.clock = std::move(clock);
  core::Runtime::global().spawn([meeting_id = std::move(meeting_id), sink = std::move(sink), inbox = std::move(inbox),
                                 config = std::move(config)]() mutable {
    (void)translation_worker(std::move(meeting_id), std::move(sink), std::move(inbox), std::move(config));
  });
}

void stop_translation_worker(WorkerCell& worker, std::string_view meeting_id) {
  // Declared before the guard, so it is destroyed after the lock is released. A call for another
  // meeting leaves the running worker alone.
  std::optional<WorkerSlot> gone;
  auto g = worker.lock_ignoring_poison();
  if (*g && (*g)->meeting_id == meeting_id) gone = std::exchange(*g, std::nullopt);
}

}  // namespace vorbellix::meeting::translate
