#pragma once
// A scripted run of the live transcript: capture events and the fake engine's answers in, every
// event the pages would get out as "name<TAB>payload" (and each decode the engine was asked for as
// "decode<TAB>{...}"), meetings.sqlite left behind to look at with sqlite3.
//
// The script, one JSON object:
//   "engine": the engine's answers in the order decodes are asked for, each
//             {"text": "...", "language": "en", "took_ms": 250} or {"error": "..."} or {"none": true};
//             "hold": true keeps the answer back until a "release" step.
//   "terms":  dictionary terms (optional).
//   "steps":  in order, each one of
//             {"speech": {"source": "mic"|"system", "start": ms, "end": ms}}  a finished stretch
//             {"partial": {...same...}}                                      the audio so far of one
//             {"notice": "levels", "mic": 0.5, "system": 0.25} | {"notice": "system_silent"} | {"notice": "mic_lost"}
//             {"advance_ms": n}                                              the virtual clock moves on
//             {"release": true}                                              the oldest held answer goes
//             {"relabel": {"row": id, "current": "Them", "label": "Ana"}}     a one-voice labelling answer
//             {"split": {"row": id, "current": "Them", "turns": [{"start": ms, "end": ms, "label": "Ana"}]}}
//             {"edit": {"row": id, "text": "..."}}                              the user edits a line
//             {"end": "user"}                                                the recorder ends
// Each step waits until the pipeline has nothing left to do before the next one is taken; the
// decode lines carry the virtual time ("at_ms", from the run's start) at which each decode began.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/shell_fixture.hpp"
#include "core/json.hpp"
#include "db/query.hpp"
#include "fakes/meeting_services.hpp"
#include "meeting/live/live.hpp"
#include "meeting/session/events.hpp"
#include "meeting/session/stages.hpp"
#include "meeting/session/state.hpp"
#include "platform/headless/shell.hpp"

namespace vorbellix::meeting::testing {

class LiveScenarioRun {
 public:
  LiveScenarioRun(std::string meeting_id, store::MeetingDbCell& db, std::shared_ptr<core::ManualClock> clock)
      : meeting_id_(std::move(meeting_id)), db_(db), clock_(std::move(clock)) {
    meetings_.clock = clock_;
    meetings_.db.clock = clock_;
  }

