#include "net/limits.hpp"

#include <array>
#include <limits>

namespace vorbellix::net {

namespace {

using std::chrono::seconds;
constexpr std::size_t kMiB = std::size_t{1} << 20;

struct Row {
  AnswerKind kind;
  AnswerLimits limits;
};

// Largest real answers seen, for scale: a verbose transcript of a 25 MiB upload with every word
// timed is about 2 MiB; a model list of every model of an aggregator about 1.5 MiB; an account
// answer a few KiB; a streamed event a few KiB; a pull's progress line a few hundred bytes; a
// load answer under 1 KiB; a token answer a few KiB (an id token included); a page of 2,500
// calendar events with long descriptions and attendee lists about 8 MiB.
constexpr std::array<Row, 11> kLimits{{
    {AnswerKind::Transcript, {32 * kMiB, seconds(120)}},
    {AnswerKind::Completion, {16 * kMiB, std::nullopt}},
    {AnswerKind::StreamedLine, {1 * kMiB, std::nullopt}},
    {AnswerKind::ProgressLine, {64 * 1024, std::nullopt}},
    {AnswerKind::ModelList, {16 * kMiB, std::nullopt}},
    {AnswerKind::Account, {4 * kMiB, std::nullopt}},
    {AnswerKind::WarmUp, {1 * kMiB, std::nullopt}},
    {AnswerKind::ErrorBody, {1 * kMiB, std::nullopt}},
    {AnswerKind::ModelFile, {std::numeric_limits<std::size_t>::max(), seconds(60)}},
    {AnswerKind::SignInToken, {1 * kMiB, std::nullopt}},
    {AnswerKind::CalendarPage, {32 * kMiB, std::nullopt}},
}};

}  // namespace

AnswerLimits answer_limits(AnswerKind kind) {
  for (const auto& row : kLimits)
    if (row.kind == kind) return row.limits;
  return kLimits[0].limits;
}

}  // namespace vorbellix::net
