#pragma once
// One holding of the history lock, the way every command reaches history.sqlite.
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "core/guarded.hpp"
#include "core/try.hpp"
#include "history/db.hpp"

namespace vorbellix::history {

// The history lock held for one use. `db` is null when history.sqlite could not be opened; each
// caller decides what that means for its answer.
struct HeldHistory {
  HistoryLock::Guard guard;
  HistoryDb* db;
};

// Takes the history lock: the held lock, or the poison error.
[[nodiscard]] inline std::expected<HeldHistory, core::PoisonError> hold_history(HistoryLock& history) {
  auto g = VX_TRY(history.lock());
  HistoryDb* db = g->has_value() ? &**g : nullptr;
  return HeldHistory{std::move(g), db};
}

// The same for callers that need the database: the poison error's text, or `closed` when
// history.sqlite could not be opened.
[[nodiscard]] inline std::expected<HeldHistory, std::string> hold_open_history(HistoryLock& history, std::string_view closed) {
  auto held = VX_TRY_AS(hold_history(history), core::message_of);
  if (!held.db) return std::unexpected(std::string(closed));
  return held;
}

}  // namespace vorbellix::history