  // Runs the whole script; the output lines in the order they happened.
  std::vector<std::string> run(const core::json::Json& script) {
    settings::Settings settings = settings::default_settings();
    if (script.contains("terms"))
      for (const auto& t : script["terms"]) settings.dictionary.terms.push_back({t.get<std::string>(), {}});
    ::vorbellix::testing::FakeMeetingServices fake;
    session::MeetingServices& services = fake.services;
    fake.effects->on_settings = [settings] { return settings; };
    session::install_services(meetings_, std::make_shared<const session::MeetingServices>(services));
    if (script.contains("engine"))
      for (const auto& a : script["engine"]) answers_.push_back(a);

    auto [tx, rx] = record::Channel<record::CaptureEvent>::make();
    live::LivePipelineConfig config;
    config.meeting_id = meeting_id_;
    config.sink = live::make_live_sink(*shell_, meetings_, meeting_id_);
    config.db = &db_;
    config.clock = clock_;
    config.decoder = [this] { return decoder(); };
    config.notice = [this](core::json::OrderedJson j) { session::emit_notice(*shell_, meeting_id_, std::move(j)); };
    config.each_turn = [this](live::LiveState& st) { take_labels(st); };
    config.idle = [this] {
      std::lock_guard l(m_);
      ++idle_;
      cv_.notify_all();
    };
    began_ = clock_->steady();
    std::thread loop([this, config = std::move(config), rx = std::move(rx)]() mutable {
      (void)live::run_live_pipeline(std::move(config), std::move(rx));
      std::lock_guard l(m_);
      finished_ = true;
      cv_.notify_all();
    });
    settle(0);

    bool ended = false;
    for (const auto& step : script.value("steps", core::json::Json::array())) {
      const std::uint64_t before = idle_count();
      if (step.contains("speech") || step.contains("partial")) {
        const bool whole = step.contains("speech");
        const auto& s = whole ? step["speech"] : step["partial"];
        record::CaptureEvent e;
        e.kind = whole ? record::CaptureEvent::Kind::Speech : record::CaptureEvent::Kind::PartialSpeech;
        e.speech.source = s.value("source", "mic") == "mic" ? 0 : 1;
        e.speech.start_ms = s["start"].get<std::int64_t>();
        e.speech.end_ms = s["end"].get<std::int64_t>();
        e.speech.samples.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, e.speech.end_ms - e.speech.start_ms) * 16), 0.0f);
        tx.send(std::move(e));
      } else if (step.contains("notice")) {
        record::CaptureEvent e;
        e.kind = record::CaptureEvent::Kind::Notice;
        const std::string kind = step["notice"];
        e.notice.kind = kind == "levels"          ? record::CaptureNotice::Kind::Levels
                        : kind == "system_silent" ? record::CaptureNotice::Kind::SystemSilent
                                                  : record::CaptureNotice::Kind::MicLost;
        e.notice.mic = step.value("mic", 0.0f);
        e.notice.system = step.value("system", 0.0f);
        tx.send(std::move(e));
      } else if (step.contains("advance_ms")) {
        clock_->advance(std::chrono::milliseconds(step["advance_ms"].get<std::int64_t>()));
        continue;
      } else if (step.contains("release")) {
        if (!release_one()) ADD_FAILURE() << "the script releases an answer nobody waits for";
      } else if (step.contains("edit")) {
        // The user's edit, as the line edit command writes it: the first wording kept.
        auto g = store::db(db_);
        if (!g) {
          ADD_FAILURE() << g.error();
        } else if (!db::execute((*g->get()).conn,
                                "UPDATE segments SET original_text = COALESCE(original_text, text), text = ?2 WHERE id = ?1",
                                {step["edit"]["row"].get<std::int64_t>(), step["edit"]["text"].get<std::string>()})) {
          ADD_FAILURE() << "the edit was not written";
        }
        continue;
      } else if (step.contains("relabel") || step.contains("split")) {
        queue_label(step);
      } else if (step.contains("end")) {
        record::CaptureEvent e;
        e.kind = record::CaptureEvent::Kind::Ended;
        e.reason = record::StopReason::User;
        tx.send(std::move(e));
        tx.release();
        ended = true;
      }
      settle(before);
    }
    if (!ended) {
      record::CaptureEvent e;
      e.kind = record::CaptureEvent::Kind::Ended;
      tx.send(std::move(e));
      tx.release();
    }
    while (release_one()) {
    }
    loop.join();
    return lines();
  }

  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell() { return shell_; }

 private:
  struct Held {
    std::function<void(live::LineOutcome)> done;
    live::LineOutcome outcome;
    std::int64_t took_ms = 0;
  };

  live::LiveDecoder decoder() {
    return [this](const live::DecodeRequest& req, std::function<void(live::LineOutcome)> done) {
      core::json::Json answer = core::json::Json::object();
      {
        std::lock_guard l(m_);
        if (!answers_.empty()) {
          answer = answers_.front();
          answers_.pop_front();
        } else {
          answer["error"] = "the script has no answer for this decode";
        }
        core::json::OrderedJson d = core::json::OrderedJson::object();
        d["n"] = ++decodes_;
        d["source"] = req.source == 0 ? "mic" : "system";
        d["start_ms"] = req.audio.start_ms;
        d["end_ms"] = req.audio.end_ms;
        d["preview"] = req.preview;
        d["at_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->steady() - began_).count();
        decode_lines_.emplace_back(shell_->events().size(), "decode\t" + d.dump());
      }
      live::LineOutcome outcome;
      if (answer.contains("error")) {
        outcome = std::unexpected(answer["error"].get<std::string>());
      } else if (answer.value("none", false)) {
        outcome = std::optional<live::TranscribedLine>();
      } else {
        live::TranscribedLine line;
        line.text = answer.value("text", "");
        if (answer.contains("language")) line.language = answer["language"].get<std::string>();
        outcome = std::optional<live::TranscribedLine>(std::move(line));
      }
      const std::int64_t took = answer.value("took_ms", 0);
      if (answer.value("hold", false)) {
        std::lock_guard l(m_);
        held_.push_back({std::move(done), std::move(outcome), took});
        return;
      }
      clock_->advance(std::chrono::milliseconds(took));
      done(std::move(outcome));
    };
  }

  bool release_one() {
    Held h;
    {
      std::lock_guard l(m_);
      if (held_.empty()) return false;
      h = std::move(held_.front());
      held_.pop_front();
    }
    clock_->advance(std::chrono::milliseconds(h.took_ms));
    h.done(std::move(h.outcome));
    return true;
  }

  void queue_label(const core::json::Json& step) {
    const bool split = step.contains("split");
    const auto& s = split ? step["split"] : step["relabel"];
    Label label;
    label.row = s["row"].get<std::int64_t>();
    label.current = s.value("current", "Them");
    if (split) {
      live::LabelResult::Turns turns;
      for (const auto& t : s["turns"]) {
        live::LabelledTurn turn;
        turn.start_ms = t["start"].get<std::int64_t>();
        turn.end_ms = t["end"].get<std::int64_t>();
        turn.samples.assign(static_cast<std::size_t>(std::max<std::int64_t>(0, turn.end_ms - turn.start_ms) * 16), 0.0f);
        turn.label = t.value("label", "Them");
        turns.turns.push_back(std::move(turn));
      }
      label.result.answer = std::move(turns);
    } else {
      label.result.answer = live::LabelResult::OneTurn{s["label"].get<std::string>()};
    }
    std::function<void()> wake;
    {
      std::lock_guard l(m_);
      labels_.push_back(std::move(label));
      wake = wake_;
    }
    if (wake) wake();
  }

  void take_labels(live::LiveState& st) {
    std::deque<Label> now;
    {
      std::lock_guard l(m_);
      wake_ = st.wake;
      now.swap(labels_);
    }
    for (auto& l : now) live::apply_label_result(st, l.row, l.current, std::move(l.result));
  }

  std::uint64_t idle_count() {
    std::lock_guard l(m_);
    return idle_;
  }
  // Waits until the loop has gone idle again after `before`, or has ended.
  void settle(std::uint64_t before) {
    std::unique_lock l(m_);
    const bool ok = cv_.wait_for(l, std::chrono::seconds(60), [&] { return idle_ > before || finished_; });
    if (!ok) ADD_FAILURE() << "the live pipeline did not settle";
  }

  std::vector<std::string> lines() {
    std::vector<std::string> out;
    const auto events = shell_->events();
    std::size_t d = 0;
    for (std::size_t i = 0; i <= events.size(); ++i) {
      while (d < decode_lines_.size() && decode_lines_[d].first == i) out.push_back(decode_lines_[d++].second);
      if (i < events.size()) out.push_back(events[i].event + "\t" + events[i].text);
    }
    return out;
  }

  struct Label {
    std::int64_t row = 0;
    std::string current;
    live::LabelResult result;
  };

  std::string meeting_id_;
  store::MeetingDbCell& db_;
  std::shared_ptr<core::ManualClock> clock_;
  std::shared_ptr<vorbellix::platform::headless::HeadlessShell> shell_ = vorbellix::testing::headless_shell();
  MeetingState meetings_;
  std::chrono::steady_clock::time_point began_{};

  std::mutex m_;
  std::condition_variable cv_;
  std::uint64_t idle_ = 0;
  bool finished_ = false;
  std::deque<core::json::Json> answers_;
  std::deque<Held> held_;
  std::deque<Label> labels_;
  std::function<void()> wake_;
  int decodes_ = 0;
  std::vector<std::pair<std::size_t, std::string>> decode_lines_;
};

}  // namespace vorbellix::meeting::testing
