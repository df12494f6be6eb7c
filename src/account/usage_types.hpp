#pragma once
// The usage ledger's data: the week being counted and the uses not yet acknowledged by the
// account service.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/rfc3339.hpp"

namespace vorbellix::account::usage {

using core::rfc3339::Instant;

enum class UsageKind { Dictation, Meeting };

struct Week {
  Instant week_start{};
  std::uint64_t words = 0;
  std::uint64_t meetings = 0;
  bool operator==(const Week&) const = default;
};

struct Event {
  std::string id;
  UsageKind kind = UsageKind::Dictation;
  std::uint64_t count = 0;
  Instant at{};
  bool operator==(const Event&) const = default;
};

struct Ledger {
  Week week;
  std::vector<Event> queue;
  bool operator==(const Ledger&) const = default;
};

// The in-memory ledger behind the ledger lock, the mirror of the week into the session, and the
// one writer of the file: saves hand it their snapshot and it writes the newest one, so an older
// snapshot never lands after a newer one.
struct LedgerStore {
  std::mutex m;
  std::optional<Ledger> ledger;

  std::mutex mirror_m;
  std::optional<std::chrono::steady_clock::time_point> last_copy;

  std::mutex writer_m;
  std::condition_variable writer_cv;
  std::optional<Ledger> next;      // the newest snapshot not yet written
  std::uint64_t handed = 0;        // snapshots handed to the writer
  std::uint64_t written = 0;       // snapshots written (or replaced by a newer one)
  bool writing = false;
};

}  // namespace vorbellix::account::usage
