#pragma once
// How much of an answer the program takes, by the kind of answer: the largest body and the longest
// silence. Every cap sits far above the largest real answer of its kind, so it only ever stops a
// broken or hostile server; all of them live in one table (limits.cpp).
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>

namespace vorbellix::net {

enum class AnswerKind {
  Transcript,    // a cloud speech service's transcript of one recording
  Completion,    // a language model's whole answer, not streamed
  StreamedLine,  // one line of a model's streamed answer
  ProgressLine,  // one progress line of a local server's model pull
  ModelList,     // a service's list of models, a local server's tag list
  Account,       // an answer of the account service
  WarmUp,        // a local model server's answer to a load request
  ErrorBody,     // the body kept of an answer outside 200..299
  ModelFile,     // a model file from the hub: its size is the catalog's, only the silence is bounded here
  SignInToken,   // a sign-in service's token answer (a calendar's OAuth exchange or refresh)
  CalendarPage,  // one page of a calendar service's events, its list of calendars or its colours
};

struct AnswerLimits {
  std::size_t max_body = 0;
  // Longest time without a byte moving either way; none when a time-out of the whole exchange
  // already bounds the kind.
  std::optional<std::chrono::milliseconds> idle;
};

AnswerLimits answer_limits(AnswerKind kind);

}  // namespace vorbellix::net
