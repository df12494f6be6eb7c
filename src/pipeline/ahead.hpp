#pragma once
// Read-ahead of a dictation while the user still speaks: each piece the capture thread cuts is
// transcribed at once on the task runtime, and the finishing task joins the piece texts in order so
// that only the tail after the last cut is transcribed after the key release. On top of it, the
// clean-ahead task joins the pieces in order and cleans every stretch that ends a sentence with the
// dictation's clean-up transform, so that only the rest goes to the model at the end.
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "pipeline/polish/cleanup_step.hpp"
#include "settings/settings.hpp"

namespace vorbellix::platform {
class Shell;
}

namespace vorbellix::pipeline {

struct PieceResult {
  std::optional<std::string> text;  // none: the piece failed or had no engine; empty: no voiced audio
  std::optional<std::string> language;
  std::uint32_t index = 0;
  std::uint32_t elapsed_ms = 0;
};

// What a piece task gave: its result, or why it ended without one (aborted, crashed).
using PieceOutcome = std::expected<PieceResult, std::string>;

// What the finishing task makes of the pieces of one recording.
struct JoinedPieces {
  std::optional<std::string> text;  // present only when every piece gave a text and the join is not empty
  std::optional<std::string> language;
  std::uint64_t covered = 0;  // leading samples not to transcribe again
  std::uint32_t elapsed_ms = 0;  // summed over the results, saturated
  std::size_t results = 0;
};

// Joins the outcomes in index order (`covered` is what the capture reports the pieces cover); logs
// the missing and failed pieces and the join, as the finishing task reports them.
JoinedPieces join_pieces(std::vector<PieceOutcome> outcomes, std::uint64_t covered, std::uint64_t total_samples);

// ---- transcription of one piece ----------------------------------------------------------------

// One piece as the capture thread hands it over: mono samples at the device rate.
struct Piece {
  std::uint32_t index = 0;
  std::vector<float> samples;
  std::uint32_t sample_rate = 16000;
};

// Transcribes one piece with the dictation's engine, sends its text to the clean-ahead task and
// records the first language it reports; never fails (a failed piece has no text).
PieceResult transcribe_piece_ahead(platform::Shell& app, Piece piece);

// Starts the piece's task on the runtime and files its handle with the dictation's piece tasks.
void spawn_piece_transcription(platform::Shell& app, Piece piece);

// ---- cleaning ahead ----------------------------------------------------------------------------

struct PieceMessage {
  std::string text;
  std::optional<std::string> language;
  std::uint32_t index = 0;
};

// The byte offset right after the last sentence end of the text, or none. A sentence end is ".",
// "!", "?", U+061F or U+2026 followed by white space, or U+3002, U+FF01, U+FF1F or U+FF61 followed by
// any character; the last character of the text never ends a sentence.
std::optional<std::size_t> last_sentence_end(std::string_view text);

// Shapes and cleans one finished stretch (the dictionary and rule passes, then the clean-up transform).
using CleanStretch = std::function<polish::PolishOutcome(const std::string& stretch, const std::optional<std::string>& language)>;

// The state of one clean-ahead task: pieces put back in index order, complete sentences cleaned.
class CleanAhead {
 public:
  CleanAhead(std::string transform_id, CleanStretch clean);
  // Takes one piece; cleans what became complete sentences. A repeated index replaces the waiting one.
  void receive(PieceMessage message);
  // The stretches cleaned so far, in spoken order.
  polish::CleanedStretches finish() &&;

 private:
  polish::CleanedStretches out_;
  CleanStretch clean_;
  std::map<std::uint32_t, PieceMessage> waiting_;
  std::uint32_t next_index_ = 0;
  std::string pending_;
  std::optional<std::string> language_;
};

// The clean-ahead task of the running dictation, behind its channel: messages queue while a stretch
// is being cleaned; `close` lets the task drain what is queued, and `result` waits for it.
class AheadTask {
 public:
  AheadTask(std::string transform_id, CleanStretch clean);
  ~AheadTask();
  AheadTask(const AheadTask&) = delete;
  AheadTask& operator=(const AheadTask&) = delete;
  // Drops the message once closed.
  void send(PieceMessage message);
  void close();
  // Closes, drains and gives the stretches.
  polish::CleanedStretches result();

 private:
  void run();
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<PieceMessage> queue_;
  bool closed_ = false;
  bool done_ = false;
  CleanAhead state_;
  std::optional<polish::CleanedStretches> result_;
  std::thread thread_;
};

struct SharedState;

// Starts the clean-ahead task of a dictation that is just becoming visible for the transform it
// cleans ahead, under the dictation's effective settings, when a model call is plugged in; with no
// transform or no model call the slot is emptied. Whatever the slot held is closed and dropped.
void start_clean_ahead(SharedState& state, const settings::Settings& effective,
                       const std::optional<settings::Transform>& transform);

}  // namespace vorbellix::pipeline
